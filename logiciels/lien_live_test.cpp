#include "logiciels/lien_live.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "envois/empreinte.hpp"
#include "service/registre.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/live_osc.hpp"
#include "tests/occurrences.hpp"

namespace vrix::ableton {
namespace {

using namespace std::chrono_literals;
using plateforme::ProcessusNomme;

// Compared word for word with the journal, so a change to the logged sentence must be made here
// too.
constexpr std::string_view AVERTISSEMENT =
    "ableton : Live ouvert, AbletonOSC ne répond pas (à choisir dans Préférences de Live, Link, Tempo et MIDI)";

// Fixture for tests that need no running loop: one tracking state, fed by hand, and the list of
// messages it sends out.
class LienLive : public essai::AppliEssai {
 protected:
  // The base goes first because the state takes its starting instant from the test clock; the
  // delays tested below count from there.
  void SetUp() override {
    AppliEssai::SetUp();
    s.emplace(horloge->instant());
  }
  // A journal not yet written reads as empty text, so a count of zero can be asserted before
  // anything is logged.
  std::string journal() const {
    return fs::exists(donnees() / "journal.txt") ? lire(donnees() / "journal.txt") : std::string();
  }
  std::size_t fois(std::string_view motif) const { return essai::occurrences(journal(), motif); }
  // Stands in for the socket: each datagram is decoded again and kept in order, and the send
  // reports success. It captures the fixture, so it must not outlive the test.
  EnvoiOsc enregistrer() {
    return [this](std::span<const std::uint8_t> d) -> Resultat<void> {
      envoyes.push_back(*lire_osc(d));
      return {};
    };
  }
  // Replaces the rows as a whole. Only the number of rows counts for recognition's memory, so
  // swapping two rows for two others does not by itself cause a new search.
  void poser_set(std::vector<LigneDuSet> lignes) {
    set_en_cours(*app).avec([&](SetEnCours& set) { set.lignes = std::move(lignes); });
  }
  // Goes through the wire format both ways, then straight to the state, without the sender check
  // that traiter_datagramme makes.
  void appliquer(const std::string& adresse, std::vector<ArgOsc> args = {}) {
    appliquer_reponse(*app, *s, *lire_osc(message_osc(adresse, args)), enregistrer());
  }
  // Runs the order without the queue, so neither the link flag nor the queue's refusal of unknown
  // actions plays a part. The record is emptied first: what it holds afterwards comes from this
  // order alone.
  void commander(const std::string& action, std::optional<Morceau> morceau = std::nullopt,
                 std::optional<double> position = std::nullopt) {
    envoyes.clear();
    executer_commande(*app, *s, Commande{action, std::move(morceau), position}, enregistrer());
  }

