#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "plateforme/horloge.hpp"
#include "service/client_http.hpp"

namespace vrix {
class Appli;
}

namespace vrix::reseau {

// The start of the current outage on the monotonic clock; none means online.
struct Reseau {
  std::optional<plateforme::Horloge::instant_t> coupe_depuis;
};

// What the windows are told.
struct EtatReseau {
  bool en_ligne = true;
  std::optional<std::uint64_t> coupe_depuis;  // whole seconds since the outage started

  bool operator==(const EtatReseau&) const = default;
};
// {"en_ligne", "coupe_depuis"}, in that order; coupe_depuis null when online.
nlohmann::ordered_json en_json(const EtatReseau& etat);

inline constexpr std::string_view EVENEMENT = "reseau";
inline constexpr std::string_view CHEMIN_SONDE = "/api/sante";
inline constexpr std::chrono::seconds LIMITE_SONDE{8};

// Whether the outcome of a request says the service could not be reached
// (true) or that it answered, whatever it said (false).
bool perte_reseau(const main::Issue& issue);

// Marks the network lost or back from the outcome of one request.
void observer(Appli& app, const main::Issue& issue);
// Only the first report of a transition logs it and tells the windows.
void perdu(Appli& app);
void revenu(Appli& app);
bool en_ligne(Appli& app);
EtatReseau etat(Appli& app);

// "90 secondes", "2 minutes", "2 heures": an outage's length, rounded.
std::string duree_coupure(std::uint64_t secondes);

// "409 Conflict": the code and its standard reason phrase, or
// "<unknown status code>" for a code without one.
std::string texte_statut(long statut);

// Logs the transport error and gives the user's sentence.
std::string erreur_site(Appli& app, const main::ErreurTransport& erreur);

// After an outage of `secondes`: logs whether the session survived, tells the
// windows, and reloads the main window's page after a long outage.
asio::awaitable<void> verifier_session(Appli& app, std::uint64_t secondes);

// One turn of the probe: while the network is marked lost, asks the site.
asio::awaitable<void> sonder(Appli& app);

}  // namespace vrix::reseau
