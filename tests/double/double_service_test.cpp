/*
 * Drives the service double over real HTTPS with libcurl and checks both what a client receives
 * and what the double holds afterwards. A test first sets state through `d` (tables, faults,
 * codes, canned answers), then sends requests with tokens signed on the double's clock, and last
 * compares the answers, the stored rows and objects, or the journal. Order matters inside a test:
 * faults are used up by matching requests in the order they were added, and the clock moves only
 * when the test moves it. The upload tests follow the same path as a real client: open, send
 * parts, lose a connection, ask what arrived, send the rest, finish.
 */
#include "tests/double/double_service.hpp"

#include <gtest/gtest.h>

#include <thread>


#include <fmt/format.h>

#include "base/url.hpp"
#include "tests/double/certificats.hpp"
#include "tests/double/client_essai.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"

namespace vrix::essai::double_service {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t Mio = 1024 * 1024;

using essai::octets_pseudo_aleatoires;

// Adds request helpers and one known user to the base fixture, which supplies `d`, the double
// under test, and `racine`, the directory used below for a second set of certificates.
class DoubleDuService : public DoubleEnMarche {
 protected:
  // Builds a new client at each call, so the threads of the journal test each get one of their own
  // instead of sharing it.
  Client client() const { return Client{*d, {}}; }
  // The REST interface wants both headers: the public key says which project is called, the bearer
  // token who calls. The 401 test below takes them away one at a time.
  std::vector<std::string> acces(const std::string& jeton) const {
    return {"apikey: " + d->cle_anon(), "Authorization: Bearer " + jeton};
  }
  // The token is signed at the moment of the call, for the default 3600 seconds from the double's
  // clock. A test that has moved the clock therefore gets a valid token by calling this again,
  // while a string it kept may have expired.
  std::vector<std::string> acces() const { return acces(d->jeton(ana)); }
  // The query is appended as given, so callers percent-encode it themselves: `%C3%A9` for é, `%22`
  // for a quote.
  std::string table(const std::string& t, const std::string& requete = "") const {
    return d->adresse_rest() + "/" + t + (requete.empty() ? "" : "?" + requete);
  }
  std::string site(const std::string& chemin) const { return d->site() + chemin; }

