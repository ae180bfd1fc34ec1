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

Resultat<std::map<std::string, std::string>> lire_pour_ecrire(const std::filesystem::path& chemin,
                                                             std::string_view nom) {
  const auto illisible = [nom](std::string_view raison) {
    return Erreur(fmt::format("{} illisible, rien n'est récrit ({})", nom, raison));
  };
  std::map<std::string, std::string> objet;
  auto contenu = fichiers::lire_entier(chemin);
  if (!contenu) {
    if (contenu.error() == std::errc::no_such_file_or_directory) return objet;
    return illisible(contenu.error().message());
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(*contenu);
  } catch (const nlohmann::json::exception& e) {
    return illisible(e.what());
  }
  if (!j.is_object()) return illisible("ce n'est pas un objet de chemins");
  for (const auto& [cle, valeur] : j.items()) {
    if (!valeur.is_string()) return illisible("ce n'est pas un objet de chemins");
    objet.emplace(cle, valeur.get<std::string>());
  }
  return objet;
}

Resultat<void> ecrire_objet(const std::filesystem::path& chemin, const std::map<std::string, std::string>& objet) {
  // Paths that are not UTF-8 go out with replacement characters rather than
  // failing the whole write.
  const auto contenu = nlohmann::json(objet).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto e = fichiers::ecrire_atomique(chemin, contenu); !e) return Erreur(e.error().message());
  return {};
}

namespace {

Resultat<void> ajouter_a_integrer(Appli& app, std::string_view projet, const std::string& dossier) {
  std::lock_guard tenu(verrou_fichiers);
  auto chemin = fichiers::chemin(app, NOM_A_INTEGRER);
  if (!chemin) return Erreur("pas de dossier de données");
  auto objet = lire_pour_ecrire(*chemin, NOM_A_INTEGRER);
  if (!objet) return Erreur(std::move(objet.error()));
  (*objet)[std::string(projet)] = dossier;
  return ecrire_objet(*chemin, *objet);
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
