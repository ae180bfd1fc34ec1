#include "tests/double/base_rest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/url.hpp"

namespace vrix::essai::double_service {
namespace {

using nlohmann::json;
using Parametres = std::vector<std::pair<std::string, std::string>>;

// Form-encodes the parameters as the application's HTTP client does.
std::string encoder(const Parametres& parametres) {
  std::string q;
  for (const auto& [cle, valeur] : parametres) {
    if (!q.empty()) q += '&';
    q += url::encoder_pourcent(cle) + '=' + url::encoder_pourcent(valeur);
  }
  return q;
}

class TablesEnMemoire : public ::testing::Test {
 protected:
  ReponseRest get(const std::string& table, const Parametres& p, std::map<std::string, std::string> entetes = {}) {
    return base.traiter("GET", table, encoder(p), entetes, "");
  }
  json lignes(const std::string& table, const Parametres& p) {
    const auto r = get(table, p);
    EXPECT_EQ(r.statut, 200) << r.corps;
    return json::parse(r.corps.empty() ? "null" : r.corps);
  }
  static std::vector<std::string> ids(const json& rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) v.push_back(r.at("id").is_string() ? r.at("id").get<std::string>() : r.at("id").dump());
    return v;
  }
  static void attendre_erreur(const ReponseRest& r, int statut, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.statut, statut) << r.corps;
    const auto corps = json::parse(r.corps);
    ASSERT_TRUE(corps.is_object());
    EXPECT_EQ(corps.size(), 4u) << r.corps;
    for (const char* cle : {"code", "message", "details", "hint"}) EXPECT_TRUE(corps.contains(cle)) << cle;
    EXPECT_EQ(corps.value("code", ""), code) << r.corps;
    if (!message.empty()) {
      EXPECT_EQ(corps.value("message", ""), message);
    }
  }

  BaseRest base;
};

// ---- paging ----

TEST_F(TablesEnMemoire, PagesDe1000SurDesLignesTrieesDonnentChaqueLigneUneFois) {
  std::vector<std::string> attendus;
  json rows = json::array();
  for (int i = 0; i < 2500; ++i) attendus.push_back(fmt::format("p{:04}", i));
  auto melanges = attendus;
  std::shuffle(melanges.begin(), melanges.end(), std::mt19937(7));
  for (const auto& id : melanges) rows.push_back({{"id", id}, {"title", "t" + id}, {"deleted_at", nullptr}});
  base.remplacer("projects", rows);

  std::vector<std::string> lus;
  int requetes = 0;
  for (;;) {
    const auto r = get("projects", {{"select", "id,title"}, {"deleted_at", "is.null"}, {"order", "id"},
                                    {"limit", "1000"}, {"offset", std::to_string(lus.size())}});
    ++requetes;
    ASSERT_EQ(r.statut, 200);
    const auto page = json::parse(r.corps);
    const auto bas = lus.size();
    EXPECT_EQ(r.entetes.at("Content-Range"),
              page.empty() ? "*/*" : fmt::format("{}-{}/*", bas, bas + page.size() - 1));
    for (const auto& id : ids(page)) lus.push_back(id);
    if (page.size() < 1000) break;
  }
  EXPECT_EQ(requetes, 3);
  EXPECT_EQ(lus, attendus);
}

TEST_F(TablesEnMemoire, CompteExactDonneLesTotauxEtLeStatutPartiel) {
  json rows = json::array();
  for (int i = 0; i < 1000; ++i) rows.push_back({{"id", i}});
  base.remplacer("t", rows);
  const std::map<std::string, std::string> compte{{"prefer", "count=exact"}};
  struct Cas {
    std::string offset;
    int statut;
    std::string plage;
  };
  for (const auto& c : std::vector<Cas>{{"0", 206, "0-9/1000"}, {"990", 206, "990-999/1000"},
                                        {"1000", 206, "*/1000"}, {"1001", 416, "*/1000"}}) {
    const auto r = get("t", {{"order", "id"}, {"limit", "10"}, {"offset", c.offset}}, compte);
    EXPECT_EQ(r.statut, c.statut) << c.offset;
    EXPECT_EQ(r.entetes.at("Content-Range"), c.plage) << c.offset;
  }
  const auto tout = get("t", {{"select", "id"}, {"id", "lt.5"}}, compte);
  EXPECT_EQ(tout.statut, 200);
  EXPECT_EQ(tout.entetes.at("Content-Range"), "0-4/5");
  attendre_erreur(get("t", {{"offset", "1001"}}, compte), 416, "PGRST103", "Requested range not satisfiable");

  const auto tete = base.traiter("HEAD", "t", "id=gte.500", compte, "");
  EXPECT_EQ(tete.statut, 200);
  EXPECT_TRUE(tete.corps.empty());
  EXPECT_EQ(tete.entetes.at("Content-Range"), "0-499/500");
}

