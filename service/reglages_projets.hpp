#pragma once

// The per-project settings the site keeps for this application: whether a
// project's files may go up on their own, and whether the user asked for its
// failed uploads to be retried. Read one organisation at a time, kept in
// memory for the whole process; nothing is written to disk.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::reglages {

inline constexpr std::string_view PROCEDURE = "radivo_reglages_projets";

struct ReglageProjet {
  bool import_auto = true;
  std::optional<std::string> reessayer_demande_le{};  // only its presence counts
  bool operator==(const ReglageProjet&) const = default;
};

// Project id → its settings, for every organisation; absent until a read
// succeeds, and no row ever leaves it.
struct Reglages {
  std::optional<std::map<std::string, ReglageProjet>> projets{};
};

// Organisation id → the last read failure logged for it.
struct ErreursReglages {
  std::map<std::string, std::optional<std::string>> derniere{};
};

// The rows of an answer: a row without a text "projet" is dropped, a later
// row of a project replaces an earlier one; an answer that is not an array
// gives none.
std::map<std::string, ReglageProjet> lire_lignes(const nlohmann::json& reponse);

// Reads one organisation's settings into the store, logging each change of
// automatic import; the access's or the call's message on failure.
asio::awaitable<Resultat<void>> lire_projets(Appli& app, std::string org);

// The message to log for this outcome, once per organisation and message.
std::optional<std::string> noter(Appli& app, std::string_view org, const Resultat<void>& issue);

// Nothing empties the slot; a text equal to the slot's gives nothing; any
// other text is stored and given back.
std::optional<std::string> remplacer_si_different(std::optional<std::string>& place,
                                                  std::optional<std::string> nouveau);

// True unless the store holds the project with automatic import off.
bool import_auto(Appli& app, std::string_view projet);

// The projects whose failed uploads the user asked to retry, in no order.
std::vector<std::string> reessais_demandes(Appli& app);

// Project id → automatic import, for every project the store holds; {} while absent.
nlohmann::json en_json(Appli& app);

}  // namespace vrix::reglages
