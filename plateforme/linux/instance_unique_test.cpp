#include "plateforme/instance_unique.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plateforme/bureau.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

using namespace std::chrono_literals;

// Short steps: the cases that run out of time stay quick.
const GardeInstance COURTE{.identite = {}, .delai = 200ms};

// Polls until `condition` holds; false when it never did.
template <class F>
bool attendre_que(F condition) {
  for (int i = 0; i < 30000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class Instance : public essai::BacASable {
 protected:
  fs::path socket() const { return racine / "run" / "essai.sock"; }

  // The lock of a running instance, held by this process.
  int tenir_verrou() {
    int fd = ::open((socket().native() + ".verrou").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  // Listens on the socket and never takes a connection.
  int ecouter_sans_repondre() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket().c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  }

  // A first instance that keeps what it receives.
  std::unique_ptr<InstanceUnique> premiere(const fs::path& s) {
    auto p = InstanceUnique::prendre(s, {}, "/", [this](std::vector<std::string> a, std::string d) {
      std::lock_guard v(verrou_recus);
      recus.push_back(fmt::format("{} dans {}", fmt::join(a, " "), d));
    }, COURTE);
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    EXPECT_NE(*p, nullptr);
    return std::move(*p);
  }

  void remettre(const fs::path& s, const std::string& argument) {
    auto p = InstanceUnique::prendre(s, {argument}, "/travail", {}, COURTE);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, nullptr);
  }

  std::vector<std::string> lire_recus() {
    std::lock_guard v(verrou_recus);
    return recus;
  }

  std::mutex verrou_recus;
  std::vector<std::string> recus;
};

TEST_F(Instance, DossierPriveCreeFermeOuRefuse) {
  const fs::path neuf = racine / "a/b/prive";
  ASSERT_TRUE(dossier_prive(neuf));
  EXPECT_EQ(fs::status(neuf).permissions() & fs::perms::mask, fs::perms::owner_all);
  ASSERT_TRUE(dossier_prive(neuf)) << "un dossier privé existant convient";

  const std::string moi = std::to_string(::geteuid());
  struct Cas {
    std::string nom;
    fs::perms droits;
    bool lien = false;
    bool fichier = false;
    std::optional<uid_t> proprietaire;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"ouvert au groupe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false, false, {},
       "est ouvert à d'autres (droits 750)"},
      {"ouvert à tous, collant", fs::perms::all | fs::perms::sticky_bit, false, false, {},
       "est ouvert à d'autres (droits 777)"},
      {"lien vers un dossier privé", fs::perms::owner_all, true, false, {}, "n'est pas un dossier"},
      {"fichier", fs::perms::owner_read, false, true, {}, "n'est pas un dossier"},
      {"d'un autre utilisateur", fs::perms::owner_all, false, false, ::geteuid() + 1,
       "appartient à l'utilisateur " + moi},
  };
  for (const auto& c : cas) {
    const fs::path d = racine / "cas" / c.nom;
    fs::create_directories(d.parent_path());
    if (c.fichier) {
      ecrire(d, "x");
    } else if (c.lien) {
      fs::create_directories(racine / "cible");
      fs::permissions(racine / "cible", fs::perms::owner_all);
      fs::create_directory_symlink(racine / "cible", d);
    } else {
      fs::create_directories(d);
    }
    if (!c.lien) fs::permissions(d, c.droits);
    auto r = dossier_prive(d, c.proprietaire);
    ASSERT_FALSE(r) << c.nom;
    EXPECT_NE(r.error().find(c.attendu), std::string::npos) << c.nom << " : " << r.error();
  }
}

TEST_F(Instance, LeSocketEstDansLeDossierDExecutionOuDansUnDossierPriveDesDonnees) {
  const fs::path donnees = racine / "donnees";
  EXPECT_EQ(socket_instance(donnees).parent_path(), racine / "run");

  // Without a runtime folder, or with one that others can enter: never a
  // shared temporary folder.
  definir("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(socket_instance(donnees), donnees / "instance/vrix.sock");
  fs::create_directories(racine / "partage");
  fs::permissions(racine / "partage", fs::perms::all | fs::perms::sticky_bit);
  definir("XDG_RUNTIME_DIR", (racine / "partage").string());
  EXPECT_EQ(socket_instance(donnees), donnees / "instance/vrix.sock");

  // A data folder too deep for a socket's address still holds it.
  fs::path profond = racine;
  while (profond.native().size() < 150) profond /= "un-dossier-assez-long";
  const fs::path s = socket_instance(profond);
  ASSERT_EQ(s, profond / "instance/vrix.sock");
  auto p = premiere(s);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(fs::status(s.parent_path()).permissions() & fs::perms::mask, fs::perms::owner_all);
  remettre(s, "vrix-bureau://profond");
  // The instance takes the message before it answers: it is there already.
  EXPECT_EQ(lire_recus(), (std::vector<std::string>{"vrix-bureau://profond dans /travail"}));
}

TEST_F(Instance, UnEcouteurDUnAutreUtilisateurNeRecoitRien) {
  // Everything as with a running instance (the lock held, someone listening),
  // but the kernel names another user as the listener.
  const int verrou = tenir_verrou();
  const int ecoute = ecouter_sans_repondre();
  GardeInstance autre = COURTE;
  autre.identite = [](int) -> std::optional<uid_t> { return ::geteuid() + 1; };
  auto r = InstanceUnique::prendre(socket(), {"vrix-bureau://auth/retour?code=secret"}, "/", {}, autre);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(fmt::format("est celle d'un autre utilisateur (uid {})", ::geteuid() + 1)),
            std::string::npos)
      << r.error();
  // It was connected to, and sent not one byte.
  const int c = ::accept(ecoute, nullptr, nullptr);
  ASSERT_GE(c, 0);
  char tampon[64];
  EXPECT_EQ(::recv(c, tampon, sizeof(tampon), 0), 0);
  ::close(c);
  ::close(ecoute);
  ::close(verrou);
}

// The lock held and nobody answering: the launch ends with its reason, and
// once the holder lets the lock go, the next launch takes the place over.
TEST_F(Instance, UneInstanceQuiNeRepondPasArreteLeLancementPuisEstRemplacee) {
  struct Cas {
    std::string nom;
    bool ecoute;
    std::string etape;
  };
  for (const auto& c : {Cas{"écouteur muet", true, "réponse"}, Cas{"personne à l'écoute", false, "écoute"}}) {
    const int verrou = tenir_verrou();
    const int ecoute = c.ecoute ? ecouter_sans_repondre() : -1;
    auto r = InstanceUnique::prendre(socket(), {"vrix-bureau://x"}, "/", {}, COURTE);
    ASSERT_FALSE(r) << c.nom;
    EXPECT_EQ(r.error(), fmt::format("une instance de VRIX tourne déjà mais ne répond pas ({}, {}) : ce lancement "
                                     "s'arrête sans rien lui remettre",
                                     c.etape, socket().string()))
        << c.nom;
    ::close(verrou);
    auto p = premiere(socket());
    ASSERT_NE(p, nullptr) << c.nom;
    remettre(socket(), c.nom);
    ASSERT_FALSE(lire_recus().empty());
    EXPECT_EQ(lire_recus().back(), c.nom + " dans /travail");
    p.reset();
    if (ecoute >= 0) ::close(ecoute);
  }
}

TEST_F(Instance, UnePremiereInstanceArreteeTermineLeLancementEtUneTueeEstRemplacee) {
  int tube[2];
  ASSERT_EQ(::pipe(tube), 0);
  const pid_t premier = ::fork();
  ASSERT_GE(premier, 0);
  if (premier == 0) {
    ::close(tube[0]);
    auto p = InstanceUnique::prendre(socket(), {}, "/", {}, COURTE);
    const char c = p && *p ? 'p' : 'e';
    (void)!::write(tube[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(tube[1]);
  char c = 0;
  ASSERT_EQ(::read(tube[0], &c, 1), 1);
  ::close(tube[0]);
  ASSERT_EQ(c, 'p');

  ASSERT_EQ(::kill(premier, SIGSTOP), 0);
  int statut = 0;
  ASSERT_EQ(::waitpid(premier, &statut, WUNTRACED), premier);
  ASSERT_TRUE(WIFSTOPPED(statut));
  auto r = InstanceUnique::prendre(socket(), {"vrix-bureau://auth/retour?code=1"}, "/", {}, COURTE);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("ne répond pas (réponse, "), std::string::npos) << r.error();

  // Killed, it leaves its socket file behind; its lock went with it.
  ::kill(premier, SIGKILL);
  ::waitpid(premier, nullptr, 0);
  ASSERT_TRUE(fs::exists(socket()));
  auto p = premiere(socket());
  ASSERT_NE(p, nullptr);
  remettre(socket(), "apres");
  EXPECT_EQ(lire_recus(), (std::vector<std::string>{"apres dans /travail"}));
}

// Four launches at once, over and over: one instance stays and has every
// other launch's address, each launch that left had it taken.
TEST_F(Instance, QuatreLancementsEnsembleLaissentUneInstanceQuiRecoitTout) {
  const fs::path recus_fichier = racine / "recus.txt";
  const fs::path premier_fichier = racine / "premier.txt";
  auto ajouter = [](const fs::path& f, const std::string& ligne) {
    const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string l = ligne + "\n";
    (void)!::write(fd, l.data(), l.size());
    ::close(fd);
  };
  for (int tour = 0; tour < 40; ++tour) {
    int depart[2];
    ASSERT_EQ(::pipe(depart), 0);
    std::vector<pid_t> lancements;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(depart[1]);
        char c;
        (void)!::read(depart[0], &c, 1);  // all four go together
        const std::string moi = fmt::format("vrix-bureau://essai/{}/{}", tour, i);
        auto p = InstanceUnique::prendre(socket(), {moi}, "/", [&](std::vector<std::string> a, std::string) {
          ajouter(recus_fichier, a.at(0));
        });
        if (!p) {
          std::fprintf(stderr, "%s\n", p.error().c_str());
          ::_exit(2);
        }
        if (*p == nullptr) ::_exit(0);
        ajouter(premier_fichier, moi);
        for (;;) ::pause();
      }
      lancements.push_back(pid);
    }
    ::close(depart[0]);
    ::close(depart[1]);

    std::map<pid_t, int> fins;
    attendre_que([&] {
      for (pid_t pid : lancements) {
        int statut = 0;
        if (!fins.contains(pid) && ::waitpid(pid, &statut, WNOHANG) == pid) {
          fins[pid] = WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
        }
      }
      return fins.size() >= 3;
    });
    std::vector<std::string> restants;
    for (int i = 0; i < 4; ++i) {
      if (!fins.contains(lancements[i])) restants.push_back(fmt::format("vrix-bureau://essai/{}/{}", tour, i));
    }
    EXPECT_EQ(restants.size(), 1u) << "tour " << tour;
    for (const auto& [pid, code] : fins) EXPECT_EQ(code, 0) << "tour " << tour;
    if (restants.size() == 1) {
      // The instance notes itself once it holds the socket, and the other
      // launches may have handed over and left by then: wait for its line
      // and for the three it received.
      attendre_que([&] {
        const std::string texte_recu = lire(recus_fichier);
        return !lire(premier_fichier).empty() && std::count(texte_recu.begin(), texte_recu.end(), '\n') >= 3;
      });
      EXPECT_EQ(lire(premier_fichier), restants[0] + "\n") << "tour " << tour;
      std::vector<std::string> attendus;
      for (int i = 0; i < 4; ++i) {
        const std::string a = fmt::format("vrix-bureau://essai/{}/{}", tour, i);
        if (a != restants[0]) attendus.push_back(a + "\n");
      }
      const std::string texte = lire(recus_fichier);
      std::vector<std::string> lignes;
      for (std::size_t debut = 0, fin; (fin = texte.find('\n', debut)) != std::string::npos; debut = fin + 1) {
        lignes.push_back(texte.substr(debut, fin - debut + 1));
      }
      std::sort(lignes.begin(), lignes.end());
      EXPECT_EQ(lignes, attendus) << "tour " << tour;
    }
    // The instance killed: the next round takes its socket over.
    for (pid_t pid : lancements) {
      if (!fins.contains(pid)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove(recus_fichier);
    fs::remove(premier_fichier);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vrix::plateforme
