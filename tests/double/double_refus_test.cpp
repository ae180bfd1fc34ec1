// What the REST face refuses, as the real interface does: each answer's
// status and whole body, so a test that passes on the double proves the
// application would not be refused by the service.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/double/client_essai.hpp"
#include "tests/double/double_en_marche.hpp"

namespace vrix::essai::double_service {
namespace {

using nlohmann::json;

// Fixture for the refusal tests. envoyer_rest speaks to the REST face as the signed-in user ana,
// controle speaks to the double's own /__double routes to prepare or inspect its state, and
// verifier runs a table of calls against expected answers.
class RefusDuDouble : public DoubleEnMarche {
 protected:
  ReponseHttp envoyer_rest(const std::string& methode, const std::string& chemin, const std::string& corps,
                           const std::vector<std::string>& entetes = {}) const {
    RequeteHttp r = Client{*d, {}}.requete(methode, d->adresse_rest() + "/" + chemin);
    // Assigning the list drops whatever headers requete had set, so a call carries these three and
    // then those of the case. A Prefer header given by a case is therefore added and replaces
    // nothing.
    r.entetes = {"apikey: " + d->cle_anon(), "Authorization: Bearer " + d->jeton(ana),
                 "Content-Type: application/json"};
    r.entetes.insert(r.entetes.end(), entetes.begin(), entetes.end());
    // A call without body still says so (Content-Length: 0), as every client
    // does: left unsaid, the server waits for a body until its time-out.
    if (!corps.empty() || methode != "GET") r.corps = corps;
    return envoyer(r);
  }
  ReponseHttp controle(const std::string& methode, const std::string& chemin, const json& corps) const {
    RequeteHttp r = Client{*d, {}}.requete(methode, d->site() + "/__double" + chemin);
    // A null corps leaves the request without a body, as the GET of /etat needs, while an empty
    // object is sent as "{}".
    if (!corps.is_null()) r.corps = corps.dump();
    return envoyer(r);
  }

  // Cases are written as positional initialisers, so the order of these fields is part of each
  // table below; moving one shifts the meaning of the literals.
  struct Cas {
    std::string nom;
    std::string methode;
    std::string chemin;  // under /rest/v1/
    std::string corps;
    std::vector<std::string> entetes;
    int statut;
    std::string attendu;  // the whole body as JSON; empty: no body
  };
  // The cases run in order against the same double, so a later one sees the rows an earlier one
  // wrote. A transport failure stops the table, while a wrong status or body is reported under the
  // case's name and the next case still runs.
  void verifier(const std::vector<Cas>& cas) const {
    for (const auto& c : cas) {
      SCOPED_TRACE(c.nom);
      const auto r = envoyer_rest(c.methode, c.chemin, c.corps, c.entetes);
      ASSERT_EQ(r.code, CURLE_OK) << r.erreur;
      EXPECT_EQ(r.statut, c.statut) << r.corps;
      if (c.attendu.empty()) {
        EXPECT_EQ(r.corps, "");
      } else {
        // Both sides are compared as JSON values, so key order and the line breaks of the raw
        // strings do not count. The reply is parsed without exceptions: an unreadable body becomes
        // a discarded value and fails the comparison instead of throwing.
        EXPECT_EQ(json::parse(r.corps, nullptr, false), json::parse(c.attendu)) << r.corps;
      }
    }
  }
  // A read's rows and its Content-Range.
  std::pair<std::size_t, std::string> lire(const std::string& requete, std::vector<std::string> entetes = {}) const {
    auto r = envoyer_rest("GET", "projects?" + requete, "", entetes);
    // 206 is accepted beside 200 because a counted read that is cut short answers 206.
    EXPECT_TRUE(r.statut == 200 || r.statut == 206) << r.statut << " " << r.corps;
    return {json::parse(r.corps).size(), r.entetes["content-range"]};
  }

