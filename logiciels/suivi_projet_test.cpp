#include "logiciels/suivi_projet.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dossiers/suivi_bibliotheque.hpp"
#include "logiciels/ouvrir.hpp"
#include "noyau/changements.hpp"
#include "plateforme/essai/changements_essai.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/occurrences.hpp"

namespace vrix::ouvrir {
namespace {

using namespace std::chrono_literals;
using Chemins = std::vector<fs::path>;

constexpr auto LIMITE = 20s;
const std::string PROJET = "5a1f0000-0000-4000-8000-000000000084";

// One call of the upload, and when on the clock it started.
struct Montee {
  std::chrono::milliseconds quand;
  std::string projet;
  fs::path dossier;
  Chemins fichiers;
};

class SuiviProjet : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    vider_deplacements();
    source = std::make_shared<plateforme::essai::ChangementsEssai>();
    poser_changements(*app, source);
    depart = horloge->instant();
    dossier = maison / "VRIX" / "Nord" / "Refrain";
    fs::create_directories(dossier);
    // Each call notes its start and its end, with a turn of the runtime
    // between them, so a second call started too early would show.
    installer_monteur(*app, [this](Appli&, std::string projet, fs::path d, Chemins fichiers)
                                -> asio::awaitable<std::uint64_t> {
      {
        std::lock_guard l(verrou);
        montees.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(horloge->instant() - depart),
                           projet, d, fichiers});
        ordre.push_back("début " + std::to_string(montees.size()));
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      std::lock_guard l(verrou);
      ordre.push_back("fin " + std::to_string(montees.size()));
      co_return fichiers.size();
    });
  }
  void TearDown() override {
    vider_deplacements();
    AppliEssai::TearDown();
  }
  static void vider_deplacements() {
    while (bibliotheque::SUIVIS_DEPLACES.prendre(PROJET)) {
    }
  }

  // Follows `dossier` and waits until its thread reads its channel.
  void suivre() {
    lancer_suivi(*app, PROJET, dossier);
    ASSERT_TRUE(source->attendre_guettes(1, LIMITE));
    ASSERT_TRUE(source->attendre_repos(dossier, LIMITE));
  }
  fs::path fichier(const fs::path& relatif, const fs::path& sous = {}) {
    const auto chemin = (sous.empty() ? dossier : sous) / relatif;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, "x");
    return chemin;
  }
  void poster(Chemins chemins, const fs::path& guette = {}) {
    const auto d = guette.empty() ? dossier : guette;
    source->poster(d, std::move(chemins));
    ASSERT_TRUE(source->attendre_repos(d, LIMITE));
  }
  // Step by step, each time-out taken before the next.
  void avancer(std::chrono::milliseconds duree, const fs::path& guette = {},
               std::chrono::milliseconds pas = 1000ms) {
    const auto d = guette.empty() ? dossier : guette;
    for (auto fait = 0ms; fait < duree; fait += pas) {
      horloge->avancer(pas);
      ASSERT_TRUE(source->attendre_repos(d, LIMITE));
    }
  }
  std::vector<Montee> lues() {
    std::lock_guard l(verrou);
    return montees;
  }
  std::vector<std::string> dans_l_ordre() {
    std::lock_guard l(verrou);
    return ordre;
  }
  bool montees_faites(std::size_t n) {
    return essai::attendre([&] {
      std::lock_guard l(verrou);
      return ordre.size() >= 2 * n;
    });
  }
  // The uploads so far, once the first has ended; it started 3 to 4 s after the first change.
  std::vector<Montee> un_lot_entre_trois_et_quatre_secondes() {
    EXPECT_TRUE(montees_faites(1));
    const auto m = lues();
    if (m.empty()) return m;
    EXPECT_GE(m[0].quand, 3000ms);
    EXPECT_LE(m[0].quand, 4000ms);
    return m;
  }
  std::string journal() const { return lire(donnees() / "journal.txt"); }

  std::shared_ptr<plateforme::essai::ChangementsEssai> source;
  plateforme::Horloge::instant_t depart;
  fs::path dossier;
  std::mutex verrou;
  std::vector<Montee> montees;
  std::vector<std::string> ordre;
};

