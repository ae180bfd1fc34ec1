#include "plateforme/processus.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;

class Processus : public essai::BacASable {};

TEST_F(Processus, ExecuterAttendEtCapture) {
  auto s = executer("/bin/sh", {"-c", "printf 'a b'; printf ' err' >&2; exit 3", "x"});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->statut, 3);
  EXPECT_EQ(s->texte, "a b err");
  EXPECT_FALSE(s->reussie());
  // Arguments reach the program whole, spaces and quotes included.
  s = executer("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\"", "un (deux)", "\"trois\" +"});
  EXPECT_EQ(s->texte, "un (deux)|\"trois\" +|");
  EXPECT_TRUE(s->reussie());
  // Killed by a signal: no status.
  s = executer("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->statut);
  EXPECT_FALSE(executer(racine / "absent", {}));
}

TEST_F(Processus, DemarrerDetacheSansAttendre) {
  const fs::path sortie = racine / "sortie";
  // Its own session, streams on the null device, and it goes on after the call.
  auto r = demarrer_detache("/bin/sh", {"-c", "sleep 0.2; cut -d' ' -f6 /proc/$$/stat > \"$0\"; f=$(readlink /proc/$$/fd/1); echo \"$f\" >> \"$0\"",
                                        sortie.string()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(sortie));
  ASSERT_TRUE(essai::attendre([&] { return lire(sortie).find("/dev/null") != std::string::npos; }));
  EXPECT_NE(std::stol(lire(sortie)), static_cast<long>(::getsid(0)));
  EXPECT_FALSE(demarrer_detache(racine / "absent", {}));
}

}  // namespace
}  // namespace vrix::plateforme