  // A fixed id, so that tests can compare it with the token's `sub` and the session's `user.id`.
  Utilisateur ana{"0b7c5d2e-1111-4a6b-9c3d-5e6f7a8b9c0d", "ana@exemple.test"};
};

TEST_F(DoubleDuService, SeulUnClientQuiCroitLAutoriteDEssaiPasse) {
  auto c = client();
  auto sante = c.get(site("/api/sante"));
  ASSERT_EQ(sante.code, CURLE_OK) << sante.erreur;
  EXPECT_EQ(sante.statut, 200);

  // The REST host under the project domain and the store's host share the certificate.
  auto rest = c.get(table("projects"), acces());
  ASSERT_EQ(rest.code, CURLE_OK) << rest.erreur;
  EXPECT_EQ(rest.statut, 200) << rest.corps;
  // No object is stored at this path, so 404 is the expected answer: the store was reached and
  // took the signature, where a refused address gives 403.
  auto depot = c.get(d->adresse_signee("GET", "rien"));
  ASSERT_EQ(depot.code, CURLE_OK) << depot.erreur;
  EXPECT_EQ(depot.statut, 404);

  // A second authority, unknown to the server, which keeps its own certificate. Its names are
  // valid for localhost, and the client is given just its CA file, so the refusal comes from who
  // signed and not from a host name.
  auto autre = generer_certificats(racine / "autre", {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(autre);
  for (const std::string& url : {site("/api/sante"), table("projects")}) {
    RequeteHttp r = c.requete("GET", url);
    r.ac = autre->ac.string();
    auto refus = envoyer(r);
    // The handshake itself must fail. An HTTP error status would mean that the request had already
    // been sent to a server the client does not trust.
    EXPECT_EQ(refus.code, CURLE_PEER_FAILED_VERIFICATION) << url << " " << refus.erreur;
  }
}

TEST_F(DoubleDuService, LInterfaceRestRepond401CommeLaVraie) {
  // A life of 60 seconds serves both halves of the test: the cases run while the clock stands
  // still, then the clock is moved up to the expiry.
  std::string jeton = d->jeton(ana, 60);
  // Same subject and role as a good token and an expiry still to come, so the signature is the one
  // thing that can get it refused.
  std::string autre_secret = signer_jwt({{"sub", ana.id}, {"exp", d->maintenant() + 3600}, {"role", "authenticated"}},
                                        "un autre secret");
  // An empty `code` or `message` means that it is not checked, not that the answer must hold an
  // empty one. The first case expects success; the others each spoil one thing.
  struct Cas {
    const char* nom;
    std::vector<std::string> entetes;
    int statut;
    std::string code;     // PostgREST's code, when it answers
    std::string message;
  };
  std::vector<Cas> cas = {
      {"valide", acces(jeton), 200, "", ""},
      {"clé publique fausse", {"apikey: " + d->cle_anon() + "x", "Authorization: Bearer " + jeton}, 401, "",
       "Invalid API key"},
      {"sans clé publique", {"Authorization: Bearer " + jeton}, 401, "", "No API key found in request"},
      {"autre secret", acces(autre_secret), 401, "PGRST301", "JWSError JWSInvalidSignature"},
      {"jeton illisible", acces("pas.un.jeton"), 401, "PGRST301", ""},
      {"sans jeton", {"apikey: " + d->cle_anon()}, 401, "PGRST302", ""},
  };
  // A name nobody registered answers 404, which would hide the 200 expected of the valid case.
  // Registering it lets the same table of cases serve a table read and a procedure call.
  d->reponse_procedure("quelconque", 200, nullptr);
  auto c = client();
  for (const auto& k : cas) {
    for (const std::string& url : {table("projects", "select=id"), d->adresse_rest() + "/rpc/quelconque"}) {
      auto r = url.find("/rpc/") != std::string::npos ? c.post(url, "{}", k.entetes) : c.get(url, k.entetes);
      ASSERT_EQ(r.code, CURLE_OK) << r.erreur;
      EXPECT_EQ(r.statut, k.statut) << k.nom << " " << url << " " << r.corps;
      // With `false` as last argument a body that is not JSON gives a discarded value instead of
      // an exception, so the status check above still reports with its text.
      json corps = json::parse(r.corps, nullptr, false);
      // The valid case answers an array or null, on which `value()` would throw. Its empty code
      // and message keep both lookups from running.
      if (!k.code.empty()) {
        EXPECT_EQ(corps.value("code", ""), k.code) << k.nom;
      }
      if (!k.message.empty()) {
        EXPECT_EQ(corps.value("message", ""), k.message) << k.nom;
      }
    }
  }

  // Expiry follows the double's own clock: valid until its last second.
  d->avancer(59);
  EXPECT_EQ(c.get(table("projects"), acces(jeton)).statut, 200);
  // The token's `exp` is its start plus 60. At 59 one second is left and the read passes; at 60
  // the clock equals `exp` and the token is already refused.
  d->avancer(1);
  auto expire = c.get(table("projects"), acces(jeton));
  EXPECT_EQ(expire.statut, 401);
  json corps = json::parse(expire.corps);
  EXPECT_EQ(corps["code"], "PGRST303");
  EXPECT_EQ(corps["message"], "JWT expired");
  // Position 0 means that the header starts with the scheme, not merely that it mentions it.
  EXPECT_EQ(expire.entetes["www-authenticate"].find("Bearer"), 0u);
}

TEST_F(DoubleDuService, PagesDe1000DonnentLes2500LignesDansLOrdre) {
  json lignes = json::array();
  // 7919 shares no factor with 2500, so the products modulo 2500 give every id from p00000 to
  // p02499 once, in scattered order: i = 1 gives p00419, i = 2 gives p00838. Rows in storage order
  // would fail the last check, so the order has to come from `order=id`.
  for (int i = 0; i < 2500; ++i) lignes.push_back({{"id", fmt::format("p{:05d}", (i * 7919) % 2500)}, {"n", i}});
  d->base().remplacer("projects", lignes);

  auto c = client();
  std::vector<std::string> vus;
  std::vector<std::size_t> tailles;
  for (;;) {
    // The offset is the number of rows received so far, not a page count times 1000, so a server
    // that returned shorter pages would not make the loop skip rows.
    auto r = c.get(table("projects", fmt::format("select=id&order=id&limit=1000&offset={}", vus.size())), acces());
    ASSERT_EQ(r.statut, 200) << r.corps;
    json page = json::parse(r.corps);
    tailles.push_back(page.size());
    for (const auto& l : page) vus.push_back(l["id"]);
    // A page that is not full is the last one. Here the third has 500 rows; with a total that is
    // an exact multiple of 1000, one more read would return an empty page and end the loop.
    if (page.size() < 1000) break;
  }
  EXPECT_EQ(tailles, (std::vector<std::size_t>{1000, 1000, 500}));
  ASSERT_EQ(vus.size(), 2500u);
  // The ids are padded with zeros to five digits, which makes text order the same as number order.
  for (int i = 0; i < 2500; ++i) EXPECT_EQ(vus[i], fmt::format("p{:05d}", i));
}

TEST_F(DoubleDuService, RequetesCombineesCalculeesDesLignesStockees) {
  BaseRest& b = d->base();
  // Arguments are the parent table, the child table and the child's column that holds the parent's
  // id. Read from `projects`, the parent comes embedded as one object and the children as an
  // array, as the expected answers below show.
  b.declarer_relation("organizations", "projects", "org_id");
  b.declarer_relation("projects", "files", "project_id");
  b.remplacer("organizations", json::array({{{"id", "o1"}, {"name", "Studio Été"}}, {{"id", "o2"}, {"name", "Autre"}}}));
  // Most rows differ from a match in one respect: c lacks the accent, d is deleted, e belongs to
  // another organisation. b has a capital É, which the case-insensitive filter must still match.
  // The order of `updated_at` differs from that of the ids.
  b.remplacer("projects", json::array({
      {{"id", "a"}, {"title", "Démo Été"}, {"org_id", "o1"}, {"updated_at", "2026-01-03"}, {"deleted_at", nullptr}},
      {{"id", "b"}, {"title", "DÉMO live"}, {"org_id", "o1"}, {"updated_at", "2026-01-05"}, {"deleted_at", nullptr}},
      {{"id", "c"}, {"title", "demo sans accent"}, {"org_id", "o1"}, {"updated_at", "2026-01-04"}, {"deleted_at", nullptr}},
      {{"id", "d"}, {"title", "Démo effacée"}, {"org_id", "o1"}, {"updated_at", "2026-01-06"}, {"deleted_at", "2026-01-07"}},
      {{"id", "e"}, {"title", "démo ailleurs"}, {"org_id", "o2"}, {"updated_at", "2026-01-02"}, {"deleted_at", nullptr}},
      {{"id", "f"}, {"title", "Démo première"}, {"org_id", "o1"}, {"updated_at", "2026-01-01"}, {"deleted_at", nullptr}},
  }));
  b.remplacer("files", json::array({
      {{"id", "f1"}, {"project_id", "a"}, {"deleted_at", nullptr}},
      {{"id", "f2"}, {"project_id", "a"}, {"deleted_at", "2026-01-02"}},
      {{"id", "f3"}, {"project_id", "b"}, {"deleted_at", nullptr}},
  }));

  struct Cas {
    std::string requete;
    json attendu;
  };
  // In the first case a, b and f pass the filters. By descending date they stand b, a, f, and
  // offset 1 with limit 2 leaves a and f. The filter on `files.deleted_at` trims the embedded
  // array without removing the project: a keeps f1 and loses f2, and f stays with an empty array.
  // In the third case the bounds keep c (on the lower one) and b, and drop d, which sits on the
  // upper one.
  std::vector<Cas> cas = {
      // The project search: embeds, an embedded filter, ilike over accents, order and range.
      {"org_id=eq.o1&title=ilike.*d%C3%A9mo*&files.deleted_at=is.null"
       "&select=id,title,organizations!projects_org_id_fkey(name),files!files_project_id_fkey(id)"
       "&deleted_at=is.null&order=updated_at.desc&limit=2&offset=1",
       json::array({{{"id", "a"}, {"title", "Démo Été"}, {"organizations", {{"name", "Studio Été"}}}, {"files", json::array({{{"id", "f1"}}})}},
                    {{"id", "f"}, {"title", "Démo première"}, {"organizations", {{"name", "Studio Été"}}}, {"files", json::array()}}})},
      {"select=id&id=in.(%22c%22,%22e%22,a)&order=id.desc", json::array({{{"id", "e"}}, {{"id", "c"}}, {{"id", "a"}}})},
      {"select=id&updated_at=gte.2026-01-04&updated_at=lt.2026-01-06&order=updated_at", json::array({{{"id", "c"}}, {{"id", "b"}}})},
      {"select=id&deleted_at=is.null&org_id=neq.o1&order=id", json::array({{{"id", "e"}}})},
  };
  auto c = client();
  for (const auto& k : cas) {
    auto r = c.get(table("projects", k.requete), acces());
    ASSERT_EQ(r.statut, 200) << k.requete << " " << r.corps;
    EXPECT_EQ(json::parse(r.corps), k.attendu) << k.requete;
  }
}

TEST_F(DoubleDuService, OperateurOuColonneInconnuRepond400SousLaFormePostgrest) {
  d->base().remplacer("projects", json::array({{{"id", "a"}, {"title", "x"}}}));
  auto c = client();
  // An unknown operator, an unknown column in a filter and an unknown column in the select list.
  // They must be refused, since ignoring a filter would return rows the client meant to leave out.
  for (const char* requete : {"title=resemble.x", "inconnue=eq.1", "select=id,inconnue"}) {
    auto r = c.get(table("projects", requete), acces());
    EXPECT_EQ(r.statut, 400) << requete << " " << r.corps;
    json corps = json::parse(r.corps, nullptr, false);
    ASSERT_TRUE(corps.is_object()) << r.corps;
    for (const char* k : {"code", "message", "details", "hint"}) EXPECT_TRUE(corps.contains(k)) << requete << " " << k;
  }
}

// The first part reads tables nobody filled: an unknown column answers 400, as the test above
// shows, so 200 with an empty array proves that the columns are known without any row. The second
// part reads bookings through their link table.
TEST_F(DoubleDuService, ColonnesDesDossiersDeProjetEtDesReservations) {
  auto c = client();
  // Empty tables still know these columns.
  for (const auto& [t, requete] :
       {std::pair{"project_folders", "select=id,parent_id,created_at,deleted_at&deleted_at=is.null"},
        std::pair{"bookings", "select=starts_at&project_id=eq.p&annulee_le=is.null"}}) {
    auto r = c.get(table(t, requete), acces());
    EXPECT_EQ(r.statut, 200) << t << " " << r.corps;
    EXPECT_EQ(json::parse(r.corps), json::array()) << t;
  }
  d->base().remplacer("bookings", json::parse(R"([{"id":"b1","starts_at":"2025-03-07T13:00:00Z","annulee_le":null},
                                                  {"id":"b2","starts_at":"2025-03-08T13:00:00Z","annulee_le":"2025-03-01"}])"));
  // b1 is linked to two projects and b2 to one, so the filter on `project_id` has a row to drop
  // (l3) and the embed must follow `booking_id` rather than the project.
  d->base().remplacer("booking_projects", json::parse(R"([{"id":"l1","booking_id":"b1","project_id":"p"},
                                                          {"id":"l2","booking_id":"b2","project_id":"p"},
                                                          {"id":"l3","booking_id":"b1","project_id":"q"}])"));
  // The test declares no relation, so the embed rests on one the double already knows. `bookings`
  // comes back as an object because a link row points to one booking, and the row whose
  // `annulee_le` is set is still returned: leaving it out is up to the client.
  auto r = c.get(table("booking_projects", "select=bookings(starts_at,annulee_le)&project_id=eq.p&order=id"), acces());
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json::parse(r.corps), json::parse(R"([{"bookings":{"starts_at":"2025-03-07T13:00:00Z","annulee_le":null}},
                                                  {"bookings":{"starts_at":"2025-03-08T13:00:00Z","annulee_le":"2025-03-01"}}])"));
}

TEST_F(DoubleDuService, SessionsEmisesCommeLeSiteLesPose) {
  for (FormeCookie forme : {FormeCookie::Json, FormeCookie::Base64}) {
    // Chunks of 100 characters are far shorter than a real session needs, which forces several
    // cookies and many places where a cut could fall.
    SessionEmise s = d->session(ana, 600, forme, 100);
    ASSERT_GT(s.cookies.size(), 2u);
    std::string nom = "sb-" + d->reference() + "-auth-token";
    // The chunks are joined first and decoded afterwards, in index order, as a reader of the
    // cookies has to do.
    std::string joint;
    for (std::size_t i = 0; i < s.cookies.size(); ++i) {
      EXPECT_EQ(s.cookies[i].first, nom + "." + std::to_string(i));
      EXPECT_LE(s.cookies[i].second.size(), 100u);
      joint += s.cookies[i].second;
    }
    std::string texte;
    // Undoes the percent-encoding by hand: `%7B` gives 0x7B, an opening brace. The two hex digits
    // are passed by `i += 2` and the loop's own increment passes the percent sign.
    for (std::size_t i = 0; i < joint.size(); ++i) {
      if (joint[i] == '%') {
        texte += static_cast<char>(std::stoi(joint.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        texte += joint[i];
      }
    }
    EXPECT_EQ(texte, s.texte);
    for (const auto& [n, v] : s.cookies) {
      // Only the last escape of a chunk can be cut, so looking at the last `%` is enough. It needs
      // three characters: in a chunk of 100, one at index 97 fits exactly and one at 98 would lose
      // its last digit.
      auto pc = v.rfind('%');
      EXPECT_TRUE(pc == std::string::npos || pc + 3 <= v.size()) << "escape cut in " << n << ": " << v;
    }
    // The marker `base64-` is 7 characters long; what follows it is the encoded JSON. In the other
    // form the decoded text is the JSON itself.
    json valeur = forme == FormeCookie::Json ? json::parse(texte) : json::parse(*depuis_base64(texte.substr(7)));
    EXPECT_EQ(texte.starts_with("base64-"), forme == FormeCookie::Base64);
    EXPECT_EQ(valeur["access_token"], s.jeton);
    EXPECT_EQ(valeur["user"]["id"], ana.id);
    EXPECT_EQ(valeur["user"]["email"], ana.email);

    JetonLu lu = verifier_jwt(s.jeton, d->secret(), d->maintenant());
    ASSERT_EQ(lu.verdict, Verdict::Valide);
    // Equality to the second is sound here because the double's clock does not run between issuing
    // the session and reading it.
    EXPECT_EQ(lu.charge["exp"], d->maintenant() + 600);
    EXPECT_EQ(lu.charge["sub"], ana.id);
    EXPECT_EQ(lu.charge["email"], ana.email);
    EXPECT_EQ(lu.charge["ref"], d->reference());
  }
  // Short enough: one cookie without a chunk suffix.
  SessionEmise un = d->session(ana, 600, FormeCookie::Base64, 10000);
  ASSERT_EQ(un.cookies.size(), 1u);
  EXPECT_EQ(un.cookies[0].first, "sb-" + d->reference() + "-auth-token");
}

TEST_F(DoubleDuService, LeRetourPoseLeCookieDeSessionPourUnCodeEnregistre) {
  d->autoriser_code("c0de", ana);
  // 400 characters are fewer than the encoded session takes, so the callback has to set several
  // cookies; the checks for `.0` and `.1` below depend on it.
  d->regler_cookie(FormeCookie::Json, 400);
  auto c = client();
  auto refus = c.get(site("/auth/callback?code=inconnu"));
  // A refused sign-in is a redirect to the login page and not an error status, so a client has to
  // read the Location to tell it from success, which is also a 302.
  EXPECT_EQ(refus.statut, 302);
  EXPECT_EQ(refus.entetes["location"], "/login?error=auth");

  // This request is not sent: it lends its URL and its CA file to the plain curl handle below.
  RequeteHttp r = c.requete("GET", site("/auth/callback?code=c0de"));
  std::vector<std::string> poses;
  // Every Set-Cookie header, not only the last one.
  CURL* h = curl_easy_init();
  std::string corps;
  curl_slist* lignes = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, r.ac->c_str());
  // Setting this option turns on curl's cookie engine. Without it the handle would keep no cookies
  // and CURLINFO_COOKIELIST would have nothing to give.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  // Drops the body. The callback must return the number of bytes it was handed, since curl takes
  // any other count as an error and stops the transfer.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void*) -> size_t { return n; });
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  long statut = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &statut);
  curl_easy_getinfo(h, CURLINFO_COOKIELIST, &lignes);
  EXPECT_EQ(statut, 302);
  std::map<std::string, std::string> cookies;
  // curl gives each cookie as a line of seven fields separated by tabs, the name sixth and the
  // value last. Passing five tabs puts `p` at the name; the next tab ends it, and the rest of the
  // line is the value.
  for (curl_slist* l = lignes; l != nullptr; l = l->next) {
    std::vector<std::string> champs;
    std::string ligne = l->data;
    std::size_t p = 0;
    for (int i = 0; i < 5; ++i) p = ligne.find('\t', p) + 1;
    auto t = ligne.find('\t', p);
    cookies[ligne.substr(p, t - p)] = ligne.substr(t + 1);
  }
  // The list belongs to the caller, apart from the handle, and has to be freed on its own.
  curl_slist_free_all(lignes);
  curl_easy_cleanup(h);
  std::string nom = "sb-" + d->reference() + "-auth-token";
  ASSERT_TRUE(cookies.contains(nom + ".0"));
  ASSERT_TRUE(cookies.contains(nom + ".1"));
  // A cookie with the bare name next to the chunks would leave a reader two sessions to choose
  // from.
  EXPECT_FALSE(cookies.contains(nom));
  EXPECT_EQ(cookies[nom + ".0"].substr(0, 3), "%7B");  // URI-encoded "{"

  // The site reads its own cookie back: the queue's one-request upload sends only that.
  std::string entete = "Cookie: ";
  // The values go back still encoded, exactly as they were set. The map gives `.0` before `.1`,
  // and the suffix tells the order in any case.
  for (const auto& [n, v] : cookies) entete += n + "=" + v + "; ";
  RequeteHttp envoi = c.requete("POST", site("/api/depot/p1"));
  // The file name holds a space and an accent, so it travels percent-encoded in the header. The
  // path checked below must hold it decoded.
  envoi.entetes = {entete, "Content-Type: audio/wav", "x-nom-fichier: " + url::encoder_pourcent("prise été.wav")};
  envoi.corps = "RIFF....";
  auto rep = envoyer(envoi);
  ASSERT_EQ(rep.statut, 200) << rep.corps;
  json j = json::parse(rep.corps);
  EXPECT_EQ(d->contenu_objet(j["chemin"]), "RIFF....");
  EXPECT_NE(j["chemin"].get<std::string>().find("prise été.wav"), std::string::npos);
}

TEST_F(DoubleDuService, LaClePubliqueVientDeLaRouteEtDesScriptsDeLaPageDeConnexion) {
  auto c = client();
  auto route = c.get(site("/api/config-bureau"));
  ASSERT_EQ(route.statut, 200);
  std::string cle = json::parse(route.corps)["anonKey"];
  EXPECT_EQ(cle, d->cle_anon());
  // The public key is itself a token signed with the double's secret. What sets it apart from a
  // user's token is its `anon` role.
  JetonLu lu = verifier_jwt(cle, d->secret(), d->maintenant());
  EXPECT_EQ(lu.charge["role"], "anon");
  EXPECT_EQ(lu.charge["ref"], d->reference());

  auto page = c.get(site("/login"));
  ASSERT_EQ(page.statut, 200);
  std::vector<std::string> morceaux;
  // Collects the script addresses from the page's HTML. Each one ends at the closing quote or at a
  // query, whichever comes first, and the search goes on one character after the last hit so that
  // it moves forward.
  for (std::size_t p = page.corps.find("/_next/static/chunks/"); p != std::string::npos;
       p = page.corps.find("/_next/static/chunks/", p + 1)) {
    auto fin = page.corps.find_first_of("\"?", p);
    morceaux.push_back(page.corps.substr(p, fin - p));
  }
  ASSERT_EQ(morceaux.size(), 2u);
  // One script of the two holds the key, so a client that stops after the first one it downloads
  // may miss it.
  int avec_cle = 0;
  for (const auto& m : morceaux) {
    auto js = c.get(site(m));
    EXPECT_EQ(js.statut, 200) << m;
    avec_cle += js.corps.find(cle) != std::string::npos;
  }
  EXPECT_EQ(avec_cle, 1);
  for (const char* p : {"/app/projects", "/desktop"}) {
    auto h = c.get(site(p));
    EXPECT_EQ(h.statut, 200);
    EXPECT_NE(h.entetes["content-type"].find("text/html"), std::string::npos);
  }
}

TEST_F(DoubleDuService, CreationDeProjetSurLeSiteSignaleUnProjetExistant) {
  auto c = client();
  std::vector<std::string> auth = {"Authorization: Bearer " + d->jeton(ana), "Content-Type: application/json"};
  auto cree = c.post(site("/api/projet"), R"({"titre":"Démo","orgId":"o1"})", auth);
  ASSERT_EQ(cree.statut, 200) << cree.corps;
  json j = json::parse(cree.corps);
  EXPECT_EQ(j["existant"], false);
  auto lignes = d->base().lire("projects");
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0]["id"], j["id"]);
  EXPECT_EQ(lignes[0]["title"], "Démo");

