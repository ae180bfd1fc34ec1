#pragma once

// Site rows of the download pass on the service double: projects in an
// organisation's site folders, their folders and stored files.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/double/double_service.hpp"

namespace vrix::essai {

// Every row of the table through `f`, in one step of the tables.
inline void changer_lignes(double_service::DoubleService& d, const std::string& table,
                           const std::function<void(nlohmann::json&)>& f) {
  d.base().en_une_fois([&](double_service::BaseRest::Tables& t) {
    t.modifier(table, [&](nlohmann::json& l) {
      f(l);
      return false;
    });
  });
}

// A site project in a site folder of the organisation.
inline void projet_du_site(double_service::DoubleService& d, const std::string& org, const std::string& id,
                           const std::string& titre, const std::string& dossier) {
  using nlohmann::json;
  const std::string dossier_id = "pf-" + id;
  d.base().ajouter("project_folders",
                   json::array({{{"id", dossier_id}, {"org_id", org}, {"name", dossier}, {"deleted_at", nullptr}}}));
  d.base().ajouter("projects", json::array({{{"id", id},
                                             {"org_id", org},
                                             {"title", titre},
                                             {"folder_id", dossier_id},
                                             {"deleted_at", nullptr}}}));
}

inline void dossier_du_projet(double_service::DoubleService& d, const std::string& projet, const std::string& id,
                              std::optional<std::string> parent, const std::string& nom) {
  using nlohmann::json;
  d.base().ajouter("file_folders", json::array({{{"id", id},
                                                 {"project_id", projet},
                                                 {"parent_id", parent ? json(*parent) : json(nullptr)},
                                                 {"name", nom}}}));
}

// A stored file whose id is `id` (the rows are read in id order).
// `nom_du_site` is the name the site gives, when the store's is another.
inline std::string fichier_du_site(double_service::DoubleService& d, const std::string& projet, const std::string& id,
                                   const std::string& nom, std::string octets,
                                   std::optional<std::string> dossier = std::nullopt,
                                   std::optional<std::string> nom_disque = std::nullopt,
                                   std::optional<std::string> nom_du_site = std::nullopt) {
  using nlohmann::json;
  const std::string donne = d.publier_fichier(projet, nom, std::move(octets));
  changer_lignes(d, "files", [&](json& f) {
    if (f.value("id", "") != donne) return;
    f["id"] = id;
    f["folder_id"] = dossier ? json(*dossier) : json(nullptr);
    f["nom_disque"] = nom_disque ? json(*nom_disque) : json(nullptr);
    if (nom_du_site) f["name"] = *nom_du_site;
  });
  changer_lignes(d, "file_versions", [&](json& v) {
    if (v.value("file_id", "") == donne) v["file_id"] = id;
  });
  return id;
}

}  // namespace vrix::essai
