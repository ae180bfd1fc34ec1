#pragma once

// The site's project tree of one organisation, as the arrangement loads it;
// the mirror, the library and the activities tree read it too.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vrix::rangement {

struct ProjetDuSite {
  std::string titre;                  // empty when the site gives none
  std::vector<std::string> dossiers;  // site folder names, outermost first
  std::optional<std::string> parent;  // the record the project belongs to
  bool sorti = false;                 // released on or before today
  bool operator==(const ProjetDuSite&) const = default;
};

// Site project id → its entry.
using ArbreDuSite = std::map<std::string, ProjetDuSite>;

}  // namespace vrix::rangement
