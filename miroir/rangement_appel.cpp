/*
 * Keeps one AppelsRangement in the application's state: installing replaces it whole, reading
 * hands back a copy of it.
 */
#include "miroir/rangement_appel.hpp"

#include "noyau/appli.hpp"

namespace vrix::miroir {

void installer_rangement(Appli& app, AppelsRangement appels) {
  app.etat_ou_nouveau<AppelsRangement>().avec([&](AppelsRangement& place) { place = std::move(appels); });
}

AppelsRangement rangement_installe(Appli& app) { return app.etat_ou_nouveau<AppelsRangement>().copie(); }

}  // namespace vrix::miroir
