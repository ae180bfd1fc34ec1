/*
 * Checks the life of a session from browser cookies to journal lines. Cookies are put into the
 * store of a fake window "principale"; session::lire joins and decodes them, expiration takes the
 * end date out of the token, session_valable reloads the page when too little time is left, and
 * suivre_session reports changes. The window has to exist before its store can be filled. Time
 * comes from a manual clock that the tests move by hand, so a coroutine waiting on it goes on only
 * when a test steps it, and the service double has to be set to the same date before it issues a
 * token.
 */
#include "service/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>

#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::session {
namespace {

using namespace std::chrono_literals;
using essai::double_service::DoubleService;
using essai::double_service::FormeCookie;
using essai::double_service::SessionEmise;
using essai::double_service::Utilisateur;
using plateforme::Cookie;
using plateforme::essai::BureauEssai;
using plateforme::essai::HorlogeManuelle;

// Packs three bytes into a 24-bit number and cuts it into four 6-bit digits from the top. A lone
// "M" (77) gives 77 >> 2 = 19, "T", then its two low bits followed by four zeros, 16, "Q": "TQ==".
std::string base64_standard(std::string_view octets) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string r;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for an input shorter than two bytes.
  // The casts to an unsigned byte keep a byte from 0x80 up from spreading its sign over its
  // neighbours.
  for (; i + 2 < octets.size(); i += 3) {
    const auto n = (std::uint8_t(octets[i]) << 16) | (std::uint8_t(octets[i + 1]) << 8) | std::uint8_t(octets[i + 2]);
    for (int d = 18; d >= 0; d -= 6) r += ALPHABET[(n >> d) & 63];
  }
  if (i + 1 == octets.size()) {
    const auto n = std::uint8_t(octets[i]) << 16;
    r += ALPHABET[(n >> 18) & 63];
    r += ALPHABET[(n >> 12) & 63];
    r += "==";
  } else if (i + 2 == octets.size()) {
    // Two bytes are 16 bits, hence three digits at shifts 18, 12 and 6; the last one ends with two
    // zero bits.
    const auto n = (std::uint8_t(octets[i]) << 16) | (std::uint8_t(octets[i + 1]) << 8);
    for (int d = 18; d >= 6; d -= 6) r += ALPHABET[(n >> d) & 63];
    r += "=";
  }
  return r;
}

std::string sans_remplissage(std::string t) {
  while (t.ends_with('=')) t.pop_back();
  return t;
}

// Swaps the two characters that differ between the alphabets and drops the padding: "/w==" becomes
// "_w".
std::string en_url(std::string t) {
  for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return sans_remplissage(std::move(t));
}

// A token whose payload is this JSON text (the signature is never read here).
std::string jeton_de(std::string_view charge) { return "e30." + en_url(base64_standard(charge)) + ".sig"; }

// The default domain is the host of the site in the settings below, without its port, so a cookie
// made without a domain argument belongs to the site.
Cookie cookie(std::string nom, std::string valeur, std::string domaine = "localhost") {
  Cookie c;
  c.nom = std::move(nom);
  c.valeur = std::move(valeur);
  c.domaine = std::move(domaine);
  return c;
}

// The desktop double with window "principale" (unfocused), the manual clock
// and settings whose site names a port.
class SessionEssai : public essai::AppliEssai {
 protected:
  Reglages reglages() const override {
    auto r = Reglages::de_construction();
    r.site = "https://localhost:8443";
    r.domaine_supabase = "supabase.test";
    return r;
  }
  // Unfocused unless asked, since a focused window holds back the reload that most renewal tests
  // wait for.
  std::shared_ptr<plateforme::Fenetre> principale(bool focus = false) {
    auto f = bureau->creer_fenetre(
        {.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10, .focus = focus});
    EXPECT_TRUE(f);
    return f ? *f : nullptr;
  }

  // Replaces the whole store.
  void magasin(const std::vector<Cookie>& cookies) {
    // The window must have been created before. An ASSERT in a helper ends only the helper: the
    // test goes on after the failure is recorded.
    auto f = bureau->fenetre("principale");
    ASSERT_TRUE(f);
    auto presents = f->cookies();
    ASSERT_TRUE(presents);
    // Old cookies go first, or the pieces of a longer session would stay and be joined to those of
    // a shorter one.
    for (const auto& c : *presents) ASSERT_TRUE(f->supprimer_cookie(c));
    for (const auto& c : cookies) ASSERT_TRUE(f->poser_cookie(c));
  }
  void magasin(const SessionEmise& s) {
    std::vector<Cookie> cookies;
    for (const auto& [nom, valeur] : s.cookies) cookies.push_back(cookie(nom, valeur));
    magasin(cookies);
  }

