/*
 * Checks the bridge from request to reply and journal line. Most tests go through the fixture,
 * which starts an Appli in a sandbox, runs repondre on its executor and waits for the reply, then
 * reads the journal file back. Bodies and header lists are compared exactly, order included, so a
 * change of wording, header or key order fails here. The first-paint flag outlives each Appli,
 * which makes the paint test depend on what ran before it in the process. The remaining tests call
 * the splitting, identifier, reply and table code directly.
 */
#include "pont/pont.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "reglages_construction.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

using plateforme::Entetes;
using plateforme::ReponseSchema;

// CORS is built from this string, so it has to stay above it: globals of one source file are
// initialised in the order they are written.
const std::string SITE = "https://vrix.app";
const std::string PROJET = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string SANS_ROUTE = R"({"erreur":"Le pont VRIX ne connaît pas cette demande."})";
const std::string METHODE = R"({"erreur":"Le pont VRIX ne répond qu'aux lectures."})";
// The text names the host alone, "vrix.app", because the refusal takes it from the parsed setting
// and leaves the scheme out.
const std::string ORIGINE = R"({"erreur":"Le pont VRIX n'est offert qu'à vrix.app."})";
const std::string RENDUS = R"({"erreur":"Les rendus automatiques sont mis de côté."})";

// The keys come out in alphabetical order, "application" before "pont", whatever order the code
// gives them. The 10 is written out, so raising VERSION_PONT fails here until this line follows.
const std::string VERSION = std::string(R"({"application":")") + construction::version + R"(","pont":10})";

// The headers of a refused origin and of the paint signal: nothing in them lets a page of another
// origin read the reply.
const Entetes SANS_CORS = {{"Cache-Control", "no-store"}, {"Vary", "Origin"}};
const Entetes CORS = {{"Cache-Control", "no-store"},
                      {"Vary", "Origin"},
                      {"Access-Control-Allow-Origin", SITE},
                      {"Access-Control-Allow-Methods", "GET, POST"},
                      {"Access-Control-Allow-Headers", "Content-Type"},
                      {"Access-Control-Max-Age", "600"}};
// Content-Type comes last and only with a body, so the 204 replies are compared with the bare
// lists. The list is taken by value, which leaves the constants unchanged.
Entetes avec_json(Entetes e) {
  e.emplace_back("Content-Type", "application/json; charset=utf-8");
  return e;
}

// Gives each test a fresh sandbox and a running Appli whose site setting is SITE. Handlers
// installed by one test are gone in the next, since they live in the Appli; the first-paint flag
// is not.
class Pont : public essai::BacASable {
 protected:
  void SetUp() override {
    essai::BacASable::SetUp();
    demarrer(SITE);
  }
  void TearDown() override {
    // The Appli goes before the sandbox that holds its journal.
    app.reset();
    essai::BacASable::TearDown();
  }
  void demarrer(std::string site) {
    // Ends the old Appli before the new one is built. Without this line the assignment below would
    // construct the second while the first was still alive.
    app.reset();
    Appli::Options o;
    o.reglages = Reglages::de_construction();
    // Only the site differs from the settings of the build, and any text is accepted here, even
    // one that is no origin.
    o.reglages->site = std::move(site);
    o.bureau = std::make_unique<plateforme::essai::BureauEssai>();
    app = std::make_unique<Appli>(std::move(o));
  }

  // Sends one request and blocks until its reply. An origin of nullopt sends no header at all,
  // while "" sends an empty one; both are refused, but the journal shows them differently.
  ReponseSchema demander(std::string methode, std::string adresse, std::optional<std::string> origine = SITE,
                         std::string corps = {}) {
    plateforme::RequeteSchema r;
    r.methode = std::move(methode);
    r.adresse = std::move(adresse);
    // The name is in lower case here while the bridge asks for "Origin", so these tests also rely
    // on a header lookup that ignores case.
    if (origine) r.entetes.emplace_back("origin", *origine);
    r.corps = std::move(corps);
    // get() blocks this thread, so the Appli's executor must be run by another one or the test
    // would hang. It would also rethrow an exception that escaped repondre.
    return asio::co_spawn(app->executeur(), pont::repondre(*app, std::move(r)), asio::use_future).get();
  }

  // The journal's lines of the bridge and the paint signal, without their stamp.
  std::vector<std::string> lignes() {
    std::vector<std::string> r;
    std::istringstream flux(lire(donnees() / "journal.txt"));
    for (std::string l; std::getline(flux, l);) {
      for (std::string_view debut : {"pont : ", "affichage : "}) {
        // Keeps the text from the prefix onwards, which cuts off the stamp and makes lines
        // comparable between runs.
        if (auto p = l.find(debut); p != std::string::npos) r.push_back(l.substr(p));
      }
    }
    return r;
  }

  std::unique_ptr<Appli> app;
};

TEST_F(Pont, Origines) {
  struct Cas {
    std::optional<std::string> origine;
    int statut;
  };
  // The origin must equal the setting byte for byte: a trailing slash, capitals, a subdomain, a
  // longer name, a port or another scheme is enough for a 403. The last two cases hold bytes above
  // 0x7E, so origine drops the header before any comparison.
  const std::vector<Cas> cas = {
      {SITE, 200},
      {SITE + "/", 403},
      {"https://Vrix.app", 403},
      {"HTTPS://VRIX.APP", 403},
      {"https://studio.vrix.app", 403},
      {"https://vrix.app.exemple", 403},
      {"https://evilvrix.app", 403},
      {"https://vrix.app:8443", 403},
      {"http://vrix.app", 403},
      {"null", 403},
      {"", 403},
      {std::nullopt, 403},
      {SITE + "\x7F", 403},
      {"https://vrix.app\xC3\xA9", 403},
  };
  for (const auto& c : cas) {
    const auto r = demander("GET", "vrix-bureau://localhost/version", c.origine);
    const std::string nom = c.origine.value_or("(aucune)");
    EXPECT_EQ(r.statut, c.statut) << nom;
    if (c.statut == 403) {
      EXPECT_EQ(r.corps, ORIGINE) << nom;
      EXPECT_EQ(r.entetes, avec_json(SANS_CORS)) << nom;
    } else {
      EXPECT_EQ(r.entetes, avec_json(CORS)) << nom;
    }
  }
  // A header outside visible ASCII and tab counts as none.
  auto avec_origine = [](std::string o) {
    // Calls origine without the Appli, since the reply alone cannot tell a dropped header from a
    // wrong one: both give the same 403.
    plateforme::RequeteSchema r;
    r.entetes = {{"Origin", std::move(o)}};
    return pont::origine(r);
  };
  EXPECT_EQ(avec_origine("https://vrix.app\xC3\xA9"), std::nullopt);
  EXPECT_EQ(avec_origine("a\tb"), "a\tb");
  EXPECT_EQ(avec_origine("a\nb"), std::nullopt);
  const auto l = lignes();
  // Looks for single lines, as each refused case above leaves one. "null" is what browsers send
  // for an opaque origin; it is logged as ordinary text, unlike a header that is absent or
  // dropped.
  EXPECT_NE(std::find(l.begin(), l.end(), "pont : GET version depuis (sans origine) → 403 (" +
                                              std::to_string(ORIGINE.size()) + " octets)"),
            l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "pont : GET version depuis null → 403 (" +
                                              std::to_string(ORIGINE.size()) + " octets)"),
            l.end());
}

