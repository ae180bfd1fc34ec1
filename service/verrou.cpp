/*
 * Gives the local UTC offset, keeps the set of projects whose lock is lost, and works out the
 * computer's name to show. The name's source sits in the application's state: the system's is put
 * there at the first read unless `poser_ordinateur` came before. What it returns then goes through
 * `sans_proprietaire`.
 */
#include "service/verrou.hpp"

#include <array>
#include <ctime>

#include "base/texte.hpp"

namespace vrix::verrou {

namespace {
struct SourceDuNom {
  std::shared_ptr<plateforme::Ordinateur> ordinateur;
};
}  // namespace

std::optional<std::chrono::seconds> decalage_local(Appli& app) {
  const std::time_t t = std::chrono::system_clock::to_time_t(app.horloge().maintenant());
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  // Includes summer time in force at that moment: two hours east gives 7200.
  return std::chrono::seconds(local.tm_gmtoff);
}

bool est_perdu(const std::string& projet) {
  return VERROUS_PERDUS.avec([&](const std::set<std::string>& s) { return s.contains(projet); });
}

void noter_perdu(const std::string& projet, bool perdu) {
  VERROUS_PERDUS.avec([&](std::set<std::string>& s) {
    if (perdu)
      s.insert(projet);
    else
      s.erase(projet);
  });
}

std::string sans_proprietaire(std::string_view nom) {
  nom = texte::rogner(nom);
  std::string_view reste = nom;
  bool coupe = false;
  // "X de Léa": the owner comes after.
  for (const std::string_view marque : std::array<std::string_view, 3>{" de ", " d'", " d\u2019"}) {
    // The markers' order decides, not their place in the name: "Studio d'Atelier de Paul" is cut
    // at " de " and gives "Studio d'Atelier".
    if (const auto p = nom.find(marque); p != std::string_view::npos) {
      reste = nom.substr(0, p);
      coupe = true;
      break;
    }
  }
  // "Léa's X": the owner comes before.
  if (!coupe) {
    for (const std::string_view marque : std::array<std::string_view, 2>{"'s ", "\u2019s "}) {
      if (const auto p = nom.find(marque); p != std::string_view::npos) {
        reste = nom.substr(p + marque.size());
        break;
      }
    }
  }
  reste = texte::rogner(reste);
  return reste.empty() ? std::string("Mac") : std::string(reste);
}

void poser_ordinateur(Appli& app, std::shared_ptr<plateforme::Ordinateur> ordinateur) {
  app.etat_ou_nouveau<SourceDuNom>().avec([&](SourceDuNom& s) { s.ordinateur = std::move(ordinateur); });
}

std::string nom_de_l_ordinateur(Appli& app) {
  auto ordinateur = app.etat_ou_nouveau<SourceDuNom>().avec([](SourceDuNom& s) {
    if (!s.ordinateur) s.ordinateur = plateforme::ordinateur_systeme();
    // Hands out a shared pointer so that the blocking `nom()` runs outside `avec`, on a source
    // that stays alive even if another replaces it.
    return s.ordinateur;
  });
  const std::string nom = ordinateur->nom();
  // A name that is not valid UTF-8 counts as empty and so becomes "Mac".
  return sans_proprietaire(texte::utf8_valide(nom) ? nom : std::string());
}

}  // namespace vrix::verrou
