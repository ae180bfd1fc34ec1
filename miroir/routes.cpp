#include "miroir/routes.hpp"

#include "miroir/rattrapage.hpp"
#include "miroir/tables_montee.hpp"
#include "noyau/appli.hpp"
#include "pont/pont.hpp"
#include "service/fond.hpp"

namespace vrix::miroir {

namespace {

asio::awaitable<plateforme::ReponseSchema> lire_en_attente(Appli& app, const pont::Demande&) {
  co_return pont::reponse_json(app, 200, en_attente_json(app));
}

// The project named in the route is not passed on: the catch-up covers every
// followed folder.
asio::awaitable<plateforme::ReponseSchema> relancer(Appli& app, const pont::Demande&) {
  pont::relancer_rattrapage(app);
  co_return pont::reponse_json(app, 202, nlohmann::json{{"relance", true}});
}

asio::awaitable<void> rattrapage_seul(Appli& app) { (void)co_await rattrapage(app, std::nullopt); }

}  // namespace

void installer_routes(Appli& app) {
  pont::installer(app, pont::Route::EnAttente, lire_en_attente);
  pont::installer(app, pont::Route::EnAttenteProjet, relancer);
}

}  // namespace vrix::miroir

namespace vrix::pont {

void relancer_rattrapage(Appli& app) { fond::lancer(app, "rattrapage relancé", miroir::rattrapage_seul(app)); }

}  // namespace vrix::pont
