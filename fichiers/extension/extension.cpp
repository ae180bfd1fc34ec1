#include "fichiers/extension/extension.hpp"

namespace vrix::extension {

std::mutex& Extension::verrou() {
  static std::mutex v;
  return v;
}

std::map<std::string, Element, std::less<>>& Extension::connus() {
  static std::map<std::string, Element, std::less<>> c;
  return c;
}

void Extension::garder(const std::vector<Element>& elements) {
  std::lock_guard l(verrou());
  auto& c = connus();
  for (const auto& e : elements) c.insert_or_assign(e.identifiant(), e);
}

std::optional<Element> Extension::trouver(std::string_view id) {
  std::lock_guard l(verrou());
  auto& c = connus();
  auto it = c.find(id);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

}  // namespace vrix::extension
