#pragma once

// The direct engine's four requests to the site's deposit routes, how their
// answers are read and how a refusal becomes a French message. Every request
// passes the gate of depot_porte.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/client_http.hpp"

namespace vrix {
class Appli;
}

namespace vrix::depot {

// What every request of one upload needs.
struct Contexte {
  std::string site{};                     // the site's origin, from the settings
  main::ClientHttp* client = nullptr;     // the shared HTTP client
  std::string jeton{};                    // the access token of this upload's session
  std::string projet{};                   // the site project's UUID
  Appli* app = nullptr;                   // whose blocking pool reads and digests the file
};

// The file being sent; the fields bear the JSON keys they are sent under.
struct Fichier {
  std::filesystem::path chemin{};  // never sent
  std::string nom{};
  std::uint64_t octets = 0;
  std::string sha256{};  // 64 lower-case hexadecimal characters
  std::string nature{};  // "session", "piste", "visuel" or "autre"
  std::optional<std::string> fileId{};     // a new version of this site file
  std::optional<std::string> dossierId{};  // the site folder it goes into
  std::optional<std::uint64_t> modifieLe{};  // whole seconds since 1970
  bool plusieursPlaces = false;  // the same name and size lie elsewhere in the project
};

// An answer as read: its status and its body as JSON (a body that is not JSON
// becomes {"texte": <summary>}).
struct Reponse {
  std::uint16_t statut = 0;
  nlohmann::json corps{};
};

// The answers of /init.
struct Deja {  // the site already holds this content
  nlohmann::json reponse{};
  bool operator==(const Deja&) const = default;
};
struct Simple {  // send it whole with envoi_simple
  bool operator==(const Simple&) const = default;
};
struct Morceaux {  // a parted upload is open
  std::string envoiId{};
  std::uint64_t tailleMorceau = 0;
  std::uint64_t morceauxTotal = 0;
  std::uint64_t recu = 0;
  std::vector<std::uint64_t> morceaux{};  // parts the site already holds, from 1
  bool operator==(const Morceaux&) const = default;
};
using Ouverture = std::variant<Deja, Simple, Morceaux>;

// The answers of /fin.
struct Complet {
  nlohmann::json reponse{};
  bool operator==(const Complet&) const = default;
};
struct Manquants {
  std::vector<std::uint64_t> numeros{};
  bool operator==(const Manquants&) const = default;
};
using Fin = std::variant<Complet, Manquants>;

inline constexpr std::uint64_t TAILLE_MORCEAU_DEFAUT = 8ull << 20;
inline constexpr std::uint64_t TAILLE_MORCEAU_MAX = 64ull << 20;

// A project identifier that is not a UUID would put the token on another
// route of the site: nothing is sent. It begins like the 403 refusal, so the
// attempts stop at once.
inline constexpr std::string_view PROJET_INVALIDE = "Ce projet ne t'est pas ouvert : identifiant de projet invalide.";
// A part size the site asks for outside 1 byte to 64 MiB ({}: that size).
inline constexpr std::string_view MORCEAUX_REFUSES = "Le site demande des morceaux de {} octets : refusé.";

asio::awaitable<Resultat<Ouverture>> ouvrir_envoi(const Contexte& c, const Fichier& f);
asio::awaitable<Resultat<nlohmann::json>> envoi_simple(const Contexte& c, const Fichier& f, std::string octets);
asio::awaitable<Resultat<void>> envoyer_morceau(const Contexte& c, const std::string& envoiId, std::uint64_t n,
                                                std::string octets);
asio::awaitable<Resultat<Fin>> finir_envoi(const Contexte& c, const std::string& envoiId);

// The headers of the single POST, in the order they are sent.
main::Entetes entetes_envoi_simple(const Contexte& c, const Fichier& f);
// The JSON body of /init.
nlohmann::json corps_init(const Fichier& f);

// A 2xx answer of /init, read in order.
Resultat<Ouverture> lire_ouverture(const nlohmann::json& reponse);

// Reads the outcome of one request.
Resultat<Reponse> envoyer_requete(main::Issue issue);
// The delay a 503 asks for, from 1 to 120 s (10 when unreadable); none for
// another status.
std::optional<std::uint64_t> delai_retry_after(long statut, const std::optional<std::string>& entete);
// What a body that is not JSON is shown as.
std::string resumer_reponse(std::string_view texte);
// The French message of a refusal.
std::string lire_refus(std::uint16_t statut, const nlohmann::json& corps);

// A JSON value that is a non-negative integer.
std::optional<std::uint64_t> entier_positif(const nlohmann::json& valeur);
// An unsigned decimal integer, a leading "+" allowed; none on anything else or an overflow.
std::optional<std::uint64_t> entier_decimal(std::string_view texte);

}  // namespace vrix::depot
