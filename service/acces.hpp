#pragma once

// Reads of the service's tables and calls of its remote procedures over its
// REST interface, with the project's public key and the user's token.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/client_http.hpp"
#include "service/session.hpp"

namespace vrix {
class Appli;
}

namespace vrix::rest {

// Query parameters, sent form-encoded in this order.
using Parametres = std::vector<std::pair<std::string, std::string>>;
using Lignes = std::vector<nlohmann::json>;

inline constexpr std::size_t TAILLE_PAGE = 1000;
inline constexpr std::size_t LONGUEUR_EXTRAIT = 300;

// "in.(a,b)": identifiers as they are, any other value double-quoted with its
// '"' and '\' escaped, so that a ',' or ')' in it stays inside the value.
std::string liste_in(std::span<const std::string> valeurs);

// The first 300 characters of a body, invalid UTF-8 replaced.
std::string extrait(std::string_view corps);

// `base` + "/" + `chemin`, then "?" and the parameters when there are any.
std::string adresse(std::string_view base, std::string_view chemin, const Parametres& parametres);

// "apikey" and "Authorization: Bearer …".
main::Entetes entetes(std::string_view cle, std::string_view jeton);

using LecturePage = std::function<asio::awaitable<Resultat<Lignes>>(Parametres)>;
// Every row, page after page ordered by id; a failed page fails the whole read.
asio::awaitable<Resultat<Lignes>> lire_pages(LecturePage page, Parametres parametres);

}  // namespace vrix::rest

namespace vrix::miroir {

// One operation's access, built again for the next one.
struct Acces {
  std::string base;
  std::string cle;
  std::string jeton;
  std::uint64_t expire = 0;  // seconds since 1970
};

inline constexpr std::int64_t MARGE_ACCES = 300;
inline constexpr std::string_view SESSION_EXPIREE = "session expirée : reconnecte-toi dans la fenêtre VRIX";

asio::awaitable<Resultat<Acces>> acces(Appli& app);
// What `rpc` makes of an array answer.
enum class Tableau {
  premier,  // its first element (none for an empty array: the array itself)
  entier,   // the array as it came, for procedures that answer lists of rows
};
// Its first element when the answer is a non-empty array, unless asked to
// keep it whole; null for an empty or unreadable body.
asio::awaitable<Resultat<nlohmann::json>> rpc(Appli& app, const Acces& acces, std::string nom, nlohmann::json corps,
                                              Tableau tableau = Tableau::premier);
asio::awaitable<Resultat<rest::Lignes>> lire_table(Appli& app, const Acces& acces, std::string table,
                                                   rest::Parametres parametres);
asio::awaitable<Resultat<rest::Lignes>> lire_pages(Appli& app, const Acces& acces, std::string table,
                                                   rest::Parametres parametres);

// A files folder in a site project (at its top without a parent); answers its id.
asio::awaitable<Resultat<std::string>> creer_dossier_fichiers(Appli& app, const Acces& acces, std::string projet,
                                                              std::string nom, std::optional<std::string> parent);

// A project on the site, through the site's own route, with a token the
// caller already obtained; answers its id. A project that already exists is
// refused with a sentence.
asio::awaitable<Resultat<std::string>> creer_projet(Appli& app, const session::Session& session, std::string titre,
                                                    std::string org);

}  // namespace vrix::miroir
