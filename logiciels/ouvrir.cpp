#include "logiciels/ouvrir.hpp"

#include <fmt/format.h>

#include <chrono>

#include "service/fond.hpp"
#include "service/journal.hpp"

namespace vrix::ouvrir {

std::string echec_finder(Appli& app, std::string_view erreur) {
  journal::ecrire(app, fmt::format("Finder : {}", erreur));
  return std::string(FINDER_EN_ECHEC);
}

asio::awaitable<void> ceder_a_l_ouverture(Appli& app) {
  constexpr int TOURS = 900;
  for (int tour = 0; tour < TOURS; ++tour) {
    if (!fond::est_fil_de_fond()) co_return;
    if (OUVERTURES_EN_COURS.avec([](const std::vector<std::string>& o) { return o.empty(); })) co_return;
    co_await app.horloge().attendre(std::chrono::seconds(1));
  }
}

}  // namespace vrix::ouvrir
