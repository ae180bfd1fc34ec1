#include "tests/double/base_rest.hpp"

// Stand-in until the query engine lands: tables are kept, reads return every row.
namespace vrix::essai::double_service {

struct BaseRest::Etat {
  std::map<std::string, nlohmann::json> tables;
};

BaseRest::BaseRest() : etat_(std::make_unique<Etat>()) {}
BaseRest::~BaseRest() = default;

void BaseRest::declarer_relation(const std::string&, const std::string&, const std::string&) {}

void BaseRest::remplacer(const std::string& table, const nlohmann::json& lignes) {
  std::lock_guard l(verrou_);
  etat_->tables[table] = lignes;
}

void BaseRest::ajouter(const std::string& table, const nlohmann::json& lignes) {
  std::lock_guard l(verrou_);
  auto& t = etat_->tables[table];
  if (!t.is_array()) t = nlohmann::json::array();
  for (const auto& l2 : lignes) t.push_back(l2);
}

nlohmann::json BaseRest::lire(const std::string& table) const {
  std::lock_guard l(verrou_);
  auto it = etat_->tables.find(table);
  return it == etat_->tables.end() ? nlohmann::json::array() : it->second;
}

void BaseRest::vider() {
  std::lock_guard l(verrou_);
  etat_->tables.clear();
}

ReponseRest BaseRest::traiter(std::string_view methode, const std::string& table, std::string_view,
                              const std::map<std::string, std::string>&, std::string_view) {
  if (methode != "GET") return {501, R"({"message":"not implemented"})", {}};
  return {200, lire(table).dump(), {}};
}

}  // namespace vrix::essai::double_service