TEST_F(SuiviProjet, UnSetEnregistreDeuxFoisFaitUnLotDUnChemin) {
  suivre();
  EXPECT_EQ(essai::occurrences(journal(), "ouvrir : suivi de « " + dossier.string() + " »"), 1u);
  const auto set = fichier("Refrain.als");
  poster({set});
  avancer(1500ms, {}, 500ms);
  poster({set, set});
  avancer(2500ms, {}, 500ms);
  const auto m = un_lot_entre_trois_et_quatre_secondes();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].projet, PROJET);
  EXPECT_EQ(m[0].dossier, dossier);
  EXPECT_EQ(m[0].fichiers, Chemins{set});
  avancer(5s);
  EXPECT_EQ(lues().size(), 1u);
}

TEST_F(SuiviProjet, DeuxChangementsADeuxSecondesEtDemiPartentEnsembleEntreTroisEtQuatre) {
  suivre();
  const auto a = fichier("a.wav");
  const auto b = fichier("b.wav");
  poster({a});
  avancer(2500ms, {}, 500ms);
  poster({b});
  avancer(500ms, {}, 250ms);
  EXPECT_TRUE(lues().empty());
  avancer(1000ms, {}, 250ms);
  const auto m = un_lot_entre_trois_et_quatre_secondes();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].fichiers, (Chemins{a, b}));
}

// The set at the top goes first; the sample and the backup set go in a
// second task, started only once the first has ended.
TEST_F(SuiviProjet, LeSetDuHautPartDAbordLeResteApres) {
  suivre();
  const auto set = fichier("Refrain.als");
  const auto kick = fichier("Samples/Imported/kick.wav");
  const auto ancien = fichier("Backup/Refrain [old].als");
  poster({kick, ancien, set});
  avancer(3s);
  ASSERT_TRUE(montees_faites(2));
  const auto m = lues();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].fichiers, Chemins{set});
  EXPECT_EQ(m[1].fichiers, (Chemins{ancien, kick}));
  EXPECT_EQ(m[1].dossier, dossier);
  EXPECT_EQ(dans_l_ordre(), (std::vector<std::string>{"début 1", "fin 1", "début 2", "fin 2"}));
}

TEST_F(SuiviProjet, UnProjetNEstSuiviQuUneFoisMemeAvecUnAutreDossier) {
  suivre();
  lancer_suivi(*app, PROJET, maison / "Ailleurs");
  lancer_suivi(*app, PROJET, dossier);
  lancer_suivi(*app, "autre", maison / "Ailleurs");
  ASSERT_TRUE(source->attendre_guettes(2, LIMITE));
  EXPECT_EQ(source->demandes(), 2u);
  EXPECT_EQ(source->guettes(), (Chemins{dossier, maison / "Ailleurs"}));
  EXPECT_EQ(app->etat_ou_nouveau<SuivisLances>().copie().projets, (std::vector<std::string>{PROJET, "autre"}));
}

// Only regular files under the folder, links followed, enter a batch.
TEST_F(SuiviProjet, SeulsLesFichiersDuDossierEntrent) {
  suivre();
  const auto garde = fichier("garde.wav");
  const auto parti = fichier("parti.wav");
  fs::remove(parti);
  fs::create_symlink(garde, dossier / "lien.wav");
  fs::create_directories(dossier / "Prises");
  const auto voisin = fichier("x.wav", maison / "VRIX" / "Nord" / "Refrains");
  poster({parti, dossier / "Prises", dossier, voisin, maison / "x.wav", dossier / ".." / "Refrains" / "x.wav"});
  avancer(5s);
  EXPECT_TRUE(lues().empty());
  poster({parti, dossier / "lien.wav"});
  avancer(3s);
  ASSERT_TRUE(montees_faites(1));
  EXPECT_EQ(lues()[0].fichiers, Chemins{dossier / "lien.wav"});
}

