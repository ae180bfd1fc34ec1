/*
 * Checks the REST reads and procedure calls against a double of the service, whose journal shows
 * the requests that really arrived. Two plain tests cover the text helpers; the others share a
 * fixture that seeds a table, plants failing answers on a path and picks the requests to a table
 * out of the journal. Both layers are driven: the miroir calls, which use the access they are
 * handed, and the dossier calls, which add early renewal of the token, a retry after 401 and the
 * online state. Where requests are counted, the journal is emptied just before the call under
 * test.
 */
#include "service/acces.hpp"

#include <gtest/gtest.h>

#include "service/dossier.hpp"
#include "service/reseau.hpp"
#include "tests/session_double.hpp"
#include "tests/uuid_essai.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using nlohmann::json;

TEST(ListeIn, IdentifiantsTelsQuelsAutresValeursEntreGuillemets) {
  // Identifiers stay bare in either letter case, while a plain "c" is quoted: the form of the
  // value decides, not the presence of a special character. The expected texts use the delimiter x
  // because they can contain )" themselves, which would end an ordinary raw string.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cas = {
      {{}, "in.()"},
      {{"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
       "in.(0f8fad5b-d9cb-469f-a165-70867728950e,0F8FAD5B-D9CB-469F-A165-70867728950E)"},
      {{"a,b)", "c"}, R"x(in.("a,b)","c"))x"},
      {{R"(dit "non")", R"(c:\son)"}, R"x(in.("dit \"non\"","c:\\son"))x"},
      {{"Morceau été.als"}, R"x(in.("Morceau été.als"))x"},
  };
  for (const auto& [valeurs, attendu] : cas) EXPECT_EQ(rest::liste_in(valeurs), attendu);
}

TEST(Extrait, TroisCentsCaracteres) {
  std::string long_texte;
  for (int i = 0; i < 400; ++i) long_texte += "é";
  // "é" takes two bytes in UTF-8, so the 800-byte text cut to 300 characters leaves 600 bytes; a
  // cut counted in bytes would leave 300.
  EXPECT_EQ(rest::extrait(long_texte).size(), 600u);
  EXPECT_EQ(rest::extrait("court"), "court");
  // The byte ff cannot occur in UTF-8; it comes out as U+FFFD, whose three bytes are ef bf bd.
  EXPECT_EQ(rest::extrait("a\xff"), "a\xef\xbf\xbd");
}

class AccesDouble : public essai::SessionDouble {
 protected:
  // Builds the access by hand around a chosen token, so a test can present an old one while the
  // session store already holds a newer one. It also skips dossier::acces, which would refuse when
  // the application is offline. The token sits in a shared holder made afresh by this call, so
  // separate accesses do not see each other's renewals.
  dossier::AccesDossiers acces_dossiers(std::string jeton) {
    return {d->adresse_rest(), d->cle_anon(), std::make_shared<Partage<std::string>>(std::move(jeton)), essai::ANA.id};
  }

  // Compares the whole path, without the query, and keeps the journal's order, so index 0 is the
  // first request sent. The entries are copied and outlive a later emptying of the journal.
  std::vector<essai::double_service::RequeteVue> lectures(std::string_view table) const {
    std::vector<essai::double_service::RequeteVue> r;
    for (auto& v : d->journal()) {
      if (v.chemin == "/rest/v1/" + std::string(table)) r.push_back(v);
    }
    return r;
  }
  // Uses at(), so a request without the header throws and fails the test instead of comparing an
  // empty text.
  static std::string porteur(const essai::double_service::RequeteVue& v) { return v.entetes.at("authorization"); }

  // The statuses are used up one per request, in order, and then the path answers normally again:
  // {401} lets a second request succeed, {401, 401} fails two.
  void panne(std::string chemin, std::vector<int> statuts, Panne::Corps corps = Panne::Corps::Normal) {
    Panne p;
    p.service = Service::Rest;
    p.chemin = std::move(chemin);
    p.statuts = std::move(statuts);
    p.corps = corps;
    d->ajouter_panne(p);
  }

  // Replaces the table's rows instead of adding to them, so a test may seed 1000 rows and then
  // 2500 and read exactly 2500. The title carries the row's number, which lets a test check the
  // order after sorting by id.
  void semer(std::size_t n) {
    json lignes = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = essai::uuid_numero(i);
      lignes.push_back({{"id", id}, {"title", "Projet " + std::to_string(i)}});
    }
    d->base().remplacer("projects", lignes);
  }

};

