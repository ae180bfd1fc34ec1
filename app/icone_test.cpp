/*
 * Drives the tray menu of a running application and checks what each choice changes. The fixture
 * tests start the application with `lancer`, mostly pick entries by window label and id, then read
 * the outcome back from the desktop `bureau`, the journal or the data folder. An empty label
 * stands for the tray, "principale" for the main window's menubar. Choices are handled on the main
 * thread, so `choisir` makes a round there before anything is checked; slower effects are awaited
 * with `attendre`. One plain test calls `fichiers_choisis` without starting the application.
 */
#include "app/icone.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "app/maj.hpp"
#include "base/adresses.hpp"
#include "envois/depots.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "noyau/icone.hpp"
#include "pont/pont.hpp"
#include "tests/attendre.hpp"
#include "tests/demarrage.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using plateforme::Choisi;
using plateforme::ElementMenu;

class Icone : public essai::Demarrage {
 protected:
  void TearDown() override {
    Demarrage::TearDown();
    // The flag is global to the process and outlives a test: left true, it would carry a pause
    // over into the next one. It is reset last, so nothing done in the base teardown has the final
    // word.
    envois::suspendu.store(false);
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  // Counts every occurrence, overlapping ones too, as the search resumes one character further on:
  // "aa" is found twice in "aaa".
  std::size_t au_journal(std::string_view texte) {
    const std::string j = journal();
    std::size_t n = 0;
    for (auto p = j.find(texte); p != std::string::npos; p = j.find(texte, p + 1)) ++n;
    return n;
  }
  // The user's choice, once the main thread has handled it.
  void choisir(const std::string& fenetre, const std::string& id) {
    bureau->choisir_menu(fenetre, id);
    // An empty round on the main thread: once it is over, the choice queued before it has been
    // handled and its effects can be read.
    bureau->executer_sur_principal([] {});
  }
  // A missing entry gives nullopt, which equals no string, so the comparison fails instead of
  // passing for an empty text.
  std::optional<std::string> texte(const std::string& id) {
    for (const auto& e : bureau->menu_vu("")) {
      if (e.id == id) return e.texte;
    }
    return std::nullopt;
  }
  std::size_t depots_annonces() {
    std::size_t n = 0;
    // `==` binds tighter than `+=`, so an event adds 1 when its name matches and 0 otherwise.
    for (const auto& [nom, charge] : bureau->evenements_emis()) n += nom == depots::EVENEMENT;
    return n;
  }
  // The picker the tray opened, answered as the user does.
  void repondre_au_choix(std::optional<std::vector<Choisi>> choisis) {
    // The picker may open a little after the choice, hence the wait. A failed ASSERT leaves this
    // helper only; the calling test goes on.
    ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
    auto d = bureau->dialogue_ouvert();
    ASSERT_TRUE(d->choix);
    EXPECT_EQ(d->choix->titre, "Quels fichiers déposer dans VRIX ?");
    EXPECT_TRUE(d->choix->plusieurs);
    EXPECT_FALSE(d->choix->dossier);
    bureau->repondre_choix(std::move(choisis));
    // Without this wait, a second call could find the dialog just answered and take it for the
    // next one.
    ASSERT_TRUE(essai::attendre([&] { return !bureau->dialogue_ouvert().has_value(); }));
  }
};

TEST_F(Icone, LeMenuDeDixEntreesEtLIcone) {
  lancer();
  // Holds just the fields to compare, so that one `==` on the vectors checks the texts, the kinds
  // and the order of the whole menu.
  struct Vu {
    ElementMenu::Genre genre;
    std::string id;
    std::string texte;
    bool operator==(const Vu&) const = default;
  };
  using G = ElementMenu::Genre;
  // The status task's first tick replaces the first line and the icon's title at once.
  auto ligne = [&] {
    for (const auto& e : bureau->menu_vu("")) {
      if (e.id == "etat-synchro") return e.texte;
    }
    // A missing entry ends the wait below as well, but the comparison with `attendus` then fails.
    return std::string();
  };
  ASSERT_TRUE(essai::attendre([&] { return ligne() != "Synchro : …"; }));
  // The wording of the status isn't fixed here: the text read now serves as the expected first
  // line and as the expected icon title.
  const std::string etat = ligne();
  std::vector<Vu> vus;
  for (const auto& e : bureau->menu_vu("")) {
    EXPECT_TRUE(e.actif) << e.id;
    EXPECT_TRUE(e.raccourci.empty()) << e.id;
    vus.push_back({e.genre, e.id, e.texte});
  }
  const std::vector<Vu> attendus = {
      {G::Action, "etat-synchro", etat},
      {G::Separateur, "", ""},
      {G::Action, "deposer", "Importer un dossier…"},
      {G::Action, "ouvrir", "Ouvrir VRIX"},
      {G::Action, "suspendre", "Suspendre les envois"},
      {G::Action, "maj-chercher", "Rechercher les mises à jour…"},
      {G::Separateur, "", ""},
      {G::Action, "desinstaller", "Désinstaller VRIX…"},
      {G::Separateur, "", ""},
      {G::Action, "quitter", "Quitter VRIX"},
  };
  EXPECT_EQ(vus, attendus);
  auto icone = bureau->icone("vrix");
  ASSERT_NE(icone, nullptr);
  EXPECT_TRUE(essai::attendre([&] { return icone->titre() == etat; })) << icone->titre();
  // Both "maj-chercher" items, the tray's and the menubar's, for the update check.
  auto entrees = app->etat<EntreesMaj>().copie().entrees;
  ASSERT_EQ(entrees.size(), 2u);
  EXPECT_NE(entrees[0].menu, entrees[1].menu);
  for (const auto& e : entrees) {
    EXPECT_EQ(e.id, "maj-chercher");
    EXPECT_TRUE(e.menu->element("maj-chercher"));
  }
}

TEST_F(Icone, SuspendreDeuxFoisPuisLaPageDuPont) {
  lancer();
  const fs::path marqueur = donnees() / "envois-suspendus";
  // The first choice sets the flag, writes "1" to the marker file, turns the label round and adds
  // a journal line. The second clears the flag, removes the file and turns the label back.
  choisir("", "suspendre");
  EXPECT_TRUE(envois::suspendu.load());
  EXPECT_EQ(lire(marqueur), "1");
  EXPECT_EQ(texte("suspendre"), "Reprendre les envois");
  EXPECT_EQ(au_journal("envois suspendus\n"), 1u);

  choisir("", "suspendre");
  EXPECT_FALSE(envois::suspendu.load());
  EXPECT_FALSE(fs::exists(marqueur));
  EXPECT_EQ(texte("suspendre"), "Suspendre les envois");
  EXPECT_EQ(au_journal("envois repris\n"), 1u);

  // What the bridge's pause routes call reaches the same item.
  texte_suspendre(*app, true);
  EXPECT_EQ(texte("suspendre"), "Reprendre les envois");
}

// The page's pause and resume reach the tray item of the running application.
TEST_F(Icone, LesRoutesDePauseChangentLEntree) {
  lancer();
  const auto demander = [&](std::string chemin) {
    plateforme::RequeteSchema r;
    r.methode = "POST";
    r.adresse = "vrix-bureau://localhost/" + chemin;
    r.entetes.emplace_back("Origin", app->reglages().site);
    // The route runs on the application's executor while this thread blocks in `get`, which would
    // also rethrow an exception from the coroutine.
    return asio::co_spawn(app->executeur(), pont::repondre(*app, std::move(r)), asio::use_future).get();
  };
  EXPECT_EQ(demander("envois/pause").corps, R"({"suspendu":true})");
  // The answer alone doesn't prove that the menu has changed; this round lets work already queued
  // on the main thread run first.
  bureau->executer_sur_principal([] {});
  EXPECT_EQ(texte("suspendre"), "Reprendre les envois");
  EXPECT_EQ(demander("envois/reprise").corps, R"({"suspendu":false})");
  bureau->executer_sur_principal([] {});
  EXPECT_EQ(texte("suspendre"), "Suspendre les envois");
}

TEST_F(Icone, UnDemarrageAvecLeMarqueurOffreDeReprendre) {
  // Written before `lancer`, since the marker carries a pause from one run to the next.
  ecrire(donnees() / "envois-suspendus", "1");
  lancer();
  EXPECT_EQ(texte("suspendre"), "Reprendre les envois");
  // One choice has to resume: had only the label been restored and not the flag, the same choice
  // would pause instead.
  choisir("", "suspendre");
  EXPECT_FALSE(envois::suspendu.load());
  EXPECT_EQ(texte("suspendre"), "Suspendre les envois");
}

TEST_F(Icone, LeChoixAnnuleNeFaitRienDeuxFichiersFontUnDepot) {
  lancer();
  ecrire(racine / "a.wav", "RIFFa");
  ecrire(racine / "b.wav", "RIFFbb");
  const auto avant = bureau->compteurs("principale");

  choisir("", "deposer");
  repondre_au_choix(std::nullopt);
  // The same picker from the menubar, with two files: one of them as a local address.
  choisir("principale", "importer");
  repondre_au_choix(std::vector<Choisi>{{.chemin = racine / "a.wav"},
                                        {.adresse = "file://localhost" + adresses::de_fichier(racine / "b.wav").substr(7)}});
  // The deposit waits until 8 s after launch.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  // A waiter is known to be on the test clock by now, so this step of 8 s reaches it.
  horloge->avancer(8s);
  auto depot = attendre_evenement("principale", std::string(depots::EVENEMENT));
  ASSERT_TRUE(depot);
  ASSERT_EQ((*depot)["fichiers"].size(), 2u);
  EXPECT_EQ((*depot)["fichiers"][0]["nom"], "a.wav");
  EXPECT_EQ((*depot)["fichiers"][1]["nom"], "b.wav");
  EXPECT_EQ(depots_annonces(), 1u);
  // Brought forward once: the cancelled picker did nothing.
  const auto apres = bureau->compteurs("principale");
  EXPECT_EQ(apres.montrer, avant.montrer + 1);
  EXPECT_GE(apres.focaliser, avant.focaliser + 1);
}

// The order is kept. A path is taken as it is; a file address counts with no host or with
// "localhost", and is percent-decoded, so "b%20c.wav" gives "b c.wav". The https address and the
// one naming another machine are left out without an error.
TEST(FichiersChoisis, SeulsLesFichiersDeCetteMachine) {
  const std::vector<Choisi> choisis = {
      {.chemin = "/sons/a.wav"},
      {.adresse = "file://localhost/sons/b%20c.wav"},
      {.adresse = "file:///sons/d.wav"},
      {.adresse = "https://vrix.test/e.wav"},
      {.adresse = "file://autre-machine/f.wav"},
      {.adresse = ""},
  };
  EXPECT_EQ(fichiers_choisis(choisis), (std::vector<fs::path>{"/sons/a.wav", "/sons/b c.wav", "/sons/d.wav"}));
}

TEST_F(Icone, LePanneauEstBatiUneFoisPuisMontre) {
  lancer();
  choisir("", "etat-synchro");
  auto o = bureau->options("envois");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->adresse, "vrix-local://localhost/index.html");
  EXPECT_EQ(o->titre, "VRIX, ce Mac");
  EXPECT_EQ(std::tuple(o->largeur, o->hauteur, o->largeur_min, o->hauteur_min), std::tuple(520, 620, 420, 380));
  EXPECT_TRUE(o->sombre);
  EXPECT_EQ(au_journal("fenêtre « envois » : matériau macOS refusé (aucun matériau de fenêtre sur ce système), "
                       "fond opaque gardé\n"),
            1u)
      << journal();
  EXPECT_TRUE(bureau->scripts_evalues("envois").empty());