// The library follow-up moved the folder: what was pending under the old
// place is forgotten, the new place is followed, and what still comes from
// the old one is not. A move to a place that cannot be watched is lost, and
// a later move is taken all the same.
TEST_F(SuiviProjet, LeSuiviVaOuLaBibliothequeADeplaceLeDossier) {
  suivre();
  const auto vieux_set = fichier("Refrain.als");
  poster({vieux_set});
  const fs::path nouveau = maison / "VRIX" / "Nord" / "Fini" / "Refrain";
  fs::create_directories(nouveau);
  bibliotheque::SUIVIS_DEPLACES.ajouter({PROJET, nouveau.string()});
  horloge->avancer(1s);
  ASSERT_TRUE(source->attendre_guettes(2, LIMITE));
  ASSERT_TRUE(source->attendre_repos(nouveau, LIMITE));
  EXPECT_EQ(source->cesses(), Chemins{dossier});
  const auto set = fichier("Refrain.als", nouveau);
  poster({vieux_set, set}, nouveau);
  avancer(3s, nouveau);
  ASSERT_TRUE(montees_faites(1));
  EXPECT_EQ(lues()[0].fichiers, Chemins{set});
  EXPECT_EQ(lues()[0].dossier, nouveau);

  const fs::path absent = maison / "VRIX" / "Nord" / "Absent";
  source->refuser_guet(true);
  bibliotheque::SUIVIS_DEPLACES.ajouter({PROJET, absent.string()});
  ASSERT_TRUE(essai::attendre([&] {
    horloge->avancer(1s);
    return essai::occurrences(journal(), "ouvrir : suivi de « " + absent.string() + " » perdu") == 1;
  }));
  source->refuser_guet(false);
  const fs::path enfin = maison / "VRIX" / "Nord" / "Enfin";
  fs::create_directories(enfin);
  bibliotheque::SUIVIS_DEPLACES.ajouter({PROJET, enfin.string()});
  ASSERT_TRUE(essai::attendre([&] {
    horloge->avancer(1s);
    const auto g = source->guettes();
    return !g.empty() && g.back() == enfin;
  }));
  ASSERT_TRUE(source->attendre_repos(enfin, LIMITE));
  const auto prise = fichier("prise.wav", enfin);
  poster({prise}, enfin);
  avancer(3s, enfin);
  ASSERT_TRUE(montees_faites(2));
  EXPECT_EQ(lues()[1].fichiers, Chemins{prise});
}

// A thread that cannot watch ends without a word; the project stays among
// those started, so it is not followed again in this run. A closed channel
// ends the thread too.
TEST_F(SuiviProjet, SansGuetLeFilFinitEnSilenceEtNeRevientPas) {
  source->refuser_creation(true);
  lancer_suivi(*app, PROJET, dossier);
  ASSERT_TRUE(essai::attendre([&] { return source->demandes() == 1; }));
  source->refuser_creation(false);
  lancer_suivi(*app, PROJET, dossier);

  source->refuser_guet(true);
  lancer_suivi(*app, "sans-guet", dossier);
  ASSERT_TRUE(essai::attendre([&] { return source->liberes() == 1; }));
  source->refuser_guet(false);
  lancer_suivi(*app, "sans-guet", dossier);

  lancer_suivi(*app, "ferme", dossier);
  ASSERT_TRUE(source->attendre_guettes(1, LIMITE));
  ASSERT_TRUE(source->attendre_repos(dossier, LIMITE));
  source->fermer(dossier);
  ASSERT_TRUE(source->attendre_liberation(dossier, LIMITE));
  lancer_suivi(*app, "ferme", dossier);
  horloge->avancer(5s);
  EXPECT_EQ(source->demandes(), 3u);
  EXPECT_EQ(essai::occurrences(journal(), "ouvrir : "), 1u);
}

}  // namespace
}  // namespace vrix::ouvrir
