/*
 * Keeps a running picture of Ableton Live from its OSC replies and turns it into the event shown
 * to the site's page. Each reply updates the shared SuiviLive state and may send further requests,
 * whose answers come back the same way. Between replies the position is extrapolated from the last
 * one received, the tempo and the clock. From that position the current section is worked out,
 * either the Session-view row being played or the last marker reached, then described as JSON and
 * dispatched in the main window. Positions and lead-ins are in beats; only the final song position
 * is in seconds.
 */
#include "logiciels/suivi_live.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "service/ableton.hpp"

namespace vrix::ableton {

namespace {

using Json = nlohmann::json;

constexpr std::string_view SEPARATEUR = " \u00b7 ";
constexpr std::string_view FENETRE = "principale";
// Tolerance in beats, so that a position a hair short of a marker counts as having reached it.
constexpr double EPSILON = 0.001;
// A Session-view row counts this many beats of lead-in after it starts.
constexpr double ELAN_SCENE = 12;
constexpr double DECOMPTE_MAX = 4294967295.0;

bool a_du_texte(std::string_view t) { return !texte::rogner(t).empty(); }

bool contient(const std::vector<std::string>& noms, std::string_view nom) {
  return std::ranges::find(noms, nom) != noms.end();
}

// The first name says a song's own section: no " · ", no pause.
bool premier_nom_de_morceau(const Section& s) {
  return !s.noms.empty() && s.noms.front().find(SEPARATEUR) == std::string::npos &&
         sans_crochets(s.noms.front()) != "pause";
}

// Rounds up and never shows less than 1: 2.5 gives 3 and 0.2 gives 1. The callers' range checks
// keep NaN out, whose conversion would be undefined.
std::uint32_t decompte(double x) { return static_cast<std::uint32_t>(std::min(std::max(std::ceil(x), 1.0), DECOMPTE_MAX)); }

// Length of a bar in quarter-note beats: 4 for 4/4, 6 * 4 / 8 = 3 for 6/8. The floor of 1 avoids
// dividing by a zero denominator.
double mesure(const SuiviLive& s) {
  return static_cast<double>(std::max(s.numerateur, 1)) * 4 / static_cast<double>(std::max(s.denominateur, 1));
}

// JSON has no NaN or infinity, so these become null.
Json flottant(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

// The pointer leads into the message and is valid only as long as it is.
const ArgOsc* arg(const MessageOsc& m, std::size_t i) { return i < m.args.size() ? &m.args[i] : nullptr; }

double nombre_ou(const MessageOsc& m, std::size_t i, double defaut) {
  const auto* a = arg(m, i);
  const auto n = a ? nombre_osc(*a) : std::nullopt;
  return n.value_or(defaut);
}

std::int32_t entier_ou(const MessageOsc& m, std::size_t i, std::int32_t defaut) {
  const auto* a = arg(m, i);
  const auto n = a ? nombre_osc(*a) : std::nullopt;
  return n ? entier_osc(*n) : defaut;
}

std::string texte_ou_vide(const MessageOsc& m, std::size_t i) {
  const auto* a = arg(m, i);
  const auto* t = a ? std::get_if<Texte>(a) : nullptr;
  return t ? t->valeur : std::string();
}

// The result of the sending is dropped: a lost request simply brings no reply.
void envoyer_requete(const EnvoiOsc& envoyer, std::string_view adresse, std::initializer_list<ArgOsc> args) {
  const auto octets = message_osc(adresse, std::span<const ArgOsc>(args.begin(), args.size()));
  (void)envoyer(octets);
}

}  // namespace

std::optional<double> nombre_osc(const ArgOsc& a) {
  if (const auto* e = std::get_if<Entier>(&a)) return e->valeur;
  if (const auto* r = std::get_if<Reel>(&a)) return r->valeur;
  if (const auto* b = std::get_if<Booleen>(&a)) return b->valeur ? 1.0 : 0.0;
  return std::nullopt;
}

// Drops the fraction and clamps before converting, since a conversion out of range is undefined;
// NaN gives 0.
std::int32_t entier_osc(double x) {
  if (std::isnan(x)) return 0;
  constexpr double bas = std::numeric_limits<std::int32_t>::min();
  constexpr double haut = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(x), bas, haut));
}

