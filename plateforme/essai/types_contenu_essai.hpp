#pragma once

#include <map>
#include <string>
#include <string_view>

#include "plateforme/fournisseur.hpp"

namespace vrix::plateforme::essai {

// Content types from a table of names' endings (the text after the last
// ".", compared as written); anything else is plain data.
class TypesContenuEssai final : public TypesContenu {
 public:
  std::string par_nom(std::string_view nom) const override {
    const auto point = nom.rfind('.');
    if (point == std::string_view::npos) return std::string(TYPE_DONNEES);
    auto it = table.find(std::string(nom.substr(point + 1)));
    return it == table.end() ? std::string(TYPE_DONNEES) : it->second;
  }

  std::map<std::string, std::string> table;
};

}  // namespace vrix::plateforme::essai
