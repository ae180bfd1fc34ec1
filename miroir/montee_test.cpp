/*
 * Checks how upload failures are grouped into runs, how a 401 is spotted in a text, how an
 * organisation row counts as solo, and how the outcome of one file is recorded. The first three
 * checks are tables of inputs needing no application. The last runs on a fixture with a real file
 * on disk, where one call to noter_issue must keep the state in memory, its saved copy, the
 * failure run, the folder table, the ledgers, the journal and the page events in agreement.
 */
#include "miroir/montee.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "miroir/faits.hpp"
#include "miroir/tables_montee.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::miroir {
namespace {

const std::string ORG = "0e0e0000-0000-4000-8000-0000000000a1";

using json = nlohmann::json;

TEST(CompterEchecDeSuite, Signatures) {
  // 70 characters, of which a signature keeps the first 60, so the ten b's never count.
  const std::string soixante_dix = std::string(60, 'a') + std::string(10, 'b');
  struct C {
    std::string premier, second;
    bool meme_serie;
  };
  // Texts are compared up to " : ", without their digits unless a parenthesised status stands in
  // that part. So (413) and (414) differ, while 3 and 4 files match.
  const std::vector<C> cas = {
      {"Lecture impossible : Permission denied", "Lecture impossible : No such file", true},
      {"Refusé par le site (503). occupé", "Refusé par le site (502). occupé", false},
      {"Refusé par le site (503) : a", "Refusé par le site (503) : b", true},
      {"Refusé (413) pour 3 fichiers", "Refusé (414) pour 3 fichiers", false},
      {"Échec pour 3 fichiers", "Échec pour 4 fichiers", true},
      {"Échec pour 3 fichiers : x", "Échec pour 4 fichiers : y", true},
      // After " : ", a status no longer keeps the digits before it.
      {"Échec 12 : (503)", "Échec 13 : (502)", true},
      {soixante_dix, std::string(60, 'a') + "c", true},
      {std::string(59, 'a') + "b", std::string(59, 'a') + "c", false},
      // Characters, not bytes, are counted.
      {std::string(60, 'x') + "é", std::string(60, 'x') + "è", true},
      {"ab", "a1b", true},
  };
  for (const auto& c : cas) {
    // A fresh run for each case: the second text brings it to 2 when the signatures match, or
    // restarts it at 1.
    SerieEchecs s;
    compter_echec_de_suite(s, c.premier);
    EXPECT_EQ(s.nombre, 1u) << c.premier;
    compter_echec_de_suite(s, c.second);
    EXPECT_EQ(s.nombre, c.meme_serie ? 2u : 1u) << c.premier << " / " << c.second;
  }
  SerieEchecs s;
  compter_echec_de_suite(s, soixante_dix);
  EXPECT_EQ(s.signature, std::string(60, 'a'));
  // The status "(4)" keeps the other digits too, so 1234567 stays and only " : x" is cut.
  compter_echec_de_suite(s, "(4) 1234567 : x");
  EXPECT_EQ(s.signature, "(4) 1234567");
  compter_echec_de_suite(s, "Échec 2024 fichiers");
  // Without a status 2024 goes, but the spaces on both sides of it stay, hence two in a row.
  EXPECT_EQ(s.signature, "Échec  fichiers");
}

TEST(ParleDe401, Cas) {
  // The cases accept "(401" whatever follows it, even in "(4011)", but a bare 401 needs a space
  // after it: the end of the text is not enough.
  const std::vector<std::pair<const char*, bool>> cas = {
      {"Refusé par le site (401). jwt expired", true},
      {"statut 401 reçu", true},
      {"statut 401", false},
      {"erreur 4010 ", false},
      {"(4011)", true},
      {"", false},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(parle_de_401(texte), attendu) << texte;
}

TEST(EstSolo, LigneDeLOrganisation) {
  EXPECT_FALSE(est_solo(std::nullopt));
  EXPECT_TRUE(est_solo(json{{"kind", "solo"}}));
  EXPECT_FALSE(est_solo(json{{"kind", "Solo"}}));
  EXPECT_FALSE(est_solo(json{{"kind", "team"}}));
  EXPECT_FALSE(est_solo(json{{"kind", nullptr}}));
  EXPECT_FALSE(est_solo(json::object()));
  // A list holding a solo row is not unwrapped: only an object whose kind is exactly "solo"
  // passes.
  EXPECT_FALSE(est_solo(json::array({json{{"kind", "solo"}}})));
  EXPECT_FALSE(est_solo(json("solo")));
}

class NoterIssue : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    dossier = racine / "suivi" / "En cours" / "Beat";
    fs::create_directories(dossier);
    // Ten bytes, to agree with the size of 10 given to the task below.
    ecrire(dossier / "a.wav", "0123456789");
    tache.fichier = {.chemin = dossier / "a.wav",
                     .place = "En cours",
                     .nom_du_projet = "Beat",
                     .sous_dossiers = {},
                     .nom = "a.wav",
                     .nature = "piste",
                     .taille = 10,
                     .modifie = 100,
                     .sans_donnees = false};
    tache.projet = "p1";
    etat.org = ORG;
    etat.racine = (racine / "suivi").string();
    etat.fichiers_total = 30;
    etat.octets_total = 300;
    ouvrir_table_montee(*app, ORG, std::vector<ResumeDeFichier>{{"En cours/Beat", 10, false}});
  }
  std::vector<std::string> suivis() {
    std::vector<std::string> sortie;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == "miroir") sortie.push_back(charge);
    }
    return sortie;
  }
  std::size_t lignes_d_echec() {
    const std::string t = lire(donnees() / "miroir-echecs.jsonl");
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  // The key must match the folder opened in SetUp, as at() throws on an absent one.
  etat_montee::Ligne ligne() { return table_montee(*app).copie().lignes.at("En cours/Beat"); }

  fs::path dossier;
  TacheFichier tache;
  Etat etat;
  Partage<SerieEchecs> serie{SerieEchecs{}};
};

