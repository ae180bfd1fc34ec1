/*
 * Drives the live model with simulated AbletonOSC replies and checks the state, the follow-up
 * requests and the script sent to the page. A reply is encoded, decoded and applied to one state;
 * requests that the model sends back are collected for the test to compare. Time comes from the
 * fixture's clock and moves on only when a test advances it, so estimated positions are exact
 * enough to compare. Most expectations rest on one rule: a section proper begins after a lead-in
 * counted from its cue point or from the start of its row. Order matters within a test, since each
 * reply acts on what the earlier ones left.
 */
#include "logiciels/suivi_live.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::ableton {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Each test gets its own application, clock, desktop and state. The state is handed straight to
// the functions under test; no session loop or network takes part.
class SuiviLiveEssai : public essai::AppliEssai {
 protected:
  // The base set-up comes first because the state takes its four starting instants from the
  // fixture's clock.
  void SetUp() override {
    AppliEssai::SetUp();
    s.emplace(horloge->instant());
  }

  // A reply as it comes off the wire: encoded, then decoded.
  void recevoir(const std::string& adresse, std::vector<ArgOsc> args = {}) {
    // The round trip means the arguments have the types that the decoder yields, not merely those
    // the test wrote.
    const auto m = lire_osc(message_osc(adresse, args));
    // A fatal assertion leaves this helper only, so the calling test would run on with its state
    // unchanged.
    ASSERT_TRUE(m.has_value());
    appliquer_reponse(*app, *s, *m, [this](std::span<const std::uint8_t> d) -> Resultat<void> {
      // The request is recorded before the failure is returned. As each send fails, a test that
      // finds several requests in a row also shows that one failure does not stop the next.
      envoyes.push_back(*lire_osc(d));
      return std::unexpected("le port est fermé");  // ignored
    });
  }
  // Takes the requests and leaves the list empty, so an expectation covers only what was sent
  // since the last call.
  std::vector<MessageOsc> vider() { return std::exchange(envoyes, {}); }
  std::optional<Section> section() { return section_courante(*s, horloge->instant()); }
  // The section and its detail are worked out at the same instant, as the clock stands still
  // between the two calls.
  Json detail_courant() { return detail(*s, section(), "position", 0, horloge->instant()); }
  void avancer(double secondes) {
    // The cast to nanoseconds drops any fraction, which is why positions reached through this
    // helper are mostly compared with a tolerance.
    horloge->avancer(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secondes)));
  }
  // Playing from `temps` at `tempo`.
  void jouer_depuis(double temps, float tempo = 120) {
    // The order counts: the start of playback makes the model wait for a position, and the song
    // time that follows is taken as the place it jumped to.
    recevoir("/live/song/get/tempo", {Reel{tempo}});
    recevoir("/live/song/get/is_playing", {Booleen{true}});
    recevoir("/live/song/get/current_song_time", {Reel{static_cast<float>(temps)}});
  }
  void poser_reperes(std::vector<ArgOsc> args) { recevoir("/live/song/get/cue_points", std::move(args)); }
  // Window "principale" showing `adresse`.
  void principale(const std::string& adresse) {
    // The window opens on the local page, to which nothing is broadcast; loading the address below
    // is what makes it eligible or not.
    ASSERT_TRUE(bureau->creer_fenetre({.label = "principale", .adresse = "vrix-local://localhost/ouverture.html"}));
    bureau->charger("principale", plateforme::EtapeChargement::Fini, adresse);
  }

  // Optional because the state has no default constructor: it needs an instant, known only once
  // the clock exists.
  std::optional<SuiviLive> s;
  std::vector<MessageOsc> envoyes;
};

