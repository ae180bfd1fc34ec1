#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::journal {

inline constexpr std::uintmax_t TAILLE_ROTATION = 524288;  // a larger journal.txt is rotated
inline constexpr std::size_t LIGNES_EN_FILE = 500;
inline constexpr std::string_view NOM_JOURNAL = "journal.txt";
inline constexpr std::string_view NOM_JOURNAL_PRECEDENT = "journal.1.txt";
inline constexpr std::string_view NOM_FILE = "erreurs-a-envoyer.jsonl";

// Logs one stamped, redacted line to standard error and journal.txt; alert
// lines are also queued for the service. Never fails towards the caller.
void ecrire(Appli& app, std::string_view message);

// "07/03 09:05:02", local time (UTC when the offset is unknown).
std::string horodatage();
std::string horodatage(std::chrono::system_clock::time_point moment);
// The same stamp from seconds since 1970 already shifted to local time, with
// no allocation and no lock: what the fatal-signal handler writes.
void horodatage_brut(std::int64_t secondes_locales, char (&sortie)[14]);

// Removes signed-address signatures, then tokens.
std::string masquer_secrets(std::string_view texte);

bool est_alerte(std::string_view ligne);

std::optional<std::filesystem::path> chemin_file(Appli& app);
void mettre_en_file(Appli& app, std::string_view texte);
// The queue's lines (none when missing or unreadable), and the queue written
// whole with a line feed after each line. Callers hold a `VerrouFile`.
std::vector<std::string> lire_file(const std::filesystem::path& chemin);
void ecrire_file(const std::filesystem::path& chemin, const std::vector<std::string>& lignes);
std::optional<std::string> lire_ligne(std::string_view ligne);

// Held over every read-modify-write of the queue file: against this process's
// other threads, and, by an advisory lock on "<queue>.verrou", against the
// other processes on the same data folder. Without its lock file it still
// holds the threads' lock.
class VerrouFile {
 public:
  explicit VerrouFile(const std::filesystem::path& file);
  ~VerrouFile();
  VerrouFile(const VerrouFile&) = delete;
  VerrouFile& operator=(const VerrouFile&) = delete;

 private:
  std::unique_lock<std::mutex> fils_;
  int descripteur_ = -1;
};

// Logs an exception that escaped a task or thread ("panique : …").
void panique(Appli& app, std::string_view description);
// Terminate handler and fatal-signal lines (journal and queue), for the rest
// of the process. The threads of the application carry their own signal stack.
void installer_panique(Appli& app);

// A logging callable for code that holds no application handle.
std::function<void(std::string_view)> rappel_ecrire(Appli& app);

}  // namespace vrix::journal
