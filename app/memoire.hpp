#pragma once

// The memory ceiling: a process that grows past it ends, rather than take the
// whole machine down with it.
#include <cstdint>
#include <optional>

namespace vrix {
class Appli;
}

namespace vrix::main {

inline constexpr std::uint64_t PLAFOND_MEMOIRE = 3221225472;  // 3 GiB
inline constexpr std::uint64_t PLAFOND_AFFICHE_MO = 3072;
inline constexpr int STATUT_PLAFOND = 70;

// Only a footprint above the ceiling stops the process; none never does.
bool au_dela_du_plafond(std::optional<std::uint64_t> empreinte, std::uint64_t plafond);

// One check of the watcher (launch row 14): above `plafond`, the journal line,
// the registry's pending changes flushed (waited for at most 2 s), then the
// process ends at once with status 70, without the exit handling.
void surveiller_memoire(Appli& app, std::uint64_t plafond = PLAFOND_MEMOIRE);

}  // namespace vrix::main
