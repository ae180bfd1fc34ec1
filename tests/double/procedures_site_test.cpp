#include "tests/double/procedures_site.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/double/client_essai.hpp"
#include "tests/double/double_en_marche.hpp"

namespace vrix::essai::double_service {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string lire(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Every procedure name the application's sources call: a literal inside a
// call, or a text given to a name that says it is a procedure (in the file or
// the header beside it).
std::set<std::string> procedures_appelees() {
  static const char* const DOSSIERS[] = {"base",    "noyau",     "service", "pont",      "envois", "miroir",
                                         "dossiers", "activites", "import",  "logiciels", "fichiers", "app"};
  const std::regex appel(R"(rpc\s*\(([^;]*?)\);)");
  const std::regex litteral(R"re("([a-z][a-z0-9_]*)")re");
  const std::regex nommee(R"re(\w*(?:procedure|PROCEDURE)\w*\s*=\s*"([a-z][a-z0-9_]*)")re");
  std::set<std::string> noms;
  for (const char* d : DOSSIERS) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(VRIX_RACINE_SOURCES) / d)) {
      const std::string nom = e.path().filename().string();
      if (e.path().extension() != ".cpp" || nom.ends_with("_test.cpp")) continue;
      const std::string texte = lire(e.path());
      if (!std::regex_search(texte, std::regex(R"(rpc\s*\()"))) continue;
      std::string tout = texte;
      if (auto h = fs::path(e.path()).replace_extension(".hpp"); fs::exists(h)) tout += lire(h);
      for (auto it = std::sregex_iterator(tout.begin(), tout.end(), appel); it != std::sregex_iterator(); ++it) {
        const std::string arguments = (*it)[1];
        for (auto l = std::sregex_iterator(arguments.begin(), arguments.end(), litteral); l != std::sregex_iterator();
             ++l)
          noms.insert((*l)[1]);
      }
      for (auto it = std::sregex_iterator(tout.begin(), tout.end(), nommee); it != std::sregex_iterator(); ++it)
        noms.insert((*it)[1]);
    }
  }
  return noms;
}

// A call the application makes without the double answering it would only
// show as a 404 in a demonstration; a procedure served that nobody calls is
// a list gone stale.
TEST(ProceduresDuSite, LaListeServieEstCelleQueLApplicationAppelle) {
  std::set<std::string> servies;
  for (const auto& [nom, arguments] : procedures_servies()) servies.insert(nom);
  const auto appelees = procedures_appelees();
  EXPECT_GE(appelees.size(), 10u);
  EXPECT_EQ(appelees, servies);
}

class ProceduresDuSiteEnMarche : public DoubleEnMarche {
 protected:
  json appeler(const std::string& nom, const json& corps, long attendu = 200) {
    auto r = Client{*d, {}}.post(d->adresse_rest() + "/rpc/" + nom, corps.dump(),
                                 {"apikey: " + d->cle_anon(), "Authorization: Bearer " + d->jeton(ana)});
    EXPECT_EQ(r.statut, attendu) << nom << " " << r.corps;
    if (attendu == 204) {
      // Nothing after the head: a kept connection reads the next answer cleanly.
      EXPECT_EQ(r.corps, "") << nom;
      EXPECT_TRUE(!r.entetes.contains("content-length") || r.entetes["content-length"] == "0") << nom;
    }
    return r.corps.empty() ? json() : json::parse(r.corps, nullptr, false);
  }
  Utilisateur ana{"0b7c5d2e-1111-4a6b-9c3d-5e6f7a8b9c0d", "ana@exemple.test"};
  Utilisateur bea{"9f1e2d3c-2222-4b5a-8c7d-6e5f4a3b2c1d", "bea@exemple.test"};
};

