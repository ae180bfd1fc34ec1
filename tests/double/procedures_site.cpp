// The site's folder, move and report procedures on the double's tables: each
// writes what the site writes, so a later read through the REST face finds it.
#include "tests/double/procedures_site.hpp"

#include <set>
#include <utility>

#include "tests/double/double_interne.hpp"
#include "tests/double/jeton.hpp"

namespace vrix::essai::double_service {

// The names and arguments are held in sorted containers, so comparing them doesn't depend on the
// order written here. The list must change together with the application's calls, since the test
// wants both sets equal. Some names, such as register_file, have no branch in procedure_du_site,
// which returns nullopt for them.
const std::map<std::string, std::set<std::string>>& procedures_servies() {
  static const std::map<std::string, std::set<std::string>> p = {
      {"depot_autorise", {"p_octets", "p_projet"}},
      {"register_file",
       {"p_empreinte", "p_folder", "p_kind", "p_name", "p_path", "p_project", "p_provider", "p_size"}},
      {"deplacer_fichiers", {"p_dossier", "p_files", "p_projet"}},
      {"trash_project", {"p_id"}},
      {"renommer_projet", {"p_project", "p_titre"}},
      {"renommer_fichier", {"p_file", "p_nom"}},
      {"deplacer_fichier", {"p_dossier", "p_file"}},
      {"trash_file", {"p_id"}},
      {"creer_dossier_fichiers", {"p_nom", "p_parent", "p_projet"}},
      {"creer_dossier_activite", {"p_name", "p_org", "p_parent"}},
      {"create_folder", {"p_name", "p_parent"}},
      {"my_folders", {}},
      {"move_project", {"p_folder", "p_project"}},
      {"radivo_reglages_projets", {"p_org"}},
      {"regler_import_auto", {"p_oui", "p_project"}},
      {"noter_montee", {"p_lignes", "p_org"}},
      {"signaler_non_montes", {"p_fichiers", "p_project"}},
      {"noter_erreurs_radivo", {"p_lignes", "p_systeme", "p_version"}},
      {"mesures_des_projets", {"p_projets"}},
      {"boite_a_idees", {"p_org"}},
      {"mes_logiciels", {}},
      {"definir_mes_logiciels", {"p_ids"}},
      {"scene_le_set", {"p_set"}},
      {"dossier_artiste_du_studio", {"p_dossier", "p_studio"}},
      {"partager_avec_le_studio", {"p_dossier", "p_org_studio", "p_project"}},
      {"studio_etat_artiste", {"p_complet", "p_dossier", "p_sessions", "p_studio"}},
  };
  return p;
}

namespace {

// P0001 is the code PostgreSQL gives an exception raised inside a function; the four fields are
// those of a PostgREST error body.
Reponse requis(const std::string& quoi) {
  return json_rep(400, {{"code", "P0001"}, {"details", nullptr}, {"hint", nullptr}, {"message", quoi + " requis"}});
}

// The body must stay empty: on a kept connection, stray bytes after a 204 would be read as the
// start of the next answer.
Reponse sans_corps() { return {204, "", "application/json"}; }

// The idea box is recognised by this title alone within its organisation, so changing the text
// makes existing boxes unfindable.
constexpr const char* TITRE_BOITE = "Boîte à idées";

// A live folder row of that table with this name under this parent, in this scope.
std::optional<std::string> dossier_existant(const BaseRest::Tables& t, const std::string& table, const char* portee,
                                            const json& valeur, const json& nom, const json& parent) {
  std::optional<std::string> id;
  t.parcourir(table, [&](const json& l) {
    // Absent columns read as null, so a row without `parent_id` matches a null parent, the top
    // level, and one without `deleted_at` counts as live. A row with no id is passed over, since
    // there would be nothing to answer.
    if (l.value(portee, json()) == valeur && l.value("name", json()) == nom &&
        l.value("parent_id", json()) == parent && l.value("deleted_at", json()).is_null() && l.contains("id")) {
      id = l["id"].get<std::string>();
      return true;
    }
    return false;
  });
  return id;
}

}  // namespace

// Tries the names one by one and answers at the first match; nullopt means no branch took the
// name, which differs from a 204 with an empty body. Arguments such as `p_parent` and `p_folder`
// are read without a check, and a const json can't supply a missing key, so they must be present,
// with null for the top level.
std::optional<Reponse> DoubleService::Etat::procedure_du_site(const std::string& nom, const json& args,
                                                              const json& charge) {
  // Read once from the double's own clock, so the rows written by one call carry the same stamp.
  const std::string quand = date_iso(horloge.load());
  const json utilisateur = charge.value("sub", json());

  // The same name under the same parent answers the folder already there, as
  // the site's unique key and its retry make it do.
  auto creer_dossier = [&](const std::string& table, const char* portee, const json& valeur, const json& nom_dossier,
                           const json& parent, json ligne) {
    std::string id;
    // Lookup and insertion share one block; split in two, they would let another request add the
    // same folder in between.
    base.en_une_fois([&](BaseRest::Tables& t) {
      if (auto deja = dossier_existant(t, table, portee, valeur, nom_dossier, parent)) {
        id = *deja;
        return;
      }
      id = uuid_aleatoire();
      // `ligne` is this call's own copy. Columns the caller put in it stay unless one of the
      // assignments here sets the same name.
      ligne["id"] = id;
      ligne[portee] = valeur;
      ligne["name"] = nom_dossier;
      ligne["parent_id"] = parent;
      ligne["created_at"] = quand;
      ligne["deleted_at"] = nullptr;
      t.ajouter(table, json::array({ligne}));
    });
    // The answer has the same shape whether the folder was found or made, so repeating a call
    // gives an equal result.
    return json_rep(200, json::array({{{"id", id}}}));
  };

  if (nom == "creer_dossier_activite") {
    if (!texte(args, "p_org") || !texte(args, "p_name")) return requis("p_org et p_name");
    return creer_dossier("project_folders", "org_id", args["p_org"], args["p_name"], args["p_parent"],
                         json::object());
  }
  if (nom == "dossier_artiste_du_studio") {
    if (!texte(args, "p_studio") || !texte(args, "p_dossier")) return requis("p_studio et p_dossier");
    // The studio's folder for the artist, found or made at the top of the
    // studio's folders: "relie" once it exists, "nouveau" when just made.
    bool existait = false;
    // Looked up before creer_dossier runs, because its answer doesn't tell a found folder from a
    // new one. A first call says "nouveau", the same call again "relie".
    base.en_une_fois([&](BaseRest::Tables& t) {
      existait = dossier_existant(t, "project_folders", "org_id", args["p_studio"], args["p_dossier"], nullptr)
                     .has_value();
    });
    const auto fait = creer_dossier("project_folders", "org_id", args["p_studio"], args["p_dossier"], nullptr,
                                    json::object());
    const json id = json::parse(fait.corps)[0]["id"];
    return json_rep(200, {{"activiteArtiste", nullptr},
                          {"contact", nullptr},
                          {"dossierStudio", id},
                          {"etat", existait ? "relie" : "nouveau"}});
  }
  // Both are answered without writing a row or looking at an argument.
  if (nom == "partager_avec_le_studio" || nom == "studio_etat_artiste") return sans_corps();
  if (nom == "create_folder") {
    if (!texte(args, "p_name")) return requis("p_name");
    // Scoped by owner instead of organisation. The null `org_id` is what my_folders asks for,
    // along with the owner, when it lists them.
    return creer_dossier("project_folders", "owner_id", utilisateur, args["p_name"], args["p_parent"],
                         json{{"org_id", nullptr}});
  }
  if (nom == "my_folders") {
    json lignes = json::array();
    // as_const picks the const form, whose tables the walk can only read.
    std::as_const(base).en_une_fois([&](const BaseRest::Tables& t) {
      t.parcourir("project_folders", [&](const json& l) {
        if (l.value("owner_id", json()) == utilisateur && l.value("org_id", json()).is_null() &&
            l.value("deleted_at", json()).is_null())
          lignes.push_back({{"id", l.value("id", json())}, {"name", l.value("name", json())},
                            {"parent_id", l.value("parent_id", json())}});
        // Returning false keeps the walk going, so every matching row is gathered.
        return false;
      });
    });
    return json_rep(200, lignes);
  }
  if (nom == "move_project") {
    if (!texte(args, "p_project")) return requis("p_project");
    base.en_une_fois([&](BaseRest::Tables& t) {
      // The callback returns true only for the row it changed. An unknown project changes nothing
      // and still gets a 204. The new `updated_at` is what mesures_des_projets then reports for
      // the moved project.
      t.modifier("projects", [&](json& l) {
        if (l.value("id", json()) != args["p_project"]) return false;
        l["folder_id"] = args["p_folder"];
        l["updated_at"] = quand;
        return true;
      });
    });
    return sans_corps();
  }
  if (nom == "boite_a_idees") {
    if (!texte(args, "p_org")) return requis("p_org");
    // The organisation's idea box, made at the first call and found after.
    std::string id;
    base.en_une_fois([&](BaseRest::Tables& t) {
      // Only a live project with the exact title counts, so once a box is deleted or renamed the
      // next call makes a new one.
      t.parcourir("projects", [&](const json& l) {
        if (l.value("org_id", json()) == args["p_org"] && l.value("title", json()) == TITRE_BOITE &&
            l.value("deleted_at", json()).is_null() && l.value("id", json()).is_string()) {
          id = l["id"].get<std::string>();
          return true;
        }
        return false;
      });
      // An empty id is the sign that nothing was found, which is why the search above accepts only
      // string ids.
      if (!id.empty()) return;
      id = uuid_aleatoire();
      // The slug is the part of the id before its first dash, 8 characters. The null `deleted_at`
      // marks the box as live for the next search.
      t.ajouter("projects", json::array({{{"id", id},
                                          {"title", TITRE_BOITE},
                                          {"org_id", args["p_org"]},
                                          {"slug", id.substr(0, 8)},
                                          {"folder_id", nullptr},
                                          {"bac", false},
                                          {"deleted_at", nullptr},
                                          {"created_at", quand},
                                          {"updated_at", quand}}}));
    });
    // A bare JSON string, not a row or an array.
    return json_rep(200, json(id));
  }
  if (nom == "radivo_reglages_projets") {
    if (!texte(args, "p_org")) return requis("p_org");
    json lignes = json::array();
    std::as_const(base).en_une_fois([&](const BaseRest::Tables& t) {
      // Settings are indexed by project first, so each project below needs one lookup. If a
      // project has several rows, the last one walked wins.
      std::map<json, json> reglages;
      t.parcourir("reglages_projets", [&](const json& l) {
        if (l.contains("project_id")) reglages[l["project_id"]] = l;
        return false;
      });
      t.parcourir("projects", [&](const json& l) {
        if (l.value("org_id", json()) != args["p_org"] || !l.value("deleted_at", json()).is_null()) return false;
        const json id = l.value("id", json());
        // A project without settings falls back on an empty object, giving import on and a null
        // retry date. In the test P has no row and reads true, while Q, stored as false, reads
        // false.
        const json r = reglages.contains(id) ? reglages[id] : json::object();
        lignes.push_back({{"projet", id},
                          {"importAuto", r.value("import_auto", true)},
                          {"reessayerDemandeLe", r.value("reessayer_demande_le", json())}});
        return false;
      });
    });
    return json_rep(200, lignes);
  }
  if (nom == "regler_import_auto") {
    const auto oui = args.find("p_oui");
    // Only a real boolean passes: the text "non" is answered with a 400, not converted.
    if (!texte(args, "p_project") || oui == args.end() || !oui->is_boolean()) return requis("p_project et p_oui");
    // The project's settings row, made when missing, as the settings reader expects it.
    base.en_une_fois([&](BaseRest::Tables& t) {
      // Tells after the walk whether a row was changed. On an existing row only `import_auto` is
      // written, so a retry date beside it survives.
      bool vue = false;
      t.modifier("reglages_projets", [&](json& r) {
        if (r.value("project_id", json()) != args["p_project"]) return false;
        r["import_auto"] = *oui;
        vue = true;
        return true;
      });
      if (!vue)
        t.ajouter("reglages_projets",
                  json::array({{{"id", uuid_aleatoire()}, {"project_id", args["p_project"]}, {"import_auto", *oui}}}));
    });
    return sans_corps();
  }
  if (nom == "noter_montee") {
    const auto lignes = args.find("p_lignes");
    if (!texte(args, "p_org") || lignes == args.end() || !lignes->is_array()) return requis("p_org et p_lignes");
    // One row per folder of the organisation, the latest line winning.
    base.en_une_fois([&](BaseRest::Tables& t) {
      // Each line is stored before the next is looked at, so two lines for one folder in the same
      // call also end as one row, holding the later values.
      for (const auto& l : *lignes) {
        // Anything but an object is skipped, as `value` would throw on it.
        if (!l.is_object()) continue;
        json ligne = l;
        ligne["org_id"] = args["p_org"];
        ligne["updated_at"] = quand;
        bool vue = false;
        t.modifier("etat_montee", [&](json& r) {
          // Organisation and folder together are the key; lines without `dossier` compare as null
          // and so share one row.
          if (r.value("org_id", json()) != args["p_org"] || r.value("dossier", json()) != l.value("dossier", json()))
            return false;
          // The id is carried over before the row is replaced whole; columns the new line lacks
          // are lost.
          ligne["id"] = r["id"];
          r = ligne;
          vue = true;
          return true;
        });
        if (vue) continue;
        ligne["id"] = uuid_aleatoire();
        t.ajouter("etat_montee", json::array({ligne}));
      }
    });
    return sans_corps();
  }
  if (nom == "signaler_non_montes") {
    const auto fichiers = args.find("p_fichiers");
    if (!texte(args, "p_project") || fichiers == args.end() || !fichiers->is_array())
      return requis("p_project et p_fichiers");
    // The project's list is replaced whole: what it no longer names is uploaded.
    base.en_une_fois([&](BaseRest::Tables& t) {
      // Keeps the other projects' rows and puts the new one last: after P, Q, then P again, the
      // table holds Q then P. An empty list still leaves a row, with `fichiers` empty.
      json gardees = json::array();
      for (const auto& l : t.lire("non_montes"))
        if (l.value("project_id", json()) != args["p_project"]) gardees.push_back(l);
      gardees.push_back({{"id", uuid_aleatoire()},
                         {"project_id", args["p_project"]},
                         {"fichiers", *fichiers},
                         {"updated_at", quand}});
      t.remplacer("non_montes", gardees);
    });
    return sans_corps();
  }
  if (nom == "mesures_des_projets") {
    const auto ids = args.find("p_projets");
    if (ids == args.end() || !ids->is_array()) return requis("p_projets");
    // One row per listed project the tables hold, its stamp as the row has it.
    const std::set<json> voulus(ids->begin(), ids->end());
    json lignes = json::array();
    std::as_const(base).en_une_fois([&](const BaseRest::Tables& t) {
      t.parcourir("projects", [&](const json& l) {
        const json id = l.value("id", json());
        // Rows come in table order, not in the order asked, and a repeated id gives one row:
        // asking for Q, P and "absent" answers P then Q. Deleted projects aren't filtered out.
        if (voulus.contains(id)) lignes.push_back({{"projet", id}, {"modifie", l.value("updated_at", json())}});
        return false;
      });
    });
    return json_rep(200, lignes);
  }
  if (nom == "definir_mes_logiciels") {
    const auto ids = args.find("p_ids");
    if (ids == args.end() || !ids->is_array()) return requis("p_ids");
    // The user's list replaced whole, one row per user.
    base.en_une_fois([&](BaseRest::Tables& t) {
      // The other users' rows are copied across first, as `remplacer` puts this array in place of
      // the table's content.
      json gardees = json::array();
      for (const auto& l : t.lire("mes_logiciels"))
        if (l.value("user_id", json()) != utilisateur) gardees.push_back(l);
      gardees.push_back({{"id", uuid_aleatoire()}, {"user_id", utilisateur}, {"logiciels", *ids}});
      t.remplacer("mes_logiciels", gardees);
    });
    return sans_corps();
  }
  if (nom == "mes_logiciels") {
    // One row holding the user's list, as a function returning an array does.
    json liste = json::array();
    std::as_const(base).en_une_fois([&](const BaseRest::Tables& t) {
      t.parcourir("mes_logiciels", [&](const json& l) {
        // The first row for the user gives the list; with none, it stays empty.
        if (l.value("user_id", json()) != utilisateur) return false;
        liste = l.value("logiciels", json::array());
        return true;
      });
    });
    // The outer array is the set of rows and the inner one the list: ["reaper"] goes out as
    // [["reaper"]], and a user without a row gets [[]].
    return json_rep(200, json::array({liste}));
  }
  if (nom == "scene_le_set") {
    const auto set = args.find("p_set");
    if (set == args.end() || !set->is_string()) return requis("p_set");
    // The set's rows as the site stores them; an unknown set has none.
    json lignes = json::array();
    std::as_const(base).en_une_fois([&](const BaseRest::Tables& t) {
      t.parcourir("scene_sets", [&](const json& l) {
        if (l.value("id", json()) != *set) return false;
        lignes = l.value("lignes", json::array());
        return true;
      });
    });
    // An unknown set is still a 200 with `lignes` empty, so callers read one shape in both cases.
    return json_rep(200, {{"lignes", lignes}});
  }
  if (nom == "noter_erreurs_radivo") {
    const auto lignes = args.find("p_lignes");
    if (lignes == args.end() || !lignes->is_array()) return requis("p_lignes");
    // One row per reported line, in the order sent. A missing version or system is stored as null,
    // and the lines themselves are kept as they come, whatever their JSON type.
    json rangs = json::array();
    for (const auto& l : *lignes)
      rangs.push_back({{"id", uuid_aleatoire()},
                       {"user_id", utilisateur},
                       {"version", args.value("p_version", json())},
                       {"systeme", args.value("p_systeme", json())},
                       {"ligne", l},
                       {"created_at", quand}});
    // Rows are appended, so earlier reports stay. An empty report adds nothing and is still
    // answered 204.
    if (!rangs.empty()) base.ajouter("erreurs_radivo", rangs);
    return sans_corps();
  }
  // Reached by names with no branch above, including listed ones such as trash_file.
  return std::nullopt;
}

}  // namespace vrix::essai::double_service
