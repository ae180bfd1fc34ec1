/*
 * Runs one loop per followed folder on its own thread: it receives a message, keeps the paths
 * under the folder that the export filter does not claim, gathers them into a batch and hands that
 * batch on once it is ready and no pause holds. The batch belongs to its thread, while the list of
 * watched folders, the replay and the filter sit in the application's state. Set-up and each turn
 * of the loop run under the guard's lock, where a stop is noticed.
 */
#include "dossiers/suivi_mac_veille.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "dossiers/suivi_mac_rejeu.hpp"
#include "noyau/appli.hpp"
#include "noyau/changements.hpp"
#include "noyau/garde_arret.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/programmes.hpp"
#include "service/suivi_mac.hpp"

namespace vrix::suivi_mac {

namespace {

using instant_t = plateforme::Horloge::instant_t;

std::shared_ptr<GardeArret> garde_de(Appli& app) { return garde_arret<DossiersVeilles>(app); }

// Left empty, it makes envoyer fall back on lancer_rejeu.
struct RejeuInstalle {
  Rejeu rejeu{};
};
struct FiltreInstalle {
  FiltreExport filtre{};
};

// The paths of an event under `racine`, re-expressed there, but those the exports claim.
std::vector<fs::path> retenus(Appli& app, const fs::path& racine, const std::vector<fs::path>& chemins,
                              const FiltreExport& filtre) {
  std::vector<fs::path> gardes;
  for (const auto& c : chemins) {
    auto sous = commun::chemin_sous(racine, c);
    // The filter sees the path in the folder's own spelling, and only once it is known to lie
    // under it.
    if (!sous || (filtre && filtre(app, *sous))) continue;
    gardes.push_back(std::move(*sous));
  }
  return gardes;
}

void lancer_rejeu(Appli& app, const std::string& org, const fs::path& racine, std::vector<fs::path> chemins) {
  // tache_rejeu takes its arguments by value, so the task does not depend on the watch thread's
  // variables.
  app.lancer("suivi_mac::tache_rejeu", tache_rejeu(app, org, racine, std::move(chemins)));
}

// Needs a batch that pret has accepted, since lot.premier is dereferenced unchecked.
void envoyer(Appli& app, const std::string& org, const fs::path& racine, Lot& lot, instant_t maintenant) {
  std::vector<fs::path> liste(lot.chemins.begin(), lot.chemins.end());
  const auto ecoule = std::chrono::duration<double>(maintenant - *lot.premier).count();
  // Emptied once the paths and the elapsed time are taken, so the next change opens a new batch
  // with its own instant.
  lot = Lot{};
  if (std::any_of(liste.begin(), liste.end(), [](const fs::path& p) { return logiciels::logiciel_du_fichier(p); })) {
    journal::ecrire(app, fmt::format("suivi du Mac : lot de {} chemins avec une session, parti {:.1f} s après son premier événement",
                                     liste.size(), ecoule));
  }
  Rejeu rejeu = app.etat_ou_nouveau<RejeuInstalle>().copie().rejeu;
  if (!rejeu) rejeu = lancer_rejeu;
  rejeu(app, org, racine, std::move(liste));
}

}  // namespace

void ajouter(Lot& lot, const fs::path& racine, const std::vector<fs::path>& chemins, instant_t maintenant) {
  const std::size_t avant = lot.chemins.size();
  for (const auto& c : chemins) {
    if (auto sous = commun::chemin_sous(racine, c)) lot.chemins.insert(std::move(*sous));
  }
  // Later changes do not move the instant, so a steady stream cannot postpone the batch: with
  // changes at 0 s and 4 s it is ready at 5 s.
  if (lot.chemins.size() > avant && !lot.premier) lot.premier = maintenant;
}

bool pret(const Lot& lot, instant_t maintenant) {
  if (lot.chemins.empty() || !lot.premier) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(maintenant - *lot.premier) > REPOS;
}

void installer_rejeu(Appli& app, Rejeu rejeu) {
  app.etat_ou_nouveau<RejeuInstalle>().avec([&](RejeuInstalle& r) { r.rejeu = std::move(rejeu); });
}

void installer_filtre_export(Appli& app, FiltreExport filtre) {
  app.etat_ou_nouveau<FiltreInstalle>().avec([&](FiltreInstalle& f) { f.filtre = std::move(filtre); });
}

void veiller(Appli& app, std::string org, fs::path racine) {
  // Search and insertion share one call; split in two, two callers could both find the folder
  // missing and start two threads.
  const bool deja = app.etat_ou_nouveau<DossiersVeilles>().avec([&](DossiersVeilles& v) {
    if (std::any_of(v.dossiers.begin(), v.dossiers.end(),
                    [&](const fs::path& d) { return commun::meme_chemin(d, racine); })) {
      return true;
    }
    v.dossiers.push_back(racine);
    return false;
  });
  if (deja) return;
  // Registered here, before the thread runs, so a stop never comes unseen.
  garde_de(app);
  // The closure owns org and racine because fil_de_veille only borrows them for its whole run.
  app.lancer_fil("suivi_mac::fil_de_veille",
                 [&app, org = std::move(org), racine = std::move(racine)] { fil_de_veille(app, org, racine); });
}

void fil_de_veille(Appli& app, const std::string& org, const fs::path& racine) {
  const auto garde = garde_de(app);
  const auto horloge = app.horloge_partagee();
  std::unique_ptr<plateforme::Notificateur> notificateur;
  {
    std::lock_guard l(garde->verrou);
    if (garde->arrete) return;
    auto cree = changements(app).creer(horloge);
    if (!cree) return;
    notificateur = std::move(*cree);
    if (!notificateur->guetter(racine)) return fin_de_veille(std::move(notificateur));
    journal::ecrire(app, fmt::format("suivi du Mac {} : « {} »", org, racine.string()));
  }
  Lot lot;
  for (;;) {
    auto message = notificateur->recevoir(ATTENTE_MESSAGE);
    // Taken after the wait, so the lock stays free while the channel is quiet, and the stop flag
    // is read before the application is used again.
    std::lock_guard l(garde->verrou);
    if (garde->arrete || message.sorte == plateforme::Message::Sorte::Ferme) break;
    if (message.sorte == plateforme::Message::Sorte::Evenement) {
      const auto filtre = app.etat_ou_nouveau<FiltreInstalle>().copie().filtre;
      ajouter(lot, racine, retenus(app, racine, message.chemins, filtre), horloge->instant());
    }
    const auto maintenant = horloge->instant();
    // Time-outs reach this test too; during a pause the batch stays and keeps growing.
    if (pret(lot, maintenant) && !en_pause(app)) envoyer(app, org, racine, lot, maintenant);
  }
  fin_de_veille(std::move(notificateur));
}

void fin_de_veille(std::unique_ptr<plateforme::Notificateur> notificateur) { notificateur.reset(); }

}  // namespace vrix::suivi_mac