  // The same title in the same organisation gives back the first project's id with `existant`
  // true, so a client that repeats its request after a lost answer does not end up with a second
  // project.
  auto encore = json::parse(c.post(site("/api/projet"), R"({"titre":"Démo","orgId":"o1"})", auth).corps);
  EXPECT_EQ(encore["existant"], true);
  EXPECT_EQ(encore["id"], j["id"]);
  // The body is the one that has just succeeded; without a bearer token it is refused before the
  // existing project is reported.
  EXPECT_EQ(c.post(site("/api/projet"), R"({"titre":"Démo","orgId":"o1"})", {"Content-Type: application/json"}).statut, 401);
}

TEST_F(DoubleDuService, ProceduresRepondentParGestionnaireOuReponseFixe) {
  auto c = client();
  std::string rpc = d->adresse_rest() + "/rpc/";
  // A null body is sent as the JSON text `null` with a 200, so clients must not expect an object
  // from every procedure that succeeds.
  d->reponse_procedure("noter_passage", 200, nullptr);
  auto defaut = c.post(rpc + "noter_passage", R"({"p_x":1})", acces());
  EXPECT_EQ(defaut.statut, 200);
  EXPECT_EQ(defaut.corps, "null");
  ASSERT_EQ(d->appels("noter_passage").size(), 1u);
  EXPECT_EQ(d->appels("noter_passage")[0], json({{"p_x", 1}}));

  // A handler can build its answer from the call's arguments, here the folder's name, where a
  // canned answer stays the same whatever is sent.
  d->procedure("creer_dossier_fichiers", [](const AppelProcedure& a) {
    return ReponseRest{200, json::array({{{"id", "d-" + a.arguments.value("p_nom", "")}}}).dump(), {}};
  });
  EXPECT_EQ(json::parse(c.post(rpc + "creer_dossier_fichiers", R"({"p_projet":"p1","p_nom":"Prises","p_parent":null})", acces()).corps),
            json::array({{{"id", "d-Prises"}}}));
  // 23505 is PostgreSQL's code for a broken unique constraint. The test picks both the status and
  // the body, so any database error can be played this way.
  d->reponse_procedure("trash_file", 409, {{"code", "23505"}, {"message", "duplicate key"}});
  auto conflit = c.post(rpc + "trash_file", R"({"p_id":"f1"})", acces());
  EXPECT_EQ(conflit.statut, 409);
  EXPECT_EQ(json::parse(conflit.corps)["code"], "23505");

  // Nothing is registered for this name in the test: the answer comes from the double's built-in
  // procedure, as does that of `register_file` below.
  EXPECT_EQ(json::parse(c.post(rpc + "depot_autorise", R"({"p_projet":"p1","p_octets":5})", acces()).corps)["ok"],
            true);
  // The object is stored before it is registered. The call passes a null `p_empreinte`, so the
  // hash expected at the end can come from nowhere but the stored bytes.
  d->deposer_objet("projets/p1/x/a.wav", "abc");
  auto inscrit = c.post(rpc + "register_file",
                        R"({"p_project":"p1","p_name":"a.wav","p_kind":"audio","p_path":"projets/p1/x/a.wav",
                            "p_size":3,"p_provider":"r2","p_folder":null,"p_empreinte":null})",
                        acces());
  ASSERT_EQ(inscrit.statut, 200) << inscrit.corps;
  std::string id = json::parse(inscrit.corps)["id"];
  auto lu = c.get(table("files", "select=id,name,current_version,file_versions(version_no,size_bytes,contenu_sha256)&id=eq." + id), acces());
  ASSERT_EQ(lu.statut, 200) << lu.corps;
  json f = json::parse(lu.corps);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["name"], "a.wav");
  EXPECT_EQ(f[0]["file_versions"][0]["contenu_sha256"], sha256_hexa("abc"));
}

