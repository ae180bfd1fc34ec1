#pragma once

// Site projects whose files already sit here, inside another project's
// folder: linked to the folder that holds them, known by their site file ids
// alone; the old folder, when its project is empty or gone, dissolved.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/dossier.hpp"

namespace vrix {
class Appli;
}

namespace vrix::adoption {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_IGNOREES = "adoption-ignorees.json";
inline constexpr std::string_view LIBELLE = "L'adoption se refera";
// Ids read for a candidate; one is enough to know a project is not empty.
inline constexpr std::size_t PLAFOND_CANDIDAT = 100'000;
inline constexpr std::size_t PAGE = 1000;

// A site project considered in one pass.
struct Candidat {
  std::string projet;
  std::string titre;
  std::vector<std::string> fichiers;  // its site file ids
  bool operator==(const Candidat&) const = default;
};

// A decided link: `dossier`, inside the registered `ancien_dossier`, goes to `projet`.
struct Adoption {
  std::string projet;
  std::string titre;
  fs::path dossier;
  std::string ancien_projet;
  fs::path ancien_dossier;
  bool operator==(const Adoption&) const = default;
};

struct BilanAdoption {
  std::set<std::string> adoptes;
  std::uint64_t dissous = 0;
  std::uint64_t remontes = 0;
  bool operator==(const BilanAdoption&) const = default;
};

// ---- Projects left alone for good -------------------------------------------
std::optional<fs::path> chemin_ignorees(Appli& app);
// The strings of a JSON array of strings; anything else is an empty set.
std::set<std::string> ignorees_du_texte(std::string_view texte);
// Compact, sorted in byte order, no repeat.
std::string texte_des_ignorees(const std::set<std::string>& ignorees);
// Blocking. Empty when the file is missing, unreadable or of another shape.
std::set<std::string> lire_ignorees(Appli& app);

// ---- Deciding -----------------------------------------------------------------
// Site file id → local path, and registered folder → project id.
using CarteFichiers = std::map<std::string, fs::path>;
using CarteProjets = std::map<std::string, std::string>;

struct Decisions {
  std::vector<Adoption> adoptions;
  std::vector<std::string> refus;    // texts, in order
  std::vector<std::string> refuses;  // their project ids
};

// Blocking: the done ledger and the registry's file entries under `racine`
// whose path still exists.
CarteFichiers carte_des_fichiers(Appli& app, const fs::path& racine);
// Blocking: looks at the folders for sessions.
Decisions decider(const std::vector<Candidat>& candidats, const CarteFichiers& fichiers, const CarteProjets& projets);

// ---- The pass -------------------------------------------------------------------
// The site file ids of a project, page after page while pages are full and
// fewer than `plafond` are held.
asio::awaitable<Resultat<std::vector<std::string>>> fichiers_du_projet(Appli& app, const dossier::AccesDossiers& acces,
                                                                       std::string projet, std::size_t plafond);
// One pass over the organisation's projects, or only those listed.
asio::awaitable<Resultat<BilanAdoption>> adopter(Appli& app, std::string org, fs::path racine,
                                                 std::optional<std::vector<std::string>> projets);

// The download pass reaches adoption through this.
void installer_dans_le_miroir(Appli& app);

}  // namespace vrix::adoption
