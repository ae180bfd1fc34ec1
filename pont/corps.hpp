#pragma once

// What the routes that queue files read of their body, and the folder picker
// they show.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::pont {

inline constexpr std::string_view TEXTE_CORPS_ILLISIBLE = "Corps illisible.";
inline constexpr std::string_view TEXTE_PROJET_REQUIS = "projet : l'identifiant du projet.";

struct CorpsLu {
  std::optional<std::string> projet;
  std::string titre;
  bool operator==(const CorpsLu&) const = default;
};

// An empty body reads as an empty object; the error is the 400's text.
Resultat<CorpsLu> lire_corps(std::string_view corps, bool projet_requis);

// The folder the user picks, or none when the picker closes without one. The
// picker waits on a blocking thread, not on the runtime.
asio::awaitable<std::optional<std::filesystem::path>> choisir_dossier(Appli& app, std::string invite);

}  // namespace vrix::pont
