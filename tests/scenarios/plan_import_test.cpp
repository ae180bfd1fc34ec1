// A folder of music read into an import plan, as the panel lives it: the
// folder chosen in the picker, read against the site's projects, the plan
// shown by its event, one batch kept for creation and one dropped.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/site_deux_projets.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Builds a small music tree on disk, then drives the app through its named calls: import_choisir
// gives the path, import_lire turns it into a plan, import_ajuster edits that plan and import_plan
// reads it back. The helpers entree and lot write the expected JSON by hand, and the same attendu
// object is first compared with the fresh plan, then edited and compared again. The steps depend
// on each other: the path read is the one the picker returned, and the adjustments use batch ids
// taken from the plan.
const std::string CHANSON(essai::PROJET_CHANSON);
const std::string DEMO(essai::PROJET_DEMO);
// Given to each file the scenario writes, so the "modifie" values in the plan can be stated
// exactly.
constexpr std::int64_t MODIFIE = 1'750'000'000;

class PlanImport : public essai::SiteDeuxProjets {
 protected:
  // The journal is checked before the base fixture is torn down; EXPECT rather than ASSERT lets
  // that teardown run even when the check fails.
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal()), std::vector<std::string>{});
    SiteDeuxProjets::TearDown();
  }

  void poser(const fs::path& chemin, std::string_view contenu) { poser_date(chemin, contenu, MODIFIE); }
};

// Keys go in the order the plan has them: ordered_json compares objects as sequences, so the same
// keys in another order would not be equal.
json entree(const fs::path& chemin, std::optional<std::string> sous_dossier, std::uint64_t taille,
            std::int64_t modifie, std::string sort) {
  json o;
  o["chemin"] = chemin.string();
  o["nom"] = chemin.filename().string();
  // An absent subfolder is an explicit null, not a missing key.
  o["sous_dossier"] = sous_dossier ? json(*sous_dossier) : json(nullptr);
  o["taille"] = taille;
  o["modifie"] = modifie;
  o["sort"] = std::move(sort);
  return o;
}

json lot(const std::string& id, const fs::path& dossier, std::optional<std::string> projet,
         std::optional<std::string> titre_projet, bool a_creer, bool retenu, std::vector<json> fichiers) {
  json o;
  o["id"] = id;
  o["dossier"] = dossier.string();
  o["artiste"] = "Nina";
  o["titre"] = dossier.filename().string();
  o["projet"] = projet ? json(*projet) : json(nullptr);
  o["projet_titre"] = titre_projet ? json(*titre_projet) : json(nullptr);
  o["a_creer"] = a_creer;
  o["retenu"] = retenu;
  o["fichiers"] = std::move(fichiers);
  return o;
}

