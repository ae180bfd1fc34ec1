#pragma once

// The sign-in that left for the browser and waits for its return: the record
// the navigation policy writes, and the return of the site's answer through a
// `vrix-bureau:` address, finished inside the main window.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::connexion {

// A sign-in under way since `depuis` (whole seconds since 1970, UTC).
struct Attente {
  std::uint64_t depuis = 0;
};

// How long a sign-in waits for its return, in seconds.
inline constexpr std::uint64_t DUREE_ATTENTE = 900;
inline constexpr std::string_view SCHEMA_RETOUR = "vrix-bureau";
// The site's page that completes a sign-in, and the cookie cleared before it.
inline constexpr std::string_view CHEMIN_RAPPEL = "/auth/callback";
inline constexpr std::string_view COOKIE_EFFACE = "radivo";

// {"depuis":<n>}, compact.
std::string en_json(const Attente& attente);
// "depuis" required, other keys ignored, the array form [depuis] accepted;
// none for anything else, a repeated key included.
std::optional<Attente> lire_attente(std::string_view texte);

// `connexion.json` in the data folder (created when missing); none without one.
std::optional<std::filesystem::path> chemin_attente(Appli& app);

// Notes a sign-in leaving now, on the application's clock; replaces the file
// whole, so a crash never leaves half a record.
Resultat<void> noter_attente(Appli& app);

// A sign-in noted between 0 and 900 s before now; a missing or unreadable
// record means none.
bool en_cours(Appli& app);

// What a returned address asks for: the callback address on `site` (its
// query pairs, in order, form-encoded again), or the reason of the refusal.
// Nothing of the address but its query reaches the result.
Resultat<std::string> examiner(std::string_view adresse, bool attente, std::string_view site);

// The deep-link event's addresses; none when the payload is not a JSON array
// of strings that all read as absolute addresses.
std::optional<std::vector<std::string>> lire_liens(std::string_view charge);

// What the main window is to this module; `app/` installs it at start-up.
struct Fenetres {
  // Window "principale", built when missing; the build's error otherwise.
  std::function<Resultat<std::shared_ptr<plateforme::Fenetre>>(Appli&)> principale;
  // Brings it to the front and insists until it has the focus.
  std::function<void(Appli&, std::shared_ptr<plateforme::Fenetre>)> montrer;
};
// Until then, only an existing window is used and it is only shown.
void installer(Appli& app, Fenetres fenetres);

// One returned address: checked, then finished in the main window, which
// comes forward for a refusal too.
void retour(Appli& app, std::string_view adresse);
// Clears the site's "radivo" cookies, then loads the callback address; each
// failure ignored.
asio::awaitable<void> terminer(Appli& app, std::shared_ptr<plateforme::Fenetre> fenetre, std::string rappel);

// One deep-link event: every address to `retour`, in order, or nothing at all.
void recevoir_liens(Appli& app, std::string_view charge);
// Listens to the deep-link event; once per application.
void ecouter_liens(Appli& app);
// At start-up: the launch arguments that are `vrix-bureau:` addresses to
// `retour`, in order, then the event listened to.
void suivre_liens(Appli& app, const std::vector<std::string>& arguments);

}  // namespace vrix::connexion
