// File-name and extension helpers shared by imports, deposits and folder walks.
#include <algorithm>
#include <array>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"
#include "service/programmes.hpp"

namespace vrix::importation {

std::string nom_fichier(const fs::path& chemin) {
  auto nom = commun::nom_final(chemin);
  if (!nom || !texte::utf8_valide(*nom)) return {};
  return *nom;
}

std::optional<std::string> extension(const fs::path& chemin) {
  auto ext = commun::extension_brute(chemin);
  if (!ext || !texte::utf8_valide(*ext)) return std::nullopt;
  return texte::minuscules_ascii(*ext);
}

bool a_extension_audio(const fs::path& chemin) {
  static constexpr std::array<std::string_view, 9> AUDIO = {"wav", "aif", "aiff", "flac", "mp3",
                                                            "m4a", "aac", "ogg",  "opus"};
  auto ext = extension(chemin);
  return ext && std::ranges::find(AUDIO, *ext) != AUDIO.end();
}

namespace {

std::string rogne(std::string_view t) { return std::string(texte::rogner(t)); }

// Backup markers that music programs and people add to a session's name.
std::string nettoyer_session(std::string_view avant_point) {
  std::string tige = rogne(avant_point);
  if (!tige.empty() && tige.back() == ']') {
    auto p = tige.rfind(" [");
    if (p != std::string::npos) tige.resize(p);
  }
  static constexpr std::array<std::string_view, 6> FINS = {" (backup)", "_backup", "-backup",
                                                           " backup",   "_bak",    "-bak"};
  bool retire = false;
  for (auto fin : FINS) {
    if (texte::finit_par_sans_casse_ascii(tige, fin)) {
      tige.resize(tige.size() - fin.size());
      retire = true;
      break;
    }
  }
  if (!retire) {
    std::string bas = texte::minuscules_ascii(tige);
    auto p = bas.rfind("_backup");
    if (p != std::string::npos &&
        std::all_of(bas.begin() + static_cast<std::ptrdiff_t>(p + 7), bas.end(), texte::chiffre_ascii)) {
      tige.resize(p);
    } else if (tige.size() > 3) {
      const char a = tige[tige.size() - 3];
      const char b = tige[tige.size() - 2];
      const char c = tige[tige.size() - 1];
      if ((a == '_' || a == '-') && b == '0' && c >= '1' && c <= '9') tige.resize(tige.size() - 3);
    }
  }
  return rogne(tige);
}

}  // namespace

std::string titre_sans_backup(std::string_view nom) {
  std::string joint;
  for (auto mot : texte::mots(nom)) {
    if (!joint.empty()) joint += ' ';
    joint += mot;
  }
  std::string t = commun::nom_simplifie(joint);
  auto point = t.rfind('.');
  if (point != std::string::npos && logiciels::est_extension_de_session(std::string_view(t).substr(point + 1))) {
    t = nettoyer_session(std::string_view(t).substr(0, point));
  }
  for (std::string_view fin : {std::string_view(" project"), std::string_view(" projet")}) {
    if (texte::finit_par_sans_casse_ascii(t, fin)) {
      auto reste = texte::rogner(std::string_view(t).substr(0, t.size() - fin.size()));
      if (!reste.empty()) return std::string(reste);
      return t;
    }
  }
  return t;
}

}  // namespace vrix::importation

namespace vrix::depose {

bool a_ignorer(const std::filesystem::path& chemin) {
  const std::string nom = importation::nom_fichier(chemin);
  if (nom.empty()) return false;
  if (nom.front() == '.') return true;
  const std::string bas = texte::minuscules(nom);
  static const std::string CORBEILLE = texte::minuscules("_Corbeille VRIX");
  if (bas.starts_with(CORBEILLE)) return true;
  static constexpr std::array<std::string_view, 6> NOMS = {"icon\r",    "cache",     "caches",
                                                           "__macosx", "thumbs.db", "desktop.ini"};
  return std::ranges::find(NOMS, bas) != NOMS.end();
}

}  // namespace vrix::depose
