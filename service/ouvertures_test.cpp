#include "service/ouvertures.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <map>
#include <optional>

#include "service/fond.hpp"
#include "tests/appli_essai.hpp"
#include "tests/registre_essai.hpp"

namespace vrix {
namespace {

class EchecFinder : public essai::AppliEssai {};

TEST_F(EchecFinder, LaRaisonAuJournalUnePhrasePourLUtilisateur) {
  EXPECT_EQ(ouvrir::echec_finder(*app, "aucune application pour inode/directory"), "Le Finder n'a pas pu l'ouvrir.");
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find(" Finder : aucune application pour inode/directory\n"), std::string::npos) << journal;
}

class CederALOuverture : public essai::AppliEssai {
 protected:
  void TearDown() override {
    ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.clear(); });
    AppliEssai::TearDown();
  }
  // Moves the clock 1 s at a time while `f` waits on it; the seconds it took.
  int secondes_avant(std::future<void>& f) {
    int n = 0;
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (horloge->attendre_en_attente(1, std::chrono::milliseconds(5))) {
        horloge->avancer(std::chrono::seconds(1));
        ++n;
      }
    }
    return n;
  }
};

TEST_F(CederALOuverture, LeFondAttendLaFinDeLOuvertureOuQuinzeMinutes) {
  ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.push_back("p1"); });
  auto f = asio::co_spawn(fond::runtime(*app).executeur(), ouvrir::ceder_a_l_ouverture(*app), asio::use_future);
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(horloge->attendre_en_attente(1, std::chrono::seconds(5)));
    horloge->avancer(std::chrono::seconds(1));
  }
  ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.clear(); });
  EXPECT_LE(secondes_avant(f), 1);

  ouvrir::OUVERTURES_EN_COURS.avec([](std::vector<std::string>& o) { o.push_back("p2"); });
  auto g = asio::co_spawn(fond::runtime(*app).executeur(), ouvrir::ceder_a_l_ouverture(*app), asio::use_future);
  EXPECT_EQ(secondes_avant(g), 900);

  // The main runtime never waits.
  auto h = asio::co_spawn(app->executeur(), ouvrir::ceder_a_l_ouverture(*app), asio::use_future);
  EXPECT_EQ(h.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(horloge->en_attente(), 0u);
}

class Ouvertures : public essai::AppliEssai {};

TEST_F(Ouvertures, UnObjetDEntiersNonSignesSinonRien) {
  using Carte = std::map<std::string, std::uint64_t>;
  const std::filesystem::path fichier = donnees() / "ouvertures.json";
  EXPECT_EQ(ouvrir::fichier_de_donnees(*app, "ouvertures.json"), fichier);
  EXPECT_EQ(ouvrir::lire_ouvertures(*app), Carte{});
  const std::vector<std::pair<std::string, Carte>> cas = {
      {R"({"p1":1700000000,"p2":0})", {{"p1", 1700000000}, {"p2", 0}}},
      {R"({})", {}},
      {R"({"p1":18446744073709551615})", {{"p1", 18446744073709551615u}}},
      // One bad value spoils the whole map.
      {R"({"p1":1,"p2":-1})", {}},
      {R"({"p1":1,"p2":1.5})", {}},
      {R"({"p1":1,"p2":"2"})", {}},
      {R"({"p1":18446744073709551616})", {}},
      {R"([1,2])", {}},
      {R"({"p1":1)", {}},
      {"", {}},
  };
  for (const auto& [texte, attendu] : cas) {
    ecrire(fichier, texte);
    EXPECT_EQ(ouvrir::lire_ouvertures(*app), attendu) << texte;
  }
}

TEST_F(Ouvertures, UneOuvertureNoteeAuPlusToutesLesDixMinutes) {
  const std::filesystem::path fichier = donnees() / "ouvertures.json";
  const auto secondes = [this] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
  };
  const std::uint64_t debut = secondes();
  ouvrir::noter_ouverture(*app, "p1");
  // Written compact, through a temporary file renamed over it.
  EXPECT_EQ(lire(fichier), "{\"p1\":" + std::to_string(debut) + "}");
  horloge->avancer(std::chrono::seconds(599));
  ouvrir::noter_ouverture(*app, "p1");
  ouvrir::noter_ouverture(*app, "p2");
  EXPECT_EQ(ouvrir::lire_ouvertures(*app),
            (std::map<std::string, std::uint64_t>{{"p1", debut}, {"p2", debut + 599}}));
  horloge->avancer(std::chrono::seconds(1));
  ouvrir::noter_ouverture(*app, "p1");
  EXPECT_EQ(ouvrir::lire_ouvertures(*app).at("p1"), debut + 600);
  // A time ahead of the clock counts as just now.
  ecrire(fichier, "{\"p1\":" + std::to_string(debut + 100000) + "}");
  ouvrir::noter_ouverture(*app, "p1");
  EXPECT_EQ(ouvrir::lire_ouvertures(*app).at("p1"), debut + 100000);
  // A damaged file starts again from an empty map.
  ecrire(fichier, "{\"p1\":");
  ouvrir::noter_ouverture(*app, "p3");
  EXPECT_EQ(ouvrir::lire_ouvertures(*app), (std::map<std::string, std::uint64_t>{{"p3", debut + 600}}));
  std::vector<std::string> restes;
  for (const auto& e : std::filesystem::directory_iterator(donnees()))
    if (e.path().filename().string().starts_with("ouvertures.json") && e.path() != fichier)
      restes.push_back(e.path().filename().string());
  EXPECT_TRUE(restes.empty()) << restes.front();
}