// ---- combined queries ----

class RequetesCombinees : public TablesEnMemoire {
 protected:
  void SetUp() override {
    base.declarer_relation("organizations", "projects", "org_id");
    base.declarer_relation("project_folders", "projects", "folder_id");
    base.declarer_relation("projects", "files", "project_id");
    base.declarer_relation("files", "file_versions", "file_id");
    base.remplacer("organizations", json::parse(R"([
      {"id": "o1", "name": "Label Nord", "kind": "studio"},
      {"id": "o2", "name": "Solo", "kind": "solo"}])"));
    base.remplacer("project_folders", json::parse(R"([{"id": "d1", "name": "Albums"}])"));
    base.remplacer("projects", json::parse(R"([
      {"id": "p1", "title": "Démo V2 finale", "org_id": "o1", "folder_id": "d1", "slug": "demo", "bac": false,
       "updated_at": "2024-03-01T10:00:00Z", "deleted_at": null},
      {"id": "p2", "title": "Autre", "org_id": "o1", "folder_id": null, "slug": "autre", "bac": true,
       "updated_at": "2024-05-01T10:00:00Z", "deleted_at": null},
      {"id": "p3", "title": "démo v2", "org_id": "o2", "slug": "d2", "bac": false,
       "updated_at": "2024-05-01T10:00:00Z", "deleted_at": null},
      {"id": "p4", "title": "Démo v2 effacée", "org_id": "o2", "slug": "x", "bac": false,
       "updated_at": "2024-06-01T10:00:00Z", "deleted_at": "2024-06-02T00:00:00Z"}])"));
    base.remplacer("files", json::parse(R"([
      {"id": "f1", "project_id": "p1", "name": "a,b.als", "nom_disque": null, "current_version": 2, "deleted_at": null},
      {"id": "f2", "project_id": "p1", "name": "vieux.wav", "nom_disque": "vieux.wav", "current_version": 1,
       "deleted_at": "2024-01-01T00:00:00Z"},
      {"id": "f3", "project_id": "p3", "name": "Voix.wav", "nom_disque": "A,B.ALS", "current_version": 1, "deleted_at": null}])"));
    base.remplacer("file_versions", json::parse(R"([
      {"id": "v1", "file_id": "f1", "version_no": 1, "size_bytes": 10, "contenu_sha256": "aa"},
      {"id": "v2", "file_id": "f1", "version_no": 2, "size_bytes": 12, "contenu_sha256": "bb"},
      {"id": "v3", "file_id": "f3", "version_no": 1, "size_bytes": 7, "contenu_sha256": "cc"}])"));
    base.remplacer("evenements_projet", json::parse(R"([
      {"id": 1, "org_id": "o1"}, {"id": 2, "org_id": "o1"}, {"id": 10, "org_id": "o1"}, {"id": 9, "org_id": "o2"},
      {"id": 3, "org_id": "o1"}])"));
  }
};

