#include "app/taches_lancement.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "activites/studio_freres.hpp"
#include "activites/studio_tache.hpp"
#include "app/barre.hpp"
#include "app/commandes_stockage.hpp"
#include "app/maj.hpp"
#include "app/memoire.hpp"
#include "app/permissions.hpp"
#include "dossiers/arbre_activites.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/liberation.hpp"
#include "dossiers/nettoyage.hpp"
#include "dossiers/rangement_accord.hpp"
#include "dossiers/sons.hpp"
#include "dossiers/suivi_bibliotheque.hpp"
#include "dossiers/suivi_mac_veille.hpp"
#include "dossiers/suivi_site.hpp"
#include "dossiers/titres.hpp"
#include "envois/tache.hpp"
#include "import/depose.hpp"
#include "import/exports.hpp"
#include "import/veille.hpp"
#include "logiciels/infos_ableton.hpp"
#include "logiciels/lien_live.hpp"
#include "logiciels/mon_logiciel.hpp"
#include "logiciels/verrou.hpp"
#include "miroir/canari.hpp"
#include "miroir/etat.hpp"
#include "miroir/tache_rattrapage.hpp"
#include "miroir/rapport_montee.hpp"
#include "miroir/reglages_boucle.hpp"
#include "noyau/appli.hpp"
#include "pont/alertes.hpp"
#include "service/envoi_erreurs.hpp"
#include "service/fichiers.hpp"
#include "service/fond.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "service/session_partagee.hpp"

namespace vrix::main {

namespace {

using namespace std::chrono_literals;

// The wait before the next run, or none when the row is done.
std::optional<Duree> suivante(const Rangee& r, std::optional<Duree> rendue) {
  switch (r.repetition) {
    case Repetition::Periode:
      return r.periode;
    case Repetition::PeriodeRendue:
      return rendue.value_or(r.periode);
    case Repetition::UneFois:
    case Repetition::BouclePropre:
      break;
  }
  return std::nullopt;
}

// A row that comes back on a schedule: one failed round must not end it.
bool periodique(const Rangee& r) {
  return r.repetition == Repetition::Periode || r.repetition == Repetition::PeriodeRendue;
}

// On a runtime: a plain body runs on the blocking pool, so that no worker
// waits on it (the session's body waits for the main thread). A periodic
// row's round that throws is a panic of that round alone; any other row ends.
asio::awaitable<void> planifier(Appli& app, Rangee r) {
  std::optional<Duree> attente = r.premier;
  while (attente) {
    if (*attente > Duree::zero()) co_await app.horloge().attendre(*attente);
    std::optional<Duree> rendue;
    try {
      if (const auto* a = std::get_if<CorpsAsync>(&r.corps)) {
        rendue = co_await (*a)(app);
      } else {
        const auto& s = std::get<CorpsSimple>(r.corps);
        rendue = co_await app.bloquant([&app, &s] { return s(app); });
      }
    } catch (...) {
      if (!periodique(r)) throw;
      app.panique(r.nom, std::current_exception());
    }
    attente = suivante(r, rendue);
  }
}

// The rounds of the rows that run outside the runtimes, which stopping the
// runtimes does not end. Shared with each thread, so it outlives the application.
struct Tours {
  std::mutex verrou;
  std::condition_variable fin;
  int en_cours = 0;
  bool arrete = false;

