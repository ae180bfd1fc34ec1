#pragma once

// The layering check: a file never includes a folder of a higher layer. The
// subsystem folders are layers of their own, in the order they are built, so
// they never include one another in a cycle either.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix::couches {

namespace fs = std::filesystem;

// Rank of a layer folder (base/ lowest, app/ highest, the subsystem folders
// between service/ and app/ in the order they are built); none for a folder
// outside the table (tests/, generated headers...), whose includes are not
// checked.
std::optional<int> rang(std::string_view dossier);

struct Inclusion {
  int ligne = 0;
  std::string cible;  // as written between the quotes
};

// The quoted includes of a source text: those of comments, strings and raw
// strings are not includes.
std::vector<Inclusion> inclusions(std::string_view texte);

struct Arete {
  std::string de;
  std::string vers;
  int nombre = 0;           // includes from one folder to the other
  std::string exemple;      // the first of them: "fichier:ligne inclut cible"
  bool vers_le_haut = false;
};

struct Analyse {
  std::vector<std::string> violations;  // French lines, as printed
  std::vector<Arete> aretes;            // one per pair of distinct layer folders
  std::vector<std::string> presents;    // layer folders found under the root
  int fichiers = 0;                     // files read
};

// Reads every .cpp and .hpp under the layer folders of `racine`. Throws when
// a file cannot be read.
Analyse analyser(const fs::path& racine);

// The folder include graph in Graphviz form, higher layers drawn on top.
std::string en_dot(const Analyse& analyse);

}  // namespace vrix::couches
