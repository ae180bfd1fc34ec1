/*
 * Checks the command words, the dialog text and the whole path from a plan to moved folders and
 * back. The Propositions fixture runs the real application code on temporary folders with a manual
 * clock and a test desktop, so a test opens, reads and answers the dialog itself. Most results are
 * read from the journal, by counting lines, and from the files on disk. redemarrer builds a second
 * application on the same folders, to tell what is remembered in files from what is remembered in
 * memory.
 */
#include "dossiers/rangement_accord.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "dossiers/rangement.hpp"
#include "miroir/faits.hpp"
#include "plateforme/liste_processus.hpp"
#include "reglages_construction.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/rangement_essai.hpp"

namespace vrix::rangement {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RangementCommande, LesMotsDuFichier) {
  using G = Commande::Genre;
  struct Cas {
    const char* texte;
    G genre;
    const char* argument;
  };
  // The pairs sit on either side of a rule: the largest 64-bit number and the one above it,
  // "annuler" and "Annuler", a command with its argument and without. "007" and "+12" must come
  // back as typed, and an unknown text comes back trimmed.
  const Cas cas[] = {
      {"annuler", G::Annuler, ""},
      {"  annuler\n", G::Annuler, ""},
      {"Annuler", G::Inconnue, "Annuler"},
      {"annuler tout", G::Inconnue, "annuler tout"},
      {"annoncer +12", G::Annoncer, "+12"},
      {"annoncer\t007\r\n", G::Annoncer, "007"},
      {"annoncer 18446744073709551615", G::Annoncer, "18446744073709551615"},
      {"annoncer 18446744073709551616", G::Inconnue, "annoncer 18446744073709551616"},
      {"annoncer -3", G::Inconnue, "annoncer -3"},
      {"annoncer +", G::Inconnue, "annoncer +"},
      {"annoncer 1e3", G::Inconnue, "annoncer 1e3"},
      {" annoncer \n", G::Inconnue, "annoncer"},
      {"essai 0a-12", G::Essai, "0a-12"},
      {"essai", G::Inconnue, "essai"},
      {"", G::Inconnue, ""},
  };
  for (const auto& c : cas) {
    const auto lu = lire_commande(c.texte);
    EXPECT_EQ(lu.genre, c.genre) << c.texte;
    EXPECT_EQ(lu.argument, c.argument) << c.texte;
  }
}

// The sizes surround the limit of 12 lines: 12 has no tail, 13 has a tail in the singular and 14
// one in the plural.
TEST(RangementMessage, DouzeLignesEtLaQueue) {
  const auto texte = [](int n) {
    std::string t;
    // The line feed goes before each line except the first, as proposer builds it, so the text
    // does not end with one.
    for (int i = 1; i <= n; ++i) t += fmt::format("{}• P{} → En cours/P{}", i > 1 ? "\n" : "", i, i);
    return t;
  };
  const std::string debut =
      "Sur le site, ces projets ont changé d'état ou de dossier. VRIX peut ranger leurs dossiers sur ce Mac de la "
      "même façon :\n\n";
  const std::string fin = "\n\nRien ne bouge sans ton accord.";
  EXPECT_EQ(message_accord(texte(1), 1), debut + "• P1 → En cours/P1" + fin);
  EXPECT_EQ(message_accord(texte(12), 12), debut + texte(12) + fin);
  EXPECT_EQ(message_accord(texte(13), 13), debut + texte(12) + "\n… et 1 autre" + fin);
  EXPECT_EQ(message_accord(texte(14), 14), debut + texte(12) + "\n… et 2 autres" + fin);
}