  Utilisateur ana{"0b7c5d2e-1111-4a6b-9c3d-5e6f7a8b9c0d", "ana@exemple.test"};
};

TEST_F(RefusDuDouble, ProceduresInconnuesOuAppeleesAvecDAutresClesRepondent404) {
  // The last argument is the exact set of keys a call must have. With {p_file} registered, the
  // calls below with no key, with p_file and p_x, or with p_fichier alone are each refused.
  d->reponse_procedure("trash_file", 200, {{"ok", true}}, std::vector<std::string>{"p_file"});
  // Registered without argument names, this one has no key set to compare with, which is why
  // {"n":1} reaches it further down.
  d->procedure("procedure_d_essai", [](const AppelProcedure&) { return ReponseRest{200, R"(["live"])", {}}; });
  // Shared by the first two cases: rpc reads an empty body as {}, so both calls have no keys and
  // get the same text.
  const std::string sans_parametres =
      R"({"code":"PGRST202","hint":null,
          "message":"Could not find the function public.noter_montee without parameters in the schema cache",
          "details":"Searched for the function public.noter_montee without parameters or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."})";
  // The PGRST202 texts list the keys the caller sent, in sorted order, not those the function
  // wants: a body with p_z before p_projet is reported as (p_projet, p_z). A key whose value is
  // null still counts, as p_x shows, and the word "parameter" stays singular for a single key.
  verifier({
      {"nom inconnu", "POST", "rpc/noter_montee", "{}", {}, 404, sans_parametres},
      {"nom inconnu sans corps", "POST", "rpc/noter_montee", "", {}, 404, sans_parametres},
      {"nom inconnu, ses clés nommées dans l'ordre", "POST", "rpc/noter_montee", R"({"p_z":1,"p_projet":"p"})", {},
       404,
       R"({"code":"PGRST202","hint":null,
           "message":"Could not find the function public.noter_montee(p_projet, p_z) in the schema cache",
           "details":"Searched for the function public.noter_montee with parameters p_projet, p_z or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."})"},
      {"clé mal écrite d'une procédure intégrée", "POST", "rpc/depot_autorise",
       R"({"p_project":"p1","p_octets":5})", {}, 404,
       R"({"code":"PGRST202","hint":null,
           "message":"Could not find the function public.depot_autorise(p_octets, p_project) in the schema cache",
           "details":"Searched for the function public.depot_autorise with parameters p_octets, p_project or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."})"},
      {"procédure intégrée bien appelée", "POST", "rpc/depot_autorise", R"({"p_projet":"p1","p_octets":5})", {},
       200, R"({"ok":true})"},
      {"arguments enregistrés", "POST", "rpc/trash_file", R"({"p_file":"f1"})", {}, 200, R"({"ok":true})"},
      {"un argument enregistré manque", "POST", "rpc/trash_file", "{}", {}, 404,
       R"({"code":"PGRST202","hint":null,
           "message":"Could not find the function public.trash_file without parameters in the schema cache",
           "details":"Searched for the function public.trash_file without parameters or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."})"},
      {"un argument de trop", "POST", "rpc/trash_file", R"({"p_file":"f1","p_x":null})", {}, 404,
       R"({"code":"PGRST202","hint":null,
           "message":"Could not find the function public.trash_file(p_file, p_x) in the schema cache",
           "details":"Searched for the function public.trash_file with parameters p_file, p_x or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."})"},
      {"un seul argument, au singulier", "POST", "rpc/trash_file", R"({"p_fichier":"f1"})", {}, 404,
       R"({"code":"PGRST202","hint":null,
           "message":"Could not find the function public.trash_file(p_fichier) in the schema cache",
           "details":"Searched for the function public.trash_file with parameter p_fichier or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache."})"},
      {"enregistrée sans arguments : toute clé passe", "POST", "rpc/procedure_d_essai", R"({"n":1})", {}, 200,
       R"(["live"])"},
      {"PATCH sur une procédure", "PATCH", "rpc/depot_autorise", R"({"p_projet":"p1","p_octets":5})", {}, 405,
       R"({"code":"PGRST101","details":null,"hint":null,"message":"Cannot use the PATCH method on RPC"})"},
      {"PUT sur une procédure", "PUT", "rpc/trash_file", R"({"p_file":"f1"})", {}, 405,
       R"({"code":"PGRST101","details":null,"hint":null,"message":"Cannot use the PUT method on RPC"})"},
  });
  // Only the calls a procedure answered are its calls.
  EXPECT_EQ(d->appels("trash_file"), std::vector<json>{json({{"p_file", "f1"}})});
  // Refused calls leave no record because rpc returns before it adds to appels. The PUT on
  // trash_file is turned away even earlier, by its method, and so is missing from the list above
  // too.
  EXPECT_TRUE(d->appels("noter_montee").empty());

  // Forgotten, a registered name is unknown again; a built-in answers again by itself.
  d->reponse_procedure("depot_autorise", 200, {{"ok", false}});
  // The canned answer was registered without argument names, so rpc still checks the built-in's
  // own key set: p_projet with p_octets gets the canned body, and p_projet alone gets 404 on the
  // next call.
  EXPECT_EQ(envoyer_rest("POST", "rpc/depot_autorise", R"({"p_projet":"p1","p_octets":5})").corps,
            R"({"ok":false})");
  EXPECT_EQ(envoyer_rest("POST", "rpc/depot_autorise", R"({"p_projet":"p1"})").statut, 404);
  // An empty object is passed rather than null so that the DELETE has a body and its length is
  // declared; see envoyer_rest for what happens otherwise.
  EXPECT_EQ(controle("DELETE", "/procedures/depot_autorise", json::object()).statut, 200);
  EXPECT_EQ(controle("DELETE", "/procedures/trash_file", json::object()).statut, 200);
  EXPECT_EQ(json::parse(envoyer_rest("POST", "rpc/depot_autorise", R"({"p_projet":"p1","p_octets":5})").corps),
            json({{"ok", true}}));
  // With the registration gone, the set {p_file} has no signature left to match, so the call that
  // answered 200 in the table is now refused.
  EXPECT_EQ(envoyer_rest("POST", "rpc/trash_file", R"({"p_file":"f1"})").statut, 404);

  // The control route registers a canned answer with its argument names.
  ASSERT_EQ(controle("PUT", "/procedures/renommer_fichier",
                     {{"statut", 200}, {"corps", {{"ok", true}}}, {"arguments", {"p_file", "p_nom"}}})
                .statut,
            200);
  // The names given in "arguments" are compared as a whole set, so the single misspelt key p_name
  // in the following call is enough for a 404.
  EXPECT_EQ(envoyer_rest("POST", "rpc/renommer_fichier", R"({"p_file":"f","p_nom":"b.wav"})").statut, 200);
  EXPECT_EQ(envoyer_rest("POST", "rpc/renommer_fichier", R"({"p_file":"f","p_name":"b.wav"})").statut, 404);
}

