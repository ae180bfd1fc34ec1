#pragma once

// Live project folders: the "Ableton Project Info" they must hold, the files
// a set's XML refers to, and the cleaning under which Live's names compare.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ableton {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_INFOS = "Ableton Project Info";
inline constexpr std::string_view NOM_CFG = "Project8_1.cfg";

// The fixed content of "Project8_1.cfg"; never read back.
std::span<const unsigned char> contenu_cfg();

// "Ableton Project Info" is there: a non-folder entry of that name, or a
// folder holding a ".cfg". A folder that cannot be inspected has none.
bool a_infos_projet(const fs::path& dossier);
// true: placed; false: already there.
std::expected<bool, std::error_code> poser_infos_projet(const fs::path& dossier);
bool est_set(const fs::path& chemin);
// Live project folders below `racine` that lack the information, sorted; the
// root itself and anything under a folder that has it are never kept.
std::vector<fs::path> projets_sans_infos(const fs::path& racine);
// The folder first when it holds a set, then every project below; errors are
// skipped, each placement goes to the journal.
void poser_infos_bibliotheque(Appli& app, const fs::path& dossier);

struct ReferenceFichier {
  std::string nom;
  std::optional<std::string> relatif;
  std::optional<std::string> absolu;
  bool operator==(const ReferenceFichier&) const = default;
};

// A set's text past this counts as a set that cannot be decompressed: a
// damaged or hostile set must not expand until the memory runs out.
inline constexpr std::uint64_t TEXTE_SET_MAX = 512ull << 20;
// Blocking: the XML text of a Live set (gzip-compressed); an error when it
// cannot be opened or decompressed, or its text passes `plafond` bytes.
Resultat<std::string> lire_texte_set(const fs::path& chemin, std::uint64_t plafond = TEXTE_SET_MAX);
// Blocking: a set's text as the sound readers take it. A cloud placeholder
// is never opened; a set that is not gzip (zlib would pass plain bytes
// through), passes the ceiling or is not UTF-8 gives none.
std::optional<std::string> texte_du_set(Appli& app, const fs::path& chemin);

// The "<FileRef>" blocks of a set's XML text, in document order.
std::vector<ReferenceFichier> references_de_fichiers(std::string_view xml);
// Every relative path joined to `dossier`, then every absolute path.
std::vector<fs::path> chemins_references(std::string_view xml, const fs::path& dossier);
std::optional<std::string> valeur_attribut(std::string_view texte, std::string_view prefixe);
std::string desechapper_xml(std::string_view texte);

// The key under which session, cue-point, scene, clip and song names are compared.
std::string sans_crochets(std::string_view nom);
// Runs of letters and digits, without pure numbers and version words like "v2".
std::vector<std::string> mots(std::string_view texte);

}  // namespace vrix::ableton
