#include "miroir/descente.hpp"

#include <fmt/format.h>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/programmes.hpp"

namespace vrix::descente {

namespace fs = std::filesystem;

namespace {

fs::path parent(const fs::path& chemin) {
  auto c = commun::composantes(chemin);
  if (!c.empty()) c.pop_back();
  fs::path p;
  for (const auto& x : c) p /= x;
  return p;
}

}  // namespace

fs::path nom_de_copie(const fs::path& chemin, std::string_view horodatage) {
  const std::string tige = commun::tige(chemin).value_or("");
  const auto ext_brute = commun::extension_brute(chemin);
  const std::string ext = ext_brute ? "." + *ext_brute : std::string();
  if (logiciels::logiciel_du_fichier(chemin)) {
    return parent(chemin) / "Backup" / fmt::format("{} [{}]{}", tige, horodatage, ext);
  }
  return parent(chemin) / fmt::format("{} (VRIX {}){}", tige, horodatage, ext);
}

std::string nom_local(std::string_view nom) {
  std::string sortie;
  sortie.reserve(nom.size());
  for (char c : nom) {
    if (c == '/') {
      sortie += ':';
    } else if (c != '\0') {
      sortie += c;
    }
  }
  const std::string_view rogne = texte::rogner(sortie);
  if (rogne.empty() || rogne == "." || rogne == "..") return std::string(SANS_NOM);
  return std::string(rogne);
}

}  // namespace vrix::descente
