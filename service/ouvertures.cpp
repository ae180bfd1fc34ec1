#include "service/ouvertures.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/fond.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::ouvrir {

std::string echec_finder(Appli& app, std::string_view erreur) {
  journal::ecrire(app, fmt::format("Finder : {}", erreur));
  return std::string(FINDER_EN_ECHEC);
}

void fin_d_ouverture(const std::string& projet) {
  OUVERTURES_EN_COURS.avec([&](std::vector<std::string>& o) {
    if (const auto it = std::ranges::find(o, projet); it != o.end()) o.erase(it);
  });
}

bool en_ouverture(Appli& app, const std::filesystem::path& chemin) {
  // Copied: the registry is never read under the list's lock.
  const auto en_cours = OUVERTURES_EN_COURS.copie();
  if (en_cours.empty()) return false;
  const auto registre = registre::lire(app);
  return std::ranges::any_of(registre->projets, [&](const auto& lien) {
    if (std::ranges::find(en_cours, lien.second) == en_cours.end()) return false;
    const std::filesystem::path dossier(lien.first);
    return commun::commence_par(dossier, chemin) || commun::commence_par(chemin, dossier);
  });
}

asio::awaitable<void> ceder_a_l_ouverture(Appli& app) {
  constexpr int TOURS = 900;
  for (int tour = 0; tour < TOURS; ++tour) {
    if (!fond::est_fil_de_fond()) co_return;
    if (OUVERTURES_EN_COURS.avec([](const std::vector<std::string>& o) { return o.empty(); })) co_return;
    co_await app.horloge().attendre(std::chrono::seconds(1));
  }
}

std::optional<std::string> verifier_place(const std::filesystem::path& place, std::string_view projet,
                                          const std::map<std::string, std::string>& registre, bool vide) {
  const std::string texte = registre::cle_du_chemin(place);
  if (const auto lie = registre.find(texte); lie != registre.end()) {
    if (lie->second == projet) return std::nullopt;
    return fmt::format("« {} » est déjà le dossier d'un autre projet : rien n'est créé à côté.", texte);
  }
  if (vide) return std::nullopt;
  return fmt::format("« {} » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à côté.", texte);
}

std::optional<std::filesystem::path> fichier_de_donnees(Appli& app, std::string_view nom) {
  return fichiers::chemin(app, nom);
}

std::map<std::string, std::uint64_t> lire_ouvertures(Appli& app) {
  auto chemin = fichier_de_donnees(app, NOM_OUVERTURES);
  if (!chemin) return {};
  auto texte = fichiers::lire_tout(*chemin);
  if (!texte) return {};
  const auto j = nlohmann::json::parse(*texte, nullptr, false);
  if (!j.is_object()) return {};
  std::map<std::string, std::uint64_t> ouvertures;
  for (const auto& [projet, quand] : j.items()) {
    if (!quand.is_number_unsigned()) return {};
    ouvertures[projet] = quand.get<std::uint64_t>();
  }
  return ouvertures;
}

void noter_ouverture(Appli& app, const std::string& projet) {
  constexpr std::uint64_t RECENTE = 600;
  auto ouvertures = lire_ouvertures(app);
  const std::uint64_t maintenant = commun::maintenant(app);
  if (auto it = ouvertures.find(projet); it != ouvertures.end()) {
    const std::uint64_t ecart = maintenant > it->second ? maintenant - it->second : 0;
    if (ecart < RECENTE) return;
  }
  ouvertures[projet] = maintenant;
  const auto chemin = fichier_de_donnees(app, NOM_OUVERTURES);
  if (!chemin) return;
  (void)fichiers::ecrire_atomique(*chemin, nlohmann::json(ouvertures).dump());
}

bool est_dans_exports(const std::filesystem::path& chemin) {
  const auto c = commun::composantes(chemin);
  if (c.size() < 2) return false;
  return texte::egal_sans_casse_ascii(c[c.size() - 2], "Exports");
}

}  // namespace vrix::ouvrir
