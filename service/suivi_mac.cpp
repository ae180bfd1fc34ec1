#include "service/suivi_mac.hpp"

#include "noyau/appli.hpp"

namespace vrix::suivi_mac {

void suspendre(Appli& app, bool longue) {
  const auto fin = app.horloge().instant() + (longue ? PAUSE_LONGUE : PAUSE_COURTE);
  app.etat_ou_nouveau<PauseSuiviMac>().avec([&](PauseSuiviMac& p) { p.jusqua = fin; });
}

std::optional<plateforme::Horloge::instant_t> pause(Appli& app) {
  return app.etat_ou_nouveau<PauseSuiviMac>().copie().jusqua;
}

bool en_pause(Appli& app) {
  const auto jusqua = pause(app);
  return jusqua && app.horloge().instant() < *jusqua;
}

}  // namespace vrix::suivi_mac