TEST_F(RequetesCombinees, ReponsesCalculeesDesLignesStockees) {
  struct Cas {
    std::string nom;
    std::string table;
    Parametres parametres;
    std::string attendu;
  };
  const std::vector<Cas> cas{
      {"project list with its folder, newest first, ties by id",
       "projects",
       {{"select", "id,title,project_folders!projects_folder_id_fkey(name)"}, {"deleted_at", "is.null"},
        {"order", "updated_at.desc,id"}, {"limit", "1000"}, {"offset", "0"}},
       R"([{"id":"p2","title":"Autre","project_folders":null},
           {"id":"p3","title":"démo v2","project_folders":null},
           {"id":"p1","title":"Démo V2 finale","project_folders":{"name":"Albums"}}])"},
      {"search by words with the activity name and live files",
       "projects",
       {{"title", "ilike.*Démo v2*"}, {"files.deleted_at", "is.null"},
        {"select", "id,org_id,title,organizations!projects_org_id_fkey(name),files!files_project_id_fkey(id)"},
        {"deleted_at", "is.null"}, {"order", "updated_at.desc"}, {"limit", "1000"}},
       R"([{"id":"p3","org_id":"o2","title":"démo v2","organizations":{"name":"Solo"},"files":[{"id":"f3"}]},
           {"id":"p1","org_id":"o1","title":"Démo V2 finale","organizations":{"name":"Label Nord"},
            "files":[{"id":"f1"}]}])"},
      {"files by id list with their versions",
       "files",
       {{"select", "id,current_version,deleted_at,file_versions(version_no,size_bytes,contenu_sha256)"},
        {"id", "in.(f1,f3,absent)"}},
       R"([{"id":"f1","current_version":2,"deleted_at":null,"file_versions":[
              {"version_no":1,"size_bytes":10,"contenu_sha256":"aa"},
              {"version_no":2,"size_bytes":12,"contenu_sha256":"bb"}]},
           {"id":"f3","current_version":1,"deleted_at":null,"file_versions":[
              {"version_no":1,"size_bytes":7,"contenu_sha256":"cc"}]}])"},
      {"inner embed keeps only parents with a matching child",
       "projects",
       {{"select", "id,files!inner(name)"}, {"files.name", "eq.vieux.wav"}},
       R"([{"id":"p1","files":[{"name":"vieux.wav"}]}])"},
      {"an embedded filter empties the embed without dropping the parent",
       "projects",
       {{"select", "id,files(name)"}, {"files.name", "eq.vieux.wav"}, {"id", "in.(p1,p2)"}, {"order", "id"}},
       R"([{"id":"p1","files":[{"name":"vieux.wav"}]},{"id":"p2","files":[]}])"},
      {"renamed columns and a renamed nested embed",
       "file_versions",
       {{"select", "n:version_no,fichier:files(nom:name,projet:projects(title))"}, {"id", "eq.v3"}},
       R"([{"n":1,"fichier":{"nom":"Voix.wav","projet":{"title":"démo v2"}}}])"},
      {"embedded order and limit give the last version",
       "files",
       {{"select", "id,file_versions(version_no)"}, {"file_versions.order", "version_no.desc"},
        {"file_versions.limit", "1"}, {"id", "eq.f1"}},
       R"([{"id":"f1","file_versions":[{"version_no":2}]}])"},
      {"or of quoted case-insensitive names",
       "files",
       {{"select", "id"}, {"project_id", "in.(p1,p3)"},
        {"or", R"((name.ilike."a,b.als",nom_disque.ilike."a,b.als"))"}, {"order", "id"}},
       R"([{"id":"f1"},{"id":"f3"}])"},
      {"nested logic with not",
       "projects",
       {{"select", "id"}, {"or", "(and(bac.is.true,org_id.eq.o1),not.or(title.ilike.*v2*,id.eq.p4))"}},
       R"([{"id":"p2"}])"},
      {"deleted projects",
       "projects",
       {{"select", "id"}, {"org_id", "eq.o2"}, {"deleted_at", "not.is.null"}},
       R"([{"id":"p4"}])"},
      {"gallery flag",
       "projects",
       {{"select", "id"}, {"org_id", "eq.o1"}, {"bac", "is.true"}, {"deleted_at", "is.null"}},
       R"([{"id":"p2"}])"},
      {"events after a numeric cursor, compared as numbers",
       "evenements_projet",
       {{"select", "id"}, {"org_id", "eq.o1"}, {"id", "gt.2"}, {"order", "id"}, {"limit", "500"}},
       R"([{"id":3},{"id":10}])"},
      {"newest event",
       "evenements_projet",
       {{"select", "id"}, {"org_id", "eq.o1"}, {"order", "id.desc"}, {"limit", "1"}},
       R"([{"id":10}])"},
      {"a window in the middle",
       "projects",
       {{"select", "id"}, {"order", "id.desc"}, {"limit", "2"}, {"offset", "1"}},
       R"([{"id":"p3"},{"id":"p2"}])"},
      {"an empty id list matches nothing",
       "files",
       {{"select", "id"}, {"id", "in.()"}},
       R"([])"},
      {"an embed used only to filter",
       "projects",
       {{"select", "id,files!inner()"}, {"files.current_version", "gte.2"}},
       R"([{"id":"p1"}])"},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(lignes(c.table, c.parametres), json::parse(c.attendu)) << c.nom;
  }
}