// The folder procedures write rows a later read finds; the same name under
// the same parent answers the folder already there.
TEST_F(ProceduresDuSiteEnMarche, DossiersCreesEtProjetRange) {
  d->base().remplacer("projects", json::array({{{"id", "P"}, {"org_id", "O"}, {"folder_id", nullptr}}}));
  const json a = appeler("creer_dossier_fichiers", {{"p_projet", "P"}, {"p_nom", "Samples"}, {"p_parent", nullptr}});
  ASSERT_TRUE(a.is_array() && a[0]["id"].is_string()) << a;
  const std::string samples = a[0]["id"];
  const json sous = appeler("creer_dossier_fichiers", {{"p_projet", "P"}, {"p_nom", "Kicks"}, {"p_parent", samples}});
  EXPECT_EQ(appeler("creer_dossier_fichiers", {{"p_projet", "P"}, {"p_nom", "Samples"}, {"p_parent", nullptr}}), a);
  const json dossiers = d->base().lire("file_folders");
  ASSERT_EQ(dossiers.size(), 2u) << dossiers;
  EXPECT_EQ(dossiers[1]["parent_id"], samples);
  EXPECT_EQ(dossiers[1]["id"], sous[0]["id"]);
  EXPECT_EQ(dossiers[1]["name"], "Kicks");

  const json en_cours = appeler("creer_dossier_activite", {{"p_org", "O"}, {"p_name", "En cours"}, {"p_parent", nullptr}});
  appeler("move_project", {{"p_project", "P"}, {"p_folder", en_cours[0]["id"]}}, 204);
  EXPECT_EQ(d->base().lire("projects")[0]["folder_id"], en_cours[0]["id"]);
  EXPECT_EQ(d->base().lire("project_folders")[0]["org_id"], "O");

  // A solo user's own folders: created and listed for that user only.
  const json sortis = appeler("create_folder", {{"p_name", "Sortis"}, {"p_parent", nullptr}});
  const json miens = appeler("my_folders", json::object());
  ASSERT_EQ(miens.size(), 1u) << miens;
  EXPECT_EQ(miens[0]["id"], sortis[0]["id"]);
  EXPECT_EQ(miens[0]["name"], "Sortis");
  auto autre = Client{*d, {}}.post(d->adresse_rest() + "/rpc/my_folders", "{}",
                                   {"apikey: " + d->cle_anon(), "Authorization: Bearer " + d->jeton(bea)});
  EXPECT_EQ(json::parse(autre.corps), json::array());

  // Wrong argument names answer as the interface does for a function it lacks.
  appeler("move_project", {{"p_projet", "P"}, {"p_folder", nullptr}}, 404);
  appeler("creer_dossier_fichiers", {{"p_projet", nullptr}, {"p_nom", "x"}, {"p_parent", nullptr}}, 400);
}

// The reports: the montée state by folder (the latest line wins), the list of
// files not uploaded replaced per project, the error lines appended.
TEST_F(ProceduresDuSiteEnMarche, RapportsGardesDansLesTables) {
  auto ligne = [](const char* dossier, int montes, const char* etat) {
    return json{{"org", "O"}, {"projet", "P"}, {"dossier", dossier}, {"fichiers", 3}, {"montes", montes}, {"etat", etat}};
  };
  appeler("noter_montee",
          {{"p_org", "O"}, {"p_lignes", json::array({ligne("/m/A", 1, "en_cours"), ligne("/m/B", 0, "en_cours")})}}, 204);
  appeler("noter_montee", {{"p_org", "O"}, {"p_lignes", json::array({ligne("/m/A", 3, "fini")})}}, 204);
  const json etats = d->base().lire("etat_montee");
  ASSERT_EQ(etats.size(), 2u) << etats;
  EXPECT_EQ(etats[0]["dossier"], "/m/A");
  EXPECT_EQ(etats[0]["etat"], "fini");
  EXPECT_EQ(etats[0]["montes"], 3);
  EXPECT_EQ(etats[1]["etat"], "en_cours");

  appeler("signaler_non_montes", {{"p_project", "P"}, {"p_fichiers", json::array({{{"chemin", "a.wav"}}})}}, 204);
  appeler("signaler_non_montes", {{"p_project", "Q"}, {"p_fichiers", json::array({{{"chemin", "b.wav"}}})}}, 204);
  appeler("signaler_non_montes", {{"p_project", "P"}, {"p_fichiers", json::array()}}, 204);
  const json non_montes = d->base().lire("non_montes");
  ASSERT_EQ(non_montes.size(), 2u) << non_montes;
  EXPECT_EQ(non_montes[0]["project_id"], "Q");
  EXPECT_EQ(non_montes[1]["fichiers"], json::array());

  appeler("noter_erreurs_radivo", {{"p_version", "1.6.12"}, {"p_systeme", "macos"}, {"p_lignes", {"un", "deux"}}}, 204);
  const json erreurs = d->base().lire("erreurs_radivo");
  ASSERT_EQ(erreurs.size(), 2u) << erreurs;
  EXPECT_EQ(erreurs[1]["ligne"], "deux");
  EXPECT_EQ(erreurs[1]["user_id"], ana.id);
}

// The per-project settings: every live project of the organisation, automatic
// import on unless the site's row says otherwise.
TEST_F(ProceduresDuSiteEnMarche, ReglagesDesProjetsDeLActivite) {
  d->base().remplacer("projects", json::array({{{"id", "P"}, {"org_id", "O"}, {"deleted_at", nullptr}},
                                               {{"id", "Q"}, {"org_id", "O"}, {"deleted_at", nullptr}},
                                               {{"id", "R"}, {"org_id", "O"}, {"deleted_at", "2024-01-01T00:00:00Z"}},
                                               {{"id", "S"}, {"org_id", "X"}, {"deleted_at", nullptr}}}));
  d->base().ajouter("reglages_projets",
                    json{{"id", "r1"}, {"project_id", "Q"}, {"import_auto", false}, {"reessayer_demande_le", "hier"}});
  EXPECT_EQ(appeler("radivo_reglages_projets", {{"p_org", "O"}}),
            json::array({{{"projet", "P"}, {"importAuto", true}, {"reessayerDemandeLe", nullptr}},
                         {{"projet", "Q"}, {"importAuto", false}, {"reessayerDemandeLe", "hier"}}}));
}

