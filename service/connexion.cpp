#include "service/connexion.hpp"

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"

namespace vrix::connexion {

std::string en_json(const Attente& attente) { return nlohmann::json{{"depuis", attente.depuis}}.dump(); }

std::optional<std::filesystem::path> chemin_attente(Appli& app) { return fichiers::chemin(app, "connexion.json"); }

Resultat<void> noter_attente(Appli& app) {
  const auto chemin = chemin_attente(app);
  if (!chemin) return std::unexpected("pas de dossier de données");
  const auto ecrit = vrix::fichiers::ecrire_atomique(*chemin, en_json({commun::maintenant(app)}));
  if (!ecrit) return std::unexpected(ecrit.error().message());
  return {};
}

}  // namespace vrix::connexion