TEST_F(Pont, SiteSansOrigineUtilisableRefuseToutSaufPeint) {
  // None of these settings is an origin as a browser writes it: empty, with a trailing slash,
  // without a scheme, with a path.
  for (const std::string site : {"", "https://vrix.app/", "vrix.app", "https://vrix.app/app"}) {
    demarrer(site);
    // The first origin equals the faulty setting, which shows that equality alone does not open
    // the bridge; the second is the real site's.
    for (const std::optional<std::string>& origine : {std::optional<std::string>(site), std::optional<std::string>(SITE)}) {
      for (const char* methode : {"GET", "OPTIONS", "POST"}) {
        const auto r = demander(methode, "vrix-bureau://localhost/version", origine);
        EXPECT_EQ(r.statut, 403) << site << " " << methode;
        // Three headers are Cache-Control, Vary and Content-Type, hence no CORS header.
        EXPECT_EQ(r.entetes.size(), 3u) << site;
      }
    }
    // The paint signal is recognised before the setting is looked at, so it works even here and
    // without an origin.
    EXPECT_EQ(demander("GET", "vrix-bureau://localhost/peint", std::nullopt).statut, 204) << site;
  }
}

TEST_F(Pont, Methodes) {
  struct Cas {
    std::string methode;
    std::string chemin;
    std::optional<std::string> origine;
    int statut;
    std::string corps;
    Entetes entetes;
  };
  // The rows pin the order of the checks. PUT from a foreign origin gives 403, so origin comes
  // before method; PATCH on an unknown path gives 405, so method comes before the table; OPTIONS
  // passes on any path, even an empty one, but not from a foreign origin.
  const std::vector<Cas> cas = {
      {"get", "version", SITE, 200, VERSION, avec_json(CORS)},
      {"Get", "rendus", SITE, 404, RENDUS, avec_json(CORS)},
      {"PUT", "version", SITE, 405, METHODE, avec_json(CORS)},
      {"DELETE", "version", SITE, 405, METHODE, avec_json(CORS)},
      {"PATCH", "n/importe/quoi", SITE, 405, METHODE, avec_json(CORS)},
      {"PUT", "version", "https://ailleurs.exemple", 403, ORIGINE, avec_json(SANS_CORS)},
      {"OPTIONS", "version", SITE, 204, "", CORS},
      {"options", "nulle/part", SITE, 204, "", CORS},
      {"OPTIONS", "", SITE, 204, "", CORS},
      {"OPTIONS", "version", "https://ailleurs.exemple", 403, ORIGINE, avec_json(SANS_CORS)},
      {"OPTIONS", "version", std::nullopt, 403, ORIGINE, avec_json(SANS_CORS)},
      // The other of GET and POST on a route of the table.
      {"POST", "version", SITE, 405, METHODE, avec_json(CORS)},
      {"GET", "envois/pause", SITE, 405, METHODE, avec_json(CORS)},
      {"POST", "envois", SITE, 405, METHODE, avec_json(CORS)},
      {"GET", "rendus/" + PROJET, SITE, 405, METHODE, avec_json(CORS)},
      {"POST", "rendus", SITE, 405, METHODE, avec_json(CORS)},
      // Both methods exist; neither is built yet.
      {"GET", "reglages", SITE, 404, SANS_ROUTE, avec_json(CORS)},
      {"POST", "reglages", SITE, 404, SANS_ROUTE, avec_json(CORS)},
  };
  for (const auto& c : cas) {
    const auto r = demander(c.methode, "vrix-bureau://localhost/" + c.chemin, c.origine);
    const std::string nom = c.methode + " " + c.chemin;
    EXPECT_EQ(r.statut, c.statut) << nom;
    EXPECT_EQ(r.corps, c.corps) << nom;
    EXPECT_EQ(r.entetes, c.entetes) << nom;
  }
}