// Automatic import switched per project: the row is made when missing, and
// the settings reader then says so.
TEST_F(ProceduresDuSiteEnMarche, ReglerImportAutoFaitOuChangeLaLigne) {
  d->base().remplacer("projects", json::array({{{"id", "P"}, {"org_id", "O"}, {"deleted_at", nullptr}},
                                               {{"id", "Q"}, {"org_id", "O"}, {"deleted_at", nullptr}}}));
  d->base().ajouter("reglages_projets", json{{"id", "r1"}, {"project_id", "Q"}, {"import_auto", false}});
  appeler("regler_import_auto", {{"p_project", "P"}, {"p_oui", false}}, 204);
  appeler("regler_import_auto", {{"p_project", "Q"}, {"p_oui", true}}, 204);
  EXPECT_EQ(appeler("radivo_reglages_projets", {{"p_org", "O"}}),
            json::array({{{"projet", "P"}, {"importAuto", false}, {"reessayerDemandeLe", nullptr}},
                         {{"projet", "Q"}, {"importAuto", true}, {"reessayerDemandeLe", nullptr}}}));
  EXPECT_EQ(d->base().lire("reglages_projets").size(), 2u);
  appeler("regler_import_auto", {{"p_project", "P"}, {"p_oui", "non"}}, 400);
}

// The change stamps of the listed projects only, as their rows hold them.
TEST_F(ProceduresDuSiteEnMarche, MesuresDesProjetsListes) {
  d->base().remplacer("projects", json::array({{{"id", "P"}, {"org_id", "O"}, {"updated_at", "2025-03-07T14:05:00Z"}},
                                               {{"id", "Q"}, {"org_id", "O"}},
                                               {{"id", "R"}, {"org_id", "O"}, {"updated_at", "2025-01-01T00:00:00Z"}}}));
  EXPECT_EQ(appeler("mesures_des_projets", {{"p_projets", {"Q", "P", "absent"}}}),
            json::array({{{"projet", "P"}, {"modifie", "2025-03-07T14:05:00Z"}}, {{"projet", "Q"}, {"modifie", nullptr}}}));
  EXPECT_EQ(appeler("mesures_des_projets", {{"p_projets", json::array()}}), json::array());
  appeler("mesures_des_projets", {{"p_projets", "P"}}, 400);
  appeler("mesures_des_projets", {{"p_ids", json::array()}}, 404);
}

// The user's programs: the list replaced whole, read back as one row.
TEST_F(ProceduresDuSiteEnMarche, MesLogicielsDefinisPuisLus) {
  EXPECT_EQ(appeler("mes_logiciels", json::object()), json::array({json::array()}));
  appeler("definir_mes_logiciels", {{"p_ids", {"logic", "ableton"}}}, 204);
  appeler("definir_mes_logiciels", {{"p_ids", json::array({"reaper"})}}, 204);
  EXPECT_EQ(appeler("mes_logiciels", json::object()), json::array({json::array({"reaper"})}));
  appeler("definir_mes_logiciels", {{"p_ids", "reaper"}}, 400);
  appeler("definir_mes_logiciels", {{"ids", json::array()}}, 404);
}

// One idea box per organisation, made at the first call, found at the next.
TEST_F(ProceduresDuSiteEnMarche, BoiteAIdeesFaiteUneFoisParOrganisation) {
  d->base().remplacer("projects", json::array({{{"id", "P"}, {"org_id", "O"}, {"title", "Morceau"}}}));
  const json o = appeler("boite_a_idees", {{"p_org", "O"}});
  ASSERT_TRUE(o.is_string()) << o;
  EXPECT_EQ(appeler("boite_a_idees", {{"p_org", "O"}}), o);
  const json autre = appeler("boite_a_idees", {{"p_org", "X"}});
  ASSERT_TRUE(autre.is_string()) << autre;
  EXPECT_NE(autre, o);
  EXPECT_EQ(d->base().lire("projects").size(), 3u);
  for (const auto& l : d->base().lire("projects"))
    if (l["id"] == o) {
      EXPECT_EQ(l["org_id"], "O");
    }
  appeler("boite_a_idees", {{"p_org", 5}}, 400);
  appeler("boite_a_idees", {{"p_organisation", "O"}}, 404);
}

// A canned answer of 204 goes out without a body, as the built-in ones do.
TEST_F(ProceduresDuSiteEnMarche, ReponseFixe204SansCorps) {
  d->reponse_procedure("trash_file", 204, nullptr, std::vector<std::string>{"p_file"});
  appeler("trash_file", {{"p_file", "f"}}, 204);
  d->reponse_site("/api/vide", 204, "application/json", "null");
  auto r = Client{*d, {}}.get(d->site() + "/api/vide");
  EXPECT_EQ(r.statut, 204);
  EXPECT_EQ(r.corps, "");
}

}  // namespace
}  // namespace vrix::essai::double_service