// Names are compared by a cleaned key: lower case, without bracketed tags, cut at the separator
// and then at the comma.
TEST(NomsLive, CleMorceauTitreRepere) {
  EXPECT_FALSE(est_morceau("Song A \u00b7 Chorus"));
  // The pause is recognised behind a bracketed tag, whereas a tag after an ordinary name does not
  // stop it from marking a song.
  EXPECT_FALSE(est_morceau("[x] Pause"));
  EXPECT_TRUE(est_morceau("Intro [vrix:abc]"));
  EXPECT_TRUE(est_morceau("Song A \u00b7Chorus"));  // the separator takes both blanks
  EXPECT_EQ(cle_du_nom("Song A [v2] \u00b7 Chorus, take 2"), "song a");
  // Both cuts apply here: the separator leaves "Été, reprise", then the comma leaves "Été".
  EXPECT_EQ(cle_du_nom("Été, reprise \u00b7 x"), "été");  // a precomposed accent stays
  EXPECT_TRUE(meme_nom("intro", "INTRO [2024-05-01]"));
  EXPECT_TRUE(meme_nom("intro", "Intro 2"));  // a lone number is no word
  EXPECT_FALSE(meme_nom("intro", "Outro"));
  EXPECT_TRUE(contient_titre("mon super morceau live", "Super Morceau"));
  EXPECT_FALSE(contient_titre("supermorceau live", "Morceau"));
  // A title made of a bracketed tag alone has no words left to look for, and must not match every
  // key.
  EXPECT_FALSE(contient_titre("intro", "[rien]"));
  EXPECT_EQ(lire_repere(Texte{"A"}, Entier{8}), (Repere{"A", 8}));
  // A Boolean is accepted as a time, since it counts as a number; the text "8" below is not parsed
  // into one.
  EXPECT_EQ(lire_repere(Texte{"A"}, Booleen{true}), (Repere{"A", 1}));
  EXPECT_EQ(lire_repere(Entier{1}, Entier{8}), std::nullopt);
  EXPECT_EQ(lire_repere(Texte{"A"}, Texte{"8"}), std::nullopt);
  EXPECT_EQ(lire_repere(Texte{"A"}, Rien{}), std::nullopt);
}

TEST(NomsLive, NombresDesReponses) {
  EXPECT_EQ(nombre_osc(Entier{-3}), -3.0);
  EXPECT_EQ(nombre_osc(Reel{2.5f}), 2.5);
  EXPECT_EQ(nombre_osc(Booleen{true}), 1.0);
  EXPECT_EQ(nombre_osc(Booleen{false}), 0.0);
  EXPECT_EQ(nombre_osc(Texte{"3"}), std::nullopt);
  EXPECT_EQ(nombre_osc(Rien{}), std::nullopt);
  const double inf = std::numeric_limits<double>::infinity();
  // A direct cast of NaN or of an out-of-range double to an integer is undefined in C++, so these
  // cases need their own handling. The minimum is written as a subtraction because 2147483648 does
  // not fit in 32 signed bits.
  const std::pair<double, std::int32_t> cas[] = {
      {2.9, 2}, {-2.9, -2}, {std::nan(""), 0}, {1e10, 2147483647}, {-1e10, -2147483647 - 1}, {inf, 2147483647},
      {-inf, -2147483647 - 1}, {-0.5, 0},
  };
  for (auto [x, attendu] : cas) EXPECT_EQ(entier_osc(x), attendu) << x;
}

TEST_F(SuiviLiveEssai, EtatInitial) {
  EXPECT_EQ(s->numerateur, 4);
  EXPECT_EQ(s->denominateur, 4);
  EXPECT_EQ(s->tempo, 0.0);
  EXPECT_FALSE(s->en_lecture);
  EXPECT_EQ(s->dernier_bilan, horloge->instant());
  EXPECT_EQ(section(), std::nullopt);
  // With no song time received there is nothing to move on from, so the estimate stays at zero.
  EXPECT_EQ(position_estimee(*s, horloge->instant()), 0.0);
}

TEST_F(SuiviLiveEssai, RepereDeSectionAvecPointMedian) {
  recevoir("/live/song/get/tempo", {Entier{120}});
  poser_reperes({Texte{"Song A \u00b7 Chorus"}, Entier{0}});
  // The separator in the name shortens the lead-in to one bar, four beats in 4/4: the cue point at
  // 0 becomes current at 4, not at 3.9.
  recevoir("/live/song/get/current_song_time", {Reel{3.9f}});
  EXPECT_EQ(section(), std::nullopt);  // one bar of lead, not three
  recevoir("/live/song/get/current_song_time", {Entier{4}});
  const auto sec = section();
  ASSERT_TRUE(sec);
  EXPECT_EQ(sec->genre, "repere");
  EXPECT_EQ(sec->debut, 4.0);
  const auto d = detail_courant();
  EXPECT_EQ(d["section"], (Json{{"morceau", "Song A"}, {"nom", "Chorus"}}));
  // A cue point has no position in seconds; the tests for scenes and clips below do expect one.
  EXPECT_EQ(d["position_s"], nullptr);
  EXPECT_EQ(d["source"], (Json{{"genre", "repere"}, {"index", 0}, {"nom", "Song A \u00b7 Chorus"}}));
}

