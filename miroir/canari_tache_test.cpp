#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "miroir/canari.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::canari {
namespace {

constexpr std::uint64_t T = 1'800'000'000;

// A day and one second is due, a day is not; during the 03:00 hour twenty
// hours and one second already are. A record from the future is 0 s old.
TEST(CanariDecision, QuandUnControleEstDu) {
  struct Cas {
    const char* nom;
    std::optional<std::uint64_t> quand;
    int heure;
    bool du;
  };
  const Cas cas[] = {
      {"aucun bilan", std::nullopt, 12, true},
      {"un jour juste", T - 86'400, 12, false},
      {"un jour et une seconde", T - 86'401, 12, true},
      {"à 3 h, vingt heures juste", T - 72'000, 3, false},
      {"à 3 h, vingt heures et une seconde", T - 72'001, 3, true},
      {"à 2 h, vingt heures et une seconde", T - 72'001, 2, false},
      {"à 4 h, vingt heures et une seconde", T - 72'001, 4, false},
      {"venu du futur", T + 100'000, 3, false},
      {"heure illisible", T - 86'401, -1, true},
  };
  for (const auto& c : cas) {
    std::optional<Bilan> b;
    if (c.quand) b = Bilan{.quand = *c.quand};
    EXPECT_EQ(controle_du(b, T, c.heure), c.du) << c.nom;
  }
}

// The bytes of canari.json, and they read back as the same record.
TEST(CanariFichier, OctetsExacts) {
  Bilan b;
  b.quand = T;
  b.org = "a,b";
  b.identiques = 2;
  b.ecarts = {{"/m/VRIX/Albums/Beat", "p1", {1, 5}, {2, 9}}};
  b.ecarts_de_place = 0;
  const std::string attendu = R"({
  "quand": 1800000000,
  "org": "a,b",
  "identiques": 2,
  "ecarts": [
    {
      "dossier": "/m/VRIX/Albums/Beat",
      "projet": "p1",
      "disque": {
        "fichiers": 1,
        "octets": 5
      },
      "site": {
        "fichiers": 2,
        "octets": 9
      }
    }
  ],
  "sans_projet": [],
  "erreur": null,
  "ecarts_de_place": 0
})";
  EXPECT_EQ(serialiser(b), attendu);
  EXPECT_EQ(analyser_bilan(attendu), b);
  b.ecarts.clear();
  b.sans_projet = {"/m/VRIX/x"};
  b.erreur = "Pas de réseau. Le contrôle se refera au retour.";
  EXPECT_EQ(analyser_bilan(serialiser(b)), b);
}

class CanariEcriture : public essai::BacASable {};

// Damaged records count as none; a child killed amid its writes leaves a
// record that reads, never a torn one.
TEST_F(CanariEcriture, JamaisDeFichierIllisible) {
  Bilan b;
  b.quand = T;
  b.org = "a";
  const std::string bon = serialiser(b);
  const std::string abimes[] = {bon.substr(0, bon.size() / 2), R"({"quand": 1, "quand": 2, "org": "a", "identiques": 0,
    "ecarts": [], "sans_projet": []})", R"([1800000000, "a", 0, [], [], null])"};
  for (const auto& a : abimes) EXPECT_FALSE(analyser_bilan(a)) << a;

  const fs::path chemin = racine / "canari.json";
  for (int tour = 0; tour < 5; ++tour) {
    fs::remove(chemin);
    const pid_t enfant = ::fork();
    ASSERT_GE(enfant, 0);
    if (enfant == 0) {
      Bilan gros = b;
      for (int i = 0; i < 2000; ++i) gros.sans_projet.push_back(fmt::format("/m/VRIX/dossier {}", i));
      for (std::uint64_t i = 1;; ++i) {
        gros.quand = i;
        ecrire_bilan(chemin, gros);
      }
    }
    // Killed once it has replaced the record a few times: amid a later write.
    const std::uint64_t ecrits = 3 * static_cast<std::uint64_t>(tour) + 3;
    ASSERT_TRUE(essai::attendre([&] {
      const auto lu = fichiers::lire_tout(chemin);
      const auto r = lu ? analyser_bilan(*lu) : std::nullopt;
      return r && r->quand >= ecrits;
    }));
    ::kill(enfant, SIGKILL);
    int statut = 0;
    ::waitpid(enfant, &statut, 0);
    const auto lu = fichiers::lire_tout(chemin);
    ASSERT_TRUE(lu);
    EXPECT_TRUE(analyser_bilan(*lu)) << tour;
  }
}

}  // namespace
}  // namespace vrix::canari
