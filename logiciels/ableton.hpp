#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrix::ableton {

// The key under which session, cue-point, scene, clip and song names are compared.
std::string sans_crochets(std::string_view nom);
// Runs of letters and digits, without pure numbers and version words like "v2".
std::vector<std::string> mots(std::string_view texte);

}  // namespace vrix::ableton
