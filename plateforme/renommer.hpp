#pragma once

#include <filesystem>
#include <system_error>

namespace vrix::plateforme {

// Renames `de` to `vers` only when nothing exists at `vers`: an existing entry
// is never replaced (EEXIST). The system's error otherwise.
std::error_code renommer_sans_remplacer(const std::filesystem::path& de, const std::filesystem::path& vers);

}  // namespace vrix::plateforme
