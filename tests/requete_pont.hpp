#pragma once

// A request of the site's page to the bridge, as WebKit hands it over.
#include <optional>
#include <string>

#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"

namespace vrix::essai {

// From the site's own origin unless another is given.
inline plateforme::RequeteSchema requete_pont(const Appli& app, std::string methode, const std::string& chemin,
                                              std::string corps = {},
                                              const std::optional<std::string>& origine = std::nullopt) {
  plateforme::RequeteSchema r;
  r.methode = std::move(methode);
  r.adresse = "vrix-bureau://localhost/" + chemin;
  r.entetes.emplace_back("Origin", origine.value_or(app.reglages().site));
  r.corps = std::move(corps);
  return r;
}

}  // namespace vrix::essai
