#include "service/ableton.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <span>
#include <string>

#include "noyau/appli.hpp"
#include "tests/appli_paresseuse.hpp"

namespace vrix::ableton {
namespace {

std::string sha256_hexa(std::span<const unsigned char> octets) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> condense{};
  unsigned taille = 0;
  EVP_Digest(octets.data(), octets.size(), condense.data(), &taille, EVP_sha256(), nullptr);
  std::string hexa;
  for (unsigned i = 0; i < taille; ++i) hexa += fmt::format("{:02x}", condense[i]);
  return hexa;
}

TEST(Ableton, SansCrochetsEtMots) {
  EXPECT_EQ(sans_crochets("Set [2024-05-01 101010]"), "set");
  EXPECT_EQ(sans_crochets("Intro v2 2024"), "intro");
  EXPECT_EQ(sans_crochets("a]b"), "ab");
  EXPECT_EQ(sans_crochets("Cœur V2 v"), "coeur v");  // lowered before the words are taken
  EXPECT_EQ(mots("Intro v2 2024"), (std::vector<std::string>{"Intro"}));
  EXPECT_EQ(mots("V2 v x-12"), (std::vector<std::string>{"V2", "v", "x"}));
}

TEST(InfosAbleton, LeContenuEstCeluiDeLaTable) {
  const auto cfg = contenu_cfg();
  ASSERT_EQ(cfg.size(), 467u);
  EXPECT_EQ(sha256_hexa(cfg), "53c548104ad60bd16e0d6179cd0390f6423088d9803bbe1a5db87a759d7afdcf");
  const std::string texte(cfg.begin(), cfg.end());
  EXPECT_EQ(texte.substr(0, 4), "\xAB\x1E\x56\x78");
  EXPECT_EQ(texte.substr(texte.size() - 4), std::string("a\0" "8\0", 4));
}

class DossiersLive : public essai::AppliParesseuse {
 protected:
  fs::path ici(const fs::path& relatif) { return racine / "lib" / relatif; }
  void poser(const fs::path& relatif) {
    fs::create_directories(ici(relatif).parent_path());
    ecrire(ici(relatif), "x");
  }
};

TEST_F(DossiersLive, PoseLesInfosUneSeuleFois) {
  poser("P/Song.als");
  EXPECT_FALSE(a_infos_projet(ici("P")));
  auto pose = poser_infos_projet(ici("P"));
  ASSERT_TRUE(pose);
  EXPECT_TRUE(*pose);
  const auto cfg = ici("P/Ableton Project Info/Project8_1.cfg");
  const auto contenu = lire(cfg);
  EXPECT_EQ(contenu, std::string(contenu_cfg().begin(), contenu_cfg().end()));
  EXPECT_EQ(fs::status(cfg).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(a_infos_projet(ici("P")));

  auto encore = poser_infos_projet(ici("P"));
  ASSERT_TRUE(encore);
  EXPECT_FALSE(*encore);
  EXPECT_EQ(lire(cfg), contenu);
}

TEST_F(DossiersLive, CeQuiCompteCommeDejaPose) {
  poser("Autre/Ableton Project Info/Other.CFG");
  poser("Fichier/Ableton Project Info");
  fs::create_directories(ici("Vide/Ableton Project Info"));
  EXPECT_TRUE(a_infos_projet(ici("Autre")));
  EXPECT_TRUE(a_infos_projet(ici("Fichier")));
  EXPECT_FALSE(a_infos_projet(ici("Vide")));
  EXPECT_FALSE(a_infos_projet(ici("Absent")));

  EXPECT_EQ(poser_infos_projet(ici("Fichier")), false);
  EXPECT_EQ(lire(ici("Fichier/Ableton Project Info")), "x");
  EXPECT_EQ(poser_infos_projet(ici("Vide")), true);
  EXPECT_TRUE(fs::exists(ici("Vide/Ableton Project Info/Project8_1.cfg")));
}

TEST_F(DossiersLive, RecherchePasseLesDossiersAnnexesEtCouverts) {
  poser("A/Song.als");
  poser("A/Backup/Song [old].als");
  poser("B/C/Set.als");
  poser(".hidden/X.als");
  poser("_Exports Mon projet/E.als");
  poser("_Exports/F.als");
  poser("Samples/S.als");
  poser("D/.cache.als");
  EXPECT_EQ(projets_sans_infos(ici("")),
            (std::vector<fs::path>{ici("A"), ici("B/C"), ici("_Exports")}));

  ASSERT_TRUE(poser_infos_projet(ici("A")));
  poser("A/Sub/Set.als");
  EXPECT_EQ(projets_sans_infos(ici("")), (std::vector<fs::path>{ici("B/C"), ici("_Exports")}));
  EXPECT_TRUE(projets_sans_infos(ici("absent")).empty());
}

TEST_F(DossiersLive, LaRacineNEstJamaisRetenueMaisLaBibliothequeLaPoseDAbord) {
  poser("Song.als");
  poser("Sub/Set.als");
  EXPECT_EQ(projets_sans_infos(ici("")), (std::vector<fs::path>{ici("Sub")}));

  poser_infos_bibliotheque(app(), ici(""));
  EXPECT_TRUE(a_infos_projet(ici("")));
  EXPECT_FALSE(fs::exists(ici("Sub/Ableton Project Info")));
  const auto j = journal();
  EXPECT_NE(j.find("bibliothèque : « Ableton Project Info » posé dans « " + ici("").string() + " »"),
            std::string::npos)
      << j;
  EXPECT_EQ(j.find("Sub"), std::string::npos) << j;
}

TEST(SetsLive, EstSet) {
  EXPECT_TRUE(est_set("/a/Song.als"));
  EXPECT_TRUE(est_set("Song.ALS"));
  EXPECT_FALSE(est_set("/a/.Song.als"));
  EXPECT_FALSE(est_set("/a/Song.alsx"));
  EXPECT_FALSE(est_set("/a/Song"));
}

TEST(SetsLive, Desechapper) {
  EXPECT_EQ(desechapper_xml("a &amp;amp; b"), "a &amp; b");
  EXPECT_EQ(desechapper_xml("&amp;lt;"), "&lt;");
  EXPECT_EQ(desechapper_xml("&quot;&apos;&lt;&gt;&amp;"), "\"'<>&");
  EXPECT_EQ(desechapper_xml("&#233;"), "&#233;");
}

TEST(SetsLive, ValeurAttribut) {
  const std::string_view p = "<Path Value=\"";
  EXPECT_EQ(valeur_attribut(R"(<Path Value="/x/y.wav" />)", p), "/x/y.wav");
  EXPECT_EQ(valeur_attribut(R"(<Path Value="" />)", p), std::nullopt);
  EXPECT_EQ(valeur_attribut("rien", p), std::nullopt);
  // No closing quote before the next occurrence: the value stops there.
  EXPECT_EQ(valeur_attribut("<Path Value=\"a<Path Value=\"b\"", p), "a");
  EXPECT_EQ(valeur_attribut("<Path Value=\"sans fin", p), "sans fin");
}

TEST(SetsLive, ReferencesDeFichiers) {
  const std::string xml = R"(<Ableton><Path Value="/hors/bloc.wav"/>
<FileRef><RelativePath Value="Samples/kick.wav" /><Path Value="/abs/kick.wav" /></FileRef>
<FileRef><Path Value="/x/y/kick.wav" /></FileRef>
<FileRef><RelativePath Value="" /><Path Value="/z/snare.aif" /></FileRef>
<FileRef><Name Value="rien" /></FileRef>
<FileRef><RelativePath Value="a &amp;amp; b.wav" /></FileRef>
<FileRef><Path Value="/x/.." /></FileRef>
</Ableton>)";
  using R = ReferenceFichier;
  EXPECT_EQ(references_de_fichiers(xml),
            (std::vector<R>{{"kick.wav", "Samples/kick.wav", "/abs/kick.wav"},
                            {"kick.wav", std::nullopt, "/x/y/kick.wav"},
                            {"snare.aif", std::nullopt, "/z/snare.aif"},
                            {"a &amp; b.wav", "a &amp; b.wav", std::nullopt}}));
  EXPECT_TRUE(references_de_fichiers("<Ableton><Path Value=\"/a.wav\"/></Ableton>").empty());
  EXPECT_TRUE(references_de_fichiers("").empty());
}

TEST(SetsLive, CheminsReferencesRelatifsDAbord) {
  const std::string xml = R"(<Path Value="/a/1.wav"/><RelativePath Value="s/2.wav"/><RelativePath Value=""/>
<FileRef><Path Value="/b/3.wav"/><RelativePath Value="4 &amp; 5.wav"/></FileRef>)";
  EXPECT_EQ(chemins_references(xml, "/p"),
            (std::vector<fs::path>{"/p/s/2.wav", "/p/4 & 5.wav", "/a/1.wav", "/b/3.wav"}));
}

}  // namespace
}  // namespace vrix::ableton
