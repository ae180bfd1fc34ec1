/*
 * Checks the status texts and their timing, mostly by giving `calculer` hand-made inputs and a
 * fixed instant. Tables cover the wording and which situation wins; sequences reusing one
 * `Memoire` cover the rate, the banner interval and the detection of changes. The fixture tests
 * then go through `tache`, the menu and icon, and the reading of real states from an application
 * built for tests.
 */
#include "app/barre.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "envois/file.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "noyau/drapeaux.hpp"
#include "plateforme/menus.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::barre {
namespace {

using namespace std::chrono_literals;
using Instant = plateforme::Horloge::instant_t;

// Far above the low-space threshold, so that free space does not decide the line in the cases that
// use it.
constexpr std::uint64_t BEAUCOUP = 500'000'000'000;

TacheVue attente(std::uint64_t taille, std::uint64_t envoye = 0) { return {.etat = "attente", .taille = taille, .envoye = envoye}; }

// `debit_depart` presets the rate. With no previous count in memory, a tick with bytes left keeps
// it as it is, so the time left follows from that exact number.
struct Cas {
  const char* nom;
  Entrees entrees;
  double debit_depart;
  std::string ligne;
  std::optional<std::string> compteur;
};

TEST(BarreTic, LigneDeMenuSelonLesEntrees) {
  // The durations sit on the edges of the rounding. 7000 bytes at 1000 per second are 7 s, shown
  // as 10, and 61,000 give 61 s, shown as 2 min. 360,000 bytes at 100 per second are exactly 3600
  // s and still shown, while 360,100 give 3601 s and the time disappears. Sizes follow their own
  // rule: 3000 bytes with 500 sent leave 2500, shown as 3 ko.
  const std::vector<Cas> cas = {
      {"place basse", {.place_libre = 14'900'000'000, .taches = {attente(10)}}, 0,
       "Place basse : 14 Go libres, téléchargements en attente", "↑ 1"},
      {"suspendu avec trois en attente",
       {.place_libre = BEAUCOUP, .suspendu = true, .taches = {attente(1), attente(1), attente(1)}}, 0,
       "Envois suspendus", std::nullopt},
      {"un fichier, 2500 o", {.place_libre = BEAUCOUP, .taches = {attente(3000, 500)}}, 0,
       "Envoi : 1 fichier, 3 ko restants", "↑ 1"},
      {"1,5 Go en deux", {.place_libre = BEAUCOUP, .taches = {attente(1'000'000'000), {"encours", 500'000'000, 0}}},
       0, "Envoi : 2 fichiers, 1,5 Go restants", "↑ 2"},
      {"999 Mo", {.place_libre = BEAUCOUP, .taches = {attente(999'999'999)}}, 0, "Envoi : 1 fichier, 999 Mo restants",
       "↑ 1"},
      {"plus envoyé que la taille", {.place_libre = BEAUCOUP, .taches = {attente(10, 20)}}, 0,
       "Envoi : 1 fichier, 0 ko restants", "↑ 1"},
      {"7 s", {.place_libre = BEAUCOUP, .taches = {attente(7000)}}, 1000, "Envoi : 1 fichier, 7 ko restants · encore 10 s",
       "↑ 1"},
      {"2 s", {.place_libre = BEAUCOUP, .taches = {attente(2000)}}, 1000, "Envoi : 1 fichier, 2 ko restants · encore 5 s",
       "↑ 1"},
      {"61 s", {.place_libre = BEAUCOUP, .taches = {attente(61'000)}}, 1000,
       "Envoi : 1 fichier, 61 ko restants · encore 2 min", "↑ 1"},
      {"plus d'une heure", {.place_libre = BEAUCOUP, .taches = {attente(360'100)}}, 100,
       "Envoi : 1 fichier, 361 ko restants", "↑ 1"},
      {"une heure juste", {.place_libre = BEAUCOUP, .taches = {attente(360'000)}}, 100,
       "Envoi : 1 fichier, 360 ko restants · encore 60 min", "↑ 1"},
      {"en attente et un échec", {.place_libre = BEAUCOUP, .taches = {attente(10), {"echec", 5, 0}}}, 0,
       "Envoi : 1 fichier, 1 ko restants · 1 envoi en échec, clique pour réessayer", "↑ 1"},
      {"deux échecs seuls", {.place_libre = BEAUCOUP, .taches = {{"echec", 5, 0}, {"echec", 5, 0}, {"fait", 5, 5}}}, 0,
       "2 envois en échec, clique pour réessayer", std::nullopt},
      {"deux états, le second arrêté",
       {.place_libre = BEAUCOUP,
        .etats = {{.fichiers_total = 3, .fichiers_faits = 1, .actif = true},
                  {.arrete = "Réserve pleine sur le site (413)", .actif = true}}},
       0, "Synchro arrêtée : réserve VRIX pleine", std::nullopt},
      {"la mise à jour quand rien d'autre", {.place_libre = BEAUCOUP, .ligne_maj = "Mise à jour 1.7.0 : téléchargement 4 %"},
       0, "Mise à jour 1.7.0 : téléchargement 4 %", std::nullopt},
      {"la mise à jour derrière les envois", {.place_libre = BEAUCOUP, .taches = {attente(10)}, .ligne_maj = "Mise à jour"},
       0, "Envoi : 1 fichier, 1 ko restants", "↑ 1"},
  };
  for (const auto& c : cas) {
    // A fresh memory for each case, so no rate or text leaks from one to the next, and the first
    // tick must ask for a display.
    Memoire m{.debit = c.debit_depart};
    const auto t = calculer(c.entrees, m, Instant{});
    EXPECT_EQ(t.ligne, c.ligne) << c.nom;
    EXPECT_EQ(t.compteur, c.compteur) << c.nom;
    EXPECT_TRUE(t.afficher) << c.nom;
  }
}

TEST(BarreTic, TexteDeSynchro) {
  // The stop reasons are raw messages, each of which must land in the right sentence; the one with
  // a site error keeps only its beginning. In the case with three states, the idle 10 of 10 is
  // left out and 1 + 2 over 4 + 2 gives 3 of 6. An inactive studio says nothing, even with bytes
  // counted.
  const std::vector<std::pair<Entrees, std::string>> cas = {
      {{.place_libre = BEAUCOUP}, "Synchro : tout est à jour"},
      {{.place_libre = BEAUCOUP, .etats = {{.arrete = "place basse sur le disque"}}},
       "Synchro arrêtée : place basse sur ce Mac"},
      {{.place_libre = BEAUCOUP, .etats = {{.arrete = "jeton JWT expiré"}}},
       "Synchro arrêtée : reconnecte-toi dans la fenêtre VRIX"},
      {{.place_libre = BEAUCOUP, .etats = {{.arrete = "envois mis en pause"}}}, "Synchro en pause"},
      {{.place_libre = BEAUCOUP, .etats = {{.arrete = "12 erreurs de suite"}}},
       "Synchro en pause après des erreurs, elle reprendra seule"},
      {{.place_libre = BEAUCOUP, .etats = {{.arrete = "Site (500) [POST /rest/v1/files] corps"}}},
       "Synchro arrêtée : Site (500)"},
      {{.place_libre = BEAUCOUP,
        .etats = {{.fichiers_total = 10, .fichiers_faits = 10, .actif = false},
                  {.fichiers_total = 4, .fichiers_faits = 1},
                  {.fichiers_total = 2, .fichiers_faits = 2, .actif = true}}},
       "Synchro : 3 fichiers sur 6"},
      {{.place_libre = BEAUCOUP, .studio = StudioVu{.actif = true, .octets_montes = 2'250'000'000}},
       "Artistes : 2,3 Go envoyés"},
      {{.place_libre = BEAUCOUP, .studio = StudioVu{.actif = false, .octets_montes = 5}}, "Synchro : tout est à jour"},
  };
  for (const auto& [entrees, attendu] : cas) {
    Memoire m;
    const auto t = calculer(entrees, m, Instant{});
    EXPECT_EQ(t.synchro, attendu);
    // With no task and no update line, the menu line falls back to the synchronisation text.
    EXPECT_EQ(t.ligne, attendu);
  }
}

TEST(BarreTic, BandeauDePlaceBasseToutesLesDouzeHeures) {
  const Entrees e{.place_libre = 14'900'000'000};
  Memoire m;
  // Any start will do, since only differences between instants count.
  const Instant t0{1000s};
  auto t = calculer(e, m, t0);
  ASSERT_TRUE(t.bandeau);
  EXPECT_EQ(t.bandeau->titre, "Place basse sur ce Mac");
  EXPECT_EQ(t.bandeau->corps, "14 Go libres : VRIX ne télécharge plus rien. Libère de la place pour qu'il reprenne.");
  EXPECT_EQ(t.bandeau->ligne_journal, "place basse : 14 Go libres, notification posée");
  EXPECT_FALSE(calculer(e, m, t0 + 5s).bandeau);
  // Exactly twelve hours after the first banner is still too early; one second more brings the
  // next.
  EXPECT_FALSE(calculer(e, m, t0 + 43'200s).bandeau);
  EXPECT_TRUE(calculer(e, m, t0 + 43'201s).bandeau);
  // The threshold itself is not low space. The instant is far beyond the interval, so only the
  // amount of free space can hold the banner back.
  EXPECT_FALSE(calculer({.place_libre = SEUIL_PLACE_BASSE}, m, t0 + 200'000s).bandeau);
}

TEST(BarreTic, SansChangementPasDAffichage) {
  const Entrees e{.place_libre = BEAUCOUP, .taches = {attente(10)}};
  Memoire m;
  EXPECT_TRUE(calculer(e, m, Instant{}).afficher);
  // The same inputs against the same memory produce the same three texts, so there is nothing to
  // show again.
  EXPECT_FALSE(calculer(e, m, Instant{5s}).afficher);
  Entrees sans_compteur = e;
  // Suspension changes the line and removes the counter in one tick.
  sans_compteur.suspendu = true;
  EXPECT_TRUE(calculer(sans_compteur, m, Instant{10s}).afficher);
}

TEST(BarreTic, DebitSurLesTicsSuccessifs) {
  Memoire m;
  // The instant stays the same across calls because the rate counts 5 s per tick and does not look
  // at the clock.
  auto tic = [&](std::uint64_t restant) {
    return calculer({.place_libre = BEAUCOUP, .taches = {attente(restant)}}, m, Instant{}).debit;
  };
  EXPECT_EQ(tic(1000), 0u);  // no previous count yet
  // The first tick merely records 1000 as the previous count.
  EXPECT_EQ(tic(500), 100u);
  // 500 bytes gone in 5 s. The first sample is taken whole, without smoothing.
  EXPECT_EQ(tic(500), 70u);
  // No byte moved: the rate falls to 0.7 of its value instead of dropping to zero at once.
  EXPECT_EQ(tic(200), 67u);  // 0.7 × 70 + 0.3 × 60
  EXPECT_EQ(tic(300), 67u);  // more than before: unchanged
  EXPECT_NEAR(m.debit, 67.0, 1e-9);
  // With no task left, nothing remains to send and the rate returns to zero without fading.
  EXPECT_EQ(calculer({.place_libre = BEAUCOUP}, m, Instant{}).debit, 0u);
  EXPECT_EQ(m.debit, 0.0);
}

TEST(BarreTic, DebitEntierSature) {
  EXPECT_EQ(en_entier(-3), 0u);
  EXPECT_EQ(en_entier(std::nan("")), 0u);
  // The fraction is cut off, not rounded.
  EXPECT_EQ(en_entier(12.9), 12u);
  // Beyond the integer's range, infinity included, the result sticks to the largest value.
  EXPECT_EQ(en_entier(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(en_entier(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
}

TEST(BarreTic, TextesDePlace) {
  // 1,234,567,890 is 12 tenths with less than half over, so 1,2. The second number is 987 tenths
  // with more than half over, so 98,8.
  EXPECT_EQ(main::texte_place(1'234'567'890, 98'765'432'100), "1,2 Go libérés, 98,8 Go libres");
  // Rounding carries into the whole part: 9 tenths and almost another make 1,0.
  EXPECT_EQ(main::texte_place(0, 999'999'999), "0,0 Go libérés, 1,0 Go libres");
  EXPECT_EQ(go_dixiemes(0), "0,0");
  EXPECT_EQ(go_dixiemes(1'550'000'000), "1,6");
  // The largest count checks that rounding does not overflow; its remainder is under half a tenth,
  // so the 7 stays.
  EXPECT_EQ(go_dixiemes(std::numeric_limits<std::uint64_t>::max()), "18446744073,7");
  // Kilobytes round up right to the limit, hence 1000 ko one byte before 1 Mo.
  EXPECT_EQ(taille_lisible(999'999), "1000 ko");
  EXPECT_EQ(taille_lisible(1'000'000), "1 Mo");
}

class BarreTache : public essai::AppliEssai {};

TEST_F(BarreTache, LeTicAfficheLeDebitEtLeBandeau) {
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> vus;
  brancher(*app, [&](const std::string& s, const std::string& l, const std::optional<std::string>& c) {
    vus.emplace_back(s, l, c);
  });
  // The display already kept must win. If this one replaced it, the first tick would call it and
  // fail the test.
  brancher(*app, [](const std::string&, const std::string&, const std::optional<std::string>&) { FAIL(); });
  std::uint64_t restant = 1000;
  const Lecteur lecteur = [&](Appli&) {
    // One gigabyte free is under the threshold, so this reader also triggers the banner. It
    // captures `restant` by reference, which lets the test change the amount between ticks.
    return Entrees{.place_libre = 1'000'000'000, .taches = {attente(restant)}};
  };
  Memoire m;
  tache(*app, m, lecteur);
  restant = 500;
  horloge->avancer(5s);
  tache(*app, m, lecteur);
  horloge->avancer(5s);
  tache(*app, m, lecteur);
  ASSERT_EQ(vus.size(), 1u);  // the low-space line hides the bytes left: no change to show
  EXPECT_EQ(std::get<1>(vus[0]), "Place basse : 1 Go libres, téléchargements en attente");
  EXPECT_EQ(std::get<2>(vus[0]), "↑ 1");
  // 1000 then 500 left gives 100, and the third tick, unchanged, brings it to 70. The rate is
  // published even though nothing new was displayed.
  EXPECT_EQ(debit.load(), 70u);
  const auto journal = lire(donnees() / "journal.txt");
  // The first and last positions agree when the line was written once. They also agree when it is
  // absent, which the check after this one rules out.
  EXPECT_EQ(journal.find("place basse : 1 Go libres, notification posée"),
            journal.rfind("place basse : 1 Go libres, notification posée"));
  EXPECT_NE(journal.find("place basse : 1 Go libres, notification posée"), std::string::npos);
}

// Follows the line to the menu item and, by way of the main thread, to the icon's title and label.
TEST_F(BarreTache, LAffichageVaAuMenuEtALIcone) {
  auto menu = bureau->creer_menu({plateforme::ElementMenu::action("etat-synchro", "Synchro : …")});
  ASSERT_TRUE(menu);
  auto icone = bureau->creer_icone({.id = "vrix", .image = {}, .titre = "VRIX", .menu = *menu});
  ASSERT_TRUE(icone);
  auto montrer = [&](std::string ligne, std::optional<std::string> compteur) {
    afficher_etat(*app, **menu, "synchro", ligne, compteur);
    // The icon is changed by a job sent to the main thread, so the test has that thread served
    // before it looks at the result.
    bureau->servir_pendant([&] { bureau->executer_sur_principal([] {}); });
  };
  montrer("Envoi : 1 fichier, 3 ko restants", "↑ 1");
  EXPECT_EQ((*menu)->element("etat-synchro")->texte, "Envoi : 1 fichier, 3 ko restants");
  EXPECT_EQ((*icone)->titre(), "Envoi : 1 fichier, 3 ko restants");
  EXPECT_EQ((*icone)->etiquette(), "↑ 1");
  // An empty line gives the icon the application's name as its title, and a missing counter clears
  // the label left by the previous call.
  montrer("", std::nullopt);
  EXPECT_EQ((*icone)->titre(), "VRIX");
  EXPECT_EQ((*icone)->etiquette(), std::nullopt);
}

}  // namespace
}  // namespace vrix::barre

namespace vrix::barre {
namespace {

// Puts two mirror states, a studio file and an upload queue in place, then checks that one reading
// brings them together.
TEST_F(BarreTache, LesEntreesLisentLesEtatsDuMiroirEtLeStudio) {
  miroir::ecrire_etat(*app, {.org = "0e0e0000-0000-4000-8000-00000000000a", .racine = (racine / "sons-a").string(), .actif = true,
                             .fichiers_total = 4, .fichiers_faits = 1});
  miroir::ecrire_etat(*app, {.org = "0e0e0000-0000-4000-8000-00000000000b", .racine = (racine / "sons-b").string(), .actif = true,
                             .arrete = "Réserve pleine sur le site (413)"});
  ecrire(donnees() / "studio-artists.json", R"({"racine": "/studio", "actif": true, "octets_montes": 1500000000})");
  // The queue must be registered here, because the reading skips uploads when the application
  // holds no such state.
  app->gerer(envois::File{}).avec([](envois::File& f) {
    f.taches.push_back({.id = "t", .chemin = "/x.wav", .taille = 9, .etat = envois::EtatTache::attente, .envoye = 4});
  });
  const auto e = lire_entrees(*app);
  ASSERT_EQ(e.etats.size(), 2u);
  EXPECT_EQ(e.etats[1].arrete, "Réserve pleine sur le site (413)");
  ASSERT_TRUE(e.studio);
  EXPECT_EQ(e.studio->octets_montes, 1'500'000'000u);
  ASSERT_EQ(e.taches.size(), 1u);
  // 9 bytes with 4 sent: both numbers must come through for 5 to remain.
  EXPECT_EQ(e.taches[0].taille - e.taches[0].envoye, 5u);
  Memoire m;
  // Free space is replaced by a fixed amount, so the result does not depend on the machine's disk,
  // and the tasks are left out because an upload line would take precedence. The first state has 1
  // file of 4 done, yet the second one's stop decides the text.
  EXPECT_EQ(calculer(Entrees{.place_libre = BEAUCOUP, .etats = e.etats, .studio = e.studio}, m, {}).ligne,
            "Synchro arrêtée : réserve VRIX pleine");
}

}  // namespace
}  // namespace vrix::barre
