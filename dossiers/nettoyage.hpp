#pragma once

// The library's clean-up: dated export folders whose every sound is on the
// site, and old copies of a linked project, go to the Trash; a dry run tells
// which linked folders belong to projects in the site's trash. Nothing here
// deletes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "miroir/descente.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

// Up to 30 tries of a session with more than 30 s left, 20 s apart on the
// application's clock; then on anyway, and the network calls fail by themselves.
asio::awaitable<void> attendre_une_session(Appli& app);

// "_Exports " and a date written YYYY-MM-DD, exactly.
bool nom_d_export_date(std::string_view nom);

// Once after launch: each activity's dated export folders in "En cours".
asio::awaitable<void> passe_corbeille(Appli& app);

// Whether the copy's file at this relative path, of this size, is known
// elsewhere (in the library folder, or from the site in the registry).
using Connu = std::function<bool(const fs::path& relatif, std::uint64_t taille)>;
// The copy's files that neither `connu` nor a same-size site file at the
// same place (names compared as the site compares them) account for,
// relative to `copie`, in walk order. Hidden and ignored names are skipped
// with everything under them.
std::vector<fs::path> fichiers_en_propre(const fs::path& copie, const Connu& connu,
                                         const std::vector<descente::FichierSite>& site);

// The other folders the registry ties to `projet`: their own files are
// copied into `dossier`/Backup, then they go to the Trash. Strict: a copy
// holding any file not recorded from the site is left alone.
asio::awaitable<void> anciennes_copies(Appli& app, std::string projet, fs::path dossier, bool stricte);

// The bracketed list of quoted texts, '"' and '\' escaped, joined by ", ".
std::string liste_entre_crochets(const std::vector<std::string>& textes);

// Once: logs which linked folders belong to projects in the site's trash,
// and moves nothing.
asio::awaitable<void> corbeille_a_blanc(Appli& app);

}  // namespace vrix::bibliotheque
