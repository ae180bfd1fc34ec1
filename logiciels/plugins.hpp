#pragma once

// The audio plug-ins a Live set uses and those this computer has: the
// references read from a set's text, the installed inventory (plug-in
// folders, the Audio Unit list, Live's plug-in database) and which
// references it lacks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::plugins {

namespace fs = std::filesystem;

inline constexpr std::string_view NOTE_VST2 = "VST2 non balayé par Live";
// An inventory younger than this is used as it is.
inline constexpr std::chrono::seconds DUREE_INVENTAIRE{600};

struct ReferencePlugin {
  std::string genre{};  // "VST", "VST3" or "AU"
  std::string nom{};
  std::string fabricant{};
  std::optional<std::string> uid{};  // VST3 only: 8-4-4-4-12 lower-case hexadecimal
  std::string note{};
  bool operator==(const ReferencePlugin&) const = default;
};
// The order of a set's references; the note takes no part in it.
struct OrdreReferences {
  bool operator()(const ReferencePlugin& a, const ReferencePlugin& b) const;
};
using References = std::set<ReferencePlugin, OrdreReferences>;

struct Inventaire {
  std::set<std::string> noms{};      // name keys of the installed plug-ins
  std::set<std::string> ids_vst3{};  // VST3 identifiers Live's database lists, lower case
  bool vst2_de_live = false;         // Live's database lists a VST2 device
  std::uint64_t generation = 0;      // raised by every refresh that changed a field
  std::chrono::steady_clock::time_point pris{};
};

// Places outside the home folder that the inventory reads. Tests point them
// at their sandbox so that the machine's own plug-ins never show.
struct Emplacements {
  // Folders walked as the home folder's "Library/Audio/Plug-Ins".
  std::vector<fs::path> bibliotheques{"/Library/Audio/Plug-Ins"};
  // Folders walked as "~/.vst" and its kin.
  std::vector<fs::path> dossiers_vst{"/usr/lib/vst", "/usr/lib/vst3", "/usr/local/lib/vst", "/usr/local/lib/vst3"};
  fs::path auval{"/usr/bin/auval"};
};
Emplacements& emplacements();

// Letters and digits of the lower-cased comparable name: "Pro-Q 3" gives "proq3".
std::string cle_de_nom(std::string_view nom);
// The value of the first "<N Value=\"…\"" of the text, entities decoded and
// trimmed; none when absent, unterminated or empty.
std::optional<std::string> valeur(std::string_view texte, std::string_view nom);
// The VST, VST3 and AU references of a set's XML text.
References references(std::string_view xml);
// The plug-in name of one line of the Audio Unit list.
std::optional<std::string> nom_auval(std::string_view ligne);
// The references the inventory lacks, in order, with their note.
std::vector<ReferencePlugin> manquants(const References& refs, const Inventaire& inventaire);
// "Serum de Xfer Records (VST3)", "Massive (VST, VST2 non balayé par Live)".
std::string libelle(const ReferencePlugin& ref);

// Blocking: the inventory, taken again when older than ten minutes of the
// application's clock. Callers during a refresh wait for its result.
Inventaire inventaire(Appli& app);

}  // namespace vrix::plugins
