#include "miroir/passe_montee.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot_porte.hpp"
#include "envois/file.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/rendre.hpp"
#include "miroir/tables_montee.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"

namespace vrix::miroir {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using nlohmann::json;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string P = "0b000000-0000-4000-8000-000000000001";
constexpr std::uint64_t DATE = 1'600'000'000;

// A followed folder of real project folders, its activity on this computer,
// the site's folder procedures, and the real direct engine behind each file.
class PasseMontee : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    suivi = maison / "Musique";
    fs::create_directories(suivi);
    organisation(ORG, json("label"));
    suivre(ORG, suivi);
  }

  // Before the first read of the registry.
  void lier(const fs::path& dossier, const std::string& projet) {
    registre::Registre r;
    r.projets[registre::cle_du_chemin(dossier)] = projet;
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  }
  fs::path fichier(const std::string& place, const std::string& projet, const std::string& nom,
                   const std::string& contenu = "abc") {
    const fs::path chemin = suivi / place / projet / nom;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    dater(chemin, DATE);
    return chemin;
  }
  // A project folder: its session and `n` tracks.
  std::vector<fs::path> projet(const std::string& place, const std::string& nom, int n) {
    std::vector<fs::path> v{fichier(place, nom, nom + ".als")};
    for (int i = 0; i < n; ++i) v.push_back(fichier(place, nom, fmt::format("p{:02}.wav", i)));
    return v;
  }

  std::optional<std::string> passe() { return mener(passe_montee(*app, ORG)); }
  Etat etat() { return etat_de(*app, ORG).value(); }
  fs::path suivi;
};

// Nothing new: nothing goes up and the mirror rests. A track whose time
// changed with its size goes up again. The activity names the folder with a
// trailing "/".
TEST_F(PasseMontee, RienDeNeufPuisUneDateChangee) {
  suivre(ORG, suivi, suivi.string() + "/");
  const auto f = projet("En cours", "Beat", 1);
  for (const auto& c : f) noter_fait(*app, c, 3, DATE, "f-" + c.filename().string());

  EXPECT_EQ(passe(), std::nullopt);
  Etat e = etat();
  EXPECT_EQ(e.fichiers_total, 2u);
  EXPECT_EQ(e.fichiers_faits, 2u);
  EXPECT_EQ(e.octets_faits, 6u);
  EXPECT_FALSE(e.actif);
  EXPECT_TRUE(sur_le_site().empty());
  EXPECT_EQ(requetes("/api/projet"), 0u);
  EXPECT_EQ(fois("miroir : 2 fichiers, 6 octets ; déjà faits 2 ; reste 0"), 1u);
  EXPECT_EQ(fois("miroir : passe finie, 2 / 2 fichiers, 0 échecs"), 1u);

  dater(f[1], DATE + 60);
  suivre(ORG, suivi);
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"p00.wav"});
  e = etat();
  EXPECT_EQ(e.fichiers_faits, 2u);
  EXPECT_FALSE(e.actif);
  EXPECT_EQ(index_des_faits(*app).at(f[1].string()), (std::pair<std::uint64_t, std::uint64_t>{3, DATE + 60}));
  EXPECT_EQ(table_montee(*app).copie().lignes.at("En cours/Beat").etat, "fini");
}

// Lone files wait for the sorting tray; their line comes once while their number stays.
TEST_F(PasseMontee, FichiersSeulsNotesUneFois) {
  fs::create_directories(suivi / "Divers");
  ecrire(suivi / "Divers" / "note.txt", "x");
  ecrire(suivi / "idee.wav", "y");
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(passe(), std::nullopt);
  const Etat e = etat();
  EXPECT_FALSE(e.hors_projet.empty());
  EXPECT_EQ(e.fichiers_total, 0u);
  EXPECT_FALSE(e.actif);
  EXPECT_EQ(fois("fichier(s) seuls, sans session, en attente du bac « À ranger » (aucun projet créé)"), 1u);
  EXPECT_TRUE(sur_le_site().empty());
  EXPECT_EQ(requetes("/api/projet"), 0u);
}