TEST_F(SuiviLiveEssai, ReperesEnQuatreQuatreEtSautDansLElan) {
  // Out of order, with a pair that does not read: sorted by time.
  poser_reperes({Texte{"Couplet"}, Reel{100}, Entier{7}, Entier{3}, Texte{"Intro"}, Entier{0}});
  // The pair 7, 3 is dropped because its name is not text, and the pair after it still reads.
  ASSERT_EQ(s->reperes, (std::vector<Repere>{{"Intro", 0}, {"Couplet", 100}}));
  recevoir("/live/song/get/tempo", {Entier{120}});
  // Three bars of lead-in put the start of "Couplet" at 100 + 12 = 112. Until then the section
  // before it stays current, as 111.9 shows.
  recevoir("/live/song/get/current_song_time", {Reel{111.9f}});
  ASSERT_TRUE(section());
  EXPECT_EQ(section()->index, 0);
  recevoir("/live/song/get/current_song_time", {Entier{112}});
  EXPECT_EQ(section()->index, 1);
  EXPECT_EQ(detail_courant()["temps"], 0.0);

  // Playback starts at the second cue point: current at once, in its lead-in.
  recevoir("/live/song/get/current_song_time", {Entier{50}});
  jouer_depuis(100);
  // The jump lands on the cue point itself. That is why "Couplet" is current from beat 100 on,
  // while at 111.9 above, reached without a jump, it was not yet.
  EXPECT_EQ(s->saut, 100.0);
  struct Pas {
    double secondes;  // since the jump, at 2 beats a second
    std::optional<std::uint32_t> decompte;
  };
  // Twelve beats of lead-in last six seconds here. The count begins with eight beats left, at 2 s,
  // and drops by one each second: 2.5 s leaves seven beats and still shows 4, and 6 s is the start
  // itself, with no count.
  const Pas pas[] = {{0, std::nullopt}, {1, std::nullopt}, {2, 4}, {2.5, 4}, {3, 3},
                     {4, 2},            {5, 1},            {5.9, 1}, {6, std::nullopt}};
  double ecoule = 0;
  for (const auto& p : pas) {
    avancer(p.secondes - ecoule);
    ecoule = p.secondes;
    const auto sec = section();
    ASSERT_TRUE(sec) << p.secondes;
    EXPECT_EQ(sec->index, 1) << p.secondes;
    EXPECT_EQ(sec->decompte, p.decompte) << p.secondes;
    EXPECT_NEAR(detail_courant()["temps"].get<double>(), 2 * p.secondes - 12, 1e-6) << p.secondes;
  }
}

TEST_F(SuiviLiveEssai, MesureEnSixHuit) {
  recevoir("/live/song/get/signature_numerator", {Entier{6}});
  // The fraction is truncated, so 8.7 gives 8. A 6/8 bar is then 6 × 4 / 8 = 3 beats: "Intro"
  // begins at 10 + 9 = 19 and "A · B" at 30 + 3 = 33.
  recevoir("/live/song/get/signature_denominator", {Reel{8.7f}});
  EXPECT_EQ(s->denominateur, 8);
  poser_reperes({Texte{"Intro"}, Entier{10}, Texte{"A \u00b7 B"}, Entier{30}});
  recevoir("/live/song/get/current_song_time", {Reel{18.99f}});
  EXPECT_EQ(section(), std::nullopt);
  recevoir("/live/song/get/current_song_time", {Entier{19}});
  EXPECT_EQ(section()->debut, 19.0);  // nine beats of lead
  recevoir("/live/song/get/current_song_time", {Entier{33}});
  EXPECT_EQ(section()->index, 1);  // one bar of three beats
  EXPECT_EQ(detail_courant()["mesure"], "6/8");
  // No argument: the defaults.
  recevoir("/live/song/get/signature_numerator");
  // Text is no number even when it spells one, so the denominator falls back to 4 rather than
  // staying at 8.
  recevoir("/live/song/get/signature_denominator", {Texte{"8"}});
  EXPECT_EQ(detail_courant()["mesure"], "4/4");
}