TEST_F(RequetesCombinees, EtoileDonneChaqueColonneConnueEtNullPourLesClesAbsentes) {
  const auto rows = lignes("projects", {{"select", "*"}, {"id", "eq.p3"}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].contains("folder_id"));
  EXPECT_TRUE(rows[0]["folder_id"].is_null());
  EXPECT_EQ(rows[0]["title"], "démo v2");
}

// ---- errors ----

TEST_F(RequetesCombinees, RequetesRefuseesRepondentDansLaFormeDErreurDeLInterface) {
  base.declarer_relation("projects", "notes", "project_id");
  base.declarer_relation("projects", "notes", "auteur_projet_id");
  struct Cas {
    std::string table;
    Parametres parametres;
    int statut;
    std::string code;
    std::string message;
  };
  const std::vector<Cas> cas{
      {"projects", {{"select", "id,nope"}}, 400, "42703", "column projects.nope does not exist"},
      {"projects", {{"nope", "eq.1"}}, 400, "42703", "column projects.nope does not exist"},
      {"projects", {{"order", "nope.desc"}}, 400, "42703", "column projects.nope does not exist"},
      {"projects", {{"or", "(nope.eq.1,id.eq.p1)"}}, 400, "42703", "column projects.nope does not exist"},
      {"projects", {{"select", "id,files(nope)"}}, 400, "42703", "column files.nope does not exist"},
      {"projects", {{"select", "id,files(id)"}, {"files.nope", "is.null"}}, 400, "42703",
       "column files.nope does not exist"},
      {"projects", {{"title", "foo.bar"}}, 400, "PGRST100", "\"failed to parse filter (foo.bar)\" (line 1, column 1)"},
      {"projects", {{"title", "not.egal.x"}}, 400, "PGRST100",
       "\"failed to parse filter (not.egal.x)\" (line 1, column 5)"},
      {"projects", {{"title", "eq"}}, 400, "PGRST100", ""},
      {"projects", {{"title", "x"}}, 400, "PGRST100", ""},
      {"projects", {{"id", "in.(p1,p2"}}, 400, "PGRST100", ""},
      {"projects", {{"deleted_at", "is.maybe"}}, 400, "PGRST100", ""},
      {"projects", {{"or", "(title.eq.a"}}, 400, "PGRST100", ""},
      {"projects", {{"or", "(title.zz.a)"}}, 400, "PGRST100", ""},
      {"projects", {{"select", "id,,title"}}, 400, "PGRST100", ""},
      {"projects", {{"select", "id,files(id"}}, 400, "PGRST100", ""},
      {"projects", {{"order", "id.up"}}, 400, "PGRST100", ""},
      {"projects", {{"limit", "-1"}}, 400, "PGRST100", ""},
      {"projects", {{"offset", "dix"}}, 400, "PGRST100", ""},
      {"projects", {{"select", "id,inconnue(*)"}}, 400, "PGRST200",
       "Could not find a relationship between 'projects' and 'inconnue' in the schema cache"},
      {"projects", {{"select", "id,files!autre_fkey(id)"}}, 400, "PGRST200", ""},
      {"projects", {{"select", "id,notes(*)"}}, 300, "PGRST201", ""},
      {"projects", {{"files.name", "eq.x"}}, 400, "PGRST108", "'files' is not an embedded resource in this request"},
      {"evenements_projet", {{"id", "gt.abc"}}, 400, "22P02", "invalid input syntax for type bigint: \"abc\""},
      {"evenements_projet", {{"id", "ilike.*1*"}}, 404, "42883", ""},
      {"projects", {{"title", "ilike.abc\\"}}, 400, "22025", ""},
      {"projects", {{"title", "match.^a"}}, 501, "PGRST501", ""},
      {"absente", {{"select", "id"}}, 404, "PGRST205", "Could not find the table 'public.absente' in the schema cache"},
      {"projects", {{"title", "eq.\xff"}}, 400, "22021", ""},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(encoder(c.parametres));
    attendre_erreur(get(c.table, c.parametres), c.statut, c.code, c.message);
  }
  // A hint names the wanted relation among several.
  EXPECT_EQ(lignes("projects", {{"select", "id,notes!notes_project_id_fkey(*)"}, {"id", "eq.p1"}}),
            json::parse(R"([{"id":"p1","notes":[]}])"));
}

