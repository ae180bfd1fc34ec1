/*
 * Checks choosing and forgetting against real files in the fixture's folders: the text of each
 * refusal, the exact bytes of activites.json, the journal lines and the number of events. Several
 * tests use folder names where one is a string prefix of the other, to show that paths are
 * compared by component and not by character. The event count serves throughout as proof of
 * whether a change was recorded.
 */
#include "activites/dossiers_suivis.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/plist.hpp"
#include "dossiers/etiquettes.hpp"
#include "miroir/etat.hpp"
#include "plateforme/attributs.hpp"
#include "service/activites.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::activite {
namespace {

const std::string A = "0a000000-0000-4000-8000-00000000000a";
const std::string B = "0a000000-0000-4000-8000-00000000000b";

class DossiersSuivis : public essai::RegistreEssai {
 protected:
  fs::path fichier() const { return donnees() / "activites.json"; }
  std::string journal() const { return lire(donnees() / "journal.txt"); }
  // Counts the events with this exact name and an empty object as payload; adding the bool adds 1
  // for a match and 0 otherwise.
  std::size_t annonces() const {
    std::size_t n = 0;
    for (const auto& [nom, charge] : bureau->evenements_emis()) n += nom == "vrix-bureau-activites" && charge == "{}";
    return n;
  }
};

// One accepted choice sets the scene, then each refusal is tried against it, then the near misses
// that must pass.
TEST_F(DossiersSuivis, LesReglesDansLeurOrdre) {
  const std::string racine_ou_maison = "Choisis le dossier des sons, pas le disque entier ni ton dossier personnel.";
  const std::string icloud =
      "Le Radivo et Documents sont synchronisés par iCloud : choisis un dossier hors d'iCloud, par exemple dans "
      "« VRIX » de ton dossier personnel.";
  const std::string absent = "Ce dossier n'existe pas, ou n'est pas un dossier.";
  const fs::path son = racine / "Son";
  // Son/AB begins with the characters of Son/A without being inside it; Documents2 plays the same
  // part beside Documents.
  for (const char* d : {"Son/A", "Son/AB"}) fs::create_directories(racine / d);
  for (const char* d : {"Documents/x", "Desktop/y", "Documents2"}) fs::create_directories(maison / d);
  ecrire(racine / "f.wav", "RIFF");

  // A follows Son/A: the golden bytes, one line, one event, the mirror on.
  ASSERT_TRUE(choisir_dossier(*app, A, son / "A"));
  EXPECT_EQ(lire(fichier()), "{\n  \"" + A + "\": \"" + (son / "A").string() + "\"\n}");
  EXPECT_EQ(essai::compter(journal(), "activité " + A + " : dossier suivi « " + (son / "A").string() + " »"), 1u);
  EXPECT_EQ(essai::compter(journal(), "miroir " + A + " : activé sur « " + (son / "A").string() + " »"), 1u);
  EXPECT_EQ(annonces(), 1u);
  const std::string golden = lire(fichier());

  // The entries ending in a slash check that the same folder written differently is still
  // recognised. Son itself is refused because it contains Son/A, the reverse of choosing a folder
  // inside a followed one.
  const std::vector<std::pair<fs::path, std::string>> refus = {
      {"/", racine_ou_maison},
      {maison, racine_ou_maison},
      {fs::path(maison.string() + "/"), racine_ou_maison},
      {maison / "Documents", icloud},
      {maison / "Desktop" / "y", icloud},
      {racine / "f.wav", absent},
      {racine / "absent", absent},
      {son, "Ce dossier et « " + (son / "A").string() +
                " », déjà suivi par une autre activité, sont l'un dans l'autre. Choisis-en deux séparés."},
      {fs::path((son / "A").string() + "/"),
       "Ce dossier est déjà suivi par une autre activité. Un dossier n'appartient qu'à une seule activité."},
  };
  // B does the asking, so A's record counts as another activity's; for A itself the last two would
  // pass.
  for (const auto& [d, texte] : refus) {
    EXPECT_EQ(choisir_dossier(*app, B, d), Resultat<void>(std::unexpected(texte))) << d;
  }
  // After the nine refusals the file has the same bytes and the event count has not moved.
  EXPECT_EQ(lire(fichier()), golden);
  EXPECT_EQ(annonces(), 1u);

  EXPECT_TRUE(choisir_dossier(*app, B, maison / "Documents2"));
  // This replaces Documents2 as B's folder, so the map ends with two entries and not three.
  EXPECT_TRUE(choisir_dossier(*app, B, son / "AB"));
  // Its own folder again passes.
  EXPECT_TRUE(choisir_dossier(*app, A, son / "A"));
  EXPECT_EQ(lire_activites(*app), (std::map<std::string, std::string>{{A, (son / "A").string()},
                                                                      {B, (son / "AB").string()}}));
  // One event from the first choice and three from the accepted ones here; choosing an unchanged
  // folder again also sends one.
  EXPECT_EQ(annonces(), 4u);
}

// Three kinds of unreadable content: no JSON at all, a string with invalid UTF-8, and an object
// where a path string belongs. Each reads as an empty map, and a refused choice must not write
// that empty map over what the user has on disk.
TEST_F(DossiersSuivis, UnFichierIlliblePasReecritParUnRefus) {
  for (const std::string illisible : {"n'importe quoi", "{\"o\": \"\xff\xfe\"}", R"({"o": {"dossier": "/x"}})"}) {
    ecrire(fichier(), illisible);
    EXPECT_TRUE(lire_activites(*app).empty()) << illisible;
    // The first path fails the existence rule and the second the home rule, so both stop before
    // the write.
    EXPECT_FALSE(choisir_dossier(*app, A, racine / "absent"));
    EXPECT_FALSE(choisir_dossier(*app, A, maison));
    EXPECT_EQ(lire(fichier()), illisible);
  }
  EXPECT_EQ(annonces(), 0u);
}

// Each thread rewrites the whole map, so without the lock around reading and writing, one could
// save a copy that lacks another's entry.
TEST_F(DossiersSuivis, HuitFilsHuitActivitesToutesGardees) {
  std::map<std::string, std::string> attendu;
  std::vector<std::thread> fils;
  for (int i = 0; i < 8; ++i) {
    const std::string org = "0a000000-0000-4000-8000-00000000010" + std::to_string(i);
    const fs::path d = racine / ("Son" + std::to_string(i));
    fs::create_directories(d);
    attendu[org] = d.string();
    // The id and the path are captured by value because they belong to the loop body, which may
    // end before the thread runs.
    fils.emplace_back([this, org, d] { EXPECT_TRUE(choisir_dossier(*app, org, d)); });
  }
  for (auto& f : fils) f.join();
  EXPECT_EQ(lire_activites(*app), attendu);
  EXPECT_EQ(annonces(), 8u);
}

// The chosen folder passes the rules, so the error can come only from the write, and a choice that
// was not saved must send no event.
TEST_F(DossiersSuivis, UnDossierDeDonneesQuiEstUnFichierDonneLeTexteDuDisque) {
  fs::create_directories(racine / "Son");
  fs::create_directories(donnees().parent_path());
  ecrire(donnees(), "pas un dossier");
  const auto r = choisir_dossier(*app, A, racine / "Son");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "L'écriture sur le disque a échoué.");
  EXPECT_EQ(annonces(), 0u);
}

