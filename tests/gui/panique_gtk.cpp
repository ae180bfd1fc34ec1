// The real program killed by a fatal signal leaves its panic line in the
// journal and its report in the error queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/journal.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

class PaniqueGtk : public BacASable {};

TEST_F(PaniqueGtk, SigsegvLaisseSaLigneAuJournalEtSonRapportEnFile) {
  const char* programme = std::getenv("VRIX_PROGRAMME");
  ASSERT_NE(programme, nullptr) << "VRIX_PROGRAMME absent";
  // A site nobody answers on: the opening page waits, nothing leaves the machine.
  definir("VRIX_TEST_SITE", "https://127.0.0.1:9");
  const fs::path sortie = racine / "sortie.txt";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (FILE* f = std::freopen(sortie.c_str(), "w", stderr)) (void)f;
    ::execl(programme, programme, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path journal = donnees() / "journal.txt";
  // The page is loaded once the setup hook has run, so the hook is in place.
  const bool pret = attendre([&] { return lire(journal).find("page chargée : ") != std::string::npos; }, 60s);
  if (!pret) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "la page ne s'est pas chargée\n" << lire(sortie);
  }
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  int statut = 0;
  bool fini = attendre([&] { return ::waitpid(pid, &statut, WNOHANG) == pid; }, 20s);
  if (!fini) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(fini) << "le programme ne s'est pas arrêté";
  ASSERT_TRUE(WIFSIGNALED(statut));
  EXPECT_EQ(WTERMSIG(statut), SIGSEGV);

  constexpr std::string_view LIGNE = "\npanique : signal SIGSEGV (accès mémoire invalide)";
  const std::string j = lire(journal);
  EXPECT_NE(j.find(std::string(LIGNE) + "\n"), std::string::npos) << j;
  bool en_file = false;
  std::istringstream file(lire(donnees() / "erreurs-a-envoyer.jsonl"));
  for (std::string l; std::getline(file, l);) {
    auto texte = journal::lire_ligne(l);
    en_file = en_file || (texte && texte->ends_with(LIGNE));
  }
  EXPECT_TRUE(en_file) << lire(donnees() / "erreurs-a-envoyer.jsonl");
}

}  // namespace
}  // namespace vrix::essai