// Relies on offset being the last query parameter: what follows the 7 characters of "offset=" is
// taken up to the end, so "limit=1000&offset=2000" gives "2000". A request without it gives an
// empty text, which keeps one entry per request.
std::vector<std::string> decalages(const std::vector<essai::double_service::RequeteVue>& vues) {
  std::vector<std::string> r;
  for (const auto& v : vues) {
    const auto p = v.cible.find("offset=");
    r.push_back(p == std::string::npos ? "" : v.cible.substr(p + 7));
  }
  return r;
}

TEST_F(AccesDouble, AccesDuMiroirDepuisLaSession) {
  auto a = attendre(miroir::acces(*app));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->base, d->adresse_rest());
  EXPECT_EQ(a->cle, d->cle_anon());
  // The expiry is an instant, not a duration, so it is compared with the double's own clock plus
  // the session's 3600 seconds.
  EXPECT_EQ(a->expire, static_cast<std::uint64_t>(d->maintenant() + 3600));

  deconnecter();
  auto sans = attendre(miroir::acces(*app));
  ASSERT_FALSE(sans);
  EXPECT_EQ(sans.error(), "session expirée : reconnecte-toi dans la fenêtre VRIX");
  // The beginning of the sentence handed in here does not show up when signed out; it serves the
  // offline answer, checked further down.
  auto sans_dossiers = attendre(dossier::acces(*app, "Tes dossiers s'afficheront"));
  ASSERT_FALSE(sans_dossiers);
  EXPECT_EQ(sans_dossiers.error(), "Connecte-toi dans la fenêtre VRIX pour voir tes dossiers.");
}

TEST_F(AccesDouble, PagesDeMilleLignesLuesLUneApresLAutre) {
  auto a = attendre(miroir::acces(*app));
  ASSERT_TRUE(a) << a.error();
  semer(1000);
  d->vider_journal();
  auto toutes = attendre(miroir::lire_pages(*app, *a, "projects", {{"select", "id,title"}}));
  ASSERT_TRUE(toutes) << toutes.error();
  EXPECT_EQ(toutes->size(), 1000u);
  // With exactly 1000 rows the first page is full and says nothing about a next one, so a second
  // request is needed, and its empty page ends the read.
  EXPECT_EQ(decalages(lectures("projects")), (std::vector<std::string>{"0", "1000"}));
  // The caller's parameters come first, with the comma encoded as %2C; order, limit and offset are
  // appended after them.
  EXPECT_EQ(lectures("projects")[0].cible, "/rest/v1/projects?select=id%2Ctitle&order=id&limit=1000&offset=0");

  semer(2500);
  d->vider_journal();
  auto ad = attendre(dossier::acces(*app, "Tes dossiers s'afficheront"));
  ASSERT_TRUE(ad) << ad.error();
  auto lues = attendre(dossier::lire_pages(*app, *ad, "projects", {}));
  ASSERT_TRUE(lues) << lues.error();
  ASSERT_EQ(lues->size(), 2500u);
  EXPECT_EQ((*lues)[2499]["title"], "Projet 2499");
  // The third page brings 500 rows, fewer than the limit, so the read stops there without asking
  // for offset 3000.
  EXPECT_EQ(decalages(lectures("projects")), (std::vector<std::string>{"0", "1000", "2000"}));

  // A failed page fails the whole read with its own text.
  panne("/rest/v1/projects", {500});
  d->vider_journal();
  auto echouee = attendre(miroir::lire_pages(*app, *a, "projects", {}));
  ASSERT_FALSE(echouee);
  EXPECT_TRUE(echouee.error().starts_with("projects (500 Internal Server Error) : ")) << echouee.error();
}

