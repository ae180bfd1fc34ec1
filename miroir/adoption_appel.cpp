/*
 * Keeps one adoption function in the application's own state: installing replaces it, and reading
 * returns a copy, empty while nothing is installed.
 */
#include "miroir/adoption_appel.hpp"

#include "noyau/appli.hpp"

namespace vrix::miroir {

namespace {

struct AdoptionInstallee {
  AppelAdoption appel{};
};

}  // namespace

void installer_adoption(Appli& app, AppelAdoption appel) {
  app.etat_ou_nouveau<AdoptionInstallee>().avec([&](AdoptionInstallee& place) { place.appel = std::move(appel); });
}

AppelAdoption adoption_installee(Appli& app) { return app.etat_ou_nouveau<AdoptionInstallee>().copie().appel; }

}  // namespace vrix::miroir
