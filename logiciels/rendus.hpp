#pragma once

// The render agent's kept state: its jobs, its green light and its own
// journal. Automatic rendering is set aside: nothing here starts a job or
// switches the light on; the state is kept, shown, switched off, and a job
// can be put back in the queue by hand.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::rendu {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_ETAT = "rendus.json";
inline constexpr std::string_view NOM_JOURNAL = "rendus-journal.txt";
inline constexpr std::string_view NOM_JOURNAL_PRECEDENT = "rendus-journal.1.txt";
// A journal of more bytes than this moves to its previous generation.
inline constexpr std::uintmax_t TAILLE_JOURNAL_MAX = 524288;
// The most jobs a saved state holds: the oldest go first.
inline constexpr std::size_t MISSIONS_MAX = 200;
// The lines of the journal that the panel gets.
inline constexpr std::size_t LIGNES_MONTREES = 60;

inline constexpr std::string_view EVENEMENT_ETAT = "rendus";
inline constexpr std::string_view EVENEMENT_RESUME = "vrix-bureau:rendus";
inline constexpr std::string_view EVENEMENT_JOURNAL = "rendus-journal";

inline constexpr std::string_view TEXTE_MIS_DE_COTE = "les rendus automatiques sont mis de côté";
inline constexpr std::string_view TEXTE_PLUS_A_RELANCER = "Ce rendu n'est plus à relancer.";
inline constexpr std::string_view TEXTE_SANS_DOSSIER_DEMO = "le bac à sable n'a pas de dossier sur ce Mac";
inline constexpr std::string_view TEXTE_SANS_SESSION_DEMO = "le bac à sable n'a pas de session Live";
inline constexpr std::string_view MESSAGE_RELANCE = "relancé à la main ; part au prochain moment calme";

// Written and read as these texts; the order is also their number.
enum class EtatMission {
  en_attente,  // waiting for its turn
  en_cours,    // running (never set here; read back as waiting)
  fini,        // done
  erreur,      // failed
  arretee,     // stopped
  a_regarder,  // needs a look
};
std::string_view texte_etat(EtatMission e);
std::optional<EtatMission> etat_du_texte(std::string_view t);

// One render job, fields in the order the file writes them. The units of
// the times and what `origine`, `sorties` and `chance_version` mean are the
// agent's own: they are only carried through.
struct Mission {
  std::string id{};
  std::string als{};
  std::string titre{};
  std::optional<std::string> projet{};
  bool stems = false;
  EtatMission etat = EtatMission::en_attente;
  std::string origine{};
  std::uint64_t cree = 0;
  std::optional<std::uint64_t> debut{};
  std::optional<std::uint64_t> fin{};
  std::optional<std::uint64_t> estime_s{};
  std::vector<std::string> sorties{};
  std::optional<std::string> message{};
  std::uint32_t tentatives = 0;
  std::optional<std::uint64_t> pas_avant{};
  std::optional<std::string> chance_version{};
  bool operator==(const Mission&) const = default;
};

struct Etat {
  bool feu_vert = false;
  std::vector<Mission> missions{};
  // Carried through every load and save; nothing here reads it.
  std::map<std::string, std::string> maitres{};
  bool operator==(const Etat&) const = default;
};

// The object form, or the array forms (an `Etat` of 2 or 3 fields, a
// `Mission` of 16); unknown keys skipped. None for a missing required field,
// a wrong type, a key given twice or characters after the value.
std::optional<Etat> analyser(std::string_view texte);
// As the file holds it: two-space indent, keys in field order, absent
// optionals written null, no line feed at the end.
std::string serialiser(const Etat& etat);
nlohmann::ordered_json en_json(const Etat& etat);
nlohmann::ordered_json en_json(const Mission& mission);

// `nom` in the data folder; none without one.
std::optional<fs::path> chemin(Appli& app, std::string_view nom);

// A copy of the held state, loaded on first use: a file that exists but
// cannot be read is set aside before the empty state is held. Jobs left
// running read as waiting, in the copy only.
Etat charger(Appli& app);
// Keeps the last 200 jobs, writes the file (failures dropped) and holds the
// state, even when the write failed.
void enregistrer(Appli& app, Etat etat);

// Only a request for false acts: saved, both events, one journal line, and
// the tray's check item follows.
void allumer_feu_vert(Appli& app, bool oui);
// What the tray's item does: the opposite of the light as it stands.
void basculer_feu_vert(Appli& app);

// Set once by the tray: it takes the light's state and sets its check item.
void installer_crochet_icone(Appli& app, std::function<void(bool)> crochet);

// "rendu : <message>" to the main journal, one stamped line in the render
// journal, and the "rendus-journal" event.
void journal(Appli& app, std::string_view message);
// The whole state as the "rendus" event.
void emettre_rendus(Appli& app, const Etat& etat);
// The light and the job count as the "vrix-bureau:rendus" event.
void emettre_resume(Appli& app, const Etat& etat);

// The set-aside refusal; what it is given is dropped.
std::string refus_mis_de_cote(std::optional<std::string> ignore = std::nullopt);

// The newest Live set directly in `dossier` (else in its " Project"
// sub-folders): updated-plug-in copies and excluded paths left out; the
// latest time, ties to the greatest path.
std::optional<fs::path> dernier_als(const fs::path& dossier);

// ---- What the panel's commands do.

// The light, every job, and the journal's last 60 lines, oldest first.
nlohmann::ordered_json etat_pour_le_panneau(Appli& app);
// Puts the first job `id` that is not done back in the queue; saved and
// announced whether or not one was found.
Resultat<void> reessayer(Appli& app, std::string_view id);
// Looks for the demo project's folder and set, then refuses.
Resultat<void> essayer(Appli& app);
// The sessions of the followed folders' projects saved after their newest
// export (or never exported): one object per session, per followed folder.
nlohmann::ordered_json en_retard(Appli& app);

}  // namespace vrix::rendu

namespace vrix::ableton {

// The Live project folder of a set: its own folder or one of the three
// above it that holds "Ableton Project Info", nearest first; else its own.
std::filesystem::path racine_du_projet(const std::filesystem::path& set);

}  // namespace vrix::ableton