TEST_F(AccesDouble, LectureDeTableEchecs) {
  auto a = attendre(miroir::acces(*app));
  ASSERT_TRUE(a) << a.error();
  auto inconnue = attendre(miroir::lire_table(*app, *a, "nulle_part", {}));
  ASSERT_FALSE(inconnue);
  EXPECT_TRUE(inconnue.error().starts_with("nulle_part (404 Not Found) : ")) << inconnue.error();

  // The status is a success and the body is JSON, but not an array: the parser's own message must
  // come back as an error, not as an empty list.
  panne("/rest/v1/projects", {200}, Panne::Corps::Json);
  auto pas_un_tableau = attendre(miroir::lire_table(*app, *a, "projects", {}));
  ASSERT_FALSE(pas_un_tableau);
  EXPECT_NE(pas_un_tableau.error().find("type must be array"), std::string::npos) << pas_un_tableau.error();

  // Changes a copy, so the valid access stays usable. Port 1 on the local machine is expected to
  // refuse the connection, which gives a failure without any HTTP answer.
  miroir::Acces ferme = *a;
  ferme.base = "https://127.0.0.1:1/rest/v1";
  auto sans_reponse = attendre(miroir::lire_table(*app, ferme, "projects", {}));
  ASSERT_FALSE(sans_reponse);
  EXPECT_TRUE(sans_reponse.error().starts_with("Le site n'a pas répondu : ")) << sans_reponse.error();
  // The sentence goes to the user, so the address that was called must not appear in it.
  EXPECT_EQ(sans_reponse.error().find("rest/v1"), std::string::npos);
}

