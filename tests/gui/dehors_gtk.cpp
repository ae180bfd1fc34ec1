// Outside addresses followed from a page of the site, in the real window: the
// outside host never hears from the window, the browser gets the address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/gui/site_double.hpp"
#include "tests/occurrences.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;

// An outside host on loopback that counts what reaches it.
class DehorsGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    AvecSiteDouble::SetUp();
    auto compter = [this](const httplib::Request&, httplib::Response& r) {
      ++requetes;
      r.set_content("<!doctype html><title>dehors</title>", "text/html");
    };
    // Both handlers take any path, so a request counts whatever address the page asked for.
    dehors.Get(".*", compter);
    dehors.Post(".*", compter);
    // Binding comes before the thread starts, so the port is already known when the origin is
    // built. A failed bind ends the setup here with no thread started, and TearDown then finds
    // nothing to join.
    const int port = dehors.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    fil = std::thread([this] { dehors.listen_after_bind(); });
    origine = fmt::format("http://127.0.0.1:{}", port);
  }

  // Stopping the server makes listen_after_bind return, which lets the join finish; joining first
  // would wait forever. The join is needed because destroying a std::thread that is still joinable
  // ends the program.
  void TearDown() override {
    dehors.stop();
    if (fil.joinable()) fil.join();
    AvecSiteDouble::TearDown();
  }

  httplib::Server dehors;
  std::thread fil;
  // Atomic because the server's threads increment it while the test reads it.
  std::atomic<int> requetes = 0;
  std::string origine;
};

TEST_F(DehorsGtk, LienEtFormulaireVersDehorsPartentAuNavigateurSansRequete) {
  // Path of the file that lists the addresses handed to the browser, one per line.
  const char* ouvertures = std::getenv("VRIX_ESSAI_OUVERTURES");
  ASSERT_NE(ouvertures, nullptr);
  const std::string lien = origine + "/lien?x=1";
  const std::string formulaire = origine + "/formulaire";

  struct Cas {
    std::string nom;
    std::string adresse;
    std::string script;
  };
  // Each case has its own address because the file is not emptied between cases: a repeated one
  // would satisfy the wait at once and bring the count to 2. dump() turns the address into a
  // quoted string that the script can use as a literal.
  const std::vector<Cas> cas = {
      {"un lien cliqué", lien,
       fmt::format("const a = document.createElement('a'); a.href = {}; a.textContent = 'dehors';"
                   " document.body.appendChild(a); a.click();",
                   nlohmann::json(lien).dump())},
      {"un formulaire posté", formulaire,
       fmt::format("const f = document.createElement('form'); f.method = 'post'; f.action = {};"
                   " const c = document.createElement('input'); c.name = 'mot'; c.value = 'secret';"
                   " f.appendChild(c); document.body.appendChild(f); f.requestSubmit();",
                   nlohmann::json(formulaire).dump())},
  };

  piloter([&](Appli&, plateforme::Fenetre& p) {
    for (const auto& [nom, adresse, script] : cas) {
      p.evaluer(script);
      // The newline ties the match to the end of a line: without it, an address ending in
      // /lien?x=1 would also be found in one ending in /lien?x=10.
      EXPECT_TRUE(attendre([&] { return lire(ouvertures).find(adresse + "\n") != std::string::npos; }, 20s))
          << nom << " : " << lire(ouvertures);
      // A request the window let out would have come before the hand-over.
      EXPECT_EQ(requetes.load(), 0) << nom;
      // The wait above passes with one line or several, so the count is what catches an address
      // handed over twice.
      EXPECT_EQ(occurrences(lire(ouvertures), adresse + "\n"), 1u) << nom;
      // The window has kept its page, which is also where the next case's script will run.
      EXPECT_EQ(p.adresse(), site + "/app/projects") << nom;
    }
  });
}