TEST_F(SuiviLiveEssai, TempoSansNombre) {
  for (auto args : {std::vector<ArgOsc>{}, std::vector<ArgOsc>{Texte{"140"}}, std::vector<ArgOsc>{Rien{}}}) {
    // Cleared on each pass, so that 120 can only come from the reply just applied.
    s->tempo = 0;
    recevoir("/live/song/get/tempo", args);
    EXPECT_EQ(s->tempo, 120.0);
  }
  // NaN is a number to the decoder, so the default does not replace it. JSON cannot hold it, hence
  // null in the detail.
  recevoir("/live/song/get/tempo", {Reel{std::nanf("")}});
  EXPECT_EQ(detail_courant()["tempo"], nullptr);
}

TEST_F(SuiviLiveEssai, TempsQuiSauteEtStatistiques) {
  jouer_depuis(10);
  recevoir("/live/song/get/beat", {Entier{10}});
  avancer(0.5);
  recevoir("/live/song/get/beat", {Entier{11}});
  EXPECT_EQ(s->saut, 10.0);  // where playback started
  avancer(1);
  // The clock allows two beats for this second, so 13 is where the estimate stood too; it is still
  // a jump because it does not follow 11 by one.
  recevoir("/live/song/get/beat", {Entier{13}});
  EXPECT_EQ(s->saut, 13.0);
  // Only the step from 10 to 11 is measured: the first beat has no predecessor, and the jump would
  // distort the figures.
  EXPECT_EQ(s->ecarts_ms, (std::vector<double>{0.0}));
  EXPECT_EQ(s->intervalles_ms, (std::vector<double>{500.0}));
  EXPECT_EQ(s->temps_chanson, 13.0);
  EXPECT_EQ(s->dernier_temps->first, 13.0);

  // Stopped, a beat that does not follow is no jump.
  recevoir("/live/song/get/is_playing", {Entier{0}});
  recevoir("/live/song/get/beat", {Entier{40}});
  recevoir("/live/song/get/beat", {Entier{50}});
  EXPECT_EQ(s->saut, 13.0);
}

