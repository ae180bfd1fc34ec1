#pragma once

// The locations as the provider host program keeps them, reached on its
// socket (`socket_fournisseur`), on one connection kept while the client lives.
#include <chrono>
#include <filesystem>
#include <memory>

#include "plateforme/fournisseur.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::plateforme {

// How long a host just started has to answer on its socket.
inline constexpr std::chrono::seconds ATTENTE_HOTE{10};

// When nothing answers on the socket, `programme_hote` is started detached and
// waited for on `horloge`; once it could not start, every request is refused
// with the host's own refusal, "le service des emplacements n'a pas démarré".
std::unique_ptr<Domaines> domaines_du_hote(std::filesystem::path programme_hote, Horloge& horloge);

}  // namespace vrix::plateforme
