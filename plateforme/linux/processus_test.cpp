#include "plateforme/processus.hpp"

#include <gtest/gtest.h>

#include <signal.h>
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
  // The output stream alone: what the program writes on its error stream is dropped.
  s = executer("/bin/sh", {"-c", "printf 'a b'; printf ' err' >&2; exit 3", "x"}, Flux::Sortie);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->texte, "a b");
  EXPECT_EQ(s->statut, 3);
  // Arguments reach the program whole, spaces and quotes included.
  s = executer("/bin/sh", {"-c", "printf '%s|' \"$0\" \"$1\"", "un (deux)", "\"trois\" +"});
  EXPECT_EQ(s->texte, "un (deux)|\"trois\" +|");
  EXPECT_TRUE(s->reussie());
  EXPECT_FALSE(s->signal);
  // Killed by a signal: no status, and the signal that ended it.
  s = executer("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->statut);
  EXPECT_EQ(s->signal, 9);
  EXPECT_FALSE(s->reussie());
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

namespace vrix::plateforme {
namespace {

// The watchdog run alone with short delays, on bundle paths that a regular
// expression would misread.
class Surveillance : public essai::BacASable {
 protected:
  // A bundle whose program runs `corps`; `marque` notes each start.
  fs::path paquet(const fs::path& ou, const std::string& version, const std::string& corps) {
    const fs::path macos = ou / "Contents" / "MacOS";
    fs::create_directories(macos);
    ecrire(ou / "Contents" / "VERSION", version);
    ecrire(macos / "vrix-desktop", "#!/bin/sh\necho " + version + " >> \"" + (racine / "lancements").string() +
                                       "\"\n" + corps);
    fs::permissions(macos / "vrix-desktop", fs::perms::owner_all);
    return ou;
  }
  // Runs the watchdog to its end (it is waited for here, not detached).
  void surveiller(const fs::path& p, const fs::path& donnees_, const std::string& version) {
    auto s = executer("/bin/sh", {"-c", script_surveillance(0, 1), fs::canonical(p).string(), donnees_.string(), version});
    ASSERT_TRUE(s) << s.error();
  }
};

TEST_F(Surveillance, UneVersionQuiSArreteEstRemplaceeParLaCopieGardee) {
  for (std::string nom : {"Vrix (1).app", "Vrix+.app", "Mes Apps/V.rix.app"}) {
    const fs::path base = racine / nom;
    const fs::path d = racine / ("donnees " + std::to_string(std::hash<std::string>{}(nom)));
    fs::create_directories(d);
    fs::remove(racine / "lancements");
    paquet(base, "1.7.0", "exit 0\n");
    paquet(d / "Vrix-precedente.app", "1.6.12", "exit 0\n");
    surveiller(base, d, "1.7.0");
    EXPECT_EQ(lire(base / "Contents" / "VERSION"), "1.6.12") << nom;
    EXPECT_EQ(lire(d / "version-ecartee"), "1.7.0\n") << nom;
    std::vector<std::string> casses;
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string n = e.path().filename();
      if (n.starts_with("Vrix-casse-") && n.ends_with(".app")) casses.push_back(n);
    }
    ASSERT_EQ(casses.size(), 1u) << nom;
    EXPECT_EQ(lire(d / casses[0] / "Contents" / "VERSION"), "1.7.0");
    EXPECT_TRUE(fs::exists(d / "Vrix-precedente.app"));
    // Started once after 6 s, then the kept version once restored.
    EXPECT_TRUE(essai::attendre([&] { return lire(racine / "lancements") == "1.7.0\n1.6.12\n"; })) << lire(racine / "lancements");
    fs::remove_all(base);
  }
}

TEST_F(Surveillance, UneVersionVivanteResteEnPlace) {
  const fs::path base = racine / "Vrix (2)+.app";
  const fs::path d = racine / "donnees";
  fs::create_directories(d);
  const fs::path pid = racine / "pid";
  // The program stays up; its shell is ended by its id afterwards.
  paquet(base, "1.7.0", "echo $$ > \"" + pid.string() + "\"\nwhile :; do sleep 1; done\n");
  paquet(d / "Vrix-precedente.app", "1.6.12", "exit 0\n");
  surveiller(base, d, "1.7.0");
  EXPECT_EQ(lire(base / "Contents" / "VERSION"), "1.7.0");
  EXPECT_FALSE(fs::exists(d / "version-ecartee"));
  ASSERT_TRUE(essai::attendre([&] { return !lire(pid).empty(); }));
  ::kill(std::stoi(lire(pid)), SIGKILL);
  // Without a kept copy nothing is put back either.
  fs::remove_all(d / "Vrix-precedente.app");
  paquet(base, "1.7.0", "exit 0\n");
  surveiller(base, d, "1.7.0");
  EXPECT_EQ(lire(base / "Contents" / "VERSION"), "1.7.0");
  EXPECT_FALSE(fs::exists(d / "version-ecartee"));
}

}  // namespace
}  // namespace vrix::plateforme