TEST_F(SuiviLiveEssai, PistesScenesEtEmplacements) {
  recevoir("/live/song/get/num_tracks", {Entier{3}});
  auto v = vider();
  ASSERT_EQ(v.size(), 3u);
  for (std::int32_t t = 0; t < 3; ++t) {
    EXPECT_EQ(v[static_cast<std::size_t>(t)], (MessageOsc{"/live/track/start_listen/playing_slot_index", {Entier{t}}}));
  }
  // Truncated to 3, the count is unchanged and nobody is subscribed twice.
  recevoir("/live/song/get/num_tracks", {Reel{3.5f}});
  EXPECT_TRUE(vider().empty());
  recevoir("/live/song/get/num_tracks");
  EXPECT_EQ(s->nb_pistes, 0);
  recevoir("/live/song/get/num_tracks", {Entier{1}});
  // One request covers both replies: the fall to no tracks sent nothing, and the rise to one
  // subscribed track 0 again.
  EXPECT_EQ(vider().size(), 1u);

  recevoir("/live/song/get/num_scenes", {Entier{2}});
  EXPECT_EQ(vider(), (std::vector<MessageOsc>{{"/live/scene/get/name", {Entier{0}}},
                                              {"/live/scene/get/name", {Entier{1}}}}));
  recevoir("/live/song/get/num_scenes", {Entier{0}});
  recevoir("/live/song/get/num_scenes", {Texte{"2"}});
  EXPECT_TRUE(vider().empty());

  // The arguments are the track, then its slot, which is also the row. A newly playing row asks
  // for its scene name, then for the clip's name and file.
  recevoir("/live/track/get/playing_slot_index", {Entier{1}, Entier{2}});
  EXPECT_EQ(vider(), (std::vector<MessageOsc>{{"/live/scene/get/name", {Entier{2}}},
                                              {"/live/clip/get/name", {Entier{1}, Entier{2}}},
                                              {"/live/clip/get/file_path", {Entier{1}, Entier{2}}}}));
  recevoir("/live/track/get/playing_slot_index", {Entier{1}, Entier{2}});
  EXPECT_TRUE(vider().empty());
  // Another track in the same row: its clip only.
  recevoir("/live/track/get/playing_slot_index", {Entier{0}, Entier{2}});
  EXPECT_EQ(vider(), (std::vector<MessageOsc>{{"/live/clip/get/name", {Entier{0}, Entier{2}}},
                                              {"/live/clip/get/file_path", {Entier{0}, Entier{2}}}}));
  recevoir("/live/track/get/playing_slot_index", {Entier{0}, Entier{-2}});
  recevoir("/live/track/get/playing_slot_index", {Entier{5}});
  EXPECT_TRUE(vider().empty());
  // A negative slot is kept as received, and a missing one is stored as -1.
  EXPECT_EQ(s->emplacements, (std::map<std::int32_t, std::int32_t>{{0, -2}, {1, 2}, {5, -1}}));

  // Clip replies count only for the playing row, 2: the name from row 3 is dropped, as are the
  // repeated and the blank names. An empty path does not take the place of a file, and the first
  // real path wins over the later one.
  recevoir("/live/clip/get/name", {Entier{1}, Entier{2}, Texte{"Basse"}});
  recevoir("/live/clip/get/name", {Entier{0}, Entier{2}, Texte{"Basse"}});
  recevoir("/live/clip/get/name", {Entier{0}, Entier{3}, Texte{"Ailleurs"}});
  recevoir("/live/clip/get/name", {Entier{0}, Entier{2}, Texte{" "}});
  recevoir("/live/clip/get/file_path", {Entier{1}, Entier{2}, Texte{""}});
  recevoir("/live/clip/get/file_path", {Entier{1}, Entier{2}, Texte{"/sons/basse.wav"}});
  recevoir("/live/clip/get/file_path", {Entier{0}, Entier{2}, Texte{"/sons/autre.wav"}});
  recevoir("/live/scene/get/name", {Entier{2}, Texte{"Refrain"}});
  recevoir("/live/scene/get/name", {Entier{2}, Texte{"Refrain"}});
  ASSERT_TRUE(s->source_session);
  // The scene's name goes first although it arrived last, and its repeat adds nothing.
  EXPECT_EQ(s->source_session->noms, (std::vector<std::string>{"Refrain", "Basse"}));
  EXPECT_EQ(s->source_session->fichier, std::filesystem::path("/sons/basse.wav"));
  EXPECT_EQ(s->source_session->genre, "scene");
}

TEST_F(SuiviLiveEssai, RangeeDeSceneEtSonDecompte) {
  recevoir("/live/scene/get/name", {Entier{3}, Texte{"Refrain"}});
  recevoir("/live/scene/get/name", {Entier{4}, Texte{" \t"}});
  jouer_depuis(0.4);
  recevoir("/live/track/get/playing_slot_index", {Entier{0}, Entier{3}});
  ASSERT_TRUE(section());
  EXPECT_EQ(section()->genre, "scene");
  EXPECT_EQ(section()->debut, 0.0);  // to the nearest beat
  EXPECT_EQ(section()->noms, (std::vector<std::string>{"Refrain"}));
  // The row starts at beat 0 and its lead-in is twelve beats. From 0.4, 1.8 s at two beats a
  // second reaches beat 4, where eight remain and the count shows 4; 5.8 s reaches beat 12 and the
  // count ends.
  const std::pair<double, std::optional<std::uint32_t>> pas[] = {
      {0, std::nullopt}, {1.7, std::nullopt}, {1.8, 4}, {2, 4}, {3, 3}, {4, 2}, {5, 1}, {5.79, 1}, {5.8, std::nullopt}};
  double ecoule = 0;
  for (auto [secondes, decompte] : pas) {
    avancer(secondes - ecoule);
    ecoule = secondes;
    EXPECT_EQ(section()->decompte, decompte) << secondes;
  }
  const auto d = detail_courant();
  // For a row, the beats run from its start and the seconds from the end of the lead-in, so 12 and
  // 0 describe the same moment.
  EXPECT_NEAR(d["temps"].get<double>(), 12, 1e-6);
  EXPECT_NEAR(d["position_s"].get<double>(), 0, 1e-6);

  // Another row, whose scene name is blank.
  recevoir("/live/track/get/playing_slot_index", {Entier{0}, Entier{4}});
  EXPECT_EQ(section()->genre, "clip");
  EXPECT_EQ(section()->index, 4);
  // Nothing plays any more: the cue points again (none).
  recevoir("/live/track/get/playing_slot_index", {Entier{0}, Entier{-1}});
  EXPECT_EQ(section(), std::nullopt);
}

