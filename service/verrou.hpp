#pragma once

// What the open-project lock shares with the uploads and the session folders:
// local time, the projects whose lock another computer holds, and this
// computer's name as the others see it.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "noyau/appli.hpp"
#include "plateforme/ordinateur.hpp"

namespace vrix::verrou {

// The computer's offset from UTC at the application clock's present moment,
// east positive; none when the system cannot give local time.
std::optional<std::chrono::seconds> decalage_local(Appli& app);

// Projects open here whose lock another computer holds: their saves go up as
// copies. Never written to disk.
inline Partage<std::set<std::string>> VERROUS_PERDUS{std::set<std::string>{}};

bool est_perdu(const std::string& projet);
void noter_perdu(const std::string& projet, bool perdu);

// A computer's name without its owner's: "MacBook Pro de l'équipe" gives
// "MacBook Pro", "Atelier's Mac mini" gives "Mac mini", blanks give "Mac".
std::string sans_proprietaire(std::string_view nom);
// Where this computer's name is read: the system until another source is set.
void poser_ordinateur(Appli& app, std::shared_ptr<plateforme::Ordinateur> ordinateur);
// This computer's name, through `sans_proprietaire`. Blocks: the system is asked.
std::string nom_de_l_ordinateur(Appli& app);

}  // namespace vrix::verrou
