#include "miroir/rendre.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"

namespace vrix::miroir {

std::unordered_map<std::string, VersionSite> versions_courantes(const rest::Lignes& lignes) {
  (void)lignes;
  return {};
}

void installer_live(Appli& app, LireLive lire) {
  app.etat_ou_nouveau<LireLive>().avec([&](LireLive& place) { place = std::move(lire); });
}

asio::awaitable<std::uint64_t> rendre_deja_montes(Appli& app, const Acces& acces) {
  (void)app;
  (void)acces;
  co_return 0;
}

}  // namespace vrix::miroir
