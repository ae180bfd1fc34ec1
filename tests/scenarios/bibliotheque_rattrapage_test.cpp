// The application was closed while the user worked in a linked library
// folder: at launch the registry forgets what was deleted, re-dates what was
// only touched, and what changed goes up; when everything counted is on the
// site the progress view gets one finished line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dossiers/integration.hpp"
#include "dossiers/rattrapage.hpp"
#include "envois/empreinte.hpp"
#include "miroir/rapport_montee.hpp"
#include "service/etat_montee.hpp"
#include "service/registre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::bibliotheque {
namespace {

const std::string ORG = "0f1f0000-0000-4000-8000-00000000000a";
const std::string MORCEAU = "0f1f0000-0000-4000-8000-000000000101";

class Rattrapage : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
    essai::projet_du_site(*d, ORG, MORCEAU, "Morceau", "En cours");
    dossier = maison / "VRIX" / "Nord" / "En cours" / "Morceau";
    fs::create_directories(dossier);
    registre::relier(*app, dossier, MORCEAU);
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }
  void poser(const fs::path& chemin, const std::string& contenu, std::int64_t quand = 1'600'000'000) {
    ecrire(chemin, contenu);
    dater(chemin, quand);
  }
  std::string k(const fs::path& p) const { return registre::cle_du_chemin(p); }
  std::size_t monte(std::string_view nom) const {
    return essai::occurrences(journal_appli(), fmt::format("ouvrir : « {} » enregistré", nom));
  }
  registre::Registre au_registre() {
    registre::vider(*app);
    return registre::analyser(lire(donnees() / registre::NOM_FICHIER)).value_or(registre::Registre{});
  }
  std::string bilan(std::size_t fichiers, std::size_t redates, std::size_t oubliees) const {
    return fmt::format("bibliothèque : « {} » rattrapé ({} fichiers, {} inchangés redatés, {} fiches sans fichier oubliées)",
                       k(dossier), fichiers, redates, oubliees);
  }
  void rattraper_une_fois() { mener(rattraper(*app, dossier, MORCEAU)); }

  fs::path dossier;
};