// Fixture for the proposal tests: it prepares folders to be moved, predicts the text of the list
// and reads the dialog that is open.
class Propositions : public essai::RangementEssai {
 protected:
  // `n` projects not released, each in "Vrac": n moves to "En cours".
  void en_vrac(int n) {
    std::map<std::string, std::string> inscrits;
    for (int i = 1; i <= n; ++i) {
      const std::string id = fmt::format("p{:02}", i);
      projet(id);
      // Two digits keep the order by name equal to the order by number, P02 before P10, so
      // lignes_proposees can count upwards.
      dossier(fmt::format("Vrac/P{:02}", i), 1);
      inscrits[fmt::format("Vrac/P{:02}", i)] = id;
    }
    inscrire(inscrits);
  }
  std::string lignes_proposees(int n, int de = 1) {
    std::string t;
    for (int i = de; i < de + n; ++i) t += fmt::format("{}• Vrac/P{:02} → En cours/P{:02}", i > de ? "\n" : "", i, i);
    return t;
  }
  std::optional<plateforme::OptionsMessage> dialogue() {
    std::optional<plateforme::OptionsMessage> m;
    // The dialog is opened by a task that proposer does not wait for, so the test has to poll. The
    // result stays empty if no message ever appears, which is why callers assert on it.
    essai::attendre([&] {
      const auto ouvert = bureau->dialogue_ouvert();
      if (ouvert && ouvert->message) m = ouvert->message;
      return m.has_value();
    });
    return m;
  }
  fs::path proposee() { return donnees() / NOM_PROPOSEE; }
  fs::path marqueur() { return donnees() / NOM_VERSION; }

  // A new process on the same folders and service.
  void redemarrer() {
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    horloge->abandonner();
    // The old application is destroyed before the next one is built, so two of them never work on
    // the same folders at once. The slot holding the last proposal goes with it; the files stay.
    app.reset();
    auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
    // The raw pointer is taken before ownership moves into the options, because the tests go on
    // driving the clock through it; the desktop below is handled the same way.
    horloge = h.get();
    auto b = std::make_unique<plateforme::essai::BureauEssai>();
    bureau = b.get();
    Appli::Options o;
    o.horloge = std::move(h);
    o.reglages = d->reglages();
    o.bureau = std::move(b);
    o.fils = 2;
    o.fils_bloquants = 2;
    completer(o);
    app = std::make_unique<Appli>(std::move(o));
    app->gerer(config::Cle{});
    // The spy outlives the restart and must point to the new application, as the old one no longer
    // exists.
    espion->app = app.get();
    // ASSERT_TRUE leaves only this function when it fails; the test that called redemarrer would
    // continue.
    ASSERT_TRUE(
        bureau->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10}));
    connecter(3600);
  }
};

TEST_F(Propositions, TreizeDeplacementsUneFoisMemeApresUnRedemarrage) {
  en_vrac(13);
  EXPECT_EQ(attendre(proposer(*app, ORG, suivi)), std::nullopt);
  const auto m = dialogue();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->titre, "VRIX : ranger tes dossiers ?");
  EXPECT_EQ(m->accepter, "Ranger");
  EXPECT_EQ(m->annuler, "Pas maintenant");
  // The text given to message_accord holds all 13 lines; the cut to 12 is its own work, checked in
  // words just below.
  EXPECT_EQ(m->texte, message_accord(lignes_proposees(13), 13));
  EXPECT_NE(m->texte.find(lignes_proposees(12) + "\n… et 1 autre\n\n"), std::string::npos);
  std::string en_ligne = lignes_proposees(13);
  // Searching from the start each time still ends, since the replacement holds no line feed.
  for (auto i = en_ligne.find('\n'); i != std::string::npos; i = en_ligne.find('\n')) en_ligne.replace(i, 1, " ; ");
  EXPECT_EQ(lignes("rangement : proposé à Alvio, 13 déplacement(s) : " + en_ligne + "\n"), 1u);
  // The file keeps the full list, beyond what the dialog shows, so a change in the thirteenth move
  // would make a new list.
  EXPECT_EQ(lire(proposee()), lignes_proposees(13));

  // "Pas maintenant": nothing moves.
  bureau->repondre_message(false);
  // The refusal is handled in the background after the answer, so the folders are looked at once
  // its journal line is there.
  ASSERT_TRUE(essai::attendre([&] { return lignes("rangement : proposition laissée (Pas maintenant)") == 1; }));
  EXPECT_TRUE(fs::exists(suivi / "Vrac/P01"));
  EXPECT_FALSE(fs::exists(suivi / "En cours"));

  // The same list again: neither a line nor a dialog, nor after a restart.
  EXPECT_EQ(attendre(proposer(*app, ORG, suivi)), std::nullopt);
  redemarrer();
  EXPECT_EQ(attendre(proposer(*app, ORG, suivi)), std::nullopt);
  // Still the single line of the first proposal: the second call was stopped by the slot in
  // memory, the one after the restart by the list read back from the file.
  EXPECT_EQ(lignes("rangement : proposé à Alvio"), 1u);
  EXPECT_FALSE(bureau->dialogue_ouvert());

  // One more: a new list, asked again with its tail.
  en_vrac(14);
  essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
  EXPECT_EQ(attendre(proposer(*app, ORG, suivi)), std::nullopt);
  const auto m14 = dialogue();
  ASSERT_TRUE(m14);
  EXPECT_NE(m14->texte.find(lignes_proposees(12) + "\n… et 2 autres\n\n"), std::string::npos);
  bureau->repondre_message(false);
  ASSERT_TRUE(essai::attendre([&] { return lignes("rangement : proposition laissée (Pas maintenant)") == 2; }));
}

