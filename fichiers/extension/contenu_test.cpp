/*
 * Runs the listings and lookups against a double of the service and checks both the items returned
 * and the requests sent. The fixture signs the app in by writing a session file, `tables` sets the
 * rows, and `vues` turns the double's journal back into comparable requests. `enf` and `rel` run
 * the coroutines to their end with a fixed `ORG`. Tests of local items also expect an empty
 * journal, which shows that the answer came without the site. Failures are injected per table with
 * `refuser`.
 */
#include "fichiers/extension/contenu.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "fichiers/extension/depots.hpp"
#include "service/session_partagee.hpp"
#include "tests/session_double.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;

const std::string R(RACINE);
const std::string ORG = "org-1";
const std::string P = "P1";
// Written out again instead of shared with the code, so a change of the requested columns fails
// here.
const std::string SELECT_FICHIERS = "id,name,current_version,updated_at,file_versions(version_no,size_bytes)";
const std::string SELECT_UN_FICHIER =
    "id,name,project_id,folder_id,current_version,updated_at,file_versions(version_no,size_bytes)";

using Items = std::vector<std::pair<std::string, std::string>>;

// One request as the service saw it: its table and its query items, decoded.
struct Vue {
  std::string table;
  Items items;
  // Compares the items as a sequence, so the order of the query parameters counts as well as their
  // values.
  bool operator==(const Vue&) const = default;
};
// Used by GoogleTest to print a request in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Vue& v) {
  o << v.table << "?";
  for (const auto& [k, val] : v.items) o << k << "=" << val << "&";
  return o;
}

// Adds what a paged read appends after its own filters: a fixed order, the page size and the
// offset. Without a stable order, rows could repeat or go missing between pages.
Items page(Items items, int offset) {
  items.insert(items.end(), {{"order", "id"}, {"limit", "1000"}, {"offset", std::to_string(offset)}});
  return items;
}

// Builds an identifier in UUID form that differs in its first eight digits: 0xA gives
// "0000000A-0000-4000-8000-00000000ABCD". Its 36 characters and the terminator fit in `t`.
std::string deposer_id(unsigned n) {
  char t[40];
  std::snprintf(t, sizeof t, "%08X-0000-4000-8000-00000000ABCD", n);
  return t;
}

class ContenuExtension : public essai::SessionDouble {
 protected:
  // The base must be set up first, since `app` and `d` are used right after. The session file is
  // what lets the later reads reach the service signed in.
  void SetUp() override {
    SessionDouble::SetUp();
    auto doc = fichiers::document_session(*app, d->cle_anon(), d->jeton(essai::ANA, 3600), app->reglages().reference);
    ASSERT_TRUE(doc);
    fs::create_directories(*conteneur(*app));
    ecrire(*conteneur(*app) / "session.json", *doc);
  }

  // Replaces the three tables whole, so no rows of an earlier call remain, and empties the journal
  // so that `vues` starts with the requests of the test itself.
  void tables(json dossiers, json fichiers, json versions = json::array()) {
    d->base().remplacer("file_folders", std::move(dossiers));
    d->base().remplacer("files", std::move(fichiers));
    d->base().remplacer("file_versions", std::move(versions));
    d->vider_journal();
  }

  std::vector<Vue> vues() const {
    std::vector<Vue> v;
    for (const auto& r : d->journal()) {
      // Requests to other services, such as one for the session, would make the expected lists
      // depend on more than the reads under test.
      if (r.service != Service::Rest) continue;
      const auto q = r.cible.find('?');
      const std::string chemin = r.cible.substr(0, q);
      // The table is the last segment of the path: "/rest/v1/files" gives "files".
      v.push_back({chemin.substr(chemin.rfind('/') + 1),
                   q == std::string::npos ? Items{} : url::decoder_formulaire(r.cible.substr(q + 1))});
    }
    return v;
  }