TEST_F(SuiviLiveEssai, ArretEnvoieLeTempsEtDiffuse) {
  principale("https://" + url::analyser(app->reglages().site)->hote + "/app/projects");
  poser_reperes({Texte{"Intro"}, Entier{0}});
  jouer_depuis(20);
  // The start of playback asks for the song time, and sends nothing to the page: the single script
  // counted below is that of the stop.
  EXPECT_EQ(vider(), (std::vector<MessageOsc>{{"/live/song/get/current_song_time", {}}}));
  recevoir("/live/song/get/beat", {Entier{20}});
  // NaN differs from zero and so reads as true; as playback was already on, nothing is asked
  // again.
  recevoir("/live/song/get/is_playing", {Reel{std::nanf("")}});  // still playing
  EXPECT_TRUE(vider().empty());
  avancer(1);
  recevoir("/live/song/get/is_playing", {Booleen{false}});
  EXPECT_EQ(vider(), (std::vector<MessageOsc>{{"/live/song/get/current_song_time", {}}}));
  EXPECT_FALSE(s->dernier_temps);
  // The stop freezes the estimate, 20 + 1 s × 2 beats = 22, before playback is marked as off.
  // Without this the position would fall back to the last beat received, 20.
  EXPECT_EQ(s->temps_chanson, 22.0);
  const auto scripts = bureau->scripts_evalues("principale");
  ASSERT_EQ(scripts.size(), 1u);
  const std::string debut = "window.dispatchEvent(new CustomEvent(\"vrix:ableton\",{detail:";
  ASSERT_TRUE(scripts[0].starts_with(debut) && scripts[0].ends_with("}))")) << scripts[0];
  // Cuts the prefix and the three closing characters to leave the JSON alone.
  const auto d = Json::parse(scripts[0].substr(debut.size(), scripts[0].size() - debut.size() - 3));
  EXPECT_EQ(d["type"], "arret");
  EXPECT_EQ(d["lecture"], false);
  EXPECT_EQ(d["temps"], 10.0);  // 22 beats, the section began at 12
  EXPECT_EQ(d["source"]["nom"], "Intro");
}

TEST_F(SuiviLiveEssai, TextesDuDetail) {
  s->tempo = std::nan("");
  s->temps_chanson = 7.5;
  // A numerator below one is shown as 1, hence "1/4" in the text expected.
  s->numerateur = 0;
  s->morceau = MorceauCourant{"m1", "l1", "nom"};
  s->origine_jusqu_a = horloge->instant() + 1s;
  // The JSON library sorts object keys, which makes a comparison of the whole text stable. Without
  // a section, the raw song time is given.
  EXPECT_EQ(detail(*s, std::nullopt, "position", 1234, horloge->instant()).dump(),
            R"({"decompte":null,"envoyeLe":1234,"lecture":false,"mesure":"1/4","morceau":{"id":"m1","ligne":"l1","par":"nom"},)"
            R"("origine":"vrix","position_s":null,"section":null,"source":null,"tempo":null,"temps":7.5,"type":"position","v":1})");

  s->tempo = 120;
  s->temps_chanson = 2;
  s->numerateur = 3;
  s->morceau.reset();
  const Section refrain{{"Song A \u00b7  Chorus "}, std::nullopt, 3, "repere", 4, 0};
  // One second later the deadline is reached exactly, and the origin is already "live": the bound
  // is exclusive. The section's names are trimmed, while the source keeps the name as Live sent
  // it.
  EXPECT_EQ(detail(*s, refrain, "arret", 0, horloge->instant() + 1s).dump(),
            R"({"decompte":3,"envoyeLe":0,"lecture":false,"mesure":"3/4","morceau":null,"origine":"live",)"
            R"("position_s":null,"section":{"morceau":"Song A","nom":"Chorus"},)"
            R"("source":{"genre":"repere","index":0,"nom":")" "Song A \u00b7  Chorus "
            R"("},"tempo":120.0,"temps":-2.0,"type":"arret","v":1})");

  const Section clip{{"Basse"}, std::nullopt, std::nullopt, "clip", 10, 7};
  s->temps_chanson = 23;
  const auto d = detail(*s, clip, "position", 0, horloge->instant());
  EXPECT_EQ(d["temps"], 13.0);
  // The lead-in of a row stays at twelve beats even in 3/4, as set above: 23 - 10 - 12 = 1 beat,
  // or 0.5 s.
  EXPECT_EQ(d["position_s"], 0.5);  // one beat after the 12-beat lead-in, at 120
  s->temps_chanson = 5;
  // Ahead of a row's start the beats stop at zero, but the seconds go negative: (5 - 10 - 12) / 2
  // = -8.5.
  EXPECT_EQ(detail(*s, clip, "position", 0, horloge->instant())["temps"], 0.0);
  EXPECT_EQ(detail(*s, clip, "position", 0, horloge->instant())["position_s"], -8.5);
}

