#include "service/dossier.hpp"

#include <algorithm>

#include "base/texte.hpp"
#include "service/commun.hpp"

namespace vrix::dossier {

std::vector<std::string> chemins_relatifs(const std::vector<fs::path>& chemins, const fs::path& racine) {
  const auto r = commun::composantes(racine);
  std::vector<std::string> sortie;
  sortie.reserve(chemins.size());
  for (const auto& chemin : chemins) {
    const auto c = commun::composantes(chemin);
    if (c.size() >= r.size() && std::equal(r.begin(), r.end(), c.begin())) {
      std::string reste;
      for (std::size_t i = r.size(); i < c.size(); ++i) {
        if (!reste.empty()) reste += '/';
        reste += c[i];
      }
      if (texte::utf8_valide(reste)) {
        sortie.push_back(std::move(reste));
        continue;
      }
    }
    sortie.push_back(texte::remplacer_invalides(chemin.native()));
  }
  return sortie;
}

std::optional<fs::path> sous_le_projet(const fs::path& projet, std::string_view relatif) {
  if (relatif.starts_with('/') || relatif.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path sortie = projet;
  std::size_t i = 0;
  while (i <= relatif.size()) {
    std::size_t fin = relatif.find('/', i);
    if (fin == std::string_view::npos) fin = relatif.size();
    const auto partie = relatif.substr(i, fin - i);
    if (partie == "..") return std::nullopt;
    if (!partie.empty() && partie != ".") sortie /= std::string(partie);
    i = fin + 1;
  }
  return sortie;
}

}  // namespace vrix::dossier