  std::expected<std::vector<Element>, Echec> enf(const std::string& de) { return attendre(enfants(*app, de, ORG)); }
  // Through an optional: a result handed out of the runtime must have an empty state.
  std::expected<Element, Echec> rel(const std::string& id) {
    auto en_option = [](Appli& a, std::string i) -> asio::awaitable<std::optional<std::expected<Element, Echec>>> {
      auto r = co_await relire(a, std::move(i), ORG);
      co_return r;
    };
    // The coroutine returns a value on each path, so the optional is filled and can be
    // dereferenced.
    return *attendre(en_option(*app, id));
  }

  // A failure becomes a marker entry, so that a test expecting an empty list does not pass on a
  // failed one.
  static std::vector<std::string> ids(const std::expected<std::vector<Element>, Echec>& r) {
    std::vector<std::string> v;
    if (!r) {
      v.push_back("<échec>");
      return v;
    }
    for (const auto& e : *r) v.push_back(e.identifiant());
    return v;
  }
  // True for the provider's own no-such-item and nothing else; an error answered by the site gives
  // false.
  static bool inconnu(const std::expected<Element, Echec>& r) {
    if (r) return false;
    const auto* e = std::get_if<plateforme::ErreurFournisseur>(&r.error());
    return e != nullptr && *e == plateforme::ErreurFournisseur::element_inconnu();
  }
  // Holds a single status, so the next read of the table uses it up and the one after succeeds;
  // the tests below rely on that when they call it several times.
  void refuser(const std::string& table, int statut) {
    Panne p;
    p.service = Service::Rest;
    p.chemin = "/rest/v1/" + table;
    p.statuts = {statut};
    d->ajouter_panne(p);
  }
  void bibliotheque(const std::string& contenu) { ecrire(*conteneur(*app) / "bibliotheque.json", contenu); }
};

TEST_F(ContenuExtension, NiveauDeProjetEnPagesDeMille) {
  // 2345 files make two full pages and one of 345.
  json fichiers = json::array();
  for (int i = 0; i < 2345; ++i) {
    char id[16];
    // Zero padding makes the text order of the ids the same as their numeric order, so the first
    // and last items can be foretold.
    std::snprintf(id, sizeof id, "f%05d", i);
    fichiers.push_back({{"id", id},
                        {"name", std::string(id) + ".wav"},
                        {"project_id", P},
                        {"folder_id", nullptr},
                        {"deleted_at", nullptr},
                        {"current_version", 1}});
  }
  tables(json::array(
             {{{"id", "D1"}, {"name", "Stems"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}}}),
         fichiers);
  const auto r = enf("p:" + P);
  ASSERT_TRUE(r);
  // The 2345 files and the one folder, which comes first.
  ASSERT_EQ(r->size(), 2346u);
  EXPECT_EQ((*r)[0].identifiant(), "d:P1:D1");
  EXPECT_EQ((*r)[1].identifiant(), "f:f00000");
  EXPECT_EQ(r->back().identifiant(), "f:f02344");

  const Items dossiers = {
      {"select", "id,name"}, {"project_id", "eq.P1"}, {"parent_id", "is.null"}, {"deleted_at", "is.null"}};
  const Items f = {
      {"select", SELECT_FICHIERS}, {"project_id", "eq.P1"}, {"folder_id", "is.null"}, {"deleted_at", "is.null"}};
  // The folders are read before the files. The third page of files is shorter than the limit and
  // ends the reading, so no request for offset 3000 is expected.
  EXPECT_EQ(vues(), (std::vector<Vue>{{"file_folders", page(dossiers, 0)},
                                      {"files", page(f, 0)},
                                      {"files", page(f, 1000)},
                                      {"files", page(f, 2000)}}));
}

