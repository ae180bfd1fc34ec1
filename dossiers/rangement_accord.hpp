#pragma once

// The arrangement as the user meets it: plans turned into proposals, asked
// once per new list, carried out only after "Ranger"; the start-up pass once
// per version; the command file that undoes, announces or tries.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::rangement {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_COMMANDE = "rangement-commande.txt";
inline constexpr std::string_view NOM_VERSION = "rangement-version.txt";
inline constexpr std::string_view NOM_PROPOSEE = "rangement-proposee.txt";
inline constexpr int TOURS_MAX = 288;
inline constexpr std::chrono::seconds ENTRE_DEUX_TOURS{300};
inline constexpr std::size_t LIGNES_MONTREES = 12;

using Deplacements = std::vector<std::pair<fs::path, fs::path>>;

// The start-up task: the command file, a pass, then the retry loop.
asio::awaitable<void> commande(Appli& app);
// One proposal pass over every followed folder, once per version.
asio::awaitable<void> passe(Appli& app);
// Retries the pass every five minutes until the version marker is written.
asio::awaitable<void> boucle_version(Appli& app);
// Plans and proposes; the engine's error unchanged.
asio::awaitable<std::optional<std::string>> proposer(Appli& app, std::string org, fs::path racine);
// Shows the list and carries out the moves once accepted.
asio::awaitable<void> demander_accord(Appli& app, std::string texte, Deplacements deplacements);

// The dialog's message for this proposal text of `n` moves.
std::string message_accord(std::string_view texte, std::size_t n);
// Blocking: true only when "Ranger" was chosen.
bool dialogue_accord(Appli& app, const std::string& message);
// A command file's words as the table reads them.
struct Commande {
  enum class Genre { Annuler, Annoncer, Essai, Inconnue };
  Genre genre = Genre::Inconnue;
  std::string argument{};  // the number as written, or the project id; else the whole text trimmed
};
Commande lire_commande(std::string_view texte);

// The mirror's pass and daily check reach the arrangement through this.
void installer_dans_le_miroir(Appli& app);

}  // namespace vrix::rangement
