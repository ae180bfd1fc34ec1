#include "pont/ouverture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "service/ouvertures.hpp"
#include "service/programmes.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::pont {
namespace {

namespace fs = std::filesystem;

TEST(EstProgramme, ParLExtensionSansCasse) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {"Setup.pkg", true},      {"Outil.APP", true},      {"lance.Sh", true},       {"Jeu.AppImage", true},
      {"paquet.deb", true},     {"paquet.rpm", true},     {"a.snap", true},         {"a.flatpakref", true},
      {"a.flatpakrepo", true},  {"a.flatpak", true},      {"raccourci.desktop", true}, {"x.tar.dmg", true},
      {"Chanson.als", false},   {"voix.wav", false},      {"notes.txt", false},     {"sans_extension", false},
      {".sh", false},           {"pkg", false},           {"point.", false},        {"a.shx", false},
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(est_programme(fs::path(nom)), attendu) << nom;
}

class EstProgrammeSurLeDisque : public essai::BacASable {};

// On disk: a bundle folder and an executable file are refused whatever their
// name; a relative name is never looked up.
TEST_F(EstProgrammeSurLeDisque, DossierAExtensionEtFichierExecutable) {
  fs::create_directories(racine / "Outil.bundle2");
  fs::create_directories(racine / "Dossier");
  ecrire(racine / "outil", "#!/bin/sh\n");
  ecrire(racine / "voix.wav", "RIFF");
  ecrire(racine / "lecture", "x");
  ::chmod((racine / "outil").c_str(), 0755);
  ::chmod((racine / "lecture").c_str(), 0644);
  EXPECT_TRUE(est_programme(racine / "Outil.bundle2"));
  EXPECT_FALSE(est_programme(racine / "Dossier"));
  EXPECT_TRUE(est_programme(racine / "outil"));
  EXPECT_FALSE(est_programme(racine / "voix.wav"));
  EXPECT_FALSE(est_programme(racine / "lecture"));
  EXPECT_FALSE(est_programme(racine / "absent"));
  // A bare name is never looked up on disk.
  EXPECT_FALSE(est_programme("outil"));
}

TEST(MarquerOuverture, LaMarqueRetireLaPremiereEntreeEgale) {
  const auto liste = [] { return ouvrir::OUVERTURES_EN_COURS.copie(); };
  {
    const auto a = marquer_ouverture("p1");
    {
      const auto b = marquer_ouverture("p1");
      const auto c = marquer_ouverture("p2");
      EXPECT_EQ(liste(), (std::vector<std::string>{"p1", "p1", "p2"}));
    }
    EXPECT_EQ(liste(), (std::vector<std::string>{"p1"}));
  }
  EXPECT_TRUE(liste().empty());
}

class SessionImposee : public essai::BacASable {};

TEST_F(SessionImposee, SeulUnCheminAbsoluVersUnFichierCompte) {
  const fs::path als = racine / "Chanson.als";
  ecrire(als, "set");
  fs::create_directories(racine / "Dossier.als");
  const std::string p = "p1";
  const auto objet = [&](const std::string& valeur) { return "{\"p1\":" + valeur + "}"; };
  const std::vector<std::tuple<std::string, std::string, std::optional<fs::path>>> cas = {
      {"le fichier", objet("\"" + als.string() + "\""), als},
      {"un autre projet", "{\"p2\":\"" + als.string() + "\"}", std::nullopt},
      {"coupé", objet("\"" + als.string() + "\"").substr(0, 10), std::nullopt},
      {"un tableau", "[\"" + als.string() + "\"]", std::nullopt},
      {"un dossier", objet("\"" + (racine / "Dossier.als").string() + "\""), std::nullopt},
      {"absent", objet("\"" + (racine / "absent.als").string() + "\""), std::nullopt},
      {"relatif", objet("\"Chanson.als\""), std::nullopt},
      {"pas un texte", objet("3"), std::nullopt},
      {"clé répétée", "{\"p1\":\"/x\",\"p1\":\"" + als.string() + "\"}", std::nullopt},
      {"vide", "", std::nullopt},
  };
  for (const auto& [nom, texte, attendu] : cas) EXPECT_EQ(session_imposee(texte, p), attendu) << nom;
}

TEST(CodeDeRefus, LaTableDesCodes) {
  const std::string absent =
      "Ce projet est un projet Reaper, et Reaper n'est pas installé sur cet ordinateur. VRIX ne le convertit pas dans "
      "un autre logiciel. Tu peux récupérer ses pistes et ses exports depuis la page du projet.";
  EXPECT_EQ(code_de_refus(absent),
            (RefusCode{424, "logiciel_absent", "Reaper", std::vector<std::string>{"pistes", "exports"}}));
  EXPECT_EQ(code_de_refus("Ce projet est un projet Ableton Live : il s'ouvre dans Ableton Live."),
            (RefusCode{409, "autre_logiciel", std::nullopt, std::nullopt}));
  for (const char* autre : {"Ce projet a 3 sessions : mets l'étoile sur celle à ouvrir, dans la carte Session.",
                            "Ce projet est un projet Reaper, et voilà.", "Ce projet est un projet Reaper n'est pas installé",
                            "Un projet est un projet X, et X n'est pas installé", "", "Ce projet est un projet "})
    EXPECT_EQ(code_de_refus(autre), std::nullopt) << autre;
}

