// Path equality and containment on the paths as written.
#include <algorithm>
#include <optional>
#include <string_view>

#include "service/commun.hpp"

namespace vrix::commun {

namespace {

// `composantes` keeps a leading "."; here every "." is dropped.
std::vector<std::string> noms(const fs::path& chemin) {
  auto c = composantes(chemin);
  std::erase(c, std::string("."));
  return c;
}

}  // namespace

bool meme_chemin(const fs::path& a, const fs::path& b) { return a.native() == b.native() || noms(a) == noms(b); }

namespace {

// Clean texts compare as they are, component boundary included; none when
// either is not clean.
std::optional<bool> commence_par_net(std::string_view c, std::string_view d) {
  if (!chemin_net(c) || !chemin_net(d)) return std::nullopt;
  if (d == "/") return c.starts_with('/');
  return c.starts_with(d) && (c.size() == d.size() || c[d.size()] == '/');
}

}  // namespace

bool commence_par_texte(std::string_view chemin, const fs::path& dossier) {
  if (const auto r = commence_par_net(chemin, dossier.native())) return *r;
  return commence_par(fs::path(chemin), dossier);
}

bool commence_par(const fs::path& chemin, const fs::path& dossier) {
  if (const auto r = commence_par_net(chemin.native(), dossier.native())) return *r;
  const auto d = noms(dossier);
  const auto c = noms(chemin);
  return !d.empty() && c.size() >= d.size() && std::equal(d.begin(), d.end(), c.begin());
}

}  // namespace vrix::commun
