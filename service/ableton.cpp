#include "service/ableton.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"

namespace vrix::ableton {

namespace {

constexpr std::array<unsigned char, 467> CFG = {
    0xAB, 0x1E, 0x56, 0x78, 0x05, 0x18, 0x01, 0x00, 0x00, 0x00, 0x0B, 0x50, 0x72, 0x6F, 0x6A, 0x65,  // 0000
    0x63, 0x74, 0x49, 0x6E, 0x66, 0x6F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x50, 0x72, 0x6F, 0x6A,  // 0010
    0x65, 0x63, 0x74, 0x49, 0x6E, 0x66, 0x6F, 0x06, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x43,  // 0020
    0x00, 0x72, 0x00, 0x65, 0x00, 0x61, 0x00, 0x74, 0x00, 0x69, 0x00, 0x6F, 0x00, 0x6E, 0x00, 0x44,  // 0030
    0x00, 0x61, 0x00, 0x74, 0x00, 0x65, 0x00, 0x11, 0x1D, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x61, 0x00,  // 0040
    0x73, 0x00, 0x74, 0x00, 0x50, 0x00, 0x61, 0x00, 0x63, 0x00, 0x6B, 0x00, 0x49, 0x00, 0x6E, 0x00,  // 0050
    0x73, 0x00, 0x74, 0x00, 0x61, 0x00, 0x6C, 0x00, 0x6C, 0x00, 0x61, 0x00, 0x74, 0x00, 0x69, 0x00,  // 0060
    0x6F, 0x00, 0x6E, 0x00, 0x41, 0x00, 0x74, 0x00, 0x56, 0x00, 0x65, 0x00, 0x72, 0x00, 0x73, 0x00,  // 0070
    0x69, 0x00, 0x6F, 0x00, 0x6E, 0x00, 0x14, 0x1E, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x61, 0x00, 0x73,  // 0080
    0x00, 0x74, 0x00, 0x50, 0x00, 0x61, 0x00, 0x63, 0x00, 0x6B, 0x00, 0x49, 0x00, 0x6E, 0x00, 0x73,  // 0090
    0x00, 0x74, 0x00, 0x61, 0x00, 0x6C, 0x00, 0x6C, 0x00, 0x61, 0x00, 0x74, 0x00, 0x69, 0x00, 0x6F,  // 00A0
    0x00, 0x6E, 0x00, 0x41, 0x00, 0x74, 0x00, 0x42, 0x00, 0x75, 0x00, 0x69, 0x00, 0x6C, 0x00, 0x64,  // 00B0
    0x00, 0x54, 0x00, 0x61, 0x00, 0x67, 0x00, 0x14, 0x27, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x61, 0x00,  // 00C0
    0x73, 0x00, 0x74, 0x00, 0x50, 0x00, 0x61, 0x00, 0x63, 0x00, 0x6B, 0x00, 0x49, 0x00, 0x6E, 0x00,  // 00D0
    0x73, 0x00, 0x74, 0x00, 0x61, 0x00, 0x6C, 0x00, 0x6C, 0x00, 0x61, 0x00, 0x74, 0x00, 0x69, 0x00,  // 00E0
    0x6F, 0x00, 0x6E, 0x00, 0x41, 0x00, 0x74, 0x00, 0x4D, 0x00, 0x61, 0x00, 0x78, 0x00, 0x50, 0x00,  // 00F0
    0x61, 0x00, 0x74, 0x00, 0x63, 0x00, 0x68, 0x00, 0x65, 0x00, 0x72, 0x00, 0x4D, 0x00, 0x6F, 0x00,  // 0100
    0x64, 0x00, 0x44, 0x00, 0x61, 0x00, 0x74, 0x00, 0x65, 0x00, 0x11, 0x19, 0x00, 0x00, 0x00, 0x4F,  // 0110
    0x00, 0x76, 0x00, 0x65, 0x00, 0x72, 0x00, 0x77, 0x00, 0x72, 0x00, 0x69, 0x00, 0x74, 0x00, 0x65,  // 0120
    0x00, 0x50, 0x00, 0x72, 0x00, 0x6F, 0x00, 0x74, 0x00, 0x65, 0x00, 0x63, 0x00, 0x74, 0x00, 0x69,  // 0130
    0x00, 0x6F, 0x00, 0x6E, 0x00, 0x4E, 0x00, 0x75, 0x00, 0x6D, 0x00, 0x62, 0x00, 0x65, 0x00, 0x72,  // 0140
    0x00, 0x11, 0x0E, 0x00, 0x00, 0x00, 0x43, 0x00, 0x72, 0x00, 0x65, 0x00, 0x61, 0x00, 0x74, 0x00,  // 0150
    0x6F, 0x00, 0x72, 0x00, 0x56, 0x00, 0x65, 0x00, 0x72, 0x00, 0x73, 0x00, 0x69, 0x00, 0x6F, 0x00,  // 0160
    0x6E, 0x00, 0x14, 0x01, 0x23, 0x4D, 0x61, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0170
    0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x31, 0x00, 0x30, 0x00, 0x2E,  // 0180
    0x00, 0x31, 0x00, 0x2E, 0x00, 0x34, 0x00, 0x31, 0x00, 0x20, 0x00, 0x42, 0x00, 0x75, 0x00, 0x69,  // 0190
    0x00, 0x6C, 0x00, 0x64, 0x00, 0x3A, 0x00, 0x20, 0x00, 0x32, 0x00, 0x30, 0x00, 0x32, 0x00, 0x31,  // 01A0
    0x00, 0x2D, 0x00, 0x30, 0x00, 0x38, 0x00, 0x2D, 0x00, 0x30, 0x00, 0x39, 0x00, 0x5F, 0x00, 0x32,  // 01B0
    0x00, 0x33, 0x00, 0x39, 0x00, 0x38, 0x00, 0x31, 0x00, 0x34, 0x00, 0x38, 0x00, 0x61, 0x00, 0x61,  // 01C0
    0x00, 0x38, 0x00,  // 01D0
};

constexpr std::string_view PREFIXE_RELATIF = "<RelativePath Value=\"";
constexpr std::string_view PREFIXE_ABSOLU = "<Path Value=\"";

constexpr std::array<std::string_view, 8> DOSSIERS_ANNEXES = {
    "backup", "samples", "ableton project info", "audio files", "bounced files", "session file backups",
    "fades",  "freeze files"};

bool finit_par_als(const std::string& minuscule) {
  return minuscule.ends_with(".als") && !minuscule.starts_with(".");
}

bool dossier_ecarte(const std::string& minuscule) {
  return minuscule.starts_with(".") || minuscule.starts_with("_exports ") ||
         std::ranges::find(DOSSIERS_ANNEXES, minuscule) != DOSSIERS_ANNEXES.end();
}

std::string nom_minuscule(const fs::path& chemin) {
  return texte::minuscules(texte::remplacer_invalides(chemin.filename().native()));
}

std::string remplacer_tout(std::string_view t, std::string_view de, std::string_view par) {
  std::string sortie;
  sortie.reserve(t.size());
  for (std::size_t i = t.find(de); i != std::string_view::npos; i = t.find(de)) {
    sortie.append(t.substr(0, i)).append(par);
    t.remove_prefix(i + de.size());
  }
  sortie.append(t);
  return sortie;
}

// The raw value after `prefixe` at `debut`: up to the next double quote, or,
// when the next occurrence of the prefix comes first, up to it.
std::string_view valeur_brute(std::string_view texte, std::size_t debut, std::string_view prefixe) {
  const auto reste = texte.substr(debut);
  const auto guillemet = reste.find('"');
  const auto suivant = reste.find(prefixe);
  if (guillemet != std::string_view::npos && (suivant == std::string_view::npos || guillemet < suivant)) {
    return reste.substr(0, guillemet);
  }
  return reste.substr(0, suivant);
}

}  // namespace

std::span<const unsigned char> contenu_cfg() { return CFG; }

bool a_infos_projet(const fs::path& dossier) {
  const fs::path infos = dossier / NOM_INFOS;
  std::error_code ec;
  const auto etat = fs::status(infos, ec);
  if (ec || !fs::exists(etat)) return false;
  if (!fs::is_directory(etat)) return true;
  fs::directory_iterator it(infos, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (nom_minuscule(it->path()).ends_with(".cfg")) return true;
  }
  return false;
}

std::expected<bool, std::error_code> poser_infos_projet(const fs::path& dossier) {
  if (a_infos_projet(dossier)) return false;
  const fs::path infos = dossier / NOM_INFOS;
  std::error_code ec;
  fs::create_directories(infos, ec);
  if (ec) return std::unexpected(ec);
  const fs::path cfg = infos / NOM_CFG;
  {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(cfg.c_str(), "wb"), &std::fclose);
    if (!f) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (std::fwrite(CFG.data(), 1, CFG.size(), f.get()) != CFG.size() || std::fflush(f.get()) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
  }
  fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(ec);
  return true;
}

bool est_set(const fs::path& chemin) {
  const std::string nom = chemin.filename().native();
  return !nom.starts_with(".") && texte::finit_par_sans_casse_ascii(nom, ".als");
}

std::vector<fs::path> projets_sans_infos(const fs::path& racine) {
  std::vector<fs::path> trouves;
  std::vector<std::pair<fs::path, bool>> pile{{racine, false}};
  while (!pile.empty()) {
    auto [dossier, couvert] = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    if (ec) continue;
    const bool a_infos = a_infos_projet(dossier);
    const bool herite = couvert || a_infos;
    bool tient_un_set = false;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string nom = nom_minuscule(it->path());
      std::error_code e;
      const auto etat = it->status(e);
      if (e) continue;
      if (fs::is_directory(etat)) {
        if (!dossier_ecarte(nom)) pile.emplace_back(it->path(), herite);
      } else if (finit_par_als(nom)) {
        tient_un_set = true;
      }
    }
    if (tient_un_set && !couvert && !a_infos && !commun::meme_chemin(dossier, racine)) trouves.push_back(dossier);
  }
  std::ranges::sort(trouves);
  return trouves;
}

