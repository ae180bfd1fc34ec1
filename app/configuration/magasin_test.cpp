#include "app/configuration/magasin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/fichiers.hpp"

namespace vrix::configuration {
namespace {

namespace fs = std::filesystem;

const fs::path INTERFACE = fs::path(VRIX_RACINE_SOURCES) / "interface";

std::string lire(const fs::path& p) { return fichiers::lire_tout(p).value_or(""); }

TEST(Magasin, SertChaqueFichierDuDossierInterfaceOctetPourOctet) {
  const auto& magasin = MagasinPages::embarque();
  std::set<std::string> attendues;
  for (const auto& e : fs::recursive_directory_iterator(INTERFACE)) {
    if (!e.is_regular_file()) continue;
    const std::string cle = "/" + fs::relative(e.path(), INTERFACE).generic_string();
    attendues.insert(cle);
    auto contenu = magasin.chercher(cle);
    ASSERT_TRUE(contenu) << cle;
    EXPECT_EQ(contenu->octets, lire(e.path())) << cle;
  }
  std::set<std::string> presentes;
  for (const auto& f : magasin.fichiers()) presentes.insert(std::string(f.chemin));
  EXPECT_EQ(presentes, attendues);
}

TEST(Magasin, DonneAChaqueFichierSonTypeDeContenu) {
  const auto& magasin = MagasinPages::embarque();
  const std::pair<const char*, const char*> cas[] = {
      {"/jetons.css", "text/css; charset=utf-8"},
      {"/marque/embleme-24.png", "image/png"},
      {"/marque/embleme-48.png", "image/png"},
      {"/marque/medaillon-72.png", "image/png"},
      {"/marque/medaillon-144.png", "image/png"},
      {"/polices/Manrope-Variable.woff2", "font/woff2"},
      {"/polices/BricolageGrotesque-Variable.woff2", "font/woff2"},
      {"/polices/Manrope-OFL.txt", "text/plain; charset=utf-8"},
      {"/polices/BricolageGrotesque-OFL.txt", "text/plain; charset=utf-8"},
  };
  for (auto [cle, type] : cas) {
    auto contenu = magasin.chercher(cle);
    ASSERT_TRUE(contenu) << cle;
    EXPECT_EQ(contenu->type, type) << cle;
  }
  EXPECT_EQ(type_de_contenu("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(type_de_contenu("/crochet-radivo.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(type_de_contenu("/sans-extension"), "application/octet-stream");
  EXPECT_EQ(type_de_contenu("/.css"), "application/octet-stream");
}

TEST(Magasin, ClesExactes) {
  const auto& magasin = MagasinPages::embarque();
  for (const char* cle : {"/Jetons.css", "jetons.css", "/jetons.css/", "//jetons.css", "/jetons.CSS",
                          "/marque", "/marque/", "/", "", "/../interface/jetons.css", "/jetons.css "}) {
    EXPECT_FALSE(magasin.chercher(cle)) << cle;
  }
}

TEST(Magasin, SertLesAdressesLocalesEtRefuseLesAutres) {
  const auto& magasin = MagasinPages::embarque();
  const auto attendu = magasin.chercher("/jetons.css")->octets;
  for (const char* adresse :
       {"/jetons.css", "/jetons.css?v=2", "/jetons.css#haut", "vrix-local://localhost/jetons.css",
        "vrix-local://localhost/jetons.css?vers=%2Fapp#x", "VRIX-LOCAL://LOCALHOST/jetons.css"}) {
    auto contenu = magasin.servir(adresse);
    ASSERT_TRUE(contenu) << adresse;
    EXPECT_EQ(contenu->octets, attendu) << adresse;
  }
  for (const char* adresse :
       {"https://vrix.app/jetons.css", "vrix-local://autre/jetons.css", "vrix-local://localhost:8080/jetons.css",
        "jetons.css", "vrix-local://localhost", "vrix-local://localhost/inconnu.html", "/inconnu.html?x"}) {
    EXPECT_FALSE(magasin.servir(adresse)) << adresse;
  }
}

TEST(Magasin, UnMagasinSurNImporteQuelDescripteur) {
  const integre::Fichier fichiers[] = {{"/a.html", "<p>a</p>"}, {"/b/c.txt", ""}};
  MagasinPages magasin(fichiers);
  EXPECT_EQ(magasin.chercher("/a.html")->octets, "<p>a</p>");
  EXPECT_EQ(magasin.chercher("/b/c.txt")->octets, "");
  EXPECT_FALSE(magasin.chercher("/jetons.css"));
}

}  // namespace
}  // namespace vrix::configuration

namespace vrix::configuration {
namespace {

TEST(Magasin, RemplitLeSiteDansLesPagesEtLesScriptsSeulement) {
  const std::string page = "<meta content=\"%VRIX_SITE%\"><a href=\"%VRIX_SITE%/x\">";
  EXPECT_EQ(remplir_site({page, "text/html; charset=utf-8"}, "https://site.essai:8443"),
            "<meta content=\"https://site.essai:8443\"><a href=\"https://site.essai:8443/x\">");
  EXPECT_EQ(remplir_site({"%VRIX_SITE%", "text/css; charset=utf-8"}, "https://x"), "%VRIX_SITE%");
  auto ouverture = MagasinPages::embarque().chercher("/ouverture.html");
  ASSERT_TRUE(ouverture);
  const std::string remplie = remplir_site(*ouverture, "https://vrix.app");
  EXPECT_EQ(remplie.find("%VRIX_SITE%"), std::string::npos);
  EXPECT_NE(remplie.find("content=\"https://vrix.app\""), std::string::npos);
  EXPECT_EQ(remplir_site({"const s = '%VRIX_SITE%';", "text/javascript; charset=utf-8"}, "https://x:1"),
            "const s = 'https://x:1';");
  auto crochet = MagasinPages::embarque().chercher("/crochet-radivo.js");
  ASSERT_TRUE(crochet);
  const std::string script = remplir_site(*crochet, "https://site.essai:8443");
  EXPECT_EQ(script.find("%VRIX_SITE%"), std::string::npos);
  EXPECT_NE(script.find("const SITE = 'https://site.essai:8443';"), std::string::npos);
}

}  // namespace
}  // namespace vrix::configuration