TEST_F(ContenuExtension, RequetesDeChaqueLecture) {
  tables(
      json::array({{{"id", "F"}, {"name", "A"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}}}),
      json::array({{{"id", "X"}, {"name", "x.wav"}, {"project_id", P}, {"folder_id", "F"}, {"deleted_at", nullptr}}}));
  // One action and the exact list of requests it must cause, in order.
  struct Cas {
    const char* quoi;
    std::function<void()> faire;
    std::vector<Vue> attendu;
  };
  // The listings and the read of a whole project carry the paging items, the lookups by identifier
  // do not. The actions return void because ASSERT_TRUE needs that; when it fails, it leaves the
  // lambda and the loop goes on.
  const std::vector<Cas> cas = {
      {"dossier du site",
       [&] { ASSERT_TRUE(enf("d:P1:F")); },
       {{"file_folders", page({{"select", "id,name"}, {"parent_id", "eq.F"}, {"deleted_at", "is.null"}}, 0)},
        {"files", page({{"select", SELECT_FICHIERS}, {"folder_id", "eq.F"}, {"deleted_at", "is.null"}}, 0)}}},
      {"un dossier",
       [&] { ASSERT_TRUE(rel("d:P1:F")); },
       {{"file_folders", {{"select", "id,name,parent_id"}, {"id", "eq.F"}}}}},
      {"un fichier",
       [&] { ASSERT_TRUE(rel("f:X")); },
       {{"files", {{"select", SELECT_UN_FICHIER}, {"id", "eq.X"}, {"deleted_at", "is.null"}}}}},
      {"tout le projet",
       [&] {
         EXPECT_EQ(attendre(contenu_du_site(*app, P)), (std::vector<std::string>{"d:P1:F", "f:X"}));
       },
       {{"file_folders", page({{"select", "id"}, {"project_id", "eq.P1"}}, 0)},
        {"files", page({{"select", "id"}, {"project_id", "eq.P1"}}, 0)}}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.quoi);
    // Clears the requests of the case before, so each list is compared on its own.
    d->vider_journal();
    c.faire();
    EXPECT_EQ(vues(), c.attendu);
  }
}

TEST_F(ContenuExtension, ElementsDesLignes) {
  const std::string parent = "d:P1:F";
  struct Cas {
    const char* ligne;
    std::optional<std::string> nom;  // none: no item
    std::int64_t version = 1;
    std::int64_t taille = 0;
  };
  // The first rows vary the version and its size, the middle ones the types of the sizes and of
  // the list, then come names with slashes and last the rows that give no item. A current version
  // of 3 with a size known for version 1 alone keeps version 3 and size 0.
  const std::vector<Cas> cas = {
      {R"({"id":"a","name":"prise.wav","current_version":2,
           "file_versions":[{"version_no":1,"size_bytes":10},{"version_no":2,"size_bytes":20}]})",
       "prise.wav", 2, 20},
      {R"({"id":"a","name":"v3.wav","current_version":3,"file_versions":[{"version_no":1,"size_bytes":10}]})", "v3.wav",
       3, 0},
      {R"({"id":"a","name":"v1.wav","file_versions":[{"version_no":1,"size_bytes":7}]})", "v1.wav", 1, 7},
      {R"({"id":"a","name":"v.wav","current_version":"2","file_versions":[{"version_no":1,"size_bytes":7}]})", "v.wav",
       1, 7},
      {R"({"id":"a","name":"n.wav","file_versions":[{"version_no":1,"size_bytes":12.0}]})", "n.wav", 1, 12},
      {R"({"id":"a","name":"n.wav","file_versions":[{"version_no":1,"size_bytes":"12"}]})", "n.wav", 1, 0},
      {R"({"id":"a","name":"n.wav","file_versions":[{"version_no":1,"size_bytes":5},3]})", "n.wav", 1, 0},
      {R"({"id":"a","name":"n.wav","file_versions":{"version_no":1,"size_bytes":5}})", "n.wav", 1, 0},
      {R"({"id":"a","name":"Stems/basse/take.wav"})", "take.wav"},
      {R"({"id":"a","name":"Stems/basse/"})", "basse"},
      {R"({"id":"a","name":"sans:barre"})", "sans:barre"},
      {R"({"id":"a"})", std::nullopt},
      {R"({"id":"a","name":null})", std::nullopt},
      {R"({"id":7,"name":"n.wav"})", std::nullopt},
      {R"({"name":"n.wav"})", std::nullopt},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.ligne);
    const auto e = element_fichier(*app, json::parse(c.ligne), parent);
    ASSERT_EQ(e.has_value(), c.nom.has_value());
    // A row that gives no item has nothing more to compare.
    if (!e) continue;
    EXPECT_EQ(e->identifiant(), "f:a");
    EXPECT_EQ(e->parent(), parent);
    EXPECT_EQ(e->nom(), *c.nom);
    EXPECT_EQ(e->version(), c.version);
    EXPECT_EQ(e->taille(), c.taille);
    EXPECT_FALSE(e->est_dossier());
    // None of these rows has an `updated_at`, so the default date is expected throughout.
    EXPECT_EQ(e->modifie(), Date{});
  }
  // 1714731330 seconds after the epoch is 10:15:30 UTC on that day; the half second must survive
  // as 500 ms.
  const auto datee =
      element_fichier(*app, json{{"id", "a"}, {"name", "n"}, {"updated_at", "2024-05-03T10:15:30.5Z"}}, parent);
  EXPECT_EQ(datee->modifie(), Date{} + 1714731330s + 500ms);
}