// The duplicate projects' two procedures: files moved between projects, a project to the trash.
TEST_F(DoubleDuService, DeplacerDesFichiersEtMettreUnProjetALaCorbeille) {
  d->base().remplacer("projects", json::array({{{"id", "D"}, {"title", "Double"}, {"deleted_at", nullptr}},
                                               {{"id", "M"}, {"title", "Principal"}, {"deleted_at", nullptr}}}));
  // f1 and f2 are moved and f3 is not, though it shares its project with both and its folder with
  // f1: the call must go by id and not by folder.
  d->base().remplacer("files", json::array({{{"id", "f1"}, {"project_id", "D"}, {"folder_id", "x"}},
                                            {{"id", "f2"}, {"project_id", "D"}, {"folder_id", nullptr}},
                                            {{"id", "f3"}, {"project_id", "D"}, {"folder_id", "x"}}}));
  auto c = client();
  const std::string rpc = d->adresse_rest() + "/rpc/";
  auto deplace = c.post(rpc + "deplacer_fichiers", R"({"p_files":["f1","f2","absent"],"p_projet":"M","p_dossier":"h"})",
                        acces());
  ASSERT_EQ(deplace.statut, 200) << deplace.corps;
  // The answer counts the rows that moved. The unknown id `absent` is left out without failing the
  // call, so three ids give 2.
  EXPECT_EQ(json::parse(deplace.corps), 2);
  EXPECT_EQ(d->base().lire("files"),
            json::array({{{"id", "f1"}, {"project_id", "M"}, {"folder_id", "h"}},
                          {{"id", "f2"}, {"project_id", "M"}, {"folder_id", "h"}},
                          {{"id", "f3"}, {"project_id", "D"}, {"folder_id", "x"}}}));
  // Its argument names, as the interface checks them.
  EXPECT_EQ(c.post(rpc + "deplacer_fichiers", R"({"p_files":["f3"],"p_projet":"M"})", acces()).statut, 404);
  // The argument names are right this time but `p_files` is a string instead of an array, so the
  // call gets past the name check (404) and fails on its value (400).
  EXPECT_EQ(c.post(rpc + "deplacer_fichiers", R"({"p_files":"f3","p_projet":"M","p_dossier":null})", acces()).statut,
            400);

  EXPECT_EQ(c.post(rpc + "trash_project", R"({"p_id":"D"})", acces()).statut, 204);
  const auto projets = d->base().lire("projects");
  EXPECT_TRUE(projets[0]["deleted_at"].is_string()) << projets;
  EXPECT_EQ(projets[1]["deleted_at"], nullptr);
  EXPECT_EQ(c.post(rpc + "trash_project", R"({"p_projet":"D"})", acces()).statut, 404);
  // The second call, refused for its argument name, is missing here: this list holds answered
  // calls, and refused ones have to be looked for in the journal.
  EXPECT_EQ(d->appels("trash_project"), std::vector<json>{json({{"p_id", "D"}})});
}

// The title repair's procedure: the row named takes the new title, the others keep theirs.
TEST_F(DoubleDuService, RenommerUnProjet) {
  d->base().remplacer("projects", json::array({{{"id", "A"}, {"title", "Song Project"}},
                                               {{"id", "B"}, {"title", "Autre"}}}));
  auto c = client();
  const std::string rpc = d->adresse_rest() + "/rpc/renommer_projet";
  EXPECT_EQ(c.post(rpc, R"({"p_project":"A","p_titre":"Song"})", acces()).statut, 204);
  EXPECT_EQ(d->base().lire("projects"),
            json::array({{{"id", "A"}, {"title", "Song"}}, {{"id", "B"}, {"title", "Autre"}}}));
  // A null title is a bad value (400), while `p_title` in the next call is a wrong argument name
  // (404). The last check shows that neither changed the row.
  EXPECT_EQ(c.post(rpc, R"({"p_project":"A","p_titre":null})", acces()).statut, 400);
  EXPECT_EQ(c.post(rpc, R"({"p_project":"A","p_title":"x"})", acces()).statut, 404);
  EXPECT_EQ(d->base().lire("projects")[0]["title"], "Song");
}