TEST_F(PlanImport, UnDossierChoisiLuRetenuEtEcarte) {
  const fs::path musique = racine / "Musique";
  const fs::path nina = musique / "Nina";
  const fs::path chanson = nina / "Chanson Project";
  // Here é is an e followed by a combining accent (U+0301), yet the folder must still match the
  // site's "Démo". The expected batch keeps the decomposed spelling in its path and title.
  const fs::path demo = nina / "De\xcc\x81mo";  // as macOS often writes it
  const fs::path inedit = nina / "Inédit";
  const std::string voix = "la voix de Nina";
  poser(chanson / "voix.wav", voix);
  poser(chanson / "Chanson.als", "set");
  poser(chanson / "Samples" / "kick.wav", "kick");
  poser(demo / "demo.wav", "démo");
  // Same bytes as voix.wav under another name and in another folder: this is what makes it the one
  // "doublon".
  poser(inedit / "copie.wav", voix);
  poser(inedit / "idée.wav", "une idée");
  poser(inedit / "vide.wav", "");
  // The hidden file must leave no trace, neither in a batch nor among the exclusions, unlike
  // vide.wav, which is named there.
  poser(musique / ".cache.wav", "caché");

  // The user picks the folder.
  auto choix = std::async(std::launch::async, [&] { return appeler("import_choisir"); });
  // import_choisir returns once the dialog is answered, hence the separate thread; this loop gives
  // the dialog up to 2000 × 5 ms, about 10 s, to open.
  for (int i = 0; i < 2000 && !bureau->dialogue_ouvert(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(bureau->dialogue_ouvert());
  bureau->repondre_choix(std::vector<plateforme::Choisi>{{.chemin = musique}});
  const auto chemin = choix.get();
  ASSERT_TRUE(chemin) << chemin.error();
  EXPECT_EQ(*chemin, nlohmann::json(musique.string()).dump());

  // Read against the site's "Chanson" and "Démo".
  auto lu = appeler("import_lire", {{"racine", nlohmann::json::parse(*chemin)}});
  ASSERT_TRUE(lu) << lu.error();
  const json plan = json::parse(*lu);
  ASSERT_EQ(plan["lots"].size(), 3u);
  // The ids are copied from the plan, so the comparison below leaves their values free and checks
  // the rest.
  const std::string id_chanson = plan["lots"][0]["id"];
  const std::string id_demo = plan["lots"][1]["id"];
  const std::string id_inedit = plan["lots"][2]["id"];
  json attendu;
  attendu["racine"] = musique.string();
  attendu["lots"] = {
      lot(id_chanson, chanson, CHANSON, "Chanson", false, true,
          {entree(chanson / "Samples", std::nullopt, 4, 0, "session"),
           entree(chanson / "voix.wav", std::nullopt, voix.size(), MODIFIE, "neuf")}),
      lot(id_demo, demo, DEMO, "Démo", false, true, {entree(demo / "demo.wav", std::nullopt, 5, MODIFIE, "neuf")}),
      lot(id_inedit, inedit, std::nullopt, std::nullopt, true, false,
          {entree(inedit / "copie.wav", std::nullopt, voix.size(), MODIFIE, "doublon"),
           entree(inedit / "idée.wav", std::nullopt, 9, MODIFIE, "neuf")}),
  };
  attendu["exclusions"] = {"copie.wav : même contenu que voix.wav", "vide.wav : fichier vide"};
  // Counts voix.wav, demo.wav and idée.wav. The duplicate is left out, and so is Samples, which
  // stands as a single "session" entry of 4 bytes dated 0.
  attendu["total_fichiers"] = 3;
  // In bytes, 15 + 5 + 9 = 29: each é takes two in UTF-8.
  attendu["total_octets"] = voix.size() + 5 + 9;
  attendu["deja_envoyes"] = 0;
  attendu["doublons"] = 1;
  attendu["sessions"] = 1;
  attendu["sans_projet"] = 1;
  EXPECT_EQ(plan, attendu);
  EXPECT_EQ(plans_emis(), std::vector<json>{plan});

  // The new song is kept to be made on the site; the demo is left out.
  EXPECT_EQ(appeler("import_ajuster", {{"lot", id_inedit}, {"retenu", true}, {"projet", ""}, {"creer", true}}), "null");
  EXPECT_EQ(appeler("import_ajuster", {{"lot", id_demo}, {"retenu", false}}), "null");
  // Only the two "retenu" flags move; the totals stay as first read, even with the demo dropped.
  attendu["lots"][1]["retenu"] = false;
  attendu["lots"][2]["retenu"] = true;
  EXPECT_EQ(json::parse(*appeler("import_plan")), attendu);
  const auto emis = plans_emis();
  // One event from the reading and one from each of the two adjustments.
  ASSERT_EQ(emis.size(), 3u);
  EXPECT_EQ(emis.back(), attendu);

  const std::string j = journal();
  EXPECT_NE(j.find("lecture de « " + musique.string() + " » pour un plan d'import\n"), std::string::npos);
  EXPECT_NE(j.find("plan : 3 lot(s), 3 fichier(s) à envoyer, 0 déjà envoyé(s), 1 doublon(s), 1 session(s), 1 sans projet\n"),
            std::string::npos)
      << j;
}

}  // namespace
}  // namespace vrix
