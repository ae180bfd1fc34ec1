/*
 * Exercises the host through its socket, with a provider that has nothing to list and a clock
 * moved by hand. Each test starts a host in a sandbox folder, sends requests through a client,
 * then checks the answers, the registry on disk, the count of passes or the journal. Passes run on
 * another thread, so tests wait for them before reading the count. The last part runs the real
 * program twice and follows the processes by their exit status; it is built only when the
 * program's path is defined.
 */
#include "plateforme/linux/fournisseur/hote.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "plateforme/essai/extension_refusante.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/fournisseur.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/client_hote.hpp"

namespace vrix::plateforme::fournisseur {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// A provider with an empty working set, whose answers a test may double.
class ExtensionVide final : public essai::ExtensionRefusante {
 public:
  // Shared by the test and every provider it creates. `passes` is atomic because passes run on the
  // host's thread while the test reads it; `doubler` is set before the host starts.
  struct Compte {
    std::atomic<int> passes{0};
    bool doubler = false;
  };
  explicit ExtensionVide(std::shared_ptr<Compte> compte) : compte_(std::move(compte)) {}

  class Enum final : public EnumerateurFournisseur {
   public:
    explicit Enum(std::shared_ptr<Compte> c) : compte_(std::move(c)) {}
    void invalidate() override {}
    // Ends at once with no next page, which makes the working set empty.
    void enumerer_elements(std::shared_ptr<ObservateurElements> o, PageEnumeration) override {
      o->finishEnumeratingUpToPage(std::nullopt);
    }
    // Counts one pass per call, even when it answers twice, so a doubled answer does not distort
    // the count.
    void enumerer_changements(std::shared_ptr<ObservateurChangements> o, Ancre) override {
      ++compte_->passes;
      o->finishEnumeratingChangesUpToSyncAnchor("a", false);
      if (compte_->doubler) o->finishEnumeratingChangesUpToSyncAnchor("b", false);
    }
    void ancre_courante(std::function<void(Ancre)> r) override { r("a"); }

   private:
    std::shared_ptr<Compte> compte_;
  };

  std::shared_ptr<Progression> itemForIdentifier(std::string, RappelElement fin) override {
    fin(std::nullopt, ErreurFournisseur::element_inconnu());
    return std::make_shared<Progression>();
  }
  // The second answer carries another error than the first, which lets a test see which one was
  // kept.
  std::shared_ptr<Progression> fetchContentsForItemWithIdentifier(std::string, RappelContenu fin) override {
    fin(std::nullopt, std::nullopt, ErreurFournisseur::element_inconnu());
    if (compte_->doubler) fin(std::nullopt, std::nullopt, ErreurFournisseur::serveur_injoignable());
    return std::make_shared<Progression>(100);
  }
  std::shared_ptr<Progression> deleteItemWithIdentifier(std::string, RappelSuppression fin) override {
    fin(ErreurFournisseur::non_pris_en_charge());
    return std::make_shared<Progression>();
  }
  std::unique_ptr<EnumerateurFournisseur> enumeratorForContainerItemIdentifier(std::string) override {
    return std::make_unique<Enum>(compte_);
  }

 private:
  std::shared_ptr<Compte> compte_;
};

using Client = vrix::essai::ClientHote;

// The counter and the clock outlive each host, so a test can start a second host and go on with
// the same ones.
class HoteFichiers : public vrix::essai::BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    compte = std::make_shared<ExtensionVide::Compte>();
    horloge = std::make_shared<essai::HorlogeManuelle>();
  }

  OptionsHote options() {
    OptionsHote o;
    o.dossier = racine / "hote";
    o.socket = racine / "run" / "fichiers.sock";
    o.fabrique = [c = compte](const DomaineFournisseur&, const GestionnaireFournisseur&) {
      return std::make_unique<ExtensionVide>(c);
    };
    o.horloge = horloge;
    // The host's threads write here while the test reads, hence the lock and the copy returned by
    // `journal`.
    o.journal = [this](std::string_view l) {
      std::lock_guard g(verrou);
      lignes.emplace_back(l);
    };
    o.maison = maison;
    // Shorter than the default 2000 ms, so a host left alone ends soon.
    o.delai = 500ms;
    return o;
  }
  // Null means either an error, which also fails the test, or another host already serving, which
  // does not.
  std::unique_ptr<Hote> demarrer() {
    auto h = Hote::demarrer(options());
    EXPECT_TRUE(h) << (h ? "" : h.error());
    return h ? std::move(*h) : nullptr;
  }
  // A missing file reads as JSON null, so a comparison fails plainly where parsing nothing would
  // throw.
  json registre() { return json::parse(fichiers::lire_tout(racine / "hote" / "domaines.json").value_or("null")); }
  std::vector<std::string> journal() {
    std::lock_guard g(verrou);
    return lignes;
  }

  std::shared_ptr<ExtensionVide::Compte> compte;
  std::shared_ptr<essai::HorlogeManuelle> horloge;
  std::mutex verrou;
  std::vector<std::string> lignes;
};

