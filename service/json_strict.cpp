#include "service/json_strict.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vrix::commun {

namespace {

using json = nlohmann::json;

// Builds the document as the library's own reader does, but refuses a key
// already present in its object. The library's filtering reader rescans the
// parent object at the end of each member, which costs minutes on a file of
// a hundred thousand records.
class LecteurStrict {
 public:
  explicit LecteurStrict(json& racine) : racine_(racine) {}

  bool null() { return placer(nullptr) != nullptr; }
  bool boolean(bool v) { return placer(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return placer(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return placer(v) != nullptr; }
  bool number_float(json::number_float_t v, const json::string_t&) { return placer(v) != nullptr; }
  bool string(json::string_t& v) { return placer(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return placer(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    ouverts_.push_back(placer(json::object()));
    return true;
  }
  bool key(json::string_t& cle) {
    auto [it, nouvelle] = ouverts_.back()->get_ref<json::object_t&>().emplace(std::move(cle), nullptr);
    membre_ = &it->second;
    return nouvelle;
  }
  bool end_object() {
    ouverts_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    ouverts_.push_back(placer(json::array()));
    return true;
  }
  bool end_array() {
    ouverts_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Only the innermost open array grows, so the pointers kept to the open
  // containers above it stay valid.
  json* placer(json valeur) {
    if (ouverts_.empty()) {
      racine_ = std::move(valeur);
      return &racine_;
    }
    if (ouverts_.back()->is_array()) {
      auto& tableau = ouverts_.back()->get_ref<json::array_t&>();
      tableau.push_back(std::move(valeur));
      return &tableau.back();
    }
    *membre_ = std::move(valeur);
    return membre_;
  }

  json& racine_;
  std::vector<json*> ouverts_;
  json* membre_ = nullptr;
};

}  // namespace

std::optional<nlohmann::json> lire_json_strict(std::string_view texte) {
  json document;
  LecteurStrict lecteur(document);
  try {
    if (!json::sax_parse(texte.begin(), texte.end(), &lecteur)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return document;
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
