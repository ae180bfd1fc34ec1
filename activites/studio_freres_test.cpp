/*
 * Checks the folding of duplicate Live projects at three levels. The ProjetsLive tests build real
 * folders in a sandbox and compare what projets_live and candidats find there; a plain test feeds
 * lire_freres good and broken texts. The Freres tests run rattacher_freres against a double of the
 * service, then compare the requests it received, its tables, the application's journal and
 * studio-freres.json. A test that replaces a procedure does so before the run, and repeated runs
 * stand for successive launches.
 */
#include "activites/studio_freres.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"
#include "tests/studio_essai.hpp"

namespace vrix::studio {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using nlohmann::json;

const std::string M = "M";
const std::string D = "D";
// The journal line as it must come out once LIGNE_RATTACHE has its two values, here the folder
// name "Song v2" and 250 files. It is spelled out whole so that a change of wording shows up.
const std::string RATTACHE_250 =
    "studio : « Song v2 » rattaché à son projet principal (250 fichier(s) déplacés sur le site), sa fiche est à la "
    "corbeille de VRIX (restaurable)";

class ProjetsLive : public essai::BacASable {
 protected:
  // A set folder is a folder holding a .als file: for "Song v2" this writes "Song v2/Song v2.als".
  // Missing parents are created too, so one call can also build the outer project folder. The path
  // comes back for use in expectations.
  fs::path ensemble(const fs::path& dossier) {
    fs::create_directories(dossier);
    ecrire(dossier / (dossier.filename().string() + ".als"), "als");
    return dossier;
  }
};

TEST_F(ProjetsLive, LeDossierPrincipalDUnProjetExterieur) {
  const fs::path a = racine / "Song Project";
  // The brother is made before the main folder, and a hidden near-namesake after it, so the answer
  // has to come from the name and not from the order of creation.
  ensemble(a / "Song v2");
  const fs::path principal = ensemble(a / "song project");
  ensemble(a / ".Song Project");
  EXPECT_EQ(projets_live(a), principal);

  // Accents and case aside; a folder without a set, a hidden one, a file are passed over.
  const fs::path e = racine / "Été PROJECT";
  // "Ete project" matches the outer name but holds no set, so nothing is found until "ETE
  // Project", with its set, is added below.
  fs::create_directories(e / "Ete project");
  ecrire(e / "Été Project.txt", "");
  ensemble(e / ".Été Project");
  EXPECT_FALSE(projets_live(e));
  const fs::path p = ensemble(e / "ETE Project");
  EXPECT_EQ(projets_live(e), p);

  // Links are followed.
  const fs::path l = racine / "Lien Project";
  // The real folder lies outside the outer project. The expected path is the one through the link,
  // not the link's target.
  fs::create_directories(l);
  fs::create_directory_symlink(ensemble(racine / "ailleurs" / "Lien Project"), l / "Lien Project");
  EXPECT_EQ(projets_live(l), l / "Lien Project");

  // An outer folder that holds a set itself has no main folder.
  const fs::path direct = racine / "Direct Project";
  // The inner folder alone would qualify by its name; the set written beside it, straight in the
  // outer folder, is what rules it out.
  ensemble(direct / "Direct Project");
  ecrire(direct / "Direct.als", "als");
  EXPECT_FALSE(projets_live(direct));

  // Side folders are never the main one, whatever they hold.
  const fs::path cotes = racine / "Cotes Project";
  for (const char* n : {"Samples", "BACKUP", "Ableton Project Info"}) ensemble(cotes / n);
  EXPECT_FALSE(projets_live(cotes));

  // Near misses of the outer name: a plural, the bare word, a dash instead of the space. Each
  // holds a set folder of its own name, so the outer name alone explains the refusal. The last one
  // is not created: an absent folder must give none.
  for (const fs::path& autre : {racine / "Song Projects", racine / "Project", racine / "Song-project", racine / "absent Project"}) {
    fs::create_directories(autre.parent_path());
    if (autre.filename() != "absent Project") ensemble(autre / autre.filename());
    EXPECT_FALSE(projets_live(autre)) << autre;
  }
}

TEST_F(ProjetsLive, LesCandidats) {
  const fs::path s = racine / "Studio";
  const fs::path a = s / "Ana" / "Song Project";
  const fs::path principal = ensemble(a / "song project");
  const fs::path v2 = ensemble(a / "Song v2");
  const fs::path v3 = ensemble(a / "Song v3");
  const fs::path meme = ensemble(a / "Song v4");
  const fs::path samples = ensemble(a / "Samples");
  const fs::path sans = racine / "Studio" / "Ana" / "Sans Project";
  ensemble(sans / "Autre");
  const fs::path direct = s / "Ana" / "Direct Project";
  ensemble(direct / "Direct Project");
  const fs::path v = ensemble(direct / "Direct v2");
  ecrire(direct / "Direct.als", "als");
  const fs::path dehors = racine / "Dehors" / "Song Project";
  ensemble(dehors / "Song Project");
  const fs::path d2 = ensemble(dehors / "Song v2");

  // The ids run against the paths on purpose: "Song v2" has D2 and "Song v3" has D1. Candidat
  // compares its duplicate id first, so the expected order is D1, D2, S. Samples is listed as
  // well: a side folder cannot be the main one, but it can be a duplicate.
  const std::map<std::string, std::string> projets = {
      {principal.string(), "M"},         {v2.string(), "D2"},       {v3.string(), "D1"},
      {meme.string(), "M"},              {samples.string(), "S"},   {(sans / "Autre").string(), "X"},
      {v.string(), "V"},                 {(direct / "Direct Project").string(), "W"},
      {(dehors / "Song Project").string(), "Y"}, {d2.string(), "Z"},
  };
  // The main folder itself, a brother on the main project, an outer folder
  // without a main folder, one holding a set, one outside the root: none.
  EXPECT_EQ(candidats(projets, s), (std::vector<Candidat>{{"D1", v3.string(), "M"},
                                                          {"D2", v2.string(), "M"},
                                                          {"S", samples.string(), "M"}}));
  // The main folder not in the registry.
  auto sans_principal = projets;
  // Without a site project on the main folder, its brothers have nothing to be folded into.
  sans_principal.erase(principal.string());
  EXPECT_TRUE(candidats(sans_principal, s).empty());
  // Under another root: its main folder is the registry's own, its brother a duplicate.
  EXPECT_EQ(candidats(projets, dehors), (std::vector<Candidat>{{"Z", d2.string(), "Y"}}));
}

TEST(FreresStudio, LaListeDesRattaches) {
  struct Cas {
    std::string texte;
    std::vector<std::string> attendu;
  };
  // The list is taken whole or not at all: in ["D",2] the valid "D" is dropped with the number,
  // and text after the closing bracket voids the array too.
  const std::vector<Cas> cas = {
      {R"(["D","E"])", {"D", "E"}},
      {"[]", {}},
      {"", {}},
      {"n'importe quoi", {}},
      {"[1,2]", {}},
      {R"(["D",2])", {}},
      {R"({"D":1})", {}},
      {R"("D")", {}},
      {R"(["D"] x)", {}},
  };
  for (const auto& c : cas) EXPECT_EQ(lire_freres(c.texte), c.attendu) << c.texte;
}

class Freres : public essai::StudioEssai {
 protected:
  void rattacher() { mener(rattacher_freres(*app)); }
  std::vector<json> deplacements() { return d->appels("deplacer_fichiers"); }
};

TEST_F(Freres, DeuxCentCinquanteFichiersEnTroisAppels) {
  configurer();
  chanson("Ana", "Song", "Song v2", M, D);
  dossier_du_site("dA", D, nullptr, "Audio");
  // 250 files at 100 per move make three calls, of 100, 100 and 50.
  const auto ids = fichiers_du_site(D, 250, "dA", "f");
  rattacher();

  ASSERT_EQ(fois(RATTACHE_250), 1u) << journal_appli();
  const auto haut = lignes("file_folders", "name", "Song v2");
  ASSERT_EQ(haut.size(), 1u);
  EXPECT_EQ(haut[0]["project_id"], M);
  EXPECT_EQ(haut[0]["parent_id"], nullptr);
  const auto audio = lignes("file_folders", "project_id", M);
  // The main project gets two folders: the one named after the brother at the top, then "Audio"
  // beneath it, hence index 1.
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[1]["name"], "Audio");
  EXPECT_EQ(audio[1]["parent_id"], haut[0]["id"]);

