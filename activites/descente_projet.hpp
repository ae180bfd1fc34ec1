#pragma once

// One project of an activity brought down on request: what the site holds
// comes down beside a file changed here, never over it, and every file
// fetched is recorded in the registry.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "activites/etats_fichiers.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "miroir/descente.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

namespace fs = std::filesystem;

inline constexpr std::string_view SANS_DOSSIER_ACTIVITE = "Choisis d'abord le dossier de cette activité.";
inline constexpr std::string_view LIBELLE_DESCENTE = "La descente reprendra";
inline constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VRIX.";
inline constexpr std::int64_t MARGE_SESSION = 30;

// "AAAA-MM-JJ HHhMM", local time of the application's clock.
using descente::horodatage;

enum class EtatPlan : std::uint8_t { deja_la = 0, recevoir = 1, conflit = 2 };

// One site file of the project and where it goes.
struct EntreeDescente {
  std::string fichier{};
  fs::path chemin{};
  std::uint32_t version = 1;
  EtatPlan etat = EtatPlan::deja_la;
  // What lay at `chemin` when the plan was made (none: nothing): a file to
  // receive in place comes down beside whatever it has become since.
  std::optional<descente::EtatSurDisque> vu{};
  bool operator==(const EntreeDescente&) const = default;
};

// "{stem} (conflit, {date}){ (n) from 2}{.ext}": a leading dot is no separator.
std::string nom_de_conflit(std::string_view nom, std::string_view date, std::uint32_t numero);

// The first conflict copy of `chemin` with nothing on disk and not in `pris`.
// Blocking.
fs::path copie_libre(const fs::path& chemin, std::string_view date, const std::set<fs::path>& pris);

// File by file, in the site's order: skipped, received in place, or received
// as a conflict copy. The site's own fingerprint is never used. Blocking.
std::vector<EntreeDescente> planifier_descente(Appli& app, const fs::path& projet,
                                               const std::vector<FichierSite>& site,
                                               const std::map<std::string, registre::Fiche>& fiches,
                                               std::string_view date);

struct BilanDescente {
  std::uint64_t recus = 0;
  std::uint64_t conflits = 0;
  std::uint64_t sautes = 0;
  std::uint64_t octets = 0;
  bool operator==(const BilanDescente&) const = default;
};
// {"recus", "conflits", "sautes", "octets"}.
nlohmann::ordered_json en_json(const BilanDescente& bilan);

// Called for each entry to fetch, in the plan's order, just before its
// address is asked for (a few entries ahead of the transfers); tests change
// the disk there.
using AvantRecuperation = std::function<void(const EntreeDescente&)>;

// Brings project `projet` of activity `org` down into its folder.
asio::awaitable<Resultat<BilanDescente>> descendre_projet(Appli& app, std::string org, std::string projet,
                                                          AvantRecuperation avant = {});

}  // namespace vrix::activite
