/*
 * Checks the zoom arithmetic alone, then the menubar in a started application with a test desktop.
 * The tests choose items as a user would, from the tray or from a window's menu, then look at the
 * effects: scripts run, zoom factors, addresses, visible windows. Each choice is followed by an
 * empty task on the main thread, so the effects can be read straight away. Which window has the
 * focus decides where page actions land, so several tests hide or open windows first.
 */
#include "app/menus.hpp"

#include <gtest/gtest.h>

#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "tests/attendre.hpp"
#include "tests/demarrage.hpp"

namespace vrix::main {
namespace {

using plateforme::ElementMenu;
using plateforme::Standard;

// Covers plain steps both ways, the two bounds, a step that lands exactly on each of them, and
// resets from a changed and an unchanged factor.
TEST(ZoomApres, UnPasUneDecimaleDansLesBornes) {
  struct Cas {
    double actuel;
    int sens;
    double attendu;
  };
  const Cas cas[] = {
      {1, 1, 1.1},   {1.1, 1, 1.2},  {1.2, 1, 1.3},  {1, -1, 0.9},   {2.9, 1, 3},   {3, 1, 3},
      {0.6, -1, 0.5}, {0.5, -1, 0.5}, {2.5, 0, 1},    {1, 0, 1},      {0.7, -1, 0.6},
  };
  // Exact equality of doubles holds here because a result is a whole number divided by 10, or a
  // bound, which gives the same double as the literal.
  for (const auto& c : cas) EXPECT_EQ(zoom_apres(c.actuel, c.sens), c.attendu) << c.actuel << " " << c.sens;
}

class Barre : public essai::Demarrage {
 protected:
  void TearDown() override {
    Demarrage::TearDown();
    // The pause flag is global to the process; left set, it would carry over into the next test.
    envois::suspendu.store(false);
  }
  // An empty window name chooses from the tray's menu, a label from that window's menubar.
  void choisir(const std::string& fenetre, const std::string& id) {
    bureau->choisir_menu(fenetre, id);
    // The empty task waits its turn on the main thread, so the handlers of the choice have run by
    // the time this returns.
    bureau->executer_sur_principal([] {});
  }
  // The window must exist: the pointer is not tested.
  double zoom(const std::string& label) { return bureau->fenetre(label)->zoom(); }
};

TEST_F(Barre, SixMenusEtLeursRaccourcis) {
  lancer();
  auto vu = bureau->menu_vu("principale");
  std::vector<std::string> titres;
  std::vector<std::pair<std::string, std::string>> identifies;
  std::vector<Standard> standards;
  for (const auto& m : vu) {
    titres.push_back(m.texte);
    // Goes one level down, which is as deep as the menubar nests. Actions and standard items are
    // gathered in two separate lists, each in display order; separators go into neither.
    for (const auto& e : m.elements) {
      EXPECT_TRUE(e.actif) << e.texte;
      if (e.genre == ElementMenu::Genre::Action) identifies.emplace_back(e.id, e.raccourci);
      if (e.genre == ElementMenu::Genre::Systeme) standards.push_back(e.standard);
    }
  }
  EXPECT_EQ(titres, (std::vector<std::string>{"VRIX", "Fichier", "Édition", "Présentation", "Fenêtre", "Aide"}));
  EXPECT_EQ(identifies, (std::vector<std::pair<std::string, std::string>>{
                            {"maj-chercher", ""},
                            {"reglages", "CmdOrCtrl+,"},
                            {"importer", "CmdOrCtrl+O"},
                            {"precedent", "CmdOrCtrl+["},
                            {"suivant", "CmdOrCtrl+]"},
                            {"recharger", "CmdOrCtrl+R"},
                            {"zoom-normal", "CmdOrCtrl+0"},
                            {"zoom-plus", "CmdOrCtrl+Plus"},
                            {"zoom-moins", "CmdOrCtrl+-"},
                            {"fenetre-principale", "CmdOrCtrl+1"},
                            {"ancien-panneau", ""},
                            {"aide", ""},
                        }));
  EXPECT_EQ(standards, (std::vector<Standard>{Standard::APropos, Standard::Quitter, Standard::FermerFenetre,
                                              Standard::Annuler, Standard::Retablir, Standard::Couper,
                                              Standard::Copier, Standard::Coller, Standard::ToutSelectionner,
                                              Standard::PleinEcran, Standard::Reduire, Standard::Zoom}));
  EXPECT_EQ(vu[0].elements[0].texte, "À propos de VRIX");
}

// Each handler takes every event and acts only on its own items: one picker
// per choice, whichever menu it came from.
TEST_F(Barre, ChaqueEvenementAtteintLesDeuxGestionnaires) {
  lancer();
  std::vector<std::string> vus;
  // Added after the start-up as one more observer: the application's own handlers stay in place,
  // as the pause and the zoom below show.
  bureau->sur_menu([&](const std::string& id) { vus.push_back(id); });
  choisir("", "suspendre");
  EXPECT_TRUE(envois::suspendu.load());
  choisir("principale", "zoom-plus");
  EXPECT_EQ(zoom("principale"), 1.1);
  choisir("principale", "precedent");
  choisir("", "ouvrir");
  // The observer sees the tray's choices and the menubar's in one list, in the order they were
  // made.
  EXPECT_EQ(vus, (std::vector<std::string>{"suspendre", "zoom-plus", "precedent", "ouvrir"}));
  EXPECT_EQ(bureau->scripts_evalues("principale").back(), "history.back()");
  // The tray's pause and the menubar's zoom each happened once.
  EXPECT_TRUE(envois::suspendu.load());
  // A zoom step handled twice would read 1.2 here.
  EXPECT_EQ(zoom("principale"), 1.1);

  choisir("", "deposer");
  // The picker may open after the main thread has finished the choice, so the test polls for it.
  ASSERT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
  // An empty answer stands for a cancelled choice; the dialog must then close and no other may
  // stay open.
  bureau->repondre_choix(std::nullopt);
  ASSERT_TRUE(essai::attendre([&] { return !bureau->dialogue_ouvert().has_value(); }));
}

TEST_F(Barre, ZoomParFenetreAvecSesBornes) {
  lancer();
  std::vector<double> suite;
  for (int i = 0; i < 3; ++i) {
    choisir("principale", "zoom-plus");
    suite.push_back(zoom("principale"));
  }
  EXPECT_EQ(suite, (std::vector<double>{1.1, 1.2, 1.3}));
  // From 1.3 the upper bound is 17 steps away, so the last three of these steps push against it.
  for (int i = 0; i < 20; ++i) choisir("principale", "zoom-plus");
  EXPECT_EQ(zoom("principale"), 3);
  // From 3 down to 0.5 takes 25 steps; the other five must leave the factor at the bound.
  for (int i = 0; i < 30; ++i) choisir("principale", "zoom-moins");
  EXPECT_EQ(zoom("principale"), 0.5);
  choisir("principale", "zoom-normal");
  EXPECT_EQ(zoom("principale"), 1);

  // The panel, focused, keeps its own factor; "zoom-normal" on a window never zoomed gives 1.
  choisir("", "etat-synchro");
  choisir("envois", "zoom-normal");
  EXPECT_EQ(zoom("envois"), 1);
  choisir("envois", "zoom-moins");
  EXPECT_EQ(zoom("envois"), 0.9);
  // The steps on the panel must not have touched the main window's entry.
  EXPECT_EQ(zoom("principale"), 1);
}

TEST_F(Barre, LaFenetreViseeDesActionsDePage) {
  lancer();
  auto principale = bureau->fenetre("principale");
  choisir("", "etat-synchro");
  auto panneau = bureau->fenetre("envois");
  // The panel focused, the main window not.
  principale->cacher();
  // A precondition of what follows: without the focus on the panel, the main window would be the
  // target.
  ASSERT_TRUE(panneau->a_le_focus());
  EXPECT_EQ(fenetre_visee(*app), panneau);
  choisir("envois", "precedent");
  EXPECT_EQ(bureau->scripts_evalues("envois"), (std::vector<std::string>{"history.back()"}));
  EXPECT_TRUE(bureau->scripts_evalues("principale").empty());

  // None focused: the main window.
  panneau->cacher();
  // The choice comes from the panel's menu, yet the script must run in the main window: the focus
  // counts, not the menu's origin.
  choisir("envois", "suivant");
  choisir("envois", "recharger");
  EXPECT_EQ(bureau->scripts_evalues("principale"), (std::vector<std::string>{"history.forward()", "location.reload()"}));

  // No main window and none focused: nothing.
  bureau->detruire("principale");
  // Lets the main thread finish destroying the window before the lookup.
  bureau->executer_sur_principal([] {});
  EXPECT_EQ(fenetre_visee(*app), nullptr);
  choisir("envois", "precedent");
  choisir("envois", "zoom-plus");
  // The list still holds only the earlier "history.back()" and the zoom is still 1: both choices
  // were dropped, although the hidden panel still exists.
  EXPECT_EQ(bureau->scripts_evalues("envois"), (std::vector<std::string>{"history.back()"}));
  EXPECT_EQ(zoom("envois"), 1);
}

TEST_F(Barre, PagesDuSiteDansLaFenetrePrincipale) {
  lancer();
  auto p = bureau->fenetre("principale");
  const std::pair<std::string, std::string> cas[] = {
      {"reglages", "/app/account#app-de-bureau"},
      {"aide", "/desktop"},
  };
  for (const auto& [id, chemin] : cas) {
    // Hidden before each choice, so being visible afterwards proves that the handler showed it.
    p->cacher();
    choisir("principale", id);
    // The expected address is built from the site in the settings, which the handler must use as
    // well.
    EXPECT_EQ(p->adresse(), app->reglages().site + chemin) << id;
    EXPECT_TRUE(p->visible()) << id;
  }
  p->cacher();
  choisir("principale", "fenetre-principale");
  EXPECT_TRUE(p->visible());
}

TEST_F(Barre, LeQuitterStandardFinitAvecZero) {
  lancer();
  // A standard item is chosen by its kind, as it has no id to pass to `choisir`.
  bureau->choisir_standard("principale", Standard::Quitter);
  // The application's thread must end by itself; the join also makes `code` ready to read.
  fil.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::main