  // Wall time of the manual clock in whole seconds, the base from which the tests count the "exp"
  // of their tokens.
  std::int64_t secondes() const {
    return std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count();
  }

};

// ---- Reading -----------------------------------------------------------------

class LectureSession : public SessionEssai {
 protected:
  void SetUp() override {
    SessionEssai::SetUp();
    principale();
  }
  std::optional<Session> lire_store(const std::vector<Cookie>& cookies) {
    magasin(cookies);
    return session::lire(*app);
  }
};

TEST_F(LectureSession, CookiesDuDoubleDansLesDeuxFormesEnUnDeuxEtOnzeMorceaux) {
  essai::double_service::Options options;
  options.dossier_certificats = racine / "certificats";
  DoubleService service(options);
  const Utilisateur ana{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"};
  for (auto forme : {FormeCookie::Json, FormeCookie::Base64}) {
    const std::size_t entier = service.session(ana, 3600, forme, 0).cookies[0].second.size();
    // Eleven pieces reach the suffix .10, which a sort by text would put before .2; two or fewer
    // would not show the difference.
    for (std::size_t morceaux : {1u, 2u, 11u}) {
      // The longest chunk length that still gives this many chunks.
      std::size_t longueur = morceaux == 1 ? 0 : entier / morceaux + 3;
      SessionEmise s = service.session(ana, 3600, forme, longueur);
      while (longueur > 1 && s.cookies.size() < morceaux) s = service.session(ana, 3600, forme, --longueur);
      // The loop above shortens the pieces until there are enough. A value of 220 characters
      // wanted in 11 pieces starts at 220 / 11 + 3 = 23, which gives 10, and goes down to 21,
      // which gives 11.
      ASSERT_EQ(s.cookies.size(), morceaux) << static_cast<int>(forme);
      magasin(s);
      auto lu = session::lire(*app);
      ASSERT_TRUE(lu) << static_cast<int>(forme) << " " << morceaux;
      EXPECT_EQ(lu->jeton, s.jeton);
      EXPECT_EQ(lu->reference, service.reference());
      EXPECT_EQ(lu->utilisateur, ana.id);
      EXPECT_EQ(lu->courriel, ana.email);
      EXPECT_EQ(lu->cookies, s.entete_cookie());
    }
  }
}

TEST_F(LectureSession, CookiesFaitsALaMain) {
  const std::string json = R"({"access_token":"JETON","user":{"id":"u1","email":"e@x.test"}})";
  const std::size_t quart = json.size() / 4;
  // The last piece takes all that is left, so the four always add up to the text: 62 characters
  // give pieces of 15, 15, 15 and 17.
  auto part = [&](std::size_t i) { return json.substr(i * quart, i == 3 ? std::string::npos : quart); };
  const std::string b64 = base64_standard(json);
  // A JSON text whose base64 has padding and a "/" in the standard alphabet.
  const std::string json_barre = R"({"access_token":"???","n":1})";
  // The first "?" is the 18th byte, so it closes a group of three; its low six bits are all ones,
  // digit 63, which is "/". The 28 bytes leave one over, hence the padding.
  const std::string b64_barre = base64_standard(json_barre);
  // The table below rests on these four facts. As b64 has neither "+" nor "/", its standard and
  // URL forms differ by the padding alone, and only b64_barre can tell the two alphabets apart.
  ASSERT_NE(b64_barre.find('/'), std::string::npos);
  ASSERT_TRUE(b64_barre.ends_with('='));
  ASSERT_EQ(b64.find_first_of("+/"), std::string::npos);
  ASSERT_TRUE(b64.ends_with('='));
  const std::string nom = "sb-abcd-auth-token";
  // An empty jeton means that no session may be read from these cookies.
  struct Cas {
    std::string libelle;
    std::vector<Cookie> cookies;
    std::optional<std::string> jeton;
  };
  // Pieces are ordered by the number after the name, and equal numbers keep the order of the
  // store: with .2, .1, .x and the bare name, the last two both count as 0 and come first, .x
  // ahead. 4294967296 is 2^32, one past 32 bits, so it counts as 0 and goes before .1. In the
  // percent cases, %FF would give a byte that is not UTF-8, so the text stays as it was written.
  // In the last case the pieces join across two references, and the refused one, x.y, decides.
  const std::vector<Cas> cas = {
      {"un seul cookie base64url", {cookie(nom, "base64-" + en_url(b64))}, "JETON"},
      {"morceaux .0 .1 .2 .10 dans l'ordre des nombres",
       {cookie(nom + ".10", part(3)), cookie(nom + ".2", part(2)), cookie(nom + ".0", part(0)),
        cookie(nom + ".1", part(1))},
       "JETON"},
      {"un suffixe qui n'est pas un nombre compte pour 0, à sa place dans le magasin",
       {cookie(nom + ".2", part(3)), cookie(nom + ".1", part(2)), cookie(nom + ".x", part(0)), cookie(nom, part(1))},
       "JETON"},
      {"un « + » en tête et plusieurs points",
       {cookie(nom + "..+1", part(1) + part(2) + part(3)), cookie(nom + ".0", part(0))},
       "JETON"},
      {"un indice hors de 32 bits compte pour 0",
       {cookie(nom + ".4294967296", part(0)), cookie(nom + ".1", part(1) + part(2) + part(3))},
       "JETON"},
      {"sb-abcd-auth-token-x n'en est pas un", {cookie(nom + "-x", json)}, std::nullopt},
      {"la première occurrence de -auth-token décide", {cookie(nom + "-auth-token", json)}, std::nullopt},
      {"sans sb- en tête", {cookie("xsb-abcd-auth-token", json)}, std::nullopt},
      {"un cookie d'un autre domaine est ignoré", {cookie(nom, json, "autre.test")}, std::nullopt},
      {"un sous-domaine écrit avec un point est gardé", {cookie(nom, json, ".app.localhost")}, "JETON"},
      {"plusieurs points en tête", {cookie(nom, json, "..localhost")}, "JETON"},
      {"sans domaine", {cookie(nom, json, "")}, "JETON"},
      {"hôte sosie localhost.evil", {cookie(nom, json, "localhost.evil")}, std::nullopt},
      {"hôte sosie evillocalhost", {cookie(nom, json, "evillocalhost")}, std::nullopt},
      {"la casse compte", {cookie(nom, json, "LocalHost")}, std::nullopt},
      {"le port du site n'entre pas dans le domaine", {cookie(nom, json, "localhost:8443")}, std::nullopt},
      {"« { » sans JSON valide", {cookie(nom, "{" + en_url(b64))}, std::nullopt},
      {"« { » sans JSON valide, même en base64", {cookie(nom, "{base64-" + en_url(b64))}, std::nullopt},
      {"base64url avec remplissage : les formes standard", {cookie(nom, "base64-" + b64)}, "JETON"},
      {"standard sans remplissage", {cookie(nom, "base64-" + sans_remplissage(b64_barre))}, "???"},
      {"standard avec remplissage", {cookie(nom, "base64-" + b64_barre)}, "???"},
      {"base64url avec remplissage et « _ » : aucune forme", {cookie(nom, "base64-" + en_url(b64_barre) + "=")},
       std::nullopt},
      {"ni JSON ni base64-", {cookie(nom, "base64" + en_url(b64))}, std::nullopt},
      {"décodé en pourcent", {cookie(nom, "%7B%22access_token%22%3A%22JETON%22%7D")}, "JETON"},
      {"un décodage qui n'est pas de l'UTF-8 est défait", {cookie(nom, R"({"access_token":"a%FFb"})")}, "a%FFb"},
      {"blancs Unicode rognés", {cookie(nom, "%C2%A0 " + json + "\t%E2%80%83")}, "JETON"},
      {"access_token n'est pas un texte", {cookie(nom, R"({"access_token":1})")}, std::nullopt},
      {"sans access_token", {cookie(nom, R"({"user":{"id":"u1"}})")}, std::nullopt},
      {"aucun cookie", {}, std::nullopt},
      {"référence a.b", {cookie("sb-a.b-auth-token", json)}, std::nullopt},
      {"référence x/y", {cookie("sb-x/y-auth-token", json)}, std::nullopt},
      {"référence vide", {cookie("sb--auth-token", json)}, std::nullopt},
      {"référence en capitales", {cookie("sb-ABCD-auth-token", json)}, std::nullopt},
      {"référence de 63 octets", {cookie("sb-" + std::string(63, 'a') + "-auth-token", json)}, "JETON"},
      {"référence de 64 octets", {cookie("sb-" + std::string(64, 'a') + "-auth-token", json)}, std::nullopt},
      {"la référence est celle du dernier cookie choisi",
       {cookie("sb-bonne-auth-token.0", part(0)), cookie("sb-x.y-auth-token.1", part(1) + part(2) + part(3))},
       std::nullopt},
  };
  for (const auto& c : cas) {
    auto lu = lire_store(c.cookies);
    EXPECT_EQ(lu.has_value(), c.jeton.has_value()) << c.libelle;
    // The comparison above does not stop the test, so both sides are checked before they are read.
    if (lu && c.jeton) {
      EXPECT_EQ(lu->jeton, *c.jeton) << c.libelle;
    }
  }
}

TEST_F(LectureSession, ReferenceUtilisateurEtEnteteCookieDuSiteSeulement) {
  // Two of the four cookies belong to other hosts, autre.test and localhost.evil, and must be
  // missing from the header; the one of a subdomain stays, in store order.
  auto lu = lire_store({cookie("a", "1", "autre.test"), cookie("sb-abcd-auth-token", R"({"access_token":"J"})"),
                        cookie("b", "2", ".sous.localhost"), cookie("c", "3", "localhost.evil")});
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->reference, "abcd");
  EXPECT_EQ(lu->cookies, R"(sb-abcd-auth-token={"access_token":"J"}; b=2)");
  EXPECT_EQ(lu->utilisateur, std::nullopt);
  EXPECT_EQ(lu->courriel, std::nullopt);

  // The fields of the user are judged one by one: an id that is a number is dropped while the
  // e-mail beside it is kept.
  lu = lire_store({cookie("sb-abcd-auth-token", R"({"access_token":"J","user":{"id":7,"email":"e@x"}})")});
  ASSERT_TRUE(lu);
  EXPECT_EQ(lu->utilisateur, std::nullopt);
  EXPECT_EQ(lu->courriel, "e@x");
}

