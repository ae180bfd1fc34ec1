#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/resultat.hpp"
#include "plateforme/horloge.hpp"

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

// A file noticed in a watched folder and not yet judged complete.
struct Candidat {
  std::optional<std::uint64_t> taille{};  // none until a pass measures it
  plateforme::Horloge::instant_t depuis{};  // noticed, then its size last seen changing
};

// Behind a lock of its own, so that measuring files never holds the list's.
struct Candidats {
  std::map<std::string, Candidat> fichiers;
};

// The key of a handled file: its path for an import watch; path, size and
// modification time for a plain watch, so that a rewrite comes back.
std::string cle_vue(const Veille& v, const std::string& chemin, std::uint64_t taille, std::uint64_t modifie);

// What veilles.json holds.
struct SurDisque {
  std::vector<Veille> veilles;
  std::vector<std::string> vus;
};

// veilles.json's bytes: "veilles" then "vus", two spaces of indentation.
std::string texte_sur_disque(const SurDisque& d);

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

// Every sound file already in the folder becomes a candidate, unless it is one.
void noter_existants(Appli& app, const std::string& dossier);

// One detection pass: candidates whose size held for 3 whole seconds become
// upload tasks awaiting approval (plain watch) or entries of the import plan
// (import watch), each file once.
void reperer(Appli& app);

inline constexpr std::chrono::milliseconds ATTENTE_EVENEMENTS{300};
inline constexpr std::chrono::milliseconds ECART_PASSES{1500};
inline constexpr std::chrono::seconds REPOS_FICHIER{3};

struct OptionsFil {
  // Runs each wait for events; false when the application stops, which ends
  // the thread. Waits stand outside the thread's round this way.
  std::function<bool(const std::function<void()>&)> hors_tour{};
};

// The watch thread: follows the watched folders as the list changes and runs
// a detection pass at most every 1.5 s. Returns when the notifier cannot be
// made, or when `hors_tour` says to stop.
void fil(Appli& app, OptionsFil options = {});

}  // namespace vrix::veille