TEST_F(TablesEnMemoire, ColonnesDeclareesDUneTableVideRepondentVide) {
  base.declarer_colonnes("bookings", {"id", "starts_at", "project_id", "annulee_le"});
  EXPECT_EQ(lignes("bookings", {{"select", "starts_at"}, {"project_id", "eq.p"}, {"annulee_le", "is.null"}}),
            json::array());
  attendre_erreur(get("bookings", {{"select", "fin"}}), 400, "42703", "column bookings.fin does not exist");
  base.remplacer("vide", json::array());
  attendre_erreur(get("vide", {{"select", "id"}}), 400, "42703", "");
  EXPECT_EQ(lignes("vide", {}), json::array());
}

// ---- values ----

TEST_F(TablesEnMemoire, ListesInAvecValeursCiteesVirgulesEspacesEtEchappements) {
  base.remplacer("t", json::parse(R"([
    {"id": 1, "nom": "a b"}, {"id": 2, "nom": "c,d"}, {"id": 3, "nom": "e\"f"}, {"id": 4, "nom": "g\\h"},
    {"id": 5, "nom": "c"}, {"id": 6, "nom": "d"}, {"id": 7, "nom": " x "}, {"id": 8, "nom": null}])"));
  struct Cas {
    std::string filtre;
    std::vector<std::string> attendus;
  };
  const std::vector<Cas> cas{
      {R"(in.("a b","c,d"))", {"1", "2"}},
      {R"(in.("e\"f","g\\h"))", {"3", "4"}},
      {"in.(c,d)", {"5", "6"}},
      {"in.(a b,c)", {"1", "5"}},
      {R"(in.(" x "))", {"7"}},
      {R"(not.in.("c,d",c,d))", {"1", "3", "4", "7"}},
      {"eq.c,d", {"2"}},
      {R"(eq."c")", {}},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(ids(lignes("t", {{"select", "id"}, {"nom", c.filtre}})), c.attendus) << c.filtre;
  }
  // The raw query is form-encoded: "+" is a space, "%2B" a plus sign.
  base.ajouter("t", json::parse(R"({"id": 9, "nom": "a+b"})"));
  EXPECT_EQ(ids(json::parse(base.traiter("GET", "t", "select=id&nom=eq.a+b", {}, "").corps)),
            std::vector<std::string>{"1"});
  EXPECT_EQ(ids(json::parse(base.traiter("GET", "t", "select=id&nom=eq.a%2Bb", {}, "").corps)),
            std::vector<std::string>{"9"});
}