TEST_F(SessionEssai, SansFenetreOuMagasinIllisiblePasDeSession) {
  const std::vector<Cookie> cookies = {cookie("sb-abcd-auth-token", R"({"access_token":"J"})")};
  EXPECT_EQ(session::lire(*app), std::nullopt);
  EXPECT_EQ(etat(*app), EtatSession{});
  // Reading never builds the window.
  EXPECT_TRUE(bureau->fenetres_creees().empty());

  principale();
  magasin(cookies);
  ASSERT_TRUE(session::lire(*app));
  // A store that fails reads as no session, not as an error, and the failure is not remembered:
  // once it is lifted, the same cookies give a session again.
  bureau->echouer_cookies("le magasin ne répond pas");
  EXPECT_EQ(session::lire(*app), std::nullopt);
  EXPECT_EQ(etat(*app), EtatSession{});
  bureau->echouer_cookies(std::nullopt);
  EXPECT_TRUE(session::lire(*app));
}

// ---- Expiry ----------------------------------------------------------------------

TEST(Expiration, SeulementUnExpEntierDansUneChargeBase64UrlSansRemplissage) {
  // The value must be a JSON integer that fits 64 signed bits. 9223372036854775807 is the largest;
  // one more is refused, not clamped. 1e3 is refused although it equals 1000, because JSON
  // libraries read an exponent as a floating number.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cas = {
      {jeton_de(R"({"exp":1700000000})"), 1700000000},
      {jeton_de(R"({"exp":-5})"), -5},
      {jeton_de(R"({"exp":9223372036854775807})"), INT64_MAX},
      {jeton_de(R"({"exp":9223372036854775808})"), std::nullopt},
      {jeton_de(R"({"exp":-9223372036854775808})"), INT64_MIN},
      {jeton_de(R"({"exp":1.5})"), std::nullopt},
      {jeton_de(R"({"exp":1e3})"), std::nullopt},
      {jeton_de(R"({"exp":"1700000000"})"), std::nullopt},
      {jeton_de(R"({"sub":"x"})"), std::nullopt},
      {jeton_de(R"([1700000000])"), std::nullopt},
      {jeton_de(R"({"exp":1)"), std::nullopt},
      {"e30." + base64_standard(R"({"exp":17})"), std::nullopt},  // padded
      {"e30." + en_url(base64_standard(R"({"exp":17})")), 17},      // two pieces suffice
      {"sanspoint", std::nullopt},
      {"", std::nullopt},
      {"e30..sig", std::nullopt},
  };
  // Makes sure that the padded case above really has padding: {"exp":17} is 10 bytes, one more
  // than three groups of three.
  ASSERT_TRUE(base64_standard(R"({"exp":17})").ends_with('='));
  for (const auto& [jeton, attendu] : cas) EXPECT_EQ(expiration(jeton), attendu) << jeton;
}

