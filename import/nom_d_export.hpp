#pragma once

// The name a freshly rendered mixdown takes in its project's "Exports": a
// throwaway name (a date, a counter, "copie" …) gives way to the project's
// own numbering; any other name stays.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vrix::rendu {

// Shorter than the exports' list: no video here.
inline constexpr std::array<std::string_view, 5> EXTENSIONS_DE_MIXAGE = {"wav", "aif", "aiff", "flac", "mp3"};

// The new file name for the mixdown named `nom` (a file name, not a path) in
// the project folder `projet`, from the numbered names of that folder and of
// its "Exports"; none when the mixdown keeps its name. The answer is always a
// plain name. Blocks: lists both folders; unreadable ones add nothing.
std::optional<std::string> nom_d_export(const std::optional<std::string>& nom, const std::filesystem::path& projet);

}  // namespace vrix::rendu
