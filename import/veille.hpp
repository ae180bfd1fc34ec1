#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::veille {

namespace fs = std::filesystem;

// One watched folder.
struct Veille {
  std::string id;
  std::string dossier;
  std::string projet;
  std::string projet_titre;
  bool pour_import = false;

  bool operator==(const Veille&) const = default;
};

// The watched folders and the files already seen; registered empty at start-up.
struct Veilles {
  std::vector<Veille> veilles;
  std::set<std::string> vus;
};

// What veilles.json holds.
struct SurDisque {
  std::vector<Veille> veilles;
  std::vector<std::string> vus;
};

// veilles.json in the data folder; none without one.
std::optional<fs::path> chemin_veilles(Appli& app);

// The whole file or nothing: both members present, a repeated key, a missing
// or ill-typed field of a watch or text after the object refuse it.
std::optional<SurDisque> lire_sur_disque(std::string_view texte);

inline constexpr std::string_view EVENEMENT_VEILLES = "veilles-changees";

// A copy of the watches, in the order they were added.
std::vector<Veille> lister(Appli& app);

// Records a watch on an existing folder that neither is nor holds nor lies in
// one already watched, saves, and gives it back; the refusal otherwise, with
// nothing changed. Emits nothing: its callers do.
Resultat<Veille> ajouter(Appli& app, const fs::path& dossier, std::string projet, std::string projet_titre,
                         bool pour_import);

// Removes the watches of that id (none is no error), saves and emits.
void cesser(Appli& app, std::string_view id);

// Writes veilles.json from the state; a failed write waits for the next one.
void enregistrer(Appli& app);

// Sends the list to every window; false when the sending failed.
bool emettre(Appli& app, std::string_view evenement, const std::vector<Veille>& veilles);

// A sound file no filter of the watched folders leaves out.
bool a_prendre(const fs::path& chemin);

// {"id", "dossier", "projet", "projet_titre", "pour_import"}, in that order.
nlohmann::ordered_json en_json(const Veille& v);

}  // namespace vrix::veille