TEST_F(RefusDuDouble, EcrituresRefusentTablesEtColonnesInconnues) {
  // Besides filling the table, this seeding makes kind a known column, because the row carries it.
  // The case that inserts "solo" below depends on that.
  ASSERT_EQ(controle("PUT", "/tables/organizations", json::array({{{"id", "o1"}, {"name", "Label"}, {"kind", "studio"}}}))
                .statut,
            200);
  // An unknown table is a 404 with PGRST205 and an unknown column a 400 with PGRST204, for POST
  // and PATCH alike. An accepted insert answers 201 with an empty body.
  verifier({
      {"POST sur une table ni déclarée ni garnie", "POST", "absente", R"({"id":"x"})", {}, 404,
       R"({"code":"PGRST205","details":null,"hint":null,
           "message":"Could not find the table 'public.absente' in the schema cache"})"},
      {"PATCH sur une table absente", "PATCH", "absente?id=eq.x", R"({"id":"y"})", {}, 404,
       R"({"code":"PGRST205","details":null,"hint":null,
           "message":"Could not find the table 'public.absente' in the schema cache"})"},
      {"colonne inconnue d'une table déclarée", "POST", "organizations", R"({"id":"o2","nmae":"Deux"})", {}, 400,
       R"({"code":"PGRST204","details":null,"hint":null,
           "message":"Could not find the 'nmae' column of 'organizations' in the schema cache"})"},
      {"colonne inconnue dans un PATCH", "PATCH", "organizations?id=eq.o1", R"({"nmae":"Un"})", {}, 400,
       R"({"code":"PGRST204","details":null,"hint":null,
           "message":"Could not find the 'nmae' column of 'organizations' in the schema cache"})"},
      {"colonne déclarée", "POST", "organizations", R"({"id":"o2","name":"Deux"})", {}, 201, ""},
      {"colonne d'une ligne garnie", "POST", "organizations", R"({"id":"o3","name":"Trois","kind":"solo"})", {},
       201, ""},
      {"sans id, la clé prend sa valeur par défaut", "POST", "organizations", R"({"name":"Quatre"})", {}, 201, ""},
  });
  // Four rows are the seeded o1, then o2, o3 and the one inserted without an id; the refused
  // writes added none.
  EXPECT_EQ(d->base().lire("organizations").size(), 4u);
  // The refused POST did not create the table: reading it directly still gives an empty array.
  EXPECT_EQ(d->base().lire("absente"), json::array());

  // Seeding again keeps the columns the table had: declared and seeded alike.
  ASSERT_EQ(controle("PUT", "/tables/organizations", json::array()).statut, 200);
  ASSERT_EQ(controle("PUT", "/tables/projects", json::array({{{"id", "p1"}}})).statut, 200);
  // The seeded project has only an id, so slug and org_id must come back as null rather than be
  // refused as unknown columns.
  verifier({
      {"colonne déclarée après un nouveau garnissage", "GET", "projects?select=id,slug,org_id", "", {}, 200,
       R"([{"id":"p1","slug":null,"org_id":null}])"},
      {"colonne garnie avant le nouveau garnissage", "POST", "organizations", R"({"id":"o5","kind":"solo"})", {},
       201, ""},
  });
}