TEST_F(ContenuExtension, UnNomParDossierEtRangs) {
  // D0 has no name and must appear as "Dossier"; the row whose id is a number gives no item.
  tables(json::array({
             {{"id", "D0"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}},
             {{"id", "D1"}, {"name", "Stems"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}},
             {{"id", "D2"}, {"name", "Mix"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}},
             {{"id", 5}, {"name", "sans id"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}},
         }),
         json::array({
             {{"id", "a1"},
              {"name", "Take.wav"},
              {"updated_at", "2024-02-01T00:00:00Z"},
              {"project_id", P},
              {"folder_id", nullptr},
              {"deleted_at", nullptr}},
             {{"id", "a2"},
              {"name", "take.wav"},
              {"updated_at", "2024-03-01T00:00:00Z"},
              {"project_id", P},
              {"folder_id", nullptr},
              {"deleted_at", nullptr}},
             {{"id", "a3"},
              {"name", "TAKE.wav"},
              {"updated_at", "2024-01-01T00:00:00Z"},
              {"project_id", P},
              {"folder_id", nullptr},
              {"deleted_at", nullptr}},
             // Against a site folder, dated from the epoch: the file wins…
             {{"id", "b1"},
              {"name", "stems"},
              {"updated_at", "2024-01-01T00:00:00Z"},
              {"project_id", P},
              {"folder_id", nullptr},
              {"deleted_at", nullptr}},
             // …unless its own date reads as the epoch too.
             {{"id", "c1"}, {"name", "MIX"}, {"project_id", P}, {"folder_id", nullptr}, {"deleted_at", nullptr}},
             {{"id", "z"}, {"project_id", P}, {"folder_id", nullptr}, {"deleted_at", nullptr}},
         }));
  const auto r = enf("p:" + P);
  // Before thinning the list is D0, D1, D2, a1, a2, a3, b1, c1, as z has no name. a2 beats a1 and
  // a3 by date, b1 beats the undated D1, and D2 stays against the equally undated c1. The
  // survivors keep their places, which puts D2 before a2.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"d:P1:D0", "d:P1:D2", "f:a2", "f:b1"}));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].nom(), "Dossier");
  EXPECT_EQ((*r)[0].parent(), "p:P1");
  EXPECT_EQ((*r)[0].modifie(), Date{});
  EXPECT_TRUE((*r)[0].est_dossier());
}