TEST_F(Propositions, ToutEstOuvertRienNEstMontreEtLaListeSEfface) {
  en_vrac(2);
  // A list left by an earlier run; with both moves held back it must be removed, not kept.
  ecrire(proposee(), "• ancienne → liste");
  espion->liste.poser_processus(std::vector<plateforme::ProcessusNomme>{{"9", "REAPER"}});
  // The second file lies one folder deeper, to show that a project is held by an open file at any
  // depth below it.
  espion->liste.poser_fichiers("9", {suivi / "Vrac/P01/a.rpp", suivi / "Vrac/P02/Sous/b.rpp"});
  EXPECT_EQ(attendre(proposer(*app, ORG, suivi)), std::nullopt);
  EXPECT_FALSE(fs::exists(proposee()));
  for (const char* p : {"Vrac/P01", "Vrac/P02"}) {
    EXPECT_EQ(lignes(fmt::format("rangement : « {} » ouvert, en ouverture ou pas entièrement téléchargé : pas proposé",
                                 (suivi / p).string())),
              1u);
  }
  EXPECT_EQ(lignes("rangement : proposé"), 0u);
  EXPECT_FALSE(bureau->dialogue_ouvert());
  // Once free, the list is new again.
  espion->liste.poser_processus(std::vector<plateforme::ProcessusNomme>{});
  // The pass before left neither a slot nor a file, so these two moves count as a list not yet
  // shown.
  EXPECT_EQ(attendre(proposer(*app, ORG, suivi)), std::nullopt);
  ASSERT_TRUE(dialogue());
  bureau->repondre_message(false);
  ASSERT_TRUE(essai::attendre([&] { return lignes("rangement : proposition laissée") == 1; }));
}