TEST_F(SessionEssai, SecondesRestantesEtEtat) {
  const std::int64_t t = secondes();
  // Negative once the date is past, and 0 when the token has no readable date, so such a token
  // counts as used up.
  EXPECT_EQ(secondes_restantes(*app, jeton_de(R"({"exp":)" + std::to_string(t + 100) + "}")), 100);
  EXPECT_EQ(secondes_restantes(*app, jeton_de(R"({"exp":)" + std::to_string(t - 5) + "}")), -5);
  EXPECT_EQ(secondes_restantes(*app, jeton_de(R"({"sub":1})")), 0);
  // INT64_MIN less a positive time would overflow; the answer stays at the lower bound instead.
  EXPECT_EQ(secondes_restantes(*app, jeton_de(R"({"exp":-9223372036854775808})")), INT64_MIN);

  principale();
  struct Cas {
    std::string valeur;
    EtatSession attendu;
  };
  auto avec = [&](std::int64_t reste, std::string user) {
    nlohmann::json j = {{"access_token", jeton_de(R"({"exp":)" + std::to_string(t + reste) + "}")}};
    if (!user.empty()) j["user"] = nlohmann::json::parse(user);
    return j.dump();
  };
  // Valid means strictly more than 30 s left: 31 passes, 30 does not. A token without a date still
  // counts as connected, with 0 s left and so not valid.
  const std::vector<Cas> cas = {
      {avec(31, R"({"email":"e@x"})"), {true, true, "e@x"}},
      {avec(30, R"({"email":"e@x"})"), {true, false, "e@x"}},
      {avec(3600, ""), {true, true, std::nullopt}},
      {R"({"access_token":"sans.exp"})", {true, false, std::nullopt}},
  };
  for (const auto& c : cas) {
    magasin({cookie("sb-abcd-auth-token", c.valeur)});
    EXPECT_EQ(etat(*app), c.attendu) << c.valeur;
  }
  // The keys are not in alphabetical order, so a plain nlohmann::json object, which sorts them,
  // would not give this text.
  EXPECT_EQ(en_json({true, false, std::nullopt}).dump(), R"({"connecte":true,"jeton_valide":false,"courriel":null})");
  EXPECT_EQ(en_json({true, true, "e@x"}).dump(), R"({"connecte":true,"jeton_valide":true,"courriel":"e@x"})");
}