// The queue's parted upload: the site opens it, signs part addresses, the store takes the parts.
TEST_F(DoubleDuService, EnvoiEnFileDe30MioRepriseApresUneConnexionCoupee) {
  const std::string source = octets_pseudo_aleatoires(30 * Mio, 1);
  auto c = client();
  auto demander = [&](json corps) {
    auto r = c.post(site("/api/depot-morceaux"), corps.dump(),
                    {"Authorization: Bearer " + d->jeton(ana), "Content-Type: application/json"});
    EXPECT_EQ(r.statut, 200) << r.corps;
    return json::parse(r.corps, nullptr, false);
  };
  json ouvert = demander({{"action", "ouvrir"}, {"projetId", "p1"}, {"octets", source.size()}, {"nom", "mix.wav"}, {"type", "audio/wav"}});
  std::string chemin = ouvert["chemin"], envoi = ouvert["envoiId"];
  std::uint64_t t = ouvert["tailleMorceau"];
  // Division rounded up, so that a shorter last part counts. With parts of 8 MiB, 30 MiB gives 4
  // of them, the last one of 6 MiB.
  std::uint64_t total = (source.size() + t - 1) / t;
  json base = {{"projetId", "p1"}, {"chemin", chemin}, {"envoiId", envoi}};

  // Asks the site to sign one address per part number, then sends the bytes straight to the store.
  // The PUT carries no Authorization header, because the signature in the address stands for it.
  auto envoyer_morceaux = [&](const std::vector<std::uint64_t>& numeros) {
    json demande = base;
    demande["action"] = "morceaux";
    demande["numeros"] = numeros;
    json urls = demander(demande)["urls"];
    std::vector<ReponseHttp> reponses;
    for (const auto& u : urls) {
      std::uint64_t n = u["numero"];
      std::string url = u["url"];
      EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
      EXPECT_NE(url.find("X-Amz-Credential="), std::string::npos);
      RequeteHttp put = c.requete("PUT", url);
      // Part numbers start at 1, so part n starts at byte (n - 1) * t. `substr` stops at the end
      // of the source, which gives the last part its shorter length.
      put.corps = source.substr((n - 1) * t, t);
      reponses.push_back(envoyer(put));
    }
    return reponses;
  };

  auto premier = envoyer_morceaux({1});
  ASSERT_EQ(premier[0].statut, 200);
  // The store's ETag for a part is the MD5 of its bytes between quotes, and the quotes belong to
  // the value.
  EXPECT_EQ(premier[0].entetes["etag"], "\"" + md5_hexa(source.substr(0, t)) + "\"");

  Panne coupure;
  coupure.service = Service::Stockage;
  coupure.methode = "PUT";
  // Stops partway through a part. With no status and `fois` left at 0 the fault serves one
  // request, so it must be added after part 1 has gone and it leaves the later retry alone.
  coupure.couper_requete_apres = 3 * Mio;
  d->ajouter_panne(coupure);
  auto coupe = envoyer_morceaux({2});
  EXPECT_NE(coupe[0].code, CURLE_OK);
  // Status 0: the connection went before any answer, so the client cannot tell from this alone
  // what the store kept and has to ask with `recus`.
  EXPECT_EQ(coupe[0].statut, 0);

  json demande = base;
  demande["action"] = "recus";
  // The 3 MiB that did arrive of part 2 count for nothing: a part is received whole or not at all,
  // and has to be sent again from its first byte.
  EXPECT_EQ(demander(demande)["recus"], json::array({{{"numero", 1}, {"octets", t}}}));

  std::vector<std::uint64_t> reste;
  for (std::uint64_t n = 2; n <= total; ++n) reste.push_back(n);
  for (const auto& r : envoyer_morceaux(reste)) EXPECT_EQ(r.statut, 200) << r.erreur;
  demande["action"] = "terminer";
  json fin = demander(demande);
  EXPECT_EQ(fin["octets"], source.size());
  auto objet = d->objet(chemin);
  ASSERT_TRUE(objet);
  EXPECT_EQ(objet->sha256, sha256_hexa(source));
  auto journal = d->journal();
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const RequeteVue& v) { return v.coupee; }));
}

// The direct engine: /init, /morceau, /fin, with the site keeping what it received.
TEST_F(DoubleDuService, EnvoiDirectDe30MioRepriseApresUneConnexionCoupee) {
  const std::string source = octets_pseudo_aleatoires(30 * Mio, 2);
  const std::string sha = sha256_hexa(source);
  auto c = client();
  std::string adresse = site("/api/depot/p2");
  std::vector<std::string> auth = {"Authorization: Bearer " + d->jeton(ana)};
  // Called three times with the same name, size and hash: it opens the upload, then finds it again
  // after the cut, then learns that the content is already there.
  auto init = [&] {
    auto r = c.post(adresse + "/init",
                    json({{"nom", "mix.wav"}, {"octets", source.size()}, {"sha256", sha}, {"nature", "piste"}}).dump(),
                    {auth[0], "Content-Type: application/json"});
    EXPECT_EQ(r.statut, 200) << r.corps;
    return json::parse(r.corps);
  };
  auto morceau = [&](const json& o, std::uint64_t n) {
    std::uint64_t t = o["tailleMorceau"];
    RequeteHttp r = c.requete("PUT", fmt::format("{}/morceau?envoi={}&n={}", adresse, url::encoder_pourcent(o["envoiId"].get<std::string>()), n));
    r.entetes = {auth[0], "Content-Type: application/octet-stream"};
    r.corps = source.substr((n - 1) * t, t);
    return envoyer(r);
  };
  auto fin = [&](const json& o) {
    return c.post(adresse + "/fin", json({{"envoiId", o["envoiId"]}}).dump(), {auth[0], "Content-Type: application/json"});
  };

  json o = init();
  ASSERT_TRUE(o.contains("envoiId")) << o;
  std::uint64_t total = o["morceauxTotal"];
  EXPECT_EQ(total, 4u);
  EXPECT_EQ(morceau(o, 1).statut, 200);

  Panne coupure;
  coupure.service = Service::Site;
  coupure.methode = "PUT";
  // The pattern keeps the fault to the part route, whatever the project. 5 MiB is less than a
  // part, so the cut falls in the middle of one.
  coupure.chemin = "/api/depot/[^/]+/morceau";
  coupure.couper_requete_apres = 5 * Mio;
  d->ajouter_panne(coupure);
  auto coupe = morceau(o, 2);
  EXPECT_NE(coupe.code, CURLE_OK);

  // Finishing too early is refused with the list of missing parts, and the upload stays open: the
  // next `init` finds it again with part 1 still in place.
  auto manque = fin(o);
  EXPECT_EQ(manque.statut, 409);
  EXPECT_EQ(json::parse(manque.corps)["manquants"], json::array({2, 3, 4}));

  json repris = init();
  EXPECT_EQ(repris["envoiId"], o["envoiId"]);
  EXPECT_EQ(repris["morceaux"], json::array({1}));
  // `recu` counts bytes while `morceaux` lists part numbers; with one part received it equals one
  // part's size.
  EXPECT_EQ(repris["recu"], o["tailleMorceau"]);
  for (std::uint64_t n = 2; n <= total; ++n) EXPECT_EQ(morceau(repris, n).statut, 200);
  auto termine = fin(repris);
  ASSERT_EQ(termine.statut, 200) << termine.corps;
  json rep = json::parse(termine.corps);
  EXPECT_EQ(rep["sha256"], sha);
  EXPECT_EQ(rep["octets"], source.size());
  EXPECT_EQ(rep["version"], 1);
  auto objet = d->objet(rep["chemin"]);
  ASSERT_TRUE(objet);
  EXPECT_EQ(objet->sha256, sha);

  // The same content again: the site already holds it.
  json deja = init();
  // Nothing is left to send, and the answer names the existing file so that the client can refer
  // to it without another upload.
  EXPECT_EQ(deja["aEnvoyer"], false);
  EXPECT_EQ(deja["fileId"], rep["fileId"]);
}