TEST_F(ContenuExtension, SupprimesSurLeSite) {
  // F is deleted but its subfolder G is not, and G holds the live file Y; X is a deleted file at
  // the top level.
  tables(json::array({
             {{"id", "F"},
              {"name", "Vieux"},
              {"project_id", P},
              {"parent_id", nullptr},
              {"deleted_at", "2024-01-01T00:00:00Z"}},
             {{"id", "G"}, {"name", "Sous"}, {"project_id", P}, {"parent_id", "F"}, {"deleted_at", nullptr}},
         }),
         json::array({
             {{"id", "X"},
              {"name", "x.wav"},
              {"project_id", P},
              {"folder_id", nullptr},
              {"deleted_at", "2024-01-01T00:00:00Z"}},
             {{"id", "Y"},
              {"name", "y.wav"},
              {"project_id", P},
              {"folder_id", "G"},
              {"deleted_at", nullptr},
              {"current_version", 2}},
         }),
         json::array({{{"file_id", "Y"}, {"version_no", 2}, {"size_bytes", 99}}}));
  // F and X are left out by the filter on deletion, and G is not on the first level, so nothing
  // remains.
  EXPECT_TRUE(ids(enf("p:" + P)).empty());
  EXPECT_TRUE(inconnu(rel("f:X")));

  // The lookup of a folder does not filter on deletion, so G's chain of parents can still be
  // followed up to the project.
  const auto f = rel("d:P1:F");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->identifiant(), "d:P1:F");
  EXPECT_EQ(f->parent(), "p:P1");
  EXPECT_EQ(f->nom(), "Vieux");
  const auto g = rel("d:P1:G");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->parent(), "d:P1:F");
  const auto y = rel("f:Y");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->parent(), "d:P1:G");
  // Comes from the row of version 2 in the separate table, joined through `file_id`.
  EXPECT_EQ(y->taille(), 99);
  EXPECT_EQ(y->version(), 2);

  EXPECT_EQ(attendre(contenu_du_site(*app, P)), (std::vector<std::string>{"d:P1:F", "d:P1:G", "f:X", "f:Y"}));
  // The files read refused: the folders alone.
  refuser("files", 503);
  EXPECT_EQ(attendre(contenu_du_site(*app, P)), (std::vector<std::string>{"d:P1:F", "d:P1:G"}));
  // The 503 was spent by the read before, so the files answer again and the folders alone are
  // missing.
  refuser("file_folders", 500);
  EXPECT_EQ(attendre(contenu_du_site(*app, P)), (std::vector<std::string>{"f:X", "f:Y"}));
}

TEST_F(ContenuExtension, LectureRefuseeFaitEchouerLeTout) {
  tables(
      json::array({{{"id", "F"}, {"name", "A"}, {"project_id", P}, {"parent_id", nullptr}, {"deleted_at", nullptr}}}),
      json::array(
          {{{"id", "X"}, {"name", "x.wav"}, {"project_id", P}, {"folder_id", nullptr}, {"deleted_at", nullptr}}}));
  // Generic so that it accepts both a listing and a single item; the status must match as well as
  // the kind of error.
  const auto reponse = [](const auto& r, long statut) {
    if (r) return false;
    const auto* e = std::get_if<Erreur>(&r.error());
    return e != nullptr && *e == Erreur{Erreur::Cas::Reponse, statut};
  };
  // The folders are read well before this refusal, and still the listing must fail: a partial one
  // would look as if the files were gone.
  refuser("files", 500);
  EXPECT_TRUE(reponse(enf("p:" + P), 500));
  // Here the first of the two reads fails, which ends the listing before the files are asked for.
  refuser("file_folders", 500);
  EXPECT_TRUE(reponse(enf("d:P1:F"), 500));
  refuser("file_folders", 502);
  EXPECT_TRUE(reponse(rel("d:P1:F"), 502));
  refuser("files", 500);
  EXPECT_TRUE(reponse(rel("f:X"), 500));

  // Signed out: the provider's own error.
  fs::remove(*conteneur(*app) / "session.json");
  const auto r = enf("p:" + P);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<plateforme::ErreurFournisseur>(r.error()), plateforme::ErreurFournisseur::non_authentifie());
}

