/*
 * Checks the upload report at two levels: the functions that read a stored line, build a report
 * entry and take the table's changes, then whole cycles against a doubled service and a clock the
 * test moves. Cycle tests feed lines through the file, the progress table or `ajouter_lignes`, run
 * `tache`, and check the calls received, their instants, the file and the journal. A cycle that
 * makes a second call waits 5 s on the clock, so it runs in the background while the test advances
 * time; with one call at most, it is awaited directly.
 */
#include "miroir/rapport_montee.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "service/commun.hpp"
#include "tests/attendre.hpp"
#include "tests/session_double.hpp"

namespace vrix::etat_montee {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using nlohmann::json;
using namespace std::chrono_literals;

// Byte totals follow the file count, 100 per file, so 10 files give 1000 bytes. `quand` is not set
// here; tests that compare it fill it in.
Ligne ligne(std::string org, std::optional<std::string> projet, std::string dossier, std::uint64_t fichiers = 2) {
  Ligne l = nouvelle_ligne(std::move(dossier), std::move(projet));
  l.org = std::move(org);
  l.fichiers = fichiers;
  l.octets = 100 * fichiers;
  l.etat = "en_cours";
  return l;
}

// One full line is read and written back, then a table of texts checks which variants are accepted
// and which return none.
TEST(LigneStockee, CeQuiSeLitEtCeQuiEstEcarte) {
  const std::string complete =
      R"({"org":"o","projet":"p","dossier":"En cours/Beat","fichiers":3,"octets":30,"montes":1,"octets_montes":10,)"
      R"("echecs":0,"etat":"en_pause","motif":"place_mac","quand":17})";
  auto l = lire_ligne(complete);
  ASSERT_TRUE(l);
  Ligne attendue = ligne("o", "p", "En cours/Beat", 3);
  attendue.octets = 30;
  attendue.montes = 1;
  attendue.octets_montes = 10;
  attendue.etat = "en_pause";
  attendue.motif = "place_mac";
  attendue.quand = 17;
  EXPECT_EQ(*l, attendue);
  EXPECT_EQ(en_json(*l).dump(), complete);

  const std::string corps =
      R"("dossier":"d","fichiers":1,"octets":2,"montes":0,"octets_montes":0,"echecs":0,"etat":"fini","quand":5)";
  struct Cas {
    std::string texte;
    bool lue;
  };
  // A null `projet` or `motif` reads as none, but a null `org` is refused: `org` may be absent,
  // not null. Counters refuse -1, 1.5 and "1", and text after the object spoils the line.
  const std::vector<Cas> cas = {
      {"{" + corps + "}", true},  // no org, no projet, no motif
      {R"({"org":"o","projet":null,"motif":null,)" + corps + "}", true},
      {R"({"org":null,)" + corps + "}", false},
      {R"({"projet":7,)" + corps + "}", false},
      {R"({"motif":["a"],)" + corps + "}", false},
      {R"({"dossier":"d","fichiers":1,"octets":2,"montes":0,"octets_montes":0,"echecs":0,"quand":5})", false},
      {R"({"dossier":"d","fichiers":-1,"octets":2,"montes":0,"octets_montes":0,"echecs":0,"etat":"fini","quand":5})",
       false},
      {R"({"dossier":"d","fichiers":1.5,"octets":2,"montes":0,"octets_montes":0,"echecs":0,"etat":"fini","quand":5})",
       false},
      {R"({"dossier":"d","fichiers":"1","octets":2,"montes":0,"octets_montes":0,"echecs":0,"etat":"fini","quand":5})",
       false},
      {"[{" + corps + "}]", false},
      {"pas du json", false},
      {"", false},
      {"{" + corps + "} {}", false},
  };
  for (const auto& c : cas) EXPECT_EQ(lire_ligne(c.texte).has_value(), c.lue) << c.texte;
  // An absent `org` reads as an empty string, which a cycle later replaces with the table's
  // organisation if it has one.
  auto sans_org = lire_ligne("{" + corps + "}");
  ASSERT_TRUE(sans_org);
  EXPECT_EQ(sans_org->org, "");
  EXPECT_EQ(sans_org->projet, std::nullopt);
  EXPECT_EQ(sans_org->motif, std::nullopt);
}

TEST(ElementRapport, PlafondsEtMotifDePause) {
  EXPECT_EQ(element_rapport(ligne("o", std::nullopt, "d")), std::nullopt);

  // 12 files and 5000 bytes uploaded exceed the 10 files and 1000 bytes on the Mac, so both are
  // reported at the lower totals. `quand` 99 must not appear in the entry.
  Ligne trop = ligne("o", "p", "d", 10);
  trop.montes = 12;
  trop.octets_montes = 5000;
  trop.echecs = 1;
  trop.quand = 99;
  EXPECT_EQ(element_rapport(trop), (json{{"projectId", "p"},
                                         {"fichiersMac", 10},
                                         {"octetsMac", 1000},
                                         {"fichiersMontes", 10},
                                         {"octetsMontes", 1000},
                                         {"echecs", 1},
                                         {"etat", "en_cours"},
                                         {"motifPause", nullptr}}));

  struct Cas {
    std::string etat;
    std::optional<std::string> motif;
    json attendu;
  };
  // The reason goes out only when the state is `en_pause` and a reason exists; the other cases
  // give null.
  for (const auto& c : std::vector<Cas>{{"en_cours", "place_mac", nullptr},
                                        {"en_pause", "place_mac", "place_mac"},
                                        {"en_pause", std::nullopt, nullptr},
                                        {"fini", "suspendu", nullptr}}) {
    Ligne l = ligne("o", "p", "d");
    l.etat = c.etat;
    l.motif = c.motif;
    EXPECT_EQ((*element_rapport(l))["motifPause"], c.attendu) << c.etat;
  }
}

TEST(LignesChangees, SeulementAvecUneOrganisation) {
  miroir::TableMontee t;
  t.lignes = {{"A/x", ligne("", "p", "A/x")}, {"A/y", ligne("", std::nullopt, "A/y")}};
  // `A/parti` has no line in the table and `A/y` has a line but did not change, so only `A/x` can
  // come out.
  t.changees = {"A/x", "A/parti"};
  EXPECT_TRUE(lignes_changees(t, 40).empty());
  EXPECT_EQ(t.changees.size(), 2u);

  t.org = "o";
  auto lignes = lignes_changees(t, 40);
  ASSERT_EQ(lignes.size(), 1u);
  Ligne attendue = ligne("o", "p", "A/x");
  attendue.quand = 40;
  EXPECT_EQ(lignes[0], attendue);
  EXPECT_TRUE(t.changees.empty());
  // The table's own line is left as it was.
  EXPECT_EQ(t.lignes.at("A/x").org, "");
}

// Fixture over the session double: it answers the report procedure with chosen statuses, notes
// when each call arrives, and gives access to the waiting file and the progress table.
class Rapport : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    repondre({});
  }

  // Call i is answered with statuts[i], 204 beyond; each call's instant is kept.
  void repondre(std::vector<int> statuts) {
    // The counter is shared by the copies of the handler, and a new `repondre` starts again from
    // 0, whatever calls came before.
    auto rang = std::make_shared<std::atomic<std::size_t>>(0);
    d->procedure(std::string(PROCEDURE), {"p_org", "p_lignes"}, [this, statuts, rang](const AppelProcedure&) {
      const std::size_t i = (*rang)++;
      {
        std::lock_guard l(verrou_instants);
        instants.push_back(horloge->instant());
      }
      const int statut = i < statuts.size() ? statuts[i] : 204;
      if (statut == 204) return ReponseRest{204, "", {}};
      return ReponseRest{statut, R"({"code":"42501","message":"non"})", {}};
    });
  }
  std::vector<json> appels() const { return d->appels(std::string(PROCEDURE)); }
  // Times are relative to the first call, so three calls 5 s apart give 0, 5 and 10 s. Without a
  // call the list is empty and `front` is not reached.
  std::vector<plateforme::Horloge::duree> ecarts() {
    std::lock_guard l(verrou_instants);
    std::vector<plateforme::Horloge::duree> r;
    for (const auto& i : instants) r.push_back(i - instants.front());
    return r;
  }

  fs::path fichier() const { return donnees() / std::string(NOM_A_ENVOYER); }
  void stocker(const std::vector<std::string>& lignes) {
    std::string t;
    for (const auto& l : lignes) t += l + "\n";
    ecrire(fichier(), t);
  }
  static std::string stockee(const Ligne& l) { return en_json(l).dump(); }
  // The stored lines of the file; the file must end each line with "\n".
  std::vector<std::string> lignes_du_fichier() const {
    const std::string t = lire(fichier());
    std::vector<std::string> r;
    std::size_t debut = 0;
    while (debut < t.size()) {
      const auto fin = t.find('\n', debut);
      // A missing final line break fails the test but does not stop it; the loop then leaves,
      // since `fin` + 1 would wrap to 0 and start over.
      EXPECT_NE(fin, std::string::npos) << "dernière ligne sans saut : " << t.substr(debut);
      if (fin == std::string::npos) break;
      r.push_back(t.substr(debut, fin - debut));
      debut = fin + 1;
    }
    return r;
  }

  // The table opened by a pass of `org`, every line changed.
  void table(std::optional<std::string> org, const std::vector<Ligne>& lignes) {
    miroir::table_montee(*app).avec([&](miroir::TableMontee& t) {
      t.org = std::move(org);
      t.lignes.clear();
      t.changees.clear();
      for (const auto& l : lignes) {
        t.lignes[l.dossier] = l;
        t.changees.insert(l.dossier);
      }
    });
  }

  // Blocks until the cycle ends, so it suits cycles that make at most one call: nobody would move
  // the clock during a pause.
  void cycle() { attendre(tache(*app)); }
  // Leaves the test thread free to advance the clock; the future also carries an exception out of
  // the cycle to `get`.
  std::future<void> cycle_en_fond() { return asio::co_spawn(app->executeur(), tache(*app), asio::use_future); }

  std::mutex verrou_instants;
  std::vector<plateforme::Horloge::instant_t> instants;
};