// The story: everything was on the site and on record when the application
// closed; the user deleted a sound, touched the set without changing it and
// added a sound. At launch the deleted sound's record is gone, the set is
// re-dated and not sent again, the new sound is on the site, and one
// finished line waits for the reporter.
TEST_F(Rattrapage, SupprimeToucheAjouteUneLigneFinie) {
  int n = 0;
  for (const auto& [nom, contenu] : std::vector<std::pair<std::string, std::string>>{
           {"Morceau.als", "set"}, {"kick.wav", "kick"}, {"snare.wav", "snare"}}) {
    const auto id = fmt::format("0f1f0000-0000-4000-8000-0000000002{:02}", ++n);
    poser(dossier / nom, contenu);
    essai::fichier_du_site(*d, MORCEAU, id, nom, contenu);
    const auto empreinte = importation::empreinte(*app, dossier / nom, contenu.size());
    ASSERT_TRUE(empreinte);
    registre::noter_fiche(*app, dossier / nom,
                          registre::Fiche{.fichier = id,
                                          .projet = MORCEAU,
                                          .version = 1,
                                          .empreinte = *empreinte,
                                          .taille = contenu.size(),
                                          .modifie = 1'600'000'000,
                                          .origine = "poste"});
  }
  registre::appliquer(*app);

  fs::remove(dossier / "snare.wav");
  dater(dossier / "Morceau.als", 1'700'000'000);
  poser(dossier / "hat.wav", "hat!");
  const Examen attendu{{k(dossier / "snare.wav")}, {{k(dossier / "Morceau.als"), 1'700'000'000u}}};
  EXPECT_EQ(examiner(*app, *registre::lire(*app), dossier, fichiers_vus(dossier)), attendu);
  EXPECT_EQ(examiner(*app, *registre::lire(*app), dossier, {}), attendu);
  rattraper_une_fois();

  EXPECT_EQ(essai::occurrences(journal_appli(), bilan(3, 1, 1)), 1u) << journal_appli();
  const auto apres = au_registre();
  EXPECT_FALSE(apres.fichiers.contains(k(dossier / "snare.wav")));
  EXPECT_EQ(apres.fichiers.at(k(dossier / "Morceau.als")).modifie, 1'700'000'000u);
  // The set is not sent again: the site keeps its first version, and no
  // request carries its bytes.
  std::size_t depots_set = 0, depots_hat = 0;
  for (const auto& v : d->journal()) {
    if (!v.chemin.starts_with("/api/depot/")) continue;
    depots_set += v.corps.find("Morceau.als") != std::string::npos;
    depots_hat += v.corps.find("hat.wav") != std::string::npos;
  }
  EXPECT_EQ(depots_set, 0u);
  EXPECT_GE(depots_hat, 1u);
  EXPECT_EQ(monte("hat.wav"), 1u);
  EXPECT_EQ(monte("Morceau.als"), 0u);
  const auto site = sur_le_site();
  EXPECT_NE(std::ranges::find(site, "hat.wav"), site.end());

  // Through the progress reporter: one finished line, all counted files up.
  d->procedure("noter_montee", {"p_org", "p_lignes"}, [](const essai::double_service::AppelProcedure&) {
    return essai::double_service::ReponseRest{204, "", {}};
  });
  mener(etat_montee::tache(*app));
  const auto appels = d->appels("noter_montee");
  ASSERT_EQ(appels.size(), 1u);
  EXPECT_EQ(appels[0]["p_org"], ORG);
  EXPECT_EQ(appels[0]["p_lignes"], nlohmann::json::parse(fmt::format(
                                       R"([{{"projectId":"{}","fichiersMac":3,"octetsMac":11,"fichiersMontes":3,)"
                                       R"("octetsMontes":11,"echecs":0,"etat":"fini","motifPause":null}}])",
                                       MORCEAU)));
}

// Same size, other content: the record stays as it was and the file goes up.
TEST_F(Rattrapage, MemeTailleAutreContenuRemonte) {
  poser(dossier / "Morceau.als", "set");
  rattraper_une_fois();
  const auto avant = au_registre().fichiers.at(k(dossier / "Morceau.als"));
  poser(dossier / "Morceau.als", "SET", 1'700'000'000);
  // Judged from the walk's look or, for a record it did not see, from its own.
  EXPECT_EQ(examiner(*app, *registre::lire(*app), dossier, fichiers_vus(dossier)), Examen{});
  EXPECT_EQ(examiner(*app, *registre::lire(*app), dossier, {}), Examen{});
  rattraper_une_fois();
  EXPECT_EQ(essai::occurrences(journal_appli(), bilan(1, 0, 0)), 2u) << journal_appli();
  EXPECT_EQ(monte("Morceau.als"), 2u);
  EXPECT_NE(au_registre().fichiers.at(k(dossier / "Morceau.als")).empreinte, avant.empreinte);
}

// Kick.wav and kick.wav on record, only Kick.wav on disk: kick.wav goes.
TEST_F(Rattrapage, VarianteDeCasseOubliee) {
  poser(dossier / "Kick.wav", "kick");
  rattraper_une_fois();
  auto fiche = au_registre().fichiers.at(k(dossier / "Kick.wav"));
  registre::noter_fiche(*app, dossier / "kick.wav", fiche);
  registre::appliquer(*app);
  ASSERT_TRUE(registre::lire(*app)->fichiers.contains(k(dossier / "kick.wav")));
  rattraper_une_fois();
  EXPECT_EQ(essai::occurrences(journal_appli(), bilan(1, 0, 1)), 1u) << journal_appli();
  const auto apres = au_registre();
  EXPECT_FALSE(apres.fichiers.contains(k(dossier / "kick.wav")));
  EXPECT_TRUE(apres.fichiers.contains(k(dossier / "Kick.wav")));
}

// Hidden, temporary, excluded, empty and placeholder files count for
// nothing: no finished line.
TEST_F(Rattrapage, RienQuiCompteAucuneLigne) {
  poser(dossier / ".cache", "x");
  poser(dossier / "prise.tmp", "x");
  poser(dossier / "_Exports 2024-01-01/mix.wav", "x");
  poser(dossier / "vide.wav", "");
  poser(dossier / "nuage.wav", "x");
  nuage->marquer(dossier / "nuage.wav");
  EXPECT_EQ(compter(*app, dossier, fichiers_vus(dossier)), Compte{});
  rattraper_une_fois();
  EXPECT_EQ(essai::occurrences(journal_appli(), bilan(5, 0, 0)), 1u) << journal_appli();
  EXPECT_TRUE(etat_montee::prendre_lignes(*app).empty());

  // One real sound makes it count.
  poser(dossier / "son.wav", "son");
  EXPECT_EQ(compter(*app, dossier, fichiers_vus(dossier)), (Compte{1, 3}));
}

// Without a row for the project, the organisation is unknown: the line is
// dropped without a word.
TEST_F(Rattrapage, SansOrganisationPasDeLigne) {
  poser(dossier / "son.wav", "son");
  d->base().remplacer("projects", nlohmann::json::array());
  rattraper_une_fois();
  EXPECT_TRUE(etat_montee::prendre_lignes(*app).empty());
}

}  // namespace
}  // namespace vrix::bibliotheque
