#pragma once

// The domain tool: lines the system's locations up with the activities of
// bibliotheque.json, signals them, or removes them all, and sums up what it
// did in one line.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dossiers/arbre_activites.hpp"
#include "plateforme/fournisseur.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::domaine {

namespace fs = std::filesystem;

inline constexpr std::string_view RETIRER = "--retirer";
// The application runs the tool with this one after writing the activities.
inline constexpr std::string_view ACTIVITES = bibliotheque::ARGUMENT_ACTIVITES;
inline constexpr std::string_view SIGNALER = "--signaler";
inline constexpr std::string_view AUCUNE_ACTIVITE = "aucune activité lue";
inline constexpr std::string_view SANS_REPONSE = "le système n'a pas répondu en 60 s";
inline constexpr auto LIMITE = std::chrono::seconds(60);

struct Activite {
  std::string org;
  std::string nom;
  bool operator==(const Activite&) const = default;
};

// The activities of `conteneur`/bibliotheque.json in file order; empty when
// there is no container, no readable file, or an entry without a text `org`
// or `nom`.
std::vector<Activite> voulus(const std::optional<fs::path>& conteneur);

// The line to print and the exit status.
struct Issue {
  std::string ligne;
  int statut = 0;
  bool operator==(const Issue&) const = default;
};

// One run. `arguments` holds every argument, the program's path included.
// The requests go one at a time; when the system has not finished within 60 s
// of `horloge`, the run gives up on it (what it asked is not undone).
Issue executer(plateforme::Domaines& domaines, const std::optional<fs::path>& conteneur,
               const std::vector<std::string>& arguments, plateforme::Horloge& horloge);

}  // namespace vrix::domaine
