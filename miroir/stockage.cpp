#include "miroir/stockage.hpp"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"
#include "service/commun.hpp"

namespace vrix::stockage {

namespace fs = std::filesystem;

namespace {

// Folders shallower than /a/b/c/d (the root counting as one) are never looked at.
constexpr std::size_t PROFONDEUR_MIN = 5;

// The path of the components `c`, then each folder above it deep enough to
// be looked at, until `f` says stop.
template <class F>
bool remonter(std::vector<std::string> c, F f) {
  while (c.size() >= PROFONDEUR_MIN) {
    fs::path courant;
    for (const auto& x : c) courant /= x;
    if (f(courant)) return true;
    c.pop_back();
  }
  return false;
}

template <class F>
bool remonter(const fs::path& chemin, F f) {
  return remonter(commun::composantes(chemin), std::move(f));
}

bool marque_presente(const fs::path& dossier) {
  std::error_code ec;
  return fs::exists(dossier / MARQUE_GARDER, ec);
}

}  // namespace

bool garde_sur_le_mac(const fs::path& chemin) { return remonter(chemin, marque_presente); }

std::optional<fs::path> garde_au_dessus(const fs::path& chemin) {
  auto c = commun::composantes(chemin);
  if (c.empty()) return std::nullopt;
  c.pop_back();
  std::optional<fs::path> trouve;
  remonter(std::move(c), [&trouve](const fs::path& courant) {
    if (marque_presente(courant)) trouve = courant;
    return trouve.has_value();
  });
  return trouve;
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
