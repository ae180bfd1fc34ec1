#include "pont/navigation.hpp"

#include "base/url.hpp"

namespace vrix::navigation {

namespace {

constexpr std::size_t LONGUEUR_CHEMIN = 80;

// Byte length of the first `n` characters of UTF-8 text (or of all of it).
std::size_t octets_des_premiers(std::string_view t, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t vus = 0; i < t.size() && vus < n; ++vus) {
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::string adresse_courte(std::string_view adresse) {
  auto a = url::analyser(adresse);
  // The view's address may keep user information, which the reader refuses:
  // the short form never shows it.
  if (!a) {
    const auto schema = adresse.find("://");
    const auto fin = schema == std::string_view::npos ? schema : adresse.find_first_of("/?#", schema + 3);
    const auto arobase = schema == std::string_view::npos ? schema : adresse.substr(0, fin).rfind('@');
    if (arobase != std::string_view::npos && arobase > schema) {
      a = url::analyser(std::string(adresse.substr(0, schema + 3)) + std::string(adresse.substr(arobase + 1)));
    }
  }
  if (!a) return std::string(adresse);
  std::string chemin = a->chemin;
  if (chemin.size() > LONGUEUR_CHEMIN) chemin = chemin.substr(0, octets_des_premiers(chemin, LONGUEUR_CHEMIN)) + "…";
  return a->schema + "://" + (a->hote.empty() ? "?" : a->hote) + chemin;
}

}  // namespace vrix::navigation

namespace vrix::main {

bool politique_navigation(Appli&, std::string_view) { return true; }

}  // namespace vrix::main
