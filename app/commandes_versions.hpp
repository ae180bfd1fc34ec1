#pragma once

// The panel's version commands: a file picked here, the versions the site
// keeps of it, and one of them written beside it under a name of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/commandes.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "import/versions.hpp"

namespace vrix::main {

inline constexpr std::string_view TITRE_VERSIONS = "Les versions de quel fichier ?";
inline constexpr std::string_view PAS_DE_VERSIONS = "Ce fichier n'est pas encore sur VRIX : aucune version à montrer.";
inline constexpr std::string_view PAS_ENCORE_SUR_VRIX = "Ce fichier n'est pas encore sur VRIX.";
inline constexpr std::string_view VERSION_DISPARUE = "Cette version n'existe plus sur VRIX.";
inline constexpr std::string_view DEJA_A_COTE = "Cette version est déjà à côté : rien n'est écrasé.";
inline constexpr std::string_view CONNECTE_TOI_VERSION = "Connecte-toi dans la fenêtre VRIX pour récupérer une version.";
// What a session must still have to live when a version is fetched.
inline constexpr std::int64_t MARGE_VERSION = 600;

// The answer of `versions_choisir` for the file at `chemin`: {chemin, nom,
// versions: [{no, quand, taille, courante}]}, dates at `decalage` from UTC.
Valeur versions_en_json(const std::filesystem::path& chemin, const versions::Versions& lues,
                        std::chrono::seconds decalage);

// `versions_choisir`: the picker (on `~/VRIX` when it exists), then the
// picked file's versions; null when the picker is closed without a choice.
asio::awaitable<Resultat<Valeur>> versions_choisir(Contexte& c);
// `version_restaurer` {chemin, no}: the copy's path. Nothing that exists is
// written over, the picked file least of all.
asio::awaitable<Resultat<Valeur>> version_restaurer(Contexte& c);

}  // namespace vrix::main
