#pragma once

#include <filesystem>
#include <functional>
#include <system_error>

namespace vrix::plateforme {

// Renames `de` to `vers` only when nothing exists at `vers`: an existing entry
// is never replaced (EEXIST). A file system that does not know the system's
// no-replace flag gets a check of `vers` (its own status) then a plain rename.
// The system's error otherwise.
std::error_code renommer_sans_remplacer(const std::filesystem::path& de, const std::filesystem::path& vers);

// Swaps two existing entries in one step: each takes the other's name, and
// neither name is ever missing. The system's error when the file system
// cannot (EINVAL) or the system lacks the call (ENOSYS).
std::error_code echanger(const std::filesystem::path& a, const std::filesystem::path& b);

// Tests: called before each such rename reaches the system; an error it
// answers is the rename's outcome, nothing renamed. Empty: none. The double
// `essai::RenommagesEssai` sets it.
using AvantRenommage = std::function<std::error_code(const std::filesystem::path& de, const std::filesystem::path& vers)>;
void intercepter_renommages(AvantRenommage avant);

}  // namespace vrix::plateforme
