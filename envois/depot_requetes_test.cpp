/*
 * Runs the four deposit requests against a double of the site and checks both ends: what the
 * double logged, and what the caller got back. Tests queue an answer or a fault first, await an
 * operation with attendre, then compare the whole result or the full French message. Requests are
 * inspected through depots(), and the journal is cleared wherever only the later ones should
 * count. The last fixture starts six part uploads at once to measure how many the gate lets
 * through, so it depends on process-wide state: the semaphore and the focus flag.
 */
#include "envois/depot_requetes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include "envois/depot_porte.hpp"
#include "noyau/lancement.hpp"
#include "tests/attendre.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"
#include "tests/session_double.hpp"

namespace vrix::depot {
namespace {

using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using json = nlohmann::json;

// Typed as std::uint64_t so that products compare with the part sizes without mixing signs; 64 *
// Mio is 67108864, the largest part size accepted.
constexpr std::uint64_t Mio = 1024 * 1024;
// Well formed on purpose: the rejected identifiers further down are mostly this value with one
// thing altered.
const std::string PROJET = "7d3e9a10-4b2c-4f6e-8a1d-2c3b4a5f6e70";
// A pattern, not a literal path: the middle group stands for one path segment, so it matches the
// /init of whichever project the request names.
const std::string INIT = "/api/depot/[^/]+/init";

class Depot : public essai::SessionDouble {
 protected:
  // FOCUS_PRINCIPALE is a global that outlives the fixture. If it stayed true after the focus
  // test, later tests in the same process would run with a gate of one request.
  void TearDown() override {
    main::FOCUS_PRINCIPALE = false;
    SessionDouble::TearDown();
  }

  // The order follows the declaration of Contexte, since this is aggregate initialisation. The
  // client and the application are held as raw pointers, so a context must not outlive the
  // fixture's application.
  Contexte contexte(std::string projet = PROJET) {
    return {app->reglages().site, &main::client_http(*app), d->jeton(essai::ANA), std::move(projet), app.get()};
  }
  // The next request at `chemin` gets this answer in place of the route's.
  void repondre(const std::string& chemin, int statut, std::string corps, std::string type = "application/json",
                std::optional<std::string> retry_after = std::nullopt) {
    Panne p;
    p.service = Service::Site;
    p.chemin = chemin;
    // One status for one request. Tests that loop over a table queue a new answer in each round,
    // just before the call that uses it up.
    p.statuts = {statut};
    p.corps_donne = std::move(corps);
    p.type_donne = std::move(type);
    p.retry_after = std::move(retry_after);
    d->ajouter_panne(p);
  }
  // Keeps the order of the journal, so the indexes used by the tests follow the order of the
  // deposit requests, and traffic on other routes cannot shift them.
  std::vector<RequeteVue> depots() const {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.chemin.starts_with("/api/depot/")) r.push_back(std::move(v));
    return r;
  }
  // Size and digest are computed from the content, so what /init announces agrees with the bytes
  // sent afterwards. Nothing is written at the path: the bytes are passed to the sending call
  // separately. The optional fields stay empty until a test sets them.
  static Fichier fichier(const std::string& nom, const std::string& contenu) {
    return {.chemin = "/tmp/" + nom, .nom = nom, .octets = contenu.size(), .sha256 = sha256_hexa(contenu),
            .nature = "piste"};
  }
};

// Follows one small file through two versions: first with the optional fields absent, then with
// all of them set, and last with content the site already has.
TEST_F(Depot, EnvoiSimplePuisNouvelleVersionTelsQueLeSiteLesLit) {
  const std::string contenu = essai::octets_pseudo_aleatoires(1000, 1);
  Fichier f = fichier("Été 01.wav", contenu);
  const auto c = contexte();
  auto o = attendre(ouvrir_envoi(c, f));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(*o, Ouverture{Simple{}});
  auto r = attendre(envoi_simple(c, f, contenu));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["sha256"], f.sha256);
  EXPECT_EQ((*r)["version"], 1);
  // Looks the object up in the double's storage by the path in the answer, so the stored bytes are
  // checked and not just the digest the answer repeats.
  EXPECT_EQ(d->objet((*r)["chemin"].get<std::string>())->sha256, f.sha256);

