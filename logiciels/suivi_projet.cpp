/*
 * Turns file notifications for a project's folder into upload batches. lancer_suivi records the
 * project and starts suivre_session on a thread of its own; that loop applies folder moves, waits
 * for a message, then lets Suivi collect the changed files and launch tache_montee when the batch
 * is due. Suivi belongs to that one thread, while the stop flag is shared through the guard and
 * read under its mutex. The uploads run as coroutine tasks, so the loop goes on watching
 * meanwhile.
 */
#include "logiciels/suivi_projet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "dossiers/integration.hpp"
#include "dossiers/suivi_bibliotheque.hpp"
#include "import/exports.hpp"
#include "logiciels/ouvrir.hpp"
#include "noyau/appli.hpp"
#include "noyau/changements.hpp"
#include "noyau/garde_arret.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"

namespace vrix::ouvrir {

namespace {

using instant_t = plateforme::Horloge::instant_t;

// What one follow thread holds between turns.
struct Suivi {
  Appli& app;
  std::string projet;
  fs::path courant;
  std::unique_ptr<plateforme::Notificateur> notificateur;
  std::set<fs::path> en_attente{};
  // Set with the first path put in en_attente and cleared with it; later changes do not push the
  // departure back.
  std::optional<instant_t> debut{};

  // The library follow-up moved the folder: the watch goes with it, and what
  // was pending under the old place is forgotten.
  void suivre_deplacement() {
    auto deplace = bibliotheque::SUIVIS_DEPLACES.prendre(projet);
    if (!deplace) return;
    notificateur->cesser(courant);
    courant = deplace->dossier;
    // A refused watch leaves the loop running on the same notifier, so a later move can still
    // bring the follow-up back.
    if (!notificateur->guetter(courant)) {
      journal::ecrire(app, fmt::format("ouvrir : suivi de « {} » perdu", courant.string()));
    }
    en_attente.clear();
    debut.reset();
  }

  void noter(const std::vector<fs::path>& chemins) {
    for (const auto& c : chemins) {
      auto sous = commun::chemin_sous(courant, c);
      if (!sous) continue;
      // A removed file fails here: removals have nothing to send.
      std::error_code ec;
      if (!fs::is_regular_file(*sous, ec)) continue;
      if (exports::a_laisser_au_guet(app, *sous)) continue;
      // insert reports false for a path already pending, so a file saved twice in one batch is
      // sent once.
      if (en_attente.insert(std::move(*sous)).second && !debut) debut = app.horloge().instant();
    }
  }

  void envoyer_si_pret() {
    if (en_attente.empty() || !debut) return;
    // The cast drops fractions: 2.9 s counts as 2 and waits, 3.0 s leaves. With changes at 0 s and
    // 2.5 s, both go once 3 s have passed since the first.
    if (std::chrono::duration_cast<std::chrono::seconds>(app.horloge().instant() - *debut) < REPOS_SUIVI) return;
    const std::vector<fs::path> lot(en_attente.begin(), en_attente.end());
    // Emptied before the launch, so a file changed again during its upload opens a new batch.
    en_attente.clear();
    debut.reset();
    auto ordre = bibliotheque::sets_d_abord(courant, lot);
    app.lancer("ouvrir::tache_montee",
               tache_montee(app, projet, courant, std::move(ordre.premiers), std::move(ordre.reste)));
  }
};

}  // namespace

void lancer_suivi(Appli& app, std::string projet, fs::path dossier) {
  const bool deja = app.etat_ou_nouveau<SuivisLances>().avec([&](SuivisLances& s) {
    if (std::ranges::find(s.projets, projet) != s.projets.end()) return true;
    s.projets.push_back(projet);
    return false;
  });
  if (deja) return;
  // Registered here, before the thread runs, so a stop never comes unseen.
  garde_arret<SuivisLances>(app);
  app.lancer_fil("ouvrir::suivre_session", [&app, projet = std::move(projet), dossier = std::move(dossier)] {
    suivre_session(app, dossier, projet);
  });
}

void suivre_session(Appli& app, const fs::path& dossier, const std::string& projet) {
  const auto garde = garde_arret<SuivisLances>(app);
  Suivi suivi{app, projet, dossier, nullptr};
  {
    std::lock_guard l(garde->verrou);
    if (garde->arrete) return;
    auto cree = changements(app).creer(app.horloge_partagee());
    if (!cree) return;
    suivi.notificateur = std::move(*cree);
    if (!suivi.notificateur->guetter(dossier)) return;
    journal::ecrire(app, fmt::format("ouvrir : suivi de « {} »", dossier.string()));
  }
  for (;;) {
    {
      std::lock_guard l(garde->verrou);
      if (garde->arrete) break;
      suivi.suivre_deplacement();
    }
    // Received without the mutex, since the wait can last all of ATTENTE_SUIVI and would hold up a
    // stop that needs the mutex; arrete is therefore read again afterwards.
    auto message = suivi.notificateur->recevoir(ATTENTE_SUIVI);
    std::lock_guard l(garde->verrou);
    if (garde->arrete) break;
    if (message.sorte == plateforme::Message::Sorte::Ferme) {
      suivi.notificateur->cesser(suivi.courant);
      break;
    }
    // One turn that throws is logged; the project stays followed.
    try {
      if (message.sorte == plateforme::Message::Sorte::Evenement) suivi.noter(message.chemins);
      // Runs after a time-out too, which is how a batch leaves when no further event comes.
      suivi.envoyer_si_pret();
    } catch (...) {
      app.panique("ouvrir::suivre_session", std::current_exception());
    }
  }
}

asio::awaitable<void> tache_montee(Appli& app, std::string projet, fs::path dossier, std::vector<fs::path> premiers,
                                   std::vector<fs::path> autres) {
  (void)co_await faire_monter(app, projet, dossier, std::move(premiers));
  // Reached only once the upload of the first files has ended, which keeps the two groups in
  // order.
  if (!autres.empty()) {
    app.lancer("ouvrir::tache_montee_suite",
               tache_montee_suite(app, std::move(projet), std::move(dossier), std::move(autres)));
  }
}

asio::awaitable<void> tache_montee_suite(Appli& app, std::string projet, fs::path dossier,
                                         std::vector<fs::path> fichiers) {
  (void)co_await faire_monter(app, std::move(projet), std::move(dossier), std::move(fichiers));
}

}  // namespace vrix::ouvrir
