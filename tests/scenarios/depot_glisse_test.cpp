// A file dropped on the main window reaches the service: the deposit, the
// page's request through the real router, the queue task, the registration.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "envois/tache.hpp"
#include "noyau/appli.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ds = essai::double_service;
using plateforme::EvenementFenetre;
using plateforme::TypeEvenementFenetre;

// Runs the application against a double of the site and follows a file from the desktop side to
// the site's tables. The first test goes through the window: a drop event yields a deposit id, a
// request carrying that id queues the file, and the queue announces the end with an event. The
// second starts from a queue file already on disk and looks at what the queue writes back. Both
// wait through derouler, because the application's work advances on a simulated clock.
const std::string PROJET = "00000000-0000-4000-8000-0000000000a1";

class DepotGlisse : public essai::Demarrage {
 protected:
  void SetUp() override {
    Demarrage::SetUp();
    ds::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<ds::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    reglages = d->reglages();
  }
  // The journal is read before the base teardown, and the double is destroyed last, so it is still
  // there for any request made while the base fixture closes.
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal()), std::vector<std::string>{});
    Demarrage::TearDown();
    d.reset();
  }

  // Launched, then signed in as Ana in the main window, on the double's clock.
  void lancer_connecte() {
    // The launch comes first because the cookies go into its main window. The double then takes
    // the application's simulated time, so both sides agree on when the 3600-second session ends.
    lancer();
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    auto s = d->session(ds::Utilisateur{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600);
    essai::poser_cookies(*bureau->fenetre("principale"), s.cookies);
  }

  // Moves the clock in small steps while the application waits on it, until `fin` holds.
  bool derouler(const std::function<bool()>& fin) {
    // The limit is real time, while the application sees simulated time. Each turn adds 100 ms for
    // at least 5 ms of real sleep, so 60 s allows at most 12,000 turns, or 20 simulated minutes,
    // well inside the one-hour session.
    const auto limite = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limite) {
      if (fin()) return true;
      horloge->avancer(100ms);
      std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return fin();
  }
  // Gives the first event of that name, even if others followed, and nullopt when there is none.
  // The tests dereference it only after derouler has seen it arrive.
  std::optional<json> emis(const std::string& nom) {
    for (const auto& [n, charge] : bureau->evenements_emis())
      if (n == nom) return json::parse(charge);
    return std::nullopt;
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }

  std::unique_ptr<ds::DoubleService> d;
};

