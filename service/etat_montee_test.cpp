#include "service/etat_montee.hpp"

#include <gtest/gtest.h>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"

namespace vrix::etat_montee {
namespace {

TEST(EtatMontee, NouvelleLigneEtSaFormeJson) {
  auto l = nouvelle_ligne("/Users/a/VRIX/En cours/Beat", std::string("p1"));
  EXPECT_EQ(en_json(l).dump(),
            R"({"org":"","projet":"p1","dossier":"/Users/a/VRIX/En cours/Beat","fichiers":0,"octets":0,"montes":0,)"
            R"("octets_montes":0,"echecs":0,"etat":"en_attente","motif":null,"quand":0})");
  EXPECT_EQ(en_json(nouvelle_ligne("d", std::nullopt))["projet"], nullptr);
}

TEST(EtatMontee, LignesRemisesDansLeurOrdre) {
  Appli app(Appli::Options{.horloge = {},
                           .reglages = Reglages::de_construction(),
                           .fils = 1,
                           .eveil = std::make_unique<plateforme::essai::EveilCompteur>()});
  EXPECT_TRUE(prendre_lignes(app).empty());
  ajouter_lignes(app, {nouvelle_ligne("a", std::nullopt), nouvelle_ligne("b", std::nullopt)});
  ajouter_lignes(app, {nouvelle_ligne("c", std::nullopt)});
  auto lignes = prendre_lignes(app);
  ASSERT_EQ(lignes.size(), 3u);
  EXPECT_EQ(lignes[0].dossier, "a");
  EXPECT_EQ(lignes[1].dossier, "b");
  EXPECT_EQ(lignes[2].dossier, "c");
  EXPECT_TRUE(prendre_lignes(app).empty());
}

}  // namespace
}  // namespace vrix::etat_montee
