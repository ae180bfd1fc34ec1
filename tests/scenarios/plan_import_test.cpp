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

#include "plateforme/pages_locales.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace ds = essai::double_service;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string CHANSON = "00000000-0000-4000-8000-000000000001";
const std::string DEMO = "00000000-0000-4000-8000-000000000002";
constexpr std::int64_t MODIFIE = 1'750'000'000;

class PlanImport : public essai::Demarrage {
 protected:
  void SetUp() override {
    Demarrage::SetUp();
    ds::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<ds::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    reglages = d->reglages();
    d->base().remplacer("organizations", nlohmann::json::array({{{"id", ORG}, {"name", "Studio Nord"}}}));
    d->base().remplacer("projects", nlohmann::json::array({{{"id", CHANSON}, {"title", "Chanson"}, {"org_id", ORG},
                                                            {"updated_at", "2026-01-02T00:00:00Z"},
                                                            {"deleted_at", nullptr}},
                                                           {{"id", DEMO}, {"title", "Démo"}, {"org_id", ORG},
                                                            {"updated_at", "2026-01-01T00:00:00Z"},
                                                            {"deleted_at", nullptr}}}));
    lancer();
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    auto s = d->session(ds::Utilisateur{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600);
    essai::poser_cookies(*bureau->fenetre("principale"), s.cookies);
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(lire(donnees() / "journal.txt")), std::vector<std::string>{});
    Demarrage::TearDown();
    d.reset();
  }

  void poser(const fs::path& chemin, std::string_view contenu) {
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    const timespec t[2] = {{MODIFIE, 0}, {MODIFIE, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, 0), 0);
  }
  Resultat<std::string> appeler(const std::string& nom, const nlohmann::json& arguments = nlohmann::json::object()) {
    return bureau->invoquer("envois", std::string(plateforme::ORIGINE_LOCALE), nom, arguments.dump());
  }
  std::vector<json> plans_emis() {
    std::vector<json> plans;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == "plan-import") plans.push_back(json::parse(charge));
    }
    return plans;
  }

  std::unique_ptr<ds::DoubleService> d;
};

json entree(const fs::path& chemin, std::optional<std::string> sous_dossier, std::uint64_t taille,
            std::int64_t modifie, std::string sort) {
  json o;
  o["chemin"] = chemin.string();
  o["nom"] = chemin.filename().string();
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
  const fs::path demo = nina / "De\xcc\x81mo";  // as macOS often writes it
  const fs::path inedit = nina / "Inédit";
  const std::string voix = "la voix de Nina";
  poser(chanson / "voix.wav", voix);
  poser(chanson / "Chanson.als", "set");
  poser(chanson / "Samples" / "kick.wav", "kick");
  poser(demo / "demo.wav", "démo");
  poser(inedit / "copie.wav", voix);
  poser(inedit / "idée.wav", "une idée");
  poser(inedit / "vide.wav", "");
  poser(musique / ".cache.wav", "caché");

  // The user picks the folder.
  auto choix = std::async(std::launch::async, [&] { return appeler("import_choisir"); });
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
  attendu["total_fichiers"] = 3;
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
  attendu["lots"][1]["retenu"] = false;
  attendu["lots"][2]["retenu"] = true;
  EXPECT_EQ(json::parse(*appeler("import_plan")), attendu);
  const auto emis = plans_emis();
  ASSERT_EQ(emis.size(), 3u);
  EXPECT_EQ(emis.back(), attendu);

  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find("lecture de « " + musique.string() + " » pour un plan d'import\n"), std::string::npos);
  EXPECT_NE(journal.find("plan : 3 lot(s), 3 fichier(s) à envoyer, 0 déjà envoyé(s), 1 doublon(s), 1 session(s), 1 sans projet\n"),
            std::string::npos)
      << journal;
}

}  // namespace
}  // namespace vrix