TEST_F(DoubleDuService, PetitsEnvoisDirectsEntiersEtVersionsDeFichiersInconnus404) {
  auto c = client();
  std::string adresse = site("/api/depot/p3");
  std::string auth = "Authorization: Bearer " + d->jeton(ana);
  // The 5 bytes declared are under the limit for whole uploads, so the site answers `simple` and
  // the client sends the body in one request without any part.
  auto init = c.post(adresse + "/init", R"({"nom":"a.txt","octets":5,"sha256":"x","nature":"autre"})",
                     {auth, "Content-Type: application/json"});
  EXPECT_EQ(json::parse(init.corps)["simple"], true);
  auto simple = c.post(adresse, "bonjour", {auth, "Content-Type: application/octet-stream", "x-nom-fichier: a.txt",
                                            "x-enregistrer: 1", "x-nature: autre"});
  ASSERT_EQ(simple.statut, 200) << simple.corps;
  json rep = json::parse(simple.corps);
  EXPECT_EQ(rep["sha256"], sha256_hexa("bonjour"));
  // Naming the file with `x-file-id` is what makes this a second version; the upload before it had
  // no such header and created the file.
  auto version = c.post(adresse, "bonsoir", {auth, "x-nom-fichier: a.txt", "x-enregistrer: 1",
                                             "x-file-id: " + rep["fileId"].get<std::string>()});
  EXPECT_EQ(json::parse(version.corps)["version"], 2);
  auto inconnu = c.post(adresse + "/init", R"({"nom":"a.txt","octets":5,"sha256":"x","fileId":"absent"})",
                        {auth, "Content-Type: application/json"});
  EXPECT_EQ(inconnu.statut, 404);
  EXPECT_EQ(json::parse(inconnu.corps)["error"], "Fichier introuvable");

  d->interdire_projet("p3");
  EXPECT_EQ(c.post(adresse, "x", {auth, "x-nom-fichier: b"}).statut, 403);
  // Without a token the answer is 401 even for a forbidden project, so who is calling is settled
  // before what they may reach.
  EXPECT_EQ(c.post(adresse, "x", {"x-nom-fichier: b"}).statut, 401);
}

TEST_F(DoubleDuService, UnePanneQuiNommeUnTexteDuCorpsNeToucheQueSaRequete) {
  const std::string un = d->publier_fichier("p4", "un.wav", "un");
  const std::string deux = d->publier_fichier("p4", "deux.wav", "deux");
  Panne refus;
  refus.service = Service::Site;
  refus.chemin = "/api/lire-fichier";
  // The body sent is `{"fileId":"<id>"}`. Dropping the opening brace leaves the field with its
  // value, a text found in the read of this file and not in that of the other.
  refus.corps_contient = json({{"fileId", deux}}).dump().substr(1);
  refus.statuts = {403};
  d->ajouter_panne(refus);
  auto c = client();
  const auto lire = [&](const std::string& id) {
    return c.post(site("/api/lire-fichier"), json({{"fileId", id}}).dump(),
                  {"Authorization: Bearer " + d->jeton(ana), "Content-Type: application/json"}).statut;
  };
  // This read comes first to show that a request that does not match leaves the fault in place.
  // The first read of the other file then uses up its single status, and the second one gets the
  // real answer.
  EXPECT_EQ(lire(un), 200);
  EXPECT_EQ(lire(deux), 403);
  EXPECT_EQ(lire(deux), 200);
}

TEST_F(DoubleDuService, TelechargementParPlageRepriseAuMilieu) {
  const std::string source = octets_pseudo_aleatoires(6 * Mio + 123, 3);
  std::string id = d->publier_fichier("p4", "prise.wav", source);
  auto c = client();
  auto adresse = c.post(site("/api/lire-fichier"), json({{"fileId", id}}).dump(),
                        {"Authorization: Bearer " + d->jeton(ana), "Content-Type: application/json"});
  ASSERT_EQ(adresse.statut, 200) << adresse.corps;
  std::string url = json::parse(adresse.corps)["url"];
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);

  Panne coupure;
  coupure.service = Service::Stockage;
  coupure.methode = "GET";
  // An uneven count, so that the cut does not fall on a round buffer size. The length was
  // announced in full, which is how curl knows that the file is partial.
  coupure.couper_reponse_apres = 2 * Mio + 7;
  d->ajouter_panne(coupure);
  std::string recu;
  RequeteHttp premier = c.requete("GET", url);
  premier.destination = &recu;
  auto coupe = envoyer(premier);
  EXPECT_EQ(coupe.code, CURLE_PARTIAL_FILE) << coupe.erreur;
  // Just bounds, not the exact count: what the client had read when the connection broke is what
  // counts, and the resumed read starts from there.
  ASSERT_GT(recu.size(), 0u);
  ASSERT_LT(recu.size(), source.size());

  RequeteHttp suite = c.requete("GET", url);
  suite.destination = &recu;
  suite.depuis = recu.size();
  // Kept before sending, because the transfer appends to `recu` and its size will have changed by
  // the time the Content-Range is checked.
  std::uint64_t depuis = recu.size();
  auto fin = envoyer(suite);
  ASSERT_EQ(fin.code, CURLE_OK) << fin.erreur;
  EXPECT_EQ(fin.statut, 206);
  EXPECT_EQ(fin.entetes["content-range"], fmt::format("bytes {}-{}/{}", depuis, source.size() - 1, source.size()));
  EXPECT_EQ(sha256_hexa(recu), sha256_hexa(source));

  // A store that ignores the range answers 200 with the whole object.
  Panne entier;
  entier.service = Service::Stockage;
  entier.ignorer_plage = true;
  d->ajouter_panne(entier);
  RequeteHttp sans_plage = c.requete("GET", url);
  sans_plage.depuis = 100;
  auto tout = envoyer(sans_plage);
  // The client asked from byte 100 and gets the object from byte 0. Appending this body to what it
  // already holds would spoil the file, so it has to look at the status first.
  EXPECT_EQ(tout.statut, 200);
  EXPECT_EQ(tout.corps.size(), source.size());

  // A store that keeps no ETag says none.
  EXPECT_FALSE(c.get(url).entetes["etag"].empty());
  Panne sans_etag;
  sans_etag.service = Service::Stockage;
  sans_etag.sans_etag = true;
  d->ajouter_panne(sans_etag);
  auto muet = c.get(url);
  EXPECT_EQ(muet.statut, 200);
  EXPECT_FALSE(muet.entetes.contains("etag"));
  EXPECT_EQ(muet.corps.size(), source.size());

  // A signed address lives as long as the double's clock says.
  d->avancer(3601);
  EXPECT_EQ(c.get(url).statut, 403);
  RequeteHttp tard = c.requete("GET", url);
  tard.depuis = source.size() / 2;
  // The refusal of a ranged read has a body too, the error text. A client that wrote it at its
  // offset without checking the status would damage its partial file.
  auto refus = envoyer(tard);
  EXPECT_EQ(refus.statut, 403);
  EXPECT_NE(refus.corps.find("Request has expired"), std::string::npos) << refus.corps;
  // The token is signed after the clock moved, so it is valid and the 404 speaks of the file, not
  // of the session.
  auto absent = c.post(site("/api/lire-fichier"), R"({"fileId":"absent"})",
                       {"Authorization: Bearer " + d->jeton(ana), "Content-Type: application/json"});
  EXPECT_EQ(absent.statut, 404);
}

