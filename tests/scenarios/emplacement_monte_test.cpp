// The location as every program sees it: the host's tree mounted with FUSE,
// the real extension behind it over the service double, browsed and written
// with plain file calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/url.hpp"
#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "plateforme/linux/fournisseur/fuse/montages_fuse.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"
#include "service/session_partagee.hpp"
#include "tests/appli_essai.hpp"
#include "tests/client_hote.hpp"
#include "tests/hote_extension.hpp"
#include "tests/montage_possible.hpp"
#include "tests/session_double.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using plateforme::fournisseur::Hote;
using Noms = std::set<std::string>;

// Runs a host inside the test process, mounts one activity's library through it, and checks each
// plain file call against what the service double or the deposit store recorded. SetUp prepares a
// linked folder, a library of three projects and two site files, then starts the host and adds the
// activity through its socket. The tests work on the mounted path, while the journal of the double
// and the store read through the application show the effect behind the mount. Passes run in the
// background, so a test calls attendre_passes() after a signal and before it looks at the result.
class EmplacementMonte : public essai::ExtensionSurDouble {
 protected:
  // The order matters: the library and the site files exist before the host starts, so the passes
  // awaited after "ajouter" already find them. P1 and P2 share the title "Demo" on purpose, and P3
  // carries the path of a local folder in "lien".
  void SetUp() override {
    if (auto pourquoi = essai::montage_impossible(); !pourquoi.empty()) GTEST_SKIP() << pourquoi;
    SessionDouble::SetUp();
    ASSERT_NO_FATAL_FAILURE(preparer_extension());
    lie = maison / "Projets" / "Lié";
    fs::create_directories(lie);
    auto l = essai::projet_bibliotheque("P3", "Lié", "En cours");
    l["lien"] = lie.string();
    ecrire(*extension::conteneur(*app) / "bibliotheque.json",
           essai::bibliotheque_une_activite(org, "Mon Studio",
                                            json::array({essai::projet_bibliotheque("P1", "Demo", "En cours"),
                                                         essai::projet_bibliotheque("P2", "Demo", "En cours"), l})));
    a = d->publier_fichier("P1", "a.wav", "son a, long de quelques octets");
    d->publier_fichier("P1", "b.wav", "son b");

    ASSERT_NO_FATAL_FAILURE(demarrer());
    client = std::make_unique<essai::ClientHote>(racine / "run" / "fichiers.sock");
    ASSERT_EQ(client->demander({{"op", "ajouter"}, {"identifiant", org}, {"nom", "Mon Studio"}}), json::object());
    hote->attendre_passes();
    lieu = *plateforme::lieu_finder("Mon Studio", maison);
  }
  // A skipped test has built nothing, hence the early return. The client goes first, then the
  // passes are awaited and the host destroyed. That destruction alone must unmount the location,
  // which is checked just after. The journal is read before the base TearDown, while the
  // application still exists.
  void TearDown() override {
    if (IsSkipped()) return;
    client.reset();
    if (hote) hote->attendre_passes();
    hote.reset();
    EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    SessionDouble::TearDown();
  }

  // Its assertions only leave this function, so SetUp wraps the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well. The FUSE mounts take the journal from the options, so they are made before the
  // options are moved into the host.
  void demarrer() {
    auto o = essai::options_hote_extension(*app, types, racine, maison);
    o.montages = plateforme::fournisseur::montages_fuse(o.journal);
    auto h = Hote::demarrer(std::move(o));
    ASSERT_TRUE(h && *h);
    hote = std::move(*h);
  }

  // A set, because a directory gives its entries in no promised order.
  static Noms noms(const fs::path& dossier) {
    Noms r;
    for (const auto& e : fs::directory_iterator(dossier)) r.insert(e.path().filename().string());
    return r;
  }
  // Counts the read-address requests since the journal was last emptied; callers empty it first to
  // count those of a single read.
  std::size_t lectures() const {
    const auto vues = d->journal();
    return static_cast<std::size_t>(
        std::count_if(vues.begin(), vues.end(), [](const auto& v) { return v.chemin == "/api/lire-fichier"; }));
  }
  // Reads the store behind the mount, not the mount itself. The lambda fills r by reference, which
  // holds because attendre returns only once the work is done. The sort is by bytes, so capitals
  // come first: "Prises" before "deux.wav".
  std::vector<std::string> depots() {
    std::vector<std::string> r;
    EXPECT_TRUE(attendre(app->bloquant([&] {
      for (const auto& e : extension::poses(*app, org)) r.push_back(e.nom());
      return true;
    })));
    std::sort(r.begin(), r.end());
    return r;
  }
  // Every entry of the deposit folder, records and contents.
  std::size_t fichiers_du_depot() {
    // The comparison adds 1 or 0 for each entry; remis.json lives in the same folder but is
    // neither a record nor a content.
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(*extension::depot(*app, org))) n += e.path().filename() != "remis.json";
    return n;
  }
  // Gives 0 on success and errno otherwise, so expecting EACCES also fails when the call goes
  // through. The callable must return 0 for success; calls to open, which return a descriptor, are
  // therefore turned into 0 or -1 by their lambdas.
  static int erreur_de(auto&& faire) {
    errno = 0;
    return faire() == 0 ? 0 : errno;
  }

  std::string a;
  fs::path lieu, lie;
  // Declared before the host, so destroyed after it if a test ends without the reset in TearDown.
  plateforme::essai::TypesContenuEssai types;
  std::unique_ptr<Hote> hote;
  std::unique_ptr<essai::ClientHote> client;
};