  const auto appels = deplacements();
  ASSERT_EQ(appels.size(), 3u);
  // Ids gathered in call order across the batches; equality with the created list shows that none
  // is lost, repeated or reordered.
  std::vector<std::string> lus;
  for (const auto& a : appels) {
    EXPECT_EQ(a["p_projet"], M);
    EXPECT_EQ(a["p_dossier"], audio[1]["id"]);
    for (const auto& id : a["p_files"]) lus.push_back(id);
  }
  EXPECT_EQ(appels[0]["p_files"].size(), 100u);
  EXPECT_EQ(appels[1]["p_files"].size(), 100u);
  EXPECT_EQ(appels[2]["p_files"].size(), 50u);
  EXPECT_EQ(lus, ids);
  EXPECT_EQ(lignes("files", "project_id", M).size(), 250u);
  EXPECT_EQ(d->appels("trash_project"), std::vector<json>{json({{"p_id", D}})});
  EXPECT_TRUE(lignes("projects", "id", D)[0]["deleted_at"].is_string());
  EXPECT_EQ(lire(freres()), R"(["D"])");

  // Recorded: the next launch does not look at it again.
  d->vider_journal();
  rattacher();
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(fois("studio : « Song v2 »"), 1u);
}

TEST_F(Freres, LArborescenceRefaiteSousLeDossierDeTeteQuiExisteDeja) {
  configurer();
  chanson("Ana", "Song", "Song v2", M, D);
  dossier_du_site("haut", M, nullptr, "Song v2");
  dossier_du_site("dA", D, nullptr, "Audio");
  dossier_du_site("dB", D, "dA", "Prises");
  // The parent "disparu" has no row, so this folder hangs from nothing that can be rebuilt.
  dossier_du_site("dO", D, "disparu", "Orphelin");
  dossier_du_site("dN", D, nullptr, nullptr);
  fichiers_du_site(D, 1, "dA", "a");
  fichiers_du_site(D, 1, "dB", "b");
  fichiers_du_site(D, 1, "dO", "o");
  fichiers_du_site(D, 1, nullptr, "r");
  fichiers_du_site(D, 1, "dN", "n");
  rattacher();

  // No second top folder; the orphan and the nameless folders are not made.
  const auto creations = d->appels("creer_dossier_fichiers");
  // "Audio" must come before "Prises", whose creation needs the id just given to the new "Audio".
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0], json({{"p_projet", M}, {"p_nom", "Audio"}, {"p_parent", "haut"}}));
  const auto audio = lignes("file_folders", "name", "Audio");
  // Index 0 is the duplicate's own "Audio" row, which stays; index 1 is the copy made in the main
  // project.
  const std::string audio_m = audio[1]["id"];
  EXPECT_EQ(creations[1], json({{"p_projet", M}, {"p_nom", "Prises"}, {"p_parent", audio_m}}));
  const std::string prises_m = lignes("file_folders", "parent_id", audio_m)[0]["id"];

  // Files follow their rebuilt folder. Those at the root, in the orphan or in the nameless folder
  // fall back to the top folder.
  std::map<std::string, std::string> dossier_de;
  for (const auto& f : lignes("files", "project_id", M)) dossier_de[f["id"]] = f["folder_id"];
  EXPECT_EQ(dossier_de, (std::map<std::string, std::string>{
                            {"a-000", audio_m}, {"b-000", prises_m}, {"o-000", "haut"}, {"r-000", "haut"}, {"n-000", "haut"}}));
  EXPECT_EQ(fois("(5 fichier(s) déplacés sur le site)"), 1u);
  EXPECT_EQ(lire(freres()), R"(["D"])");
}

