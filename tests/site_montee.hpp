/*
 * Registers four procedure handlers on the double, which act on its tables directly. Three of them
 * create folders through one shared helper that assigns an id, inserts the row and answers with
 * that id; the fourth changes a project's folder in place. The handlers hold a pointer to the
 * double, so it must outlive every call to them.
 */
#pragma once

// The site's folder procedures of the montée on the service double: each
// writes its row as the site does, so a later read finds it.
#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/double/double_service.hpp"

namespace vrix::essai {

inline void brancher_dossiers_du_site(double_service::DoubleService& d) {
  using double_service::AppelProcedure;
  using double_service::ReponseRest;
  using nlohmann::json;
  // Shared ownership keeps the count alive after this function returns, and the helper's copies
  // all advance the same one.
  auto numero = std::make_shared<std::atomic<int>>(0);
  auto* dd = &d;
  auto dossier_de = [dd, numero](std::string table, json ligne) {
    // The first folder made gets "fi1" in file_folders; if the next goes to project_folders it
    // gets "pr2", so numbers never restart per table.
    const std::string id = table.substr(0, 2) + std::to_string(++*numero);
    ligne["id"] = id;
    ligne["deleted_at"] = nullptr;
    dd->base().ajouter(table, json::array({ligne}));
    return ReponseRest{200, json::array({{{"id", id}}}).dump(), {}};
  };
  d.procedure("creer_dossier_fichiers", {"p_projet", "p_nom", "p_parent"}, [dossier_de](const AppelProcedure& a) {
    return dossier_de("file_folders", {{"project_id", a.arguments["p_projet"]},
                                       {"name", a.arguments["p_nom"]},
                                       {"parent_id", a.arguments["p_parent"]}});
  });
  d.procedure("creer_dossier_activite", {"p_org", "p_name", "p_parent"}, [dossier_de](const AppelProcedure& a) {
    return dossier_de("project_folders", {{"org_id", a.arguments["p_org"]},
                                          {"name", a.arguments["p_name"]},
                                          {"parent_id", a.arguments["p_parent"]}});
  });
  d.procedure("create_folder", {"p_name", "p_parent"}, [dossier_de](const AppelProcedure& a) {
    // A null org_id leaves this folder outside any organisation, unlike those of
    // creer_dossier_activite.
    return dossier_de("project_folders",
                      {{"org_id", nullptr}, {"name", a.arguments["p_name"]}, {"parent_id", a.arguments["p_parent"]}});
  });
  d.procedure("move_project", {"p_project", "p_folder"}, [dd](const AppelProcedure& a) {
    dd->base().en_une_fois([&](auto& tables) {
      tables.modifier("projects", [&](json& ligne) {
        if (ligne["id"] != a.arguments["p_project"]) return false;
        ligne["folder_id"] = a.arguments["p_folder"];
        return true;
      });
    });
    // The answer is 204 with an empty body, even when no project has the given id.
    return ReponseRest{204, "", {}};
  });
}

}  // namespace vrix::essai