TEST_F(EmplacementMonte, LesSectionsLesProjetsEtLeursFichiersSeLisentCommeSurLeSite) {
  ASSERT_TRUE(plateforme::fournisseur::est_monte(lieu));
  const auto sections = noms(lieu);
  EXPECT_EQ(sections.size(), 6u);
  ASSERT_TRUE(sections.contains("En cours"));

  // Two projects with one title: both, the second numbered; the linked one a link.
  const fs::path en_cours = lieu / "En cours";
  EXPECT_EQ(noms(en_cours), (Noms{"Demo", "Demo 2", "Lié"}));
  EXPECT_TRUE(fs::is_symlink(en_cours / "Lié"));
  EXPECT_EQ(fs::read_symlink(en_cours / "Lié"), lie);

  // Which of the two projects gets the bare title is not assumed: only P1 has a.wav, so the folder
  // that shows it is P1's.
  const fs::path demo = fs::is_regular_file(en_cours / "Demo" / "a.wav") ? en_cours / "Demo" : en_cours / "Demo 2";
  EXPECT_EQ(noms(demo), (Noms{"a.wav", "b.wav"}));
  // The size, 30 bytes here, must be right before the contents have been read through the mount.
  EXPECT_EQ(fs::file_size(demo / "a.wav"), std::string("son a, long de quelques octets").size());
  EXPECT_EQ(fs::status(demo / "a.wav").permissions() & fs::perms::owner_write, fs::perms::none);

  // The first open asks for the read address; a second read comes from the cache.
  d->vider_journal();
  EXPECT_EQ(lire(demo / "a.wav"), "son a, long de quelques octets");
  EXPECT_EQ(lectures(), 1u);
  d->vider_journal();
  EXPECT_EQ(lire(demo / "a.wav"), "son a, long de quelques octets");
  EXPECT_EQ(lectures(), 0u);

  EXPECT_EQ(erreur_de([&] { return ::access((lieu / "Inconnu").c_str(), F_OK); }), ENOENT);
}

TEST_F(EmplacementMonte, UnProjetGardeSeLitLeServiceArrete) {
  // Keeps the whole project P1, by its item identifier; no file is named or opened beforehand.
  ecrire(*extension::conteneur(*app) / "garder.json", json(std::vector<std::string>{"p:P1"}).dump());
  // garder.json is read at most once a second of the test clock, so 2 s guarantee that the next
  // pass sees the new list.
  horloge->avancer(2s);
  ASSERT_EQ(client->demander({{"op", "signaler"}, {"identifiant", org}}), json::object());
  hote->attendre_passes();
  // Stopped only after the passes have ended, since they are what brings the contents in. From
  // here both reads can be served from the cache alone.
  d->arreter();
  const fs::path en_cours = lieu / "En cours";
  const fs::path demo = fs::is_regular_file(en_cours / "Demo" / "a.wav") ? en_cours / "Demo" : en_cours / "Demo 2";
  EXPECT_EQ(lire(demo / "a.wav"), "son a, long de quelques octets");
  EXPECT_EQ(lire(demo / "b.wav"), "son b");
}

TEST_F(EmplacementMonte, LeSignetVientAvecLEmplacementEtPartAvecLuiDemonte) {
  const fs::path signets = maison / ".config" / "gtk-3.0" / "bookmarks";
  // In this file a space separates the address from its label, so the path is percent-encoded,
  // with "/" left as it is.
  EXPECT_EQ(lire(signets), "file://" + url::encoder_pourcent(lieu.string(), "/") + " VRIX Mon Studio\n");
  ASSERT_EQ(client->demander({{"op", "retirer"}, {"identifiant", org}}), json::object());
  // Checked right after the reply, with no wait for passes: "retirer" answers once the unmount is
  // done.
  EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
  EXPECT_FALSE(fs::exists(lieu));
  EXPECT_EQ(lire(signets), "");
}