TEST_F(Freres, UnDoublonDejaInscritNEstPasRegarde) {
  configurer();
  chanson("Ana", "Song", "Song v2", M, D);
  fichiers_du_site(D, 3, nullptr, "f");
  ecrire(freres(), R"(["D"])");
  rattacher();
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(fois("studio : "), 0u);
  EXPECT_EQ(lire(freres()), R"(["D"])");
}

// A file that stays behind keeps the duplicate out of the trash and out of
// the list: the next launch tries again.
TEST_F(Freres, UnFichierRestantEmpecheLaCorbeille) {
  configurer();
  chanson("Ana", "Song", "Song v2", M, D);
  fichiers_du_site(D, 2, nullptr, "f");
  // The service answers with success but moves nothing, so a good status alone must not send the
  // duplicate to the trash.
  d->procedure("deplacer_fichiers", [](const AppelProcedure&) { return ReponseRest{200, "0", {}}; });
  rattacher();
  EXPECT_EQ(fois("studio : « Song v2 » pas rattaché (des fichiers restent dans le projet en double) ; on réessaiera"),
            1u)
      << journal_appli();
  EXPECT_TRUE(d->appels("trash_project").empty());
  EXPECT_FALSE(fs::exists(freres()));
  rattacher();
  EXPECT_EQ(fois("pas rattaché (des fichiers restent"), 2u);
}

