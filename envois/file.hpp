#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vrix {
class Appli;
}

namespace vrix::envois {

namespace fs = std::filesystem;

// One upload task, a record of envois.json (its owner completes the record).
struct Tache {
  std::string id;
  std::string chemin;
  std::string etat;  // aiguillage, repere, attente, encours, fait, echec
  std::uint64_t taille = 0;
  std::uint64_t envoye = 0;
  std::uint32_t essais = 0;
  std::optional<std::string> message;
  std::optional<std::uint64_t> depuis;
};

// The upload queue, in queue order; registered empty at start-up.
struct File {
  std::vector<Tache> taches;
};

// Uploads paused, for the whole process; set at launch from the marker file.
inline std::atomic<bool> suspendu{false};

// envois.json and the pause marker in the data folder; none without one.
std::optional<fs::path> chemin_fichier(Appli& app);
std::optional<fs::path> chemin_suspendus(Appli& app);

// Sets the pause flag and its marker file, logs the change and saves the queue.
void suspendre(Appli& app, bool suspendre);

// The tasks of envois.json's JSON array; none when one of them is not a task.
std::optional<std::vector<Tache>> lire_taches(const nlohmann::json& json);

}  // namespace vrix::envois
