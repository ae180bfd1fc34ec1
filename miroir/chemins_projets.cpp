#include "miroir/chemins_projets.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace vrix::miroir {

bool nom_egal_et_present(std::string_view dossier, std::string_view projet_du_lien, std::string_view projet) {
  if (projet_du_lien != projet) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(std::string(dossier)), ec);
}

}  // namespace vrix::miroir
