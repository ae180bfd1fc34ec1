#include "service/balayage.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::importation {

namespace {

constexpr std::array<std::string_view, 8> EXTENSIONS_PAQUETS = {"logicx", "band",    "ptx",       "als",
                                                                "cpr",    "rpp-bak", "bwproject", "song"};
constexpr std::array<std::string_view, 3> POSSEDES_PTX = {"Audio Files", "Bounced Files", "Session File Backups"};
constexpr std::array<std::string_view, 2> POSSEDES_ALS = {"Samples", "Backup"};
constexpr std::array<std::string_view, 29> SOUS_PROJETS = {
    "exports", "export",    "bounces",     "bounced files", "mix",    "mixes", "mixdown",        "masters", "master",
    "stems",   "audio",     "audio files", "wav",           "wavs",   "mp3",   "instrumentales", "instrus", "voix",
    "prises",  "takes",     "rushes",      "samples",       "rendus", "final", "finals",         "v1",      "v2",
    "v3",      "brouillons"};

// What one entry of a folder is, links followed.
struct Entree {
  fs::path chemin;
  fs::path nom;  // the name alone: the name helpers need no more
  bool dossier = false;
  bool fichier = false;
};

// The kind from the folder's own record when it tells one; a link, or a file
// system that does not say, costs a metadata read.
void classer(Entree& e, unsigned char type) {
  if (type == DT_DIR) {
    e.dossier = true;
    return;
  }
  if (type == DT_REG) {
    e.fichier = true;
    return;
  }
  struct stat s {};
  if (::stat(e.chemin.c_str(), &s) != 0) return;
  e.dossier = S_ISDIR(s.st_mode);
  e.fichier = S_ISREG(s.st_mode);
}

// The folder's entries, less those the imports never take; none when it cannot be opened.
std::optional<std::vector<Entree>> lire(const fs::path& dossier) {
  DIR* d = ::opendir(dossier.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<Entree> sortie;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view nom = e->d_name;
    if (nom == "." || nom == "..") continue;
    Entree entree{dossier / nom, nom};
    if (depose::a_ignorer(entree.nom)) continue;
    classer(entree, e->d_type);
    sortie.push_back(std::move(entree));
  }
  ::closedir(d);
  return sortie;
}

bool avant(const fs::path& a, const fs::path& b) { return a.native() < b.native(); }

bool parmi(const auto& table, std::string_view valeur) { return std::ranges::find(table, valeur) != table.end(); }

// At least 6 ASCII digits and at most 4 other characters: "2024-05-12", "240512_1".
bool nom_de_date(std::string_view nom) {
  std::size_t chiffres = 0;
  std::size_t autres = 0;
  for (char32_t c : texte::vers_utf32(nom)) {
    if (c >= U'0' && c <= U'9') {
      ++chiffres;
    } else {
      ++autres;
    }
  }
  return chiffres >= 6 && autres <= 4;
}

// Folders a scan has read and will read again: a folder is read for whether
// it holds sounds, then once more when it is visited.
using Lus = std::unordered_map<std::string, Entrees>;

const Entrees& lus_ou_lire(const fs::path& dossier, Lus& lus) {
  auto it = lus.find(dossier.native());
  if (it == lus.end()) it = lus.emplace(dossier.native(), entrees(dossier)).first;
  return it->second;
}

bool contient(const fs::path& dossier, unsigned profondeur, Lus& lus) {
  if (profondeur > PROFONDEUR_LUE) return false;
  const Entrees& e = lus_ou_lire(dossier, lus);
  if (!e.sons.empty()) return true;
  return std::ranges::any_of(e.sous_dossiers, [&](const fs::path& s) { return contient(s, profondeur + 1, lus); });
}

void visiter(const fs::path& dossier, unsigned profondeur, const std::optional<std::string>& artiste,
             std::vector<DossierProjet>& trouves, Lus& lus) {
  if (profondeur > PROFONDEUR_LUE) return;
  Entrees e;
  if (auto it = lus.find(dossier.native()); it != lus.end()) {
    e = std::move(it->second);
    lus.erase(it);
  } else {
    e = entrees(dossier);
  }
  if (profondeur == 0) {
    if (!e.sons.empty()) {
      trouves.push_back({dossier, std::nullopt});
      return;
    }
    for (const auto& s : e.sous_dossiers) visiter(s, 1, std::nullopt, trouves, lus);
    return;
  }
  bool projet = !e.sons.empty();
  if (!projet) {
    std::vector<const fs::path*> sonores;
    for (const auto& s : e.sous_dossiers) {
      if (contient(s, profondeur + 1, lus)) sonores.push_back(&s);
    }
    if (!sonores.empty()) {
      projet = std::ranges::all_of(sonores, [](const fs::path* s) { return nom_de_sous_projet(nom_fichier(*s)); });
    } else {
      projet = !e.sessions.empty();
    }
  }
  if (projet) {
    trouves.push_back({dossier, artiste});
    return;
  }
  // A folder that only gathers artists names none.
  const std::string nom = nom_fichier(dossier);
  const std::optional<std::string> suivant = commun::nom_comparable(nom) == "artistes" ? artiste : nom;
  for (const auto& s : e.sous_dossiers) visiter(s, profondeur + 1, suivant, trouves, lus);
}

// The folder's place below the project, "/"-separated; none for the project
// folder itself or a folder outside it.
std::optional<std::string> sous_dossier(const fs::path& projet, const fs::path& dossier) {
  const auto p = commun::composantes(projet);
  const auto d = commun::composantes(dossier);
  if (d.size() <= p.size() || !std::equal(p.begin(), p.end(), d.begin())) return std::nullopt;
  std::string texte;
  for (auto it = d.begin() + static_cast<std::ptrdiff_t>(p.size()); it != d.end(); ++it) {
    if (!texte.empty()) texte += '/';
    texte += *it;
  }
  texte = texte::remplacer_invalides(texte);
  std::ranges::replace(texte, '\\', '/');
  if (texte.empty()) return std::nullopt;
  return texte;
}

}  // namespace