// Adds the beats elapsed since the last reply: at 120, 1.5 seconds add 3. While stopped, before
// any reply, or with a tempo that is not positive, the last known position is returned as it is.
double position_estimee(const SuiviLive& s, Instant maintenant) {
  if (!s.en_lecture || !s.recu_a || !(s.tempo > 0)) return s.temps_chanson;
  const double secondes = std::chrono::duration<double>(maintenant - *s.recu_a).count();
  return s.temps_chanson + s.tempo * secondes / 60;
}

// A playing Session-view row takes precedence over the markers. Without one, the last marker whose
// lead-in is over is the section, and none is returned before the first.
std::optional<Section> section_courante(const SuiviLive& s, Instant maintenant) {
  const double position = position_estimee(s, maintenant);
  const bool emplacement_joue = std::ranges::any_of(s.emplacements, [](const auto& e) { return e.second >= 0; });
  if (s.source_session && emplacement_joue) {
    Section section = *s.source_session;
    section.decompte.reset();
    if (premier_nom_de_morceau(section)) {
      // The countdown covers the last 8 of the 12 beats of lead-in, one count for two beats. For a
      // row started at 100 it shows 4 at 104, 3 at 107 and 1 at 111, then nothing from 112.
      const double r = section.debut + ELAN_SCENE - position;
      if (r > EPSILON && r <= 8 + EPSILON) section.decompte = decompte(r * 0.5);
    }
    return section;
  }

  const double barre = mesure(s);
  std::optional<std::size_t> atteint;
  // Markers are in order of time, so the last one that qualifies wins. A song's marker takes
  // effect three bars after its place, a section within a song one bar after. A jump landing in
  // that lead-in makes it current at once: in 4/4 a song marked at 32 normally starts at 44, but
  // right away after a jump to 32.
  for (std::size_t i = 0; i < s.reperes.size(); ++i) {
    const auto& r = s.reperes[i];
    const double elan = r.nom.find(SEPARATEUR) != std::string::npos ? barre : 3 * barre;
    const bool saute_dans_l_elan =
        s.saut && *s.saut >= r.temps - EPSILON && position >= r.temps - EPSILON && *s.saut < r.temps + elan - EPSILON;
    if (position + EPSILON >= r.temps + elan || saute_dans_l_elan) atteint = i;
  }
  if (!atteint) return std::nullopt;
  const auto& r = s.reperes[*atteint];
  const bool court = r.nom.find(SEPARATEUR) != std::string::npos;
  const double elan = court ? barre : 3 * barre;
  Section section;
  section.noms = {r.nom};
  section.genre = "repere";
  section.debut = r.temps + elan;
  section.index = static_cast<std::int32_t>(std::min<std::size_t>(*atteint, std::numeric_limits<std::int32_t>::max()));
  // Only a jump into the lead-in starts a countdown. A section within a song counts each beat of
  // its bar; a song counts half bars over the last two bars. In 4/4, with the marker at 32 and the
  // start at 44, position 36 shows 8 / 2 = 4 and position 41 shows 2.
  if (s.saut && *s.saut >= r.temps - EPSILON && *s.saut < r.temps + elan - EPSILON && position >= r.temps - EPSILON) {
    const double u = court ? 1 : barre / 2;
    const double w = court ? barre : 2 * barre;
    const double v = section.debut - position;
    if (v > EPSILON && v <= w + EPSILON) section.decompte = decompte(v / u);
  }
  return section;
}

// Cuts at the separator, then at the first comma: "Intro, live · Refrain" leaves "Intro" before
// sans_crochets is applied.
std::string cle_du_nom(std::string_view nom) {
  nom = nom.substr(0, nom.find(SEPARATEUR));
  nom = nom.substr(0, nom.find(','));
  return sans_crochets(nom);
}

