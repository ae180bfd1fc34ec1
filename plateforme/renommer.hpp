#pragma once

#include <filesystem>
#include <system_error>

namespace vrix::plateforme {

// Renames `de` to `vers` only when nothing exists at `vers`: an existing entry
// is never replaced (EEXIST). The system's error otherwise.
std::error_code renommer_sans_remplacer(const std::filesystem::path& de, const std::filesystem::path& vers);

// Swaps two existing entries in one step: each takes the other's name, and
// neither name is ever missing. The system's error when the file system
// cannot (EINVAL) or the system lacks the call (ENOSYS).
std::error_code echanger(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vrix::plateforme