TEST_F(AccesDouble, ProceduresDistantes) {
  auto a = attendre(miroir::acces(*app));
  ASSERT_TRUE(a) << a.error();
  std::string corps;
  for (int i = 0; i < 400; ++i) corps += "é";
  // With the default mode a non-empty array is reduced to its first element, while an empty one
  // stays an array. An empty body and an unreadable one both give null, and the call still
  // succeeds because the status is 2xx.
  const std::vector<std::pair<essai::double_service::ReponseRest, json>> reussites = {
      {{204, "", {}}, json()},
      {{200, "[]", {}}, json::array()},
      {{200, R"([{"id":1},{"id":2}])", {}}, json{{"id", 1}}},
      {{200, R"({"id":3})", {}}, json{{"id", 3}}},
      {{200, "pas du json", {}}, json()},
  };
  for (const auto& [reponse, attendu] : reussites) {
    // Registering the same name again replaces the previous answer. The answer is captured by
    // value, so the stored procedure holds no reference to the loop's variables.
    d->procedure("essai", [reponse](const essai::double_service::AppelProcedure&) { return reponse; });
    auto r = attendre(miroir::rpc(*app, *a, "essai", json{{"p", 1}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, attendu) << reponse.corps;
  }
  EXPECT_EQ(d->appels("essai").back(), (json{{"p", 1}}));

  // A procedure answering a list of rows is read whole when asked; the other
  // answers are the same either way.
  const std::vector<std::pair<essai::double_service::ReponseRest, json>> entieres = {
      {{200, R"([{"id":1},{"id":2}])", {}}, json::parse(R"([{"id":1},{"id":2}])")},
      {{200, "[]", {}}, json::array()},
      {{200, R"({"id":3})", {}}, json{{"id", 3}}},
      {{200, "7", {}}, json(7)},
      {{200, "pas du json", {}}, json()},
  };
  for (const auto& [reponse, attendu] : entieres) {
    d->procedure("essai", [reponse](const essai::double_service::AppelProcedure&) { return reponse; });
    auto r = attendre(miroir::rpc(*app, *a, "essai", json{{"p", 1}}, miroir::Tableau::entier));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, attendu) << reponse.corps;
  }

  d->procedure("refuse", [corps](const essai::double_service::AppelProcedure&) {
    return essai::double_service::ReponseRest{409, corps, {}};
  });
  auto refus = attendre(miroir::rpc(*app, *a, "refuse", json::object()));
  ASSERT_FALSE(refus);
  std::string trois_cents;
  for (int i = 0; i < 300; ++i) trois_cents += "é";
  // In the expected text the first "refuse" is the procedure's name and "refusé" the fixed
  // wording. The 400-character body is cut to 300 characters.
  EXPECT_EQ(refus.error(), "refuse refusé (409 Conflict) : " + trois_cents);
}

TEST_F(AccesDouble, ReseauCoupeAucuneRequete) {
  reseau::perdu(*app);
  d->vider_journal();
  auto a = attendre(dossier::acces(*app, "Tes dossiers s'afficheront"));
  ASSERT_FALSE(a);
  // The caller's beginning is placed between "Pas de réseau." and "au retour.", and the refusal
  // comes before anything is sent.
  EXPECT_EQ(a.error(), "Pas de réseau. Tes dossiers s'afficheront au retour.");
  EXPECT_TRUE(d->journal().empty());
}

TEST_F(AccesDouble, RepriseApres401) {
  semer(3);
  const std::string ancien = connecter(3600);

  // A newer token in the store: a second request with it, and the journal line.
  panne("/rest/v1/projects", {401});
  // Connecting again puts a newer token in the store, while the access built below still carries
  // the old one; that gap is what makes a retry possible.
  const std::string nouveau = connecter(7200);
  d->vider_journal();
  auto r = attendre(dossier::get_avec_reprise(*app, acces_dossiers(ancien), "projects", {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);
  auto vues = lectures("projects");
  ASSERT_EQ(vues.size(), 2u);
  EXPECT_EQ(porteur(vues[0]), "Bearer " + ancien);
  EXPECT_EQ(porteur(vues[1]), "Bearer " + nouveau);
  EXPECT_NE(journal_appli().find("dossiers : projects → 401, jeton relevé, nouvel essai"), std::string::npos);

  // No newer token: one request.
  panne("/rest/v1/projects", {401});
  d->vider_journal();
  // The access already carries the token the store holds, so a retry would present the same one
  // and the 401 is final.
  auto seul = attendre(dossier::get_avec_reprise(*app, acces_dossiers(nouveau), "projects", {}));
  ASSERT_FALSE(seul);
  EXPECT_EQ(seul.error(), "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.");
  EXPECT_EQ(lectures("projects").size(), 1u);
  EXPECT_NE(journal_appli().find("dossiers : projects → 401 Unauthorized "), std::string::npos);

  // 401 again after a renewal: exactly two requests.
  panne("/rest/v1/projects", {401, 401});
  d->vider_journal();
  auto deux = attendre(dossier::get_avec_reprise(*app, acces_dossiers(ancien), "projects", {}));
  ASSERT_FALSE(deux);
  EXPECT_EQ(deux.error(), "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.");
  // A third request would have been answered normally, since both planted statuses are spent, so
  // the failure too shows that the retry happens once.
  EXPECT_EQ(lectures("projects").size(), 2u);
}

TEST_F(AccesDouble, JetonRenouveleAvantLAppelSousDeuxMinutes) {
  semer(1);
  // Brackets the two-minute limit: 119 seconds left takes the store's token before the call,
  // exactly 120 keeps the current one. The short token is made first so that the store ends up
  // holding the long one. Either way a single request goes out, because no 401 is involved.
  for (auto [reste, renouvele] : std::vector<std::pair<std::int64_t, bool>>{{119, true}, {120, false}}) {
    const std::string court = connecter(reste);
    const std::string long_ = connecter(3600);
    d->vider_journal();
    auto r = attendre(dossier::get_avec_reprise(*app, acces_dossiers(court), "projects", {}));
    ASSERT_TRUE(r) << r.error();
    auto vues = lectures("projects");
    ASSERT_EQ(vues.size(), 1u);
    EXPECT_EQ(porteur(vues[0]), "Bearer " + (renouvele ? long_ : court)) << reste;
  }
}

TEST_F(AccesDouble, EtatDuReseauSelonLIssue) {
  semer(1);
  auto a = acces_dossiers(connecter(3600));
  // Starts offline to show that a 503, although a failure, is still an answer: the site was
  // reached, so the application goes back online.
  reseau::perdu(*app);
  panne("/rest/v1/projects", {503});
  auto lent = attendre(dossier::get_avec_reprise(*app, a, "projects", {}));
  ASSERT_FALSE(lent);
  EXPECT_EQ(lent.error(), "Le site met trop de temps à répondre. VRIX réessaiera tout seul dans un moment.");
  EXPECT_TRUE(reseau::en_ligne(*app));
  EXPECT_NE(journal_appli().find("dossiers : projects → 503 Service Unavailable "), std::string::npos);

  // Here no answer comes at all, and the same read turns the state to offline.
  auto ferme = a;
  ferme.base = "https://127.0.0.1:1/rest/v1";
  auto coupe = attendre(dossier::get_avec_reprise(*app, ferme, "projects", {}));
  ASSERT_FALSE(coupe);
  EXPECT_EQ(coupe.error(), "Pas de réseau.");
  EXPECT_FALSE(reseau::en_ligne(*app));

  // A 2xx body that is not an array.
  reseau::revenu(*app);
  // A 200 with a plain text body ends in the same sentence as a final 401; the user is not told
  // which of the two happened.
  panne("/rest/v1/projects", {200}, Panne::Corps::Texte);
  auto illisible = attendre(dossier::get_avec_reprise(*app, a, "projects", {}));
  ASSERT_FALSE(illisible);
  EXPECT_EQ(illisible.error(), "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.");
}

}  // namespace
}  // namespace vrix
