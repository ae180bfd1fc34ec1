#include "service/activites.hpp"

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "service/fichiers.hpp"

namespace vrix::activite {

std::map<std::string, std::string> lire_activites(Appli& app) {
  const auto chemin = fichiers::chemin(app, FICHIER_ACTIVITES);
  if (!chemin) return {};
  const auto contenu = fichiers::lire_tout(*chemin);
  if (!contenu) return {};
  const auto valeur = nlohmann::json::parse(*contenu, nullptr, false);
  if (!valeur.is_object()) return {};
  std::map<std::string, std::string> activites;
  for (const auto& [org, dossier] : valeur.items()) {
    if (!dossier.is_string()) return {};
    activites[org] = dossier.get<std::string>();
  }
  return activites;
}

std::optional<std::string> dossier_de(Appli& app, std::string_view org) {
  auto activites = lire_activites(app);
  const auto it = activites.find(std::string(org));
  if (it == activites.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace vrix::activite
