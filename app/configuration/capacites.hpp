#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/configuration/origine.hpp"
#include "base/resultat.hpp"

namespace vrix::configuration {

// Where a grant applies: pages of the local origin, or remote pages whose
// address matches a pattern ("https://host/*").
enum class Contexte { local, distant };

struct Autorisation {
  Contexte contexte = Contexte::local;
  std::string motif;                  // remote only, as written
  std::vector<std::string> fenetres;  // exact window labels
  std::vector<std::string> vues;      // web-view labels; empty: the window label decides
  std::optional<std::uint64_t> portee;

  // Filled when the table is built: the origin that `motif` stands for.
  std::optional<Origine> origine_motif;
};

struct Portee {
  std::vector<nlohmann::json> permis;
  std::vector<nlohmann::json> refuses;
};

// Which framework commands the pages of each window may call. Built once at
// start-up, read only afterwards.
struct TableCapacites {
  std::map<std::string, std::vector<Autorisation>, std::less<>> permises;
  std::map<std::string, std::vector<Autorisation>, std::less<>> refusees;
  std::map<std::uint64_t, Portee> portees_commandes;
  std::map<std::string, Portee, std::less<>> portees_globales;
  bool liste_commandes_application = false;
};

// The identifier of the main window's grants.
inline constexpr std::string_view CAPACITE_PONT = "pont-radivo";

// The table for a site origin (https://host[:port]). Fails when the site does
// not make a remote pattern or a window label does not compile: start-up ends.
Resultat<TableCapacites> table_capacites(std::string_view site);

// Checks window labels and remote patterns, and fills `origine_motif`.
Resultat<void> compiler(TableCapacites& table);

// Where an allowed call goes.
enum class Voie {
  cadre,        // a framework command with a matching grant: the framework runs it
  application,  // an application command from a local page: the application's
                // handler takes it (its guard may still refuse it)
};

// The framework's access check for one call from a page.
//   cle: "plugin:<plug-in>|<command>" for a framework command, else an
//        application command's name;
//   fenetre: the calling window's label;
//   origine: the calling frame's origin as the web view reports it (a
//            serialized origin or a full address), never the page's own claim.
// A refusal carries "Command {} not allowed by ACL".
Resultat<Voie> verifier_acces(const TableCapacites& table, std::string_view cle,
                              std::string_view fenetre, std::string_view origine);

// The opener plug-in's global scope: may `plugin:opener|open_url` open this address?
bool portee_opener_permet(const TableCapacites& table, std::string_view adresse);

}  // namespace vrix::configuration
