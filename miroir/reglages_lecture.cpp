/*
 * Reads each followed organisation's settings in turn and passes every outcome to noter, which
 * returns a message only when one must be logged. A failure does not stop the loop.
 */
#include "miroir/reglages_lecture.hpp"

#include <string>

#include <fmt/format.h>

#include "miroir/etat.hpp"
#include "service/journal.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::reglages {

asio::awaitable<void> rafraichir(Appli& app) {
  const auto etats = miroir::etats(app);
  for (const auto& etat : etats) {
    // Stays valid across the co_await: etats lives in the coroutine frame.
    const std::string& org = etat.org;
    auto issue = co_await lire_projets(app, org);
    if (auto message = noter(app, org, issue)) {
      journal::ecrire(app, fmt::format("réglages : lecture impossible ({})", *message));
    }
  }
}

asio::awaitable<nlohmann::json> commande_import(Appli& app) {
  co_await rafraichir(app);
  co_return en_json(app);
}

}  // namespace vrix::reglages
