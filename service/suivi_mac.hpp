#pragma once

// The watch of the followed folders for the user's own changes: the pause
// that the passes writing there take so their writes are not taken for his.
#include <chrono>
#include <filesystem>
#include <optional>

#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}

namespace vrix::suivi_mac {

inline constexpr std::chrono::seconds PAUSE_LONGUE{3600};
inline constexpr std::chrono::seconds PAUSE_COURTE{10};

// PAUSE_SUIVI_MAC: changes are held back while the monotonic clock is before
// `jusqua`. None at start.
struct PauseSuiviMac {
  std::optional<plateforme::Horloge::instant_t> jusqua{};
};

// True: an hour from now; false: 10 s from now. Replaces any earlier deadline,
// so the end of a pass shortens its own long pause.
void suspendre(Appli& app, bool longue);
// The deadline now in force, if any.
std::optional<plateforme::Horloge::instant_t> pause(Appli& app);
// Whether changes are held back at this instant.
bool en_pause(Appli& app);

// Blocking: the folder of `chemin` holds an entry, `chemin` itself included,
// whose simplified name is that of `chemin`'s: the name is taken under some
// form. False without a parent or a name, or when the folder cannot be listed.
bool nom_present(const std::filesystem::path& chemin);

}  // namespace vrix::suivi_mac
