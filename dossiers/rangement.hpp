#pragma once

// Moves and discards of the user's folders: nothing here deletes a file,
// items are renamed without overwriting or go to the Trash, and each gesture
// of `deplacer` and `jeter_dossier_vide` is kept so it can be undone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::rangement {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_GESTES = "rangement-annuler.jsonl";
inline constexpr std::string_view NOM_GESTES_ANNULES = "rangement-annuler.annule.jsonl";

// One line of the undo log: a folder renamed from `de` to `vers`, or an
// emptied folder put in the Trash.
struct Deplacement {
  std::string de;
  std::string vers;
  bool operator==(const Deplacement&) const = default;
};
struct Corbeille {
  std::string dossier;
  bool operator==(const Corbeille&) const = default;
};
using Geste = std::variant<Deplacement, Corbeille>;

// The compact JSON line, without its line feed.
std::string ligne_de_geste(const Geste& geste);
// None for a line that is not a JSON object of one of the two forms.
std::optional<Geste> lire_geste(std::string_view ligne);
// The gestures of a log's text, newest (last line) first; a carriage return
// before a line feed is not part of the line, other lines are skipped.
std::vector<Geste> lire_gestes(std::string_view texte);

// Names that never keep a folder from being empty (the Finder's own files).
bool nom_negligeable(std::string_view nom);

// A refusal when a program has the path open (`ouvert`), a project there is
// being opened (`en_ouverture`), or files under it are not all down from the cloud.
Resultat<void> peut_bouger(Appli& app, const fs::path& chemin, bool ouvert, bool en_ouverture);
// True when the path or something under it is a cloud placeholder, or a
// folder under it cannot be listed. Links are neither followed nor walked.
bool pas_telecharge(Appli& app, const fs::path& chemin);
// True when moving `de` to `vers` would land on another item; a rename that
// only changes letter case finds `de` itself there, which does not count.
bool destination_prise(const fs::path& de, const fs::path& vers);

// A checked rename that never overwrites: the busy-folder guards, the
// destination, the missing parents, then the no-replace rename. No copy
// across volumes. Touches neither the registry, the ledgers nor the undo log.
Resultat<void> deplacer_sans_ecraser(Appli& app, const fs::path& de, const fs::path& vers);
// The same; then the registry and the done ledger follow, and the gesture is logged.
Resultat<void> deplacer(Appli& app, const fs::path& de, const fs::path& vers);
// Moves `chemin` (a symbolic link itself) to the Trash; no journal line, no
// registry change: the caller decides what to log.
Resultat<void> mettre_a_la_corbeille(const fs::path& chemin);

// Items under the folder that are neither negligible names nor folders; a
// folder that cannot be listed counts for one.
std::uint64_t fichiers_restants(const fs::path& dossier);
// An empty folder goes to the Trash, its registry entries are forgotten and
// the gesture logged; false when it was not empty or the Trash refused it.
bool jeter_dossier_vide(Appli& app, const fs::path& dossier);

// The undo log in the data folder; none when that folder is unknown.
std::optional<fs::path> chemin_des_gestes(Appli& app);
// One line appended; a failure is silent (the gesture then cannot be undone).
void noter_geste(Appli& app, const Geste& geste);
// Takes back every gesture of the log, newest first, and sets the log aside:
// the number undone.
Resultat<std::uint64_t> annuler(Appli& app);

}  // namespace vrix::rangement