TEST_F(Pont, Version) {
  const auto r = demander("GET", "vrix-bureau://localhost/version");
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, VERSION);
  // Written out in full, so a new application version needs this line changed as well.
  EXPECT_EQ(VERSION, R"({"application":"1.6.12","pont":10})");
}

TEST_F(Pont, FormesDeLAdresse) {
  // All of these reduce to the single segment "version". The host may be missing, in capitals or
  // in the https form; empty pieces are dropped, "%69" decodes to "i", and whatever follows the
  // first '?' or '#' is cut, slashes included.
  const std::vector<std::string> memes = {
      "vrix-bureau://localhost/version",
      "vrix-bureau:///version",
      "vrix-bureau://version",
      "https://vrix-bureau.localhost/version",
      "vrix-bureau://LocalHost/version",
      "https://VRIX-BUREAU.localhost/version",
      "vrix-bureau://localhost//version/",
      "vrix-bureau://localhost/vers%69on",
      "vrix-bureau://localhost/version?x=1",
      "vrix-bureau://localhost/version#fin",
      "vrix-bureau://localhost/version?a/b#c/d",
  };
  for (const auto& a : memes) EXPECT_EQ(demander("GET", a).statut, 200) << a;
  // The origin is right in all of them, so the 404 comes from the path. "localhost:80" is not a
  // known host and stays as a first segment; "version%2F" decodes to the one segment "version/";
  // "%FF" becomes an empty segment; the forms without "://" have no segments.
  const std::vector<std::string> aucune = {
      "vrix-bureau://localhost/localhost/version",  // only the first piece is a host
      "vrix-bureau://vrix-bureau.localhost/localhost/version",
      "vrix-bureau://localhost:80/version",
      "vrix-bureau://localhost/Version",
      "vrix-bureau://localhost/version%2F",
      "vrix-bureau://localhost/version/x",
      "vrix-bureau:/version",
      "version",
      "vrix-bureau://localhost/%FF",
      "vrix-bureau://localhost/",
  };
  for (const auto& a : aucune) {
    const auto r = demander("GET", a);
    EXPECT_EQ(r.statut, 404) << a;
    EXPECT_EQ(r.corps, SANS_ROUTE) << a;
  }
}

