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

// The path, then each folder above it deep enough to be looked at, until `f` says stop.
template <class F>
bool remonter(const fs::path& chemin, F f) {
  auto c = commun::composantes(chemin);
  while (c.size() >= PROFONDEUR_MIN) {
    fs::path courant;
    for (const auto& x : c) courant /= x;
    if (f(courant)) return true;
    c.pop_back();
  }
  return false;
}

}  // namespace

bool garde_sur_le_mac(const fs::path& chemin) {
  return remonter(chemin, [](const fs::path& courant) {
    std::error_code ec;
    return fs::exists(courant / MARQUE_GARDER, ec);
  });
}

void epingler(const fs::path& chemin, bool oui) {
  if (oui) {
    plateforme::poser_attribut(chemin, ATTRIBUT_EPINGLE, "1");
  } else {
    plateforme::retirer_attribut(chemin, ATTRIBUT_EPINGLE);
  }
}

bool agir_icloud(Appli& app, std::string_view action, const fs::path& chemin) {
  auto& nuage = app.nuage();
  if (!nuage.present()) return false;
  if (action == "telecharger") return nuage.telecharger(chemin);
  if (action != "expulser" || garde_sur_le_mac(chemin)) return false;
  // A pin left on the file or a folder above it would bring the content straight back.
  remonter(chemin, [](const fs::path& courant) {
    plateforme::retirer_attribut(courant, ATTRIBUT_EPINGLE);
    return false;
  });
  return nuage.expulser(chemin);
}

std::uint64_t place_libre(Appli& app) {
  const fs::path maison = commun::dossier_personnel().value_or(fs::path("/"));
  return app.nuage().place_libre(maison);
}

}  // namespace vrix::stockage