  bool entrer() {
    std::lock_guard l(verrou);
    if (arrete) return false;
    ++en_cours;
    return true;
  }
  void sortir() {
    std::lock_guard l(verrou);
    --en_cours;
    fin.notify_all();
  }
  // Back into the round after a sleep outside it: false when the rows stop,
  // and the body must then return at once.
  bool reprendre() {
    std::lock_guard l(verrou);
    ++en_cours;
    return !arrete;
  }
  bool arrete_demande() {
    std::lock_guard l(verrou);
    return arrete;
  }
};
struct ToursDeFil {
  std::shared_ptr<Tours> tours = std::make_shared<Tours>();
};

std::shared_ptr<Tours> tours_de(Appli& app) { return app.etat_ou_nouveau<ToursDeFil>().copie().tours; }

// On a thread of its own, or a blocking job: the same schedule, asleep between runs.
// The clock comes from the launch: the rows may be stopped and the
// application destroyed before the thread first runs, or between a round's
// end and the next sleep, so the sleep must not go through the application.
void planifier_fil(Appli& app, const Rangee& r, Tours& tours, const std::shared_ptr<plateforme::Horloge>& horloge) {
  const auto& corps = std::get<CorpsSimple>(r.corps);
  std::optional<Duree> attente = r.premier;
  while (attente) {
    if (*attente > Duree::zero()) horloge->dormir(*attente);
    if (!tours.entrer()) return;
    struct Sortie {
      Tours& t;
      ~Sortie() { t.sortir(); }
    } sortie{tours};
    std::optional<Duree> rendue;
    try {
      rendue = corps(app);
    } catch (...) {
      if (!periodique(r)) throw;
      app.panique(r.nom, std::current_exception());
    }
    attente = suivante(r, rendue);
  }
}

// Whatever runtime the background starter gives, a panic ends this row alone.
asio::awaitable<void> planifier_garde(Appli& app, Rangee r) {
  try {
    co_await planifier(app, r);
  } catch (...) {
    app.panique(r.nom, std::current_exception());
  }
}

// The Live watch loops by itself; its sleeps stand outside the round, as the
// scheduler's own do, so that stopping never waits on a sleeping watch.
std::optional<Duree> guetter_live(Appli& app) {
  auto tours = tours_de(app);
  auto horloge = app.horloge_partagee();
  ableton::OptionsLien o;
  o.dormir = [tours, horloge](Duree d) {
    tours->sortir();
    horloge->dormir(d);
    return tours->reprendre();
  };
  o.continuer = [tours] { return !tours->arrete_demande(); };
  ableton::guetter_live(app, o);
  return std::nullopt;
}

// A wait of a thread that loops by itself, outside the round: false when the rows stop.
std::function<bool(const std::function<void()>&)> attente_hors_tour(Appli& app) {
  return [tours = tours_de(app)](const std::function<void()>& attente) {
    tours->sortir();
    attente();
    return tours->reprendre();
  };
}

// The watched folders' thread loops by itself; its waits for events stand
// outside the round, as the Live watch's sleeps do.
std::optional<Duree> suivre_veilles(Appli& app) {
  veille::OptionsFil o;
  o.hors_tour = attente_hors_tour(app);
  veille::fil(app, o);
  return std::nullopt;
}

// The exports thread loops by itself; its waits for events stand outside
// the round, as the watched folders' do.
std::optional<Duree> guetter_exports(Appli& app) {
  exports::OptionsGuet o;
  o.hors_tour = attente_hors_tour(app);
  exports::guetter(app, o);
  return std::nullopt;
}

asio::awaitable<std::optional<Duree>> regarder_maj(Appli& app) {
  co_await maj::tache_fond(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> commander_rangement(Appli& app) {
  co_await rangement::commande(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> verifier_canari(Appli& app) {
  co_await canari::tache(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> suivre_site(Appli& app) {
  co_await suivi_site::boucle(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> rattraper(Appli& app) {
  co_await miroir::tache_rattrapage(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> garder_verrous(Appli& app) {
  co_await verrou::boucle(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> sonder(Appli& app) {
  co_await reseau::sonder(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> transmettre_session(Appli& app) {
  co_await fichiers::transmettre_session(app, appels_finder(app));
  co_return std::nullopt;
}

// The bundle the application runs from, or the one a test placed it in.
bool avec_extension(Appli& app) { return fichiers::extension_finder_sous(fichiers::racine_paquet(app)); }

asio::awaitable<std::optional<Duree>> suivre_alertes(Appli& app) {
  co_await alertes::tache(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> vider_file(Appli& app) {
  co_await envois::tache(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> envoyer_erreurs(Appli& app) {
  co_await journal::envoyer_erreurs(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> rapporter_montee(Appli& app) {
  co_await etat_montee::tache(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> suivre_reglages(Appli& app) {
  const auto attente = co_await reglages::boucle(app);
  co_return std::optional<Duree>(attente);
}

asio::awaitable<std::optional<Duree>> passer_le_studio(Appli& app) {
  co_await studio::boucle(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> rattacher_freres(Appli& app) {
  co_await tache_studio_differee(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> deviner_mon_logiciel(Appli& app) {
  co_await mon_logiciel::deviner_et_envoyer(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> passer_stockage(Appli& app) {
  co_await tache_stockage(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> liberer_bibliotheque(Appli& app) {
  co_await tache_liberation(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> suivre_bibliotheque(Appli& app) {
  co_await tache_bibliotheque(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> integrer_bibliotheque(Appli& app) {
  co_await bibliotheque::integrer(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> nettoyer_exports(Appli& app) {
  co_await bibliotheque::passe_corbeille(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> corbeille_a_blanc(Appli& app) {
  co_await bibliotheque::corbeille_a_blanc(app);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Duree>> reparer_titres(Appli& app) {
  co_await titres::retirer_project(app);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> tache_studio_differee(Appli& app) { co_await studio::rattacher_freres(app); }

asio::awaitable<void> tache_liberation(Appli& app) { (void)co_await bibliotheque::liberer(app); }

fichiers::AppelsFinder appels_finder(Appli& app) {
  fichiers::AppelsFinder appels;
  appels.traiter_depots = [&app] { return depose::traiter_depots(app); };
  appels.ecrire_arbre = [&app] { return bibliotheque::ecrire_arbre(app); };
  return appels;
}

asio::awaitable<void> tache_bibliotheque(Appli& app) { co_await bibliotheque::suivre_le_site(app); }

LanceurFond lanceur_fond(Appli& app) {
  return [&app](std::string, std::function<asio::awaitable<void>()> tache) {
    asio::co_spawn(fond::runtime(app).executeur(), std::move(tache), asio::detached);
  };
}

const std::vector<Rangee>& taches_lancement() {
  static const std::vector<Rangee> table = {
      {1, "maj::tache_fond", Lieu::Principal, 5s, Repetition::Periode, 60s, {}, CorpsAsync(regarder_maj)},
      {2, "rangement::commande", Lieu::Principal, 0s, Repetition::UneFois, {}, {}, CorpsAsync(commander_rangement)},
      // Only the start: the loop itself runs on the background runtime.
      {3, "miroir::boucle", Lieu::Principal, 0s, Repetition::UneFois, {}, {},
       CorpsSimple([](Appli& app) -> std::optional<Duree> {
         miroir::lancer_boucle(app, 20);
         return std::nullopt;
       })},
      {4, "canari::tache", Lieu::Principal, 60s, Repetition::Periode, 600s, {}, CorpsAsync(verifier_canari)},
      {5, "suivi_site::boucle", Lieu::Principal, 45s, Repetition::Periode, 30s, {}, CorpsAsync(suivre_site)},
      // Only the starts, off the runtime since the states are read from disk:
      // each active folder then has a thread of its own.
      {6, "suivi_mac::veiller", Lieu::Principal, 0s, Repetition::UneFois, {}, {},
       CorpsSimple([](Appli& app) -> std::optional<Duree> {
         for (const auto& e : miroir::etats(app)) {
           if (e.actif) suivi_mac::veiller(app, e.org, e.racine);
         }
         return std::nullopt;
       })},
      // Walks every linked folder and reads its sets: off the runtimes.
      {7, "bibliotheque::verifier_sons", Lieu::Bloquant, 0s, Repetition::UneFois, {}, {},
       CorpsSimple([](Appli& app) -> std::optional<Duree> {
         bibliotheque::verifier_sons(app);
         return std::nullopt;
       })},
      {9, "bibliotheque::integrer", Lieu::Fond, 0s, Repetition::Periode, 60s, {}, CorpsAsync(integrer_bibliotheque)},
      // Waits for a session by itself before its one pass.
      {10, "bibliotheque::passe_corbeille", Lieu::Fond, 0s, Repetition::UneFois, {}, {}, CorpsAsync(nettoyer_exports)},
      {11, "exports::guetter", Lieu::Fil, 0s, Repetition::BouclePropre, {}, {}, CorpsSimple(guetter_exports)},
      {12, "verrou::boucle", Lieu::Principal, 30s, Repetition::Periode, 30s, {}, CorpsAsync(garder_verrous)},
      {13, "ableton::guetter_live", Lieu::Fil, 3s, Repetition::BouclePropre, {}, {}, CorpsSimple(guetter_live)},
      {14, "main::surveiller_memoire", Lieu::Fil, 10s, Repetition::Periode, 10s, {},
       CorpsSimple([](Appli& app) -> std::optional<Duree> {
         surveiller_memoire(app);
         return std::nullopt;
       })},
      {15, "permissions::accessibilite", Lieu::Fil, 0s, Repetition::Periode, 60s, {},
       CorpsSimple([memoire = permissions::MemoireAccessibilite{}](Appli& app) mutable -> std::optional<Duree> {
         permissions::accessibilite(app, memoire);
         return std::nullopt;
       })},
      {16, "permissions::acces_disque", Lieu::Fil, 8s, Repetition::UneFois, {}, {},
       CorpsSimple([](Appli& app) -> std::optional<Duree> {
         permissions::acces_disque(app);
         return std::nullopt;
       })},
      {17, "miroir::tache_rattrapage", Lieu::Fond, 180s, Repetition::Periode, 21600s, {}, CorpsAsync(rattraper)},
      {18, "reglages::boucle", Lieu::Fond, 0s, Repetition::PeriodeRendue, reglages::PERIODE, {},
       CorpsAsync(suivre_reglages)},
      // Keeps its own schedule: the control at 60 s, then a pass every 600 s.
      {19, "studio::boucle", Lieu::Fond, 0s, Repetition::BouclePropre, {}, {}, CorpsAsync(passer_le_studio)},
      {20, "bibliotheque::corbeille_a_blanc", Lieu::Fond, 240s, Repetition::UneFois, {}, {},
       CorpsAsync(corbeille_a_blanc)},
      {21, "main::tache_studio_differee", Lieu::Fond, 600s, Repetition::UneFois, {}, {}, CorpsAsync(rattacher_freres)},
      {22, "mon_logiciel::deviner_et_envoyer", Lieu::Fond, 300s, Repetition::UneFois, {}, {},
       CorpsAsync(deviner_mon_logiciel)},
      {23, "logiciels::reparer_infos_ableton", Lieu::Fond, 90s, Repetition::UneFois, {}, {},
       CorpsSimple([](Appli& app) -> std::optional<Duree> {
         logiciels::reparer_infos_ableton(app);
         return std::nullopt;
       })},
      {24, "main::tache_stockage", Lieu::Fond, 600s, Repetition::Periode, 21600s, {}, CorpsAsync(passer_stockage)},
      {25, "main::tache_liberation", Lieu::Fond, 180s, Repetition::UneFois, {}, {}, CorpsAsync(liberer_bibliotheque)},
      {26, "titres::retirer_project", Lieu::Fond, 240s, Repetition::UneFois, {}, {}, CorpsAsync(reparer_titres)},
      {27, "fichiers::transmettre_session", Lieu::Principal, 20s, Repetition::Periode, 60s,
       avec_extension, CorpsAsync(transmettre_session)},
      {28, "main::tache_bibliotheque", Lieu::Fond, 120s, Repetition::Periode, 300s,
       [](Appli& app) { return !avec_extension(app); }, CorpsAsync(suivre_bibliotheque)},
      {29, "journal::envoyer_erreurs", Lieu::Principal, 20s, Repetition::Periode, 280s, {}, CorpsAsync(envoyer_erreurs)},
      {30, "etat_montee::tache", Lieu::Principal, 30s, Repetition::Periode, 30s, {}, CorpsAsync(rapporter_montee)},
      {31, "barre::tache", Lieu::Principal, 0s, Repetition::Periode, 5s, {},
       CorpsSimple([memoire = barre::Memoire{}](Appli& app) mutable -> std::optional<Duree> {
         barre::tache(app, memoire);
         return std::nullopt;
       })},
      {32, "reseau::sonder", Lieu::Principal, 15s, Repetition::Periode, 15s, {}, CorpsAsync(sonder)},
      {33, "alertes::tache", Lieu::Principal, 0s, Repetition::BouclePropre, {}, {}, CorpsAsync(suivre_alertes)},
      {34, "veille::fil", Lieu::Fil, 0s, Repetition::BouclePropre, {}, {}, CorpsSimple(suivre_veilles)},
      {35, "main::suivre_session", Lieu::Principal, 0s, Repetition::Periode, 2s, {},
       CorpsSimple([suivi = SuiviSession{}](Appli& app) mutable -> std::optional<Duree> {
         suivre_session(app, suivi);
         return std::nullopt;
       })},
      {36, "envois::tache", Lieu::Principal, 0s, Repetition::BouclePropre, {}, {}, CorpsAsync(vider_file)},
  };
  return table;
}

bool lancer_rangee(Appli& app, const Rangee& r, const LanceurFond& fond) {
  if (r.lieu != Lieu::Principal && r.lieu != Lieu::Fond && !std::holds_alternative<CorpsSimple>(r.corps)) {
    throw std::logic_error("une coroutine ne tourne que sur un runtime : " + r.nom);
  }
  if (r.lieu == Lieu::Fond && !fond) return false;
  if (r.condition && !r.condition(app)) return false;
  switch (r.lieu) {
    case Lieu::Principal:
      app.lancer(r.nom, planifier(app, r));
      break;
    case Lieu::Fond:
      fond(r.nom, [&app, r] { return planifier_garde(app, r); });
      break;
    case Lieu::Bloquant:
      app.lancer_bloquant(r.nom, [&app, r, tours = tours_de(app), horloge = app.horloge_partagee()] {
        planifier_fil(app, r, *tours, horloge);
      });
      break;
    case Lieu::Fil:
      app.lancer_fil(r.nom, [&app, r, tours = tours_de(app), horloge = app.horloge_partagee()] {
        planifier_fil(app, r, *tours, horloge);
      });
      break;
  }
  return true;
}

void lancer_rangees(Appli& app, int premier, int dernier) {
  const LanceurFond fond = lanceur_fond(app);
  for (const auto& r : taches_lancement()) {
    if (r.numero >= premier && r.numero <= dernier) lancer_rangee(app, r, fond);
  }
}

void arreter_fils(Appli& app) {
  auto tours = tours_de(app);
  std::unique_lock l(tours->verrou);
  tours->arrete = true;
  tours->fin.wait(l, [&] { return tours->en_cours == 0; });
}

}  // namespace vrix::main