TEST_F(PasseMontee, ActiviteAilleursOuSansMiroir) {
  suivre(ORG, suivi, (maison / "Autre").string());
  EXPECT_EQ(passe(), fmt::format("l'activité ne suit pas « {} » sur ce poste", suivi.string()));
  fs::remove(donnees() / fmt::format("miroir-{}.json", ORG));
  EXPECT_EQ(passe(), "pas de miroir");
}

// One project whose creation the site refuses, always with the same text:
// twenty files skipped, then the pass pauses before the 21st.
TEST_F(PasseMontee, VingtEchecsDeSuiteMettentEnPause) {
  projet("En cours", "Beat", 24);
  Panne refus;
  refus.methode = "POST";
  refus.service = Service::Site;
  refus.chemin = "/api/projet";
  refus.statuts = {409};
  refus.corps_donne = R"({"error":"refusé"})";
  refus.fois = -1;
  d->ajouter_panne(refus);
  const auto r = passe();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("20 erreurs de suite (création du projet « Beat » refusée")) << *r;
  EXPECT_TRUE(r->ends_with(") : montée en pause, elle reprendra seule")) << *r;
  EXPECT_EQ(requetes("/api/projet"), 20u);
  EXPECT_EQ(fois("» sauté (création du projet « Beat » refusée"), 20u);
  EXPECT_EQ(table_montee(*app).copie().lignes.at("En cours/Beat").echecs, 20u);
}

// One filing that works between two runs of 19 failures restarts the count.
TEST_F(PasseMontee, UnSuccesRemetLaSerieAZero) {
  for (int i = 0; i < 39; ++i) fichier("Maquettes", fmt::format("P{:02}", i), "s.als");
  auto appels = std::make_shared<std::atomic<int>>(0);
  d->procedure("move_project", {"p_project", "p_folder"}, [appels](const AppelProcedure&) {
    return ++*appels == 20 ? ReponseRest{204, "", {}} : ReponseRest{500, R"({"message":"panne"})", {}};
  });
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(appels->load(), 39);
  const Etat e = etat();
  EXPECT_EQ(e.echecs, 38u);
  EXPECT_TRUE(e.actif);
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"s.als"});
  EXPECT_EQ(fois("miroir : passe finie, 1 / 39 fichiers, 38 échecs"), 1u);
}


// Requests of the uploads held by the double until the test lets them go.
struct Barriere {
  std::mutex m;
  std::condition_variable cv;
  bool ouverte = false;
  int tenues = 0;
  void tenir() {
    std::unique_lock l(m);
    ++tenues;
    cv.notify_all();
    cv.wait(l, [&] { return ouverte; });
  }
  void ouvrir() {
    std::lock_guard l(m);
    ouverte = true;
    cv.notify_all();
  }
  int nombre() {
    std::lock_guard l(m);
    return tenues;
  }
};

Panne sur_les_envois(std::function<void()> pendant, std::chrono::milliseconds delai = {}) {
  Panne p;
  p.service = Service::Site;
  p.chemin = "/api/depot.*";
  p.fois = -1;
  p.delai = delai;
  p.pendant = std::move(pendant);
  return p;
}

// Five files: the fifth upload begins only once one of the first four ended.
TEST_F(PasseMontee, QuatreEnvoisALaFois) {
  fichier("En cours", "Beat", "Beat.als", "session");
  for (int i = 0; i < 4; ++i) fichier("En cours", "Beat", fmt::format("p{}.wav", i), fmt::format("piste {}", i));
  std::atomic<std::size_t> plus{0};
  d->ajouter_panne(sur_les_envois(
      [&] {
        const std::size_t n = envois::taches_et_directs(*app).size();
        std::size_t vu = plus.load();
        while (n > vu && !plus.compare_exchange_weak(vu, n)) {
        }
      },
      std::chrono::milliseconds(50)));
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(plus.load(), 4u);
  EXPECT_EQ(sur_le_site().size(), 5u);
  EXPECT_EQ(etat().fichiers_faits, 5u);
}

