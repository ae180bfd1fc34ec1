#include "dossiers/bibliotheque.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>

#include "service/commun.hpp"
#include "service/fichiers.hpp"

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

}  // namespace vrix::bibliotheque
