#pragma once

// The locations as the provider host program keeps them, reached on its
// socket (`socket_fournisseur`), one connection per request.
#include <filesystem>
#include <memory>
#include <string_view>

#include "plateforme/fournisseur.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::plateforme {

// Every request's refusal when the host could not be reached nor started.
inline constexpr std::string_view HOTE_NON_DEMARRE = "le service des emplacements n'a pas démarré ({})";

// How long a host just started has to answer on its socket.
inline constexpr std::chrono::seconds ATTENTE_HOTE{10};

// When nothing answers on the socket, `programme_hote` is started detached and
// waited for, on `horloge`, once for the client's life.
std::unique_ptr<Domaines> domaines_du_hote(std::filesystem::path programme_hote, Horloge& horloge);

}  // namespace vrix::plateforme
