#pragma once

#include <filesystem>
#include <string_view>

namespace vrix::depot {

// What kind of file the site receives: "session", "piste", "visuel" or "autre".
std::string_view nature(const std::filesystem::path& chemin);

}  // namespace vrix::depot