TEST_F(TablesEnMemoire, IlikeIgnoreLaCasseUnicodeMaisGardeLesAccents) {
  struct Cas {
    std::string valeur;
    std::string filtre;
    bool garde;
  };
  const std::vector<Cas> cas{
      {"Étude n°1", "ilike.*étude*", true},
      {"étude", "ilike.ÉTUDE", true},
      {"Etude", "ilike.étude", false},
      {"étude", "ilike.etude", false},
      {"Straße", "ilike.STRAẞE", true},
      {"Straße", "ilike.STRASSE", false},
      {"ΑΘΗΝΑ", "ilike.αθηνα", true},
      {"ΆΛΦΑ", "ilike.άλφα", true},
      {"ΑΛΦΑ", "ilike.άλφα", false},
      {"Démo v2 finale", "ilike.*Démo v2*", true},
      {"Démo v2 finale", "ilike.Démo v2", false},
      {"abc", "ilike.A_C", true},
      {"abbc", "ilike.a_c", false},
      {"100%", "ilike.100\\%", true},
      {"1000", "ilike.100\\%", false},
      {"a*b", "ilike.a\\*b", false},
      {"", "ilike.*", true},
      {"x", "ilike.**", true},
      {"abc", "ilike.", false},
      {"aaa", "ilike.*a*a*a*", true},
      {"aa", "ilike.*a*a*a*", false},
      {"Abc", "like.a*", false},
      {"Abc", "like.A*", true},
      {"Abc", "not.ilike.a*", false},
  };
  for (const auto& c : cas) {
    base.remplacer("t", json::array({{{"id", 1}, {"nom", c.valeur}}}));
    EXPECT_EQ(lignes("t", {{"select", "id"}, {"nom", c.filtre}}).size(), c.garde ? 1u : 0u)
        << c.valeur << " " << c.filtre;
  }
}

TEST_F(TablesEnMemoire, CleAbsenteEtNullJsonSontToutesDeuxNull) {
  base.remplacer("t", json::parse(R"([{"id": 1, "x": null}, {"id": 2}, {"id": 3, "x": "v"}, {"id": 4, "x": ""}])"));
  struct Cas {
    Parametres filtre;
    std::vector<std::string> attendus;
  };
  const std::vector<Cas> cas{
      {{{"x", "is.null"}}, {"1", "2"}},
      {{{"x", "not.is.null"}}, {"3", "4"}},
      {{{"x", "eq.v"}}, {"3"}},
      {{{"x", "neq.v"}}, {"4"}},
      {{{"x", "not.eq.v"}}, {"4"}},
      {{{"x", "not.in.(v)"}}, {"4"}},
      {{{"or", "(x.is.null,x.eq.v)"}}, {"1", "2", "3"}},
      {{{"not.or", "(x.is.null,x.eq.v)"}}, {"4"}},
  };
  base.remplacer("u", json::parse(R"([{"id": 1, "b": null}, {"id": 2}, {"id": 3, "b": false}, {"id": 4, "b": true}])"));
  for (const auto& c : cas) {
    auto p = c.filtre;
    p.emplace_back("select", "id");
    EXPECT_EQ(ids(lignes("t", p)), c.attendus) << encoder(c.filtre);
  }
  EXPECT_EQ(ids(lignes("u", {{"b", "is.true"}})), std::vector<std::string>{"4"});
  EXPECT_EQ(ids(lignes("u", {{"b", "is.false"}})), std::vector<std::string>{"3"});
  EXPECT_EQ(ids(lignes("u", {{"b", "not.is.true"}})), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids(lignes("u", {{"b", "eq.true"}})), std::vector<std::string>{"4"});
  // A selected column that a row lacks comes back as null.
  EXPECT_EQ(lignes("t", {{"select", "id,x"}, {"id", "eq.2"}}), json::parse(R"([{"id":2,"x":null}])"));
}

TEST_F(TablesEnMemoire, OrderPlaceLesNullCommeLaBaseDeDonnees) {
  base.remplacer("t", json::parse(R"([{"id": "a", "n": 2, "s": "x"}, {"id": "b", "n": null, "s": "y"},
                                      {"id": "c", "n": 10, "s": "x"}, {"id": "d", "s": "y"}, {"id": "e", "n": 9, "s": "y"}])"));
  struct Cas {
    std::string ordre;
    std::vector<std::string> attendus;
  };
  const std::vector<Cas> cas{
      {"n", {"a", "e", "c", "b", "d"}},
      {"n.asc", {"a", "e", "c", "b", "d"}},
      {"n.desc", {"b", "d", "c", "e", "a"}},
      {"n.asc.nullsfirst", {"b", "d", "a", "e", "c"}},
      {"n.desc.nullslast", {"c", "e", "a", "b", "d"}},
      {"s.desc,n", {"e", "b", "d", "a", "c"}},
      {"s,n.desc", {"c", "a", "b", "d", "e"}},
  };
  for (const auto& c : cas) EXPECT_EQ(ids(lignes("t", {{"order", c.ordre}})), c.attendus) << c.ordre;

  // Texts holding digits sort as texts, numbers as numbers.
  base.remplacer("v", json::parse(R"([{"id": "2"}, {"id": "10"}, {"id": "9"}])"));
  EXPECT_EQ(ids(lignes("v", {{"order", "id.desc"}})), (std::vector<std::string>{"9", "2", "10"}));
  EXPECT_EQ(ids(lignes("v", {{"id", "gt.2"}})), std::vector<std::string>{"9"});
  EXPECT_EQ(ids(lignes("t", {{"n", "gt.9"}})), std::vector<std::string>{"c"});
  EXPECT_EQ(ids(lignes("t", {{"n", "gte.9.0"}, {"order", "n"}})), (std::vector<std::string>{"e", "c"}));
}

