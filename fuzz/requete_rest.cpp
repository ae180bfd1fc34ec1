// The service double's REST engine reads query strings and bodies that tests
// and pages send: whatever they hold, it answers without crashing.
// Input: a first line "METHOD[ prefer]" and a second line holding the query;
// the rest is the body.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/pilote/lignes.hpp"
#include "tests/double/base_rest.hpp"

using vrix::fuzz::ligne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using vrix::essai::double_service::BaseRest;
  std::string_view reste(reinterpret_cast<const char*>(donnees), taille);
  const auto tete = ligne(reste);
  const auto requete = ligne(reste);
  const auto espace = tete.find(' ');
  const std::string methode(tete.substr(0, espace));
  std::map<std::string, std::string> entetes;
  if (espace != std::string_view::npos) entetes["prefer"] = std::string(tete.substr(espace + 1));

  BaseRest base;
  base.declarer_relation("organizations", "projects", "org_id");
  base.declarer_relation("projects", "files", "project_id");
  base.declarer_relation("files", "file_versions", "file_id");
  base.declarer_unique("files", {"project_id", "name"});
  base.remplacer("organizations", nlohmann::json::parse(R"([{"id": "o1", "name": "Étude", "kind": "solo"}])"));
  base.remplacer("projects", nlohmann::json::parse(R"([
    {"id": "p1", "org_id": "o1", "title": "Démo", "updated_at": "2024-01-01", "deleted_at": null, "bac": true},
    {"id": "p2", "org_id": "o1", "title": "ΑΘΗΝΑ", "n": 3}])"));
  base.remplacer("files", nlohmann::json::parse(R"([
    {"id": "f1", "project_id": "p1", "name": "a,b.als", "current_version": 2, "deleted_at": null},
    {"id": "f2", "project_id": "p2", "name": "x", "nom_disque": "X"}])"));
  base.remplacer("file_versions", nlohmann::json::parse(R"([{"id": 1, "file_id": "f1", "version_no": 2}])"));

  for (const char* table : {"projects", "files"}) {
    (void)base.traiter(methode, table, requete, entetes, reste);
  }
  return 0;
}