// Ranges the object cannot serve, and a store that serves another one.
TEST_F(DoubleDuService, PlageAuDelaDeLObjetEtPlageDeplacee) {
  const std::string source = octets_pseudo_aleatoires(300 * 1024 + 5, 9);
  d->deposer_objet("o/prise.wav", source);
  const std::string url = d->adresse_signee("GET", "o/prise.wav");
  auto c = client();
  // Offsets count from 0, so the object's own size is already one past its last byte: the first
  // value is the nearest one that must fail.
  for (std::uint64_t depuis : {source.size(), source.size() + 1, source.size() * 3}) {
    RequeteHttp r = c.requete("GET", url);
    r.depuis = depuis;
    auto refus = envoyer(r);
    ASSERT_EQ(refus.code, CURLE_OK) << depuis << " " << refus.erreur;
    EXPECT_EQ(refus.statut, 416) << depuis;
    EXPECT_EQ(refus.entetes["content-range"], fmt::format("bytes */{}", source.size())) << depuis;
    EXPECT_NE(refus.corps.find("<Code>InvalidRange</Code>"), std::string::npos) << refus.corps;
  }
  // The last byte is still a range it serves.
  RequeteHttp dernier = c.requete("GET", url);
  dernier.depuis = source.size() - 1;
  auto un = envoyer(dernier);
  EXPECT_EQ(un.statut, 206);
  EXPECT_EQ(un.corps, source.substr(source.size() - 1));

  // Two faults wait in a row and each serves one request: the first moves the range to byte 1000
  // and cuts it after 50 KiB, the second sends the object from byte 0.
  Panne deplacee;
  deplacee.service = Service::Stockage;
  deplacee.plage_depuis = 1000;
  deplacee.couper_reponse_apres = 50 * 1024;
  d->ajouter_panne(deplacee);
  Panne deplacee_entiere;
  deplacee_entiere.service = Service::Stockage;
  deplacee_entiere.plage_depuis = 0;
  d->ajouter_panne(deplacee_entiere);
  RequeteHttp r = c.requete("GET", url);
  r.depuis = 4096;
  auto coupee = envoyer(r);
  EXPECT_EQ(coupee.statut, 206);
  // The headers tell of the range up to the object's end, as if nothing had been cut. The loss
  // shows in curl's result code and in the length received.
  EXPECT_EQ(coupee.entetes["content-range"], fmt::format("bytes 1000-{}/{}", source.size() - 1, source.size()));
  EXPECT_NE(coupee.code, CURLE_OK);
  EXPECT_EQ(coupee.corps, source.substr(1000, 50 * 1024));
  auto entiere = envoyer(r);
  ASSERT_EQ(entiere.code, CURLE_OK) << entiere.erreur;
  EXPECT_EQ(entiere.statut, 206);
  EXPECT_EQ(entiere.entetes["content-range"], fmt::format("bytes 0-{}/{}", source.size() - 1, source.size()));
  EXPECT_EQ(sha256_hexa(entiere.corps), sha256_hexa(source));
  // Fewer bytes than asked, from the offset asked.
  Panne courte;
  courte.service = Service::Stockage;
  courte.plage_octets = 7000;
  d->ajouter_panne(courte);
  auto partielle = envoyer(r);
  ASSERT_EQ(partielle.code, CURLE_OK) << partielle.erreur;
  EXPECT_EQ(partielle.statut, 206);
  // A range's end is inclusive: 7000 bytes from 4096 end at 4096 + 7000 - 1 = 11095.
  EXPECT_EQ(partielle.entetes["content-range"], fmt::format("bytes 4096-11095/{}", source.size()));
  EXPECT_EQ(partielle.corps, source.substr(4096, 7000));
  // A read without a range is not a ranged read: the fault leaves it alone.
  d->ajouter_panne(deplacee_entiere);
  RequeteHttp sans = c.requete("GET", url);
  auto tout = envoyer(sans);
  EXPECT_EQ(tout.statut, 200);
  EXPECT_EQ(tout.corps.size(), source.size());
}

TEST_F(DoubleDuService, PannesSuiventLeurRouteDansLOrdre) {
  d->base().remplacer("projects", json::array({{{"id", "a"}}}));
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/projects";
  // Three statuses, so three requests. The last is a 200 that still carries the HTML page: a
  // client that trusts the status alone would go on to parse it as JSON.
  p.statuts = {503, 502, 200};
  p.retry_after = "7";
  p.corps = Panne::Corps::Html;
  p.titre_html = "Bad gateway";
  d->ajouter_panne(p);
  // Matches the same path but was added later, so it waits until the first fault has given its
  // three answers and takes the fourth request. The fifth finds both used up and gets the real
  // rows.
  Panne texte;
  texte.service = Service::Rest;
  texte.chemin = "/rest/v1/projects";
  texte.corps = Panne::Corps::Texte;
  d->ajouter_panne(texte);

  auto c = client();
  auto r1 = c.get(table("projects"), acces());
  EXPECT_EQ(r1.statut, 503);
  EXPECT_EQ(r1.entetes["retry-after"], "7");
  EXPECT_NE(r1.corps.find("<title>Bad gateway</title>"), std::string::npos);
  auto r2 = c.get(table("projects"), acces());
  EXPECT_EQ(r2.statut, 502);
  auto r3 = c.get(table("projects"), acces());
  EXPECT_EQ(r3.statut, 200);
  EXPECT_TRUE(json::parse(r3.corps, nullptr, false).is_discarded()) << r3.corps;
  auto r4 = c.get(table("projects"), acces());
  EXPECT_TRUE(json::parse(r4.corps, nullptr, false).is_discarded()) << r4.corps;
  auto r5 = c.get(table("projects", "select=id"), acces());
  EXPECT_EQ(json::parse(r5.corps), json::array({{{"id", "a"}}}));
  // Other routes are untouched.
  EXPECT_EQ(c.get(site("/api/sante")).statut, 200);

  Panne lente;
  // No service is named, so the path alone picks the request.
  lente.chemin = "/api/sante";
  lente.delai = std::chrono::milliseconds(20);
  lente.statuts = {500};
  lente.corps = Panne::Corps::Json;
  d->ajouter_panne(lente);
  auto r6 = c.get(site("/api/sante"));
  EXPECT_EQ(r6.statut, 500);
  EXPECT_TRUE(json::parse(r6.corps).contains("error"));

  Panne coupe;
  coupe.service = Service::Rest;
  // Three bytes are fewer than the rows take as JSON, so the answer breaks off inside its body.
  coupe.couper_reponse_apres = 3;
  d->ajouter_panne(coupe);
  auto r7 = c.get(table("projects"), acces());
  EXPECT_NE(r7.code, CURLE_OK);

  auto j = d->journal();
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.back().service, Service::Rest);
  EXPECT_TRUE(j.back().coupee);
  // Header names are kept in lower case in the journal, which is why the lookup works whatever
  // case the client sent.
  EXPECT_EQ(j.front().entetes.at("apikey"), d->cle_anon());
}

TEST_F(DoubleDuService, AutresProcessusLePilotentParLesRoutesDeControle) {
  auto c = client();
  std::string ctl = d->site() + "/__double";
  auto put = [&](const std::string& chemin, const json& corps) {
    RequeteHttp r = c.requete("PUT", ctl + chemin);
    r.corps = corps.dump();
    return envoyer(r);
  };
  EXPECT_EQ(put("/tables/projects", json::array({{{"id", "x"}, {"title", "Vu"}}})).statut, 200);
  EXPECT_EQ(json::parse(c.get(ctl + "/tables/projects").corps), json::array({{{"id", "x"}, {"title", "Vu"}}}));

  json s = json::parse(c.post(ctl + "/sessions", json({{"id", ana.id}, {"email", ana.email}, {"duree", 30}}).dump()).corps);
  std::string jeton = s["jeton"];
  EXPECT_EQ(c.get(table("projects"), acces(jeton)).statut, 200);
  // The session was issued for 30 seconds, so this brings the clock exactly to its expiry and the
  // token that has just worked is refused.
  json horloge = json::parse(c.post(ctl + "/horloge/avancer", R"({"secondes":30})").corps);
  EXPECT_EQ(horloge["maintenant"], d->maintenant());
  EXPECT_EQ(c.get(table("projects"), acces(jeton)).statut, 401);

  // No route under test answers 418 by itself, which makes this request easy to find in the
  // journal below.
  EXPECT_EQ(c.post(ctl + "/pannes", R"({"service":"site","chemin":"/api/sante","statuts":[418]})").statut, 200);
  EXPECT_EQ(c.get(site("/api/sante")).statut, 418);
  EXPECT_EQ(put("/procedures/mes_logiciels", {{"statut", 200}, {"corps", json::array({"live"})}}).statut, 200);
  EXPECT_EQ(c.post(d->adresse_rest() + "/rpc/mes_logiciels", "{}", acces()).corps, R"(["live"])");

  json journal = json::parse(c.get(ctl + "/journal").corps);
  ASSERT_TRUE(journal.is_array());
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), [](const json& v) { return v["statut"] == 418; }));
  // The control routes themselves are logged apart from the service's traffic.
  auto controle = [](const json& v) { return v["chemin"].get<std::string>().starts_with("/__double/"); };
  EXPECT_TRUE(std::any_of(journal.begin(), journal.end(), controle));
  // Compares two truth values, so it checks both directions: a control path must be marked
  // `controle`, and nothing else may be.
  for (const auto& v : journal) EXPECT_EQ(v["service"] == "controle", controle(v)) << v.dump();
  json etat = json::parse(c.get(ctl + "/etat").corps);
  EXPECT_EQ(etat["variables"]["VRIX_TEST_SITE"], d->site());
  EXPECT_EQ(etat["variables"]["VRIX_TEST_REFERENCE"], d->reference());
}