void poser_infos_bibliotheque(Appli& app, const fs::path& dossier) {
  std::vector<fs::path> poses;
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  bool tient_un_set = false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (est_set(it->path())) {
      tient_un_set = true;
      break;
    }
  }
  if (tient_un_set) {
    if (auto pose = poser_infos_projet(dossier); pose && *pose) poses.push_back(dossier);
  }
  for (const auto& projet : projets_sans_infos(dossier)) {
    if (auto pose = poser_infos_projet(projet); pose && *pose) poses.push_back(projet);
  }
  for (const auto& pose : poses) {
    journal::ecrire(app, fmt::format("bibliothèque : « Ableton Project Info » posé dans « {} »",
                                     texte::remplacer_invalides(pose.native())));
  }
}

std::string desechapper_xml(std::string_view texte) {
  std::string t = remplacer_tout(texte, "&quot;", "\"");
  t = remplacer_tout(t, "&apos;", "'");
  t = remplacer_tout(t, "&lt;", "<");
  t = remplacer_tout(t, "&gt;", ">");
  return remplacer_tout(t, "&amp;", "&");
}

std::optional<std::string> valeur_attribut(std::string_view texte, std::string_view prefixe) {
  const auto debut = texte.find(prefixe);
  if (debut == std::string_view::npos) return std::nullopt;
  const auto brute = valeur_brute(texte, debut + prefixe.size(), prefixe);
  if (brute.empty()) return std::nullopt;
  return desechapper_xml(brute);
}

