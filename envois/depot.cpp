#include "envois/depot.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/texte.hpp"
#include "service/noms_fichiers.hpp"
#include "service/programmes.hpp"

namespace vrix::depot {

namespace {

template <std::size_t N>
bool parmi(std::string_view x, const std::array<std::string_view, N>& liste) {
  return std::find(liste.begin(), liste.end(), x) != liste.end();
}

constexpr std::array<std::string_view, 4> DOSSIERS_SESSION = {"recorded", "processed", "imported", "consolidated"};
constexpr std::array<std::string_view, 10> PISTES = {"wav", "aif", "aiff", "flac", "mp3",
                                                     "m4a", "aac", "ogg", "opus", "wv"};
constexpr std::array<std::string_view, 16> VISUELS = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tif",
                                                      "tiff", "psd", "svg", "ai", "mp4", "mov", "m4v", "webm"};

}  // namespace

std::string_view nature(const std::filesystem::path& chemin) {
  for (const auto& composant : chemin) {
    const std::string nom = composant.string();
    if (parmi(texte::minuscules(nom), DOSSIERS_SESSION) || logiciels::est_dossier_annexe(nom)) return "session";
  }
  const std::string extension = importation::extension(chemin).value_or("");
  if (logiciels::est_extension_de_session(extension) || logiciels::est_fichier_annexe(chemin) ||
      extension == "mid" || extension == "midi") {
    return "session";
  }
  if (parmi(extension, PISTES)) return "piste";
  if (parmi(extension, VISUELS)) return "visuel";
  return "autre";
}

}  // namespace vrix::depot