TEST_F(RefusDuDouble, LecturesCoupeesAuMaximumDuServiceQueLaRouteDeControleChange) {
  json lignes = json::array();
  // Padding to four digits makes text order equal to number order, p0002 before p0010, so order=id
  // walks the rows as they were numbered.
  for (int i = 0; i < 2500; ++i) lignes.push_back({{"id", fmt::format("p{:04d}", i)}});
  d->base().remplacer("projects", lignes);
  const std::vector<std::string> compte{"Prefer: count=exact"};
  using Lu = std::pair<std::size_t, std::string>;
  // The ceiling is 1000 rows at the start. A limit of 2000 is cut to it, a limit of 10 is kept,
  // and offset 2000 leaves the last 500 of the 2500 rows, hence 2000-2499. The star stands for a
  // total that was not asked for.
  EXPECT_EQ(lire("select=id"), (Lu{1000, "0-999/*"}));
  EXPECT_EQ(lire("select=id&limit=2000"), (Lu{1000, "0-999/*"}));
  EXPECT_EQ(lire("select=id&order=id&limit=1000&offset=2000"), (Lu{500, "2000-2499/*"}));
  EXPECT_EQ(lire("select=id&limit=10"), (Lu{10, "0-9/*"}));
  // Asking for the exact count replaces the star with 2500, and since only 1000 of those rows are
  // served the status becomes 206.
  auto partiel = envoyer_rest("GET", "projects?select=id", "", compte);
  EXPECT_EQ(partiel.statut, 206);
  EXPECT_EQ(partiel.entetes["content-range"], "0-999/2500");
  EXPECT_EQ(json::parse(controle("GET", "/etat", nullptr).corps)["lignes_max"], 1000);

  // A new ceiling holds from the next read of the running double, with no restart.
  auto regle = controle("PUT", "/lignes-max", {{"lignes_max", 50}});
  EXPECT_EQ(json::parse(regle.corps), json({{"lignes_max", 50}}));
  EXPECT_EQ(lire("select=id"), (Lu{50, "0-49/*"}));
  // Here null is a value inside the body and lifts the ceiling, so the read below gives the 2500
  // rows at once. A negative number is refused with 400.
  regle = controle("PUT", "/lignes-max", {{"lignes_max", nullptr}});
  EXPECT_EQ(json::parse(regle.corps), json({{"lignes_max", nullptr}}));
  EXPECT_EQ(lire("select=id"), (Lu{2500, "0-2499/*"}));
  EXPECT_EQ(controle("PUT", "/lignes-max", {{"lignes_max", -1}}).statut, 400);

  // The option sets it from the start.
  Options o;
  o.dossier_certificats = racine / "certificats-sans-plafond";
  // nullopt means no ceiling, as null does on the control route. It has to be set before the
  // service is constructed from these options.
  o.lignes_max = std::nullopt;
  DoubleService sans(o);
  EXPECT_EQ(sans.base().lignes_max(), std::nullopt);
}