  bureau->fenetre("envois")->cacher();
  // Taken after hiding, so the two openings below must add exactly 2 to both counters, without a
  // second window or a reload.
  const auto avant = bureau->compteurs("envois");
  choisir("", "etat-synchro");
  // The menubar's "Ce Mac" opens the same panel.
  choisir("principale", "ancien-panneau");
  const auto apres = bureau->compteurs("envois");
  EXPECT_EQ(std::ranges::count(bureau->fenetres_creees(), "envois"), 1);
  EXPECT_EQ(apres.montrer, avant.montrer + 2);
  EXPECT_EQ(apres.focaliser, avant.focaliser + 2);
  EXPECT_EQ(apres.rechargements, 0);
  EXPECT_TRUE(bureau->fenetre("envois")->visible());
  // Still 1 after three openings: the material is asked for when the window is built, not when it
  // is shown again.
  EXPECT_EQ(au_journal("matériau macOS refusé"), 1u);
}

TEST_F(Icone, OuvrirSansFenetrePrincipaleNeFaitRien) {
  lancer();
  bureau->detruire("principale");
  choisir("", "ouvrir");
  EXPECT_EQ(bureau->fenetre("principale"), nullptr);
  // The window built at launch still counts after its destruction, so 1 means that none was built
  // again.
  EXPECT_EQ(std::ranges::count(bureau->fenetres_creees(), "principale"), 1);
}

TEST_F(Icone, OuvrirMontreLaPrincipaleQuUnEtatEnregistreGardaitCachee) {
  // Saved before the launch with "visible" false, which leaves the window built but hidden until
  // "ouvrir" shows it.
  const auto etat = nlohmann::json{{"x", 10}, {"y", 10}, {"largeur", 1280}, {"hauteur", 820}, {"maximisee", false},
                                   {"visible", false}, {"decoree", true}, {"plein_ecran", false}};
  ecrire(donnees() / ".window-state.json", nlohmann::json{{"principale", etat}}.dump());
  lancer();
  auto p = bureau->fenetre("principale");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->visible());
  choisir("", "ouvrir");
  EXPECT_TRUE(p->visible());
  EXPECT_TRUE(essai::attendre([&] { return p->a_le_focus(); }));
}

TEST_F(Icone, QuitterFinitLaBoucleAvecZero) {
  lancer();
  // No main-thread round after this: the loop ends.
  bureau->choisir_menu("", "quitter");
  // The join returns once the loop's thread has ended, so `code` is read after its last write.
  fil.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::main
