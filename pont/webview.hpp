#pragma once

// Two adjustments of the main window's web view that the desktop layer does
// not make by itself: the bridge's scheme declared secure (an https page may
// only fetch a secure scheme), and the answer to the pages' position requests.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique.hpp"
#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::webview {

// The journal as the position answer reaches it: filled once by the main
// window's first build, with a function bound to the application.
inline Unique<std::function<void(std::string_view)>> JOURNAL;

// Declares the bridge's scheme secure for the view's engine.
Resultat<void> declarer_schema_sur(plateforme::Fenetre& vue);

// Installs the position answer on the view and journals what came of it.
void ajouter_geolocalisation(Appli& app, plateforme::Fenetre& vue);

// Grants the position to the service's site over https only (its host or a
// sub-domain; the port is not looked at); journals each request when the
// journal is there.
bool repondre_position(std::string_view hote_service, const std::optional<plateforme::OriginePosition>& origine);

}  // namespace vrix::webview
