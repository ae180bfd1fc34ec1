#include "service/bibliotheque.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "base/resultat.hpp"
#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::bibliotheque {

std::optional<std::filesystem::path> racine() {
  auto maison = commun::dossier_personnel();
  if (!maison) return std::nullopt;
  return *maison / "VRIX";
}

std::map<std::string, std::string> lire_liens(Appli& app) {
  auto chemin = fichiers::chemin(app, NOM_LIENS);
  if (!chemin) return {};
  const auto contenu = fichiers::lire_tout(*chemin);
  if (!contenu) return {};
  const auto j = nlohmann::json::parse(*contenu, nullptr, false);
  if (!j.is_object()) return {};
  std::map<std::string, std::string> liens;
  for (const auto& [projet, dossier] : j.items()) {
    if (!dossier.is_string()) return {};
    liens.emplace(projet, dossier.get<std::string>());
  }
  std::erase_if(liens, [](const auto& lien) {
    std::error_code ec;
    return !std::filesystem::is_directory(std::filesystem::path(lien.second), ec);
  });
  return liens;
}

std::optional<std::string> dossier_lie(Appli& app, std::string_view projet) {
  auto liens = lire_liens(app);
  auto it = liens.find(std::string(projet));
  if (it == liens.end()) return std::nullopt;
  return it->second;
}

namespace {

std::string illisible(std::string_view nom, std::string_view erreur) {
  return fmt::format("{} illisible, rien n'est récrit ({})", nom, erreur);
}

// The object of texts of the file; an absent file is an empty object. Any
// other failure is the reason why the file must stay as it is.
Resultat<nlohmann::json> lire_objet_de_textes(const std::filesystem::path& chemin, std::string_view nom) {
  auto contenu = fichiers::lire_entier(chemin);
  if (!contenu) {
    if (contenu.error() == std::errc::no_such_file_or_directory) return nlohmann::json::object();
    return Erreur(illisible(nom, contenu.error().message()));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*contenu);
  } catch (const nlohmann::json::exception& e) {
    return Erreur(illisible(nom, e.what()));
  }
  if (!j.is_object()) return Erreur(illisible(nom, "pas un objet"));
  for (const auto& [cle, valeur] : j.items()) {
    if (!valeur.is_string()) return Erreur(illisible(nom, fmt::format("« {} » n'est pas un texte", cle)));
  }
  return j;
}

Resultat<void> ajouter_a_integrer(Appli& app, std::string_view projet, const std::string& dossier) {
  std::lock_guard tenu(verrou_fichiers);
  auto chemin = fichiers::chemin(app, NOM_A_INTEGRER);
  if (!chemin) return Erreur("pas de dossier de données");
  auto objet = lire_objet_de_textes(*chemin, NOM_A_INTEGRER);
  if (!objet) return Erreur(std::move(objet.error()));
  (*objet)[std::string(projet)] = dossier;
  const auto contenu = objet->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto e = fichiers::ecrire_atomique(*chemin, contenu); !e) return Erreur(e.error().message());
  return {};
}

}  // namespace

void inscrire(Appli& app, std::string_view projet, const std::filesystem::path& dossier) {
  // A folder already in the library stays where it is.
  if (auto r = racine(); r && commun::commence_par(dossier, *r)) return;
  const std::string chemin = texte::remplacer_invalides(dossier.native());
  auto fait = ajouter_a_integrer(app, projet, chemin);
  if (fait) {
    journal::ecrire(app, fmt::format("bibliothèque : « {} » y passera quand Live l'aura fermé", chemin));
  } else {
    journal::ecrire(app, fmt::format("bibliothèque : « {} » pas inscrit ({})", chemin, fait.error()));
  }
}

}  // namespace vrix::bibliotheque