TEST_F(EmplacementMonte, CeQueLUtilisateurDeposeDevientDesDepotsEtLesFichiersDuSiteRestentIntouchables) {
  const fs::path en_cours = lieu / "En cours";
  // A copy into a section: a content file and a record.
  ecrire(racine / "note.txt", "une note");
  fs::copy_file(racine / "note.txt", en_cours / "note.txt");
  EXPECT_EQ(depots(), std::vector<std::string>{"note.txt"});
  // One deposited file makes two entries, its record and its content.
  EXPECT_EQ(fichiers_du_depot(), 2u);
  EXPECT_EQ(lire(en_cours / "note.txt"), "une note");

  // A folder with two files: three deposits.
  fs::create_directory(en_cours / "Prises");
  ecrire(en_cours / "Prises" / "un.wav", "un");
  ecrire(en_cours / "Prises" / "deux.wav", "deux");
  // The list is flat: the folder counts as a deposit of its own, and its files appear by bare name
  // beside note.txt.
  EXPECT_EQ(depots(), (std::vector<std::string>{"Prises", "deux.wav", "note.txt", "un.wav"}));
  EXPECT_EQ(noms(en_cours / "Prises"), (Noms{"un.wav", "deux.wav"}));

  // Rewritten and closed: a change of contents.
  ecrire(en_cours / "note.txt", "une autre note");
  EXPECT_EQ(lire(en_cours / "note.txt"), "une autre note");

  fs::rename(en_cours / "note.txt", en_cours / "idée.txt");
  EXPECT_EQ(depots(), (std::vector<std::string>{"Prises", "deux.wav", "idée.txt", "un.wav"}));
  // The renamed deposit must carry the rewritten text, not the one first copied.
  EXPECT_EQ(lire(en_cours / "idée.txt"), "une autre note");
  fs::remove(en_cours / "Prises" / "un.wav");
  EXPECT_EQ(depots(), (std::vector<std::string>{"Prises", "deux.wav", "idée.txt"}));

  // A project's folder and a site file: refused before anything is asked.
  const auto avant = fichiers_du_depot();
  const fs::path demo = fs::is_regular_file(en_cours / "Demo" / "a.wav") ? en_cours / "Demo" : en_cours / "Demo 2";
  // Emptied after the lookup of the project's folder, so the zero expected below covers the
  // refused calls alone.
  d->vider_journal();
  EXPECT_EQ(erreur_de([&] { return ::open((demo / "nouveau.wav").c_str(), O_CREAT | O_WRONLY, 0644) < 0 ? -1 : 0; }),
            EACCES);
  EXPECT_EQ(erreur_de([&] { return ::open((demo / "a.wav").c_str(), O_WRONLY) < 0 ? -1 : 0; }), EACCES);
  EXPECT_EQ(erreur_de([&] { return ::mkdir((demo / "Dossier").c_str(), 0755); }), EACCES);
  EXPECT_EQ(erreur_de([&] { return ::rename((demo / "a.wav").c_str(), (demo / "z.wav").c_str()); }), EACCES);
  // The section accepts new files, yet a site file cannot be moved out of its project into it.
  EXPECT_EQ(erreur_de([&] { return ::rename((demo / "a.wav").c_str(), (en_cours / "a.wav").c_str()); }), EACCES);
  EXPECT_EQ(erreur_de([&] { return ::unlink((demo / "a.wav").c_str()); }), EACCES);
  // Truncation by path opens nothing, so the refusal at open does not cover it and it needs its
  // own.
  EXPECT_EQ(erreur_de([&] { return ::truncate((demo / "a.wav").c_str(), 0); }), EACCES);
  // Into a project, even a deposit.
  EXPECT_EQ(erreur_de([&] { return ::rename((en_cours / "idée.txt").c_str(), (demo / "idée.txt").c_str()); }),
            EACCES);
  EXPECT_EQ(d->journal().size(), 0u);
  EXPECT_EQ(fichiers_du_depot(), avant);
  EXPECT_EQ(noms(demo), (Noms{"a.wav", "b.wav"}));
  // Other attribute changes are accepted and not kept.
  EXPECT_EQ(::chmod((demo / "a.wav").c_str(), 0600), 0);
  EXPECT_EQ(fs::status(demo / "a.wav").permissions() & fs::perms::owner_write, fs::perms::none);
}

}  // namespace
}  // namespace vrix
