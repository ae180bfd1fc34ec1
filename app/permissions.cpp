/*
 * Reads two system grants and journals them with the build's signing identity. The disk check logs
 * on each run and, when refused, may go on to a dialog that leads to the system settings, limited
 * by a marker file on disk. The accessibility check only logs, comparing each answer with the last
 * one kept in a process-wide atomic.
 */
#include "app/permissions.hpp"

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "reglages_construction.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::permissions {

namespace {

// Shown once per version: the marker is written before the request, so a
// crash while it shows does not bring it back at the next launch.
bool demande_a_montrer(Appli& app) {
  auto marqueur = fichiers::chemin(app, MARQUEUR_DISQUE);
  // With no path for the marker nothing can be remembered, so the request shows on each refused
  // check.
  if (!marqueur) return true;
  if (auto vu = fichiers::lire_tout(*marqueur); vu && texte::rogner(*vu) == construction::version) return false;
  (void)fichiers::ecrire_atomique(*marqueur, construction::version);
  return true;
}

}  // namespace

void acces_disque(Appli& app) {
  const bool accorde = app.permissions().acces_disque();
  const auto exigence = app.permissions().exigence_signature();
  journal::ecrire(app, fmt::format("accès complet au disque : {} (VRIX {}, exigence : {})",
                                   accorde ? "accordé" : "REFUSÉ", construction::version, exigence.value_or("?")));
  // The order matters: the second test writes the marker, so it must run only when access is
  // refused.
  if (accorde || !demande_a_montrer(app)) return;
  auto reponse = app.bureau().demander({.titre = std::string(TITRE_DEMANDE),
                                        .texte = std::string(TEXTE_DEMANDE),
                                        .genre = plateforme::GenreMessage::Information,
                                        .accepter = std::string(BOUTON_REGLAGES),
                                        .annuler = std::string(BOUTON_PLUS_TARD)});
  if (reponse && *reponse) (void)app.ouvreur().ouvrir_adresse(std::string(ADRESSE_REGLAGES));
}

void accessibilite(Appli& app, MemoireAccessibilite& memoire) {
  // A missing hash is kept as "?" and not asked for again.
  if (!memoire.empreinte_code) memoire.empreinte_code = app.permissions().empreinte_code().value_or("?");
  const bool accordee = app.permissions().accessibilite();
  // Refused then granted: the exchange returns 1 and stores 2, so a line is written; the next
  // granted check gets 2 back and stops. The initial 0 matches neither answer.
  const std::uint8_t avant = ACCESSIBILITE.exchange(accordee ? 2 : 1);
  if (avant == (accordee ? 2 : 1)) return;
  journal::ecrire(app, fmt::format("accessibilité : {} (VRIX {}, cdhash {})", accordee ? "accordée" : "REFUSÉE",
                                   construction::version, *memoire.empreinte_code));
}

}  // namespace vrix::permissions