  auto j = depots();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].methode, "POST");
  EXPECT_EQ(j[0].cible, "/api/depot/" + PROJET + "/init");
  EXPECT_EQ(j[0].entetes.at("authorization"), "Bearer " + c.jeton);
  EXPECT_EQ(j[0].entetes.at("content-type"), "application/json");
  // Unknown time, no site file, one place only: not sent at all.
  EXPECT_EQ(json::parse(j[0].corps),
            json({{"nom", "Été 01.wav"}, {"octets", 1000}, {"sha256", f.sha256}, {"nature", "piste"}}));
  // The single POST goes to the project's route itself, with no suffix, whereas the other three
  // operations add /init, /morceau or /fin.
  EXPECT_EQ(j[1].methode, "POST");
  EXPECT_EQ(j[1].cible, "/api/depot/" + PROJET);
  EXPECT_EQ(j[1].entetes.at("authorization"), "Bearer " + c.jeton);
  EXPECT_EQ(j[1].entetes.at("content-type"), "application/octet-stream");
  // The double's HTTP layer decodes header values: the escaped form is
  // checked on the list the engine builds (EntetesDeLEnvoiSimple).
  EXPECT_EQ(j[1].entetes.at("x-nom-fichier"), "Été 01.wav");
  // Index 2 because the name follows Authorization and Content-Type. Escaping works on UTF-8
  // bytes: "É" is C3 89 and becomes %C3%89, the space becomes %20, and letters, digits and the dot
  // stay as they are.
  EXPECT_EQ(entetes_envoi_simple(c, f)[2], (std::pair<std::string, std::string>{"x-nom-fichier", "%C3%89t%C3%A9%2001.wav"}));
  EXPECT_EQ(j[1].entetes.at("x-enregistrer"), "1");
  EXPECT_EQ(j[1].entetes.at("x-nature"), "piste");
  for (const char* absent : {"x-modifie-le", "x-file-id", "x-dossier-id"}) EXPECT_FALSE(j[1].entetes.contains(absent));
  EXPECT_EQ(j[1].corps, contenu);

  // Without this the second pair of requests would sit at indexes 2 and 3, and the checks below
  // would read the first pair again.
  d->vider_journal();
  // Same length but another seed, so only the digest tells this content from the first version.
  const std::string v2 = essai::octets_pseudo_aleatoires(1000, 2);
  Fichier g = fichier("Été 01.wav", v2);
  // Taken from the first answer: this ties the upload to the existing file, which is why the site
  // then answers with version 2 and the same fileId.
  g.fileId = (*r)["fileId"].get<std::string>();
  g.dossierId = "9c1d2e3f-0000-4000-8000-00000000d001";
  g.modifieLe = 1'700'000'000;
  g.plusieursPlaces = true;
  g.nature = "session";
  ASSERT_EQ(attendre(ouvrir_envoi(c, g)), Ouverture{Simple{}});
  auto r2 = attendre(envoi_simple(c, g, v2));
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_EQ((*r2)["fileId"], *g.fileId);
  EXPECT_EQ((*r2)["version"], 2);
  j = depots();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(json::parse(j[0].corps), json({{"nom", "Été 01.wav"},
                                           {"octets", 1000},
                                           {"sha256", g.sha256},
                                           {"nature", "session"},
                                           {"fileId", *g.fileId},
                                           {"dossierId", *g.dossierId},
                                           {"modifieLe", 1'700'000'000},
                                           {"plusieursPlaces", true}}));
  // The time travels as decimal text in the header, but as a JSON integer in the body of /init.
  EXPECT_EQ(j[1].entetes.at("x-modifie-le"), "1700000000");
  EXPECT_EQ(j[1].entetes.at("x-file-id"), *g.fileId);
  EXPECT_EQ(j[1].entetes.at("x-dossier-id"), *g.dossierId);
  EXPECT_EQ(j[1].entetes.at("x-nature"), "session");

  // The same content again: the site already holds it.
  auto deja = attendre(ouvrir_envoi(c, g));
  ASSERT_TRUE(deja);
  // The digest now matches the version just stored, so /init answers with the file's record and no
  // bytes have to follow.
  ASSERT_TRUE(std::holds_alternative<Deja>(*deja));
  EXPECT_EQ(std::get<Deja>(*deja).reponse["fileId"], *g.fileId);
}