// The folders x/a and x/ab share a string prefix, so a forget that compared characters would take
// the neighbour's records and tags too.
TEST_F(DossiersSuivis, OublierGardeLesVoisinsEtChaqueFichier) {
  const fs::path a = racine / "x/a";
  const fs::path ab = racine / "x/ab";
  fs::create_directories(a / "P");
  fs::create_directories(ab / "Q");
  ecrire(a / "P/s.wav", "RIFF");
  // Forgetting an activity without a folder: nothing written, no event.
  EXPECT_TRUE(oublier(*app, A));
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_EQ(annonces(), 0u);

  // The map is written directly instead of through choisir_dossier, so the single event counted at
  // the end is the one from forgetting.
  ecrire(fichier(), nlohmann::json{{A, a.string()}, {B, ab.string()}}.dump());
  miroir::activer(*app, A, a.string());
  registre::relier(*app, a / "P", "p1");
  registre::relier(*app, ab / "Q", "p2");
  registre::noter_fiche(*app, a / "P/s.wav", {});
  ecrire(ab / "Q/t.wav", "RIFF");
  registre::noter_fiche(*app, ab / "Q/t.wav", {});
  // The application's tags go from what it forgets, and only from that.
  const etiquettes::Etiquette a_jour{"VRIX à jour", 2};
  for (const auto& c : {a / "P", a / "P/s.wav", ab / "Q/t.wav"}) ASSERT_TRUE(etiquettes::poser(*app, c, a_jour));
  // The user's own tag beside the application's stays.
  const auto avec_rouge = plist::ecrire_textes({"Rouge\n6", "VRIX à envoyer\n7"});
  ASSERT_TRUE(avec_rouge);
  // This overwrites the tag set on s.wav just above with a pair, one from the user and one from
  // the application, so the removal has to pick between them.
  ASSERT_TRUE(plateforme::poser_attribut(a / "P/s.wav", etiquettes::ATTRIBUT, *avec_rouge));
  ASSERT_TRUE(oublier(*app, A));
  // True when the tag attribute was read and is present; a failed read counts as untagged.
  const auto etiquete = [](const fs::path& c) {
    const auto v = etiquettes::lire(c);
    return v && v->has_value();
  };
  EXPECT_FALSE(etiquete(a / "P"));
  const auto restantes = etiquettes::lire(a / "P/s.wav");
  ASSERT_TRUE(restantes && *restantes);
  EXPECT_EQ(plist::lire_textes(**restantes), std::vector<std::string>{"Rouge\n6"});
  EXPECT_TRUE(etiquete(ab / "Q/t.wav"));
  EXPECT_EQ(lire_activites(*app), (std::map<std::string, std::string>{{B, ab.string()}}));
  const auto r = registre::lire(*app);
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{(ab / "Q").string(), "p2"}}));
  EXPECT_FALSE(r->fichiers.contains((a / "P/s.wav").string()));
  EXPECT_TRUE(r->fichiers.contains((ab / "Q/t.wav").string()));
  ASSERT_TRUE(miroir::etat_de(*app, A));
  // The mirror's state stays on record and is merely switched off.
  EXPECT_FALSE(miroir::etat_de(*app, A)->actif);
  EXPECT_TRUE(fs::exists(a / "P/s.wav"));
  EXPECT_NE(journal().find("activité " + A + " : dossier « " + a.string() + " » plus suivi, rien n'est supprimé"),
            std::string::npos);
  EXPECT_EQ(annonces(), 1u);
}

}  // namespace
}  // namespace vrix::activite
