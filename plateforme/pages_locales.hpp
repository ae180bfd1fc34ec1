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

// What a page reads when a command's arguments do not decode: the command,
// the key and what was wrong with it.
inline std::string argument_invalide(std::string_view nom, std::string_view cle, std::string_view raison) {
  return "la commande " + std::string(nom) + " refuse l'argument " + std::string(cle) + " : " + std::string(raison);
}
// The same when the arguments are not a JSON object.
inline std::string arguments_non_objet(std::string_view nom) {
  return "la commande " + std::string(nom) + " attend un objet JSON d'arguments";
}

}  // namespace vrix::plateforme