TEST(Segments, Decoupage) {
  // In the long case "%2F" turns into a slash inside its segment, "%FF" is not UTF-8 and leaves an
  // empty segment in its place, and "%zz" is no escape and stays as written. In the last one the
  // cut at '?' comes first and removes the "://" with the rest.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cas = {
      {"vrix-bureau://localhost/etat/abc", {"etat", "abc"}},
      {"vrix-bureau:///a//b/", {"a", "b"}},
      {"https://vrix-bureau.localhost/a?b/c", {"a"}},
      {"vrix-bureau://localhost/a#b?c", {"a"}},
      {"vrix-bureau://a/b", {"a", "b"}},
      {"vrix-bureau://localhost/localhost", {"localhost"}},
      {"vrix-bureau://localhost", {}},
      {"sans-separateur/a/b", {}},
      {"x://localhost/%C3%A9t%C3%A9/%2F/%FF/%zz", {"été", "/", "", "%zz"}},
      {"?://localhost/a", {}},
  };
  for (const auto& [adresse, attendu] : cas) EXPECT_EQ(pont::segments(adresse), attendu) << adresse;
}

TEST(EstUuid, FormeExacte) {
  // Only the shape counts: hexadecimal digits in either case, grouped 8-4-4-4-12 by hyphens, so
  // all zeros pass. The misplaced hyphen, the 'g', the '+' and the braces keep the right length of
  // 36, so a length check alone would let them through.
  const std::vector<std::pair<std::string, bool>> cas = {
      {PROJET, true},
      {"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {PROJET.substr(1), false},
      {PROJET + "0", false},
      {"0f8e2a4c1-b3d-4e5f-8a9b-0c1d2e3f4a5b", false},
      {"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5g", false},
      {"0f8e2a4c-1b3d-4e5f-8a9b+0c1d2e3f4a5b", false},
      {"{f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5}", false},
      {"", false},
  };
  for (const auto& [t, attendu] : cas) EXPECT_EQ(pont::est_uuid(t), attendu) << t;
}

TEST_F(Pont, IdentifiantsDesRoutes) {
  // Both outcomes are a 404; the body tells them apart. RENDUS means the row matched, SANS_ROUTE
  // that the identifier was refused and no row was left.
  const std::vector<std::pair<std::string, std::string>> cas = {
      {PROJET, RENDUS},
      {"0F8E2A4C-1B3D-4E5F-8A9B-0C1D2E3F4A5B", RENDUS},
      {PROJET.substr(0, 35), SANS_ROUTE},
      {PROJET + "a", SANS_ROUTE},
      {"0f8e2a4c1-b3d-4e5f-8a9b-0c1d2e3f4a5b", SANS_ROUTE},
      {"projet", SANS_ROUTE},
  };
  for (const auto& [id, corps] : cas) {
    const auto r = demander("POST", "vrix-bureau://localhost/rendus/" + id);
    EXPECT_EQ(r.statut, 404) << id;
    EXPECT_EQ(r.corps, corps) << id;
    EXPECT_EQ(r.entetes, avec_json(CORS)) << id;
  }
}

TEST_F(Pont, PeintAvantToutControle) {
  // Read before the first request, because an earlier test in the same process may have set the
  // flag.
  const bool deja = pont::premier_rendu_note();
  for (int i = 0; i < 3; ++i) {
    for (const auto& [methode, origine] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"GET", std::nullopt}, {"get", "null"}, {"GET", SITE}}) {
      const auto r = demander(methode, "vrix-bureau://localhost/peint", origine);
      EXPECT_EQ(r.statut, 204);
      EXPECT_EQ(r.corps, "");
      // No CORS headers, even when the origin is the site's.
      EXPECT_EQ(r.entetes, SANS_CORS);
    }
  }
  EXPECT_TRUE(pont::premier_rendu_note());
  // POST on the paint signal is no route, and OPTIONS is the preflight.
  const auto post = demander("POST", "vrix-bureau://localhost/peint");
  // With the right origin, POST gets past the origin check and finds no row, since the table loop
  // skips Peint. Without an origin, just below, it stops at the 403.
  EXPECT_EQ(post.statut, 404);
  EXPECT_EQ(post.corps, SANS_ROUTE);
  EXPECT_EQ(demander("POST", "vrix-bureau://localhost/peint", std::nullopt).statut, 403);
  EXPECT_EQ(demander("OPTIONS", "vrix-bureau://localhost/peint").statut, 204);
  EXPECT_EQ(demander("GET", "vrix-bureau://localhost/peint/x").statut, 404);

  std::vector<std::string> attendu;
  // Once per process: a test that ran earlier may have had it.
  if (!deja) attendu.push_back("affichage : premier rendu de la page");
  // Nine paints were sent, but only the three written "get" are logged: a 2xx reply to an exact
  // "GET" leaves no line.
  for (int i = 0; i < 3; ++i) attendu.push_back("pont : get peint depuis null → 204 (0 octets)");
  attendu.push_back("pont : POST peint depuis https://vrix.app → 404 (" + std::to_string(SANS_ROUTE.size()) +
                    " octets)");
  attendu.push_back("pont : POST peint depuis (sans origine) → 403 (" + std::to_string(ORIGINE.size()) + " octets)");
  attendu.push_back("pont : OPTIONS peint depuis https://vrix.app → 204 (0 octets)");
  attendu.push_back("pont : GET peint/x depuis https://vrix.app → 404 (" + std::to_string(SANS_ROUTE.size()) +
                    " octets)");
  // Compares the whole list, so a second first-paint line or an extra request line would fail.
  EXPECT_EQ(lignes(), attendu);
}

