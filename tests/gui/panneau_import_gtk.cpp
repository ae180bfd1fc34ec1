// The lower sections of the uploads panel in their real window, as a new user
// meets them: a folder of two song folders read into a plan that the panel
// paints, one song set for creation and the plan sent from the panel's own
// controls, then the offer to watch both; and a folder watched for a project
// whose new sound the upload list's strip offers. The native pickers cannot be
// driven here, so the test calls the commands they lead to through the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "service/session.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string ORG = "0d000000-0000-4000-8000-0000000000e1";
const std::string PROJET_JOUR = "00000000-0000-4000-8000-0000000000e1";
const double_service::Utilisateur ANA{"3f0c8e9a-0000-4000-8000-0000000000e1", "ana@exemple.test"};

class PanneauImportGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    // The registry's cache outlives an application: each test starts from nothing.
    registre::repartir_de_zero();
    AvecSiteDouble::SetUp();
    service->autoriser_code("code-panneau-import", ANA);
    for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
    service->organisation_des_projets(ORG);
    service->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Studio Sud"}}}));
    service->base().remplacer("projects", json::array({{{"id", PROJET_JOUR}, {"title", "Jour"}, {"org_id", ORG}}}));
    service->procedure("creer_dossier_fichiers", {"p_projet", "p_nom", "p_parent"},
                       [](const double_service::AppelProcedure& a) {
                         return double_service::ReponseRest{
                             200, json{{"id", "dossier-" + a.arguments.value("p_nom", "")}}.dump(), {}};
                       });
  }

  // Signed in through the site, then the panel opened from the tray.
  std::shared_ptr<plateforme::Fenetre> panneau_connecte(Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-panneau-import");
    EXPECT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();
    return ouvrir_le_panneau(app);
  }

  std::size_t creations_de_projet() {
    const auto j = service->journal();
    return static_cast<std::size_t>(std::ranges::count_if(j, [](const auto& v) { return v.chemin == "/api/projet"; }));
  }
};

TEST_F(PanneauImportGtk, DeuxDossiersLusUnACreerPuisEnvoyesEtProposesALaVeille) {
  const fs::path archives = maison / "Archives";
  ecrire(archives / "Jour" / "matin.wav", "matin");
  ecrire(archives / "Nuit" / "prise.wav", "prise");
  ecrire(archives / "Nuit" / "reprise.wav", "reprise");

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    auto panneau = panneau_connecte(app, p);
    ASSERT_TRUE(panneau);
    auto& f = *panneau;
    // What the panel shows of the plan: each row's name and whether it is kept.
    const auto lignes = [&] {
      return evaluer_json(f, "return [...document.querySelectorAll('#import-lots .veille')].map(l => "
                             "[l.querySelector('.nom').firstChild.textContent, l.querySelector('input').checked]);");
    };

    const json lu = invoquer_page(f, "import_lire", {{"racine", archives.string()}});
    ASSERT_TRUE(lu.contains("ok")) << lu;
    ASSERT_TRUE(attendre([&] { return lignes().size() == 2; }, 20s)) << lignes();
    const json lots = lu["ok"]["lots"];
    const auto nuit = std::ranges::find_if(lots, [](const json& l) { return l["titre"] == "Nuit"; });
    ASSERT_NE(nuit, lots.end()) << lots;
    const std::string lot_nuit = (*nuit)["id"];
    EXPECT_EQ(evaluer_json(f, "return document.getElementById('import-resume').textContent;"),
              json("2 dossiers lus dans " + archives.string() + "1 fichier à envoyer (5 o) · 1 sans projet"))
        << lignes();

    // Through the panel's own controls: "+ créer ce projet", the batch kept,
    // the plan-only box unticked, then the send button.
    const json choix = evaluer_json(f, "const c = document.querySelector('select[data-cible=\"" + lot_nuit +
                                           "\"]'); c.value = '+'; c.dispatchEvent(new Event('change', {bubbles: true}));"
                                           " document.querySelector('input[data-lot=\"" + lot_nuit + "\"]').click();"
                                           " document.getElementById('import-lecture-seule').click();"
                                           " return true;");
    ASSERT_EQ(choix, true);
    ASSERT_TRUE(attendre([&] { return evaluer_json(f, "return !document.getElementById('import-valider').hidden;") == true; }, 20s))
        << lignes();
    EXPECT_TRUE(attendre([&] {
      const auto l = lignes();
      return l.size() == 2 && l[0][1] == true && l[1][1] == true;
    }, 20s)) << lignes();
    ASSERT_EQ(evaluer_json(f, "document.getElementById('import-valider').click(); return true;"), true);

    EXPECT_TRUE(attendre([&] { return creations_de_projet() == 1; }, 30s));
    EXPECT_TRUE(attendre(
        [&] {
          return evaluer_json(f, "return [...document.querySelectorAll('#surveillables .nom')].map(n => n.firstChild.textContent).sort();") ==
                 json({"Jour", "Nuit"});
        },
        30s))
        << evaluer_json(f, "return document.getElementById('message').textContent;");
    EXPECT_EQ(evaluer_json(f, "return document.getElementById('section-surveiller').hidden;"), false);
    EXPECT_TRUE(attendre(
        [&] {
          const auto m = evaluer_json(f, "return document.getElementById('message').textContent;");
          return m == json("1 projet créé · 3 fichiers mis en file. L'envoi commence.");
        },
        20s))
        << evaluer_json(f, "return document.getElementById('message').textContent;");
    // The upload list fills.
    EXPECT_TRUE(attendre(
        [&] {
          const auto noms = evaluer_json(f, "return [...document.querySelectorAll('#liste .nom')].map(n => n.firstChild.textContent).sort();");
          return noms == json({"matin.wav", "prise.wav", "reprise.wav"});
        },
        30s));
  });
}

TEST_F(PanneauImportGtk, UnDossierVeillePuisUnSonEcritEstProposeDansLaListe) {
  const fs::path exports = maison / "Studio" / "Exports";
  fs::create_directories(exports);

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    auto panneau = panneau_connecte(app, p);
    ASSERT_TRUE(panneau);
    auto& f = *panneau;
    EXPECT_EQ(evaluer_json(f, "return document.getElementById('veilles').textContent;"), json("Aucun pour l'instant."));

    const json veille = invoquer_page(f, "veiller", {{"dossier", exports.string()}, {"projet", PROJET_JOUR}, {"titre", "Jour"}});
    ASSERT_TRUE(veille.contains("ok")) << veille;
    EXPECT_TRUE(attendre(
        [&] {
          return evaluer_json(f, "return [...document.querySelectorAll('#veilles .veille')].map(l => l.querySelector('.nom').textContent);") ==
                 json({"Exportsveillé · vers Jour"});
        },
        20s));
    EXPECT_EQ(evaluer_json(f, "return document.getElementById('veille-aide').hidden;"), true);

    ecrire(exports / "bounce.wav", "bounce");
    EXPECT_TRUE(attendre(
        [&] {
          return evaluer_json(f, "const r = document.getElementById('reperes'); return r.hidden ? null : "
                                 "[document.getElementById('repere-combien').textContent, document.getElementById('repere-detail').textContent];") ==
                 json({"1 nouveau fichier repéré (6 o).", "Vers Jour · bounce.wav"});
        },
        60s))
        << evaluer_json(f, "return document.getElementById('reperes').textContent;");
  });
}

}  // namespace
}  // namespace vrix::essai
