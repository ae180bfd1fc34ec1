// The music programs the application knows: their records and the pure lookups over them.
#include "service/programmes.hpp"

#include <algorithm>

#include "base/texte.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"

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

std::optional<std::string> choisir_modele(std::string_view titre, const std::vector<std::string>& noms) {
  if (noms.size() == 1) return noms.front();
  const std::string voulu = ableton::sans_crochets(titre);
  if (voulu.empty()) return std::nullopt;
  for (const auto& nom : noms) {
    const auto t = commun::tige(fs::path(nom));
    if (t && ableton::sans_crochets(texte::remplacer_invalides(*t)) == voulu) return nom;
  }
  return std::nullopt;
}

}  // namespace vrix::logiciels