TEST_F(Pont, LignesDuJournal) {
  // The first two requests must leave no line: exact "GET" and a 200, with or without a query.
  demander("GET", "vrix-bureau://localhost/version");
  demander("GET", "vrix-bureau://localhost/version?a=1");
  const auto petite = demander("get", "vrix-bureau://localhost/version");
  // The query is logged decoded and without the fragment: "%C3%A9" becomes "é", "%20" a space and
  // "%2B" a plus sign, giving "titre=été +&x".
  demander("POST", "vrix-bureau://localhost/rendus/" + PROJET + "?titre=%C3%A9t%C3%A9%20%2B&x#frag");
  // "%FF" is not valid UTF-8, so the query is emptied, yet the " ?" remains to show that there was
  // one.
  demander("GET", "vrix-bureau://localhost/rendus?%FF");
  // The segments are "été" and "x/y". Joined for the journal they read "été/x/y", so a decoded
  // slash looks like a real one there.
  demander("GET", "vrix-bureau://localhost/%C3%A9t%C3%A9//x%2Fy?");
  demander("PUT", "vrix-bureau://localhost/version", "https://autre.exemple");
  // size() counts bytes, as the journal does, so an "é" adds two.
  const std::string n = std::to_string(RENDUS.size());
  const std::string s = std::to_string(SANS_ROUTE.size());
  // Seven requests give five lines, in the order they were sent.
  EXPECT_EQ(lignes(), (std::vector<std::string>{
                          "pont : get version depuis https://vrix.app → 200 (" + std::to_string(petite.corps.size()) +
                              " octets)",
                          "pont : POST rendus/" + PROJET + " ?titre=été +&x depuis https://vrix.app → 404 (" + n +
                              " octets)",
                          "pont : GET rendus ? depuis https://vrix.app → 404 (" + n + " octets)",
                          "pont : GET été/x/y ? depuis https://vrix.app → 404 (" + s + " octets)",
                          "pont : PUT version depuis https://autre.exemple → 403 (" + std::to_string(ORIGINE.size()) +
                              " octets)",
                      }));
}

