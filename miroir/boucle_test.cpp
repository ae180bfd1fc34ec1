// The mirror task against the service double: the passes of every active
// folder one after the other, their pauses, the retries on the clock, the
// catch-up and the replay an hour later.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miroir/etat.hpp"
#include "miroir/rattrapage.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"

namespace vrix::miroir {
namespace {

using namespace std::chrono_literals;
using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using nlohmann::json;

// A comes before B in the order of the states.
const std::string A = "0a000000-0000-4000-8000-00000000000a";
const std::string B = "0a000000-0000-4000-8000-00000000000b";
const std::string LIVE = "0c000000-0000-4000-8000-000000000001";
constexpr std::string_view REJEU = "miroir : échecs à rejouer dans une heure";

// Two organisations, each following its own folder with one project to send.
class Boucle : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    boucle_prevue = false;
    // The clock goes past the hour: the session outlasts the test.
    connecter(24 * 3600);
    nuage->fixer_place_libre(1'000'000'000'000'000);
    d->procedure("signaler_non_montes", [](const AppelProcedure&) { return ReponseRest{200, "null", {}}; });
    for (const auto& org : {A, B}) {
      organisation(org, json("label"));
      suivre(org, dossier(org));
    }
    fichier("A/En cours/Alpha/Alpha.als", "session A");
    fichier("B/En cours/Bravo/Bravo.als", "session B");
  }
  // A run still scheduled never wakes while the registry's writer ends.
  void TearDown() override {
    horloge->abandonner();
    MiroirEssai::TearDown();
    boucle_prevue = false;
    rattrapage_en_cours = false;
  }

  fs::path dossier(const std::string& org) const { return racine / "projets" / (org == A ? "A" : "B"); }
  fs::path fichier_etat(const std::string& org) const { return donnees() / fmt::format("miroir-{}.json", org); }

  // A project only the site holds, in A's folder "Albums".
  void projet_du_site() {
    d->base().ajouter("project_folders", json::array({{{"id", "pf-albums"},
                                                       {"org_id", A},
                                                       {"name", "Albums"},
                                                       {"parent_id", nullptr},
                                                       {"deleted_at", nullptr}}}));
    d->base().ajouter("projects", json::array({{{"id", LIVE},
                                                {"org_id", A},
                                                {"title", "Live"},
                                                {"folder_id", "pf-albums"},
                                                {"deleted_at", nullptr}}}));
    d->publier_fichier(LIVE, "live.wav", "prise live");
  }

  // Every project creation refused: each organisation keeps a failed file.
  void refuser_les_projets() {
    Panne refus;
    refus.methode = "POST";
    refus.service = Service::Site;
    refus.chemin = "/api/projet";
    refus.statuts = {409};
    refus.corps_donne = R"({"error":"refusé"})";
    refus.fois = -1;
    d->ajouter_panne(refus);
  }

  // A run as `lancer_boucle` starts it: the flag set, 20 s of delay.
  std::future<void> lancer() {
    boucle_prevue = true;
    return asio::co_spawn(app->executeur(), boucle(*app, 20), asio::use_future);
  }
  static bool fini(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }
  void tourner() {
    auto f = lancer();
    ASSERT_TRUE(derouler([&] { return fini(f); }));
    f.get();
  }