TEST_F(Ouvertures, UnFichierImpossibleAEcrireEstIgnore) {
  const std::filesystem::path fichier = donnees() / "ouvertures.json";
  std::filesystem::create_directories(fichier);  // a folder where the file should be
  ouvrir::noter_ouverture(*app, "p1");
  EXPECT_TRUE(std::filesystem::is_directory(fichier));
}

class EnOuverture : public essai::RegistreEssai {
 protected:
  void TearDown() override {
    ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o.clear(); });
    RegistreEssai::TearDown();
  }
};

TEST_F(EnOuverture, SansOuvertureLeRegistreNEstPasLu) {
  // Read, a damaged registry would wait on the clock between its tries.
  ecrire(dossier_json(), "{");
  const auto sommeils = horloge->sommeils();
  EXPECT_FALSE(ouvrir::en_ouverture(*app, "/x/a"));
  EXPECT_EQ(horloge->sommeils(), sommeils);
  EXPECT_EQ(journal().find("illisible"), std::string::npos);
}

TEST_F(EnOuverture, LeDossierDuProjetLesDossiersAuDessusEtAuDessous) {
  (void)registre::lire(*app);
  registre::relier(*app, "/x/a", "p1");
  registre::relier(*app, "/y/b", "p2");
  ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o.push_back("p1"); });
  const std::pair<const char*, bool> cas[] = {
      {"/x/a", true},    {"/x", true},       {"/", true},     {"/x/a/Audio/k.wav", true},
      {"/x/a/", true},   {"/x/ab", false},   {"/x/A", false}, {"/y/b", false},
      {"/y", false},     {"/z", false},
  };
  for (const auto& [chemin, attendu] : cas) EXPECT_EQ(ouvrir::en_ouverture(*app, chemin), attendu) << chemin;
  // The same project twice, then another one opening.
  ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o = {"p1", "p1", "p2"}; });
  EXPECT_TRUE(ouvrir::en_ouverture(*app, "/y/b/x"));
  ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o = {"p3"}; });
  EXPECT_FALSE(ouvrir::en_ouverture(*app, "/x/a"));
}

TEST(FinDOuverture, LaPremiereEntreeEgaleSeulement) {
  ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o = {"p2", "p1", "p3", "p1"}; });
  ouvrir::fin_d_ouverture("p1");
  EXPECT_EQ(ouvrir::OUVERTURES_EN_COURS.copie(), (std::vector<std::string>{"p2", "p3", "p1"}));
  ouvrir::fin_d_ouverture("absent");
  ouvrir::fin_d_ouverture("p1");
  ouvrir::fin_d_ouverture("p1");
  EXPECT_EQ(ouvrir::OUVERTURES_EN_COURS.copie(), (std::vector<std::string>{"p2", "p3"}));
  ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o.clear(); });
}

TEST(EstDansExports, LeNomDuDossierParentSansLaCasseAscii) {
  const std::pair<const char*, bool> cas[] = {
      {"EXPORTS/x.wav", true},       {"/m/Chanson/Exports/x.wav", true}, {"/m/exports/x.wav", true},
      {"/m/Exports/", false},        {"/m/Exports", false},              {"x.wav", false},
      {"/", false},                  {"/x.wav", false},                  {"../x.wav", false},
      {"/m/Exports2/x.wav", false},  {"/m/Éxports/x.wav", false},        {"/m/Exports/Mix/x.wav", false},
      {"/m/Exports/./x.wav", true},  {"", false},
  };
  for (const auto& [chemin, attendu] : cas) EXPECT_EQ(ouvrir::est_dans_exports(chemin), attendu) << chemin;
}

// The place is looked up by its exact text; only a free place or the
// project's own folder is accepted.
TEST(VerifierPlace, LeProjetLuiMemeUnAutreOuPersonne) {
  const std::map<std::string, std::string> registre = {{"/m/VRIX/Nord/Morceau", "p1"}};
  struct Cas {
    std::string place, projet;
    bool vide;
    std::optional<std::string> attendu;
  };
  const std::vector<Cas> cas = {
      {"/m/VRIX/Nord/Morceau", "p1", false, std::nullopt},
      {"/m/VRIX/Nord/Morceau", "p2", true,
       "« /m/VRIX/Nord/Morceau » est déjà le dossier d'un autre projet : rien n'est créé à côté."},
      {"/m/VRIX/Nord/Autre", "p1", true, std::nullopt},
      {"/m/VRIX/Nord/Autre", "p1", false,
       "« /m/VRIX/Nord/Autre » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à côté."},
      // Not the same text: a trailing separator is another key.
      {"/m/VRIX/Nord/Morceau/", "p2", false,
       "« /m/VRIX/Nord/Morceau/ » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à côté."},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.place + " " + c.projet);
    EXPECT_EQ(ouvrir::verifier_place(c.place, c.projet, registre, c.vide), c.attendu);
  }
}

}  // namespace
}  // namespace vrix
