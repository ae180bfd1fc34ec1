/*
 * Checks which banners reach the desktop, which slot each answer lands in, and what the status and
 * the request report when the server answers, fails or stays silent. The desktop and the clock are
 * the test fixture's: `bureau` notes the posted notifications and can be made mute or failing, and
 * `horloge` is advanced by hand. The centre is decided at its first use and kept, so each test
 * sets the bundle and any start failure before its first post. Coroutines run on the application's
 * runtime while the test thread waits on their future.
 */
#include "pont/bannieres.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/use_future.hpp>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::bannieres {
namespace {

using namespace std::chrono_literals;

// The awaitable on the application's runtime; the caller waits for its end.
template <class T>
std::future<T> lancer(Appli& app, asio::awaitable<T> a) {
  // An exception leaving the coroutine is stored in the future and rethrown by `get`, so it fails
  // the test instead of being lost.
  return asio::co_spawn(app.executeur(), std::move(a), asio::use_future);
}

// The application runs from a bundle of its own, its three slots note what
// reaches them.
class Bannieres : public essai::AppliEssai {
 protected:
  // The bundle must be registered before anything calls `centre`, whose first result holds for the
  // application's life. Filling the slots decides nothing, so it can come after.
  void SetUp() override {
    essai::AppliEssai::SetUp();
    app->gerer(Paquet{racine / "Vrix.app"});
    ASSERT_TRUE(action_clic(*app).remplir([this](const std::string& t) { recus.push_back("clic " + t); }));
    ASSERT_TRUE(action_publier(*app).remplir([this](const std::string& t) { recus.push_back("publier " + t); }));
    ASSERT_TRUE(action_annuler(*app).remplir([this](const std::string& t) { recus.push_back("annuler " + t); }));
  }

  // The user answers the banner; its answer comes back on the main thread.
  void repondre(std::size_t index, const std::string& action) {
    // Tests read `recus` as soon as this returns, so the answer must have run by then; the empty
    // task is sent to the main thread after it for that. `index` counts the banners in posting
    // order, from 0.
    bureau->servir_pendant([&] {
      bureau->repondre_notification(index, action);
      bureau->executer_sur_principal([] {});
    });
  }

  std::string journal() { return lire(donnees() / "journal.txt"); }

  // One entry for each call that reaches a slot: the slot's name, a space, then the value it was
  // given.
  std::vector<std::string> recus;
};

// The same checks serve both ways of having no centre: no bundle, and notifications that do not
// start.
class SansCentre : public essai::AppliEssai {
 protected:
  void verifier() {
    EXPECT_FALSE(centre(*app));
    EXPECT_FALSE(poser(*app, "Titre", "Corps", "/app"));
    EXPECT_FALSE(poser_contenu(*app, {"Titre"}));
    EXPECT_EQ(lancer(*app, etat_autorisation(*app)).get(), "hors paquet");
    lancer(*app, demander_autorisation(*app)).get();
    // Both halves read the same because neither coroutine gets as far as calling the server.
    EXPECT_NE(lire(donnees() / "journal.txt")
                  .find("autorisation des bannières : demande → hors paquet ; état → hors paquet\n"),
              std::string::npos);
    // Lifts the failure that one of the tests sets before the list is read. The centre was already
    // decided as absent above, so this does not bring it back.
    bureau->echouer_notifications(std::nullopt);
    EXPECT_TRUE(bureau->notifications().empty());
  }
};

// This test program does not run from a bundle.
TEST_F(SansCentre, HorsDuPaquetRienNEstPose) { verifier(); }

// Here the bundle exists, so the failed start alone rules the centre out. The failure has to be
// set before `verifier`, which makes the first call to `centre`.
TEST_F(SansCentre, LeServeurNeDemarrePasRienNEstPose) {
  app->gerer(Paquet{racine / "Vrix.app"});
  bureau->echouer_notifications("pas de bus");
  verifier();
}

TEST_F(Bannieres, SansCorpsNiLienLeClicNeFaitRien) {
  const auto a = poser_contenu(*app, {"Titre seul"});
  ASSERT_TRUE(poser(*app, "Place basse", "14 Go libres", "/app/reglages"));
  const auto b = poser_contenu(*app, {"Autre"});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(texte::est_uuid(*a)) << *a;
  // The version digit of a UUID's text: 8 characters, a dash, 4 characters and a dash take indexes
  // 0 to 13, so it stands at 14.
  EXPECT_EQ(a->at(14), '4');
  EXPECT_NE(*a, *b);
  auto n = bureau->notifications();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].titre, "Titre seul");
  EXPECT_EQ(n[0].corps, "");
  EXPECT_TRUE(n[0].actions.empty());
  EXPECT_EQ(n[1].corps, "14 Go libres");
  EXPECT_TRUE(n[1].actions.empty());
  // "default" is neither button's action, so it counts as a click; this banner has no "lien" and
  // `reponse` returns before it reads the slot.
  repondre(0, "default");
  EXPECT_TRUE(recus.empty());
  repondre(1, "default");
  EXPECT_EQ(recus, std::vector<std::string>{"clic /app/reglages"});
}

// An export's key is its banner's request identifier: one identifier for both.
TEST_F(Bannieres, LIdentifiantDonneEstCeluiDeLaDemande) {
  // The key is used twice, as identifier and as the "annuler" value. The slot receives the value,
  // while the identifier only finds the banner's `infos` again.
  const std::string cle = "0e0e0000-0000-4000-8000-0000000000aa";
  declarer_categories(*app);
  EXPECT_EQ(poser_contenu(*app, {.titre = "Mix ajouté à Ballade",
                                 .infos = {{"annuler", cle}},
                                 .categorie = std::string(CATEGORIE_EXPORT),
                                 .identifiant = cle}),
            cle);
  repondre(0, "annuler");
  EXPECT_EQ(recus, std::vector<std::string>{"annuler " + cle});
}

