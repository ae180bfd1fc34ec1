// Signing in with a provider: the main window sends the provider's page to the
// browser, then the site's answer comes back as a `vrix-bureau:` address and
// finishes in the real window, with the service double as the site.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "plateforme/bureau.hpp"
#include "service/connexion.hpp"
#include "service/session.hpp"
#include "tests/gui/programme.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

const double_service::Utilisateur ANA{"3f0c8e9a-0000-4000-8000-0000000000b2", "ana@exemple.test"};

class ConnexionGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    AvecSiteDouble::SetUp();
    // The backend's host too, where the provider's sign-in starts.
    for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
    service->autoriser_code("code-retour", ANA);
  }

  bool attente_presente() const { return fs::exists(donnees() / "connexion.json"); }

  // The sign-in ends in the window: the site's callback page was asked with
  // the code, the session is in the cookie store, the record is gone.
  void verifier_fin(Appli& app) {
    std::optional<session::Session> s;
    EXPECT_TRUE(attendre([&] { return (s = session::lire(app)).has_value(); }, 30s));
    if (s) {
      EXPECT_EQ(s->utilisateur, ANA.id);
    }
    bool rappel = false;
    for (const auto& r : service->journal()) rappel = rappel || r.cible == "/auth/callback?code=code-retour";
    EXPECT_TRUE(rappel);
    EXPECT_FALSE(attente_presente());
    EXPECT_NE(lire(donnees() / "journal.txt").find("retour de connexion reçu : la fenêtre termine l'échange\n"),
              std::string::npos);
  }
};

TEST_F(ConnexionGtk, LeFournisseurPartDansLeNavigateurEtUnSecondLancementRameneLaReponse) {
  ASSERT_FALSE(programme().empty()) << "VRIX_PROGRAMME absent";
  const char* ouvertures = std::getenv("VRIX_ESSAI_OUVERTURES");
  ASSERT_NE(ouvertures, nullptr);
  const std::string autorisation = "https://" + service->hote_rest() + "/auth/v1/authorize?provider=google";

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    EXPECT_EQ(session::lire(app), std::nullopt);
    // A cookie the site's page would trip over, and one to keep.
    for (const char* nom : {"radivo", "garde"}) {
      plateforme::Cookie c;
      c.nom = nom;
      c.valeur = "1";
      c.domaine = "localhost";
      ASSERT_TRUE(p.poser_cookie(c));
    }

    p.evaluer("location.href = " + nlohmann::json(autorisation).dump() + ";");
    EXPECT_TRUE(attendre([&] { return lire(ouvertures).find(autorisation + "\n") != std::string::npos; }, 20s))
        << lire(ouvertures);
    EXPECT_TRUE(attente_presente());
    EXPECT_EQ(p.adresse(), site + "/app/projects");

    // The browser hands the site's answer to a second launch, which passes it on and leaves.
    const pid_t second = lancer_programme({"vrix-bureau://auth?code=code-retour"}, racine / "second.txt");
    int statut = -1;
    EXPECT_EQ(::waitpid(second, &statut, 0), second);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << statut << " " << lire(racine / "second.txt");

    verifier_fin(app);
    auto restants = p.cookies_de(site + "/auth/callback");
    ASSERT_TRUE(restants) << restants.error();
    bool radivo_reste = false;
    bool garde_reste = false;
    for (const auto& c : *restants) {
      radivo_reste = radivo_reste || c.nom == "radivo";
      garde_reste = garde_reste || c.nom == "garde";
    }
    EXPECT_FALSE(radivo_reste);
    EXPECT_TRUE(garde_reste);
  });
}

TEST_F(ConnexionGtk, UnPremierLancementAvecLAdresseTermineAussi) {
  ecrire(donnees() / "connexion.json", connexion::en_json({static_cast<std::uint64_t>(std::time(nullptr))}));
  arguments_lancement = {"vrix-bureau://auth?code=code-retour"};
  piloter([&](Appli& app, plateforme::Fenetre&) { verifier_fin(app); });
}

}  // namespace
}  // namespace vrix::essai
