// A new user, from the site's page in the real window, with the service
// double as the site: a project's folder shown, a file brought down and handed
// to its default application, a project opened in its music program. The
// desktop's handler of folders and plain text (named in mimeapps.list at the
// start of these tests) and a stub music program note what they are given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/commun.hpp"
#include "service/session.hpp"
#include "tests/gui/site_double.hpp"
#include "tests/site_descente.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string ORG = "0a870000-0000-4000-8000-0000000000e1";
const std::string CHANSON = "5c870000-0000-4000-8000-0000000000e1";
const std::string NOTES = "5c870000-0000-4000-8000-0000000000f1";
const std::string SET = "5c870000-0000-4000-8000-0000000000f2";

// The lines a file has gained since `debut` bytes.
std::vector<std::string> lignes_depuis(const fs::path& chemin, std::streamoff debut) {
  std::vector<std::string> r;
  std::ifstream f(chemin);
  f.seekg(debut);
  for (std::string l; std::getline(f, l);)
    if (!l.empty()) r.push_back(l);
  return r;
}

std::streamoff taille(const fs::path& chemin) {
  std::error_code ec;
  const auto t = fs::file_size(chemin, ec);
  return ec ? 0 : static_cast<std::streamoff>(t);
}

class OuvrirGtk : public AvecSiteDouble {};

TEST_F(OuvrirGtk, DossierFichierEtProjetDepuisLaPageDuSite) {
  const char* trace = std::getenv("VRIX_ESSAI_OUVERTURES");
  ASSERT_NE(trace, nullptr);
  const fs::path recus_gestionnaire = trace;
  const std::streamoff debut = taille(recus_gestionnaire);

  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000e7", "ana@exemple.test"};
  accueillir("code-ouvrir", ana);
  service->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Nord"}, {"kind", "solo"}}}));
  service->base().remplacer("organization_members",
                            json::array({{{"id", "m1"}, {"org_id", ORG}, {"user_id", ana.id}, {"role", "owner"},
                                          {"status", "active"}}}));
  service->base().remplacer("projects", json::array({{{"id", CHANSON}, {"org_id", ORG}, {"title", "Chanson"},
                                                      {"folder_id", nullptr}, {"deleted_at", nullptr}}}));
  dossier_du_projet(*service, CHANSON, "ff-stems", std::nullopt, "Stems");
  fichier_du_site(*service, CHANSON, NOTES, "Notes.txt", "des notes\n");
  fichier_du_site(*service, CHANSON, SET, "Chanson.als", "un set");
  const fs::path sons = maison / "Sons";
  fs::create_directories(sons);
  ecrire(donnees() / "activites.json", json{{ORG, sons.string()}}.dump());

  // A stub "Ableton Live": its command notes the file it is given.
  const fs::path live = racine / "live.txt";
  const fs::path script = racine / "live.sh";
  ecrire(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + live.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  ecrire(racine / "programmes/applications/live.desktop",
         "[Desktop Entry]\nType=Application\nName=Ableton Live 12 Suite\nExec=" + script.string() + " %f\n");
  // The system's own folders stay: GTK reads its settings' schemas there.
  definir("XDG_DATA_DIRS", (racine / "programmes").string() + ":/usr/local/share:/usr/share");

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-ouvrir");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();
    ASSERT_TRUE(attendre([&] { return p.adresse() == site + "/app/projects"; }, 30s)) << p.adresse();
    ASSERT_TRUE(attendre([&] { return evaluer_json(p, "return !!window.__VRIX_RADIVO__;") == true; }, 20s));

    // The page reloads once the session is in: the bridge answers once it has settled.
    ASSERT_TRUE(attendre(
        [&] {
          return evaluer_json(p, "try { return (await fetch('vrix-bureau://version')).status; } "
                                 "catch (e) { return 0; }") == 200;
        },
        30s));
    // The project's folder is made, with the site's folders, and shown.
    EXPECT_EQ(evaluer_json(p, "return await window.__VRIX_RADIVO__.finder('" + CHANSON + "');"), true)
        << lire(donnees() / "journal.txt");
    std::vector<std::string> recus;
    ASSERT_TRUE(attendre([&] { return (recus = lignes_depuis(recus_gestionnaire, debut)).size() == 1; }, 20s));
    const fs::path dossier = recus[0];
    EXPECT_TRUE(commun::est_dans(dossier, sons)) << dossier;
    EXPECT_TRUE(fs::is_directory(dossier / "Stems")) << dossier;

    // A file: brought down, then handed to the handler.
    const json ouvert = evaluer_json(p, "return await window.__VRIX_RADIVO__.ouvrirFichier('" + NOTES + "');");
    EXPECT_EQ(ouvert, (json{{"ouvert", "Notes.txt"}, {"projet", CHANSON}})) << lire(donnees() / "journal.txt");
    ASSERT_TRUE(attendre([&] { return (recus = lignes_depuis(recus_gestionnaire, debut)).size() == 2; }, 20s));
    // The opening makes the project whole at its library place.
    const fs::path notes = recus[1];
    EXPECT_EQ(notes.filename(), "Notes.txt");
    EXPECT_EQ(lire(notes), "des notes\n");

    // The project: its Live set opened in the stub program, the lock taken on the site.
    const json projet = evaluer_json(p, "return await window.__VRIX_RADIVO__.ouvrirProjet('" + CHANSON + "');");
    EXPECT_EQ(projet, (json{{"ouvert", "Chanson.als"}, {"logiciel", "Ableton Live"}, {"projet", CHANSON}}))
        << lire(donnees() / "journal.txt");
    std::vector<std::string> lances;
    EXPECT_TRUE(attendre([&] { return !(lances = lignes_depuis(live, 0)).empty(); }, 20s));
    EXPECT_EQ(lances, std::vector<std::string>{(notes.parent_path() / "Chanson.als").string()});
    EXPECT_TRUE(service->verrou(CHANSON).has_value());
  });
}

}  // namespace
}  // namespace vrix::essai
