/*
 * Keeps one pause deadline in the application's shared state and compares it with the clock;
 * separately, looks through a folder for an entry whose name amounts to a given one.
 */
#include "service/suivi_mac.hpp"

#include <system_error>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"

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
  // Strictly before: at the very instant of the deadline the pause is over.
  return jusqua && app.horloge().instant() < *jusqua;
}

bool nom_present(const std::filesystem::path& chemin) {
  const auto nom = commun::nom_final(chemin);
  if (!nom || !chemin.has_parent_path()) return false;
  // Both names go through the same two steps. A decomposed accent gives the same key, another case
  // a different one.
  const std::string cle = commun::nom_simplifie(texte::remplacer_invalides(*nom));
  std::error_code ec;
  std::filesystem::directory_iterator it(chemin.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto entree = commun::nom_final(it->path());
    if (entree && commun::nom_simplifie(texte::remplacer_invalides(*entree)) == cle) return true;
  }
  return false;
}

}  // namespace vrix::suivi_mac
