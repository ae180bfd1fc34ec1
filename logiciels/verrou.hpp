#pragma once

// The lock on the service of every project open in a music program here: so
// that two computers never overwrite each other's versions, the site learns
// which computer and program hold each project.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "noyau/appli.hpp"
#include "service/verrou.hpp"

namespace vrix::verrou {

using Instant = plateforme::Horloge::instant_t;

// Project id → the instant of the application's monotonic clock at which this
// computer took its lock. Never written to disk.
inline Partage<std::map<std::string, Instant>> VERROUS_TENUS{std::map<std::string, Instant>{}};

struct Pris {
  bool operator==(const Pris&) const = default;
};
struct Occupe {
  std::string par;
  std::string logiciel;
  std::string depuis;  // RFC 3339, possibly empty
  bool operator==(const Occupe&) const = default;
};
struct Indisponible {
  std::string raison;
  bool operator==(const Indisponible&) const = default;
};
using Prise = std::variant<Pris, Occupe, Indisponible>;

// One project open here, as a round of the lock keeper sees it.
struct ProjetOuvert {
  std::string projet;
  std::string titre;
  std::string logiciel;
  bool operator==(const ProjetOuvert&) const = default;
};

// `methode` is POST, PUT or DELETE; an empty or non-JSON answer reads as
// null. Fails with "session" when no session lasts 30 s more, else with the
// transport's text.
asio::awaitable<Resultat<std::pair<std::uint16_t, nlohmann::json>>> appeler(Appli& app, std::string methode,
                                                                            std::string projet,
                                                                            std::optional<nlohmann::json> corps);

asio::awaitable<Prise> prendre(Appli& app, std::string projet, std::string logiciel);

void noter_tenu(Appli& app, const std::string& projet, bool tenu);
std::map<std::string, Instant> tenus();
// Closed (not among `ouverts`) and taken at least 300 s before `maintenant`.
bool a_rendre(const std::vector<std::string>& ouverts, Instant maintenant, const std::string& projet, Instant pris);

// "Ouvert par {par} dans {logiciel} depuis 14 h 05", the time at this
// computer's offset (UTC without one); without a readable time, no "depuis".
std::string texte_du_detenteur(Appli& app, const std::string& par, const std::string& logiciel,
                               const std::string& depuis);

// The projects of the registry that hold the open sessions, first session first.
std::vector<ProjetOuvert> projets_ouverts(const std::map<std::string, std::string>& projets,
                                          const std::vector<std::filesystem::path>& sessions);

// One round of the keeper: takes the locks of the projects open here,
// releases those closed for long enough, renews the others every 120 s.
asio::awaitable<void> boucle(Appli& app);

}  // namespace vrix::verrou
