#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::stockage {

// The keep marker that a project folder holds when the user keeps it on this computer.
inline constexpr std::string_view MARQUE_GARDER = ".garder-sur-le-mac";
// The pinned attribute, under the name the Finder extension also uses on Linux.
inline constexpr std::string_view ATTRIBUT_EPINGLE = "user.com.apple.fileprovider.pinned#PX";

bool garde_sur_le_mac(const std::filesystem::path& chemin);
// The nearest folder strictly above the path that holds the keep marker,
// among those deep enough to be looked at; none when none does.
std::optional<std::filesystem::path> garde_au_dessus(const std::filesystem::path& chemin);
// Sets or removes the pinned attribute on the path itself; silent on failure.
void epingler(const std::filesystem::path& chemin, bool oui);
// Asks the cloud provider to bring the path down ("telecharger") or to drop
// its local copy ("expulser", refused in a kept project, unpinning first);
// true when the request was taken. Nothing is asked without a provider.
bool agir_icloud(Appli& app, std::string_view action, const std::filesystem::path& chemin);
// Free bytes of the home folder's volume ("/" without a home folder), as an
// unprivileged user may fill them; 0 when the volume cannot be read.
std::uint64_t place_libre(Appli& app);

}  // namespace vrix::stockage
