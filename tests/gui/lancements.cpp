// Launches of the real program under Xvfb, started together or against a
// first instance that no longer answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plateforme/bureau.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/gui/programme.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

template <class F>
bool attendre_que(F condition) {
  return attendre(condition, std::chrono::seconds(60));
}

class Lancements : public BacASable {
 protected:

  // The exit code (128 + the signal for a killed process), none while it runs.
  static std::optional<int> fin(pid_t pid) {
    int statut = 0;
    if (::waitpid(pid, &statut, WNOHANG) != pid) return std::nullopt;
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
  }

  static int terminer(pid_t pid) {
    ::kill(pid, SIGTERM);
    int statut = 0;
    ::waitpid(pid, &statut, 0);
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
  }
};

TEST_F(Lancements, UnePremiereInstanceArreteeFaitFinirLeLancementQuiDitPourquoi) {
  ASSERT_FALSE(programme().empty()) << "VRIX_PROGRAMME absent";
  const fs::path socket = plateforme::socket_instance(donnees());
  const pid_t premier = lancer_programme({}, racine / "premier.txt");
  ASSERT_TRUE(attendre_que([&] { return fs::exists(socket) && fenetre_vrix_visible(); }))
      << "« principale » du vrai programme n'est pas apparue";

  ASSERT_EQ(::kill(premier, SIGSTOP), 0);
  const pid_t second = lancer_programme({"vrix-bureau://auth/retour?code=3"}, racine / "second.txt");
  // It says why in a dialog, which a logout (here SIGTERM) closes like the user would.
  std::optional<int> code;
  const bool dialogue = attendre_que([&] {
    return (code = fin(second)).has_value() ||
           std::system("xwininfo -root -tree | grep -q '\"VRIX n.a pas pu d'") == 0;
  }) && !code;
  if (!code) {
    ::kill(second, SIGTERM);
    attendre_que([&] { return (code = fin(second)).has_value(); });
  }
  const bool fini = code.has_value();
  if (!fini) terminer(second);
  ::kill(premier, SIGCONT);
  terminer(premier);
  EXPECT_TRUE(dialogue) << "pas de dialogue « VRIX n'a pas pu démarrer »";
  ASSERT_TRUE(fini) << "le second lancement attend toujours";
  EXPECT_EQ(*code, 1);
  EXPECT_NE(lire(racine / "second.txt")
                .find("VRIX n'a pas pu démarrer : instance-unique : une instance de VRIX tourne déjà mais ne répond "
                      "pas (réponse, " +
                      socket.string() + ") : ce lancement s'arrête sans rien lui remettre"),
            std::string::npos)
      << lire(racine / "second.txt");
}

// Four launches at once, round after round: the three that leave had their
// address taken (they end with 0 only then), and the one that stays builds its
// window in its setup hook and keeps running. Forty rounds over the layer
// alone are in the unit tests; the real program's start-up makes fewer here.
TEST_F(Lancements, QuatreEnsembleLaissentUneSeuleInstanceVivante) {
  ASSERT_FALSE(programme().empty()) << "VRIX_PROGRAMME absent";
  for (int tour = 0; tour < 15; ++tour) {
    int depart[2];
    ASSERT_EQ(::pipe(depart), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
      pids.push_back(lancer_programme({fmt::format("vrix-bureau://essai/{}/{}", tour, i)},
                            racine / fmt::format("sortie-{}.txt", i), depart));
    }
    ::close(depart[0]);
    ::close(depart[1]);

    std::map<pid_t, int> fins;
    auto relever = [&] {
      for (pid_t pid : pids) {
        if (fins.contains(pid)) continue;
        if (auto c = fin(pid)) fins[pid] = *c;
      }
    };
    attendre_que([&] {
      relever();
      return fins.size() >= 3;
    });
    std::vector<pid_t> vivants;
    for (pid_t pid : pids) {
      if (!fins.contains(pid)) vivants.push_back(pid);
    }
    for (int i = 0; i < 4; ++i) {
      if (fins.contains(pids[i])) {
        EXPECT_EQ(fins[pids[i]], 0) << "tour " << tour << " : " << lire(racine / fmt::format("sortie-{}.txt", i));
      }
    }
    EXPECT_EQ(vivants.size(), 1u) << "tour " << tour;
    if (vivants.size() == 1) {
      const pid_t reste = vivants[0];
      const std::size_t rang = static_cast<std::size_t>(std::find(pids.begin(), pids.end(), reste) - pids.begin());
      const fs::path sortie = racine / fmt::format("sortie-{}.txt", rang);
      std::optional<int> parti;
      EXPECT_TRUE(attendre_que([&] { return (parti = fin(reste)).has_value() || fenetre_vrix_visible(); }));
      // Still there, not ended by a failed setup hook; this test's SIGTERM
      // then ends it as "Quitter VRIX" does.
      EXPECT_FALSE(parti) << "tour " << tour << " : " << lire(sortie);
      if (!parti) {
        EXPECT_EQ(terminer(reste), 0) << "tour " << tour << " : " << lire(sortie);
      }
      EXPECT_EQ(lire(sortie).find("Failed to setup app"), std::string::npos) << lire(sortie);
    } else {
      for (pid_t pid : vivants) terminer(pid);
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace vrix::essai
