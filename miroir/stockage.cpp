#include "miroir/stockage.hpp"

#include <system_error>

#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"
#include "service/commun.hpp"

namespace vrix::stockage {

namespace fs = std::filesystem;

namespace {

// Folders shallower than /a/b/c/d (the root counting as one) are never looked at.
constexpr std::size_t PROFONDEUR_MIN = 5;

}  // namespace

bool garde_sur_le_mac(const fs::path& chemin) {
  auto c = commun::composantes(chemin);
  while (c.size() >= PROFONDEUR_MIN) {
    fs::path courant;
    for (const auto& x : c) courant /= x;
    std::error_code ec;
    if (fs::exists(courant / MARQUE_GARDER, ec)) return true;
    c.pop_back();
  }
  return false;
}

void epingler(const fs::path& chemin, bool oui) {
  if (oui) {
    plateforme::poser_attribut(chemin, ATTRIBUT_EPINGLE, "1");
  } else {
    plateforme::retirer_attribut(chemin, ATTRIBUT_EPINGLE);
  }
}

std::uint64_t place_libre(Appli& app) {
  const fs::path maison = commun::dossier_personnel().value_or(fs::path("/"));
  return app.nuage().place_libre(maison);
}

}  // namespace vrix::stockage