TEST_F(DoubleDuService, ReponsesDonneesAUnCheminDuSite) {
  auto c = client();
  // The length is given because the bytes hold a zero, where a constructor taking plain text would
  // stop. It counts 4 bytes and the 8 of the text; the space also ends the `\xff` escape, which
  // would otherwise take in the `b`.
  const std::string octets("\x1f\x8b\x00\xff binaire", 12);
  d->reponse_site("/telechargements/maj.json", 200, "application/json", R"({"version":"9.0.0"})");
  auto r = c.get(site("/telechargements/maj.json?depuis=1.6.12"));
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(r.corps, R"({"version":"9.0.0"})");
  // The control route: raw bytes, a status and a type; the query is left aside when answering.
  RequeteHttp put = c.requete("PUT", d->site() + "/__double/reponses?chemin=/paquets/v.tar.gz&statut=203&type=application/gzip");
  put.corps = octets;
  EXPECT_EQ(envoyer(put).statut, 200);
  r = c.get(site("/paquets/v.tar.gz?x=1"));
  EXPECT_EQ(r.statut, 203);
  EXPECT_EQ(r.corps, octets);
  RequeteHttp efface = c.requete("DELETE", d->site() + "/__double/reponses?chemin=/paquets/v.tar.gz");
  EXPECT_EQ(envoyer(efface).statut, 200);
  // Once forgotten, the path is unknown to the site again, hence 404 and not an empty answer.
  EXPECT_EQ(c.get(site("/paquets/v.tar.gz")).statut, 404);
  d->oublier_reponse_site("/telechargements/maj.json");
  EXPECT_EQ(c.get(site("/telechargements/maj.json")).statut, 404);
}

// A status and a body the test gives, for the next matching requests: the
// same fault that makes a canned answer, which the other faults go before.
TEST_F(DoubleDuService, PanneAReponseDonneeTexteOuJson) {
  auto c = client();
  const std::string ctl = d->site() + "/__double";
  // Two faults in one call: the first gives its text with 413 then 502, the second its JSON with
  // 409. The four reads below use them up in that order and the last one reaches the real route.
  ASSERT_EQ(c.post(ctl + "/pannes", R"([{"service":"site","chemin":"/api/sante","statuts":[413,502],)"
                                     R"("texte_donne":"<html>trop</html>","type_donne":"text/html"},)"
                                     R"({"service":"site","chemin":"/api/sante","statuts":[409],)"
                                     R"("corps_donne":{"manquants":[2]}}])")
                .statut,
            200);
  auto r1 = c.get(site("/api/sante"));
  EXPECT_EQ(r1.statut, 413);
  EXPECT_EQ(r1.corps, "<html>trop</html>");
  EXPECT_EQ(r1.entetes["content-type"], "text/html");
  EXPECT_EQ(c.get(site("/api/sante")).statut, 502);
  auto r3 = c.get(site("/api/sante"));
  EXPECT_EQ(r3.statut, 409);
  EXPECT_EQ(json::parse(r3.corps), json({{"manquants", {2}}}));
  EXPECT_EQ(c.get(site("/api/sante")).statut, 200);

  d->reponse_site("/api/sante", 503, "text/plain", "occupé");
  Panne avant;
  avant.chemin = "/api/sante";
  avant.statuts = {418};
  d->ajouter_panne(avant);
  // The canned answer was set first, yet the fault added after it wins: a canned answer stands
  // behind the other faults whatever the order of the calls.
  EXPECT_EQ(c.get(site("/api/sante")).statut, 418);
  // A fault with no answer of its own leaves the canned one.
  Panne lente;
  lente.chemin = "/api/sante";
  lente.delai = std::chrono::milliseconds(1);
  d->ajouter_panne(lente);
  EXPECT_EQ(c.get(site("/api/sante")).corps, "occupé");
  EXPECT_EQ(d->journal().back().statut, 503);
  // Clearing the faults does not clear the canned answer. It is read twice, with different
  // queries, to show that it does not wear out either.
  d->vider_pannes();
  for (int i = 0; i < 2; ++i) {
    auto r = c.get(site("/api/sante?x=" + std::to_string(i)));
    EXPECT_EQ(r.statut, 503);
    EXPECT_EQ(r.corps, "occupé");
  }
  d->oublier_reponse_site("/api/sante");
  EXPECT_EQ(c.get(site("/api/sante")).statut, 200);
  // A path holding pattern characters is taken as it is.
  d->reponse_site("/a+b.json", 200, "application/json", "{}");
  // Read as a pattern, `a+b` would match `aab` and not the text `a+b`. The two checks together
  // fail if the path is not escaped.
  EXPECT_EQ(c.get(site("/aab.json")).statut, 404);
  EXPECT_EQ(c.get(site("/a+b.json")).statut, 200);
}

TEST_F(DoubleDuService, JournalDitQuandChaqueRequeteEtaitTenue) {
  Panne lente;
  lente.chemin = "/api/sante";
  lente.delai = std::chrono::milliseconds(30);
  // Every request is slowed. With the default the fault would serve just one of the three, and the
  // duration check below would fail for the others.
  lente.fois = -1;
  d->ajouter_panne(lente);
  std::vector<std::thread> fils;
  for (int i = 0; i < 3; ++i) fils.emplace_back([&] { EXPECT_EQ(client().get(site("/api/sante")).statut, 200); });
  // The journal is read after the joins, so the three answers are in it and the threads no longer
  // use the fixture.
  for (auto& f : fils) f.join();
  const auto j = d->journal();
  ASSERT_EQ(j.size(), 3u);
  for (const auto& v : j) EXPECT_GE(v.reponse - v.arrivee, std::chrono::milliseconds(30));
  // Just bounds, because the system decides when the threads run: they may overlap or follow one
  // another. The exact count is tested below with made-up times.
  EXPECT_GE(simultanees_max(j), 1u);
  EXPECT_LE(simultanees_max(j), 3u);

  using std::chrono::steady_clock;
  const auto t = [](int ms) { return steady_clock::time_point(std::chrono::milliseconds(ms)); };
  auto vue = [&](int a, int b) {
    RequeteVue v;
    v.arrivee = t(a);
    v.reponse = t(b);
    return v;
  };
  // One that ends as another arrives does not overlap it.
  EXPECT_EQ(simultanees_max({vue(0, 10), vue(10, 20), vue(20, 30)}), 1u);
  // At 6 ms the first three are held together, which gives 3. The last one starts at 15, when just
  // the second is left, and does not raise the maximum.
  EXPECT_EQ(simultanees_max({vue(0, 10), vue(5, 20), vue(6, 7), vue(15, 30)}), 3u);
  EXPECT_EQ(simultanees_max({}), 0u);
}

TEST_F(DoubleDuService, ReglagesDirigentLesClientsVersLui) {
  auto v = d->variables_essai();
  EXPECT_EQ(v["VRIX_TEST_SITE"], "https://localhost:" + std::to_string(d->port()));
  EXPECT_EQ(v["VRIX_TEST_AC"], d->ac().string());
  Reglages r = d->reglages();
  EXPECT_EQ(r.site, d->site());
  EXPECT_EQ(r.domaine_supabase, "supabase.test");
  EXPECT_EQ(v["VRIX_TEST_REFERENCE"], d->reference());
  EXPECT_EQ(r.reference, d->reference());
  EXPECT_EQ(d->hote_rest(), r.reference + "." + r.domaine_supabase);
  // The first and third entries ask for the same host and port and differ by `websocket`: ordinary
  // requests go to the HTTPS port, the realtime channel to a port of its own. Whoever looks up an
  // entry has to compare the flag as well as the name.
  ASSERT_EQ(r.hotes.size(), 3u);
  EXPECT_EQ(r.hotes[0].demande, d->hote_rest() + ":443");
  EXPECT_EQ(r.hotes[0].vers, "127.0.0.1:" + std::to_string(d->port()));
  EXPECT_FALSE(r.hotes[0].websocket);
  EXPECT_EQ(r.hotes[2].demande, d->hote_rest() + ":443");
  EXPECT_EQ(r.hotes[2].vers, "127.0.0.1:" + std::to_string(d->port_wss()));
  EXPECT_TRUE(r.hotes[2].websocket);
  EXPECT_TRUE(fs::exists(d->ac()));
}

}  // namespace
}  // namespace vrix::essai::double_service