// ---- changes ----

TEST_F(TablesEnMemoire, InsertionModificationEtSuppressionRepondentCeQuEllesOntChange) {
  base.declarer_colonnes("notes", {"id", "titre", "n"});
  const std::map<std::string, std::string> rendre{{"prefer", "return=representation"}};
  auto r = base.traiter("POST", "notes", "select=id,titre", rendre, R"({"titre": "un", "n": 1})");
  ASSERT_EQ(r.statut, 201) << r.corps;
  auto corps = json::parse(r.corps);
  ASSERT_EQ(corps.size(), 1u);
  const auto id = corps[0]["id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(corps[0]["titre"], "un");
  EXPECT_FALSE(corps[0].contains("n"));

  r = base.traiter("POST", "notes", "", {{"prefer", "return=minimal"}},
                   R"([{"id": "n2", "titre": "deux", "n": 2}, {"id": "n3", "titre": "trois", "n": 3}])");
  EXPECT_EQ(r.statut, 201);
  EXPECT_TRUE(r.corps.empty());
  EXPECT_EQ(base.lire("notes").size(), 3u);

  // A duplicate key refuses the whole insert.
  r = base.traiter("POST", "notes", "", {}, R"([{"id": "n4", "titre": "quatre"}, {"id": "n2", "titre": "encore"}])");
  attendre_erreur(r, 409, "23505", "duplicate key value violates unique constraint \"notes_pkey\"");
  EXPECT_EQ(json::parse(r.corps)["details"], "Key (id)=(n2) already exists.");
  EXPECT_EQ(base.lire("notes").size(), 3u);

  r = base.traiter("PATCH", "notes", "n=gte.2&select=id,titre,n", rendre, R"({"titre": "changé"})");
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json::parse(r.corps), json::parse(R"([{"id":"n2","titre":"changé","n":2},{"id":"n3","titre":"changé","n":3}])"));
  r = base.traiter("PATCH", "notes", "id=eq.n3", {}, R"({"n": 30})");
  EXPECT_EQ(r.statut, 204);
  EXPECT_TRUE(r.corps.empty());
  r = base.traiter("PATCH", "notes", "id=eq.n3", {}, R"({"id": "n2"})");
  attendre_erreur(r, 409, "23505", "");
  EXPECT_EQ(lignes("notes", {{"select", "n"}, {"id", "eq.n3"}}), json::parse(R"([{"n":30}])"));

  r = base.traiter("DELETE", "notes", encoder({{"id", "in.(n2,n3)"}, {"select", "id"}}), rendre, "");
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(json::parse(r.corps), json::parse(R"([{"id":"n2"},{"id":"n3"}])"));
  EXPECT_EQ(ids(base.lire("notes")), std::vector<std::string>{id});
  EXPECT_EQ(base.traiter("DELETE", "notes", "id=eq.personne", {}, "").statut, 204);
  EXPECT_EQ(base.lire("notes").size(), 1u);

  attendre_erreur(base.traiter("POST", "notes", "", {}, "{pas du json"), 400, "PGRST102", "");
  attendre_erreur(base.traiter("PATCH", "notes", "nope=eq.1", {}, "{}"), 400, "42703", "");
  attendre_erreur(base.traiter("DELETE", "notes", "id=zz.1", {}, ""), 400, "PGRST100", "");
  attendre_erreur(base.traiter("TRACE", "notes", "", {}, "{}"), 405, "PGRST117", "Unsupported HTTP method: TRACE");
  attendre_erreur(base.traiter("PUT", "notes", "id=eq.n1", {}, R"({"id": "n1"})"), 501, "PGRST501", "");
  EXPECT_EQ(base.lire("notes").size(), 1u);
}