// Follows two locations over one connection, comparing the answers with the registry on disk after
// the renaming and again after the removal.
TEST_F(HoteFichiers, AjouteRenommeRetireEtTientSonRegistre) {
  auto hote = demarrer();
  ASSERT_TRUE(hote);
  Client c(racine / "run" / "fichiers.sock");
  ASSERT_TRUE(c.connecte());
  EXPECT_EQ(c.demander({{"op", "domaines"}}), json::parse(R"({"domaines":[]})"));
  EXPECT_EQ(c.demander({{"op", "ajouter"}, {"identifiant", "o1"}, {"nom", "Les Lunes"}}), json::object());
  EXPECT_EQ(c.demander({{"op", "ajouter"}, {"identifiant", "o2"}, {"nom", "Bruit"}}), json::object());
  // The same identifier under a new name is renamed, in its place.
  EXPECT_EQ(c.demander({{"op", "ajouter"}, {"identifiant", "o1"}, {"nom", "Lunes"}}), json::object());
  // "o1" was added again last but stays first: a rename does not move it.
  const auto deux = json::parse(R"({"domaines":[{"identifiant":"o1","nom":"Lunes"},{"identifiant":"o2","nom":"Bruit"}]})");
  EXPECT_EQ(c.demander({{"op", "domaines"}}), deux);
  EXPECT_EQ(registre(), deux);

  // Another activity whose location folder would be the same one.
  EXPECT_EQ(c.demander({{"op", "ajouter"}, {"identifiant", "o3"}, {"nom", "Lu nes"}}),
            json::parse(R"({"erreur":"l'emplacement « VRIX-Lunes » est déjà pris par une autre activité"})"));

  EXPECT_EQ(c.demander({{"op", "gestionnaire"}, {"identifiant", "o2"}}), json::parse(R"({"present":true})"));
  EXPECT_EQ(c.demander({{"op", "gestionnaire"}, {"identifiant", "o9"}}), json::parse(R"({"present":false})"));
  const auto temporaire = c.demander({{"op", "temporaire"}, {"identifiant", "o2"}});
  ASSERT_TRUE(temporaire.contains("chemin"));
  EXPECT_TRUE(fs::is_directory(temporaire["chemin"].get<std::string>()));
  EXPECT_TRUE(temporaire["chemin"].get<std::string>().starts_with((racine / "hote").string()));

  // The passes asked by the additions must end first, or they would be counted with the one asked
  // below.
  hote->attendre_passes();
  const int avant = compte->passes;
  EXPECT_EQ(c.demander({{"op", "signaler"}, {"identifiant", "o2"}}), json::object());
  hote->attendre_passes();
  EXPECT_EQ(compte->passes, avant + 1);

  // These operations need a known location, unlike `gestionnaire` above.
  for (const char* op : {"retirer", "signaler", "temporaire"})
    EXPECT_EQ(c.demander({{"op", op}, {"identifiant", "o9"}}), json::parse(R"({"erreur":"emplacement inconnu"})"))
        << op;
  EXPECT_EQ(c.demander("pas un objet"), json::parse(R"({"erreur":"requête illisible"})"));

  // The location's own folder goes with it: every local copy.
  const fs::path dossier_o2 = fs::path(temporaire["chemin"].get<std::string>()).parent_path();
  EXPECT_EQ(c.demander({{"op", "retirer"}, {"identifiant", "o2"}}), json::object());
  EXPECT_FALSE(fs::exists(dossier_o2));
  EXPECT_EQ(registre(), json::parse(R"({"domaines":[{"identifiant":"o1","nom":"Lunes"}]})"));
  // Both reasons to stay hold: "o1" is registered and the client is connected.
  EXPECT_FALSE(hote->fini());
}

// The registry becomes empty twice while the client is connected, and the host must end only after
// the client leaves.
TEST_F(HoteFichiers, SArreteQuandLeRegistreEstVideEtLeDernierClientParti) {
  auto hote = demarrer();
  ASSERT_TRUE(hote);
  {
    Client c(racine / "run" / "fichiers.sock");
    c.demander({{"op", "ajouter"}, {"identifiant", "o1"}, {"nom", "A"}});
    // Empty for a moment within one connection: an alignment removes first.
    EXPECT_EQ(c.demander({{"op", "retirer"}, {"identifiant", "o1"}}), json::object());
    c.demander({{"op", "ajouter"}, {"identifiant", "o2"}, {"nom", "B"}});
    EXPECT_EQ(c.demander({{"op", "retirer"}, {"identifiant", "o2"}}), json::object());
    EXPECT_FALSE(hote->fini());
  }
  auto fin = std::async(std::launch::async, [&] { hote->attendre_fin(); });
  EXPECT_EQ(fin.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(hote->fini());
  EXPECT_EQ(registre(), json::parse(R"({"domaines":[]})"));
}

// Nobody connects, so only the 500 ms starting delay can end this host.
TEST_F(HoteFichiers, SansEmplacementNiClientIlSArreteApresSonDelai) {
  auto hote = demarrer();
  ASSERT_TRUE(hote);
  auto fin = std::async(std::launch::async, [&] { hote->attendre_fin(); });
  EXPECT_EQ(fin.wait_for(10s), std::future_status::ready);
}

// Leaving the block destroys the first host, which frees the socket and its lock but keeps the
// registry; the second host must find "o1" there.
TEST_F(HoteFichiers, UnRegistreRelaisseAuDemarrageEstRepris) {
  {
    auto hote = demarrer();
    Client c(racine / "run" / "fichiers.sock");
    c.demander({{"op", "ajouter"}, {"identifiant", "o1"}, {"nom", "A"}});
  }
  auto hote = demarrer();
  ASSERT_TRUE(hote);
  EXPECT_EQ(hote->domaines(), (std::vector<DomaineFournisseur>{{"o1", "A"}}));
  ASSERT_NE(hote->replique("o1"), nullptr);
  // Its working set is asked at start.
  hote->attendre_passes();
  EXPECT_GE(compte->passes, 1);
  // And again each period of the clock.
  const int avant = compte->passes;
  // The clock is moved only once a thread sleeps on it, since a sleep begun afterwards would count
  // from the new time.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(PERIODE_PASSES);
  // The period's thread asks for the pass some time after the clock moves. Waiting for passes
  // alone could find none asked and return too early, so the count is watched first, for at least
  // 5 seconds before giving up.
  for (int i = 0; i < 5000 && compte->passes == avant; ++i) std::this_thread::sleep_for(1ms);
  hote->attendre_passes();
  EXPECT_EQ(compte->passes, avant + 1);
}

// Both threads wait on one shared future, so the two starts compete for the lock.
TEST_F(HoteFichiers, DeuxHotesDemarresEnsembleUnSeulSert) {
  std::promise<void> top;
  auto depart = top.get_future().share();
  std::unique_ptr<Hote> ra, rb;
  std::thread a([&] {
    depart.wait();
    ra = demarrer();
  });
  std::thread b([&] {
    depart.wait();
    rb = demarrer();
  });
  top.set_value();
  a.join();
  b.join();
  // Comparing the two null tests fails both when two hosts serve and when none does.
  EXPECT_NE(ra == nullptr, rb == nullptr) << "exactly one serves";
  Client c(racine / "run" / "fichiers.sock");
  EXPECT_EQ(c.demander({{"op", "domaines"}}), json::parse(R"({"domaines":[]})"));
}

// The first host lives in a child process so that it can be killed without running its destructor:
// the kernel frees its lock, but the socket file stays.
TEST_F(HoteFichiers, LeSocketDUnHoteTueEstRepris) {
  const fs::path socket = racine / "run" / "fichiers.sock";
  int tube[2];
  ASSERT_EQ(::pipe(tube), 0);
  const pid_t enfant = ::fork();
  if (enfant == 0) {
    auto h = Hote::demarrer(options());
    const char pret = (h && *h) ? '1' : '0';
    (void)!::write(tube[1], &pret, 1);
    ::pause();
    ::_exit(0);
  }
  char pret = 0;
  // Blocks until the child reports that it serves; without this the parent could take the lock
  // first.
  ASSERT_EQ(::read(tube[0], &pret, 1), 1);
  ASSERT_EQ(pret, '1');
  // A second host while the first serves: it leaves the place to it.
  EXPECT_EQ(demarrer(), nullptr);
  ::kill(enfant, SIGKILL);
  ::waitpid(enfant, nullptr, 0);
  ::close(tube[0]);
  ::close(tube[1]);
  // Proves that a stale socket is really there, or the restart below would test nothing.
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));

  auto hote = demarrer();
  ASSERT_TRUE(hote);
  Client c(socket);
  ASSERT_TRUE(c.connecte());
  EXPECT_EQ(c.demander({{"op", "domaines"}}), json::parse(R"({"domaines":[]})"));
  // Exactly mode 0600: the socket is open to its owner alone.
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// One pass and one read each get two answers. The first must be used and the second noted once in
// the journal, without a failure.
TEST_F(HoteFichiers, UneReponseEnDoubleEstNoteeEtIgnoree) {
  compte->doubler = true;
  auto hote = demarrer();
  ASSERT_TRUE(hote);
  Client c(racine / "run" / "fichiers.sock");
  c.demander({{"op", "ajouter"}, {"identifiant", "o1"}, {"nom", "A"}});
  // The pass must be over before the journal is read, or its doubled answer might not be noted
  // yet.
  hote->attendre_passes();
  auto r = hote->replique("o1");
  ASSERT_NE(r, nullptr);
  auto lu = r->lire("f:x");
  ASSERT_FALSE(lu);
  // The first answer counts.
  EXPECT_EQ(lu.error(), ErreurFournisseur::element_inconnu());
  const auto j = journal();
  EXPECT_EQ(std::count(j.begin(), j.end(), "fournisseur : réponse en double pour le contenu de f:x"), 1) << j.size();
  EXPECT_EQ(std::count(j.begin(), j.end(),
                       "fournisseur : réponse en double pour la fin d'une passe de l'ensemble de travail"),
            1);
}

}  // namespace
}  // namespace vrix::plateforme::fournisseur

