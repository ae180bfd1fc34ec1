#pragma once

// Tells the service, every 30 s, how far the montée of each project folder
// has come: the progress table's changed lines and the finished lines, merged
// with what an earlier cycle could not deliver, kept in
// `montee-a-envoyer.jsonl` until the service has them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "miroir/tables_montee.hpp"
#include "service/etat_montee.hpp"

namespace vrix {
class Appli;
}

namespace vrix::etat_montee {

inline constexpr std::string_view NOM_A_ENVOYER = "montee-a-envoyer.jsonl";
inline constexpr std::string_view PROCEDURE = "noter_montee";
inline constexpr std::size_t LIGNES_PAR_APPEL = 200;

// A stored line, as `en_json` writes it: `org` may be missing, `projet` and
// `motif` missing or null; none for anything else that is not a full line.
std::optional<Ligne> lire_ligne(std::string_view texte);

// From the locked table: the lines of the keys changed since the last cycle,
// with the table's organisation and `quand`; the table's set is emptied.
// Without an organisation nothing is taken and the set stays as it is.
std::vector<Ligne> lignes_changees(miroir::TableMontee& table, std::uint64_t quand);

// One entry of `p_lignes`; none for a line without a project.
std::optional<nlohmann::json> element_rapport(const Ligne& ligne);

// One cycle: gathers, sends by organisation in calls of at most 200 lines
// (5 s apart), and rewrites the file with what was not delivered.
asio::awaitable<void> tache(Appli& app);

}  // namespace vrix::etat_montee
