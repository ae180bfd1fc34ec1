#pragma once

#include <string>
#include <string_view>

namespace vrix::plateforme {

// The scheme of the embedded pages; what the access check calls local.
inline constexpr std::string_view SCHEMA_LOCAL = "vrix-local";
inline constexpr std::string_view ORIGINE_LOCALE = "vrix-local://localhost";

// What a page reads when the capability table refuses a command.
inline std::string refus_acl(std::string_view cle) {
  return "Command " + std::string(cle) + " not allowed by ACL";
}

// What a page reads when a granted command has no handler.
inline std::string commande_indisponible(std::string_view nom) {
  return "la commande " + std::string(nom) + " n'est pas disponible";
}

}  // namespace vrix::plateforme
