// An import as a new user makes it: signed in through the site, the panel
// opened from the tray, a folder read into a plan, its batch set for creation
// and the plan validated; the site's page cannot validate it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/linux/sonde_gtk.hpp"
#include "service/session.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the real application against the site double. A small tree of two files is read, its
// single batch is marked for creation, and the same validation command is called first from the
// site's page, then from the panel. That order lets the refused call be checked while the count of
// project creations is still zero. The accepted call is then followed into its three results: its
// own answer, the double's "projects" table and the upload queue.
const std::string ORG = "0d000000-0000-4000-8000-0000000000c1";

// A command called from a window's page as the panel calls it: {ok} or {erreur}.
json invoquer(plateforme::Fenetre& f, const std::string& nom, const json& arguments) {
  // Dumping the name as JSON makes it a quoted script literal. The catch turns a rejected call
  // into an ordinary value, so a refusal can be compared like any answer.
  return evaluer_json(f, "try { return {ok: await window.__VRIX_CADRE__.invoke(" + json(nom).dump() + ", " +
                             arguments.dump() + ")}; } catch (e) { return {erreur: String(e)}; }");
}

class ImportGtk : public AvecSiteDouble {
 protected:
  std::size_t creations_de_projet() {
    const auto j = service->journal();
    return static_cast<std::size_t>(std::ranges::count_if(j, [](const auto& v) { return v.chemin == "/api/projet"; }));
  }
};

TEST_F(ImportGtk, UnDossierLuRetenuPuisValideDepuisLePanneau) {
  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000c1", "ana@exemple.test"};
  service->autoriser_code("code-import", ana);
  for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
  service->organisation_des_projets(ORG);
  service->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Studio Sud"}}}));
  service->procedure("creer_dossier_fichiers", {"p_projet", "p_nom", "p_parent"},
                     [](const double_service::AppelProcedure& a) {
                       // The id is derived from the requested name, so "Mix" gives "dossier-Mix"
                       // and different names get different ids without any state kept here.
                       return double_service::ReponseRest{200, json{{"id", "dossier-" + a.arguments.value("p_nom", "")}}.dump(), {}};
                     });
  const fs::path racine_import = maison / "Archives";
  // The levels carry meaning: "Nina" comes back as the artist and "Nuit" as the title. "Mix" below
  // them stays inside the same batch, hence one batch holding two files.
  ecrire(racine_import / "Nina" / "Nuit" / "prise.wav", "prise");
  ecrire(racine_import / "Nina" / "Nuit" / "Mix" / "mix.wav", "mix");

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-import");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();

    // The panel, as the tray's item opens it.
    plateforme::sonde::choisir(app.bureau(), "", "etat-synchro");
    // Declared outside the wait so that the window found by the last attempt stays held for the
    // calls that follow.
    std::shared_ptr<plateforme::Fenetre> panneau;
    ASSERT_TRUE(attendre(
        [&] {
          if (!(panneau = app.bureau().fenetre("envois"))) return false;
          const auto e = evaluer_json(*panneau, "return [document.readyState, !!window.__VRIX_CADRE__];");
          return e == json({"complete", true});
        },
        20s));

    const json lu = invoquer(*panneau, "import_lire", {{"racine", racine_import.string()}});
    ASSERT_TRUE(lu.contains("ok")) << lu;
    ASSERT_EQ(lu["ok"]["lots"].size(), 1u) << lu;
    const json& lot = lu["ok"]["lots"][0];
    EXPECT_EQ(lot["titre"], "Nuit");
    EXPECT_EQ(lot["retenu"], false);
    // A batch starts unretained, so validation needs this step first. The empty "projet" with
    // "creer" true asks for a new project rather than an existing one.
    const json ajuste =
        invoquer(*panneau, "import_ajuster", {{"lot", lot["id"]}, {"retenu", true}, {"projet", ""}, {"creer", true}});
    ASSERT_EQ(ajuste, json({{"ok", nullptr}}));

    // The site's page is refused and sends nothing.
    const json refus = invoquer(p, "import_valider", json::object());
    EXPECT_EQ(refus, json({{"erreur", "Command import_valider not allowed by ACL"}}));
    EXPECT_EQ(creations_de_projet(), 0u);

    const json valide = invoquer(*panneau, "import_valider", json::object());
    // Two files are queued, prise.wav and mix.wav, and one project is created for "Nuit".
    EXPECT_EQ(valide, json({{"ok", {{"mis", 2}, {"deja", 0}, {"crees", 1}}}}));
    const auto projets = service->base().lire("projects");
    EXPECT_TRUE(std::ranges::any_of(projets, [](const json& r) {
      return r.value("title", "") == "Nuit" && r.value("org_id", "") == ORG && r.value("artiste_nom", "") == "Nina";
    })) << json(projets);
    const json file = invoquer(*panneau, "file", json::object());
    ASSERT_TRUE(file.contains("ok")) << file;
    std::vector<std::string> noms;
    for (const auto& t : file["ok"]) noms.push_back(t.value("nom", ""));
    // Sorted so that the check does not depend on the queue's order.
    std::ranges::sort(noms);
    EXPECT_EQ(noms, (std::vector<std::string>{"mix.wav", "prise.wav"}));
  });
}

}  // namespace
}  // namespace vrix::essai