// Uploads paused by the user while the second project is being created:
// the pass waits before the next file, the uploads already in flight go on
// to their end.
TEST_F(PasseMontee, PauseDeLUtilisateurPendantLaPasse) {
  // The clock runs freely while the pass waits: a session that outlasts it.
  connecter(24 * 3600);
  fichier("En cours", "A", "A.als", "session A");
  fichier("En cours", "B", "B.als", "session B");
  fichier("En cours", "B", "p0.wav", "piste B");
  Panne premiere;
  premiere.methode = "POST";
  premiere.chemin = "/api/projet";
  d->ajouter_panne(premiere);
  Panne pause;
  pause.methode = "POST";
  pause.chemin = "/api/projet";
  pause.pendant = [] { envois::suspendu.store(true); };
  d->ajouter_panne(pause);
  std::thread reprise([&] {
    EXPECT_TRUE(essai::attendre([&] { return index_des_faits(*app).size() == 2; }));
    // A few 5 s steps on the clock, and still only the two files in flight went.
    EXPECT_TRUE(essai::attendre([&] { return secondes() >= 10; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(1)));
    EXPECT_EQ(sur_le_site(), (std::vector<std::string>{"A.als", "B.als"}));
    envois::suspendu.store(false);
  });
  EXPECT_EQ(passe(), std::nullopt);
  reprise.join();
  EXPECT_EQ(sur_le_site(), (std::vector<std::string>{"A.als", "B.als", "p0.wav"}));
}

// The mirror switched off while three uploads are held: the pass says so
// before the next file, and once their requests end the uploads stop and
// give back everything they held.
TEST_F(PasseMontee, CoupeAvecTroisEnvoisEnVol) {
  std::vector<fs::path> a{fichier("En cours", "A", "A.als", "session A"), fichier("En cours", "A", "p0.wav", "piste 0"),
                          fichier("En cours", "A", "p1.wav", "piste 1")};
  fichier("En cours", "B", "B.als", "session B");
  fichier("En cours", "B", "p0.wav", "piste B");
  Barriere barriere;
  d->ajouter_panne(sur_les_envois([&] { barriere.tenir(); }));
  Panne premiere;
  premiere.methode = "POST";
  premiere.chemin = "/api/projet";
  d->ajouter_panne(premiere);
  Panne coupure;
  coupure.methode = "POST";
  coupure.chemin = "/api/projet";
  coupure.statuts = {409};
  coupure.pendant = [&] {
    essai::attendre([&] { return barriere.nombre() == 3; });
    Etat e = etat();
    e.actif = false;
    ecrire_etat(*app, e);
  };
  d->ajouter_panne(coupure);

  EXPECT_EQ(passe(), "mis en pause");
  EXPECT_EQ(envois::taches_et_directs(*app).size(), 3u);
  barriere.ouvrir();
  EXPECT_TRUE(essai::attendre([&] { return envois::taches_et_directs(*app).empty(); }));
  EXPECT_TRUE(essai::attendre([&] { return depot::semaphore_porte().libres() == depot::PERMIS_PORTE; }));
  for (const auto& f : a) rien_ne_reste(f, depot::empreinte_fichier(*app, f).value());
  EXPECT_TRUE(index_des_faits(*app).empty());
  EXPECT_TRUE(sur_le_site().empty());
}

// A local edit reaches the site: the next pass sends it as version 2 of the
// same site file, and the ledger and the registry hold its new size and time.
TEST_F(PasseMontee, UneModificationLocaleArriveSurLeSite) {
  fichier("En cours", "Beat", "Beat.als", "session");
  const fs::path piste = fichier("En cours", "Beat", "p0.wav", "première prise");
  EXPECT_EQ(passe(), std::nullopt);
  const auto avant = d->base().lire("files");
  ASSERT_EQ(avant.size(), 2u);

  ecrire(piste, "deuxième prise, plus longue");
  dater(piste, DATE + 3600);
  activer(*app, ORG, suivi.string());
  EXPECT_EQ(passe(), std::nullopt);

  const auto apres = d->base().lire("files");
  ASSERT_EQ(apres.size(), 2u);
  for (const auto& f : apres) {
    if (f.value("name", "") != "p0.wav") continue;
    const auto ancien = std::ranges::find_if(avant, [&](const json& x) { return x["name"] == "p0.wav"; });
    EXPECT_EQ(f["id"], (*ancien)["id"]);
    EXPECT_EQ(f["current_version"], 2);
  }
  const std::uint64_t taille = std::string("deuxième prise, plus longue").size();
  EXPECT_EQ(index_des_faits(*app).at(piste.string()), (std::pair<std::uint64_t, std::uint64_t>{taille, DATE + 3600}));
  registre::appliquer(*app);
  const auto fiche = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(piste));
  EXPECT_EQ(fiche.taille, taille);
  EXPECT_EQ(fiche.modifie, DATE + 3600);
}


