#pragma once

// One project of an activity sent up on request: its new and changed files,
// one at a time through the direct engine, each recorded once the site has it.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "envois/depot_transfert.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

inline constexpr std::string_view LIBELLE_MONTEE = "La montée reprendra";
inline constexpr std::string_view PROJET_HORS_ACTIVITE =
    "Ce projet n'est pas dans cette activité, ou n'a pas de dossier ici.";

struct BilanMontee {
  std::uint64_t nouveaux = 0;
  std::uint64_t versions = 0;
  std::uint64_t octets = 0;
  bool operator==(const BilanMontee&) const = default;
};
// {"nouveaux", "versions", "octets"}.
nlohmann::ordered_json en_json(const BilanMontee& bilan);

// A part sent becomes the event `montee-octets`; a resumed upload, a line.
void noter_reprise_montee(Appli& app, const std::string& nom, const depot::Notice& notice);

// Sends the new and changed files of project `projet` of activity `org`.
asio::awaitable<Resultat<BilanMontee>> monter_projet(Appli& app, std::string org, std::string projet);

}  // namespace vrix::activite
