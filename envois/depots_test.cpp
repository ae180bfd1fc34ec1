/*
 * Checks how dropped paths become a pending deposit and an event for the pages, using a manual
 * clock and a test desktop that records events and notifications. The pending list outlives each
 * test because it belongs to the process, so the tests look at its last entry or search by id
 * rather than count it. The file also covers how `depot::nature` sorts paths into four kinds.
 */
#include "envois/depots.hpp"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "pont/bannieres.hpp"
#include "tests/appli_essai.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::depots {
namespace {

using namespace std::chrono_literals;
using plateforme::essai::BureauEssai;
using plateforme::essai::HorlogeManuelle;

// Case doesn't matter, and a Recorded or Processed folder wins over the extension: prise.wav is a
// "session" there, while voix.WAV alone is a "piste". A name without an extension falls to
// "autre".
TEST(Nature, QuatreNatures) {
  const std::vector<std::pair<std::string, std::string_view>> cas = {
      {"Projet/Recorded/prise.wav", "session"}, {"Projet/PROCESSED/a.aif", "session"},
      {"Beat.als", "session"},                  {"riff.MID", "session"},
      {"riff.midi", "session"},                 {"voix.WAV", "piste"},
      {"voix.flac", "piste"},                   {"pochette.jpg", "visuel"},
      {"clip.MP4", "visuel"},                   {"notes.pdf", "autre"},
      {"LISEZMOI", "autre"},
  };
  for (const auto& [chemin, attendue] : cas) EXPECT_EQ(depot::nature(chemin), attendue) << chemin;
}

class Depots : public essai::AppliEssai {
 protected:
  void SetUp() override {
    essai::AppliEssai::SetUp();
    ASSERT_TRUE(bureau->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10}));
  }
  // Payloads of the deposit events, oldest first, so `back()` is the latest announcement. Other
  // events are skipped.
  std::vector<nlohmann::json> annonces() {
    std::vector<nlohmann::json> r;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == EVENEMENT) r.push_back(nlohmann::json::parse(charge));
    }
    return r;
  }

};

TEST_F(Depots, DossierDeuxWavUnPdfEtUnDsStore) {
  ecrire(racine / "d/a.wav", "aa");
  ecrire(racine / "d/sous/b.wav", "bbb");
  ecrire(racine / "d/notes.pdf", "p");
  ecrire(racine / "d/.DS_Store", "x");
  EXPECT_EQ(lister_pistes({racine / "d"}), (std::vector<fs::path>{racine / "d/a.wav", racine / "d/sous/b.wav"}));
  recevoir(*app, {racine / "d"}, std::nullopt);
  auto a = annonces();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["ignores"], 1);
  EXPECT_EQ(a[0]["octets"], 5);
  EXPECT_EQ(a[0]["fichiers"].size(), 2u);
  EXPECT_EQ(a[0]["depot"].get<std::string>().size(), 36u);
  auto attente = en_attente();
  ASSERT_FALSE(attente.empty());
  // The last entry is the one just added; earlier ones may come from other tests.
  EXPECT_EQ(attente.back().id, a[0]["depot"]);
  EXPECT_EQ(attente.back().pistes.size(), 2u);
}

// Three paths are found and one track is kept, so 2 are ignored: the repeat and the empty file.
TEST_F(Depots, MemeFichierDeuxFoisEtWavVide) {
  ecrire(racine / "a.wav", "aa");
  ecrire(racine / "vide.wav", "");
  recevoir(*app, {racine / "a.wav", racine / "a.wav", racine / "vide.wav"}, std::nullopt);
  auto a = annonces();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["fichiers"].size(), 1u);
  EXPECT_EQ(a[0]["ignores"], 2);
}

// The PDF given directly and the image inside the folder make the 2 items set aside; the folder
// itself isn't counted. With no track, the banner replaces the event.
TEST_F(Depots, SansPisteRienNEstAnnonceUneBanniereLeDit) {
  app->gerer(bannieres::Paquet{racine / "Vrix.app"});
  ecrire(racine / "notes.pdf", "p");
  ecrire(racine / "d/image.png", "i");
  recevoir(*app, {racine / "notes.pdf", racine / "d"}, std::nullopt);
  EXPECT_TRUE(annonces().empty());
  EXPECT_NE(lire(donnees() / "journal.txt").find("dépôt sans piste (2 chemin(s), 2 écarté(s)) : rien d'annoncé"),
            std::string::npos);
  auto n = bureau->notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].titre, "Rien à envoyer");
  EXPECT_EQ(n[0].corps,
            "Glisse des fichiers audio (WAV, AIFF, MP3, FLAC…) sur la fenêtre pour les envoyer dans un projet. Un projet entier s'ouvre avec « Ouvrir » dans VRIX.");
  EXPECT_TRUE(n[0].actions.empty());
  // Nothing given, nothing to say.
  recevoir(*app, {}, std::nullopt);
  // Still the one from the first call: an empty list of paths adds no banner.
  EXPECT_EQ(bureau->notifications().size(), 1u);
}

// The launch is at 0 and the call comes at 3 s. At 7 s it still waits, and at 8 s it goes on.
TEST_F(Depots, AttendHuitSecondesApresLeLancement) {
  ecrire(racine / "a.wav", "aa");
  const auto lancement = horloge->instant();
  horloge->avancer(3s);
  auto fini = std::async(std::launch::async, [&] { recevoir(*app, {racine / "a.wav"}, lancement); });
  // Waits until the other thread sleeps on the clock. Advancing earlier could let it start after
  // the deadline, with no wait left to observe.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(4s);
  // These 50 ms are real time, as the manual clock doesn't move by itself.
  EXPECT_EQ(fini.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(annonces().empty());
  horloge->avancer(1s);
  fini.get();
  EXPECT_EQ(annonces().size(), 1u);
}

TEST_F(Depots, UnDepotDePlusDuneHeureEstRetireParLeSuivant) {
  ecrire(racine / "a.wav", "aa");
  recevoir(*app, {racine / "a.wav"}, std::nullopt);
  const std::string premier = annonces().back()["depot"];
  // Just past the limit: an age of 3600 s exceeds 3599. Time alone removes nothing; the next
  // deposit does the clearing.
  horloge->avancer(3600s);
  recevoir(*app, {racine / "a.wav"}, std::nullopt);
  const std::string second = annonces().back()["depot"];
  bool premier_la = false;
  bool second_la = false;
  // Searched by id, since deposits of other tests may still be in the list.
  for (const auto& d : en_attente()) {
    premier_la = premier_la || d.id == premier;
    second_la = second_la || d.id == second;
  }
  EXPECT_FALSE(premier_la);
  EXPECT_TRUE(second_la);
}

}  // namespace
}  // namespace vrix::depots