// The site moved A to the released projects and B back to the ones in
// progress: one dialog, "Ranger" moves both, the next start undoes it all.
TEST_F(Propositions, RangerPuisAnnulerAuDemarrageSuivant) {
  // The date makes "a" a released project, which belongs in Sortis; "b" has none and belongs in En
  // cours. Both folders start on the wrong side.
  projet("a", "2001-01-01");
  projet("b");
  const fs::path a = dossier("En cours/A", 2);
  const fs::path b = dossier("Sortis/B", 1);
  inscrire({{"En cours/A", "a"}, {"Sortis/B", "b"}});
  // A fact tied to a file inside the folder, to see that it follows the move to the new path.
  miroir::noter_fait(*app, a / "piste 0.wav", 1, 1, "f-a");

  attendre(passe(*app));
  const auto m = dialogue();
  ASSERT_TRUE(m);
  EXPECT_NE(m->texte.find("• En cours/A → Sortis/A\n• Sortis/B → En cours/B\n\n"), std::string::npos) << m->texte;
  // The marker is already there while the dialog is still open: it records that the question was
  // asked, not how it was answered.
  EXPECT_EQ(lire(marqueur()), construction::version);
  bureau->repondre_message(true);
  // Each move writes its line after deplacer returns, so two lines mean that both folders, the
  // registry and the facts are in place.
  ASSERT_TRUE(essai::attendre([&] { return lignes("rangement (accepté) : « ") == 2; })) << journal_appli();
  EXPECT_EQ(lignes(fmt::format("rangement (accepté) : « {} » → « {} »", a.string(), (suivi / "Sortis/A").string())),
            1u);
  EXPECT_TRUE(fs::exists(suivi / "Sortis/A/piste 1.wav"));
  EXPECT_TRUE(fs::exists(suivi / "En cours/B/piste 0.wav"));
  EXPECT_FALSE(fs::exists(a));
  // The clock only moves when the test moves it, so the pause left after the moves can be compared
  // exactly.
  EXPECT_EQ(suivi_mac::pause(*app), horloge->instant() + 10s);
  const auto reg = registre::lire(*app);
  EXPECT_EQ(reg->projets, (std::map<std::string, std::string>{{(suivi / "Sortis/A").string(), "a"},
                                                               {(suivi / "En cours/B").string(), "b"}}));
  const auto faits = miroir::faits_par_fichier(*app);
  EXPECT_NE(std::ranges::find(faits, std::pair<std::string, std::string>((suivi / "Sortis/A/piste 0.wav").string(),
                                                                           "f-a")),
            faits.end());
  // One gesture for each move, which is what the undo below has to work from.
  EXPECT_EQ(lire_gestes(lire(*chemin_des_gestes(*app))).size(), 2u);

  // The next start: the command file undoes both moves, once.
  registre::vider(*app);
  redemarrer();
  // The launch's registry check has read it before the command file runs.
  (void)registre::lire(*app);
  ecrire(donnees() / NOM_COMMANDE, "annuler\n");
  attendre(commande(*app));
  // Both moves are taken back, and the number logged is what annuler returned.
  EXPECT_EQ(lignes("rangement, annulation : Ok(2)"), 1u);
  EXPECT_TRUE(fs::exists(a / "piste 1.wav"));
  EXPECT_TRUE(fs::exists(b / "piste 0.wav"));
  EXPECT_EQ(registre::lire(*app)->projets,
            (std::map<std::string, std::string>{{a.string(), "a"}, {b.string(), "b"}}));
  EXPECT_FALSE(fs::exists(donnees() / NOM_COMMANDE));
  // The consumed command keeps its text under the new extension.
  EXPECT_EQ(lire(donnees() / "rangement-commande.fait"), "annuler\n");
  // The marker still holds this version, so the pass that follows the command stops before
  // planning and does not propose the same moves again.
  EXPECT_FALSE(bureau->dialogue_ouvert());
  // The file is gone by now, so a second start undoes nothing and adds no line.
  attendre(commande(*app));
  EXPECT_EQ(lignes("rangement, annulation"), 1u);
}