TEST_F(SuiviLiveEssai, HorlogeEnMillisecondes) {
  EXPECT_EQ(maintenant_ms(*app),
            std::chrono::duration_cast<std::chrono::milliseconds>(horloge->maintenant().time_since_epoch()).count());
  // Puts the date five seconds before 1970, where a plain conversion would give -5000.
  horloge->reculer_date(horloge->maintenant().time_since_epoch() + 5s);
  EXPECT_EQ(maintenant_ms(*app), 0);
}

TEST_F(SuiviLiveEssai, DiffuserSeulementSurLHoteDuSite) {
  const std::string hote = url::analyser(app->reglages().site)->hote;
  const std::string script = R"(window.dispatchEvent(new CustomEvent("vrix:ableton",{detail:{"v":1}})))";
  diffuser(*app, Json{{"v", 1}});  // no window: nothing
  principale("https://" + hote + "/app/projects");
  struct Cas {
    std::string adresse;
    bool evalue;
  };
  // The host must match in full: a port, path or query changes nothing, but a subdomain or a
  // longer name that begins with the host is refused.
  const Cas cas[] = {
      {"https://" + hote + "/app/projects", true},
      {"https://" + hote + ":8443/autre/chemin?x=1", true},
      {"vrix-local://localhost/ouverture.html", false},
      {"https://autre.exemple/app/projects", false},
      {"https://studio." + hote + "/app", false},
      {"https://" + hote + ".exemple/app", false},
      {"about:blank", false},
  };
  for (const auto& c : cas) {
    bureau->charger("principale", plateforme::EtapeChargement::Fini, c.adresse);
    // The window keeps the scripts of earlier cases, so each case compares the count before and
    // after.
    const auto avant = bureau->scripts_evalues("principale").size();
    diffuser(*app, Json{{"v", 1}});
    const auto apres = bureau->scripts_evalues("principale");
    ASSERT_EQ(apres.size(), avant + (c.evalue ? 1 : 0)) << c.adresse;
    if (c.evalue) {
      EXPECT_EQ(apres.back(), script);
    }
  }

  // Names from Live stay inside their JSON string, whatever they hold.
  bureau->charger("principale", plateforme::EtapeChargement::Fini, "https://" + hote + "/");
  // Holds quotes, a backslash, a closing tag, a line separator and a tab, then the first byte of
  // an unfinished UTF-8 sequence. By default the JSON library throws on such a byte; here it must
  // come out as U+FFFD, with the rest unchanged.
  const std::string nom = "\"});alert(1);({\\ </script>\u2028\t\xc3";
  diffuser(*app, Json{{"nom", nom}});
  const std::string evalue = bureau->scripts_evalues("principale").back();
  const std::string debut = "window.dispatchEvent(new CustomEvent(\"vrix:ableton\",{detail:";
  const auto d = Json::parse(evalue.substr(debut.size(), evalue.size() - debut.size() - 3));
  EXPECT_EQ(d["nom"], "\"});alert(1);({\\ </script>\u2028\t\xef\xbf\xbd");
}

}  // namespace
}  // namespace vrix::ableton
