#include "miroir/routes.hpp"

#include "miroir/tables_montee.hpp"
#include "noyau/appli.hpp"
#include "pont/pont.hpp"

namespace vrix::miroir {

namespace {

asio::awaitable<plateforme::ReponseSchema> lire_en_attente(Appli& app, const pont::Demande&) {
  co_return pont::reponse_json(app, 200, en_attente_json(app));
}

}  // namespace

void installer_routes(Appli& app) { pont::installer(app, pont::Route::EnAttente, lire_en_attente); }

}  // namespace vrix::miroir