// The server does not keep header order: the list the engine builds is checked.
TEST(EntetesDeLEnvoiSimple, DansLOrdre) {
  // A null client is enough here: the list is built from the two structures alone, with no request
  // made.
  Contexte c{.site = "https://s", .client = nullptr, .jeton = "j", .projet = PROJET};
  // The name mixes a space, a plus sign and an accent. The plus has to become %2B, because some
  // decoders turn a bare plus into a space.
  Fichier f{.chemin = "/x", .nom = "a b+é.wav", .octets = 3, .sha256 = "s", .nature = "piste"};
  main::Entetes attendues = {{"Authorization", "Bearer j"},
                             {"Content-Type", "application/octet-stream"},
                             {"x-nom-fichier", "a%20b%2B%C3%A9.wav"},
                             {"x-enregistrer", "1"},
                             {"x-nature", "piste"}};
  EXPECT_EQ(entetes_envoi_simple(c, f), attendues);
  // Zero is a real time and must still be sent: a header is left out because the optional is
  // empty, not because its value is zero.
  f.modifieLe = 0;
  f.fileId = "f";
  f.dossierId = "d";
  // The optional headers come after the five fixed ones, in the order time, file, folder, whatever
  // order the fields were set in.
  attendues.insert(attendues.end(), {{"x-modifie-le", "0"}, {"x-file-id", "f"}, {"x-dossier-id", "d"}});
  EXPECT_EQ(entetes_envoi_simple(c, f), attendues);
  f.plusieursPlaces = false;
  EXPECT_FALSE(corps_init(f).contains("plusieursPlaces"));
}

TEST_F(Depot, EnvoiEnMorceauxJusquAuBout) {
  // 9 MiB + 5 is 9437189 bytes: with parts of 8 MiB that makes two, a full one and a last one of
  // 1048581 bytes.
  const std::string contenu = essai::octets_pseudo_aleatoires(9 * Mio + 5, 3);
  const Fichier f = fichier("long.wav", contenu);
  const auto c = contexte();
  auto o = attendre(ouvrir_envoi(c, f));
  ASSERT_TRUE(o) << o.error();
  ASSERT_TRUE(std::holds_alternative<Morceaux>(*o));
  const Morceaux m = std::get<Morceaux>(*o);
  EXPECT_EQ(m.tailleMorceau, 8 * Mio);
  EXPECT_EQ(m.morceauxTotal, 2u);
  EXPECT_EQ(m.recu, 0u);
  EXPECT_TRUE(m.morceaux.empty());

  ASSERT_TRUE(attendre(envoyer_morceau(c, m.envoiId, 1, contenu.substr(0, 8 * Mio))));
  // Closing too early is not an error: the call succeeds and carries the numbers still to send,
  // here part 2 alone.
  EXPECT_EQ(attendre(finir_envoi(c, m.envoiId)), Fin{Manquants{{2}}});
  // Opening the same file again resumes the upload instead of starting another: same envoiId, 8
  // MiB received and part 1 listed as held, so only part 2 is left to send.
  auto reprise = attendre(ouvrir_envoi(c, f));
  ASSERT_TRUE(reprise);
  EXPECT_EQ(*reprise, Ouverture(Morceaux{m.envoiId, 8 * Mio, 2, 8 * Mio, {1}}));
  ASSERT_TRUE(attendre(envoyer_morceau(c, m.envoiId, 2, contenu.substr(8 * Mio))));
  auto fin = attendre(finir_envoi(c, m.envoiId));
  ASSERT_TRUE(fin) << fin.error();
  ASSERT_TRUE(std::holds_alternative<Complet>(*fin));
  const json& rep = std::get<Complet>(*fin).reponse;
  EXPECT_EQ(rep["sha256"], f.sha256);
  EXPECT_EQ(d->objet(rep["chemin"].get<std::string>())->sha256, f.sha256);

  auto j = depots();
  // Two rounds of /init, /morceau and /fin. The checks below use index 1 for the first part and
  // index 2 for the early close.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[1].methode, "PUT");
  EXPECT_EQ(j[1].cible, "/api/depot/" + PROJET + "/morceau?envoi=" + m.envoiId + "&n=1");
  EXPECT_EQ(j[1].entetes.at("content-type"), "application/octet-stream");
  EXPECT_EQ(j[1].entetes.at("authorization"), "Bearer " + c.jeton);
  EXPECT_EQ(j[1].taille, 8 * Mio);
  EXPECT_EQ(j[2].cible, "/api/depot/" + PROJET + "/fin");
  EXPECT_EQ(j[2].entetes.at("content-type"), "application/json");
  EXPECT_EQ(json::parse(j[2].corps), json({{"envoiId", m.envoiId}}));
}

