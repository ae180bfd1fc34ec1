/*
 * Answers the page's requests about the upload queue: showing it, pausing or resuming it, retrying
 * a task, and filling it from a pending drop or a picked folder. The handlers keep no state of
 * their own; they work on the queue and on the shared flag suspendu, which the queue's loop checks
 * at the start of a turn. Adding files goes through app.bloquant, and a refusal comes back as an
 * error reply with its status.
 */
#include "envois/routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depots.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "noyau/icone.hpp"
#include "pont/corps.hpp"
#include "pont/pont.hpp"
#include "service/journal.hpp"

namespace vrix::envois {

namespace {

using Reponse = plateforme::ReponseSchema;
using pont::Demande;

constexpr std::string_view TEXTE_TACHE_PARTIE = "Cet envoi n'est plus dans la file.";
constexpr std::string_view INVITE_IMPORT = "Quel dossier importer dans ce projet ?";

asio::awaitable<Reponse> lire_file(Appli& app, const Demande&) {
  co_return pont::reponse_json(app, 200, instantane(taches_et_directs(app), suspendu.load()));
}

asio::awaitable<Reponse> mettre_en_pause(Appli& app, bool pause) {
  // The flag changes first, since the label on the next line is set from it and not from the
  // argument.
  suspendre(app, pause);
  main::texte_suspendre(app, suspendu.load());
  co_return pont::reponse_json(app, 200, nlohmann::json{{"suspendu", pause}});
}

asio::awaitable<Reponse> relancer(Appli& app, const Demande& d) {
  // The success reply states "attente" without rereading the task, so a false result has to leave
  // here.
  if (!reessayer(app, d.identifiant)) co_return pont::reponse_erreur(app, 404, TEXTE_TACHE_PARTIE);
  co_return pont::reponse_json(app, 200, nlohmann::json{{"id", d.identifiant}, {"etat", "attente"}});
}

asio::awaitable<Reponse> envoyer_depot(Appli& app, const Demande& d) {
  // With true the body must name a project; the dereference of corps->projet below relies on it.
  auto corps = pont::lire_corps(d.corps, true);
  if (!corps) co_return pont::reponse_erreur(app, 400, corps.error());
  // Listing and queueing touch the disk: off the runtime's workers.
  auto n = co_await app.bloquant(
      [&app, &d, &corps] { return depots::prendre(app, d.identifiant, *corps->projet, corps->titre); });
  if (!n) co_return pont::reponse_erreur(app, 404, n.error());
  co_return pont::reponse_json(app, 200, nlohmann::json{{"ajoutes", *n}});
}

asio::awaitable<Reponse> importer_dossier(Appli& app, std::string projet, std::string titre) {
  std::optional<fs::path> dossier = co_await pont::choisir_dossier(app, std::string(INVITE_IMPORT));
  // A closed picker is an answer, not an error: status 200 with annule set, and nothing is queued.
  if (!dossier) co_return pont::reponse_json(app, 200, nlohmann::json{{"annule", true}});
  const fs::path choisi = *dossier;
  const std::size_t n = co_await app.bloquant(
      [&app, &choisi, &projet, &titre] { return ajouter_fichiers(app, depots::lister_pistes({choisi}), projet, titre); });
  journal::ecrire(app, fmt::format("import (pont) : {} piste(s) de « {} » vers le projet {}", n, choisi.string(),
                                   projet));
  co_return pont::reponse_json(app, 200,
                               nlohmann::json{{"annule", false}, {"chemin", choisi.string()}, {"ajoutes", n}});
}

// The project is the path's; the body gives the title.
asio::awaitable<Reponse> importer(Appli& app, const Demande& d) {
  auto corps = pont::lire_corps(d.corps, false);
  if (!corps) co_return pont::reponse_erreur(app, 400, corps.error());
  // Both strings are copied into the coroutine's own parameters, so they hold while the picker
  // stays open.
  co_return co_await importer_dossier(app, d.identifiant, corps->titre);
}

}  // namespace

void installer_routes(Appli& app) {
  pont::installer(app, pont::Route::Envois, lire_file);
  // The lambda is no coroutine itself: it passes the bool by value and leaves nothing behind that
  // the returned coroutine could still need.
  pont::installer(app, pont::Route::EnvoisPause,
                  [](Appli& a, const Demande&) { return mettre_en_pause(a, true); });
  pont::installer(app, pont::Route::EnvoisReprise,
                  [](Appli& a, const Demande&) { return mettre_en_pause(a, false); });
  pont::installer(app, pont::Route::EnvoisReessayer, relancer);
  pont::installer(app, pont::Route::DepotsEnvoyer, envoyer_depot);
  pont::installer(app, pont::Route::Importer, importer);
}

}  // namespace vrix::envois
