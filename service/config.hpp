#pragma once

// The service project's public key, discovered at run time for the session's
// project reference and kept in memory and in config.json.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/cle.hpp"

namespace vrix {
class Appli;
}

namespace vrix::config {

inline constexpr std::string_view NOM_FICHIER = "config.json";
inline constexpr std::string_view ROUTE = "/api/config-bureau";
inline constexpr std::string_view PAGE_CONNEXION = "/login";
inline constexpr std::string_view LIGNE_ROUTE = "configuration obtenue par /api/config-bureau";
inline constexpr std::string_view LIGNE_REPLI =
    "configuration obtenue par le repli (lecture du bundle) : la route n'a pas répondu";
inline constexpr std::string_view ERREUR =
    "VRIX n'a pas pu obtenir la configuration publique du site. Vérifie ta connexion, puis réessaie.";

// The key for `reference`: from memory, config.json, the route, then the
// login page's script chunks. The only error is ERREUR.
asio::awaitable<Resultat<std::string>> cle_publique(Appli& app, std::string reference);

// Forgets the remembered key, in memory and on disk (a failed deletion is ignored).
void oublier(Appli& app);

// config.json in the data folder (created when missing).
std::optional<std::filesystem::path> chemin(Appli& app);

// config.json's bytes: compact, "reference" then "cle".
std::string ecrire_gardee(const CleGardee& gardee);
// Both keys required, a repeated key refused, [reference, cle] accepted.
std::optional<CleGardee> lire_gardee(std::string_view texte);

// The key a body of the route gives: "anonKey", or "anon_key" only when
// "anonKey" is absent; none unless it is the key of `reference`.
std::optional<std::string> cle_de_route(std::string_view corps, std::string_view reference);

// Script chunk paths named in a page, in order of first appearance.
std::vector<std::string> morceaux_du_site(std::string_view page);
// The first public key of `reference` in a text.
std::optional<std::string> trouver_cle_anon(std::string_view texte, std::string_view reference);
// The candidate's payload says role "anon" and ref `reference`.
bool est_cle_anon(std::string_view candidat, std::string_view reference);

}  // namespace vrix::config
