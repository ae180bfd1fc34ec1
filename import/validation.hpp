#pragma once

// Validating the reviewed import plan: each kept batch gets its site project
// (found or created), the sounds the service already holds are skipped, the
// batch's sub-folders are made in the project's file tree, and one upload task
// per remaining sound goes into the queue.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::importation {

struct Comptes {
  std::uint64_t mis = 0;    // tasks added to the queue
  std::uint64_t deja = 0;   // sounds whose content the service already holds
  std::uint64_t crees = 0;  // projects the site created (one found again is not counted)
  bool operator==(const Comptes&) const = default;
};

inline constexpr std::string_view AUCUN_PLAN = "Aucun plan à valider.";
inline constexpr std::string_view AUCUN_LOT = "Aucun dossier retenu.";
inline constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VRIX.";
inline constexpr std::string_view BASE_INJOIGNABLE =
    "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.";
inline constexpr std::string_view PROJET_REFUSE = "Le site a refusé la création du projet.";
inline constexpr std::string_view PROJET_SANS_ID = "Le site n'a pas rendu d'identifiant de projet.";
inline constexpr std::string_view DOSSIER_NON_CREE = "Le dossier « {} » n'a pas pu être créé.";

// The current plan's kept batches turned into queued uploads, for the window
// labelled `fenetre` (the main window is refused). A failure leaves the queue
// as it was; the projects and folders already made stay, and so do the
// projects already written into the plan.
asio::awaitable<Resultat<Comptes>> valider_plan(Appli& app, std::string fenetre);

// The folders of a sub-folder path, top first: split on "/", the blank
// components left out, the others kept as they are (not trimmed).
std::vector<std::string> composantes(std::string_view sous_dossier);

}  // namespace vrix::importation
