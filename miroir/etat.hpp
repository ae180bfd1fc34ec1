#pragma once

// The lasting state of each followed folder, one small file per
// organisation, and the start of the mirror task.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::miroir {

namespace fs = std::filesystem;

// Fields in the order the file writes them.
struct Etat {
  std::string org{};
  std::string racine{};
  bool actif = false;
  std::optional<std::string> arrete{};
  std::uint64_t fichiers_total = 0;
  std::uint64_t octets_total = 0;
  std::uint64_t fichiers_faits = 0;
  std::uint64_t octets_faits = 0;
  std::uint8_t passe = 0;
  std::uint64_t echecs = 0;
  std::vector<std::string> ranges_ailleurs{};
  std::vector<std::string> hors_projet{};
  std::vector<std::string> vides{};
  std::string maj{};
  bool operator==(const Etat&) const = default;
};

inline constexpr std::string_view NOM_ANCIEN_ETAT = "miroir.json";
inline constexpr std::string_view NOM_A_BLANC = "miroir-a-blanc.json";

// Set while a mirror task is scheduled or running.
inline std::atomic<bool> boucle_prevue{false};

// The data folder (created first) joined with `nom`; none when it cannot be resolved or made.
std::optional<fs::path> chemin_donnees(Appli& app, std::string_view nom);
// Seconds since 1970 as decimal text, "0" before.
std::string maintenant(Appli& app);

// The written form: pretty JSON, two-space indent, no final line feed; none
// when a text cannot be written as JSON (not UTF-8).
std::optional<std::string> serialiser_etat(const Etat& etat);
// None when a required key is missing, a key is repeated or a value has the wrong type.
std::optional<Etat> analyser_etat(std::string_view texte);

std::optional<Etat> lire_etat_fichier(const fs::path& chemin);
// Through `<cible>.json.<pid>`, forced to disk then renamed over the target;
// every state write of the process holds one lock. Silent on failure.
void ecrire_etat_fichier(const fs::path& chemin, const Etat& etat);
// `miroir-{org}.json`, and the older `miroir.json` when it holds the same
// organisation; nothing when `org` is not an identifier.
void ecrire_etat(Appli& app, const Etat& etat);
// The folder's state as stored now, edited by `f` and written back, under the
// lock of every state write, so that what another task wrote meanwhile (a
// switch-off, a pause) is kept. Without a stored state nothing is written,
// unless `creer`: `f` then starts from an empty state. Answers what was written.
std::optional<Etat> modifier_etat(Appli& app, std::string_view org, const std::function<void(Etat&)>& f,
                                  bool creer = false);
// The same on the blocking pool, for tasks: the write is forced to disk.
asio::awaitable<std::optional<Etat>> modifier_etat_attendu(Appli& app, std::string org, std::function<void(Etat&)> f,
                                                           bool creer = false);

// Every followed folder in organisation order, outside the studio's folder;
// a state whose `org` is not an identifier is left out.
std::vector<Etat> etats(Appli& app);
// Both read on the blocking pool, for tasks.
asio::awaitable<std::vector<Etat>> etats_attendus(Appli& app);
asio::awaitable<std::optional<Etat>> etat_de_attendu(Appli& app, std::string org);
std::optional<Etat> etat_de(Appli& app, std::string_view org);

// The folder is the studio folder or lies inside it (texts compared, trailing "/" ignored).
bool dans_le_studio(std::string_view dossier, std::optional<std::string_view> studio);

// Spawns the mirror task on the background runtime, once while one is
// scheduled, and only when a folder is active.
void lancer_boucle(Appli& app, std::uint64_t delai_secondes);
// The mirror task: after the delay, the upload then the download pass of
// every active folder, each retried 300 s after a pause until it runs
// through; then the catch-up, and a replay an hour later while failures remain.
asio::awaitable<void> boucle(Appli& app, std::uint64_t delai_secondes);

// The watch of the user's changes in a followed folder lives above the
// mirror: the activation reaches it through a function installed at
// start-up. Nothing installed: no watch starts.
using Veiller = std::function<void(Appli&, std::string org, fs::path racine)>;
void installer_veille(Appli& app, Veiller veiller);

// The user's choice of a folder for an organisation: mirror on, unless the
// folder belongs to the studio or `org` is not an identifier.
void activer(Appli& app, std::string_view org, std::string_view dossier);

}  // namespace vrix::miroir
