#include "service/json_strict.hpp"

#include <set>
#include <string>
#include <vector>

namespace vrix::commun {

namespace {

struct CleRepetee {};

}  // namespace

std::optional<nlohmann::json> lire_json_strict(std::string_view texte) {
  // One set of keys per open object; arrays push an empty one so that the
  // innermost container is always on top.
  std::vector<std::set<std::string>> vues;
  auto surveiller = [&vues](int, nlohmann::json::parse_event_t evenement, nlohmann::json& lu) {
    using E = nlohmann::json::parse_event_t;
    switch (evenement) {
      case E::object_start:
      case E::array_start:
        vues.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!vues.empty()) vues.pop_back();
        break;
      case E::key:
        if (vues.empty() || !vues.back().insert(lu.get<std::string>()).second) throw CleRepetee{};
        break;
      case E::value:
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(texte.begin(), texte.end(), surveiller);
  } catch (const CleRepetee&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> textes_du_membre(const nlohmann::json& objet, std::string_view cle) {
  auto it = objet.find(cle);
  if (it == objet.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> textes;
  for (const auto& t : *it) {
    if (!t.is_string()) return std::nullopt;
    textes.push_back(t.get<std::string>());
  }
  return textes;
}

}  // namespace vrix::commun