  // The loop's steps as the journal tells them, in order, each after the
  // minutes of the application's clock since the first one: "0 montée",
  // "0 pause A", "5 montée", "5 descente", "5 rattrapage", "65 rejeu".
  std::vector<std::string> deroule() const {
    std::vector<std::string> pas;
    std::optional<int> debut;
    std::istringstream lignes(journal_appli());
    for (std::string l; std::getline(lignes, l);) {
      // "dd/mm HH:MM:SS message"
      if (l.size() < 15) continue;
      const std::string_view m = std::string_view(l).substr(15);
      std::string quoi;
      if (m.starts_with("miroir : ") && m.find(" ; reste ") != std::string_view::npos)
        quoi = "montée";
      else if (m.starts_with("descente : ") && m.find(" à créer, ") != std::string_view::npos)
        quoi = "descente";
      else if (m.starts_with("rattrapage : "))
        quoi = "rattrapage";
      else if (m == REJEU)
        quoi = "rejeu";
      else if (m.starts_with(fmt::format("miroir {} : pause (", A)))
        quoi = "pause A";
      else if (m.starts_with(fmt::format("miroir {} : pause (", B)))
        quoi = "pause B";
      if (quoi.empty()) continue;
      const int s = std::stoi(l.substr(6, 2)) * 3600 + std::stoi(l.substr(9, 2)) * 60 + std::stoi(l.substr(12, 2));
      if (!debut) debut = s;
      pas.push_back(fmt::format("{} {}", ((s - *debut) % 86400 + 86400) % 86400 / 60, quoi));
    }
    return pas;
  }
};

// The states read, none active: no pass, the flag cleared before the
// catch-up (which would do nothing otherwise), nothing scheduled.
TEST_F(Boucle, SansDossierActif) {
  for (const auto& org : {A, B}) {
    Etat e = etat_de(*app, org).value();
    e.actif = false;
    ecrire_etat(*app, e);
  }
  tourner();
  EXPECT_EQ(deroule(), (std::vector<std::string>{"0 rattrapage", "0 rattrapage"}));
  EXPECT_EQ(requetes("/rest/v1/organizations"), 0u);
  EXPECT_TRUE(sur_le_site().empty());
  EXPECT_FALSE(boucle_prevue);
  EXPECT_EQ(horloge->coroutines_en_attente(), 0u);
}

// How A's first passes stop, and what follows; B comes once A is done with.
struct CasDeA {
  std::string nom{};
  bool ailleurs = false;      // A's activity follows another folder here
  bool coupe = false;         // A's mirror switched off while its upload pass reads the site
  std::string table{};        // a read of this table answers 503…
  int refus = 0;              // …this many times
  bool supprime = false;      // A's state deleted during the first 300 s wait
  int refuse = 0;             // A's project creation refused this many times: its mirror stays active
  std::vector<std::string> deroule{};
  std::optional<std::string> arrete{};  // A's at the end, "{}" for its folder
  bool actif = false;                   // A's at the end
  bool descendu = false;                // A's site project came down
};

class RaisonsDeA : public Boucle, public ::testing::WithParamInterface<CasDeA> {};

TEST_P(RaisonsDeA, PausesEtReprises) {
  const CasDeA& cas = GetParam();
  projet_du_site();
  if (cas.ailleurs) suivre(A, dossier(A), (racine / "ailleurs").string());
  if (cas.coupe) {
    Panne coupure;
    coupure.methode = "GET";
    coupure.service = Service::Rest;
    coupure.chemin = "/rest/v1/organizations";
    coupure.pendant = [this] {
      Etat e = etat_de(*app, A).value();
      e.actif = false;
      ecrire_etat(*app, e);
    };
    d->ajouter_panne(coupure);
  }
  if (cas.refus > 0) {
    Panne lecture;
    lecture.methode = "GET";
    lecture.service = Service::Rest;
    lecture.chemin = "/rest/v1/" + cas.table;
    lecture.statuts = std::vector<int>(static_cast<std::size_t>(cas.refus), 503);
    d->ajouter_panne(lecture);
  }

  if (cas.refuse > 0) {
    Panne refus;
    refus.methode = "POST";
    refus.service = Service::Site;
    refus.chemin = "/api/projet";
    refus.statuts = std::vector<int>(static_cast<std::size_t>(cas.refuse), 409);
    d->ajouter_panne(refus);
  }

  auto f = lancer();
  if (cas.supprime) {
    // The pause stored, the loop waiting its 300 s.
    ASSERT_TRUE(derouler([&] {
      const auto e = etat_de(*app, A);
      return e && e->arrete && horloge->coroutines_en_attente() > 0;
    }));
    fs::remove(fichier_etat(A));
  }
  ASSERT_TRUE(derouler([&] { return fini(f); }));
  f.get();

  EXPECT_EQ(deroule(), cas.deroule);
  const auto a = etat_de(*app, A);
  ASSERT_EQ(a.has_value(), !cas.supprime);
  if (a) {
    const auto arrete = cas.arrete ? std::optional(fmt::format(fmt::runtime(*cas.arrete), dossier(A).string()))
                                   : std::nullopt;
    EXPECT_EQ(a->arrete, arrete);
    if (arrete) {
      EXPECT_EQ(fois(fmt::format("miroir {} : pause ({})", A, *arrete)), 1u);
    }
    EXPECT_EQ(a->actif, cas.actif);
  } else {
    EXPECT_EQ(fois(fmt::format("miroir {} : pause (pas de miroir)", A)), 1u);
  }
  EXPECT_EQ(fs::exists(dossier(A) / "Albums" / "Live" / "live.wav"), cas.descendu);
  EXPECT_FALSE(etat_de(*app, B).value().actif);
  EXPECT_EQ(std::ranges::count(sur_le_site(), "Bravo.als"), 1);
  EXPECT_EQ(fois("» sauté ("), static_cast<std::size_t>(cas.refuse));
  EXPECT_FALSE(boucle_prevue);
  EXPECT_EQ(horloge->coroutines_en_attente(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boucle, RaisonsDeA,
    ::testing::Values(
        // Waiting would not make the activity follow this folder: A stays
        // active, not retried, and B goes on at once.
        CasDeA{.nom = "activite_ailleurs",
               .ailleurs = true,
               .deroule = {"0 pause A", "0 montée", "0 descente"},
               .arrete = "l'activité ne suit pas « {} » sur ce poste",
               .actif = true},
        // Switched off: stored, A's files left to the catch-up, B goes on at once.
        CasDeA{.nom = "mis_en_pause",
               .coupe = true,
               .deroule = {"0 montée", "0 pause A", "0 montée", "0 descente", "0 rattrapage"},
               .arrete = "mis en pause"},
        // The site read at the start of the upload pass fails twice: the
        // upload pass again every 300 s, the download pass only after a
        // clean one, B held back meanwhile.
        CasDeA{.nom = "lecture_des_projets",
               .table = "projects",
               .refus = 2,
               .deroule = {"0 montée", "0 pause A", "5 montée", "5 pause A", "10 montée", "10 descente", "10 montée",
                           "10 descente"},
               .descendu = true},
        // The download pass stops while the mirror stays active: 300 s later
        // the upload pass comes first again.
        CasDeA{.nom = "lecture_de_la_descente",
               .table = "file_folders",
               .refus = 1,
               .refuse = 1,
               .deroule = {"0 montée", "0 pause A", "5 montée", "5 descente", "5 montée", "5 descente"},
               .descendu = true},
        // The same after a clean upload pass, which set the folder at rest:
        // the download still to do keeps it active, so it is retried too.
        CasDeA{.nom = "lecture_de_la_descente_apres_une_montee_propre",
               .table = "file_folders",
               .refus = 1,
               .deroule = {"0 montée", "0 pause A", "5 montée", "5 descente", "5 montée", "5 descente"},
               .descendu = true},
        // Gone during the wait: the next pass finds no state, nothing writes
        // one again, and A is left.
        CasDeA{.nom = "etat_supprime_pendant_l_attente",
               .table = "projects",
               .refus = 1,
               .supprime = true,
               .deroule = {"0 montée", "0 pause A", "5 pause A", "5 montée", "5 descente"}}),
    [](const auto& i) { return i.param.nom; });

// A's mirror switched off while its passes run, with a failed file that
// keeps the folder active: neither the end of the upload pass nor the pause
// of the download pass turns it on again; A is neither retried nor replayed.
class CoupureEnCours : public Boucle {
 protected:
  // A's project creation refused once; A switched off during `pendant`.
  void couper_pendant(Panne pendant) {
    projet_du_site();
    Panne refus;
    refus.methode = "POST";
    refus.service = Service::Site;
    refus.chemin = "/api/projet";
    refus.statuts = {409};
    refus.corps_donne = R"({"error":"refusé"})";
    pendant.pendant = [this] {
      Etat e = etat_de(*app, A).value();
      e.actif = false;
      ecrire_etat(*app, e);
    };
    if (pendant.chemin == refus.chemin) {
      refus.pendant = pendant.pendant;
    } else {
      d->ajouter_panne(pendant);
    }
    d->ajouter_panne(refus);
    tourner();
    const Etat a = etat_de(*app, A).value();
    EXPECT_FALSE(a.actif);
    EXPECT_EQ(a.echecs, 1u);
    EXPECT_EQ(fois(REJEU), 0u);
    EXPECT_FALSE(boucle_prevue);
    EXPECT_EQ(horloge->coroutines_en_attente(), 0u);
  }
};

TEST_F(CoupureEnCours, PendantLaMontee) {
  Panne projet;
  projet.chemin = "/api/projet";
  couper_pendant(projet);
  EXPECT_EQ(deroule(), (std::vector<std::string>{"0 montée", "0 descente", "0 montée", "0 descente", "0 rattrapage"}));
}

TEST_F(CoupureEnCours, PendantLaDescente) {
  Panne lecture;
  lecture.methode = "GET";
  lecture.service = Service::Rest;
  lecture.chemin = "/rest/v1/file_folders";
  lecture.statuts = {503};
  couper_pendant(lecture);
  EXPECT_EQ(deroule(), (std::vector<std::string>{"0 montée", "0 pause A", "0 montée", "0 descente", "0 rattrapage"}));
}

// Both organisations keep a failed file: one replay line and one run
// scheduled, which starts an hour later and passes over both again.
TEST_F(Boucle, DeuxOrganisationsEnEchecUnSeulRejeu) {
  refuser_les_projets();

  tourner();
  const std::vector<std::string> premier{"0 montée", "0 descente", "0 montée",   "0 descente",
                                         "0 rattrapage", "0 rattrapage", "0 rejeu"};
  EXPECT_EQ(deroule(), premier);
  EXPECT_EQ(etat_de(*app, A)->echecs, 1u);
  EXPECT_EQ(etat_de(*app, B)->echecs, 1u);
  EXPECT_TRUE(boucle_prevue);
  // Spawned on the background runtime, its wait comes a moment later.
  EXPECT_TRUE(essai::attendre([&] { return horloge->coroutines_en_attente() > 0; }));
  EXPECT_EQ(horloge->coroutines_en_attente(), 1u);

  // The replay on the background runtime, to its own replay line.
  ASSERT_TRUE(derouler([&] { return fois(REJEU) == 2; }));
  std::vector<std::string> attendu = premier;
  for (const auto& pas : {"60 montée", "60 descente", "60 montée", "60 descente", "60 rattrapage", "60 rattrapage",
                          "60 rejeu"})
    attendu.emplace_back(pas);
  EXPECT_EQ(deroule(), attendu);
  EXPECT_EQ(requetes("/api/projet"), 4u);
}

// A run scheduled during the catch-up (the folder chosen again): the
// replay finds the flag set and starts nothing; the scheduled run starts
// after its own 3 s.
TEST_F(Boucle, RejeuQuandUnTourEstDejaPrevu) {
  fs::remove(fichier_etat(B));
  refuser_les_projets();
  std::atomic<bool> active = false;
  Panne choix;
  choix.service = Service::Rest;
  choix.chemin = "/rest/v1/rpc/radivo_reglages_projets";
  choix.fois = -1;
  choix.pendant = [&] {
    // Only the catch-up reads the settings with the flag clear.
    if (!boucle_prevue && !active.exchange(true)) activer(*app, A, dossier(A).string());
  };
  d->ajouter_panne(choix);

  auto f = lancer();
  ASSERT_TRUE(derouler([&] { return active.load(); }));
  // The rest of the catch-up waits on nothing: the clock stays before the new run's start.
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  f.get();
  EXPECT_EQ(deroule(), (std::vector<std::string>{"0 montée", "0 descente", "0 rattrapage", "0 rejeu"}));
  EXPECT_TRUE(boucle_prevue);
  EXPECT_EQ(horloge->coroutines_en_attente(), 1u);

  ASSERT_TRUE(derouler([&] { return fois(REJEU) == 2; }));
  EXPECT_EQ(deroule(), (std::vector<std::string>{"0 montée", "0 descente", "0 rattrapage", "0 rejeu", "0 montée",
                                                 "0 descente", "0 rattrapage", "0 rejeu"}));
  EXPECT_EQ(requetes("/api/projet"), 2u);
}

}  // namespace
}  // namespace vrix::miroir
