#pragma once

// Project folders the mirror put on the site while they lay outside the
// library: each moves to its place in "~/VRIX" once no music program holds
// it, is linked, loses its old copies to the Trash and goes up, sets first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

// Every regular file at any depth, in walk order; links are not followed,
// entries that cannot be read are skipped.
std::vector<fs::path> fichiers_du_dossier(const fs::path& dossier);

// A file of the walk with its size and whole-second time, read as it was
// listed; none when that look failed.
struct FichierVu {
  struct Details {
    std::uint64_t taille = 0;
    std::uint64_t modifie = 0;
    bool operator==(const Details&) const = default;
  };
  fs::path chemin;
  std::optional<Details> details;
};
// The same walk as `fichiers_du_dossier`, each file looked at once on the way.
std::vector<FichierVu> fichiers_vus(const fs::path& dossier);

struct Ordre {
  std::vector<fs::path> premiers;
  std::vector<fs::path> reste;
  bool operator==(const Ordre&) const = default;
};
// The upload order: files at the top and Live sets first, anything under a
// "Backup" folder last.
Ordre sets_d_abord(const fs::path& dossier, std::vector<fs::path> fichiers);

// Whether a folder may go to the Trash to make room: absent, or holding
// nothing but ".DS_Store". Anything else, a folder that cannot be listed
// included, is taken.
bool place_libre(const fs::path& cible);

// The library place of a project: root / activity / place… / folder name.
asio::awaitable<Resultat<fs::path>> place_dans_activite(Appli& app, std::string org, std::string projet);
asio::awaitable<Resultat<fs::path>> place_du_projet(Appli& app, std::string projet);

// The follow thread of an opened project lives above the library: `app/`
// installs it at start-up. Nothing installed: no project is followed.
using LancerSuivi = std::function<void(Appli&, std::string projet, fs::path dossier)>;
void installer_suivi(Appli& app, LancerSuivi lancer);
void lancer_suivi(Appli& app, std::string projet, fs::path dossier);

// Uploads the folder's files, sets and top-level files first, then follows it.
asio::awaitable<void> monter_le_dossier(Appli& app, std::string projet, fs::path dossier);

// One round over "integrer.json"; the launch table repeats it every minute.
asio::awaitable<void> integrer(Appli& app);

}  // namespace vrix::bibliotheque
