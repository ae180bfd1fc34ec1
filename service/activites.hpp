#pragma once

// The activities' local folders as `activites.json` records them: the
// reading side, which the mirror, the folder trees and the lock code share.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

inline constexpr std::string_view FICHIER_ACTIVITES = "activites.json";
// Told to the page whenever the followed folders or what they hold changed.
inline constexpr std::string_view EVENEMENT_ACTIVITES = "vrix-bureau-activites";
// The picker's title when a folder is chosen for an activity.
inline constexpr std::string_view INVITE_DOSSIER = "Quel dossier contient les sons de cette activité ?";

// One activity of the user, as listed.
struct Membre {
  std::string org;
  std::string nom;
  std::string genre;
  std::string genre_lisible;
  std::string role;
  std::optional<std::string> dossier;

  bool operator==(const Membre&) const = default;
};

// The French label of an organisation's kind, matched exactly.
std::string_view genre_lisible(std::string_view genre);

// None for a row without an organisation id, or one whose organisation is
// already taken (the first row wins; the id is then added to `pris`).
std::optional<Membre> lire_membre(const nlohmann::json& ligne, std::set<std::string>& pris,
                                  const std::map<std::string, std::string>& dossiers);

// {"org", "nom", "genre", "genre_lisible", "role", "dossier"}, dossier null when none.
nlohmann::ordered_json en_json(const Membre& m);

// The user's activities from the site, sorted by their lower-cased names, or
// the user's sentence.
asio::awaitable<Resultat<std::vector<Membre>>> lister(Appli& app);

// Organisation id → folder. Never fails: a missing data folder or file, an
// unreadable one, or anything but an object of texts gives the empty map,
// with nothing logged.
std::map<std::string, std::string> lire_activites(Appli& app);

// Read again on every call: another window may have chosen a folder meanwhile.
std::optional<std::string> dossier_de(Appli& app, std::string_view org);

}  // namespace vrix::activite