TEST_F(Bannieres, ExportLeClicNeFaitRienPublierEtAnnulerPortentLaValeur) {
  // Before the category is declared the server gets no buttons.
  ASSERT_TRUE(poser_contenu(*app, {"Export prêt", "", {{"annuler", "exp-0"}}, std::string(CATEGORIE_EXPORT)}));
  // The flag is read while a banner is being built, so the one already posted keeps its empty list
  // of actions.
  declarer_categories(*app);
  ASSERT_TRUE(poser_contenu(*app, {"Export prêt", "mix.wav", {{"annuler", "exp-1"}}, std::string(CATEGORIE_EXPORT)}));
  auto n = bureau->notifications();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_TRUE(n[0].actions.empty());
  using Actions = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(n[1].actions, (Actions{{"publier", "Publier"}, {"annuler", "Annuler"}}));
  // The banner carries "annuler" but no "lien", so a click on its body has nothing to pass on and
  // must not act as a button.
  repondre(1, "default");
  EXPECT_TRUE(recus.empty());
  repondre(1, "publier");
  repondre(1, "annuler");
  EXPECT_EQ(recus, (std::vector<std::string>{"publier exp-1", "annuler exp-1"}));
}

// Calls `reponse` directly, with no banner posted. Case and trailing spaces count: "Publier" and
// "publier " are clicks. An exact button action whose value is missing stops there and does not
// fall back to the link.
TEST_F(Bannieres, SeulesLesActionsExactesVontAuxBoutons) {
  const Infos tout{{"lien", "/app/p"}, {"annuler", "exp"}};
  const struct {
    std::string action;
    Infos infos;
    std::vector<std::string> attendu;
  } cas[] = {
      {"publier", tout, {"publier exp"}},
      {"annuler", tout, {"annuler exp"}},
      {"Publier", tout, {"clic /app/p"}},
      {"publier ", tout, {"clic /app/p"}},
      {"annule", tout, {"clic /app/p"}},
      {"default", tout, {"clic /app/p"}},
      {"publier", {{"lien", "/app/p"}}, {}},
      {"default", {{"annuler", "exp"}}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cas) {
    recus.clear();
    reponse(*app, c.action, c.infos);
    EXPECT_EQ(recus, c.attendu) << "« " << c.action << " »";
  }
}

// `SetUp` already filled the slot, so the second filling is refused and the click still reaches
// the first function.
TEST_F(Bannieres, LesEmplacementsNeSeRemplissentQuUneFois) {
  EXPECT_FALSE(action_clic(*app).remplir([](const std::string&) {}));
  reponse(*app, "default", {{"lien", "/x"}});
  EXPECT_EQ(recus, std::vector<std::string>{"clic /x"});
}

TEST_F(Bannieres, ServeurMuetSansReponseApresTroisSecondesLaPoseNAttendPas) {
  bureau->serveur_muet(true);
  auto etat = lancer(*app, etat_autorisation(*app));
  // The delay must be pending before the clock moves, so that the 3 s are counted from the start
  // of the wait.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  // Posting goes on while the status waits.
  EXPECT_TRUE(poser(*app, "Pendant l'attente"));
  EXPECT_EQ(bureau->notifications().size(), 1u);
  // One millisecond short of the limit the status is still open; 2999 ms + 1 ms makes the 3 s that
  // end it.
  horloge->avancer(2999ms);
  EXPECT_EQ(etat.wait_for(0s), std::future_status::timeout);
  horloge->avancer(1ms);
  EXPECT_EQ(etat.get(), "sans réponse");
  // Lets the call still held on the blocking pool end. Its late answer finds the continuation
  // already taken by the delay and is dropped.
  bureau->serveur_muet(false);
}

TEST_F(Bannieres, ServeurQuiRepondAccordeeErreurDuBusSansReponse) {
  EXPECT_EQ(lancer(*app, etat_autorisation(*app)).get(), "accordée");
  lancer(*app, demander_autorisation(*app)).get();
  EXPECT_NE(journal().find("autorisation des bannières : demande → accordée = true ; état → accordée\n"),
            std::string::npos);
  // The bus's error answers at once, with no wait on the clock.
  bureau->echouer_notifications("le bus s'en va");
  // The centre was decided before the failure, so the result is "sans réponse" and not "hors
  // paquet". The bus's error arrives as false, which the request journals as such and the status
  // folds into no answer.
  EXPECT_EQ(lancer(*app, etat_autorisation(*app)).get(), "sans réponse");
  lancer(*app, demander_autorisation(*app)).get();
  EXPECT_NE(journal().find("autorisation des bannières : demande → accordée = false ; état → sans réponse\n"),
            std::string::npos);
}

// The two waits follow one another: the status starts its own 3 s only once the request's 5 s have
// run out. A single advance of 8 s could therefore not stand for both, hence the second wait for a
// pending delay.
TEST_F(Bannieres, DemandeMuetteCinqSecondesPuisTroisPourLEtat) {
  bureau->serveur_muet(true);
  auto fini = lancer(*app, demander_autorisation(*app));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  horloge->avancer(5s);
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  EXPECT_EQ(fini.wait_for(0s), std::future_status::timeout);
  horloge->avancer(3s);
  fini.get();
  EXPECT_NE(journal().find("autorisation des bannières : demande → sans réponse en cinq secondes ; état → "
                           "sans réponse\n"),
            std::string::npos);
  bureau->serveur_muet(false);
}

}  // namespace
}  // namespace vrix::bannieres
