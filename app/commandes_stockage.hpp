#pragma once

// The panel's storage commands: the settings of the storage rule, its view,
// and keeping one project on this computer (in the Finder location and in
// its local folder).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/commandes.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_GARDER = "garder.json";

// `stockage_regler`: the settings bounded, stored and logged; the stored record back.
Resultat<Valeur> stockage_regler(Contexte& c);
// `stockage_etat`: the storage view, built on the blocking pool.
asio::awaitable<Resultat<Valeur>> stockage_etat(Contexte& c);
// `stockage_passer`: the storage pass now, real from the first call; its counts.
asio::awaitable<Resultat<Valeur>> stockage_passer(Contexte& c);
// Row 24 of the launch table: one storage pass, with the dry run of the first one.
asio::awaitable<void> tache_stockage(Appli& app);
// `garder_sur_le_mac` {projet, oui}.
asio::awaitable<Resultat<Valeur>> garder_sur_le_mac(Contexte& c);

// Blocking. The project's "p:<id>" in the container's "garder.json" (every
// copy removed, appended when keeping), then the domain tool of the bundle
// run with "--signaler": its output, lossy UTF-8, trimmed.
Resultat<std::string> garder_emplacement(const std::optional<fs::path>& racine_paquet, std::string_view projet,
                                         bool oui);

// The registry's folder for the project among those that still exist:
// non-empty first, then byte order.
std::optional<fs::path> dossier_a_garder(Appli& app, std::string_view projet);

// Blocking. Keeping: the marker, the pin, a download asked for each
// placeholder below. Giving back: the marker and the pin removed, then an
// error when a folder above still keeps it.
Resultat<void> garder_dossier(Appli& app, const fs::path& dossier, bool oui);

}  // namespace vrix::main