#ifdef VRIX_HOTE_FICHIERS
namespace vrix::plateforme::fournisseur {
namespace {

// Status 127, the shell's convention for a command not found, tells a failed launch from an exit
// of the program itself.
pid_t lancer_programme() {
  const pid_t p = ::fork();
  if (p == 0) {
    ::execl(VRIX_HOTE_FICHIERS, VRIX_HOTE_FICHIERS, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return p;
}

// The exit status once the program ended within `limite`; none while it runs.
std::optional<int> fin_de(pid_t p, std::chrono::milliseconds limite) {
  // The status is asked at least once, even with no time left. A program ended by a signal gives
  // 128 plus its number, so SIGKILL, 9, gives 137. Finding the end also reaps the process: a later
  // call for it returns none.
  const auto fin = std::chrono::steady_clock::now() + limite;
  do {
    int statut = 0;
    if (::waitpid(p, &statut, WNOHANG) == p) return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < fin);
  return std::nullopt;
}

// The registry is written beforehand, so the serving program has a location and does not leave
// after its starting delay.
TEST_F(HoteFichiers, LeProgrammeLanceDeuxFoisSertUneFoisPuisSArreteSansEmplacement) {
  fs::create_directories(dossier_hote_fournisseur());
  ASSERT_TRUE(fichiers::ecrire_atomique(dossier_hote_fournisseur() / "domaines.json",
                                        R"({"domaines":[{"identifiant":"o1","nom":"A"}]})"));
  const pid_t a = lancer_programme();
  const pid_t b = lancer_programme();
  // One finds the other serving and leaves at once.
  std::optional<int> fa, fb;
  // Short turns on each process, since either may be the one that leaves; the loop stops once one
  // has ended.
  for (int i = 0; i < 2000 && !fa && !fb; ++i) {
    fa = fin_de(a, 5ms);
    fb = fin_de(b, 5ms);
  }
  // True only when one has ended and the other still runs; two ended programs fail here as well as
  // two running ones.
  ASSERT_TRUE(fa.has_value() != fb.has_value()) << "exactly one serves";
  // Finding the place taken is a normal end, not a failure.
  EXPECT_EQ(fa.value_or(fb.value_or(-1)), 0);
  const pid_t sert = fa ? b : a;

  {
    Client c(socket_fournisseur());
    ASSERT_TRUE(c.connecte());
    EXPECT_EQ(c.demander({{"op", "domaines"}}), json::parse(R"({"domaines":[{"identifiant":"o1","nom":"A"}]})"));
    EXPECT_EQ(c.demander({{"op", "retirer"}, {"identifiant", "o1"}}), json::object());
    // The registry is empty by now, so only the open connection keeps the program running.
    EXPECT_FALSE(fin_de(sert, 100ms)) << "a client is still there";
  }
  const auto fin = fin_de(sert, 10s);
  // Keeps a program that did not stop from outliving the test.
  if (!fin) ::kill(sert, SIGKILL);
  EXPECT_EQ(fin, 0);
  // A normal end removes the socket file, unlike the killed host above.
  EXPECT_FALSE(fs::exists(socket_fournisseur()));
}

}  // namespace
}  // namespace vrix::plateforme::fournisseur
#endif
