// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/reglages_boucle.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "miroir/etat.hpp"
#include "miroir/rattrapage.hpp"
#include "miroir/reglages_lecture.hpp"
#include "noyau/appli.hpp"
#include "service/journal.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::reglages {

namespace {
constexpr std::string_view LIGNE_REESSAI = "réglages : « Réessayer » demandé pour {} projet(s)";
}  // namespace

asio::awaitable<std::chrono::seconds> boucle(Appli& app) {
  co_await rafraichir(app);
  auto demandes = reessais_demandes(app);
  if (!demandes.empty() && !miroir::boucle_prevue.load()) {
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_REESSAI), demandes.size()));
    std::optional<std::vector<std::string>> filtre = std::move(demandes);
    (void)co_await miroir::rattrapage(app, std::move(filtre));
  }
  const bool present = app.etat_ou_nouveau<Reglages>().avec([](const Reglages& r) { return r.projets.has_value(); });
  co_return present ? PERIODE : PERIODE_SANS_REGLAGES;
}

}  // namespace vrix::reglages
