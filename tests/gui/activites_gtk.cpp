// The panel's activities as a new user meets them: an activity whose folder
// this computer already follows, its projects with their files' states, one
// project's new takes sent, a project only on the site brought down, and a
// file that opens its project's page in the main window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/linux/sonde_gtk.hpp"
#include "service/session.hpp"
#include "tests/gui/site_double.hpp"
#include "tests/site_descente.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string ORG = "0a000000-0000-4000-8000-0000000000e1";
const std::string CHANSON = "5c000000-0000-4000-8000-0000000000e1";
const std::string CONCERT = "5c000000-0000-4000-8000-0000000000e2";

json projet_du_site(const std::string& id, const std::string& titre, const std::string& slug) {
  return {{"id", id},           {"title", titre},          {"slug", slug},
          {"org_id", ORG},      {"created_at", "2024-01-01"}, {"updated_at", "2024-03-01T00:00:00Z"},
          {"deleted_at", nullptr}};
}

class ActivitesGtk : public AvecSiteDouble {
 protected:
  std::string texte(plateforme::Fenetre& f, const std::string& js) {
    const json j = evaluer_json(f, js);
    return j.is_string() ? j.get<std::string>() : j.dump();
  }
};

TEST_F(ActivitesGtk, LArbreDUneActiviteSuivieEnvoieRecoitEtMeneAuSite) {
  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000e1", "ana@exemple.test"};
  service->autoriser_code("code-activites", ana);
  for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
  service->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Nord"}, {"kind", "group"}}}));
  service->base().remplacer("organization_members",
                            json::array({{{"id", "m1"}, {"org_id", ORG}, {"user_id", ana.id}, {"role", "owner"},
                                          {"status", "active"}}}));
  service->base().remplacer("projects", json::array({projet_du_site(CHANSON, "Chanson", "chanson"),
                                                     projet_du_site(CONCERT, "Concert", "concert")}));
  fichier_du_site(*service, CONCERT, "f-concert-1", "Public.wav", "public");
  fichier_du_site(*service, CONCERT, "f-concert-2", "Scène.wav", "scène");

  // The folder is followed already: a native picker cannot be driven here.
  const fs::path son = maison / "VRIX" / "Nord";
  // Old enough that nobody is still writing them.
  for (const auto& [relatif, contenu] : {std::pair{"voix.wav", "voix"}, {"Prises/basse.wav", "basse"}}) {
    ecrire(son / "Chanson" / relatif, contenu);
    fs::last_write_time(son / "Chanson" / relatif, fs::file_time_type::clock::now() - std::chrono::days(400));
  }
  ecrire(donnees() / "activites.json", json{{ORG, son.string()}}.dump());

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-activites");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();

    plateforme::sonde::choisir(app.bureau(), "", "etat-synchro");
    std::shared_ptr<plateforme::Fenetre> panneau;
    ASSERT_TRUE(attendre([&] { return (panneau = app.bureau().fenetre("envois")) != nullptr; }, 20s));
    auto& f = *panneau;

    // The chip and the tree: the folder's project first, then the site's.
    const std::string lire_arbre =
        "return JSON.stringify([...document.querySelectorAll('#arbre details.projet')].map((d) => ["
        "d.querySelector('summary .nom').firstChild.textContent,"
        "[...d.querySelectorAll('summary button')].map((b) => b.textContent),"
        "[...d.querySelectorAll('.fichier')].map((l) => l.querySelector('.nom').textContent + ' : ' + "
        "l.querySelector('.etat').textContent)]));";
    const json attendu_avant = json::array(
        {json::array({"Chanson", {"Envoyer 2 pistes", "Ouvrir dans le Finder"},
                      {"voix.wav : à envoyer", "basse.wav · Prises : à envoyer"}}),
         json::array({"Concert", {"Créer et recevoir", "Créer et ouvrir"}, json::array()})});
    std::string arbre;
    EXPECT_TRUE(attendre([&] { return json::parse(arbre = texte(f, lire_arbre), nullptr, false) == attendu_avant; },
                         30s))
        << arbre << "\n" << texte(f, "return document.getElementById('arbre').textContent;");
    EXPECT_EQ(texte(f, "return document.getElementById('activites').textContent;"), "Nord · groupe · suivie");
    EXPECT_EQ(texte(f, "return document.getElementById('activite-ou').textContent;"),
              "1 projet sur le disque, 1 chez Vrix seulement");

    // Each progress line that enters, and each that leaves, is noted.
    (void)evaluer_json(f,
                       "window.__lignes = [];"
                       "new MutationObserver((ms) => { for (const m of ms) {"
                       " for (const n of m.addedNodes) window.__lignes.push('+' + n.dataset.cle);"
                       " for (const n of m.removedNodes) window.__lignes.push('-' + n.dataset.cle); } })"
                       ".observe(document.getElementById('avancement'), { childList: true });"
                       "return null;");
    f.evaluer("document.querySelector('#arbre [data-monter]').click();");
    EXPECT_TRUE(attendre(
        [&] {
          return texte(f, "return document.getElementById('message').textContent;") ==
                 "2 pistes envoyées. À retrouver sur la page du projet.";
        },
        60s))
        << texte(f, "return document.getElementById('message').textContent;");
    EXPECT_EQ(evaluer_json(f, "return window.__lignes;"), json({"+montee-" + CHANSON, "-montee-" + CHANSON}));
    std::vector<std::string> au_site;
    for (const auto& r : service->base().lire("files"))
      if (r.value("project_id", "") == CHANSON) au_site.push_back(r.value("name", ""));
    std::ranges::sort(au_site);
    EXPECT_EQ(au_site, (std::vector<std::string>{"basse.wav", "voix.wav"}));
    EXPECT_TRUE(attendre(
        [&] {
          const json a = json::parse(arbre = texte(f, lire_arbre), nullptr, false);
          return a.is_array() && !a.empty() &&
                 a[0] == json::array({"Chanson", {"Ouvrir dans le Finder"},
                                      {"voix.wav : envoyé", "basse.wav · Prises : envoyé"}});
        },
        30s))
        << arbre;

    // The site's project comes down into the followed folder.
    f.evaluer("document.querySelector('#arbre [data-recevoir=\"" + CONCERT + "\"]').click();");
    EXPECT_TRUE(attendre(
        [&] {
          return texte(f, "return document.getElementById('message').textContent;") ==
                 "2 pistes reçues. À retrouver dans le dossier du projet.";
        },
        60s))
        << texte(f, "return document.getElementById('message').textContent;");
    EXPECT_EQ(lire(son / "Concert" / "Public.wav"), "public");
    EXPECT_EQ(lire(son / "Concert" / "Scène.wav"), "scène");

    // A file's row opens its project's page in the main window.
    f.evaluer("document.querySelector('#arbre .fichier[data-page=\"chanson\"]').click();");
    EXPECT_TRUE(attendre([&] { return p.adresse() == site + "/app/projects/chanson"; }, 30s)) << p.adresse();

    const char* artefacts = std::getenv("VRIX_ARTEFACTS");
    const fs::path dossier = artefacts != nullptr ? fs::path(artefacts) : fs::temp_directory_path() / "vrix-artefacts";
    fs::create_directories(dossier);
    (void)evaluer_json(f, "document.getElementById('section-activites').scrollIntoView(); return null;");
    auto capture = f.capturer(dossier / "activites.png");
    EXPECT_TRUE(capture) << capture.error();
  });
}

}  // namespace
}  // namespace vrix::essai