TEST_F(RefusDuDouble, InsertionsEnLotUpsertsEtClesUniquesCommeLInterface) {
  d->base().remplacer("organizations", json::array({{{"id", "o1"}, {"name", "Label"}}}));
  const std::string fusion = "Prefer: resolution=merge-duplicates";
  const std::string ignorer = "Prefer: resolution=ignore-duplicates";
  // Declares the pair as unique before the link row is seeded. The error text expected below
  // builds the constraint's name from the table, the columns in this order and the suffix key.
  ASSERT_EQ(controle("POST", "/uniques", {{"table", "project_contacts"}, {"colonnes", {"project_id", "contact_id"}}})
                .statut,
            200);
  d->base().remplacer("project_contacts",
                      json::array({{{"id", "l1"}, {"project_id", "p1"}, {"contact_id", "c1"}}}));
  const std::string collision =
      R"({"code":"23505","hint":null,
          "message":"duplicate key value violates unique constraint \"project_contacts_project_id_contact_id_key\"",
          "details":"Key (project_id, contact_id)=(p1, c1) already exists."})";
  // An upsert answers 200 when it only modifies rows and 201 as soon as one is inserted, as o9 is
  // beside o1. Ignoring duplicates covers just the key aimed at: with on_conflict on the pair the
  // second link is dropped quietly, but without it the new id l2 is no duplicate and the pair
  // still collides with 409.
  verifier({
      {"objets aux clés différentes", "POST", "organizations", R"([{"id":"a","name":"A"},{"id":"b"}])", {}, 400,
       R"({"code":"PGRST102","details":null,"hint":null,"message":"All object keys must match"})"},
      {"mêmes clés dans un autre ordre", "POST", "organizations", R"([{"id":"a","name":"A"},{"name":"B","id":"b"}])",
       {}, 201, ""},
      {"upsert qui ne fait que modifier", "POST", "organizations", R"({"id":"o1","name":"Nouveau"})", {fusion}, 200,
       ""},
      {"upsert qui insère", "POST", "organizations", R"([{"id":"o1","name":"Encore"},{"id":"o9","name":"Neuf"}])",
       {fusion}, 201, ""},
      {"doublon ignoré sur la clé visée", "POST", "project_contacts?on_conflict=project_id,contact_id",
       R"({"id":"l2","project_id":"p1","contact_id":"c1"})", {ignorer}, 201, ""},
      {"doublon sur une autre clé unique que celle visée", "POST", "project_contacts",
       R"({"id":"l2","project_id":"p1","contact_id":"c1"})", {ignorer}, 409, collision},
      {"doublon sans résolution", "POST", "project_contacts", R"({"id":"l3","project_id":"p1","contact_id":"c1"})",
       {}, 409, collision},
  });
  // The ignored and the refused inserts both left the single link l1 in place.
  EXPECT_EQ(d->base().lire("project_contacts").size(), 1u);
  // The four are o1, a, b and o9. The batch with unlike keys was refused whole: its row a was not
  // kept, or the next case would have collided on that id.
  EXPECT_EQ(d->base().lire("organizations").size(), 4u);
  // A unique key without columns is refused.
  EXPECT_EQ(controle("POST", "/uniques", {{"table", "project_contacts"}, {"colonnes", json::array()}}).statut, 400);
}

// Expiry without grace is in LInterfaceRestRepond401CommeLaVraie.
TEST_F(RefusDuDouble, BearerSensibleALaCasse) {
  // The key and the token are both good and only the scheme's first letter differs. The answer is
  // the one given when no token is sent at all, not the one for a bad token.
  RequeteHttp r = Client{*d, {}}.requete("GET", d->adresse_rest() + "/projects?select=id");
  r.entetes = {"apikey: " + d->cle_anon(), "Authorization: bearer " + d->jeton(ana)};
  const auto minuscule = envoyer(r);
  EXPECT_EQ(minuscule.statut, 401);
  EXPECT_EQ(json::parse(minuscule.corps),
            json::parse(R"({"code":"PGRST302","details":null,"hint":null,"message":"Anonymous access is disabled"})"));
}

}  // namespace
}  // namespace vrix::essai::double_service