bool est_morceau(std::string_view nom) {
  return nom.find(SEPARATEUR) == std::string_view::npos && sans_crochets(nom) != "pause";
}

// The key must already have gone through sans_crochets; only the name is put in that form here.
bool meme_nom(std::string_view cle, std::string_view nom) { return sans_crochets(nom) == cle; }

// The added spaces restrict the match to whole words: "chat" is found in "le chat noir", "cha" is
// not.
bool contient_titre(std::string_view cle, std::string_view titre) {
  const std::string t = sans_crochets(titre);
  if (t.empty()) return false;
  const std::string entoure = " " + std::string(cle) + " ";
  return entoure.find(" " + t + " ") != std::string::npos;
}

std::optional<Repere> lire_repere(const ArgOsc& nom, const ArgOsc& temps) {
  const auto* t = std::get_if<Texte>(&nom);
  const auto n = nombre_osc(temps);
  if (!t || !n) return std::nullopt;
  return Repere{t->valeur, *n};
}

// Applies one reply to the state; an address it does not know changes nothing.
void appliquer_reponse(Appli& app, SuiviLive& s, const MessageOsc& m, const EnvoiOsc& envoyer) {
  const Instant maintenant = app.horloge().instant();
  // Taken before any change, as it depends on the old tempo and playing state.
  const double estime = position_estimee(s, maintenant);
  const std::string_view a = m.adresse;

  if (a == "/live/song/get/beat") {
    const double temps = nombre_ou(m, 0, 0);
    if (s.dernier_temps) {
      const auto [precedent, quand] = *s.dernier_temps;
      // Beats come one by one, so anything but the next one is a jump, unless the position after a
      // start is still awaited. A regular beat instead measures how far the estimate was off: 0.1
      // beat at 120 is 50 ms.
      if (temps != precedent + 1) {
        if (s.en_lecture && !s.attend_position) s.saut = temps;
      } else if (s.tempo > 0) {
        s.ecarts_ms.push_back((estime - temps) * 60000 / s.tempo);
        s.intervalles_ms.push_back(
            maintenant >= quand ? std::chrono::duration<double, std::milli>(maintenant - quand).count() : 0.0);
      }
    }
    s.temps_chanson = temps;
    s.recu_a = maintenant;
    s.dernier_temps = std::pair{temps, maintenant};
  } else if (a == "/live/song/get/tempo") {
    // The position reached at the old tempo is fixed first; otherwise the time already elapsed
    // would be counted again at the new one.
    s.temps_chanson = estime;
    s.recu_a = maintenant;
    s.tempo = nombre_ou(m, 0, 120);
  } else if (a == "/live/song/get/is_playing") {
    const auto* premier = arg(m, 0);
    const auto n = premier ? nombre_osc(*premier) : std::nullopt;
    const bool joue = n && *n != 0;  // NaN plays
    if (joue == s.en_lecture) return;
    s.temps_chanson = estime;
    s.recu_a = maintenant;
    s.en_lecture = joue;
    s.attend_position = joue;
    if (!joue) diffuser(app, detail(s, section_courante(s, maintenant), "arret", maintenant_ms(app), maintenant));
    // Asks for the real position, which counts as a jump after a start. The last beat is forgotten
    // so that the next one is not compared with a beat from before the change.
    envoyer_requete(envoyer, "/live/song/get/current_song_time", {});
    s.dernier_temps.reset();
  } else if (a == "/live/song/get/current_song_time") {
    const double temps = nombre_ou(m, 0, 0);
    s.temps_chanson = temps;
    s.recu_a = maintenant;
    if (s.attend_position) {
      s.saut = temps;
      s.attend_position = false;
    }
  } else if (a == "/live/song/get/signature_numerator") {
    s.numerateur = entier_ou(m, 0, 4);
  } else if (a == "/live/song/get/signature_denominator") {
    s.denominateur = entier_ou(m, 0, 4);
  } else if (a == "/live/song/get/num_tracks") {
    // Resetting the count makes the next reply subscribe to every track again; an unchanged count
    // subscribes to none.
    if (m.args.empty()) {
      s.nb_pistes = 0;
      return;
    }
    const std::int32_t nombre = entier_ou(m, 0, 0);
    if (nombre == s.nb_pistes) return;
    s.nb_pistes = nombre;
    for (std::int32_t t = 0; t < nombre; ++t) envoyer_requete(envoyer, "/live/track/start_listen/playing_slot_index", {Entier{t}});
  } else if (a == "/live/song/get/num_scenes") {
    const auto* premier = arg(m, 0);
    const auto n = premier ? nombre_osc(*premier) : std::nullopt;
    if (!n || !(*n > 0)) return;
    const std::int32_t nombre = entier_osc(*n);
    for (std::int32_t i = 0; i < nombre; ++i) envoyer_requete(envoyer, "/live/scene/get/name", {Entier{i}});
  } else if (a == "/live/song/get/cue_points") {
    std::vector<Repere> reperes;
    // Names and times alternate in one flat list. An incomplete last pair is left out, and a pair
    // of the wrong types is skipped alone.
    for (std::size_t i = 0; i + 1 < m.args.size(); i += 2) {
      if (auto r = lire_repere(m.args[i], m.args[i + 1])) reperes.push_back(std::move(*r));
    }
    // NaN last: the order stays a strict weak one.
    std::ranges::stable_sort(reperes, [](const Repere& x, const Repere& y) {
      if (std::isnan(x.temps) || std::isnan(y.temps)) return !std::isnan(x.temps) && std::isnan(y.temps);
      return x.temps < y.temps;
    });
    s.reperes = std::move(reperes);
  } else if (a == "/live/track/get/playing_slot_index") {
    const std::int32_t piste = entier_ou(m, 0, -1);
    const std::int32_t emplacement = entier_ou(m, 1, -1);
    const auto avant = s.emplacements.find(piste);
    const bool inchange = avant != s.emplacements.end() && avant->second == emplacement;
    // Stored even when negative, since that is how section_courante learns that a track has
    // stopped.
    s.emplacements[piste] = emplacement;
    if (emplacement < 0 || inchange) return;
    // Another track starting in the same row keeps the section's start and names. A new row starts
    // at the nearest whole beat and is a "clip" until a scene name with text is known.
    if (!s.source_session || s.source_session->index != emplacement) {
      Section source;
      std::string nom_scene;
      if (auto it = s.scenes.find(emplacement); it != s.scenes.end()) {
        nom_scene = it->second;
        source.noms = {it->second};
      }
      source.genre = a_du_texte(nom_scene) ? "scene" : "clip";
      source.debut = std::round(estime);
      source.index = emplacement;
      s.source_session = std::move(source);
      envoyer_requete(envoyer, "/live/scene/get/name", {Entier{emplacement}});
    }
    envoyer_requete(envoyer, "/live/clip/get/name", {Entier{piste}, Entier{emplacement}});
    envoyer_requete(envoyer, "/live/clip/get/file_path", {Entier{piste}, Entier{emplacement}});
  } else if (a == "/live/scene/get/name") {
    const std::int32_t scene = entier_ou(m, 0, -1);
    std::string nom = texte_ou_vide(m, 1);
    s.scenes[scene] = nom;
    auto& src = s.source_session;
    // The index check discards late replies about a row already left. The scene's name goes in
    // front, because the first name decides what the section is; clip names are added behind.
    if (src && src->index == scene && a_du_texte(nom) && !contient(src->noms, nom)) {
      src->genre = "scene";
      src->noms.insert(src->noms.begin(), std::move(nom));
    }
  } else if (a == "/live/clip/get/name") {
    const std::int32_t emplacement = entier_ou(m, 1, -1);
    std::string nom = texte_ou_vide(m, 2);
    auto& src = s.source_session;
    if (src && src->index == emplacement && a_du_texte(nom) && !contient(src->noms, nom)) {
      src->noms.push_back(std::move(nom));
    }
  } else if (a == "/live/clip/get/file_path") {
    const std::int32_t emplacement = entier_ou(m, 1, -1);
    std::string chemin = texte_ou_vide(m, 2);
    auto& src = s.source_session;
    if (src && src->index == emplacement && !src->fichier && !chemin.empty()) src->fichier = std::move(chemin);
  }
}

