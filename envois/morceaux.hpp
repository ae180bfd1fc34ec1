#pragma once

// The queue's multipart upload: the site's route /api/depot-morceaux opens
// it, says which parts it holds, signs part addresses and closes it; the
// parts go straight to the store. The open upload is kept in the task so that
// a later attempt, even after a restart, resumes it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "envois/file.hpp"
#include "envois/issue.hpp"
#include "service/client_http.hpp"
#include "service/session.hpp"

namespace vrix::envois {

inline constexpr std::string_view ROUTE_MORCEAUX = "/api/depot-morceaux";
inline constexpr std::uint64_t TAILLE_MORCEAU_DEFAUT = 8ull << 20;
inline constexpr std::uint64_t TAILLE_MORCEAU_MAX = 64ull << 20;
inline constexpr std::size_t NUMEROS_PAR_DEMANDE = 8;

// Sends one request of the queue and reports its outcome to the network
// state; a request that got no answer ends the attempt.
asio::awaitable<Etape<main::Reponse>> demander(Appli& app, main::Requete requete);
// The body read as JSON, or the reader's error text.
std::expected<nlohmann::json, std::string> lire_json(std::string_view corps);
// The body of a refusal as the messages show it (an unreadable body counts as empty).
std::string resume(const main::Reponse& reponse);

// One request to the route: the answer of a 2xx as JSON, or the issue. The
// status of the answer goes to `statut` when one came.
asio::awaitable<Etape<nlohmann::json>> demander_morceaux(Appli& app, std::string adresse,
                                                         const session::Session& session, nlohmann::json corps,
                                                         long* statut = nullptr);

// The string at `cle` of an answer, or AReprendre naming the key.
Etape<std::string> texte_requis(const nlohmann::json& reponse, std::string_view cle);

// The parts of a file of `taille` bytes cut every `morceau` bytes.
std::uint64_t nombre_morceaux(std::uint64_t taille, std::uint64_t morceau);

// Where part `numero` (from 1) lies in the file: none for part 0, a size of
// 0, or a part that starts at or past the end.
struct Plage {
  std::uint64_t depuis = 0;
  std::uint64_t longueur = 0;
  bool operator==(const Plage&) const = default;
};
std::optional<Plage> plage_du_morceau(std::uint64_t numero, std::uint64_t morceau, std::uint64_t taille);

// What a "recus" answer says the store holds: part number → bytes, for the
// elements whose two members are non-negative integers, a later mention winning.
std::map<std::uint64_t, std::uint64_t> lire_recus(const nlohmann::json& reponse);

// The whole multipart upload of the task's file, of size `taille` and
// modification time `modifie` (seconds) as the attempt read them: the storage
// path of the completed content, or the attempt's issue.
asio::awaitable<Etape<std::string>> envoyer_en_morceaux(Appli& app, Tache tache, session::Session session,
                                                        std::filesystem::path chemin, std::uint64_t taille,
                                                        std::uint64_t modifie);

}  // namespace vrix::envois