// 450 lines of one organisation: 200, 200 and 50, five seconds apart.
TEST_F(Rapport, ParLotsDeDeuxCentsCinqSecondesDIntervalle) {
  std::vector<Ligne> lignes;
  for (int i = 0; i < 450; ++i) {
    char dossier[16];
    // Folders go in from d449 down to d000; with three digits, text order is number order, so the
    // sorted batches start at p000, p200 and p400.
    std::snprintf(dossier, sizeof dossier, "d%03d", 449 - i);
    lignes.push_back(ligne("o", "p" + std::string(dossier + 1), dossier));
  }
  ajouter_lignes(*app, lignes);
  auto fin = cycle_en_fond();
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 1; }));
  EXPECT_EQ(appels()[0]["p_org"], "o");
  ASSERT_EQ(appels()[0]["p_lignes"].size(), 200u);
  // In folder order, whatever order they came in.
  EXPECT_EQ(appels()[0]["p_lignes"][0]["projectId"], "p000");
  EXPECT_EQ(appels()[0]["p_lignes"][199]["projectId"], "p199");

  // Waits for the cycle to be asleep before moving the clock; an advance made earlier would not
  // count towards its 5 s.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(4s);
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  EXPECT_EQ(appels().size(), 1u);
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 2; }));
  ASSERT_EQ(appels()[1]["p_lignes"].size(), 200u);
  EXPECT_EQ(appels()[1]["p_lignes"][0]["projectId"], "p200");

  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(5s);
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 3; }));
  ASSERT_EQ(appels()[2]["p_lignes"].size(), 50u);
  EXPECT_EQ(appels()[2]["p_lignes"][49]["projectId"], "p449");
  ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
  fin.get();
  EXPECT_EQ(ecarts(), (std::vector<plateforme::Horloge::duree>{0s, 5s, 10s}));
  EXPECT_EQ(lire(fichier()), "");
}