Json detail(const SuiviLive& s, const std::optional<Section>& section, std::string_view type,
            std::int64_t envoye_le_ms, Instant maintenant) {
  const double position = position_estimee(s, maintenant);
  Json d = Json::object();
  d["v"] = 1;
  d["type"] = type;
  d["lecture"] = s.en_lecture;
  d["tempo"] = flottant(s.tempo);
  double temps = position;
  // For a marker the time is negative during the lead-in; for a row it never goes below 0.
  if (section) temps = section->genre == "repere" ? position - section->debut : std::max(position - section->debut, 0.0);
  d["temps"] = flottant(temps);
  d["decompte"] = section && section->decompte ? Json(*section->decompte) : Json(nullptr);
  d["mesure"] = std::to_string(std::max(s.numerateur, 1)) + "/" + std::to_string(std::max(s.denominateur, 1));
  d["envoyeLe"] = envoye_le_ms;
  if (section) {
    d["source"] = {{"genre", section->genre},
                   {"index", section->index},
                   {"nom", section->noms.empty() ? std::string() : section->noms.front()}};
  } else {
    d["source"] = nullptr;
  }
  d["morceau"] = s.morceau ? Json{{"id", s.morceau->id}, {"ligne", s.morceau->ligne}, {"par", s.morceau->par}}
                           : Json(nullptr);
  d["position_s"] = nullptr;
  // Seconds since the song's real start, rounded to the millisecond, negative during the lead-in.
  // A row started at 4 counts from 16, so position 20 at 120 gives 2 seconds.
  if (section && premier_nom_de_morceau(*section) && s.tempo > 0) {
    const double b = section->genre == "repere" ? section->debut : section->debut + ELAN_SCENE;
    d["position_s"] = flottant(std::round((position - b) * 60 / s.tempo * 1000) / 1000);
  }
  d["section"] = nullptr;
  if (section && !section->noms.empty()) {
    const std::string_view premier = section->noms.front();
    // "Intro · Refrain" is split into the song and its section; a name without separator leaves
    // this null.
    if (const auto p = premier.find(SEPARATEUR); p != std::string_view::npos) {
      d["section"] = {{"morceau", std::string(texte::rogner(premier.substr(0, p)))},
                      {"nom", std::string(texte::rogner(premier.substr(p + SEPARATEUR.size())))}};
    }
  }
  d["origine"] = s.origine_jusqu_a && maintenant < *s.origine_jusqu_a ? "vrix" : "live";
  return d;
}

std::int64_t maintenant_ms(Appli& app) {
  const auto depuis = app.horloge().maintenant().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(depuis).count();
  return std::max<std::int64_t>(ms, 0);
}

// Does nothing without a desktop or a main window, or when that window shows another host than the
// site's, so Live's state reaches only the site's page. The address is read on the main thread.
void diffuser(Appli& app, const Json& detail) {
  if (!app.a_un_bureau()) return;
  auto& bureau = app.bureau();
  auto fenetre = bureau.fenetre(FENETRE);
  if (!fenetre) return;
  const std::string adresse = bureau.executer_sur_principal([fenetre] { return fenetre->adresse(); });
  const auto page = url::analyser(adresse);
  const auto site = url::analyser(app.reglages().site);
  if (!page || !site || page->hote != site->hote) return;
  // Live's names reach the script only as JSON strings, every character
  // outside ASCII escaped: nothing in them can end the literal.
  const std::string texte = detail.dump(-1, ' ', true, Json::error_handler_t::replace);
  fenetre->evaluer("window.dispatchEvent(new CustomEvent(\"vrix:ableton\",{detail:" + texte + "}))");
}

}  // namespace vrix::ableton