  // Optional only so that it can be built in SetUp, once the clock is there.
  std::optional<SuiviLive> s;
  std::vector<MessageOsc> envoyes;
};

// ---- Reading the page's order -------------------------------------------------

TEST(CommandeDeLaPage, FormesEtRefus) {
  // No expected order means the text must be refused, and the error is then compared in full.
  struct Cas {
    const char* nom;
    const char* corps;
    std::optional<Commande> attendue;
    const char* erreur = "";
  };
  // A null song and an absent one both give no song, while a song object with a null id gives a
  // song that is present but has neither id nor title. A short array leaves its last fields empty.
  const std::vector<Cas> cas = {
      {"objet", R"({"action":"position","morceau":{"id":"m1","titre":"Intro","x":1},"position_s":30.5,"autre":2})",
       Commande{"position", Morceau{"m1", "Intro"}, 30.5}},
      {"tableau", R"(["lancer",["m1","Intro"],null])", Commande{"lancer", Morceau{"m1", "Intro"}, std::nullopt}},
      {"tableau court", R"(["lecture"])", Commande{"lecture", std::nullopt, std::nullopt}},
      {"morceau nul", R"({"action":"lancer","morceau":null})", Commande{"lancer", std::nullopt, std::nullopt}},
      {"morceau absent", R"({"action":"pause"})", Commande{"pause", std::nullopt, std::nullopt}},
      {"champs du morceau nuls", R"({"action":"lancer","morceau":{"id":null}})",
       Commande{"lancer", Morceau{std::nullopt, std::nullopt}, std::nullopt}},
      // An unknown action reads: the queue refuses it, not the reader.
      {"action inconnue", R"({"action":"stop"})", Commande{"stop", std::nullopt, std::nullopt}},
      {"clé deux fois", R"({"action":"lancer","action":"pause"})", std::nullopt, "champ « action » en double"},
      {"clé du morceau deux fois", R"({"action":"lancer","morceau":{"id":"a","id":"b"}})", std::nullopt,
       "champ « id » en double"},
      {"sans action", R"({"morceau":null})", std::nullopt, "champ « action » manquant"},
      {"tableau vide", R"([])", std::nullopt, "champ « action » manquant"},
      {"corps vide", "", std::nullopt, "corps illisible : JSON attendu"},
      {"action non texte", R"({"action":3})", std::nullopt, "champ « action » : texte attendu"},
      {"position non nombre", R"({"action":"position","position_s":"30"})", std::nullopt,
       "champ « position_s » : nombre attendu"},
  };
  for (const auto& c : cas) {
    const auto lu = lire_commande(c.corps);
    // ASSERT and not EXPECT, since the next line reads the value, which does not exist after a
    // failure.
    if (c.attendue) {
      ASSERT_TRUE(lu.has_value()) << c.nom << " : " << lu.error();
      EXPECT_EQ(*lu, *c.attendue) << c.nom;
    } else {
      ASSERT_FALSE(lu.has_value()) << c.nom;
      EXPECT_EQ(lu.error(), c.erreur) << c.nom;
    }
  }
}

// The order of the two refusals shows in the message: with the link down, "stop" is still called
// unknown, and only a known action gets the "not listened to" text. Case counts, so "Lecture" is
// unknown.
TEST_F(LienLive, UnOrdreInconnuRefuseAvantLeLienPuisLaFile) {
  const std::string ferme =
      "Live n'est pas écouté (Live fermé, ou AbletonOSC pas choisi dans les préférences de Live).";
  EXPECT_EQ(envoyer_commande(*app, {"stop", {}, {}}).error(), "ordre inconnu : stop");
  EXPECT_EQ(envoyer_commande(*app, {"Lecture", {}, {}}).error(), "ordre inconnu : Lecture");
  EXPECT_EQ(envoyer_commande(*app, {"lecture", {}, {}}).error(), ferme);
  // Raised by hand with no session loop behind it, so nothing empties the queue before it is read
  // below.
  lien_live(*app) = true;
  EXPECT_EQ(envoyer_commande(*app, {"stop", {}, {}}).error(), "ordre inconnu : stop");
  EXPECT_TRUE(envoyer_commande(*app, {"lecture", {}, {}}).has_value());
  EXPECT_TRUE(envoyer_commande(*app, {"pause", {}, {}}).has_value());
  // Exactly the two accepted orders, first in first out; the refused ones left nothing.
  EXPECT_EQ(file_commandes(*app).copie().commandes,
            (std::vector<Commande>{{"lecture", {}, {}}, {"pause", {}, {}}}));
}

// ---- Carrying orders out ----------------------------------------------------

TEST_F(LienLive, OrdresEnArrangement) {
  // The tempo goes in first and each case then sets its own. Cue positions are in beats, and one
  // song title appears both alone, at 64, and with a part name, at 32.
  appliquer("/live/song/get/tempo", {Reel{120}});
  appliquer("/live/song/get/cue_points",
            {Texte{"Intro"}, Reel{0}, Texte{"Song A \u00b7 Chorus"}, Reel{32}, Texte{"Song A"}, Reel{64},
             Texte{"Pause"}, Reel{96}, Texte{"Final"}, Reel{128}});
  // An empty line means that the journal is not checked for that case.
  struct Cas {
    const char* action;
    std::optional<Morceau> morceau;
    std::optional<double> position;
    float tempo;
    std::vector<MessageOsc> attendus;
    std::string ligne;
  };
  // The jump must come before the start, or Live would be heard playing from the old place.
  const auto temps = [](float t) {
    return std::vector<MessageOsc>{{"/live/song/set/current_song_time", {Reel{t}}}, {"/live/song/continue_playing", {}}};
  };
  // Without a position the song starts at its own cue, 64, and not at its earlier part at 32;
  // "song a [v2]" finds it too, as case and the bracketed suffix do not count. "lancer" ignores
  // the 30 seconds and stays at 128. "Pause" is refused although such a cue exists, and so is the
  // part name "Chorus". An order without a title leaves two spaces in its journal line.
  const std::vector<Cas> cas = {
      {"position", Morceau{{}, "Song A"}, 30, 120, temps(136),
       "ableton : ordre de VRIX « position » Song A exécuté (Arrangement)"},
      {"position", Morceau{{}, "Song A"}, -5, 120, temps(76), ""},
      {"position", Morceau{{}, "Song A"}, 30, 0, temps(76.5f), ""},
      {"position", Morceau{{}, "song a [v2]"}, std::nullopt, 120, temps(64), ""},
      {"lancer", Morceau{{}, "Final"}, 30, 120, temps(128), ""},
      {"lancer", Morceau{{}, "Pause"}, {}, 120, {},
       "ableton : ordre de VRIX « lancer » refusé : pas de repère pour ce morceau"},
      {"lancer", Morceau{{}, "Chorus"}, {}, 120, {}, ""},
      {"lancer", std::nullopt, {}, 120, {}, "ableton : ordre de VRIX « lancer » refusé : morceau manquant"},
      {"lecture", std::nullopt, {}, 120, {{"/live/song/continue_playing", {}}},
       "ableton : ordre de VRIX « lecture »  exécuté (Arrangement)"},
      {"pause", std::nullopt, {}, 120, {{"/live/song/stop_playing", {}}}, ""},
      {"suivant", std::nullopt, {}, 120, {}, "ableton : ordre de VRIX « suivant » refusé : aucun morceau en cours"},
  };
  for (const auto& c : cas) {
    s->tempo = c.tempo;
    commander(c.action, c.morceau, c.position);
    EXPECT_EQ(envoyes, c.attendus) << c.action << " " << (c.morceau && c.morceau->titre ? *c.morceau->titre : "");
    // The count covers the earlier cases as well, so a line can be expected once only at its first
    // appearance; later cases that would log the same text leave it empty.
    if (!c.ligne.empty()) {
      EXPECT_EQ(fois(c.ligne), 1u) << c.ligne;
    }
  }
  // Carried out: the page's doing for two seconds.
  commander("lecture");
  // Exact equality holds because the test clock has not moved since the order.
  EXPECT_EQ(s->origine_jusqu_a, horloge->instant() + 2s);
}

// With cues at 0 and 64, beat 100 lies in the last song and has no successor, while beat 20 lies
// in the first and leads to 64.
TEST_F(LienLive, SuivantDansLaListeDuMode) {
  appliquer("/live/song/get/tempo", {Reel{120}});
  appliquer("/live/song/get/cue_points", {Texte{"Song A"}, Reel{0}, Texte{"Song B"}, Reel{64}});
  s->en_lecture = true;
  s->temps_chanson = 100;  // inside Song B
  // Set together with the beat, on a clock that stands still, so no time passes between the two
  // and the beat stays where it was put.
  s->recu_a = horloge->instant();
  commander("suivant");
  EXPECT_TRUE(envoyes.empty());
  EXPECT_EQ(fois("ableton : ordre de VRIX « suivant » refusé : c'est le dernier morceau"), 1u);
  s->temps_chanson = 20;  // inside Song A
  s->recu_a = horloge->instant();
  commander("suivant");
  EXPECT_EQ(envoyes, (std::vector<MessageOsc>{{"/live/song/set/current_song_time", {Reel{64}}},
                                              {"/live/song/continue_playing", {}}}));
  // A section that is no song of the list.
  s->reperes = {{"Sans rapport \u00b7 x", 0}, {"Song B", 64}};
  // Still at beat 20, so the current section is now the cue at 0. Its name leads to no song of the
  // list, which gets a refusal of its own, distinct from being at the last song.
  commander("suivant");
  EXPECT_EQ(fois("refusé : le morceau en cours n'est pas dans le set"), 1u);
}

TEST_F(LienLive, OrdresEnSession) {
  // Scenes: a pause, a take of a song, a bracketed pause, a song twice.
  for (const auto& [i, nom] : std::vector<std::pair<std::int32_t, std::string>>{
           {0, "Pause"}, {1, "Song, take 2"}, {2, "[x] pause"}, {3, "Song"}, {4, "Other"}, {5, "Song"}}) {
    appliquer("/live/scene/get/name", {Entier{i}, Texte{nom}});
  }
  // The state of a set played from its scenes, currently at scene 3. Orders then fire a scene
  // instead of moving to a cue, and the journal ends with "(Session)".
  s->emplacements = {{0, -1}, {1, 3}};
  s->source_session = Section{{"Song"}, std::nullopt, std::nullopt, "scene", 0, 3};
  commander("lancer", Morceau{{}, "Song"});
  // Two scenes bear this title, 3 and 5; the first one is fired.
  EXPECT_EQ(envoyes, (std::vector<MessageOsc>{{"/live/scene/fire", {Entier{3}}}}));
  EXPECT_EQ(fois("ableton : ordre de VRIX « lancer » Song exécuté (Session)"), 1u);
  commander("position", Morceau{{}, "Other"}, 30);
  // A scene can only be fired from its start, so the 30 seconds are dropped and the order is still
  // carried out.
  EXPECT_EQ(envoyes, (std::vector<MessageOsc>{{"/live/scene/fire", {Entier{4}}}}));
  commander("suivant");
  EXPECT_EQ(envoyes, (std::vector<MessageOsc>{{"/live/scene/fire", {Entier{4}}}}));
  // Each of these titles is the exact name of a scene, yet none can be launched: pauses, even
  // behind a bracket, and takes are not songs.
  for (const char* titre : {"Pause", "[x] pause", "Song, take 2"}) {
    commander("lancer", Morceau{{}, titre});
    EXPECT_TRUE(envoyes.empty()) << titre;
  }
  EXPECT_EQ(fois("ableton : ordre de VRIX « lancer » refusé : pas de scène pour ce morceau"), 3u);
  // The list holds each title once, at its first scene: Song, then Other. Scene 5 repeats Song and
  // adds nothing, so Other is the last song even though a scene follows it.
  s->source_session->noms = {"Other"};
  commander("suivant");
  EXPECT_EQ(fois("refusé : c'est le dernier morceau"), 1u);
}

// An order may carry only the song's id. The title is then looked up in the rows of the set and
// used to find the cue: m2 gives "Big Song", hence beat 16. An id in no row leaves no title, and
// the refusal is the same as for an order without a song.
TEST_F(LienLive, LeTitreVouluParLIdentifiantDuMorceau) {
  appliquer("/live/song/get/cue_points", {Texte{"Intro"}, Reel{0}, Texte{"Big Song"}, Reel{16}});
  poser_set({{"l1", "m1", "Intro", {}, {}, {}}, {"l2", "m2", "Big Song", {}, {}, {}}});
  commander("lancer", Morceau{"m2", std::nullopt});
  EXPECT_EQ(envoyes.front(), (MessageOsc{"/live/song/set/current_song_time", {Reel{16}}}));
  EXPECT_EQ(fois("ableton : ordre de VRIX « lancer » Big Song exécuté (Arrangement)"), 1u);
  commander("lancer", Morceau{"m9", std::nullopt});
  EXPECT_EQ(fois("refusé : morceau manquant"), 1u);
}

// ---- Recognition -------------------------------------------------------------

TEST_F(LienLive, ReconnaissanceParBaliseEtParNom) {
  struct Cas {
    const char* nom;
    std::vector<LigneDuSet> lignes;
    std::optional<MorceauCourant> attendu;
  };
  // These titles resemble none of the section names, so a match can come only from the tag. Its
  // value may be a song id ("abc") or a row id ("l1"); the keyword ignores case and spaces around
  // the value are trimmed, but the value itself keeps its case. An unclosed or blank tag gives
  // nothing.
  const std::vector<LigneDuSet> balise = {{"l1", "zzz", "Autre", {}, {}, {}}, {"l2", "abc", "Pas pareil", {}, {}, {}}};
  // Two rows with the same title cannot be told apart, so the answer is no song rather than the
  // first row.
  const std::vector<LigneDuSet> deux_intro = {{"l1", "m1", "Intro", {}, {}, {}}, {"l2", "m2", "Intro", {}, {}, {}}};
  // One title is contained in the other: "Big Song (live) v3" must give the longer one, although
  // "Song" occurs in it too.
  const std::vector<LigneDuSet> grand = {{"l1", "m1", "Song", {}, {}, {}}, {"l2", "m2", "Big Song", {}, {}, {}}};
  const std::vector<Cas> cas = {
      {"Intro [vrix:abc]", balise, MorceauCourant{"abc", "l2", "balise"}},
      {"[VRIX: abc ]", balise, MorceauCourant{"abc", "l2", "balise"}},
      {"Intro [vrix:l1]", balise, MorceauCourant{"zzz", "l1", "balise"}},
      {"[vrix:abc", balise, std::nullopt},
      {"[vrix:ABC]", balise, std::nullopt},
      {"[vrix: ]", balise, std::nullopt},
      {"Intro", deux_intro, std::nullopt},
      {"Big Song (live) v3", grand, MorceauCourant{"m2", "l2", "nom"}},
      {"Song", grand, MorceauCourant{"m1", "l1", "nom"}},
      {"BIG SONG [2024]", grand, MorceauCourant{"m2", "l2", "nom"}},
  };
  for (const auto& c : cas) {
    poser_set(c.lignes);
    // Every set here has two rows, so the remembered key is cleared to make each case start from
    // nothing.
    s->cle_correspondance.clear();
    reconnaitre(*app, *s, Section{{c.nom}, std::nullopt, std::nullopt, "repere", 0, 0});
    EXPECT_EQ(s->morceau, c.attendu) << c.nom;
  }
  EXPECT_EQ(fois("ableton : repere « Intro [vrix:abc] » → Pas pareil (par balise)"), 1u);
  // An unsure result is logged as well, not just a match.
  EXPECT_EQ(fois("ableton : repere « Intro » → pas sûr"), 1u);
  EXPECT_EQ(fois("ableton : repere « Big Song (live) v3 » → Big Song (par nom)"), 1u);
}

TEST_F(LienLive, ReconnaissanceParFichierEtSessionUneSeuleFoisParEmpreinte) {
  const fs::path clip = maison / "Musique/clip.wav";
  ecrire(clip, std::string(5000, 'x'));
  // The row gets the fingerprint computed from the real file, and the section's name resembles no
  // title, so the file is the only possible link.
  const auto empreinte = importation::empreinte(*app, clip, 5000);
  ASSERT_TRUE(empreinte);
  poser_set({{"l1", "m1", "Un", *empreinte, {}, {}}, {"l2", "m2", "Deux", {}, "p2", "f9"}});
  const Section section{{"Sans nom"}, clip, std::nullopt, "clip", 0, 1};
  reconnaitre(*app, *s, section);
  EXPECT_EQ(s->morceau, (MorceauCourant{"m1", "l1", "fichier"}));
  EXPECT_EQ(fois("ableton : clip « Sans nom » → Un (par fichier)"), 1u);

  // The same fingerprint: nothing worked out again, even when the answer would differ.
  poser_set({{"l1", "m1", "Un", "autre", {}, {}}, {"l2", "m2", "Deux", {}, "p2", "f9"}});
  reconnaitre(*app, *s, section);
  EXPECT_EQ(s->morceau, (MorceauCourant{"m1", "l1", "fichier"}));
  // The arrow is in each recognition line, so a single one shows that the second call stopped
  // before any search.
  EXPECT_EQ(fois("→"), 1u);

  // A placeholder is never read; the registry's project, then the open set.
  nuage->marquer(clip);
  // This card ties the clip to project p2, which is also the project of row l2. It changes nothing
  // while the clip is marked as a placeholder.
  registre::noter_fiche(*app, clip, registre::Fiche{"f1", "p2", 1, "", 5000, 0, "poste"});
  registre::appliquer(*app);
  s->cle_correspondance.clear();
  reconnaitre(*app, *s, section);
  EXPECT_EQ(s->morceau, std::nullopt);
  // Now readable, the clip still matches no fingerprint, because row l1 was given another one
  // above. The project on its card decides, and the result still counts as found by file.
  nuage->effacer(clip);
  s->cle_correspondance.clear();
  reconnaitre(*app, *s, section);
  EXPECT_EQ(s->morceau, (MorceauCourant{"m2", "l2", "fichier"}));

  // The open set is found in three steps: a running process named Live, the document named in
  // Live's log, and that file's card in the registry, whose id f9 is the starred session of row
  // l2.
  const fs::path set = maison / "Musique/Concert.als";
  ecrire(set, "x");
  registre::noter_fiche(*app, set, registre::Fiche{"f9", "p9", 1, "", 1, 0, "poste"});
  registre::appliquer(*app);
  processus->poser_processus(std::vector<ProcessusNomme>{{"7", "Live"}});
  fs::create_directories(maison / "Library/Preferences/Ableton/Live 12.0");
  std::ofstream(maison / "Library/Preferences/Ableton/Live 12.0/Log.txt")
      << "2026-12-17T08:00:00: info: Loading document \"" << set.string() << "\"\n";
  // The key is not cleared here: a section without a file differs from the previous one, and that
  // is enough for a new search.
  reconnaitre(*app, *s, Section{{"Sans nom"}, std::nullopt, std::nullopt, "clip", 0, 1});
  EXPECT_EQ(s->morceau, (MorceauCourant{"m2", "l2", "session"}));
  // Two songs under one starred session: not sure.
  poser_set({{"l2", "m2", "Deux", {}, {}, "f9"}, {"l3", "m3", "Trois", {}, {}, "f9"}});
  // The set still has two rows and the section is unchanged, so without this the earlier answer
  // would be kept.
  s->cle_correspondance.clear();
  reconnaitre(*app, *s, Section{{"Sans nom"}, std::nullopt, std::nullopt, "clip", 0, 1});
  EXPECT_EQ(s->morceau, std::nullopt);
}

// ---- The clock's report --------------------------------------------------------

TEST_F(LienLive, BilanDHorlogeApresSoixanteSecondesEtHuitEchantillons) {
  // Seven samples, one short of the minimum. The time since SetUp is already over 60 s, so the
  // number of samples alone holds the report back.
  s->tempo = 120;
  s->ecarts_ms = {1, -2, 3, -4, 5, -6, 7};
  s->intervalles_ms = {500, 501, 499, 502, 498, 500, 500};
  horloge->avancer(61s);
  bilan_horloge(*app, *s, horloge->instant());
  // Nothing is thrown away when the report is not due; the samples go on adding up to the next
  // try.
  EXPECT_EQ(s->ecarts_ms.size(), 7u);
  EXPECT_EQ(fois("horloge"), 0u);
  s->ecarts_ms.push_back(-8);
  s->intervalles_ms.push_back(503);
  bilan_horloge(*app, *s, horloge->instant());
  // Eight intervals span nine beats. The offsets count without their sign, giving 1 to 8: of the
  // two middle values, 4 and 5, the upper one is the median, and the largest is the 8 of the
  // sample -8. The intervals sorted have 500 in the middle.
  EXPECT_EQ(fois("ableton : horloge sur 9 temps à 120.0 BPM, écart médian 5.0 ms, max 8.0 ms, un temps toutes les 500 ms"),
            1u);
  EXPECT_TRUE(s->ecarts_ms.empty());
  EXPECT_TRUE(s->intervalles_ms.empty());
  // Not again before another 60 s.
  s->ecarts_ms = std::vector<double>(8, 1.0);
  horloge->avancer(60s);
  bilan_horloge(*app, *s, horloge->instant());
  // At exactly 60 s after the last report the samples are still there.
  EXPECT_EQ(s->ecarts_ms.size(), 8u);
}

// ---- Who is heard ----------------------------------------------------------------

TEST_F(LienLive, SeulAbletonOscEstEntendu) {
  const Extremite live{"127.0.0.1", 11000};
  const auto reperes = message_osc("/live/song/get/cue_points", std::vector<ArgOsc>{Texte{"X"}, Reel{4}});
  const Instant avant = s->dernier_datagramme;
  // Moves the clock so that a wrongly accepted datagram would show as a changed date.
  horloge->avancer(1s);
  // First the right address with another port, then the right port with another loopback address:
  // both parts must match. Neither datagram may touch the state or count as a sign of life.
  EXPECT_FALSE(traiter_datagramme(*app, *s, reperes, {0x7f000001, 11002}, live, enregistrer()));
  EXPECT_FALSE(traiter_datagramme(*app, *s, reperes, {0x7f000002, 11000}, live, enregistrer()));
  EXPECT_TRUE(s->reperes.empty());
  EXPECT_EQ(s->dernier_datagramme, avant);
  // AbletonOSC's undecodable datagram still counts as a sign of life.
  const std::vector<std::uint8_t> bruit = {'/', 'x'};
  EXPECT_FALSE(traiter_datagramme(*app, *s, bruit, {0x7f000001, 11000}, live, enregistrer()));
  EXPECT_EQ(s->dernier_datagramme, horloge->instant());
  EXPECT_TRUE(traiter_datagramme(*app, *s, reperes, {0x7f000001, 11000}, live, enregistrer()));
  EXPECT_EQ(s->reperes, (std::vector<Repere>{{"X", 4}}));
}

TEST_F(LienLive, UnePaniqueDansLaBoucleRabatLeLien) {
  // Port 0 lets the system pick a free one.
  auto prise = PriseOsc::lier({"127.0.0.1", 0});
  ASSERT_TRUE(prise.has_value()) << prise.error();
  OptionsLien o;
  o.live = {"127.0.0.1", 9};  // nobody
  // Throws only once the flag is up, which proves that the loop had raised it. The flag must then
  // come down while the exception leaves session_osc, otherwise orders would still be queued with
  // no loop to take them.
  o.continuer = [this]() -> bool {
    if (lien_live(*app).load()) throw std::runtime_error("panne");
    return true;
  };
  EXPECT_THROW(session_osc(*app, *prise, o), std::runtime_error);
  EXPECT_FALSE(lien_live(*app).load());
}

// ---- The watch, on ports of its own ---------------------------------------------------

class GuetLive : public LienLive {
 protected:
  OptionsLien options(const essai::LiveOsc& live) {
    OptionsLien o;
    o.live = live.extremite();
    o.ici = {"127.0.0.1", 0};
    return o;
  }
  // Another process comes first in the list, so the search must go beyond the first entry.
  void live_tourne(const std::string& nom = "Live") {
    processus->poser_processus(std::vector<ProcessusNomme>{{"1", "bash"}, {"2", nom}});
  }
};

TEST_F(GuetLive, LeNomDuProcessus) {
  essai::LiveOsc live(0);
  live.taire(true);
  // Starts as already warned: a cycle that finds no Live must clear this, so that the next silent
  // Live is warned about again.
  bool prevenu = true;
  for (const char* nom : {"Live Helper", "live", "LiveX"}) {
    live_tourne(nom);
    cycle_de_guet(*app, prevenu, options(live));
    EXPECT_FALSE(prevenu) << nom;
  }
  // A process list that cannot be read counts as no Live running.
  processus->poser_processus(std::nullopt);
  prevenu = true;
  cycle_de_guet(*app, prevenu, options(live));
  EXPECT_FALSE(prevenu);
  // Without the right process, not even the test message is sent.
  EXPECT_TRUE(live.recus().empty());
  // Spaces and tabs around the name are trimmed, while case and extra letters are not forgiven.
  // This cycle sends one test message, gets no answer and warns.
  live_tourne(" Live\t");
  cycle_de_guet(*app, prevenu, options(live));
  EXPECT_TRUE(prevenu);
  EXPECT_EQ(live.adresses_recues(), (std::vector<std::string>{"/live/test"}));
  EXPECT_EQ(fois(AVERTISSEMENT), 1u);
}

TEST_F(GuetLive, UneReponseDUnAutrePortNOuvrePasLeLien) {
  essai::LiveOsc live(0, true);
  live_tourne();
  bool prevenu = false;
  cycle_de_guet(*app, prevenu, options(live));
  // An answer from the wrong port is worth no answer: the cycle ends with the same warning as for
  // a silent AbletonOSC.
  EXPECT_TRUE(prevenu);
  EXPECT_EQ(fois("Live écouté"), 0u);
  EXPECT_EQ(fois(AVERTISSEMENT), 1u);
}

TEST_F(GuetLive, LeLienSAbonneSuitEtSeTaitApresDouzeSecondes) {
  essai::LiveOsc live(0);
  live_tourne();
  bool prevenu = true;
  std::atomic<bool> fini{false};
  // The cycle blocks for as long as the link holds, so it needs a thread of its own. The plain
  // bool belongs to that thread until the join; only the atomic may be read before.
  std::thread fil([&] {
    cycle_de_guet(*app, prevenu, options(live));
    fini = true;
  });
  ASSERT_TRUE(live.attendre([](const auto& r) { return r.size() >= 10; }));
  // Waited for on its own, since the messages received say nothing about when the other thread
  // raises the flag. The order queued below would be refused without it.
  EXPECT_TRUE(essai::attendre([&] { return lien_live(*app).load(); }));
  const std::vector<std::string> abonnements = {
      "/live/test",
      "/live/song/start_listen/is_playing",
      "/live/song/start_listen/tempo",
      "/live/song/start_listen/signature_numerator",
      "/live/song/start_listen/signature_denominator",
      "/live/song/start_listen/beat",
      "/live/song/get/current_song_time",
      "/live/song/get/num_tracks",
      "/live/song/get/cue_points",
      "/live/song/get/num_scenes"};
  const auto recus = live.adresses_recues();
  // Only the first ten are compared, in order: the test message, then the nine subscriptions and
  // requests. The loop may already have sent more.
  EXPECT_EQ(std::vector<std::string>(recus.begin(), recus.begin() + 10), abonnements);
  EXPECT_EQ(fois("ableton : Live écouté (lecture seule)"), 1u);

  // A queued order is carried out on the stand-in.
  ASSERT_TRUE(envoyer_commande(*app, {"lecture", {}, {}}).has_value());
  ASSERT_TRUE(live.attendre([](const auto& r) {
    return std::ranges::any_of(r, [](const MessageOsc& m) { return m.adresse == "/live/song/continue_playing"; });
  }));
  EXPECT_TRUE(essai::attendre([&] { return fois("ableton : ordre de VRIX « lecture »  exécuté (Arrangement)") == 1; }));

  // Silenced before the record is emptied, so that the count at the end sees only what was sent
  // during the silence.
  live.taire(true);
  live.oublier_recus();
  // Silent: subscribed again at the first poll after 6 s, gone at the first after 12 s.
  for (int i = 0; i < 25 && !fini; ++i) {
    // The loop measures silence on the test clock but waits for datagrams in real time. Small
    // steps with a real pause let it take turns between them; a single jump past 12 s would skip
    // the new subscription due after 6 s.
    horloge->avancer(1s);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_TRUE(essai::attendre([&] { return fini.load(); }));
  fil.join();
  EXPECT_EQ(fois("ableton : Live s'est tu"), 1u);
  EXPECT_FALSE(lien_live(*app).load());
  // Read after the join. It started as true, so the link that came up has cleared it.
  EXPECT_FALSE(prevenu);
  const auto apres = live.adresses_recues();
  // Exactly one: between 6 and 12 s of silence the subscription is not repeated at each poll.
  EXPECT_EQ(std::ranges::count(apres, std::string("/live/song/start_listen/is_playing")), 1);
}

}  // namespace
}  // namespace vrix::ableton
