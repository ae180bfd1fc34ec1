#include "miroir/stockage.hpp"

#include <sys/statvfs.h>

#include <limits>
#include <system_error>

#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"
#include "plateforme/dossiers.hpp"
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

bool agir_icloud(Appli& app, std::string_view action, const fs::path& chemin) {
  auto& nuage = app.nuage();
  if (!nuage.present()) return false;
  if (action == "telecharger") return nuage.telecharger(chemin);
  if (action != "expulser" || garde_sur_le_mac(chemin)) return false;
  // A pin left on the file or a folder above it would bring the content straight back.
  auto c = commun::composantes(chemin);
  while (c.size() >= PROFONDEUR_MIN) {
    fs::path courant;
    for (const auto& x : c) courant /= x;
    plateforme::retirer_attribut(courant, ATTRIBUT_EPINGLE);
    c.pop_back();
  }
  return nuage.expulser(chemin);
}

std::uint64_t place_libre() {
  auto maison = plateforme::maison_bureau();
  struct statvfs v{};
  if (!maison || ::statvfs(maison->c_str(), &v) != 0) return 0;
  const std::uint64_t blocs = v.f_bavail;
  const std::uint64_t taille = v.f_frsize;
  if (taille != 0 && blocs > std::numeric_limits<std::uint64_t>::max() / taille) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocs * taille;
}

}  // namespace vrix::stockage
