// The music programs the application knows, and the lookups over them.
#include "logiciels/logiciels.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <tuple>

#include "logiciels/ableton.hpp"
#include "service/commun.hpp"
#include "service/texte.hpp"

namespace vrix::logiciels {

namespace {

using sv = std::string_view;

constexpr sv APP_ABLETON[] = {"Ableton Live"};
constexpr sv PROC_ABLETON[] = {"Live"};
constexpr sv EXT_ABLETON[] = {"als"};
constexpr sv MOD_ABLETON[] = {"Music/Ableton/User Library/Templates", "Documents/Ableton/User Library/Templates"};
constexpr sv IGN_ABLETON[] = {"samples", "backup", "ableton project info", "freeze files", "old versions"};
constexpr sv EXI_ABLETON[] = {"asd", "alc", "agr", "adg", "adv", "ams", "alp", "amxd"};

constexpr sv APP_FL[] = {"FL Studio"};
constexpr sv PROC_FL[] = {"FL Studio", "OsxFL", "FL Studio 2024", "FL Studio 21"};
constexpr sv EXT_FL[] = {"flp"};
constexpr sv MOD_FL[] = {"Documents/Image-Line/FL Studio/Projects/Templates"};
constexpr sv IGN_FL[] = {"backup", "audio"};
constexpr sv EXI_FL[] = {"nfo", "bak"};

constexpr sv APP_LOGIC[] = {"Logic Pro"};
constexpr sv PROC_LOGIC[] = {"Logic Pro", "Logic Pro X"};
constexpr sv EXT_LOGIC[] = {"logicx"};
constexpr sv MOD_LOGIC[] = {"Music/Audio Music Apps/Project Templates"};
constexpr sv IGN_LOGIC[] = {"alternatives", "media", "autosave"};
constexpr sv EXI_LOGIC[] = {"nosync"};

constexpr sv APP_PT[] = {"Pro Tools"};
constexpr sv PROC_PT[] = {"Pro Tools"};
constexpr sv EXT_PT[] = {"ptx"};
constexpr sv MOD_PT[] = {"Documents/Pro Tools/Session Templates"};
constexpr sv MED_PT[] = {"Audio Files", "Bounced Files", "Session File Backups"};
constexpr sv IGN_PT[] = {"audio files", "session file backups", "video files", "rendered files"};
constexpr sv EXI_PT[] = {"wfm", "ovw", "pkf", "ptf"};

constexpr sv APP_CUBASE[] = {"Cubase"};
constexpr sv PROC_CUBASE[] = {"Cubase 13", "Cubase 12", "Cubase"};
constexpr sv EXT_CUBASE[] = {"cpr"};
constexpr sv MOD_CUBASE[] = {"Library/Preferences/Cubase 13/Project Templates",
                             "Library/Preferences/Cubase 12/Project Templates"};
constexpr sv MED_CUBASE[] = {"Audio", "Edits", "Images"};
constexpr sv IGN_CUBASE[] = {"audio", "edits", "images", "freeze", "backup"};
constexpr sv EXI_CUBASE[] = {"pk", "pkf", "bak", "csh"};

constexpr sv APP_S1[] = {"Studio One"};
constexpr sv PROC_S1[] = {"Studio One 6", "Studio One"};
constexpr sv EXT_S1[] = {"song"};
constexpr sv MOD_S1[] = {"Documents/Studio One/Templates"};
constexpr sv MED_S1[] = {"Media"};
constexpr sv IGN_S1[] = {"media", "cache", "history", "backup"};
constexpr sv EXI_S1[] = {"peak", "bak"};

constexpr sv APP_REAPER[] = {"REAPER"};
constexpr sv PROC_REAPER[] = {"REAPER"};
constexpr sv EXT_REAPER[] = {"rpp"};
constexpr sv MOD_REAPER[] = {"Library/Application Support/REAPER/ProjectTemplates"};
constexpr sv IGN_REAPER[] = {"media", "backups"};
constexpr sv EXI_REAPER[] = {"reapeaks", "rpp-bak", "rpp-undo"};

constexpr sv APP_BITWIG[] = {"Bitwig Studio"};
constexpr sv PROC_BITWIG[] = {"Bitwig Studio"};
constexpr sv EXT_BITWIG[] = {"bwproject"};
constexpr sv MOD_BITWIG[] = {"Documents/Bitwig Studio/Templates"};
constexpr sv IGN_BITWIG[] = {"audio", "samples", "cache"};
constexpr sv EXI_BITWIG[] = {"peak"};

constexpr sv APP_GB[] = {"GarageBand"};
constexpr sv PROC_GB[] = {"GarageBand"};
constexpr sv EXT_GB[] = {"band"};
constexpr sv IGN_GB[] = {"media", "alternatives"};

constexpr std::span<const sv> AUCUN{};

}  // namespace

constinit const std::array<Logiciel, 9> LOGICIELS = {{
    {"Ableton Live", "ableton", APP_ABLETON, PROC_ABLETON, EXT_ABLETON, MOD_ABLETON, AUCUN, IGN_ABLETON,
     EXI_ABLETON, Lecture::Complete},
    {"FL Studio", "fl-studio", APP_FL, PROC_FL, EXT_FL, MOD_FL, AUCUN, IGN_FL, EXI_FL, Lecture::Fermee},
    {"Logic Pro", "logic", APP_LOGIC, PROC_LOGIC, EXT_LOGIC, MOD_LOGIC, AUCUN, IGN_LOGIC, EXI_LOGIC,
     Lecture::Fermee},
    {"Pro Tools", "pro-tools", APP_PT, PROC_PT, EXT_PT, MOD_PT, MED_PT, IGN_PT, EXI_PT, Lecture::Fermee},
    {"Cubase", "cubase", APP_CUBASE, PROC_CUBASE, EXT_CUBASE, MOD_CUBASE, MED_CUBASE, IGN_CUBASE, EXI_CUBASE,
     Lecture::Fermee},
    {"Studio One", "studio-one", APP_S1, PROC_S1, EXT_S1, MOD_S1, MED_S1, IGN_S1, EXI_S1, Lecture::Fermee},
    {"Reaper", "reaper", APP_REAPER, PROC_REAPER, EXT_REAPER, MOD_REAPER, AUCUN, IGN_REAPER, EXI_REAPER,
     Lecture::Partielle},
    {"Bitwig Studio", "bitwig", APP_BITWIG, PROC_BITWIG, EXT_BITWIG, MOD_BITWIG, AUCUN, IGN_BITWIG, EXI_BITWIG,
     Lecture::Fermee},
    {"GarageBand", "garageband", APP_GB, PROC_GB, EXT_GB, AUCUN, AUCUN, IGN_GB, AUCUN, Lecture::Fermee},
}};

std::string_view lecture_texte(Lecture l) {
  switch (l) {
    case Lecture::Complete:
      return "Complete";
    case Lecture::Partielle:
      return "Partielle";
    case Lecture::Fermee:
      return "Fermee";
  }
  return "Fermee";
}

namespace {

std::string cle(std::string_view t) { return texte::minuscules(texte::rogner(t)); }

bool contient(std::span<const sv> liste, std::string_view v) {
  return std::ranges::find(liste, v) != liste.end();
}

std::optional<std::string> extension_en_minuscules(const fs::path& chemin) {
  auto ext = commun::extension_brute(chemin);
  if (!ext || !texte::utf8_valide(*ext)) return std::nullopt;
  return texte::minuscules(*ext);
}

}  // namespace

const Logiciel* par_id(std::string_view t) {
  const std::string q = cle(t);
  for (const auto& l : LOGICIELS) {
    if (l.id == q) return &l;
  }
  return nullptr;
}

const Logiciel* trouver(std::string_view t) {
  const std::string q = cle(t);
  if (q.empty()) return nullptr;
  for (const auto& l : LOGICIELS) {
    const std::string nom = texte::minuscules(l.nom);
    const std::string_view premier = std::string_view(nom).substr(0, nom.find(' '));
    if (q == l.id || q == nom || nom.starts_with(q + " ") || q == premier) return &l;
  }
  return nullptr;
}

std::vector<fs::path> dossiers_applications() {
  std::vector<fs::path> dossiers;
  const auto maison = commun::dossier_personnel();
  // The XDG rules: only absolute values count; the defaults stand in for the rest.
  if (const char* donnees = std::getenv("XDG_DATA_HOME"); donnees != nullptr && donnees[0] == '/') {
    dossiers.push_back(fs::path(donnees) / "applications");
  } else if (maison) {
    dossiers.push_back(*maison / ".local/share/applications");
  }
  const char* systeme = std::getenv("XDG_DATA_DIRS");
  const std::string_view liste = systeme != nullptr && systeme[0] != '\0' ? systeme : "/usr/local/share:/usr/share";
  for (std::size_t debut = 0; debut <= liste.size();) {
    const auto fin = std::min(liste.find(':', debut), liste.size());
    const auto entree = liste.substr(debut, fin - debut);
    if (entree.starts_with('/')) dossiers.push_back(fs::path(entree) / "applications");
    debut = fin + 1;
  }
  dossiers.emplace_back("/Applications");
  if (maison) dossiers.push_back(*maison / "Applications");
  return dossiers;
}

std::optional<std::string> nom_entree_bureau(const fs::path& fichier) {
  std::ifstream f(fichier);
  if (!f) return std::nullopt;
  return nom_entree_bureau(f);
}

std::optional<std::string> nom_entree_bureau(std::istream& f) {
  bool dans_groupe = false;
  std::string ligne;
  while (std::getline(f, ligne)) {
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    if (ligne.empty() || ligne.front() == '#') continue;
    if (ligne.front() == '[') {
      // Keys of the other groups (actions) never name the program.
      if (dans_groupe) return std::nullopt;
      dans_groupe = ligne == "[Desktop Entry]";
      continue;
    }
    if (!dans_groupe) continue;
    const auto egal = ligne.find('=');
    if (egal == std::string::npos) continue;
    std::string_view cle(ligne.data(), egal);
    while (!cle.empty() && (cle.back() == ' ' || cle.back() == '\t')) cle.remove_suffix(1);
    if (cle != "Name") continue;
    std::string_view brut = std::string_view(ligne).substr(egal + 1);
    while (!brut.empty() && (brut.front() == ' ' || brut.front() == '\t')) brut.remove_prefix(1);
    std::string valeur;
    for (std::size_t i = 0; i < brut.size(); ++i) {
      if (brut[i] != '\\' || i + 1 == brut.size()) {
        valeur += brut[i];
        continue;
      }
      switch (brut[++i]) {
        case 's': valeur += ' '; break;
        case 'n': valeur += '\n'; break;
        case 't': valeur += '\t'; break;
        case 'r': valeur += '\r'; break;
        default: valeur += brut[i]; break;
      }
    }
    return valeur;
  }
  return std::nullopt;
}

std::optional<fs::path> application(std::span<const std::string_view> applications,
                                    const std::vector<fs::path>& dossiers) {
  std::vector<std::string> prefixes;
  for (auto a : applications) prefixes.push_back(texte::minuscules(a));
  auto commence = [&](const std::string& nom) {
    return std::ranges::any_of(prefixes, [&](const std::string& p) { return nom.starts_with(p); });
  };
  for (const auto& dossier : dossiers) {
    std::vector<fs::path> trouves;
    std::error_code ec;
    fs::directory_iterator it(dossier, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path chemin = dossier / it->path().filename();
      const std::string nom = texte::minuscules(texte::remplacer_invalides(it->path().filename().native()));
      bool garde = false;
      if (nom.ends_with(".app")) {
        garde = commence(nom);
      } else if (it->path().filename().native().ends_with(".desktop")) {
        // A desktop entry names its program in its "Name" key, not in its file name.
        auto nom_affiche = nom_entree_bureau(chemin);
        garde = nom_affiche && commence(texte::minuscules(texte::remplacer_invalides(*nom_affiche)));
      }
      if (garde) trouves.push_back(chemin);
    }
    if (!trouves.empty()) {
      return *std::ranges::max_element(trouves, [](const fs::path& a, const fs::path& b) {
        return commun::composantes(a) < commun::composantes(b);
      });
    }
  }
  return std::nullopt;
}

bool est_installe(const std::vector<fs::path>& dossiers, std::span<const std::string_view> applications) {
  return application(applications, dossiers).has_value();
}

std::vector<const Logiciel*> installes() {
  const auto dossiers = dossiers_applications();
  std::vector<const Logiciel*> sortie;
  for (const auto& l : LOGICIELS) {
    if (est_installe(dossiers, l.applications)) sortie.push_back(&l);
  }
  return sortie;
}

const Logiciel* prefere(const std::map<std::string, std::uint64_t, std::less<>>& comptes,
                        const std::vector<const Logiciel*>& liste) {
  const Logiciel* meilleur = nullptr;
  std::tuple<std::uint64_t, bool> cle_meilleure{};
  for (const auto& l : LOGICIELS) {
    auto it = comptes.find(l.id);
    if (it == comptes.end() || it->second == 0) continue;
    const bool dans_liste = std::ranges::any_of(liste, [&](const Logiciel* x) { return x && x->id == l.id; });
    std::tuple<std::uint64_t, bool> k{it->second, dans_liste};
    // At a full tie the later record wins.
    if (!meilleur || k >= cle_meilleure) {
      meilleur = &l;
      cle_meilleure = k;
    }
  }
  if (meilleur) return meilleur;
  return liste.empty() ? nullptr : liste.front();
}

const Logiciel* logiciel_du_fichier(const fs::path& chemin) {
  auto ext = extension_en_minuscules(chemin);
  if (!ext) return nullptr;
  for (const auto& l : LOGICIELS) {
    if (contient(l.extensions, *ext)) return &l;
  }
  return nullptr;
}

bool est_extension_de_session(std::string_view extension) {
  const std::string e = texte::minuscules(extension);
  return std::ranges::any_of(LOGICIELS, [&](const Logiciel& l) { return contient(l.extensions, e); });
}

bool est_fichier_annexe(const fs::path& chemin) {
  auto ext = extension_en_minuscules(chemin);
  if (!ext) return false;
  if (*ext == "tmp") return true;
  return std::ranges::any_of(LOGICIELS, [&](const Logiciel& l) { return contient(l.extensions_ignorees, *ext); });
}

bool est_dossier_annexe(std::string_view nom) {
  const std::string n = texte::minuscules(nom);
  return std::ranges::any_of(LOGICIELS, [&](const Logiciel& l) { return contient(l.dossiers_ignores, n); });
}

namespace {

std::string tige_nettoyee(const fs::path& session) {
  auto t = commun::tige(session);
  return ableton::sans_crochets(t ? texte::remplacer_invalides(*t) : std::string());
}

}  // namespace

bool hors_live(const std::vector<fs::path>& sessions, std::size_t i) {
  for (const auto& mot : texte::mots(tige_nettoyee(sessions.at(i)))) {
    if (mot == "live") return false;
  }
  return true;
}

std::optional<std::size_t> choisir_session(std::string_view nom_voulu, const std::vector<fs::path>& sessions) {
  if (sessions.size() == 1) return 0;
  std::vector<std::size_t> candidats;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (hors_live(sessions, i)) candidats.push_back(i);
  }
  const std::string voulu = ableton::sans_crochets(nom_voulu);
  if (!voulu.empty()) {
    for (auto i : candidats) {
      if (tige_nettoyee(sessions[i]) == voulu) return i;
    }
  }
  if (candidats.size() == 1) return candidats.front();
  return std::nullopt;
}

bool plus_recent_d_abord(const fs::path& a, const fs::path& b) {
  auto date = [](const fs::path& p) -> std::optional<fs::file_time_type> {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
  };
  const auto da = date(a);
  const auto db = date(b);
  if (da && db && *da != *db) return *da > *db;
  if (da.has_value() != db.has_value()) return da.has_value();
  return commun::composantes(a) < commun::composantes(b);
}

}  // namespace vrix::logiciels

namespace vrix::ableton {

namespace {

bool chiffres_seuls(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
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
