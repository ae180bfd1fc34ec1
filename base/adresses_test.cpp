#include "base/adresses.hpp"

#include <gtest/gtest.h>

namespace vrix::adresses {
namespace {

TEST(Adresses, CheminsLocauxDesAdressesDeFichier) {
  EXPECT_EQ(chemin_local("file://localhost/Users/x/a.wav"), fs::path("/Users/x/a.wav"));
  EXPECT_EQ(chemin_local("file:///tmp/a%20b.wav"), fs::path("/tmp/a b.wav"));
  EXPECT_EQ(chemin_local("FILE:///tmp/a.wav"), fs::path("/tmp/a.wav"));
  EXPECT_FALSE(chemin_local("file://autre-machine/a.wav"));
  EXPECT_FALSE(chemin_local("vrix-bureau://auth/retour"));
  EXPECT_FALSE(chemin_local("/tmp/a.wav"));
}

TEST(Adresses, AllerEtRetour) {
  const fs::path p = "/tmp/été/a b#1.wav";
  EXPECT_EQ(chemin_local(de_fichier(p)), p);
  EXPECT_EQ(de_fichier("/tmp/a b.wav"), "file:///tmp/a%20b.wav");
}

TEST(Adresses, Schema) {
  EXPECT_EQ(schema("Vrix-Bureau://x"), "vrix-bureau");
  EXPECT_FALSE(schema("sons/a.wav"));
  EXPECT_FALSE(schema("1a:b"));
}

}  // namespace
}  // namespace vrix::adresses