std::vector<ReferenceFichier> references_de_fichiers(std::string_view xml) {
  constexpr std::string_view OUVRANT = "<FileRef>";
  constexpr std::string_view FERMANT = "</FileRef>";
  std::vector<ReferenceFichier> references;
  auto debut = xml.find(OUVRANT);
  while (debut != std::string_view::npos) {
    debut += OUVRANT.size();
    const auto suivant = xml.find(OUVRANT, debut);
    auto bloc = xml.substr(debut, suivant == std::string_view::npos ? std::string_view::npos : suivant - debut);
    bloc = bloc.substr(0, bloc.find(FERMANT));
    debut = suivant;
    auto relatif = valeur_attribut(bloc, PREFIXE_RELATIF);
    auto absolu = valeur_attribut(bloc, PREFIXE_ABSOLU);
    const auto& choisi = relatif ? relatif : absolu;
    if (!choisi) continue;
    auto nom = commun::nom_final(fs::path(*choisi));
    if (!nom) continue;
    references.push_back({std::move(*nom), std::move(relatif), std::move(absolu)});
  }
  return references;
}

std::vector<fs::path> chemins_references(std::string_view xml, const fs::path& dossier) {
  std::vector<fs::path> chemins;
  for (const auto prefixe : {PREFIXE_RELATIF, PREFIXE_ABSOLU}) {
    for (auto i = xml.find(prefixe); i != std::string_view::npos; i = xml.find(prefixe, i + prefixe.size())) {
      const auto brute = valeur_brute(xml, i + prefixe.size(), prefixe);
      if (brute.empty()) continue;
      const std::string valeur = desechapper_xml(brute);
      chemins.push_back(prefixe == PREFIXE_RELATIF ? dossier / valeur : fs::path(valeur));
    }
  }
  return chemins;
}

// ---- Name cleaning.
namespace {

bool chiffres_seuls(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, texte::chiffre_ascii);
}

}  // namespace

std::vector<std::string> mots(std::string_view t) {
  std::vector<std::string> sortie;
  auto garder = [&](std::string_view mot) {
    if (mot.empty() || chiffres_seuls(mot)) return;
    if (mot.size() > 1 && mot.front() == 'v' && chiffres_seuls(mot.substr(1))) return;
    sortie.emplace_back(mot);
  };
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const auto n = static_cast<int32_t>(t.size());
  int32_t i = 0;
  int32_t debut = -1;
  while (i < n) {
    const int32_t ici = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool dedans = c >= 0 && texte::est_alphanumerique(static_cast<char32_t>(c));
    if (dedans && debut < 0) debut = ici;
    if (!dedans && debut >= 0) {
      garder(t.substr(static_cast<std::size_t>(debut), static_cast<std::size_t>(ici - debut)));
      debut = -1;
    }
  }
  if (debut >= 0) garder(t.substr(static_cast<std::size_t>(debut)));
  return sortie;
}

std::string sans_crochets(std::string_view nom) {
  std::string sortie;
  for (const auto& mot : mots(commun::nom_comparable(commun::hors_crochets(nom, false)))) {
    if (!sortie.empty()) sortie += ' ';
    sortie += mot;
  }
  return sortie;
}

}  // namespace vrix::ableton