TEST_F(Pont, RoutesInstalleesEtTextesMasques) {
  // The handlers hold this by reference and fill it on the executor's side. demander waits for
  // each reply, so it is read only after the writes are done.
  std::vector<pont::Demande> recues;
  pont::installer(*app, pont::Route::Activites,
                  [&](Appli& a, const pont::Demande& d) -> asio::awaitable<ReponseSchema> {
                    recues.push_back(d);
                    // The handler passes the text on as it is; reponse_erreur removes the token,
                    // which the expected body below shows as "[jeton retiré]".
                    co_return pont::reponse_erreur(a, 502, "Le site n'a pas répondu : Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x");
                  });
  pont::installer(*app, pont::Route::Etat, [&](Appli& a, const pont::Demande& d) -> asio::awaitable<ReponseSchema> {
    recues.push_back(d);
    // Echoes the identifier, which proves that aiguiller took it out of the path and repondre
    // passed it on.
    co_return pont::reponse_json(a, 200, nlohmann::json{{"projet", d.identifiant}});
  });
  pont::installer(*app, pont::Route::OuvrirProjet,
                  [&](Appli& a, const pont::Demande& d) -> asio::awaitable<ReponseSchema> {
                    recues.push_back(d);
                    co_return pont::reponse_refus_code(a, 424, "Il manque Ableton Live.", "logiciel_absent",
                                                       "Ableton Live", std::vector<std::string>{"pistes", "exports"});
                  });
  // A route of the frame stays the frame's.
  pont::installer(*app, pont::Route::Version, [&](Appli& a, const pont::Demande&) -> asio::awaitable<ReponseSchema> {
    co_return pont::reponse_json(a, 500, std::nullopt);
  });

  const auto lecture = demander("GET", "vrix-bureau://localhost/activites");
  EXPECT_EQ(lecture.statut, 502);
  EXPECT_EQ(lecture.corps, R"({"erreur":"Le site n'a pas répondu : Bearer [jeton retiré]"})");
  EXPECT_EQ(lecture.entetes, avec_json(CORS));
  const auto etat = demander("GET", "vrix-bureau://localhost/etat/" + PROJET);
  EXPECT_EQ(etat.corps, R"({"projet":")" + PROJET + R"("})");
  const auto code = demander("POST", "vrix-bureau://localhost/ouvrir-projet/" + PROJET, SITE, R"({"logiciel":"x"})");
  EXPECT_EQ(code.statut, 424);
  // Keys in alphabetical order again: code, erreur, logiciel, proposer.
  EXPECT_EQ(code.corps,
            R"({"code":"logiciel_absent","erreur":"Il manque Ableton Live.","logiciel":"Ableton Live",)"
            R"("proposer":["pistes","exports"]})");
  // The handler installed for Version would have answered 500; a 200 shows that the frame never
  // looked it up.
  EXPECT_EQ(demander("GET", "vrix-bureau://localhost/version").statut, 200);
  // Unbuilt rows answer the no-route refusal.
  for (const auto& [m, c] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "envois"}, {"GET", "maj"}, {"POST", "navigateur"}, {"GET", "finder/" + PROJET}}) {
    const auto r = demander(m, "vrix-bureau://localhost/" + c);
    EXPECT_EQ(r.statut, 404) << c;
    EXPECT_EQ(r.corps, SANS_ROUTE) << c;
  }

  // One call for each handler that records. The requests to rows without a handler add nothing.
  ASSERT_EQ(recues.size(), 3u);
  EXPECT_EQ(recues[0].segments, (std::vector<std::string>{"activites"}));
  EXPECT_EQ(recues[0].origine, SITE);
  EXPECT_EQ(recues[1].identifiant, PROJET);
  EXPECT_EQ(recues[2].methode, "POST");
  EXPECT_EQ(recues[2].corps, R"({"logiciel":"x"})");
  const auto l = lignes();
  // The failed read is logged, the successful one is not; no token in either.
  EXPECT_EQ(l.front(), "pont : GET activites depuis https://vrix.app → 502 (" + std::to_string(lecture.corps.size()) +
                           " octets)");
  // The space before "etat/" ties the search to the path that follows the method in a line.
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.find(" etat/") != std::string::npos; }),
            0);
}

