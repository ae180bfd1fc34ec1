#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

inline constexpr std::string_view NOM_LIENS = "bibliotheque-liens.json";

// Site project id -> local folder, from the links file; links whose folder is
// gone are left out; a missing or unreadable file gives no link.
std::map<std::string, std::string> lire_liens(Appli& app);
std::optional<std::string> dossier_lie(Appli& app, std::string_view projet);

}  // namespace vrix::bibliotheque
