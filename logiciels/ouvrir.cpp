#include "logiciels/ouvrir.hpp"

#include <fmt/format.h>

#include "service/journal.hpp"

namespace vrix::ouvrir {

std::string echec_finder(Appli& app, std::string_view erreur) {
  journal::ecrire(app, fmt::format("Finder : {}", erreur));
  return std::string(FINDER_EN_ECHEC);
}

}  // namespace vrix::ouvrir
