// Renaming a throwaway mixdown after the project's numbered exports.
#include "import/nom_d_export.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "base/texte.hpp"
#include "import/exports.hpp"
#include "service/commun.hpp"

namespace vrix::rendu {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MAP = " map";
// Tested in this order: " map " before " map", so that "X map 3" keeps its blank.
constexpr std::array<std::string_view, 4> SUFFIXES = {" map ", " map", " v", "_v"};
constexpr std::size_t CHIFFRES_MAX = 4;

struct Candidat {
  std::string base;
  std::uint32_t numero = 0;
  std::string_view suffixe;
};

// Entry names in listing order; an unreadable folder or entry adds nothing.
void lister(const fs::path& dossier, std::vector<std::string>& noms) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    noms.push_back(texte::remplacer_invalides(it->path().filename().native()));
  }
}

// Up to the last dot, the whole name without one; blanks around removed.
std::string_view tige_rognee(std::string_view nom) {
  const auto point = nom.rfind('.');
  return texte::rogner(point == std::string_view::npos ? nom : nom.substr(0, point));
}

// The suffixes are ASCII and no other character lower-cases to one of their
// letters, so an ASCII comparison is the lower-cased one.
void prendre(std::string_view nom, std::optional<Candidat>& candidat) {
  const std::string_view tige = tige_rognee(nom);
  if (texte::finit_par_sans_casse_ascii(tige, MAP)) {
    if (!candidat) candidat = Candidat{std::string(texte::rogner(tige.substr(0, tige.size() - MAP.size()))), 1, MAP};
    return;
  }
  std::size_t debut = tige.size();
  while (debut > 0 && texte::chiffre_ascii(tige[debut - 1])) --debut;
  const std::size_t chiffres = tige.size() - debut;
  if (chiffres == 0 || chiffres > CHIFFRES_MAX) return;
  const std::string_view reste = tige.substr(0, debut);
  for (auto suffixe : SUFFIXES) {
    if (!texte::finit_par_sans_casse_ascii(reste, suffixe)) continue;
    std::uint32_t numero = 0;
    std::from_chars(tige.data() + debut, tige.data() + tige.size(), numero);
    // Of equal numbers the name met last wins, its base as it writes it.
    if (!candidat || numero >= candidat->numero) {
      candidat = Candidat{std::string(texte::rogner(reste.substr(0, reste.size() - suffixe.size()))), numero, suffixe};
    }
    return;
  }
}

}  // namespace

std::optional<std::string> nom_d_export(const std::optional<std::string>& nom, const fs::path& projet) {
  if (!nom) return std::nullopt;
  const fs::path mixage(*nom);
  const auto extension = commun::extension_brute(mixage);
  if (!extension || std::ranges::find(EXTENSIONS_DE_MIXAGE, texte::minuscules(*extension)) == EXTENSIONS_DE_MIXAGE.end()) {
    return std::nullopt;
  }
  if (!commun::est_variante(mixage)) return std::nullopt;

  std::vector<std::string> noms;
  lister(projet, noms);
  lister(projet / "Exports", noms);
  std::optional<Candidat> candidat;
  for (const auto& n : noms) prendre(n, candidat);

  // Made safe: no separator and never "." or "..", so the answer stays a name.
  std::string nouveau = candidat ? commun::nettoyer_nom(candidat->base) + std::string(candidat->suffixe) +
                                       std::to_string(candidat->numero + 1) + ".wav"
                                 : commun::nettoyer_nom(exports::titre_du_chemin(projet)) + " map.wav";
  while (nouveau.ends_with(".wav")) nouveau.resize(nouveau.size() - 4);
  return nouveau + "." + *extension;
}

}  // namespace vrix::rendu
