// Path equality and containment on the paths as written.
#include <algorithm>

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

bool commence_par(const fs::path& chemin, const fs::path& dossier) {
  const auto d = noms(dossier);
  const auto c = noms(chemin);
  return !d.empty() && c.size() >= d.size() && std::equal(d.begin(), d.end(), c.begin());
}

}  // namespace vrix::commun
