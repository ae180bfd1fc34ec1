#include <gtest/gtest.h>

#include <thread>

#include "noyau/lancement.hpp"
#include "pont/alertes.hpp"
#include "service/cle.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/double/temps_reel.hpp"
#include "tests/session_double.hpp"

namespace vrix::alertes {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class TacheAlertes : public essai::SessionDouble {
 protected:
  void TearDown() override {
    main::FOCUS_PRINCIPALE = false;
    SessionDouble::TearDown();
  }

  void lancer(std::optional<std::string> marqueur) {
    app->gerer(Alertes{std::move(marqueur), {}, false, {}});
    app->lancer("alertes::tache", alertes::tache(*app));
  }
  // The key the application keeps, made wrong: the service answers 401 and
  // refuses the channel's upgrade.
  void fausser_cle() {
    app->etat<config::Cle>().avec([&](config::Cle& c) { c.gardee = config::CleGardee{d->reglages().reference, "fausse"}; });
  }

  std::size_t compter(std::string_view ligne) {
    const auto j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find(ligne); p != std::string::npos; p = j.find(ligne, p + 1)) ++n;
    return n;
  }
  ::testing::AssertionResult vu(std::string_view ligne, std::size_t n = 1) {
    if (essai::attendre([&] { return compter(ligne) >= n; }, 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pas vu " << n << " fois : " << ligne << "\n" << journal_appli();
  }
  // The task has gone on to its wait.
  void avancer(std::chrono::seconds s) {
    std::this_thread::sleep_for(300ms);
    horloge->avancer(s);
  }

  std::vector<essai::double_service::RequeteVue> lectures() {
    std::vector<essai::double_service::RequeteVue> r;
    for (auto& v : d->journal()) {
      if (v.chemin == "/rest/v1/notifications") r.push_back(v);
    }
    return r;
  }
};

TEST_F(TacheAlertes, PremierLancementLeRepereEstMaintenantPuisLEcoute) {
  lancer(std::nullopt);
  ASSERT_TRUE(d->attendre_canaux(1, 10s));
  const auto j = journal_appli();
  const auto premier = j.find("premier lancement : le repère est posé à maintenant\n");
  ASSERT_NE(premier, std::string::npos) << j;
  EXPECT_LT(premier, j.find("écoute ouverte sur les notifications"));
  EXPECT_TRUE(lectures().empty());
  const auto maintenant = instant_rfc3339(horloge->maintenant());
  EXPECT_EQ(app->etat<Alertes>().copie().dernier_vu, maintenant);
  const auto fichier = lire_sur_disque(lire(donnees() / "alertes.json"));
  ASSERT_TRUE(fichier);
  EXPECT_EQ(fichier->dernier_vu, maintenant);
}

TEST_F(TacheAlertes, ReculTroisSixPuisRepliEtRetourApresUneOuverture) {
  fausser_cle();
  lancer("2020-01-01T00:00:00Z");
  // A 401 is not retried and the listening goes on.
  ASSERT_TRUE(vu("rattrapage impossible : Le site a répondu 401 Unauthorized\n"));
  ASSERT_TRUE(vu("écoute interrompue (1) : connexion refusée : "));
  EXPECT_EQ(lectures().size(), 1u);
  avancer(2s);
  EXPECT_EQ(compter("écoute interrompue (2)"), 0u);
  avancer(1s);
  ASSERT_TRUE(vu("écoute interrompue (2) : connexion refusée : "));
  avancer(5s);
  EXPECT_EQ(compter("écoute interrompue (3)"), 0u);
  avancer(1s);
  ASSERT_TRUE(vu("écoute interrompue (3) : connexion refusée : "));
  ASSERT_TRUE(vu("écoute en repli : une vérification toutes les dix minutes\n"));
  avancer(599s);
  EXPECT_EQ(compter("repli : Le site"), 0u);
  avancer(1s);
  // Unfocused: its own check, then the whole loop again.
  ASSERT_TRUE(vu("repli : Le site a répondu 401 Unauthorized\n"));
  ASSERT_TRUE(vu("écoute interrompue (4) : "));
  ASSERT_TRUE(vu("écoute en repli : une vérification toutes les dix minutes\n", 2));
  EXPECT_EQ(lectures().size(), 5u);

  // Focused: no separate check, the loop's own catch-up only.
  main::FOCUS_PRINCIPALE = true;
  avancer(600s);
  ASSERT_TRUE(vu("écoute interrompue (5) : "));
  EXPECT_EQ(compter("repli : Le site"), 1u);
  EXPECT_EQ(lectures().size(), 6u);

  // The right key again: a listening opens, breaks, and the wait is 3 s.
  main::FOCUS_PRINCIPALE = false;
  config::oublier(*app);
  avancer(600s);
  ASSERT_TRUE(d->attendre_canaux(1, 10s));
  // The fallback's check found nothing and said nothing; the loop's says 0.
  EXPECT_EQ(compter("rattrapage depuis 2020-01-01T00:00:00Z : 0 nouvelle(s)\n"), 1u);
  d->temps_reel()->fermer_connexions();
  ASSERT_TRUE(vu("écoute interrompue (1) : le serveur a fermé\n"));
  avancer(3s);
  ASSERT_TRUE(essai::attendre([&] { return compter("écoute ouverte sur les notifications") == 2; }, 10s));
}

TEST_F(TacheAlertes, RattrapageCinqParametresEtLignesIllisiblesSautees) {
  app->gerer(Alertes{"2024-01-01T00:00:00Z", {}, false, {}});
  d->ajouter("notifications",
             json::array({{{"id", "n1"}, {"user_id", essai::ANA.id}, {"type", "export"}, {"title", "Prêt"},
                           {"created_at", "2024-02-01T00:00:00Z"}},
                          {{"id", "n2"}, {"user_id", essai::ANA.id}, {"created_at", "2024-02-02T00:00:00Z"}},
                          {{"id", "n0"}, {"user_id", essai::ANA.id}, {"title", "Vieille"},
                           {"created_at", "2023-12-01T00:00:00Z"}},
                          {{"id", "n3"}, {"user_id", essai::ANA.id}, {"title", "Lue"},
                           {"created_at", "2024-02-03T00:00:00Z"}, {"read_at", "2024-02-04T00:00:00Z"}},
                          {{"id", "n4"}, {"user_id", essai::ANA.id}, {"type", "partage"}, {"title", "Partagé"},
                           {"link", "/app/p"}, {"created_at", "2024-02-05T00:00:00Z"}}}));
  ASSERT_TRUE(attendre(rattraper(*app, true)));
  EXPECT_NE(journal_appli().find("rattrapage depuis 2024-01-01T00:00:00Z : 2 nouvelle(s)\n"), std::string::npos)
      << journal_appli();
  std::vector<std::string> ids;
  for (const auto& a : liste(*app)) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"n4", "n1"}));
  EXPECT_EQ(app->etat<Alertes>().copie().dernier_vu, "2024-02-05T00:00:00Z");
  const auto l = lectures();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].methode, "GET");
  EXPECT_EQ(l[0].cible,
            "/rest/v1/notifications?select=id%2Ctype%2Ctitle%2Cbody%2Clink%2Ccreated_at&read_at=is.null"
            "&created_at=gt.2024-01-01T00%3A00%3A00Z&order=created_at.asc&limit=50");

  // The quiet check says nothing when it finds nothing.
  ASSERT_TRUE(attendre(rattraper(*app, false)));
  EXPECT_EQ(journal_appli().find("rattrapage depuis 2024-02-05"), std::string::npos);
}

}  // namespace
}  // namespace vrix::alertes