TEST_F(DepotGlisse, UnFichierGlisseEstDeposeEtInscritSurLeSite) {
  const fs::path son = racine / "sons" / "Prise 3.wav";
  fs::create_directories(son.parent_path());
  // Varied bytes make a lost or swapped block change the fingerprint compared at the end; a
  // repeated byte could hide a swap.
  const std::string contenu = essai::octets_pseudo_aleatoires(700'000, 11);
  ecrire(son, contenu);
  lancer_connecte();

  EvenementFenetre depot{TypeEvenementFenetre::GlisserDepot};
  depot.chemins = {son};
  bureau->signaler("principale", depot);
  ASSERT_TRUE(derouler([&] { return emis("vrix-bureau-depot").has_value(); }));
  const auto annonce = *emis("vrix-bureau-depot");
  ASSERT_EQ(annonce["fichiers"].size(), 1u);

  // The site's page sends the deposit to a project.
  plateforme::RequeteSchema r;
  r.methode = "POST";
  r.adresse = "vrix-bureau://localhost/depots/" + annonce["depot"].get<std::string>() + "/envoyer";
  // The accepted origin is read from the running application's settings, not written here, so it
  // follows the double's address.
  r.entetes = {{"Origin", app->reglages().site}, {"Content-Type", "application/json"}};
  r.corps = json{{"projet", PROJET}, {"titre", "Album"}}.dump();
  const auto reponse = bureau->requete("principale", std::move(r));
  ASSERT_EQ(reponse.statut, 200) << reponse.corps;
  EXPECT_EQ(json::parse(reponse.corps)["ajoutes"], 1);

  // A foreign origin is refused and queues nothing.
  plateforme::RequeteSchema etrangere;
  etrangere.methode = "POST";
  etrangere.adresse = "vrix-bureau://localhost/depots/" + annonce["depot"].get<std::string>() + "/envoyer";
  etrangere.entetes = {{"Origin", "https://ailleurs.example"}};
  etrangere.corps = json{{"projet", PROJET}, {"titre", "Album"}}.dump();
  EXPECT_EQ(bureau->requete("principale", std::move(etrangere)).statut, 403);

  // The 200 above only says that one file was queued. The sending goes on as the clock moves, and
  // this event marks its end.
  ASSERT_TRUE(derouler([&] { return emis(std::string(envois::EVENEMENT_FINI)).has_value(); }));
  const auto fin = *emis(std::string(envois::EVENEMENT_FINI));
  EXPECT_EQ(fin["ok"], true);
  EXPECT_EQ(fin["nom"], "Prise 3.wav");
  EXPECT_EQ(fin["projet"], PROJET);
  EXPECT_EQ(fin["projet_titre"], "Album");
  ASSERT_TRUE(fin["fichier_id"].is_string());

  // The site holds the file as a file of the project, its bytes whole.
  bool trouve = false;
  for (const auto& f : d->base().lire("files")) {
    if (f.value("id", "") != fin["fichier_id"]) continue;
    trouve = true;
    EXPECT_EQ(f.value("project_id", ""), PROJET);
    EXPECT_EQ(f.value("name", ""), "Prise 3.wav");
    EXPECT_EQ(f.value("kind", ""), "audio");
    // The row's storage_path leads to the stored object, so the row and the bytes are checked as
    // one pair.
    const auto o = d->objet(f.value("storage_path", ""));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sha256, depot::empreinte_octets(contenu));
  }
  EXPECT_TRUE(trouve);
  EXPECT_NE(journal().find("« Prise 3.wav » déposé dans le projet"), std::string::npos);
}

// The fingerprint of a registered task lands among the files already sent.
TEST_F(DepotGlisse, LEmpreinteDUneTacheInscriteEstNoteeDansImports) {
  const fs::path son = racine / "sons" / "b.wav";
  fs::create_directories(son.parent_path());
  ecrire(son, "0123456789");
  // Nothing has been launched yet, so the test makes the data folder itself. The queue file must
  // be in place before the launch, which finds the task waiting and sends it; its size of 10
  // matches the ten bytes written above.
  fs::create_directories(donnees());
  const json taches = json::array({{{"id", "t1"},
                                    {"chemin", son.string()},
                                    {"nom", "b.wav"},
                                    {"taille", 10},
                                    {"projet", PROJET},
                                    {"projet_titre", "Album"},
                                    {"etat", "attente"},
                                    {"envoye", 0},
                                    {"message", nullptr},
                                    {"essais", 0},
                                    {"depuis", nullptr},
                                    {"empreinte", "e0"}}});
  ecrire(donnees() / "envois.json", taches.dump());
  lancer_connecte();
  ASSERT_TRUE(derouler([&] { return emis(std::string(envois::EVENEMENT_FINI)).has_value(); }));
  const auto fin = *emis(std::string(envois::EVENEMENT_FINI));
  ASSERT_EQ(fin["ok"], true);
  // Both files are read with no further wait, so the queue must have written them before it
  // announces the end. The key is the task's own "e0", which shows that the fingerprint is carried
  // over from the task and not computed again from the content.
  const auto imports = json::parse(lire(donnees() / "imports.json"));
  EXPECT_EQ(imports, (json{{"e0", fin["fichier_id"]}}));
  const auto file = json::parse(lire(donnees() / "envois.json"));
  EXPECT_EQ(file[0]["etat"], "fait");
  EXPECT_EQ(file[0]["fichier_id"], fin["fichier_id"]);
}

}  // namespace
}  // namespace vrix