TEST(AdresseRest, LaReferenceEstVerifieeEncore) {
  Reglages r;
  r.domaine_supabase = "supabase.test";
  EXPECT_EQ(adresse_rest(r, "abc-12"), "https://abc-12.supabase.test/rest/v1");
  // The key goes in as it is.
  EXPECT_EQ(adresse_temps_reel(r, "abc-12", "ey.J+/="),
            "wss://abc-12.supabase.test/realtime/v1/websocket?apikey=ey.J+/=&vsn=1.0.0");
  for (const std::string& ref : std::vector<std::string>{"", "a.b", "x/y", "Abc", "a b", "a@b", "é", std::string(64, 'a')}) {
    EXPECT_EQ(adresse_rest(r, ref), std::nullopt) << ref;
    EXPECT_EQ(adresse_temps_reel(r, ref, "k"), std::nullopt) << ref;
  }
  EXPECT_TRUE(adresse_rest(r, std::string(63, 'a')));
}

TEST(MargeEnvoi, CentVingtSecondesPlusUneParDeuxMillionsDOctetsPlafonnee) {
  // The division drops the remainder: 1,999,999 bytes add nothing and 5,999,999 add 2. At
  // 6,360,000,000 bytes, 120 + 3,180 is exactly the cap of 3,300; the next step would be 3,301 and
  // is held there, as is the largest size.
  const std::vector<std::pair<std::uint64_t, std::int64_t>> cas = {
      {0, 120},           {1'999'999, 120},         {2'000'000, 121},        {5'999'999, 122},
      {6'360'000'000, 3'300}, {6'362'000'000, 3'300}, {UINT64_MAX, 3'300},
  };
  for (const auto& [octets, marge] : cas) EXPECT_EQ(main::marge_envoi(octets), marge) << octets;
}

// ---- Renewal -------------------------------------------------------------------

// The service double's sessions on the same date as the manual clock.
class Renouvellement : public SessionEssai {
 protected:
  void SetUp() override {
    SessionEssai::SetUp();
    essai::double_service::Options options;
    options.dossier_certificats = racine / "certificats";
    service = std::make_unique<DoubleService>(options);
  }
  void TearDown() override {
    service.reset();
    SessionEssai::TearDown();
  }

  // Signs in with a token that has `reste` seconds left now.
  SessionEmise signer(std::int64_t reste) {
    // The service dates its tokens by its own clock. It is set first, or "exp" would not lie
    // `reste` seconds after the time that the code under test reads.
    service->regler_horloge(secondes());
    SessionEmise s = service->session(ANA, reste);
    magasin(s);
    return s;
  }

  // The coroutine runs on the application's executor while the test thread keeps the future and
  // moves the clock; calling get() here would block the very thread that has to step it.
  std::future<std::optional<Session>> demander(std::int64_t marge = 120) {
    return asio::co_spawn(app->executeur(), main::session_valable(*app, marge), asio::use_future);
  }

  // Moves the clock 500 ms each time `attentes` callers wait on it, until the
  // answer comes; counts the steps.
  std::optional<Session> obtenir(std::future<std::optional<Session>>& f, int* pas = nullptr,
                                 std::size_t attentes = 1) {
    int n = 0;
    while (f.wait_for(1ms) != std::future_status::ready && n < 1000) {
      // The clock moves only once the caller is waiting on it, so one step stands for one look at
      // the store and the count is exact. The bound of 1000 steps ends the stepping when no answer
      // comes.
      if (horloge->attendre_en_attente(attentes, 20ms)) {
        horloge->avancer(500ms);
        ++n;
      }
    }
    if (pas != nullptr) *pas = n;
    return f.get();
  }
  // Blocks (in real time) until `n` callers wait on the clock.
  void attendre_appelants(std::size_t n) { ASSERT_TRUE(horloge->attendre_en_attente(n, 10s)); }

  int rechargements() const { return bureau->compteurs("principale").rechargements; }
  std::size_t lignes_rechargement() {
    const std::string journal = lire(donnees() / "journal.txt");
    std::size_t n = 0;
    for (auto p = journal.find("jeton périmé : la page est rechargée pour le renouveler\n"); p != std::string::npos;
         p = journal.find("jeton périmé", p + 1)) {
      ++n;
    }
    return n;
  }

  static inline const Utilisateur ANA{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"};
  std::unique_ptr<DoubleService> service;
};

TEST_F(Renouvellement, AssezDeTempsOuPlusDe90SecondesRepondTout) {
  principale();
  // 121 s is above the margin of 120 and is answered at once. 91 s is below it but above the 90 s
  // under which a reload is worth doing, so it is answered too, after the question about focus.
  for (std::int64_t reste : {121, 91}) {
    auto s = signer(reste);
    auto f = demander(120);
    // A value that obtenir never gives, so that 0 really means no wait on the clock.
    int pas = -1;
    auto r = obtenir(f, &pas);
    ASSERT_TRUE(r) << reste;
    EXPECT_EQ(r->jeton, s.jeton);
    EXPECT_EQ(pas, 0) << reste;
  }
  EXPECT_EQ(rechargements(), 0);
  EXPECT_EQ(lignes_rechargement(), 0u);
  // Above the margin the window is not even asked about its focus.
  EXPECT_EQ(bureau->compteurs("principale").questions_focus, 1);
}

TEST_F(Renouvellement, NonantesSecondesRechargentUneFoisPuisAttendentLeNouveauJeton) {
  principale();
  signer(90);
  auto f = demander(120);
  ASSERT_TRUE(essai::attendre([&] { return rechargements() == 1; }));
  attendre_appelants(1);
  EXPECT_EQ(lignes_rechargement(), 1u);
  // The site's page renews the cookie.
  horloge->avancer(500ms);
  // The caller must have looked, found the old token and gone back to waiting before the cookie
  // changes; otherwise that look might already find the new one and no step would be counted.
  attendre_appelants(1);
  auto nouvelle = signer(3600);
  int pas = 0;
  auto r = obtenir(f, &pas);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jeton, nouvelle.jeton);
  EXPECT_EQ(pas, 1);
  EXPECT_EQ(rechargements(), 1);
}

// The time of the last reload is shared by the callers. The first reloads, the second and the
// third, at 0 s and 60 s, find the minute not over, and the fourth, at 61 s, reloads again.
TEST_F(Renouvellement, UnRechargementParMinuteEntreAppelants) {
  principale();
  signer(80);
  auto premier = demander();
  attendre_appelants(1);
  auto second = demander();
  attendre_appelants(2);
  EXPECT_EQ(rechargements(), 1);
  // Exactly 60 s after the reload is still within the minute.
  horloge->avancer(60s);
  // Both still wait after a jump of 60 s, though a caller gives up after 40 steps of 500 ms:
  // patience is counted in looks, not in clock time.
  attendre_appelants(2);
  auto troisieme = demander();
  attendre_appelants(3);
  EXPECT_EQ(rechargements(), 1);
  horloge->avancer(1s);
  attendre_appelants(3);
  auto quatrieme = demander();
  attendre_appelants(4);
  EXPECT_EQ(rechargements(), 2);
  EXPECT_EQ(lignes_rechargement(), 2u);

  auto nouvelle = signer(3600);
  for (auto* f : {&premier, &second, &troisieme, &quatrieme}) {
    // Callers leave one after the other, so no fixed number can be waited for; 0 asks for none.
    auto r = obtenir(*f, nullptr, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->jeton, nouvelle.jeton);
  }
}

// Created with the focus and then hidden: hiding must be enough for the reload to go ahead.
TEST_F(Renouvellement, UneFenetreCacheeDonneLaSessionEtEstRechargee) {
  principale(true)->cacher();
  signer(80);
  auto f = demander(120);
  ASSERT_TRUE(essai::attendre([&] { return rechargements() == 1; }));
  auto nouvelle = signer(3600);
  auto r = obtenir(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jeton, nouvelle.jeton);
}

// A reload would lose what the user is typing, so a window in use is left alone; the caller still
// waits and takes the token that the page renews by itself.
TEST_F(Renouvellement, UneFenetreQuiALeFocusNEstJamaisRechargee) {
  principale(true);
  signer(10);
  auto f = demander(30);
  attendre_appelants(1);
  EXPECT_EQ(bureau->compteurs("principale").questions_focus, 1);
  auto nouvelle = signer(3600);
  auto r = obtenir(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jeton, nouvelle.jeton);
  EXPECT_EQ(rechargements(), 0);
  EXPECT_EQ(lignes_rechargement(), 0u);
}

// The wait lasts 40 steps of 500 ms, 20 s, and the last look wants more than 30 s left. A token of
// 51 s has 31 by then and is given; one of 50 s has exactly 30 and is not.
TEST_F(Renouvellement, SansRenouvellementLeDernierRegardExigePlusDe30Secondes) {
  principale();
  const std::vector<std::pair<std::int64_t, bool>> cas = {{60, true}, {51, true}, {50, false}, {45, false}};
  for (const auto& [reste, reponse] : cas) {
    auto s = signer(reste);
    auto f = demander(120);
    int pas = 0;
    auto r = obtenir(f, &pas);
    EXPECT_EQ(pas, 40) << reste;
    EXPECT_EQ(r.has_value(), reponse) << reste;
    if (r) {
      EXPECT_EQ(r->jeton, s.jeton);
    }
  }
}

// Waiting only makes sense when there is a session to renew: without a window, or with an empty
// store, the answer comes with no step of the clock and no reload.
TEST_F(Renouvellement, SansSessionOuSansFenetrePasDAttente) {
  auto f = demander();
  EXPECT_EQ(obtenir(f), std::nullopt);
  principale();
  auto g = demander();
  int pas = -1;
  EXPECT_EQ(obtenir(g, &pas), std::nullopt);
  EXPECT_EQ(pas, 0);
  EXPECT_EQ(rechargements(), 0);
}

// ---- Watcher -------------------------------------------------------------------

class Suivi : public Renouvellement {
 protected:
  void SetUp() override {
    Renouvellement::SetUp();
    main::LANCEMENT.remplir(horloge->instant());
    principale();
  }
  std::vector<std::string> lignes() {
    std::vector<std::string> r;
    const std::string journal = lire(donnees() / "journal.txt");
    // Each turn takes the text up to the next line break and starts again after it; a last line
    // without a break is left out.
    for (std::size_t debut = 0, fin; (fin = journal.find('\n', debut)) != std::string::npos; debut = fin + 1) {
      // After the stamp "dd/mm hh:mm:ss ".
      r.push_back(journal.substr(debut + 15, fin - debut - 15));
    }
    return r;
  }
  std::vector<std::string> envois() {
    std::vector<std::string> r;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == EVENEMENT) r.push_back(charge);
    }
    return r;
  }
  // The same object goes into each call of a test, which is how a round that finds nothing new
  // stays silent.
  main::SuiviSession suivi;
};

