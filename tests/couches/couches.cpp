#include "tests/couches/couches.hpp"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <stdexcept>

namespace vrix::couches {

namespace {

// Lowest first; the subsystem folders in the order they are built, each on
// its own rank, so a folder may include only those built before it.
struct Couche {
  std::string dossier;
  int rang;
};
const std::vector<Couche>& table() {
  static const std::vector<Couche> t = {
      {"base", 0},      {"plateforme", 1}, {"noyau", 2},    {"service", 3},    {"pont", 4},
      {"envois", 5},    {"miroir", 6},     {"dossiers", 7}, {"activites", 8},  {"import", 9},
      {"logiciels", 10}, {"fichiers", 11}, {"app", 12},
  };
  return t;
}
constexpr int PREMIER_SOUS_SYSTEME = 4;
constexpr int DERNIER_SOUS_SYSTEME = 11;

bool sous_systeme(int i) { return table()[i].rang >= PREMIER_SOUS_SYSTEME && table()[i].rang <= DERNIER_SOUS_SYSTEME; }

int indice(std::string_view dossier) {
  const auto& t = table();
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].dossier == dossier) return static_cast<int>(i);
  return -1;
}

bool car_identifiant(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool blanc(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string premier_composant(const std::string& chemin) {
  auto barre = chemin.find('/');
  return barre == std::string::npos ? std::string() : chemin.substr(0, barre);
}

// The folder an include names: quoted includes are searched from the
// including file's folder first, so "./" and "../" are resolved from there;
// a name with no folder (a neighbour, a generated header) names none.
std::string dossier_cible(const std::string& fichier, const std::string& cible) {
  if (cible.starts_with("./") || cible.starts_with("../")) {
    auto resolu = (fs::path(fichier).parent_path() / cible).lexically_normal().generic_string();
    return resolu.starts_with("..") ? std::string() : premier_composant(resolu);
  }
  return premier_composant(cible);
}

std::string lire(const fs::path& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::string texte(fs::file_size(chemin), '\0');
  if (!f.read(texte.data(), static_cast<std::streamsize>(texte.size())))
    throw std::runtime_error("impossible de lire " + chemin.string());
  return texte;
}

// The layer folders, lowest first.
const std::vector<std::string>& dossiers() {
  static const std::vector<std::string> d = [] {
    std::vector<std::string> v;
    for (const auto& c : table()) v.push_back(c.dossier);
    return v;
  }();
  return d;
}

using Graphe = std::vector<std::vector<int>>;

// Breadth-first from `depart`: the parent of each folder reached (-1 when
// not reached), `depart` itself reached only through a cycle.
std::vector<int> parcourir(int depart, const Graphe& suivants) {
  std::vector<int> parent(suivants.size(), -1);
  std::deque<int> file = {depart};
  while (!file.empty()) {
    const int u = file.front();
    file.pop_front();
    for (int v : suivants[u]) {
      if (parent[v] >= 0) continue;
      parent[v] = u;
      file.push_back(v);
    }
  }
  return parent;
}

}  // namespace

std::optional<int> rang(std::string_view dossier) {
  int i = indice(dossier);
  if (i < 0) return std::nullopt;
  return table()[i].rang;
}

std::vector<Inclusion> inclusions(std::string_view t) {
  std::vector<Inclusion> trouvees;
  const std::size_t n = t.size();
  std::size_t i = 0;
  int ligne = 1;
  bool debut = true;  // nothing but blanks and comments since the line began
  auto compter = [&](std::size_t de, std::size_t a) {
    ligne += static_cast<int>(std::count(t.begin() + de, t.begin() + a, '\n'));
  };
  while (i < n) {
    const char c = t[i];
    if (c == '\n') {
      ++ligne;
      debut = true;
      ++i;
    } else if (blanc(c)) {
      ++i;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      // A backslash at the end carries a line comment onto the next line.
      while (i < n && t[i] != '\n') {
        if (t[i] == '\\' && i + 1 < n && t[i + 1] == '\n') {
          ++ligne;
          ++i;
        }
        ++i;
      }
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      auto fin = t.find("*/", i + 2);
      fin = fin == std::string_view::npos ? n : fin + 2;
      compter(i, fin);
      i = fin;  // a comment is a blank: a directive may still follow
    } else if (c == '#' && debut) {
      debut = false;
      std::size_t j = i + 1;
      while (j < n && blanc(t[j])) ++j;
      std::size_t k = j;
      while (k < n && car_identifiant(t[k])) ++k;
      i = k;
      if (t.substr(j, k - j) != "include") continue;
      while (k < n && blanc(t[k])) ++k;
      if (k >= n || t[k] != '"') continue;
      auto fin = t.find_first_of("\"\n", k + 1);
      if (fin == std::string_view::npos || t[fin] != '"') continue;
      trouvees.push_back({ligne, std::string(t.substr(k + 1, fin - k - 1))});
      i = fin + 1;
    } else if (c == '"') {
      debut = false;
      std::size_t d = i;
      while (d > 0 && car_identifiant(t[d - 1])) --d;
      const auto prefixe = t.substr(d, i - d);
      const bool brute = prefixe == "R" || prefixe == "u8R" || prefixe == "uR" || prefixe == "UR" || prefixe == "LR";
      const auto parenthese = brute ? t.find('(', i + 1) : std::string_view::npos;
      if (parenthese != std::string_view::npos) {
        const std::string fin_brute = ")" + std::string(t.substr(i + 1, parenthese - i - 1)) + "\"";
        auto fin = t.find(fin_brute, parenthese + 1);
        fin = fin == std::string_view::npos ? n : fin + fin_brute.size();
        compter(i, fin);
        i = fin;
        continue;
      }
      // An ordinary string ends at its closing quote, or at the line's end.
      ++i;
      while (i < n && t[i] != '"' && t[i] != '\n') i += (t[i] == '\\' && i + 1 < n && t[i + 1] != '\n') ? 2 : 1;
      if (i < n && t[i] == '"') ++i;
    } else if (c == '\'' && !(i > 0 && car_identifiant(t[i - 1]))) {
      // A quote after a digit or a letter is a digit separator or a prefix's end.
      debut = false;
      ++i;
      while (i < n && t[i] != '\'' && t[i] != '\n') i += (t[i] == '\\' && i + 1 < n && t[i + 1] != '\n') ? 2 : 1;
      if (i < n && t[i] == '\'') ++i;
    } else {
      debut = false;
      ++i;
    }
  }
  return trouvees;
}

Analyse analyser(const fs::path& racine) {
  Analyse analyse;
  std::vector<std::pair<std::string, fs::path>> fichiers;
  for (const auto& dossier : dossiers()) {
    const auto chemin = racine / dossier;
    if (!fs::is_directory(chemin)) continue;
    analyse.presents.push_back(dossier);
    for (const auto& entree : fs::recursive_directory_iterator(chemin)) {
      const auto ext = entree.path().extension();
      if (!entree.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      fichiers.emplace_back(entree.path().lexically_relative(racine).generic_string(), entree.path());
    }
  }
  // A wrong root would otherwise pass with nothing checked.
  if (analyse.presents.empty()) throw std::runtime_error("aucun dossier de couche sous " + racine.string());
  std::sort(fichiers.begin(), fichiers.end());
  analyse.fichiers = static_cast<int>(fichiers.size());

  std::map<std::pair<int, int>, Arete> aretes;
  for (const auto& [relatif, chemin] : fichiers) {
    const int de = indice(premier_composant(relatif));
    for (const auto& inc : inclusions(lire(chemin))) {
      const int vers = indice(dossier_cible(relatif, inc.cible));
      if (vers < 0 || vers == de) continue;
      const std::string lieu = relatif + ":" + std::to_string(inc.ligne) + " inclut " + inc.cible;
      auto& a = aretes[{de, vers}];
      if (a.nombre++ == 0) {
        a.de = table()[de].dossier;
        a.vers = table()[vers].dossier;
        a.exemple = lieu;
      }
      if (table()[vers].rang > table()[de].rang) {
        a.vers_le_haut = true;
        analyse.violations.push_back("couches : " + lieu + " (couche plus haute)");
      }
    }
  }

  // One cycle named per knot of subsystem folders (folders that reach one
  // another), the shortest through its earliest-built folder. Every cycle
  // holds an include going up, reported above as well: the cycle shows the
  // whole loop that a move must break.
  const int n = static_cast<int>(table().size());
  Graphe suivants(n);
  for (const auto& [cle, a] : aretes)
    if (sous_systeme(cle.first) && sous_systeme(cle.second))
      suivants[cle.first].push_back(cle.second);
  std::vector<std::vector<int>> parents;
  for (int u = 0; u < n; ++u) parents.push_back(parcourir(u, suivants));
  std::vector<bool> noue(n, false);
  for (int s = 0; s < n; ++s) {
    if (noue[s] || parents[s][s] < 0) continue;
    for (int u = 0; u < n; ++u) noue[u] = noue[u] || (parents[s][u] >= 0 && parents[u][s] >= 0);
    std::vector<int> cycle = {s};
    for (int w = parents[s][s]; w != s; w = parents[s][w]) cycle.push_back(w);
    cycle.push_back(s);
    std::reverse(cycle.begin(), cycle.end());
    std::string texte = "couches : cycle : " + table()[s].dossier;
    std::string exemples;
    for (std::size_t k = 1; k < cycle.size(); ++k) {
      texte += " -> " + table()[cycle[k]].dossier;
      exemples += "\n  " + aretes.at({cycle[k - 1], cycle[k]}).exemple;
    }
    analyse.violations.push_back(texte + exemples);
  }

  for (auto& [cle, a] : aretes) analyse.aretes.push_back(std::move(a));
  return analyse;
}

std::string en_dot(const Analyse& analyse) {
  std::string dot = "digraph couches {\n  node [shape=box];\n";
  for (const auto& d : analyse.presents) dot += "  \"" + d + "\";\n";
  for (const auto& a : analyse.aretes) {
    dot += "  \"" + a.de + "\" -> \"" + a.vers + "\" [label=\"" + std::to_string(a.nombre) + "\"";
    // An edge going up is drawn red and left out of the ranking, so the
    // layers stay in place and the faulty arrow stands out.
    if (a.vers_le_haut) dot += ", color=red, fontcolor=red, constraint=false";
    dot += "];\n";
  }
  return dot + "}\n";
}

}  // namespace vrix::couches