TEST_F(Depot, IdentifiantDEnvoiEchappeDansLaRequete) {
  // Only /init is canned. The double never opened this identifier itself, so the /morceau that
  // follows gets its own 404.
  repondre(INIT, 200, R"({"aEnvoyer":true,"envoiId":"a/b+c d","tailleMorceau":16,"morceauxTotal":1})");
  const auto c = contexte();
  auto o = attendre(ouvrir_envoi(c, fichier("x.wav", "x")));
  ASSERT_TRUE(o) << o.error();
  ASSERT_EQ(*o, Ouverture(Morceaux{"a/b+c d", 16, 1, 0, {}}));
  auto r = attendre(envoyer_morceau(c, "a/b+c d", 1, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(Refusé par le site (404). "Envoi inconnu" [PUT /morceau, réponse : {"error":"Envoi inconnu"}])");
  // Unescaped, the slash, plus and space of the identifier could be read differently by the
  // server. Each is percent-encoded, and the "&n=1" after them remains a separate parameter.
  EXPECT_EQ(depots().back().cible, "/api/depot/" + PROJET + "/morceau?envoi=a%2Fb%2Bc%20d&n=1");
}

// The answer of /init, read in its seven steps.
TEST_F(Depot, OuvertureLueDansLOrdre) {
  using Attendu = std::variant<std::string, Ouverture>;
  // Shortens the rows that end in a parted upload; each of them uses the identifier "e", so only
  // the size, total, received count and part list vary.
  auto morceaux = [](std::uint64_t taille, std::uint64_t total, std::uint64_t recu, std::vector<std::uint64_t> n) {
    return Attendu(Ouverture(Morceaux{"e", taille, total, recu, std::move(n)}));
  };
  // The two members without which no parted upload is accepted, without braces: a row puts its own
  // member in front and closes the object itself.
  const std::string defaut = R"("envoiId":"e","morceauxTotal":2)";
  struct Cas {
    std::string corps;
    Attendu attendu;
    std::string type = "application/json";
  };
  // Types are read strictly. Only a literal false in "aEnvoyer" gives Deja, and it wins over
  // "simple"; 0 and "false" do not count, and "simple" needs a literal true. A part size that is
  // negative, fractional or text falls back to 8 MiB, while an integer out of range is refused:
  // 67108864 passes, 67108865 does not. In the long list, 1, {"n":2} and {"numero":3} are kept;
  // {"n":"x","numero":4} is dropped, because "numero" does not make up for an unreadable "n".
  const std::vector<Cas> cas = {
      {R"({"aEnvoyer":false,"simple":true,"fileId":"f"})",
       Ouverture(Deja{json({{"aEnvoyer", false}, {"simple", true}, {"fileId", "f"}})})},
      {R"({"aEnvoyer":0,"simple":true})", Ouverture(Simple{})},
      {R"({"aEnvoyer":"false","simple":true})", Ouverture(Simple{})},
      {R"({"aEnvoyer":true,"simple":1,)" + defaut + "}", morceaux(8 * Mio, 2, 0, {})},
      {R"({"simple":"true",)" + defaut + "}", morceaux(8 * Mio, 2, 0, {})},
      {R"({"aEnvoyer":true,"envoiId":7,"morceauxTotal":2})", "Le site n'a pas ouvert d'envoi."},
      {R"({"aEnvoyer":true})", "Le site n'a pas ouvert d'envoi."},
      {R"([1,2])", "Le site n'a pas ouvert d'envoi."},
      {"d'accord", "Le site n'a pas ouvert d'envoi.", "text/plain"},
      {R"({"tailleMorceau":0,)" + defaut + "}", "Le site demande des morceaux de 0 octets : refusé."},
      {R"({"tailleMorceau":67108865,)" + defaut + "}", "Le site demande des morceaux de 67108865 octets : refusé."},
      {R"({"tailleMorceau":67108864,)" + defaut + "}", morceaux(64 * Mio, 2, 0, {})},
      {R"({"tailleMorceau":1,)" + defaut + "}", morceaux(1, 2, 0, {})},
      {R"({"tailleMorceau":-5,)" + defaut + "}", morceaux(8 * Mio, 2, 0, {})},
      {R"({"tailleMorceau":1048576.5,)" + defaut + "}", morceaux(8 * Mio, 2, 0, {})},
      {R"({"tailleMorceau":"1048576",)" + defaut + "}", morceaux(8 * Mio, 2, 0, {})},
      {R"({"envoiId":"e"})", "Le site n'a pas dit combien de morceaux."},
      {R"({"envoiId":"e","morceauxTotal":-1})", "Le site n'a pas dit combien de morceaux."},
      {R"({"envoiId":"e","morceauxTotal":2.5})", "Le site n'a pas dit combien de morceaux."},
      {R"({"envoiId":"e","morceauxTotal":0,"recu":-3})", morceaux(8 * Mio, 0, 0, {})},
      {R"({"recu":100,"morceaux":[1,{"n":2},{"numero":3},{"n":"x","numero":4},"5",-6,{}],)" + defaut + "}",
       morceaux(8 * Mio, 2, 100, {1, 2, 3})},
      {R"({"morceaux":{"n":1},)" + defaut + "}", morceaux(8 * Mio, 2, 0, {})},
  };
  const auto c = contexte();
  for (const auto& k : cas) {
    repondre(INIT, 200, k.corps, k.type);
    auto o = attendre(ouvrir_envoi(c, fichier("x.wav", "x")));
    // The alternative held by the expected value decides the branch: a string means the call must
    // fail with exactly that message, an Ouverture means it must succeed.
    if (const auto* message = std::get_if<std::string>(&k.attendu)) {
      ASSERT_FALSE(o) << k.corps;
      EXPECT_EQ(o.error(), *message) << k.corps;
    } else {
      ASSERT_TRUE(o) << k.corps << " : " << o.error();
      EXPECT_EQ(*o, std::get<Ouverture>(k.attendu)) << k.corps;
    }
  }
}

// Refusals through canned answers, one full message per row.
TEST_F(Depot, RefusEnMessagesFrancais) {
  // The values index the array of paths in the loop below, so both must keep the same order. The
  // trailing underscores keep the names apart from the types Simple and Fin.
  enum Op { Init, Simple_, Morceau, Fin_ };
  struct Cas {
    Op op;
    int statut;
    std::string corps;
    std::string attendu;
    std::string type = "application/json";
    std::optional<std::string> retry_after{};
  };
  // The spaces inside the title are trimmed in the expected message, and the page itself is
  // reduced to that title.
  const std::string page = "<!DOCTYPE html>\n<html><head><title> Bad gateway </title></head><body></body></html>";
  // 10000 characters that are not JSON: the expected message keeps the first 300, both in the
  // quoted text and in the body shown after it.
  const std::string long_texte(10'000, 'z');
  const std::string trois_cents(300, 'z');
  // For a 503 the delay read from the header is written into the body as "retryAfter", replacing a
  // value already there: 3 in the body with a header of 600 shows 120. A header of 0 gives 1, and
  // a date or no header gives 10. An array body cannot take the key, yet the message still states
  // the delay. Bodies are printed with their keys sorted, which is why "erreur" comes before
  // "error" in the 413 row. That row also shows that a non-text "error" hides a readable "erreur".
  const std::vector<Cas> cas = {
      {Init, 503, R"({"error":"occupé"})",
       R"(Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s. [POST /init, réponse : {"error":"occupé","retryAfter":10}])"},
      {Init, 503, R"(["occupé"])",
       R"(Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s. [POST /init, réponse : ["occupé"]])"},
      {Init, 503, "{}",
       R"(Refusé par le site (503). Le stockage est occupé, nouvel essai dans 1 s. [POST /init, réponse : {"retryAfter":1}])",
       "application/json", "0"},
      {Init, 503, R"({"retryAfter":3})",
       R"(Refusé par le site (503). Le stockage est occupé, nouvel essai dans 120 s. [POST /init, réponse : {"retryAfter":120}])",
       "application/json", "600"},
      {Simple_, 503, "{}",
       R"(Refusé par le site (503). Le stockage est occupé, nouvel essai dans 5 s. [POST (envoi simple), réponse : {"retryAfter":5}])",
       "application/json", "+5"},
      {Morceau, 503, "{}",
       R"(Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s. [PUT /morceau, réponse : {"retryAfter":10}])",
       "application/json", "Wed, 21 Oct 2026 07:28:00 GMT"},
      {Simple_, 502, page,
       R"(Refusé par le site (502). "page HTML : Bad gateway" [POST (envoi simple), réponse : {"texte":"page HTML : Bad gateway"}])",
       "text/html"},
      {Init, 502, "  <html><title></title></html>",
       R"(Refusé par le site (502). "page HTML : sans titre" [POST /init, réponse : {"texte":"page HTML : sans titre"}])",
       "text/html"},
      {Morceau, 413, R"({"erreur":"Quota de l'organisation atteint"})",
       R"(Quota de l'organisation atteint [PUT /morceau, réponse : {"erreur":"Quota de l'organisation atteint"}])"},
      {Init, 413, R"({"error":5,"erreur":"x"})",
       R"(L'espace de stockage est plein. [POST /init, réponse : {"erreur":"x","error":5}])"},
      {Init, 413, "{}", R"(L'espace de stockage est plein. [POST /init, réponse : {}])"},
      {Fin_, 401, R"({"error":"Session expirée"})",
       R"(La session a expiré pendant l'envoi : VRIX la renouvelle et relance. [POST /fin, réponse : {"error":"Session expirée"}])"},
      {Init, 403, R"({"error":"non"})", R"(Ce projet ne t'est pas ouvert. [POST /init, réponse : {"error":"non"}])"},
      {Fin_, 422, "{}",
       R"(Le site a relu le fichier et n'a pas trouvé la même empreinte : rien n'a été inscrit. Réessaie. [POST /fin, réponse : {}])"},
      {Init, 409, R"({"error":"projet à part"})",
       R"(Refusé par le site (409). "projet à part" [POST /init, réponse : {"error":"projet à part"}])"},
      {Fin_, 404, R"({"erreur":"Fichier introuvable","texte":"t"})",
       R"(Refusé par le site (404). "Fichier introuvable" [POST /fin, réponse : {"erreur":"Fichier introuvable","texte":"t"}])"},
      {Init, 500, R"({"error":{"code":1}})", R"(Refusé par le site (500). {"code":1} [POST /init, réponse : {"error":{"code":1}}])"},
      {Init, 500, R"({"x":1})", R"(Refusé par le site (500).  [POST /init, réponse : {"x":1}])"},
      {Init, 500, long_texte,
       "Refusé par le site (500). \"" + trois_cents + "\" [POST /init, réponse : {\"texte\":\"" + trois_cents + "\"}]",
       "text/plain"},
  };
  const auto c = contexte();
  for (const auto& k : cas) {
    // Listed in the order of Op. The second path has no suffix because the single POST is
    // addressed to the project itself.
    const char* chemins[] = {"/api/depot/[^/]+/init", "/api/depot/[^/]+", "/api/depot/[^/]+/morceau",
                             "/api/depot/[^/]+/fin"};
    repondre(chemins[k.op], k.statut, k.corps, k.type, k.retry_after);
    std::string message;
    // The four calls return different result types, so each branch extracts its message into one
    // common string.
    switch (k.op) {
      case Init: message = attendre(ouvrir_envoi(c, fichier("x.wav", "x"))).error(); break;
      case Simple_: message = attendre(envoi_simple(c, fichier("x.wav", "x"), "x")).error(); break;
      case Morceau: message = attendre(envoyer_morceau(c, "e", 1, "x")).error(); break;
      case Fin_: message = attendre(finir_envoi(c, "e")).error(); break;
    }
    EXPECT_EQ(message, k.attendu) << k.statut << " " << k.corps.substr(0, 60);
  }
  // The double's own refusals read the same way.
  d->interdire_projet(PROJET);
  EXPECT_EQ(attendre(ouvrir_envoi(c, fichier("x.wav", "x"))).error(),
            R"(Ce projet ne t'est pas ouvert. [POST /init, réponse : {"error":"Projet interdit"}])");
}

// A 409 means missing parts only on /fin, where it is a successful result; the table above shows
// the same status on /init read as a refusal.
TEST_F(Depot, FinAuxMorceauxManquants) {
  const auto c = contexte();
  struct Cas {
    int statut;
    std::string corps;
    Fin attendu;
  };
  // A list that is absent, of the wrong type or in a body that is not JSON gives an empty
  // Manquants, not an error. Only plain non-negative integers are kept: [3,"4",-1,5.5,{"n":6},7]
  // gives 3 and 7. Unlike the part list of /init, an object holding "n" is not unwrapped.
  const std::vector<Cas> cas = {
      {409, "{}", Manquants{}},
      {409, R"({"manquants":"2"})", Manquants{}},
      {409, R"({"manquants":[3,"4",-1,5.5,{"n":6},7]})", Manquants{{3, 7}}},
      {409, "pas du JSON", Manquants{}},
      {200, R"({"fileId":"f","sha256":"s"})", Complet{json({{"fileId", "f"}, {"sha256", "s"}})}},
  };
  for (const auto& k : cas) {
    repondre("/api/depot/[^/]+/fin", k.statut, k.corps);
    auto f = attendre(finir_envoi(c, "e"));
    ASSERT_TRUE(f) << k.corps << " : " << f.error();
    EXPECT_EQ(*f, k.attendu) << k.corps;
  }
}

TEST_F(Depot, ConnexionCoupeeSansLAdresse) {
  const auto c = contexte();
  Panne coupe;
  coupe.chemin = "/api/depot/[^/]+/(init|morceau)";
  coupe.couper_reponse_apres = 4;
  // One cut for each of the two calls below; the pattern covers both routes, so a single fault
  // serves them.
  coupe.fois = 2;
  d->ajouter_panne(coupe);
  auto o = attendre(ouvrir_envoi(c, fichier("x.wav", "x")));
  auto m = attendre(envoyer_morceau(c, "envoi-secret", 1, "x"));
  for (const std::string& message : {o.error(), m.error()}) {
    EXPECT_TRUE(message.starts_with("La connexion s'est interrompue : ")) << message;
    // Some cause must follow the fixed prefix; its wording is left open because it comes from the
    // network layer.
    EXPECT_GT(message.size(), std::string("La connexion s'est interrompue : ").size());
    // The cause must not carry the request's address: neither the route, nor the query, nor the
    // upload's identifier may reach a message shown to the user.
    EXPECT_EQ(message.find("/api/depot"), std::string::npos) << message;
    EXPECT_EQ(message.find("envoi="), std::string::npos) << message;
    EXPECT_EQ(message.find("envoi-secret"), std::string::npos) << message;
  }
}

// A project identifier that could lead elsewhere on the site sends nothing,
// and does not even wait for the gate.
TEST_F(Depot, ProjetQuiNEstPasUnUuidNEnvoieRien) {
  // Takes all the permits and holds them until the test ends. A call that reached the gate would
  // wait for a permit that never comes, so the fact that the calls return shows the identifier is
  // checked first.
  auto plein = attendre(semaphore_porte().prendre(PERMIS_PORTE));
  // Several entries are 36 characters long, like a real UUID, with one wrong character: a slash or
  // a "g" at the end, or a slash in place of the first hyphen. A check on length alone would let
  // them through.
  const std::vector<std::string> projets = {"",
                                            "../auth",
                                            PROJET + "/../x",
                                            "7d3e9a10-4b2c-4f6e-8a1d-2c3b4a5f6e7/",
                                            PROJET + "?a=b",
                                            "7d3e9a10-4b2c-4f6e-8a1d-2c3b4a5f6e7g",
                                            "7d3e9a10/4b2c-4f6e-8a1d-2c3b4a5f6e70"};
  for (const auto& p : projets) {
    const auto c = contexte(p);
    EXPECT_EQ(attendre(ouvrir_envoi(c, fichier("x.wav", "x"))).error(), PROJET_INVALIDE) << p;
    EXPECT_EQ(attendre(envoi_simple(c, fichier("x.wav", "x"), "x")).error(), PROJET_INVALIDE) << p;
    EXPECT_EQ(attendre(envoyer_morceau(c, "e", 1, "x")).error(), PROJET_INVALIDE) << p;
    EXPECT_EQ(attendre(finir_envoi(c, "e")).error(), PROJET_INVALIDE) << p;
  }
  // Reads the whole journal and not depots(): an identifier such as "../auth" could lead to a
  // route outside /api/depot/, which the filter would hide.
  EXPECT_TRUE(d->journal().empty());
}

// Six parts of 8 MiB sent together, each held a while by the double.
class PorteDuDepot : public Depot {
 protected:
  // Returns the highest number of part requests the double saw in progress at once, for the caller
  // to compare with its own limit.
  std::size_t six_morceaux_ensemble() {
    // 48 MiB is exactly six parts of 8 MiB, so no part is shorter than the others.
    const std::string contenu = essai::octets_pseudo_aleatoires(48 * Mio, 4);
    const auto c = contexte();
    auto o = attendre(ouvrir_envoi(c, fichier("six.wav", contenu)));
    EXPECT_TRUE(o && std::holds_alternative<Morceaux>(*o));
    const std::string id = std::get<Morceaux>(*o).envoiId;
    Panne lente;
    lente.chemin = "/api/depot/[^/]+/morceau";
    // Each part lasts long enough for the others to overlap it; with instant answers the requests
    // might follow one another even without a gate.
    lente.delai = std::chrono::milliseconds(150);
    lente.fois = -1;
    d->ajouter_panne(lente);
    // Drops the /init request, so that exactly the six parts remain to be counted.
    d->vider_journal();
    std::vector<std::future<Resultat<void>>> envois;
    // All six are started before any is waited for. Part numbers begin at 1 and offsets at 0: part
    // 1 starts at byte 0 and part 6 at 40 MiB.
    for (std::uint64_t n = 1; n <= 6; ++n)
      envois.push_back(asio::co_spawn(app->executeur(),
                                      envoyer_morceau(c, id, n, contenu.substr((n - 1) * 8 * Mio, 8 * Mio)),
                                      asio::use_future));
    // The coroutines hold references to the context and to the identifier, which are locals here.
    // Each future must be waited for before this function returns, or a part still running would
    // read destroyed objects.
    for (auto& e : envois) {
      auto r = e.get();
      EXPECT_TRUE(r) << r.error();
    }
    EXPECT_EQ(depots().size(), 6u);
    // Each request must have given its permits back; one kept would narrow the gate for whatever
    // runs next in the process.
    EXPECT_EQ(semaphore_porte().libres(), PERMIS_PORTE);
    return essai::double_service::simultanees_max(depots());
  }
};

// An upper bound and not an equality, since scheduling may keep fewer than three requests
// overlapping.
TEST_F(PorteDuDepot, AuPlusTroisRequetesALaFois) { EXPECT_LE(six_morceaux_ensemble(), 3u); }

TEST_F(PorteDuDepot, UneSeuleQuandLaFenetrePrincipaleALeFocus) {
  // Set before the first request, so that the gate sees the focus from the start. TearDown of the
  // base fixture puts it back to false.
  main::FOCUS_PRINCIPALE = true;
  EXPECT_EQ(six_morceaux_ensemble(), 1u);
}

}  // namespace
}  // namespace vrix::depot