TEST_F(Suivi, OuvertureValiditeEtAbsence) {
  // Never a session: nothing.
  main::suivre_session(*app, suivi);
  horloge->avancer(2s);
  main::suivre_session(*app, suivi);
  EXPECT_TRUE(lignes().empty());
  EXPECT_TRUE(envois().empty());

  horloge->avancer(7s);
  signer(3600);
  main::suivre_session(*app, suivi);
  // Measured from what LANCEMENT holds, which lives outside the fixture, instead of assuming the 2
  // + 7 = 9 s stepped above.
  const auto depuis = std::chrono::duration_cast<std::chrono::seconds>(horloge->instant() - *main::LANCEMENT.lire());
  ASSERT_EQ(lignes().size(), 1u);
  EXPECT_EQ(lignes()[0], "session ouverte (" + std::to_string(depuis.count()) + " s après le lancement)");
  EXPECT_EQ(envois(),
            std::vector<std::string>{R"({"connecte":true,"jeton_valide":true,"courriel":"ana@exemple.test"})"});
  for (int i = 0; i < 3; ++i) {
    horloge->avancer(2s);
    main::suivre_session(*app, suivi);
  }
  EXPECT_EQ(lignes().size(), 1u);
  EXPECT_EQ(envois().size(), 1u);

  // The token crosses 30 s.
  signer(31);
  // The token is new, but 31 s is still valid and the address is the same: neither a line nor an
  // event comes from it.
  main::suivre_session(*app, suivi);
  EXPECT_EQ(lignes().size(), 1u);
  horloge->avancer(1s);
  main::suivre_session(*app, suivi);
  ASSERT_EQ(lignes().size(), 2u);
  // The time since launch is given only for the first opening; later changes use the short line.
  EXPECT_EQ(lignes()[1], "session ouverte");
  EXPECT_EQ(envois().back(), R"({"connecte":true,"jeton_valide":false,"courriel":"ana@exemple.test"})");

  // Without an e-mail address.
  magasin({cookie("sb-abcd-auth-token", nlohmann::json{{"access_token", service->jeton(ANA)}}.dump())});
  main::suivre_session(*app, suivi);
  EXPECT_EQ(envois().back(), R"({"connecte":true,"jeton_valide":true,"courriel":null})");

  // Naming the vector type picks the overload that takes cookies; a bare pair of braces could also
  // stand for a SessionEmise.
  magasin(std::vector<Cookie>{});
  main::suivre_session(*app, suivi);
  // The third line came from the loss of the address, a change like the others although the
  // session stayed open.
  ASSERT_EQ(lignes().size(), 4u);
  EXPECT_EQ(lignes()[3], "session absente");
  EXPECT_EQ(envois().back(), R"({"connecte":false,"jeton_valide":false,"courriel":null})");
  EXPECT_EQ(envois().size(), 4u);
}

}  // namespace
}  // namespace vrix::session