// What the page's script starts, and the site's own redirect: no main-frame
// click or sending to note, the engine stops the request before it leaves.
TEST_F(DehorsGtk, ScriptEtRedirectionVersDehorsPartentAuNavigateurSansRequete) {
  const char* ouvertures = std::getenv("VRIX_ESSAI_OUVERTURES");
  ASSERT_NE(ouvertures, nullptr);
  const std::string adresse_script = origine + "/script?x=1";
  const std::string saut = origine + "/saut";
  const std::string envoi = origine + "/envoi";
  // The page asks for an address of the site and the 302 then points outside, so the address
  // expected in the file is the target /saut, not /vers-dehors.
  service->reponse_site("/vers-dehors", 302, "text/html", "", {{"Location", saut}});

  struct Cas {
    std::string nom;
    std::string adresse;
    std::string script;
  };
  // form.submit() fires no submit event, unlike the requestSubmit() of the test before, and
  // setting location.href fires no click.
  const std::vector<Cas> cas = {
      {"location.href", adresse_script, fmt::format("location.href = {};", nlohmann::json(adresse_script).dump())},
      {"une redirection du site", saut,
       fmt::format("location.href = {};", nlohmann::json(site + "/vers-dehors").dump())},
      {"form.submit() sans événement", envoi,
       fmt::format("const f = document.createElement('form'); f.method = 'post'; f.action = {};"
                   " const c = document.createElement('input'); c.name = 'mot'; c.value = 'secret';"
                   " f.appendChild(c); document.body.appendChild(f); f.submit();",
                   nlohmann::json(envoi).dump())},
  };

  piloter([&](Appli&, plateforme::Fenetre& p) {
    for (const auto& [nom, adresse, script] : cas) {
      p.evaluer(script);
      EXPECT_TRUE(attendre([&] { return lire(ouvertures).find(adresse + "\n") != std::string::npos; }, 20s))
          << nom << " : " << lire(ouvertures);
      // The counter is not reset between cases, so zero here covers the earlier ones too.
      EXPECT_EQ(requetes.load(), 0) << nom;
      EXPECT_EQ(occurrences(lire(ouvertures), adresse + "\n"), 1u) << nom;
      // Polled rather than read once, so an address that changes briefly and then settles back on
      // the page does not fail the case.
      EXPECT_TRUE(attendre([&] { return p.adresse() == site + "/app/projects"; }, 10s)) << nom << " : " << p.adresse();
    }
  });
}

// What the main document follows on the site stays in the window, a link or its script's own move.
TEST_F(DehorsGtk, UnLienDuSiteResteDansLaFenetre) {
  const char* ouvertures = std::getenv("VRIX_ESSAI_OUVERTURES");
  ASSERT_NE(ouvertures, nullptr);
  struct Cas {
    std::string nom;
    std::string adresse;
    std::string script;
  };
  const std::string lien = site + "/desktop";
  const std::string script = site + "/desktop?par=script";
  const std::vector<Cas> cas = {
      {"un lien cliqué", lien,
       fmt::format("const a = document.createElement('a'); a.href = {}; document.body.appendChild(a); a.click();",
                   nlohmann::json(lien).dump())},
      {"location.href", script, fmt::format("location.href = {};", nlohmann::json(script).dump())},
  };
  piloter([&](Appli&, plateforme::Fenetre& p) {
    for (const auto& [nom, ici, code] : cas) {
      p.evaluer(code);
      // The second address differs from the first by its query, so this exact comparison cannot
      // pass on the page left by the first case.
      EXPECT_TRUE(attendre([&] { return p.adresse() == ici; }, 20s)) << nom << " : " << p.adresse();
      // Read only after the window has arrived. Here the search has no newline, so a longer
      // address that begins with this one would fail the check as well.
      EXPECT_EQ(lire(ouvertures).find(ici), std::string::npos) << nom << " : " << lire(ouvertures);
    }
  });
}

}  // namespace
}  // namespace vrix::essai
