#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/client_http.hpp"
#include "service/projets.hpp"

namespace vrix::dossier {

namespace fs = std::filesystem;

// For each path: its remainder under the root, or the whole path as text.
std::vector<std::string> chemins_relatifs(const std::vector<fs::path>& chemins, const fs::path& racine);

// The folder that a relative text names under a project folder. Refuses what
// could leave it: an absolute text, a ".." component, a NUL byte.
std::optional<fs::path> sous_le_projet(const fs::path& projet, std::string_view relatif);

// The field's text; none when it is absent or not a string (or the row is not an object).
std::optional<std::string> champ_texte(const nlohmann::json& ligne, std::string_view cle);

// The search words without ( ) * , . and backslash, which the filter syntax reads.
std::string nettoyer_recherche(std::string_view texte);

// The access of one user-facing operation; copies share the token, which a
// renewal replaces for every request still to come.
struct AccesDossiers {
  std::string base;
  std::string cle;
  std::shared_ptr<Partage<std::string>> jeton;
  std::optional<std::string> utilisateur;
};

inline constexpr std::int64_t MARGE = 120;
inline constexpr std::string_view PAS_DE_RESEAU = "Pas de réseau.";
inline constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VRIX pour voir tes dossiers.";
inline constexpr std::string_view BASE_INJOIGNABLE =
    "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.";
inline constexpr std::string_view SITE_LENT =
    "Le site met trop de temps à répondre. VRIX réessaiera tout seul dans un moment.";

// `libelle` starts the sentence telling what happens once the network is
// back: "Tes dossiers s'afficheront", "Le suivi du site"…
asio::awaitable<Resultat<AccesDossiers>> acces(Appli& app, std::string libelle);
// True when the access now holds a token from the session. Forced (after a
// 401): only a token newer than the one held counts.
asio::awaitable<bool> relever_jeton(Appli& app, const AccesDossiers& acces, bool force);
// One GET, not sent until awaited.
asio::awaitable<main::Issue> envoyer_get(Appli& app, const AccesDossiers& acces, std::string table,
                                         rest::Parametres parametres);
// Renews a token about to expire, repeats once after a 401 with a newer one,
// tells the network state; failures are the user's sentences.
asio::awaitable<Resultat<rest::Lignes>> get_avec_reprise(Appli& app, const AccesDossiers& acces, std::string table,
                                                         rest::Parametres parametres);
asio::awaitable<Resultat<rest::Lignes>> lire_pages(Appli& app, const AccesDossiers& acces, std::string table,
                                                   rest::Parametres parametres);

struct Recherche {
  std::optional<std::string> org{};
  std::optional<std::string> id{};
  std::optional<std::string> q{};
  bool avec_fichiers = false;
};
// At most 1000 projects in one read, the most recently updated first.
asio::awaitable<Resultat<std::vector<activite::ProjetTrouve>>> chercher_projets(Appli& app, const AccesDossiers& acces,
                                                                               Recherche recherche);

}  // namespace vrix::dossier
