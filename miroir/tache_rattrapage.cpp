// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/tache_rattrapage.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "miroir/etat.hpp"
#include "miroir/place.hpp"
#include "miroir/rattrapage.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "service/journal.hpp"

namespace vrix::miroir {

asio::awaitable<void> tache_rattrapage(Appli& app) {
  if (boucle_prevue.load()) co_return;
  const std::optional<std::vector<std::string>> tous;
  const std::uint64_t proposes = co_await rattrapage(app, tous);
  if (proposes != 0) journal::ecrire(app, fmt::format("rattrapage : {} fichier(s) proposés à la montée", proposes));

  std::uint64_t fichiers = 0;
  std::uint64_t octets = 0;
  constexpr std::array<std::uint64_t, 4> JOURS = {7, 3, 1, 0};
  for (std::size_t i = 0; i < JOURS.size(); ++i) {
    // The later steps only while space stays short.
    if (i > 0 && stockage::place_libre(app) >= PLANCHER_PLACE) break;
    const std::uint64_t jours = JOURS[i];
    const bool plancher = i > 0;
    const PlaceLiberee r = co_await liberer_place(app, jours, plancher);
    fichiers += r.first;
    octets += r.second;
  }
  journal::ecrire(app, fmt::format("place : {} fichier(s) rendus au nuage, {} Mo libérés ({} Go libres, plancher {} Go)",
                                   fichiers, octets / 1'000'000, stockage::place_libre(app) / 1'000'000'000,
                                   PLANCHER_PLACE_GO));
}

}  // namespace vrix::miroir