// Lines of two organisations: one call each, in organisation order, whatever
// the order they were recorded in; the element is the line's report.
TEST_F(Rapport, UnAppelParOrganisation) {
  ajouter_lignes(*app, {ligne("b", "pb1", "x"), ligne("b", "pb2", "y")});
  // Recorded after b's lines and in folder `z`, this one must come last in a's call, with 12
  // uploaded files cut to 10.
  Ligne trop = ligne("a", "pa1", "z", 10);
  trop.montes = 12;
  ajouter_lignes(*app, {trop, ligne("a", "pa2", "x"), ligne("a", "pa3", "y")});
  auto fin = cycle_en_fond();
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 1; }));
  EXPECT_EQ(appels()[0]["p_org"], "a");
  ASSERT_EQ(appels()[0]["p_lignes"].size(), 3u);
  EXPECT_EQ(appels()[0]["p_lignes"][0]["projectId"], "pa2");
  EXPECT_EQ(appels()[0]["p_lignes"][2],
            (json{{"projectId", "pa1"}, {"fichiersMac", 10}, {"octetsMac", 1000}, {"fichiersMontes", 10},
                  {"octetsMontes", 0}, {"echecs", 0}, {"etat", "en_cours"}, {"motifPause", nullptr}}));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(5s);
  ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(appels().size(), 2u);
  EXPECT_EQ(appels()[1], (json{{"p_org", "b"},
                               {"p_lignes",
                                {*element_rapport(ligne("b", "pb1", "x")), *element_rapport(ligne("b", "pb2", "y"))}}}));
  // Nothing else goes to the journal.
  EXPECT_EQ(journal_appli().find("état de montée"), std::string::npos);
}

