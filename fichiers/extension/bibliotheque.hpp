#pragma once

// The upper levels of a location: sections, place folders and projects, from
// the bibliotheque.json the application leaves in the shared container.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fichiers/extension/element.hpp"

namespace vrix::extension {

inline constexpr std::string_view NOM_BIBLIOTHEQUE = "bibliotheque.json";

inline constexpr std::array<std::string_view, 6> RUBRIQUES = {"En cours", "Sortis", "Idées", "Visuels", "Concerts", "Live"};

struct ProjetB {
  std::string id;
  std::string titre;
  std::vector<std::string> place;
  std::optional<std::string> lien;
  std::optional<std::string> modifie;
};

struct ActiviteB {
  std::string org;
  std::string nom;
  bool studio = false;
  std::vector<ProjetB> projets;
};

struct Biblio {
  std::vector<ActiviteB> activites;
};

// Strict: a missing required member or a wrong type anywhere makes the whole file unusable.
std::optional<Biblio> lire_biblio(std::string_view octets);

// The activity of `org`, from the file read afresh; none without a usable
// file. Both this and `arbre` (through `gardes`) read files: blocking pool.
std::optional<ActiviteB> activite(Appli& app, std::string_view org);

// Folder items, parents before children, then project items in file order.
std::vector<Element> arbre(Appli& app, const ActiviteB& activite);

// At most one item per name, compared without case or accent form: the one
// changed last wins, an equal date keeps the first; order kept.
std::vector<Element> un_par_nom(const std::vector<Element>& elements);

}  // namespace vrix::extension
