#pragma once

// The storage pass: a library project whose every file is identical on the
// site moves into the quarantine of the data folder, and is deleted a day
// later once the site still holds every one of its files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "miroir/rendre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::stockage {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_JOURNAL_QUARANTAINE = "liberes.jsonl";
inline constexpr std::string_view NOM_PREMIER_PASSAGE = "stockage-premier-passage.json";
inline constexpr std::string_view NOM_COMMANDE = "stockage-commande.json";
// More than this many seconds in quarantine before the deletion.
inline constexpr std::uint64_t DUREE_QUARANTAINE = 86'399;

// One file of the project examined, as compared with the site.
struct FichierLocal {
  std::optional<std::string> fichier;  // the site file id its registry record gives
  std::uint64_t taille = 0;
  std::string empreinte{};  // SHA-256, lower-case hex
};

// A file the examination read, under its path relative to the project
// folder (UTF-8 text): its size, and while the examination runs its
// modification time in nanoseconds (the journal keeps the size alone).
struct Retenu {
  std::uint64_t taille = 0;
  std::optional<std::int64_t> modifie_ns{};
  bool operator==(const Retenu&) const = default;
};
using Retenus = std::map<std::string, Retenu>;

// A project line of the quarantine journal whose day is over.
struct QuarantaineEchue {
  fs::path vers;
  std::vector<std::string> fichiers;
  // The files the examination read; none on a line written before they were kept.
  std::optional<Retenus> retenus{};
  bool operator==(const QuarantaineEchue&) const = default;
};

// A project put in quarantine: its bytes on disk and the files compared.
struct Examen {
  std::uint64_t octets = 0;
  std::uint64_t fichiers = 0;
};

// (projects put online only, their bytes).
using Bilan = std::pair<std::uint64_t, std::uint64_t>;

// Whether a music program may have a session open in a folder; the music
// programs' folder installs it at start-up. Not installed: always open, so
// nothing moves.
using CheminOuvert = std::function<bool(const fs::path&)>;
void installer_chemin_ouvert(Appli& app, CheminOuvert test);
// Blocking: what the installed test says (true when none is installed).
bool ouvert_dans_un_logiciel(Appli& app, const fs::path& dossier);

// A file read for the comparison that is gone, or no longer as it was read,
// just before the folder leaves.
inline constexpr std::string_view DISPARU_PENDANT_VERIFICATION = "un fichier a disparu pendant la vérification";
inline constexpr std::string_view CHANGE_PENDANT_VERIFICATION = "un fichier a changé pendant la vérification";

bool tous_identiques(const std::vector<FichierLocal>& locaux,
                     const std::unordered_map<std::string, miroir::VersionSite>& site);
std::vector<QuarantaineEchue> quarantaines_echues(std::string_view texte, std::uint64_t maintenant);
// Bytes on disk of the regular files below, links not followed, unreadable entries skipped.
std::uint64_t taille_du_dossier(const fs::path& dossier);
// Drops the project's entry from the links file, under the links files' lock.
Resultat<void> oublier_lien(Appli& app, std::string_view projet);
// Writes the project's link back when its folder stayed after all; a links
// file that cannot be read is left as it is.
void remettre_lien(Appli& app, const std::string& projet, const fs::path& dossier);
std::string texte_de_deplacement(std::string_view erreur);

// Blocking. What `dossier` holds beyond what the examination read, in the
// walk's order: a regular file `retenus` does not name, a named one whose
// size (or known time) changed, a link. Ignored names and folders pass; a
// named file gone is no difference (nothing of it is lost).
std::optional<std::string> ecart(const fs::path& dossier, const Retenus& retenus);
// Blocking, just after the move into quarantine: a copy written to since the
// examination (a writer whose descriptor followed the folder) goes back to
// `dossier`, never over anything, with its link. The difference, or none
// when the copy holds only what was read.
std::optional<std::string> renvoyer_si_ecrit(Appli& app, const std::string& projet, const fs::path& dossier,
                                             const fs::path& vers, const Retenus& retenus);

// Decides on one project and, when every check passes, moves it into quarantine.
asio::awaitable<Resultat<Examen>> examiner_projet(Appli& app, std::string projet, fs::path dossier);

// One pass at a time in the process: a second one waits for the first to end.
// Never fails; every decision goes to the journal.
asio::awaitable<Bilan> passe(Appli& app, bool immediat);

}  // namespace vrix::stockage
