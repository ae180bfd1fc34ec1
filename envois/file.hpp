#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix {
class Appli;
}

namespace vrix::envois {

namespace fs = std::filesystem;

// In declaration order: comparisons rely on it.
enum class EtatTache { aiguillage, repere, attente, encours, fait, echec };

std::string_view nom_etat(EtatTache etat);
std::optional<EtatTache> etat_de_nom(std::string_view nom);

// An open multipart upload, kept so that a restart resumes it.
struct EnvoiOuvert {
  std::string chemin{};
  std::string envoi_id{};
  std::uint64_t taille_morceau = 0;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
  bool operator==(const EnvoiOuvert&) const = default;
};

// One upload task, a record of envois.json, fields in file order.
struct Tache {
  std::string id{};
  std::string chemin{};
  std::string nom{};
  std::uint64_t taille = 0;
  std::string projet{};
  std::string projet_titre{};
  EtatTache etat = EtatTache::aiguillage;
  std::uint64_t envoye = 0;
  std::optional<std::string> message{};
  std::uint32_t essais = 0;
  std::optional<std::uint64_t> depuis{};
  std::optional<EnvoiOuvert> envoi{};
  std::optional<std::string> fichier_id{};
  std::optional<std::string> chemin_r2{};
  std::optional<std::string> empreinte{};
  std::optional<std::string> dossier_id{};
  bool operator==(const Tache&) const = default;
};

// The upload queue, in queue order; registered empty at start-up.
struct File {
  std::vector<Tache> taches;
};

// Uploads made outside the queue, shown beside it; never saved.
struct Directs {
  std::vector<Tache> taches;
};

// Uploads paused, for the whole process; set at launch from the marker file.
inline std::atomic<bool> suspendu{false};

inline constexpr std::string_view EVENEMENT_ENVOIS = "vrix-bureau-envois";
inline constexpr std::string_view EVENEMENT_FILE_CHANGEE = "file-changee";

// envois.json and the pause marker in the data folder; none without one.
std::optional<fs::path> chemin_fichier(Appli& app);
std::optional<fs::path> chemin_suspendus(Appli& app);

// The tasks of envois.json's JSON array; none when one of them is not a task.
std::optional<std::vector<Tache>> lire_taches(const nlohmann::json& json);
// The tasks in file form: the record's key order, null for what is absent.
nlohmann::ordered_json en_json(const std::vector<Tache>& taches);
// The bytes of envois.json.
std::string texte_fichier(const std::vector<Tache>& taches);

// A task for the file, still to be given its project and state; none for an
// unreadable, empty or nameless file.
std::optional<Tache> nouvelle_tache(Appli& app, const fs::path& chemin);

// Queues the files for the project, skipping those already waiting for it.
std::size_t ajouter_fichiers(Appli& app, const std::vector<fs::path>& chemins, const std::string& projet,
                             const std::string& projet_titre);

// After any change of the queue: both events on a copy, then the file.
void enregistrer(Appli& app);
void ecrire_fichier(Appli& app);
void annoncer_file(Appli& app, std::vector<Tache> taches);
void annoncer(Appli& app);
void annoncer_liste(Appli& app, const std::vector<Tache>& taches);

// The queue's tasks followed by the direct uploads.
std::vector<Tache> taches_et_directs(Appli& app);

// What the page and the panel show of these tasks.
nlohmann::json instantane(const std::vector<Tache>& taches, bool suspendu);

// Keeps (or clears) the open multipart upload of a task and saves the file, silently.
void noter_envoi_ouvert(Appli& app, std::string_view id, std::optional<EnvoiOuvert> envoi);

// The task goes back to waiting from scratch; false when no task has that id.
bool reessayer(Appli& app, std::string_view id);

// Sets the pause flag and its marker file, logs the change and saves the queue.
void suspendre(Appli& app, bool suspendre);

// Shows a direct upload beside the queue while it lives.
class EnvoiDirect {
 public:
  EnvoiDirect(Appli& app, std::string id) : app_(&app), id_(std::move(id)) {}
  EnvoiDirect(EnvoiDirect&& autre) noexcept : app_(std::exchange(autre.app_, nullptr)), id_(std::move(autre.id_)) {}
  EnvoiDirect& operator=(EnvoiDirect&&) = delete;
  EnvoiDirect(const EnvoiDirect&) = delete;
  EnvoiDirect& operator=(const EnvoiDirect&) = delete;
  ~EnvoiDirect();
  const std::string& id() const { return id_; }

 private:
  Appli* app_;
  std::string id_;
};

EnvoiDirect ouvrir_envoi_direct(Appli& app, const std::string& projet, const std::string& projet_titre,
                                const fs::path& chemin, std::uint64_t taille);

// The Content-Type of an uploaded file, from its extension.
std::string type_mime(const fs::path& chemin);

// Where removable and network volumes are mounted: a file under `dossier`
// lies on the volume mounted at the folder `profondeur` names below it
// (/media/<user>/<volume>: 2, /mnt/<volume>: 1).
struct RacineDeVolumes {
  fs::path dossier;
  std::size_t profondeur = 1;
  bool operator==(const RacineDeVolumes&) const = default;
};
// The roots that count; a test registers its own in the application.
struct Volumes {
  std::vector<RacineDeVolumes> racines{{"/media", 2}, {"/run/media", 2}, {"/mnt", 1}, {"/Volumes", 1}};
};
Volumes volumes(Appli& app);
// The mount point of the volume the path lies on; none outside the roots.
std::optional<fs::path> point_de_montage(const fs::path& chemin, const Volumes& volumes);
// The path lies on a volume that is not mounted now: its mount point is
// missing or empty. Blocking: a network mount point may be slow to answer.
bool volume_absent(const fs::path& chemin, const Volumes& volumes);

// The start-up load: the tasks read back as a restart leaves them. A task
// whose file is gone is dropped with a journal line, unless the file lies on
// a volume that is not mounted: it waits for the volume.
void reprendre(Appli& app, std::vector<Tache>& taches);

}  // namespace vrix::envois