TEST(LireNavigateur, LesTroisRefusEtLAdresse) {
  const std::vector<std::pair<std::string, std::string_view>> refus = {
      {"", TEXTE_NAVIGATEUR_ILLISIBLE},
      {"pas du json", TEXTE_NAVIGATEUR_ILLISIBLE},
      {"{\"url\":", TEXTE_NAVIGATEUR_ILLISIBLE},
      {"[]", TEXTE_NAVIGATEUR_URL},
      {"{}", TEXTE_NAVIGATEUR_URL},
      {R"({"url":3})", TEXTE_NAVIGATEUR_URL},
      {R"({"url":"youtube.com/watch?v=dQw4w9WgXcQ"})", TEXTE_NAVIGATEUR_URL},
      {R"({"url":"javascript:alert(1)//https://youtu.be/dQw4w9WgXcQ"})", TEXTE_NAVIGATEUR_URL},
      {R"({"url":"https://exemple.test/watch?v=dQw4w9WgXcQ"})", TEXTE_NAVIGATEUR_VIDEO},
      {R"({"url":"https://www.youtube.com/watch?v=court"})", TEXTE_NAVIGATEUR_VIDEO},
  };
  for (const auto& [corps, texte] : refus) {
    const auto r = lire_navigateur(corps);
    ASSERT_FALSE(r) << corps;
    EXPECT_EQ(r.error(), texte) << corps;
  }
  const auto fichier = lire_navigateur(R"({"url":"file:///etc/passwd"})");
  ASSERT_FALSE(fichier);
  EXPECT_NE(fichier.error(), TEXTE_NAVIGATEUR_ILLISIBLE);
  const auto r = lire_navigateur(R"({"url":"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=3"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->texte(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=3");
}

TEST(LireCreation, TextesCoupesEtCorpsIllisibleVide) {
  std::string long_titre;
  for (int i = 0; i < 250; ++i) long_titre += i % 2 == 0 ? "é" : "a";
  const std::string coupe(texte::debut(long_titre, 200));
  const std::vector<std::pair<std::string, CorpsCreation>> cas = {
      {"pas du json", {}},
      {"", {}},
      {"[1]", {}},
      {R"({"titre":3,"logiciel":null,"modele":{}})", {}},
      {nlohmann::json{{"titre", long_titre}, {"logiciel", long_titre}, {"modele", long_titre}}.dump(),
       {coupe, long_titre, coupe}},
      {R"({"titre":"Chanson","logiciel":"Reaper","modele":"Base.rpp"})", {"Chanson", "Reaper", "Base.rpp"}},
  };
  for (const auto& [corps, attendu] : cas) EXPECT_EQ(lire_creation(corps), attendu) << corps;
  EXPECT_EQ(coupe.size(), 300u);  // 100 two-byte and 100 one-byte characters
}

TEST(StatutDeCreation, HorsDeCentANeufCentQuatreVingtDixNeufCestCinqCents) {
  const std::vector<std::pair<int, int>> cas = {{1000, 500}, {0, 500}, {99, 500}, {100, 100},
                                                {424, 424}, {999, 999}, {65535, 500}};
  for (const auto& [statut, attendu] : cas) EXPECT_EQ(statut_de_creation(statut), attendu) << statut;
}

TEST(ChoisirModele, UnSeulNomOuLeTitreNettoye) {
  using logiciels::choisir_modele;
  const std::vector<std::string> trois = {"Démo.als", "Chanson [2024-05-01 101010].als", "Chanson.als"};
  EXPECT_EQ(choisir_modele("autre", {"Seul.als"}), "Seul.als");
  EXPECT_EQ(choisir_modele("Chanson", trois), "Chanson [2024-05-01 101010].als");
  EXPECT_EQ(choisir_modele("chanson [v2]", trois), "Chanson [2024-05-01 101010].als");
  EXPECT_EQ(choisir_modele("démo", trois), "Démo.als");
  EXPECT_EQ(choisir_modele("Rien", trois), std::nullopt);
  EXPECT_EQ(choisir_modele("", trois), std::nullopt);
  EXPECT_EQ(choisir_modele("[x]", {"[y].als", "z.als"}), std::nullopt);
  EXPECT_EQ(choisir_modele("Chanson", {}), std::nullopt);
}

}  // namespace
}  // namespace vrix::pont
