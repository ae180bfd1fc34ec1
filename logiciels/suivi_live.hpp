#pragma once

// The live model of the song Live plays, kept up to date by AbletonOSC's
// replies; the section of the set that is playing; and the "vrix:ableton"
// event that carries the whole state to the site's page.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resultat.hpp"
#include "logiciels/osc.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ableton {

using Instant = plateforme::Horloge::instant_t;

// A cue point (locator) of the set.
struct Repere {
  std::string nom;
  double temps = 0;  // beats
  bool operator==(const Repere&) const = default;
};

// A part of the set that is playing: a cue point, or a Session-view row.
struct Section {
  // The cue point's name, or the scene's name then the row's clip names.
  std::vector<std::string> noms;
  std::optional<std::filesystem::path> fichier;  // of the first clip that reported one
  std::optional<std::uint32_t> decompte;
  std::string genre;  // "repere", "scene" or "clip"
  double debut = 0;   // beats: where the song proper begins
  std::int32_t index = 0;  // in the sorted cue points, or the row
  bool operator==(const Section&) const = default;
};

// The song of the site's set that is recognised.
struct MorceauCourant {
  std::string id;     // the row's song
  std::string ligne;  // the row
  std::string par;    // "balise", "nom", "fichier" or "session"
  bool operator==(const MorceauCourant&) const = default;
};

// One link's state; touched only by the thread of its session loop.
struct SuiviLive {
  explicit SuiviLive(Instant depart)
      : dernier_datagramme(depart), dernier_sondage(depart), dernier_evenement(depart), dernier_bilan(depart) {}

  double tempo = 0.0;
  double temps_chanson = 0.0;
  std::optional<Instant> recu_a;
  std::int32_t numerateur = 4;
  std::int32_t denominateur = 4;
  bool en_lecture = false;
  // Playback has just started: the next song time is where it jumped to.
  bool attend_position = false;
  std::optional<double> saut;
  std::vector<Repere> reperes;                     // by time, stable
  std::map<std::int32_t, std::string> scenes;      // row → name
  std::map<std::int32_t, std::int32_t> emplacements;  // track → playing slot, negative: none
  std::optional<Section> source_session;
  std::int32_t nb_pistes = 0;
  std::string cle_correspondance;
  std::optional<MorceauCourant> morceau;
  // Until then, changes count as the page's doing.
  std::optional<Instant> origine_jusqu_a;
  std::vector<double> ecarts_ms;
  std::vector<double> intervalles_ms;
  std::optional<std::pair<double, Instant>> dernier_temps;  // beat, when it came
  Instant dernier_datagramme;
  Instant dernier_sondage;
  Instant dernier_evenement;
  Instant dernier_bilan;
};

// A number of a reply: integers, floats and Booleans (true 1, false 0).
std::optional<double> nombre_osc(const ArgOsc& arg);
// An integer field's value: truncated toward zero, clamped, NaN 0.
std::int32_t entier_osc(double x);

// Beats, moved on from the last song time at the tempo while playing.
double position_estimee(const SuiviLive& s, Instant maintenant);
std::optional<Section> section_courante(const SuiviLive& s, Instant maintenant);

// Before the first " · ", then before the first ",", cleaned.
std::string cle_du_nom(std::string_view nom);
// A name that marks a song: no " · " and not a pause.
bool est_morceau(std::string_view nom);
bool meme_nom(std::string_view cle, std::string_view nom);
// The title occurs as whole words of the key.
bool contient_titre(std::string_view cle, std::string_view titre);
std::optional<Repere> lire_repere(const ArgOsc& nom, const ArgOsc& temps);

// Follow-up requests to AbletonOSC; their errors are ignored.
using EnvoiOsc = std::function<Resultat<void>(std::span<const std::uint8_t> datagramme)>;
// One reply of AbletonOSC applied to the state; any other address is ignored.
void appliquer_reponse(Appli& app, SuiviLive& s, const MessageOsc& m, const EnvoiOsc& envoyer);

// The event's detail; `type` is "position" or "arret".
nlohmann::json detail(const SuiviLive& s, const std::optional<Section>& section, std::string_view type,
                      std::int64_t envoye_le_ms, Instant maintenant);
// Milliseconds since 1970 on the application's clock; 0 before.
std::int64_t maintenant_ms(Appli& app);
// "vrix:ableton" in window "principale", only while it shows the site's host.
void diffuser(Appli& app, const nlohmann::json& detail);

}  // namespace vrix::ableton
