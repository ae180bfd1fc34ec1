// The bridge in the real window, with the service double as the site: the page
// script installed at document start, events relayed, routes answered, and
// calls from another origin refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

Json evaluer(plateforme::Fenetre& f, const std::string& corps) {
  auto r = f.evaluer_attendre(corps);
  if (!r) return Json{{"__erreur", r.error()}};
  return Json::parse(*r, nullptr, false);
}

class PontGtk : public AvecSiteDouble {};

TEST_F(PontGtk, LeScriptDuPontParleAuRouteurDepuisLaPageDuSite) {
  piloter([&](Appli& app, plateforme::Fenetre& p) {
    EXPECT_TRUE(attendre(
        [&] { return evaluer(p, "return window.__VRIX_RADIVO__ ? window.__VRIX_RADIVO__.version : null;") == 8; },
        20s));

    evaluer(p, "window.__recu = null; "
               "window.addEventListener('vrix-bureau:envois', (e) => { window.__recu = e.detail; }); return true;");
    // The script subscribes asynchronously: emit until the page hears it.
    EXPECT_TRUE(attendre(
        [&] {
          app.bureau().emettre("vrix-bureau-envois", R"({"n":3})");
          return evaluer(p, "return window.__recu;") == Json{{"n", 3}};
        },
        20s));

    const auto version = evaluer(p, "const r = await fetch('vrix-bureau://version'); "
                                    "return [r.status, await r.json()];");
    ASSERT_TRUE(version.is_array()) << version.dump();
    EXPECT_EQ(version[0], 200);
    EXPECT_EQ(version[1]["pont"], 10);

    EXPECT_EQ(evaluer(p, "try { await window.__VRIX_RADIVO__.creerProjetAbleton("
                         "'00000000-0000-4000-8000-000000000001', 'x'); "
                         "return 'résolu'; } "
                         "catch (e) { return e && e.message !== undefined ? e.message : String(e); }"),
              "Ableton Live n'est pas installé sur ce Mac : installe-le, ou choisis un autre logiciel dans « Mes "
              "logiciels ».");

    // A sandboxed frame of the site page has the origin "null": refused, and
    // the journal line says so.
    evaluer(p, R"(const f = document.createElement('iframe');
f.sandbox = 'allow-scripts';
f.srcdoc = "<script>fetch('vrix-bureau://version').then(r => parent.postMessage('statut ' + r.status, '*'), " +
           "e => parent.postMessage('refus', '*'));</scr" + "ipt>";
window.__cadre = null;
window.addEventListener('message', (e) => { window.__cadre = e.data; });
document.body.appendChild(f);
return true;)");
    EXPECT_TRUE(attendre([&] { return evaluer(p, "return window.__cadre;") == "refus"; }, 20s))
        << evaluer(p, "return window.__cadre;").dump();
    EXPECT_TRUE(attendre(
        [&] { return lire(donnees() / "journal.txt").find("GET version depuis null → 403") != std::string::npos; },
        10s))
        << lire(donnees() / "journal.txt");
  });
}

// Before the site answers, the window shows the local opening page, which the
// bridge does not serve. WebKit sends its cross-scheme calls with the opaque
// origin "null", and the journal line says so.
TEST_F(PontGtk, LaPageDOuvertureEstRefusee) {
  service->arreter();
  piloter(
      [&](Appli&, plateforme::Fenetre& p) {
        const auto r = evaluer(p, "try { const r = await fetch('vrix-bureau://version'); return r.status; } "
                                  "catch (e) { return 'refus'; }");
        EXPECT_TRUE(r == 403 || r == "refus") << r.dump();
        EXPECT_TRUE(attendre(
            [&] {
              return lire(donnees() / "journal.txt").find("GET version depuis null → 403") !=
                     std::string::npos;
            },
            10s))
            << lire(donnees() / "journal.txt");
      },
      "vrix-local://localhost/ouverture.html");
}

// A frame of another host inside a site page is the page's business: it never
// reaches the navigation policy. A link out of the site goes to the system's
// opener (here a script that notes it) and the window stays.
TEST_F(PontGtk, CadreEtrangerIgnoreLienSortantOuvertAilleurs) {
  const char* trace = std::getenv("VRIX_ESSAI_OUVERTURES");
  ASSERT_NE(trace, nullptr);
  const std::string journal_ouvertures = trace;
  const std::string dehors = "https://exemple.invalid/morceau";
  piloter([&](Appli&, plateforme::Fenetre& p) {
    evaluer(p, "const f = document.createElement('iframe'); f.src = 'https://cadre.invalid/page'; "
               "document.body.appendChild(f); return true;");
    evaluer(p, "const a = document.createElement('a'); a.href = " + Json(dehors).dump() +
                   "; a.textContent = 'dehors'; document.body.appendChild(a); a.click(); return true;");
    EXPECT_TRUE(attendre([&] { return lire(journal_ouvertures).find(dehors) != std::string::npos; }, 20s))
        << lire(journal_ouvertures);
    const std::string journal = lire(donnees() / "journal.txt");
    EXPECT_NE(journal.find("navigation : https://exemple.invalid"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("cadre.invalid"), std::string::npos) << journal;
    EXPECT_EQ(lire(journal_ouvertures).find("cadre.invalid"), std::string::npos);
    EXPECT_EQ(p.adresse(), site + "/app/projects");
  });
}

// A new user turns launch at login on from the site's settings page, reads it
// back, and turns it off: the desktop's autostart entry follows.
TEST_F(PontGtk, LeLancementALOuvertureDepuisLaPageDesReglages) {
  const fs::path entree = maison / ".config/autostart/app.vrix.radivo.desktop";
  piloter([&](Appli&, plateforme::Fenetre& p) {
    EXPECT_TRUE(attendre([&] { return evaluer(p, "return !!window.__VRIX_RADIVO__;") == true; }, 20s));
    const auto ecrit = evaluer(p, "return await window.__VRIX_RADIVO__.ecrireReglages({demarrage_session: true});");
    EXPECT_EQ(ecrit["demarrage_session"], true) << ecrit.dump();
    EXPECT_EQ(ecrit["version"], "1.6.12") << ecrit.dump();
    EXPECT_TRUE(fs::is_regular_file(entree));
    const auto relu = evaluer(p, "return await window.__VRIX_RADIVO__.reglages();");
    EXPECT_EQ(relu["demarrage_session"], true) << relu.dump();
    const auto coupe = evaluer(p, "return await window.__VRIX_RADIVO__.ecrireReglages({demarrage_session: false});");
    EXPECT_EQ(coupe["demarrage_session"], false) << coupe.dump();
    EXPECT_FALSE(fs::exists(entree));
  });
}

}  // namespace
}  // namespace vrix::essai
