#include "pont/reglages.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vrix::pont {
namespace {

const std::string UUID = "0F8E2A4C-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
using Quoi = Changement::Quoi;
using Pour = ChoixDossier::Pour;

Changement demarrage(bool actif) { return {Quoi::DemarrageSession, actif, ""}; }
Changement de(Quoi quoi, std::string id) { return {quoi, false, std::move(id)}; }
ChoixDossier activite(std::string org) { return {Pour::Activite, std::move(org), "", ""}; }
ChoixDossier veille(std::string projet, std::string titre = "") { return {Pour::Veille, "", std::move(projet), std::move(titre)}; }

TEST(VerifierReglages, OrdreDesRefusEtChangementsRetenus) {
  struct Cas {
    std::string corps;
    std::optional<std::string> refus;
    std::vector<Changement> changements;
  };
  const std::string v64(64, 'v');
  const std::vector<Cas> cas = {
      {"", "Corps illisible : un objet JSON est attendu.", {}},
      {"{\"demarrage_session\":tru", "Corps illisible : un objet JSON est attendu.", {}},
      {"{\"retirer_veille\":\"\xff\"}", "Corps illisible : un objet JSON est attendu.", {}},
      {"[{\"demarrage_session\":true}]", "Un objet JSON est attendu.", {}},
      {"\"zoom\"", "Un objet JSON est attendu.", {}},
      {"{}", "Rien à écrire.", {}},
      {R"({"retirer_veille":""})", "retirer_veille : l'identifiant d'une veille.", {}},
      {R"({"retirer_veille":")" + v64 + R"(v"})", "retirer_veille : l'identifiant d'une veille.", {}},
      {R"({"retirer_veille":7})", "retirer_veille : l'identifiant d'une veille.", {}},
      {R"({"retirer_veille":")" + v64 + R"("})", std::nullopt, {de(Quoi::RetirerVeille, v64)}},
      {R"({"oublier_activite":"pas-un-uuid"})", "oublier_activite : l'identifiant d'une activité.", {}},
      // The name that sorts first speaks, whatever order the page sent.
      {R"({"oublier_activite":"x","demarrage_session":1})", "demarrage_session : vrai ou faux.", {}},
      {R"({"zoom":1})", "Champ non modifiable : zoom.", {}},
      {R"({"demarrage_session":true,"zoom":1,"aaa":2})", "Champ non modifiable : aaa.", {}},
      // The last of a repeated name counts.
      {R"({"demarrage_session":"oui","demarrage_session":false})", std::nullopt,
       {demarrage(false)}},
      {R"({"retirer_veille":"w1","oublier_activite":")" + UUID + R"(","demarrage_session":true})", std::nullopt,
       {demarrage(true), de(Quoi::OublierActivite, UUID), de(Quoi::RetirerVeille, "w1")}},
  };
  for (const auto& c : cas) {
    const auto r = verifier_reglages(c.corps);
    if (c.refus) {
      EXPECT_EQ(r, Resultat<std::vector<Changement>>(std::unexpected(*c.refus))) << c.corps;
    } else {
      ASSERT_TRUE(r) << c.corps << " : " << r.error();
      EXPECT_EQ(*r, c.changements) << c.corps;
    }
  }
}

TEST(LireChoixDossier, PourProjetOrgEtTitre) {
  struct Cas {
    std::string corps;
    std::optional<std::string> refus;
    ChoixDossier choix;
  };
  std::string trois_cents;
  for (int i = 0; i < 300; ++i) trois_cents += "é";
  std::string deux_cents;
  for (int i = 0; i < 200; ++i) deux_cents += "é";
  const std::vector<Cas> cas = {
      {"veille", "Corps illisible : un objet JSON est attendu.", {}},
      {"[]", "pour : « activite » ou « veille ».", {}},
      {"{}", "pour : « activite » ou « veille ».", {}},
      {R"({"pour":"Veille"})", "pour : « activite » ou « veille ».", {}},
      {R"({"pour":["veille"]})", "pour : « activite » ou « veille ».", {}},
      {R"({"pour":"veille","org":")" + UUID + R"("})", "projet : l'identifiant du projet.", {}},
      {R"({"pour":"veille","projet":"p"})", "projet : l'identifiant du projet.", {}},
      {R"({"pour":"activite","projet":")" + UUID + R"("})", "org : l'identifiant de l'activité.", {}},
      {R"({"pour":"activite","org":3})", "org : l'identifiant de l'activité.", {}},
      {R"({"pour":"activite","org":")" + UUID + R"(","titre":"ignoré"})", std::nullopt,
       activite(UUID)},
      {R"({"pour":"veille","projet":")" + UUID + R"("})", std::nullopt, veille(UUID)},
      {R"({"pour":"veille","projet":")" + UUID + R"(","titre":12})", std::nullopt,
       veille(UUID)},
      {R"({"pour":"veille","projet":")" + UUID + R"(","titre":")" + trois_cents + R"("})", std::nullopt,
       veille(UUID, deux_cents)},
  };
  for (const auto& c : cas) {
    const auto r = lire_choix_dossier(c.corps);
    if (c.refus) {
      EXPECT_EQ(r, Resultat<ChoixDossier>(std::unexpected(*c.refus))) << c.corps;
    } else {
      ASSERT_TRUE(r) << c.corps << " : " << r.error();
      EXPECT_EQ(*r, c.choix) << c.corps;
    }
  }
}

TEST(Notifications, LesEtatsDesBannieresComparesExactement) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"non déterminée", "a_demander"}, {"REFUSÉE", "refusees"},       {"accordée", "accordees"},
      {"provisoire", "accordees"},      {"hors paquet", "hors_paquet"}, {"sans réponse", "inconnu"},
      {"refusée", "inconnu"},           {"Accordée", "inconnu"},        {"accordée ", "inconnu"},
      {"", "inconnu"},
  };
  for (const auto& [etat, attendu] : cas) EXPECT_EQ(notifications(etat), attendu) << etat;
}

}  // namespace
}  // namespace vrix::pont