TEST_F(TablesEnMemoire, UpsertsFusionnentOuIgnorentSurLeurCleDeConflit) {
  base.declarer_colonnes("project_contacts", {"id", "project_id", "contact_id", "role"});
  base.declarer_unique("project_contacts", {"project_id", "contact_id"});
  const std::map<std::string, std::string> ignorer{{"prefer", "resolution=ignore-duplicates,return=minimal"}};
  const std::string lien = R"({"project_id": "p1", "contact_id": "c1", "role": "a"})";
  const std::string cle = "on_conflict=project_id,contact_id";
  EXPECT_EQ(base.traiter("POST", "project_contacts", cle, ignorer, lien).statut, 201);
  EXPECT_EQ(base.traiter("POST", "project_contacts", cle, ignorer, lien).statut, 201);
  EXPECT_EQ(base.lire("project_contacts").size(), 1u);
  // Without `on_conflict` only the primary key is ignored: the other key still collides.
  attendre_erreur(base.traiter("POST", "project_contacts", "", ignorer, lien), 409, "23505", "");

  // Without a resolution the same row is a conflict on the declared key.
  attendre_erreur(base.traiter("POST", "project_contacts", "", {}, lien), 409, "23505",
                  "duplicate key value violates unique constraint \"project_contacts_project_id_contact_id_key\"");

  const std::map<std::string, std::string> fusion{{"prefer", "resolution=merge-duplicates,return=representation"}};
  auto r = base.traiter("POST", "project_contacts", "on_conflict=contact_id,project_id&select=contact_id,role", fusion,
                        R"([{"project_id": "p1", "contact_id": "c1", "role": "b"},
                            {"project_id": "p1", "contact_id": "c2", "role": "c"}])");
  ASSERT_EQ(r.statut, 201) << r.corps;
  EXPECT_EQ(json::parse(r.corps), json::parse(R"([{"contact_id":"c1","role":"b"},{"contact_id":"c2","role":"c"}])"));
  EXPECT_EQ(base.lire("project_contacts").size(), 2u);

  // On the primary key: the stored row keeps the columns the body leaves out.
  base.remplacer("reglages", json::parse(R"([{"id": "r1", "a": 1, "b": 2}])"));
  r = base.traiter("POST", "reglages", "", fusion, R"([{"id": "r1", "b": 3}, {"id": "r2", "b": 5}])");
  ASSERT_EQ(r.statut, 201) << r.corps;
  EXPECT_EQ(json::parse(r.corps), json::parse(R"([{"id":"r1","a":1,"b":3},{"id":"r2","a":null,"b":5}])"));
  EXPECT_EQ(base.lire("reglages")[0], json::parse(R"({"id":"r1","a":1,"b":3})"));

  attendre_erreur(base.traiter("POST", "reglages", "on_conflict=a", fusion, R"({"a": 1})"), 400, "42P10", "");
}

TEST_F(TablesEnMemoire, RequetesConcurrentesVoientDesChangementsEntiers) {
  base.declarer_colonnes("t", {"id", "fil"});
  std::vector<std::thread> fils;
  for (int f = 0; f < 4; ++f) {
    fils.emplace_back([this, f] {
      for (int i = 0; i < 50; ++i) {
        base.traiter("POST", "t", "", {}, fmt::format(R"({{"fil": {}}})", f));
        const auto r = base.traiter("GET", "t", fmt::format("fil=eq.{}", f), {}, "");
        EXPECT_EQ(json::parse(r.corps).size(), static_cast<std::size_t>(i + 1));
      }
    });
  }
  for (auto& f : fils) f.join();
  EXPECT_EQ(base.lire("t").size(), 200u);
}

}  // namespace
}  // namespace vrix::essai::double_service