TEST_F(Propositions, LeFichierDeCommandeNeSertQuUneFois) {
  // With the marker already valid, the pass inside each commande call does nothing, and the
  // journal shows the effect of the command alone.
  ecrire(marqueur(), "  " + std::string(construction::version) + "\n");
  const fs::path suivi2 = racine / "Autre";
  fs::create_directories(suivi2);
  suivre(ORG2, suivi2);
  projet("beat");
  dossier("Vrac/Beat", 1);
  inscrire({{"Vrac/Beat", "beat"}});
  const std::string vers = (suivi / "En cours/Beat").string();
  struct Cas {
    const char* texte;
    std::string ligne;
  };
  // The order of the cases matters. "annuler" comes before any move, so there is no log to undo;
  // the first "essai beat" moves the folder and the second finds it in place.
  const Cas cas[] = {
      {"annoncer +12", "rangement : +12 déplacement(s) annoncés à la main"},
      {"annoncer -3", "rangement : commande inconnue « annoncer -3 »"},
      {"annoncer\n", "rangement : commande inconnue « annoncer »"},
      {"Annuler", "rangement : commande inconnue « Annuler »"},
      {"annuler", "rangement, annulation : Err(\"Rien à annuler.\")"},
      {"essai beat",
       "rangement, essai sur beat : Ok(Bilan { deplaces: 1, en_place: 0, jetes: 0, en_attente_de_live: [], ambigus: "
       "[], erreurs: [], plan: [] })\n"},
      {"essai beat",
       "rangement, essai sur beat : Ok(Bilan { deplaces: 0, en_place: 1, jetes: 0, en_attente_de_live: [], ambigus: "
       "[], erreurs: [], plan: [] })\n"},
  };
  for (const auto& c : cas) {
    // The journal grows from case to case, so each one is measured against the count just before
    // it.
    const auto avant = lignes(c.ligne);
    ecrire(donnees() / NOM_COMMANDE, c.texte);
    attendre(commande(*app));
    EXPECT_EQ(lignes(c.ligne), avant + 1) << c.texte << "\n" << journal_appli();
    EXPECT_FALSE(fs::exists(donnees() / NOM_COMMANDE)) << c.texte;
    EXPECT_EQ(lire(donnees() / "rangement-commande.fait"), c.texte);
    // Run again without a new file, the same command must leave no second line.
    attendre(commande(*app));
    EXPECT_EQ(lignes(c.ligne), avant + 1) << c.texte;
  }
  EXPECT_TRUE(fs::exists(vers));
  // Two followed folders: a line for each, the second without the project.
  EXPECT_EQ(lignes("rangement, essai sur beat : Ok(Bilan { deplaces: 0, en_place: 0, jetes: 0"), 2u);
  // The marker held the version: no pass asked the site anything.
  EXPECT_EQ(lignes("proposé"), 0u);
}

TEST_F(Propositions, LeMarqueurDeVersion) {
  // White space around the version: nothing is done, not even a read of the site.
  ecrire(marqueur(), "  " + std::string(construction::version) + "\n");
  // Pins the version as text, so this line and the marker check near the end have to change
  // together with the constant.
  EXPECT_STREQ(construction::version, "1.6.12");
  d->vider_journal();
  attendre(passe(*app));
  attendre(boucle_version(*app));
  // An empty request log of the test service shows that neither the pass nor the loop asked the
  // site for anything.
  EXPECT_TRUE(d->journal().empty());

  // Network down: the error is logged and the marker stays unwritten.
  fs::remove(marqueur());
  reseau::perdu(*app);
  attendre(passe(*app));
  EXPECT_EQ(lignes("rangement : Pas de réseau. Le rangement se refera au retour.\n"), 1u);
  EXPECT_FALSE(fs::exists(marqueur()));

  // The loop retries every 300 s, 288 times at most.
  auto fin = asio::co_spawn(app->executeur(), boucle_version(*app), asio::use_future);
  for (int tour = 1; tour <= TOURS_MAX; ++tour) {
    // Advancing before the loop has begun its wait would start that wait at a later time and upset
    // the count, so the test waits until one coroutine is asleep.
    ASSERT_TRUE(essai::attendre([&] { return horloge->coroutines_en_attente() == 1; })) << tour;
    // Stopping at 299 s and then adding 1 s pins the delay: in the first round the count is still
    // 1 before the last second and 2 after it.
    horloge->avancer(299s);
    EXPECT_EQ(lignes("rangement : Pas de réseau."), static_cast<std::size_t>(tour)) << tour;
    horloge->avancer(1s);
    ASSERT_TRUE(essai::attendre([&] { return lignes("rangement : Pas de réseau.") == static_cast<std::size_t>(tour + 1); }))
        << tour;
  }
  // The loop ends by itself after its last round, with the marker still missing.
  ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
  // One error from the direct pass above and 288 from the loop make 289.
  EXPECT_EQ(lignes("rangement : Pas de réseau."), 289u);

  // Back online with no followed folder: the pass writes the marker, the loop ends at once.
  reseau::revenu(*app);
  fs::remove(donnees() / fmt::format("miroir-{}.json", ORG));
  attendre(passe(*app));
  EXPECT_EQ(lire(marqueur()), "1.6.12");
  // The clock is not advanced here, so this call returns only because the marker is read before
  // the wait.
  attendre(boucle_version(*app));
}

}  // namespace
}  // namespace vrix::rangement