TEST_F(ContenuExtension, BibliothequeEtDepots) {
  // a is a folder at the root, b lies inside it, c in a section, and e at the root of another
  // activity.
  const std::string a = deposer_id(0xA), b = deposer_id(0xB), c = deposer_id(0xC), e = deposer_id(0xE);
  // The writes are chained, so the first that fails stops the rest and the assertion reports it.
  ASSERT_TRUE(attendre(app->bloquant([&] {
    return ecrire_pose(*app, a, ORG, {R, "a la racine", true}) &&
           ecrire_pose(*app, b, ORG, {"n:" + a, "b.wav", false}) &&
           ecrire_pose(*app, c, ORG, {"r:En cours", "c.wav", false}) &&
           ecrire_pose(*app, e, "autre-org", {R, "e", true});
  })));
  tables(json::array(), json::array());

  // No library file: the root's deposits alone.
  EXPECT_EQ(ids(enf(R)), std::vector<std::string>{"n:" + a});
  // The parent is compared as an identifier, without asking whether the section exists in a tree.
  EXPECT_EQ(ids(enf("r:En cours")), std::vector<std::string>{"n:" + c});
  // A project is known through the library file alone, and there is none yet.
  EXPECT_TRUE(inconnu(rel("p:P1")));

  bibliotheque(R"({"activites":[{"org":")" + ORG + R"(","nom":"Ana","studio":false,"projets":[
      {"id":"P1","titre":"Demo","place":["En cours"]},
      {"id":"P2","titre":"Chez moi","place":[],"lien":"/home/ana/Chez moi"}]}]})");
  // The tree's items come first, then the deposits. P1 is absent because its place is a section,
  // while P2, with an empty place, is at the root.
  EXPECT_EQ(ids(enf(R)), (std::vector<std::string>{"r:Concerts", "r:En cours", "r:Idées", "r:Live", "r:Sortis",
                                                   "r:Visuels", "l:P2", "n:" + a}));
  EXPECT_EQ(ids(enf("r:En cours")), (std::vector<std::string>{"p:P1", "n:" + c}));
  EXPECT_EQ(ids(enf("n:" + a)), std::vector<std::string>{"n:" + b});
  // One identifier of each kind that is resolved without the site.
  for (const auto& id : std::vector<std::string>{"p:P1", "l:P2", "r:En cours", "n:" + b}) {
    const auto r = rel(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->identifiant(), id);
  }
  EXPECT_EQ(rel("n:" + b)->parent(), "n:" + a);
  EXPECT_TRUE(inconnu(rel("p:P9")));
  EXPECT_TRUE(inconnu(rel("r:Nulle part")));
  // e exists on disk but belongs to another activity, so it is unknown under `ORG`.
  EXPECT_TRUE(inconnu(rel("n:" + e)));
  // The journal was cleared by `tables` above: none of these listings and lookups sent a request.
  EXPECT_TRUE(d->journal().empty());
}

TEST_F(ContenuExtension, IdentifiantsQuiNeNommentRien) {
  tables(json::array(), json::array());
  // A well-formed record lying directly in the container, a possible target if an identifier such
  // as "n:../x" were used as a path. It must stay unknown all the same.
  ecrire(*conteneur(*app) / "x.json",
         R"({"parent":"NSFileProviderRootContainerItemIdentifier","nom":"x","dossier":true})");
  // "d:P1:" and "d:P1" lack the folder, links and files are leaves, and the rest match no kind:
  // each lists as empty, which `ids` keeps apart from a failure.
  for (const auto& de : std::vector<std::string>{"d:P1:", "d:P1", "l:P1", "f:X", "zz", ""}) {
    EXPECT_TRUE(ids(enf(de)).empty()) << de;
  }
  // The root has children but no item of its own here, so it counts as unknown too. The last
  // identifier is well formed, but nothing was deposited under it.
  for (const auto& id :
       std::vector<std::string>{"d:P1:", "d:P1", R, "zz", "", "n:../../x", "n:../x", "n:" + deposer_id(1)}) {
    EXPECT_TRUE(inconnu(rel(id))) << id;
  }
  // Malformed identifiers are turned away before a request is made, in both loops.
  EXPECT_TRUE(d->journal().empty());
}

}  // namespace
}  // namespace vrix::extension
