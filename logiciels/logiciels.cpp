// The music programs the application knows, and the lookups over them.
#include "logiciels/logiciels.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <tuple>

#include "base/texte.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"

namespace vrix::logiciels {


// Builds the search list in priority order, which application() relies on, since it stops at the
// first folder with a match. An unknown home folder drops only the entries built from it. Folders
// are not checked for existence here.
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
  // An empty variable counts as unset, so both cases take the two default folders.
  const std::string_view liste = systeme != nullptr && systeme[0] != '\0' ? systeme : "/usr/local/share:/usr/share";
  // The bound is inclusive so that fin + 1 can end the loop. With "/a:/b", debut goes 0, 3, then
  // 6, past the size of 5. An empty or relative entry is stepped over.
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

// A directory with such a name yields no line, hence no name, just like an unreadable file.
std::optional<std::string> nom_entree_bureau(const fs::path& fichier) {
  std::ifstream f(fichier);
  if (!f) return std::nullopt;
  return nom_entree_bureau(f);
}

// Reads line by line and stops at the first plain "Name" of the main group, even if its value is
// empty. Keys before any group header are skipped.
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
    // The key is compared whole once its trailing blanks are cut, so "Name =" matches while a
    // translated "Name[fr]" does not.
    std::string_view cle(ligne.data(), egal);
    while (!cle.empty() && (cle.back() == ' ' || cle.back() == '\t')) cle.remove_suffix(1);
    if (cle != "Name") continue;
    std::string_view brut = std::string_view(ligne).substr(egal + 1);
    while (!brut.empty() && (brut.front() == ' ' || brut.front() == '\t')) brut.remove_prefix(1);
    std::string valeur;
    for (std::size_t i = 0; i < brut.size(); ++i) {
      // A backslash that ends the line has nothing to escape and is kept as it is.
      if (brut[i] != '\\' || i + 1 == brut.size()) {
        valeur += brut[i];
        continue;
      }
      // The index moves onto the escaped character, so it is not read twice. In "Studio\sOne\\6"
      // the first escape gives a space and the second a single backslash, through the default
      // case.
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

// Prefixes and names are both lowercased before the comparison. An empty prefix would match every
// name.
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
    // A folder that is missing or cannot be opened is passed over, and the search goes on with the
    // next one.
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
      // The greatest path follows the order of its components, not version numbers: "ableton live
      // 9 Suite.app" beats "Ableton Live 12 Suite.app".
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

// Searches the disk again at each call. The result follows the order of LOGICIELS and points to
// its records, not to copies.
std::vector<const Logiciel*> installes() {
  const auto dossiers = dossiers_applications();
  std::vector<const Logiciel*> sortie;
  for (const auto& l : LOGICIELS) {
    if (est_installe(dossiers, l.applications)) sortie.push_back(&l);
  }
  return sortie;
}

// Ranks programs by session count first, and being in the list only breaks ties. Counts of 5 and 2
// pick the first even if only the second is listed; 3 and 3 pick the listed one.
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
  // No known program has a nonzero count, so the first of the list stands in, or null if the list
  // is empty.
  return liste.empty() ? nullptr : liste.front();
}


namespace {

// A path without a stem gives an empty string to clean, not an error.
std::string tige_nettoyee(const fs::path& session) {
  auto t = commun::tige(session);
  return ableton::sans_crochets(t ? texte::remplacer_invalides(*t) : std::string());
}

}  // namespace

// Only the whole word counts: "Beat Lives" passes, "Beat LIVE" does not. An index out of range
// throws through at().
bool hors_live(const std::vector<fs::path>& sessions, std::size_t i) {
  // The words point into the name: it must outlive the loop.
  const std::string tige = tige_nettoyee(sessions.at(i));
  for (const auto& mot : texte::mots(tige)) {
    if (mot == "live") return false;
  }
  return true;
}

std::optional<std::size_t> choisir_session(std::string_view nom_voulu, const std::vector<fs::path>& sessions) {
  // A lone session is taken whatever its name, even one with the word "live" in it.
  if (sessions.size() == 1) return 0;
  std::vector<std::size_t> candidats;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (hors_live(sessions, i)) candidats.push_back(i);
  }
  const std::string voulu = ableton::sans_crochets(nom_voulu);
  if (!voulu.empty()) {
    // Both names are cleaned the same way, so "Set [2024-05-01 101010].als" answers to "Set". The
    // first match wins, and the index returned is one into sessions, not into candidats.
    for (auto i : candidats) {
      if (tige_nettoyee(sessions[i]) == voulu) return i;
    }
  }
  // With no name match, a single remaining candidate is still chosen; several leave the choice
  // open.
  if (candidats.size() == 1) return candidats.front();
  return std::nullopt;
}

}  // namespace vrix::logiciels
