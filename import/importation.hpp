#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix {
class Appli;
}

namespace vrix::importation {

namespace fs = std::filesystem;

// The fate of one entry of a batch.
enum class Sort {
  neuf,        // to be sent
  dejaenvoye,  // its fingerprint is among the files already sent
  doublon,     // same fingerprint as an earlier file of the plan
  session,     // a music-program session folder: listed, never sent
};

// "neuf", "dejaenvoye", "doublon", "session".
std::string_view nom_du_sort(Sort sort);

struct FichierDuLot {
  std::string chemin;
  std::string nom;
  std::optional<std::string> sous_dossier;  // none directly in the batch's folder, and for sessions
  std::uint64_t taille = 0;                 // a session: the total of its files
  std::uint64_t modifie = 0;                // whole seconds since 1970; 0 when unknown, and for sessions
  Sort sort = Sort::neuf;
  bool operator==(const FichierDuLot&) const = default;
};

// One batch of an import plan: one project folder found.
struct Lot {
  std::string id;  // random, lower-case version-4 UUID; commands name the batch by it
  std::string dossier;
  std::optional<std::string> artiste;
  std::string titre;
  std::optional<std::string> projet;
  std::optional<std::string> projet_titre;
  bool a_creer = false;
  bool retenu = false;
  std::vector<FichierDuLot> fichiers;
  bool operator==(const Lot&) const = default;
};

struct Plan {
  std::string racine;
  std::vector<Lot> lots;
  std::vector<std::string> exclusions;  // remarks on files left out or marked, in reading order
  std::uint64_t total_fichiers = 0;     // "neuf" entries
  std::uint64_t total_octets = 0;       // their sizes
  std::uint64_t deja_envoyes = 0;
  std::uint64_t doublons = 0;
  std::uint64_t sessions = 0;
  std::uint64_t sans_projet = 0;  // batches no site project matched
  bool operator==(const Plan&) const = default;
};

// Files already sent: content fingerprint → identifier of the file on the site.
using Envoyes = std::map<std::string, std::string, std::less<>>;

// The files already sent (the map of imports.json) and the current plan;
// registered empty at start-up. Nothing holds its lock while reading a file
// or writing imports.json.
struct Importation {
  Envoyes envoyes;
  std::optional<Plan> plan;
};

// Whether the content with this fingerprint is already on the site.
bool deja_envoye(Appli& app, std::string_view empreinte);
// Notes the content as sent as that site file (a later identifier replaces an
// earlier one) and saves imports.json; a failed write is ignored.
void noter_envoye(Appli& app, const std::string& empreinte, const std::string& fichier);
// imports.json in the data folder, created first; none when it cannot be.
std::optional<fs::path> chemin_imports(Appli& app);
// A copy of the current import plan.
std::optional<Plan> plan_courant(Appli& app);

// The import plan of a folder: its project folders as batches, each sound
// fingerprinted and sorted against the files already sent and the plan's
// earlier files; `projets` are the site's (identifier, title) pairs. Blocking;
// never fails: what cannot be read is left out.
Plan lire_dossier(Appli& app, const fs::path& dossier, const std::vector<commun::Entree>& projets);
// The plan as the panel reads it: members in a fixed order, absent ones null.
nlohmann::ordered_json plan_json(const Plan& plan);
inline constexpr std::string_view EVENEMENT_PLAN = "plan-import";
// The whole plan to every window; a failure to send is not reported.
void emettre_plan(Appli& app, const Plan& plan);

// What the panel changes in one batch.
struct Ajustement {
  std::string lot;
  std::optional<bool> retenu{};
  std::optional<std::string> projet{};
  std::optional<std::string> projet_titre{};
  bool creer = false;
};
// Edits the first batch with that identifier; false when the plan has none.
bool ajuster(Plan& plan, const Ajustement& a);
// Edits the current plan under its lock, then sends it again whenever there
// is one, even when no batch matched.
void ajuster_plan(Appli& app, const Ajustement& a);

// imports.json's text: two spaces of indentation, one member per line, "{}" when empty.
std::string texte_imports(const Envoyes& envoyes);
// The map imports.json holds: a JSON object of texts; none for anything else.
std::optional<Envoyes> lire_imports(std::string_view octets);

// What loading imports.json at start found.
enum class Chargement {
  rien,          // no data folder, no file, or an empty one: nothing to load
  charge,        // an object of texts: it replaced the map of files already sent
  non_conforme,  // a file that cannot be read or is not an object of texts: the map is left as it was
};
// Loads imports.json into the map of files already sent; logs nothing.
Chargement charger_imports(Appli& app);

}  // namespace vrix::importation