// A refused move ends that duplicate alone; the next one is attached.
TEST_F(Freres, UnAppelRefuseNArretePasLesAutres) {
  configurer();
  chanson("Ana", "Song", "Song v2", M, "D1");
  chanson("Bea", "Beat", "Beat alt", "M2", "D2");
  fichiers_du_site("D1", 2, nullptr, "f");
  fichiers_du_site("D2", 3, nullptr, "g");
  auto* dd = d.get();
  // This handler replaces the double's own move, so it has to change the rows itself for D2;
  // otherwise its files would remain and block the trash. Moves towards M are refused, which hits
  // D1 alone.
  d->procedure("deplacer_fichiers", [dd](const AppelProcedure& a) {
    if (a.arguments["p_projet"] == M) return ReponseRest{403, R"({"message":"interdit"})", {}};
    dd->base().en_une_fois([&](auto& tables) {
      tables.modifier("files", [&](json& l) {
        if (l["project_id"] == "D2") l["project_id"] = a.arguments["p_projet"];
        return false;
      });
    });
    return ReponseRest{200, "3", {}};
  });
  rattacher();
  const std::string j = journal_appli();
  EXPECT_NE(j.find("studio : « Song v2 » pas rattaché (deplacer_fichiers refusé (403"), std::string::npos) << j;
  EXPECT_NE(j.find("interdit\"}) ; on réessaiera"), std::string::npos) << j;
  EXPECT_EQ(fois("studio : « Beat alt » rattaché à son projet principal (3 fichier(s) déplacés sur le site)"), 1u) << j;
  // D1 stays off the list, which leaves it to be tried at the next launch.
  EXPECT_EQ(lire(freres()), R"(["D2"])");
  EXPECT_EQ(d->appels("trash_project"), std::vector<json>{json({{"p_id", "D2"}})});
}

// What is not a configuration stops the run before any request, and is left as it is.
TEST_F(Freres, SansConfigurationRienNiDemandeNiEcrit) {
  chanson("Ana", "Song", "Song v2", M, D);
  fichiers_du_site(D, 2, nullptr, "f");
  const std::string r = json(studio.string()).dump();
  // In turn: an empty file, a key given twice, a negative count, and text after the object. The
  // run above the loop covers the case of no file at all.
  const std::vector<std::string> invalides = {
      "",
      "{\"racine\":" + r + ",\"actif\":true,\"racine\":" + r + "}",
      "{\"racine\":" + r + ",\"actif\":true,\"erreurs\":-1}",
      "{\"racine\":" + r + ",\"actif\":true} et la suite",
  };
  rattacher();
  for (const auto& texte : invalides) {
    ecrire(config(), texte);
    rattacher();
    EXPECT_EQ(lire(config()), texte);
  }
  EXPECT_TRUE(d->journal().empty());
  EXPECT_FALSE(fs::exists(freres()));
  EXPECT_EQ(fois("studio : "), 0u);
}

}  // namespace
}  // namespace vrix::studio
