#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "miroir/chemins_projets.hpp"
#include "service/raison.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

inline constexpr std::string_view NOM_ECHECS = "miroir-echecs.jsonl";

// What the montée pass gives the task that sends one file.
struct TacheFichier {
  FichierLocal fichier;
  std::string projet;                            // site project id
  std::optional<std::string> dossier_du_site;    // site folder id in the project
  std::optional<std::string> fichier_du_site;    // a new version of this site file
  bool operator==(const TacheFichier&) const = default;
};

// The project folder relative to the followed folder: `place`/`nom_du_projet`.
std::string cle_de_projet(const FichierLocal& fichier);

// One failure line in `miroir-echecs.jsonl`, the reason cut to 300 characters. Silent.
void noter_echec(Appli& app, const TacheFichier& tache, std::string_view texte);

// A larger failure log is compacted when it is read.
inline constexpr std::uintmax_t LIMITE_ECHECS = 1'048'576;

// ---- The not-uploaded report --------------------------------------------------

// One file of a project still not on the service.
struct NonMonte {
  fs::path chemin;
  std::uint64_t taille = 0;
  bool sans_donnees = false;  // a cloud placeholder
  bool operator==(const NonMonte&) const = default;
};

// The last failure recorded for a path, and how many attempts were made.
struct EchecConnu {
  std::string texte;
  std::uint32_t essais = 0;
  bool operator==(const EchecConnu&) const = default;
};

// One project's report input.
struct RapportProjet {
  std::vector<NonMonte> fichiers{};
  std::map<std::string, EchecConnu> echecs{};  // `registre::cle_du_chemin` of the path → failure
  bool import_auto = true;                     // false when the service cuts automatic import
  fs::path racine{};                           // the followed folder
};

// `miroir-echecs.jsonl` read whole: path text → its last reason and how many
// attempts its lines count (one each, or their `essais`). Lines that are not
// objects with the texts `chemin` and `raison` are skipped; a missing or
// unreadable log gives nothing. Past `LIMITE_ECHECS` the log is rewritten
// with one line per path, the last one with the count in `essais`, which
// reads back the same.
std::map<std::string, EchecConnu> lire_echecs(Appli& app);

// One entry per file, in order, {chemin, essais, octets, raison}; empty files never appear.
std::vector<nlohmann::json> classer_echec(const RapportProjet& rapport);

// The text split at its first " : ".
std::optional<std::pair<std::string_view, std::string_view>> avant_separateur(std::string_view texte);

}  // namespace vrix::miroir
