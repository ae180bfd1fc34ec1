#pragma once

// Making every file of a project whole on this computer before a music
// program opens it: copies from another local folder of the same project,
// downloads from the site, and the wait for cloud placeholders; each step
// reports its progress to the windows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "miroir/descente.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

namespace fs = std::filesystem;

inline constexpr std::string_view EVENEMENT_OUVERTURE = "vrix-bureau-ouverture";
// At most this many files come down at once.
inline constexpr std::size_t DESCENTES_EN_VOL = 6;
// Kept free on top of what a descent brings.
inline constexpr std::uint64_t PLANCHER_DESCENTE = 15'000'000'000;

// One site file to bring down: its id, where it ends up, its announced size.
using FichierADescendre = descente::FichierAEcrire;

// One placeholder to wait for, with its logical size.
struct Coquille {
  fs::path chemin;
  std::uint64_t taille = 0;
  bool operator==(const Coquille&) const = default;
};

// The progress event's eight keys; `ecoule` is the time since the step's
// start, none when it has none.
nlohmann::ordered_json charge_ouverture(std::string_view id, std::string_view etape, std::uint64_t fait,
                                        std::uint64_t total, std::uint64_t octets, std::uint64_t octets_total,
                                        std::optional<plateforme::Horloge::duree> ecoule);
// To every window; nothing without a desktop, and a failed send is ignored.
void emettre_ouverture(Appli& app, std::string_view id, std::string_view etape, std::uint64_t fait,
                       std::uint64_t total, std::uint64_t octets, std::uint64_t octets_total,
                       std::optional<plateforme::Horloge::instant_t> debut);

// Blocking: every entry under `dossier` that is not a folder, with its
// `lstat`; links are not followed, unreadable folders are skipped.
void parcourir_sans_liens(const fs::path& dossier,
                          const std::function<void(const fs::path&, const struct stat&)>& entree);

// Blocking: fills `place` with copies of the files of another local folder
// tied to `projet`, with their registry records. Never fails.
void cloner_copie_locale(Appli& app, const std::string& projet, const fs::path& place);

// Brings `fichiers` down, six at a time; `versions` maps a site file id to
// its current version on the site. The first file that fails ends it.
asio::awaitable<Resultat<void>> descendre_du_site(Appli& app, std::string id, std::string projet,
                                                  std::vector<FichierADescendre> fichiers,
                                                  std::map<std::string, std::uint32_t> versions, bool evenements);

// Polls every second until no file of `coquilles` is a placeholder; fails
// after 3 minutes without progress or an hour in all.
asio::awaitable<Resultat<void>> attendre_icloud(Appli& app, std::string id, std::vector<Coquille> coquilles);

}  // namespace vrix::ouvrir