TEST_F(NoterIssue, ReussitesEtEchecsPartout) {
  // One short of 25, so the failure sends no event and the success after it, 24 + 1 files and 240
  // + 10 bytes, does.
  etat.fichiers_faits = 24;
  etat.octets_faits = 240;
  ecrire_etat(*app, etat);
  noter_issue(*app, tache, etat, serie, std::unexpected("Lecture impossible : Permission denied"));
  EXPECT_EQ(etat.echecs, 1u);
  EXPECT_EQ(lignes_d_echec(), 1u);
  EXPECT_EQ(serie.copie(), (SerieEchecs{"Lecture impossible", 1}));
  EXPECT_EQ(ligne().echecs, 1u);
  EXPECT_TRUE(suivis().empty());
  EXPECT_NE(journal().find("miroir : « " + tache.fichier.chemin +
                           " » en échec (Lecture impossible : Permission denied)"),
            std::string::npos);
  EXPECT_EQ(lire_etat_fichier(donnees() / ("miroir-" + ORG + ".json")), etat);

  // Time moves on so that the check on maj holds only if the second call stamps it anew.
  horloge->avancer(std::chrono::seconds(5));
  noter_issue(*app, tache, etat, serie, std::string("f-site"));
  EXPECT_EQ(etat.fichiers_faits, 25u);
  EXPECT_EQ(etat.octets_faits, 250u);
  EXPECT_EQ(etat.echecs, 1u);
  EXPECT_EQ(etat.maj, maintenant(*app));
  EXPECT_EQ(serie.copie(), (SerieEchecs{"Lecture impossible", 0}));  // the signature stays
  // 10 and 100 come from the task, not from a new look at the file, whose date on disk is not 100.
  EXPECT_EQ(index_des_faits(*app).at(tache.fichier.chemin), (std::pair<std::uint64_t, std::uint64_t>{10, 100}));
  EXPECT_EQ(faits_par_fichier(*app).back().second, "f-site");
  EXPECT_EQ(ligne().montes, 1u);
  EXPECT_EQ(ligne().etat, "en_attente");  // a failure keeps it from "fini"
  EXPECT_EQ(lire_etat_fichier(donnees() / ("miroir-" + ORG + ".json")), etat);
  // Compared as text, so the order of the keys counts too.
  const std::string attendu = R"({"faits":25,"octets":250,"octets_total":300,"total":30})";
  EXPECT_EQ(suivis(), std::vector<std::string>{attendu});
  EXPECT_NE(journal().find("miroir : 25 / 30 fichiers, 250 / 300 octets"), std::string::npos);

  // A failure while the count stays a multiple of 25 tells the page again.
  noter_issue(*app, tache, etat, serie, std::unexpected("Lecture impossible : encore"));
  EXPECT_EQ(suivis(), (std::vector<std::string>{attendu, attendu}));
  EXPECT_EQ(etat.echecs, 2u);
  EXPECT_EQ(lignes_d_echec(), 2u);
  // The success had put the run back to 0, so the same signature gives 1 here, not 2.
  EXPECT_EQ(serie.copie().nombre, 1u);
}

TEST_F(NoterIssue, AZeroFichierLeSuiviPartAussi) {
  noter_issue(*app, tache, etat, serie, std::unexpected("Refusé par le site (503). occupé"));
  // 0 is a multiple of 25 as well, so a failure before any success already reaches the page.
  EXPECT_EQ(suivis(), std::vector<std::string>{R"({"faits":0,"octets":0,"octets_total":300,"total":30})"});
}

TEST_F(NoterIssue, FichierPartiSeulementNote) {
  etat.fichiers_faits = 3;
  // The file goes before its failure is noted: the journal mentions it, but no counter, ledger,
  // run or table line may move.
  fs::remove(tache.fichier.chemin);
  noter_issue(*app, tache, etat, serie, std::unexpected("Lecture impossible : No such file"));
  EXPECT_EQ(etat.echecs, 0u);
  EXPECT_EQ(etat.fichiers_faits, 3u);
  EXPECT_FALSE(fs::exists(donnees() / "miroir-echecs.jsonl"));
  EXPECT_EQ(serie.copie(), SerieEchecs{});
  EXPECT_EQ(ligne().echecs, 0u);
  EXPECT_TRUE(table_montee(*app).copie().changees.size() == 1);  // only the opening's
  EXPECT_NE(journal().find("miroir : « " + tache.fichier.chemin + " » n'est plus là, rien à monter"),
            std::string::npos);
  EXPECT_EQ(journal().find("en échec"), std::string::npos);
}

}  // namespace
}  // namespace vrix::miroir