// A 4xx refusal other than 401 drops its batch, told once, and the next one
// still goes 5 s later.
TEST_F(Rapport, RefusDefinitifAbandonneLeLot) {
  // The 403 goes to organisation a, whose batch is sent first; b gets the default 204.
  repondre({403});
  ajouter_lignes(*app, {ligne("a", "pa", "x"), ligne("b", "pb", "x")});
  auto fin = cycle_en_fond();
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 1; }));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(5s);
  ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(appels().size(), 2u);
  EXPECT_EQ(appels()[1]["p_org"], "b");
  EXPECT_EQ(ecarts(), (std::vector<plateforme::Horloge::duree>{0s, 5s}));
  EXPECT_NE(journal_appli().find("état de montée : 1 ligne(s) abandonnée(s) (noter_montee refusé (403"),
            std::string::npos);
  EXPECT_EQ(lire(fichier()), "");
}

// 401, another status, no session: the batch and every later one wait in
// the file for the next cycle, in order.
TEST_F(Rapport, CeQuiNePartPasResteDansLeFichier) {
  const std::vector<Ligne> lignes = {ligne("a", "pa", "x"), ligne("b", "pb", "x"), ligne("c", "pc", "x")};
  std::vector<std::string> attendues;
  // The expected texts carry the time of the first cycle: lines read back from the file keep their
  // `quand` through the later cycles.
  for (auto l : lignes) {
    l.quand = commun::maintenant(*app);
    attendues.push_back(stockee(l));
  }

  repondre({401});
  ajouter_lignes(*app, lignes);
  cycle();
  EXPECT_EQ(appels().size(), 1u);
  EXPECT_EQ(lignes_du_fichier(), attendues);

  // The next cycle sends them; the second batch fails with 500 and keeps the third.
  repondre({204, 500});
  // The statuses count from this cycle's first call: a gets 204 and leaves the file, b gets 500
  // and stays with c.
  auto fin = cycle_en_fond();
  ASSERT_TRUE(essai::attendre([&] { return appels().size() == 2; }));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(5s);
  ASSERT_EQ(fin.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(appels().size(), 3u);
  EXPECT_EQ(lignes_du_fichier(), (std::vector<std::string>{attendues[1], attendues[2]}));

  // Without a session the cycle makes no call and writes back the two lines it read.
  deconnecter();
  cycle();
  EXPECT_EQ(appels().size(), 3u);
  EXPECT_EQ(lignes_du_fichier(), (std::vector<std::string>{attendues[1], attendues[2]}));
  EXPECT_EQ(journal_appli().find("état de montée"), std::string::npos);
}

// The file's two lines of one folder: the later one is sent. Then a table
// line of that folder replaces both, with the cycle's time.
TEST_F(Rapport, LaLigneLaPlusRecenteGagne) {
  Ligne ancienne = ligne("o", "p", "En cours/Beat", 3);
  Ligne recente = ligne("o", "p", "En cours/Beat", 4);
  stocker({stockee(ancienne), stockee(recente)});
  cycle();
  ASSERT_EQ(appels().size(), 1u);
  EXPECT_EQ(appels()[0]["p_lignes"], json::array({*element_rapport(recente)}));

  stocker({stockee(ancienne), stockee(recente)});
  Ligne de_la_table = ligne("", "p", "En cours/Beat", 9);
  table("o", {de_la_table});
  // Moving the clock sets the table line's time apart from the file's; the 500 puts the line in
  // the file, where `quand` can be read, since the call does not carry it.
  horloge->avancer(60s);
  repondre({500});
  cycle();
  de_la_table.org = "o";
  de_la_table.quand = commun::maintenant(*app);
  EXPECT_EQ(appels()[1]["p_lignes"], json::array({*element_rapport(de_la_table)}));
  EXPECT_EQ(lignes_du_fichier(), std::vector<std::string>{stockee(de_la_table)});
  // Taken: the table has nothing more to tell.
  EXPECT_TRUE(miroir::table_montee(*app).copie().changees.empty());
}

// An older file's line has no organisation: the table's is given, or the
// line goes when the table has none. Lines without a project never leave.
TEST_F(Rapport, OrganisationDeLaTableEtLignesSansProjet) {
  Ligne sans_org = ligne("", "p", "x");
  stocker({stockee(sans_org)});
  // The file's line is dropped as no organisation can be given to it, while the table's change is
  // not even taken.
  table(std::nullopt, {ligne("", "q", "y")});
  cycle();
  EXPECT_TRUE(appels().empty());
  EXPECT_EQ(lire(fichier()), "");
  // The table's changes wait for its organisation.
  EXPECT_EQ(miroir::table_montee(*app).copie().changees.size(), 1u);

  // Now both lines, `x` from the file and `y` from the table, get organisation o and share one
  // call.
  stocker({stockee(sans_org)});
  miroir::table_montee(*app).avec([](miroir::TableMontee& t) { t.org = "o"; });
  cycle();
  ASSERT_EQ(appels().size(), 1u);
  EXPECT_EQ(appels()[0]["p_org"], "o");
  EXPECT_EQ(appels()[0]["p_lignes"].size(), 2u);

  // One from the file, one from memory: both are dropped before access is asked for, and the file
  // is still rewritten empty.
  stocker({stockee(ligne("o", std::nullopt, "x"))});
  ajouter_lignes(*app, {ligne("o", std::nullopt, "y")});
  cycle();
  EXPECT_EQ(appels().size(), 1u);
  EXPECT_TRUE(fs::exists(fichier()));
  EXPECT_EQ(lire(fichier()), "");
}

// A cycle with nothing to send still writes the file: it is created empty, and an empty one stays
// empty.
TEST_F(Rapport, RienANoterLaisseUnFichierVide) {
  cycle();
  ASSERT_TRUE(fs::exists(fichier()));
  EXPECT_EQ(lire(fichier()), "");
  stocker({});
  cycle();
  EXPECT_EQ(lire(fichier()), "");
  EXPECT_TRUE(appels().empty());
}

// Lines that do not read are dropped silently; the others are sent.
TEST_F(Rapport, LignesIllisiblesEcartees) {
  const Ligne bonne = ligne("o", "p", "x");
  Ligne negative = ligne("o", "q", "y");
  std::string texte_negatif = stockee(negative);
  // Replaces the 10 characters of `"echecs":0` with a negative count, which `compteur` refuses.
  texte_negatif.replace(texte_negatif.find("\"echecs\":0"), 10, "\"echecs\":-1");
  json sans_etat = en_json(ligne("o", "r", "z"));
  sans_etat.erase("etat");
  // The good line comes last, so it is reached only if the three bad ones before it do not stop
  // the reading.
  stocker({"pas du json", sans_etat.dump(), texte_negatif, stockee(bonne)});
  cycle();
  ASSERT_EQ(appels().size(), 1u);
  EXPECT_EQ(appels()[0]["p_lignes"], json::array({*element_rapport(bonne)}));
  EXPECT_EQ(lire(fichier()), "");
  EXPECT_EQ(journal_appli().find("état de montée"), std::string::npos);
}

}  // namespace
}  // namespace vrix::etat_montee