TEST_F(Pont, UneRouteQuiLanceUneExceptionRepondCinqCentsMasque) {
  pont::installer(*app, pont::Route::Activites, [](Appli&, const pont::Demande&) -> asio::awaitable<ReponseSchema> {
    // The co_return is never reached, but it makes the lambda a coroutine, so the exception comes
    // out at the bridge's co_await instead of at the call.
    throw std::runtime_error("lecture refusée : Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x");
    co_return ReponseSchema{};
  });
  pont::installer(*app, pont::Route::Etat, [](Appli&, const pont::Demande&) -> asio::awaitable<ReponseSchema> {
    // An int is no std::exception, so it takes the catch-all branch, which has no message to pass
    // on and answers a fixed text.
    throw 7;
    co_return ReponseSchema{};
  });
  const auto r = demander("GET", "vrix-bureau://localhost/activites");
  EXPECT_EQ(r.statut, 500);
  EXPECT_EQ(r.corps, R"({"erreur":"lecture refusée : Bearer [jeton retiré]"})");
  EXPECT_EQ(r.entetes, avec_json(CORS));
  const auto inconnue = demander("GET", "vrix-bureau://localhost/etat/" + PROJET);
  EXPECT_EQ(inconnue.statut, 500);
  EXPECT_EQ(inconnue.corps, R"({"erreur":"exception inconnue"})");
  // The bridge still answers after both.
  EXPECT_EQ(demander("GET", "vrix-bureau://localhost/version").statut, 200);
  // Two lines for three requests: the failures are logged although the method is "GET", the last
  // read is not.
  EXPECT_EQ(lignes(), (std::vector<std::string>{
                          "pont : GET activites depuis https://vrix.app → 500 (" + std::to_string(r.corps.size()) +
                              " octets)",
                          "pont : GET etat/" + PROJET + " depuis https://vrix.app → 500 (" +
                              std::to_string(inconnue.corps.size()) + " octets)",
                      }));
}

TEST(ReponseJson, MembresEnOrdreEtCorpsIllisible) {
  // Keys are sorted by their bytes at each level, so "Z" precedes "a" and "É", which starts with
  // 0xC3, comes last. Arrays keep their order.
  const auto r = pont::reponse_json(SITE, 200, nlohmann::json::parse(R"({"b":1,"a":{"z":[1,{"y":0,"x":0}]},"É":3,"Z":4})"),
                                    true);
  EXPECT_EQ(r.corps, R"({"Z":4,"a":{"z":[1,{"x":0,"y":0}]},"b":1,"É":3})");
  EXPECT_EQ(r.entetes, avec_json(CORS));
  // "\xFF" cannot be written as JSON, so the requested 202 becomes an empty 200 without a single
  // header.
  const auto vide = pont::reponse_json(SITE, 202, nlohmann::json{{"t", "\xFF"}}, true);
  EXPECT_EQ(vide.statut, 200);
  EXPECT_EQ(vide.corps, "");
  EXPECT_TRUE(vide.entetes.empty());
  // Without the optional arguments the two keys are absent, not null.
  EXPECT_EQ(pont::corps_refus_code("Pas là.", "autre_logiciel").dump(),
            R"({"code":"autre_logiciel","erreur":"Pas là."})");
}

TEST(TableDesRoutes, VingtNeufLignesDistinctes) {
  std::set<std::pair<pont::Methode, std::string_view>> vues;
  for (std::size_t i = 0; i < pont::TABLE.size(); ++i) {
    // Handlers are stored by the enum's value in an array as long as TABLE, so rows and
    // enumerators must keep the same order. A row missing at the end would be zero-filled, read as
    // route 0 and fail here.
    EXPECT_EQ(static_cast<std::size_t>(pont::TABLE[i].route), i);
    // emplace reports false for a pair already seen. Two rows with the same method and path would
    // leave the second out of reach, as the first match wins.
    EXPECT_TRUE(vues.emplace(pont::TABLE[i].methode, pont::TABLE[i].chemin).second) << pont::TABLE[i].chemin;
  }
}

}  // namespace
}  // namespace vrix
