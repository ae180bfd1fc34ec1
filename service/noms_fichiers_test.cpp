#include <gtest/gtest.h>

#include "service/noms_fichiers.hpp"

namespace vrix::importation {
namespace {

TEST(NomFichier, Cas) {
  EXPECT_EQ(nom_fichier("/Users/x/Sons/kick.wav"), "kick.wav");
  EXPECT_EQ(nom_fichier("Sons/Live/"), "Live");
  EXPECT_EQ(nom_fichier("/"), "");
  EXPECT_EQ(nom_fichier("a/.."), "");
  EXPECT_EQ(nom_fichier(""), "");
  EXPECT_EQ(nom_fichier("/x/k\xff.wav"), "");
}

TEST(Extension, Cas) {
  EXPECT_EQ(extension("Voix.WAV"), "wav");
  EXPECT_EQ(extension(".DS_Store"), std::nullopt);
  EXPECT_EQ(extension("a.b.Flac"), "flac");
  EXPECT_EQ(extension("titre."), "");
  EXPECT_EQ(extension("sans"), std::nullopt);
  EXPECT_EQ(extension("x.ÉTÉ"), "ÉtÉ");  // only A-Z are lowered
  EXPECT_EQ(extension("x.w\xff"), std::nullopt);
  EXPECT_EQ(extension("Sons/a.WAV/"), "wav");
}

TEST(AExtensionAudio, NeufExtensions) {
  for (const char* p : {"prise.Opus", "mix.AIF", "a.wav", "a.aiff", "a.flac", "a.mp3", "a.m4a", "a.aac", "a.ogg"}) {
    EXPECT_TRUE(a_extension_audio(p)) << p;
  }
  for (const char* p : {"mix.wave", "mix.m4r", "mix", "mix.wv", "mix.caf"}) EXPECT_FALSE(a_extension_audio(p)) << p;
}

TEST(TitreSansBackup, Cas) {
  struct C {
    const char* nom;
    const char* attendu;
  };
  const std::vector<C> cas = {
      {"  Mon   Morceau  ", "Mon Morceau"},
      {"Mon Morceau Project", "Mon Morceau"},
      {"Chanson projet", "Chanson"},
      {"Project", "Project"},
      {" Project", "Project"},
      {"Chanson [2].als", "Chanson"},
      {"Chanson_backup.als", "Chanson"},
      {"Chanson (Backup).als", "Chanson"},
      {"Chanson_BACKUP12.als", "Chanson"},
      {"Chanson_backup1a.als", "Chanson_backup1a"},
      {"Chanson-02.als", "Chanson"},
      {"Chanson-10.als", "Chanson-10"},
      {"Chanson_bak.wav", "Chanson_bak.wav"},
      {"Chanson.als Project", "Chanson.als"},
      {"Chanson -bak.FLP", "Chanson"},
      {"Beat [2024-05-01 101010].als", "Beat"},
      {"Beat].als", "Beat]"},
      {"-01.als", "-01"},  // three bytes are not enough
      {"x-01.als", "x"},
      {"De\u0301mo Projet", "Démo"},
      {"Mix\u00a0\u2003Final Project", "Mix Final"},
  };
  for (const auto& c : cas) EXPECT_EQ(titre_sans_backup(c.nom), c.attendu) << c.nom;
}

}  // namespace
}  // namespace vrix::importation

namespace vrix::depose {
namespace {

TEST(AIgnorer, Cas) {
  for (const char* p : {".cache", "/x/.DS_Store", "_Corbeille VRIX", "_corbeille vrix 2", "/a/_CORBEILLE VRIX",
                        "Icon\r", "ICON\r", "Cache", "CACHES", "__MACOSX", "Thumbs.db", "/x/Desktop.INI"}) {
    EXPECT_TRUE(a_ignorer(p)) << p;
  }
  for (const char* p : {"", "/", "Icon", "cache2", "Beat.als", "_Corbeille", "x/.."}) EXPECT_FALSE(a_ignorer(p)) << p;
}

}  // namespace
}  // namespace vrix::depose