bool nom_de_sous_projet(std::string_view nom) {
  if (nom.empty()) return false;
  return parmi(SOUS_PROJETS, texte::minuscules(nom)) || nom_de_date(nom);
}

Entrees entrees(const fs::path& dossier) {
  Entrees sortie;
  auto lues = lire(dossier);
  if (!lues) return sortie;
  // Folders that a session file beside them owns are part of that session.
  std::vector<std::string_view> possedes;
  for (const auto& e : *lues) {
    if (!e.fichier) continue;
    const auto ext = extension(e.nom);
    if (ext == "ptx") possedes.insert(possedes.end(), POSSEDES_PTX.begin(), POSSEDES_PTX.end());
    if (ext == "als") possedes.insert(possedes.end(), POSSEDES_ALS.begin(), POSSEDES_ALS.end());
  }
  for (auto& e : *lues) {
    if (e.dossier) {
      const auto ext = extension(e.nom);
      const std::string nom = nom_fichier(e.nom);
      const bool paquet = ext && parmi(EXTENSIONS_PAQUETS, *ext);
      const bool possede =
          std::ranges::any_of(possedes, [&](std::string_view p) { return texte::egal_sans_casse_ascii(nom, p); });
      if (paquet || possede) {
        sortie.sessions.push_back({e.chemin, taille_dossier(e.chemin)});
      } else {
        sortie.sous_dossiers.push_back(std::move(e.chemin));
      }
    } else if (a_extension_audio(e.nom)) {
      sortie.sons.push_back(std::move(e.chemin));
    }
  }
  std::ranges::sort(sortie.sons, avant);
  std::ranges::sort(sortie.sous_dossiers, avant);
  std::ranges::sort(sortie.sessions, [](const Session& a, const Session& b) {
    if (a.chemin.native() != b.chemin.native()) return avant(a.chemin, b.chemin);
    return a.taille < b.taille;
  });
  return sortie;
}

std::uint64_t taille_dossier(const fs::path& dossier) {
  std::uint64_t total = 0;
  // A list of folders still to walk rather than recursion: no depth limit here.
  std::vector<fs::path> a_voir{dossier};
  while (!a_voir.empty()) {
    const fs::path courant = std::move(a_voir.back());
    a_voir.pop_back();
    DIR* d = ::opendir(courant.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view nom = e->d_name;
      if (nom == "." || nom == "..") continue;
      fs::path chemin = courant / nom;
      struct stat s {};
      if (::lstat(chemin.c_str(), &s) != 0) continue;
      if (S_ISREG(s.st_mode)) {
        total += static_cast<std::uint64_t>(s.st_size);
      } else if (S_ISDIR(s.st_mode)) {
        a_voir.push_back(std::move(chemin));
      }
    }
    ::closedir(d);
  }
  return total;
}

bool contient_des_fichiers(const fs::path& dossier, unsigned profondeur) {
  Lus lus;
  return contient(dossier, profondeur, lus);
}

std::vector<DossierProjet> scanner(const fs::path& racine) {
  std::vector<DossierProjet> trouves;
  Lus lus;
  visiter(racine, 0, std::nullopt, trouves, lus);
  return trouves;
}

void lister_fichiers(const fs::path& projet, const fs::path& dossier, unsigned profondeur,
                     std::vector<FichierListe>& fichiers, std::vector<Session>& sessions) {
  if (profondeur > PROFONDEUR_LUE) return;
  Entrees e = entrees(dossier);
  const auto sous = sous_dossier(projet, dossier);
  for (auto& s : e.sons) fichiers.push_back({std::move(s), sous});
  sessions.insert(sessions.end(), e.sessions.begin(), e.sessions.end());
  for (const auto& s : e.sous_dossiers) lister_fichiers(projet, s, profondeur + 1, fichiers, sessions);
}

}  // namespace vrix::importation
