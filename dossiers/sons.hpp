#pragma once

// Once per launch: the Live sets of the linked library folders that name
// sounds found neither where the set says nor anywhere in the folder.
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

// The comparable names of every entry that is not a folder, at any depth.
using IndexNoms = std::unordered_set<std::string>;
IndexNoms index_des_noms(const fs::path& dossier);

struct SonsIntrouvables {
  fs::path set;
  std::vector<std::string> noms;  // in reference order, no name twice
  bool operator==(const SonsIntrouvables&) const = default;
};
// Blocking. A set that is a cloud placeholder, or that cannot be read,
// decompressed or taken as UTF-8, is passed over in silence.
std::vector<SonsIntrouvables> sons_introuvables(Appli& app, const std::vector<fs::path>& sets, const fs::path& dossier,
                                                const IndexNoms& index);

// Blocking: every linked folder, in link order; only the journal hears of it.
void verifier_sons(Appli& app);

}  // namespace vrix::bibliotheque