// A placeholder of 2,000,000,000 bytes with 16,000,000,000 free: the pass
// hands files back, pauses the lines, logs at waits 0 and 10, and goes on
// once the space is there.
TEST_F(PasseMontee, PlaceBassePourUnFichierDuNuage) {
  const fs::path session = fichier("En cours", "Beat", "Beat.als", "session");
  ASSERT_EQ(::truncate(session.c_str(), 2'000'000'000), 0);
  dater(session, DATE);
  nuage->marquer(session);
  nuage->fixer_place_libre(16'000'000'000);
  // Brought down earlier and on the site as far as the ledger knows: the hand-back asks about it.
  const fs::path rapatrie = maison / "Ailleurs" / "vieux.wav";
  fs::create_directories(rapatrie.parent_path());
  ecrire(rapatrie, "vieux");
  noter_rapatrie(*app, rapatrie);
  noter_fait(*app, rapatrie, 5, DATE, "0c000000-0000-4000-8000-000000000001");

  installer_live(*app, [] { return live::EtatLive{}; });
  // Each wait hands files back first; the twelfth hand-back comes after the
  // line of wait 10, and the space is back when it ends.
  auto rendus = std::make_shared<std::atomic<int>>(0);
  Panne retour;
  retour.service = Service::Rest;
  retour.chemin = "/rest/v1/files";
  retour.fois = -1;
  retour.pendant = [&, rendus] {
    if (++*rendus != 12) return;
    const auto ligne = table_montee(*app).copie().lignes.at("En cours/Beat");
    EXPECT_EQ(ligne.etat, "en_pause");
    EXPECT_TRUE(ligne.motif.has_value());
    EXPECT_TRUE(sur_le_site().empty());
    // Brought down meanwhile, small again.
    EXPECT_EQ(::truncate(session.c_str(), 7), 0);
    dater(session, DATE);
    nuage->effacer(session);
    nuage->fixer_place_libre(20'000'000'000);
  };
  d->ajouter_panne(retour);
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_GE(rendus->load(), 12);
  EXPECT_EQ(fois("miroir : place basse (16000000000 octets disponibles), 0 fichier(s) rendus au nuage ; on attend"),
            2u);
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Beat.als"});
  EXPECT_NE(table_montee(*app).copie().lignes.at("En cours/Beat").etat, "en_pause");
}

// A file that is not a placeholder never waits for space, however little is free.
TEST_F(PasseMontee, FichierPresentSansAttenteDePlace) {
  fichier("En cours", "Beat", "Beat.als", "session");
  nuage->fixer_place_libre(0);
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_TRUE(nuage->places_demandees().empty());
  EXPECT_EQ(fois("place basse"), 0u);
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Beat.als"});
}

// The service cut the project's automatic import: the project is still filed
// in its top-level folder, its file is neither sent nor counted.
TEST_F(PasseMontee, ImportCoupeRangeSansEnvoyer) {
  const fs::path s = fichier("Maquettes", "Beat", "Beat.als", "session");
  lier(suivi / "Maquettes" / "Beat", P);
  d->base().ajouter("projects", json::array({{{"id", P},
                                              {"title", "Beat"},
                                              {"org_id", ORG},
                                              {"folder_id", nullptr},
                                              {"deleted_at", nullptr}}}));
  d->reponse_procedure("radivo_reglages_projets", 200, json::array({{{"projet", P}, {"importAuto", false}}}),
                       std::vector<std::string>{"p_org"});
  EXPECT_EQ(passe(), std::nullopt);
  const auto deplacements = d->appels("move_project");
  ASSERT_EQ(deplacements.size(), 1u);
  EXPECT_EQ(deplacements[0]["p_project"], P);
  EXPECT_TRUE(sur_le_site().empty());
  EXPECT_FALSE(index_des_faits(*app).contains(s.string()));
  const Etat e = etat();
  EXPECT_EQ(e.fichiers_faits, 0u);
  EXPECT_FALSE(e.actif);
}

// A torn last line and a line that is not JSON in the done ledger: their
// files go up again, the whole lines still count.
TEST_F(PasseMontee, RegistreDesFaitsAbime) {
  const fs::path s = fichier("En cours", "Beat", "Beat.als", "session");
  const fs::path p0 = fichier("En cours", "Beat", "p0.wav", "piste");
  const std::string entier = ligne_de_fait({.chemin = s.string(), .taille = 7, .modifie = DATE, .fichier = "f1"});
  ecrire(donnees() / NOM_FAITS, entier + "\npas du json\n{\"chemin\":\"" + p0.string() + "\",\"taille\":");
  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"p0.wav"});
  const auto index = index_des_faits(*app);
  EXPECT_EQ(index.at(s.string()), (std::pair<std::uint64_t, std::uint64_t>{7, DATE}));
  EXPECT_EQ(index.at(p0.string()), (std::pair<std::uint64_t, std::uint64_t>{5, DATE}));
  EXPECT_EQ(etat().fichiers_faits, 2u);
}

// The authorisation of every project creation the site received, in order.
std::vector<std::string> jetons_des_creations(const essai::double_service::DoubleService& d) {
  std::vector<std::string> jetons;
  for (const auto& v : d.journal()) {
    if (v.chemin != "/api/projet") continue;
    const auto a = v.entetes.find("authorization");
    jetons.push_back(a == v.entetes.end() ? std::string() : a->second);
  }
  return jetons;
}

// An access with less than 300 s left is renewed before the next file; when
// the window holds no session any more, the pass stops and sends nothing.
TEST_F(PasseMontee, AccesRenouveleAvantUnFichier) {
  fichier("En cours", "Beat", "Beat.als", "session");
  connecter(200);
  for (const bool reconnecte : {true, false}) {
    SCOPED_TRACE(reconnecte);
    std::string neuf;
    // Read after the pass took its access, before its first file.
    Panne lecture;
    lecture.chemin = ".*/organizations";
    lecture.pendant = [&, reconnecte] {
      if (reconnecte)
        neuf = connecter(3600);
      else
        deconnecter();
    };
    d->ajouter_panne(lecture);
    d->vider_journal();
    if (reconnecte) {
      EXPECT_EQ(passe(), std::nullopt);
      EXPECT_EQ(jetons_des_creations(*d), std::vector<std::string>{"Bearer " + neuf});
      EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Beat.als"});
    } else {
      fichier("En cours", "Beat", "p0.wav", "piste");
      suivre(ORG, suivi);  // the first pass left the mirror at rest
      connecter(200);
      EXPECT_EQ(passe(), "session expirée : reconnecte-toi dans la fenêtre VRIX");
      EXPECT_TRUE(jetons_des_creations(*d).empty());
      EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Beat.als"});
      EXPECT_EQ(fois("» sauté"), 0u);
    }
  }
}

// The project step answered 401: one new access, then the step once more.
// A second 401, or no access to be had, stops the pass with the session line.
struct Cas401 {
  std::string nom;
  std::vector<int> statuts;  // of the project creations
  bool reconnecte;           // the window gets a new session during the first refusal
  std::optional<std::string> issue;
  std::size_t creations;
};

class Refus401 : public PasseMontee, public ::testing::WithParamInterface<Cas401> {};

TEST_P(Refus401, UnRenouvellementPuisLeProjet) {
  const Cas401& cas = GetParam();
  fichier("En cours", "Beat", "Beat.als", "session");
  const std::string ancien = connecter(3600);
  std::string neuf;
  Panne refus;
  refus.methode = "POST";
  refus.service = Service::Site;
  refus.chemin = "/api/projet";
  refus.statuts = cas.statuts;
  refus.corps_donne = R"({"error":"jeton refusé"})";
  refus.pendant = [&, premier = std::make_shared<std::atomic<bool>>(true)] {
    if (!premier->exchange(false)) return;
    if (cas.reconnecte)
      neuf = connecter(3600);
    else
      deconnecter();
  };
  d->ajouter_panne(refus);

  EXPECT_EQ(passe(), cas.issue);
  const auto jetons = jetons_des_creations(*d);
  ASSERT_EQ(jetons.size(), cas.creations);
  EXPECT_EQ(jetons[0], "Bearer " + ancien);
  if (cas.creations > 1) {
    EXPECT_EQ(jetons[1], "Bearer " + neuf);
  }
  EXPECT_EQ(sur_le_site(), cas.issue ? std::vector<std::string>{} : std::vector<std::string>{"Beat.als"});
  EXPECT_EQ(fois("» sauté"), 0u);
  EXPECT_EQ(etat().echecs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PasseMontee, Refus401,
    ::testing::Values(Cas401{"une_fois", {401}, true, std::nullopt, 2},
                      Cas401{"deux_fois", {401, 401}, true, "session expirée : reconnecte-toi dans la fenêtre VRIX", 2},
                      Cas401{"sans_session", {401}, false, "session expirée : reconnecte-toi dans la fenêtre VRIX", 1}),
    [](const auto& i) { return i.param.nom; });

// Site rows of the wrong shape are passed over, and the top-level folders of
// a "solo" organisation come whole from `my_folders` when it answers a list.
struct CasDossiers {
  std::string nom;
  json kind;
  std::optional<std::pair<int, json>> mes_dossiers;  // none: not asked
  std::size_t creations;                             // top-level folders made
};

class DossiersDuHaut : public PasseMontee, public ::testing::WithParamInterface<CasDossiers> {};

TEST_P(DossiersDuHaut, LignesDuSite) {
  const CasDossiers& cas = GetParam();
  organisation(ORG, cas.kind);
  const fs::path s = fichier("Maquettes", "Beat", "Beat.als", "session");
  // Linked to a site project without a title: not a live project, a new one is made.
  lier(suivi / "Maquettes" / "Beat", P);
  d->base().ajouter("projects", json::array({{{"id", P}, {"org_id", ORG}, {"folder_id", nullptr}, {"deleted_at", nullptr}}}));
  d->base().ajouter("project_folders", json::array({{{"org_id", ORG}, {"name", "Maquettes"}, {"parent_id", nullptr},
                                                     {"deleted_at", nullptr}}}));
  if (cas.mes_dossiers)
    d->reponse_procedure("my_folders", cas.mes_dossiers->first, cas.mes_dossiers->second, std::vector<std::string>{});

  EXPECT_EQ(passe(), std::nullopt);
  EXPECT_EQ(d->appels("my_folders").size(), cas.mes_dossiers ? 1u : 0u);
  EXPECT_EQ(d->appels("create_folder").size() + d->appels("creer_dossier_activite").size(), cas.creations);
  const auto deplacements = d->appels("move_project");
  ASSERT_EQ(deplacements.size(), 1u);
  EXPECT_NE(deplacements[0]["p_project"], P);
  if (cas.creations == 0) {
    EXPECT_EQ(deplacements[0]["p_folder"], "d2");
  }
  EXPECT_EQ(sur_le_site(), std::vector<std::string>{"Beat.als"});
}

const json DEUX_DOSSIERS = json::array({{{"id", "d1"}, {"name", "Autre"}, {"parent_id", nullptr}},
                                        {{"id", "d2"}, {"name", "maquettes"}, {"parent_id", nullptr}}});

INSTANTIATE_TEST_SUITE_P(
    PasseMontee, DossiersDuHaut,
    ::testing::Values(CasDossiers{"kind_nombre_dossier_sans_id", json(5), std::nullopt, 1},
                      CasDossiers{"solo_appel_rate", json("solo"), std::pair{500, json{{"message", "panne"}}}, 1},
                      CasDossiers{"solo_un_nombre", json("solo"), std::pair{200, json(5)}, 1},
                      CasDossiers{"solo_objet_sans_folders", json("solo"), std::pair{200, json{{"x", 1}}}, 1},
                      CasDossiers{"solo_tableau_de_deux", json("solo"), std::pair{200, DEUX_DOSSIERS}, 0},
                      CasDossiers{"solo_objet_folders", json("solo"), std::pair{200, json{{"folders", DEUX_DOSSIERS}}},
                                  0}),
    [](const auto& i) { return i.param.nom; });

}  // namespace
}  // namespace vrix::miroir
