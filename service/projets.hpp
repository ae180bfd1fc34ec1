#pragma once

// The user's projects on the service: the rows of the project search, and
// the list of every project page after page.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "service/client_http.hpp"
#include "service/session.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

// One row of the project search.
struct ProjetTrouve {
  std::string id;
  std::string titre;
  std::string activite;  // the organisation's name
  std::string org_id;
  std::string cree_le;
  std::optional<std::string> slug;
  std::size_t fichiers = 0;

  bool operator==(const ProjetTrouve&) const = default;
};

// None when the row has no text "id".
std::optional<ProjetTrouve> lire_projet(const nlohmann::json& ligne);

}  // namespace vrix::activite

namespace vrix::main {

struct ProjetDuSite {
  std::string id;
  std::string titre;
  std::optional<std::string> dossier;  // the project folder it is filed in

  bool operator==(const ProjetDuSite&) const = default;
};
// {"id", "titre", "dossier"}, in that order; dossier null when absent.
nlohmann::ordered_json en_json(const ProjetDuSite& projet);

inline constexpr std::string_view PROJETS_SANS_RESEAU = "Pas de réseau. Tes projets s'afficheront au retour.";
inline constexpr std::string_view PROJETS_SANS_SESSION = "Connecte-toi dans la fenêtre VRIX pour voir tes projets.";

// One page of the list from `decalage` rows on.
asio::awaitable<Issue> lire_projets(Appli& app, const session::Session& session, std::string cle,
                                    std::string decalage);
// Every project, newest update first, or the user's sentence.
asio::awaitable<Resultat<std::vector<ProjetDuSite>>> lister_projets(Appli& app);

// Logs a refused launch-at-login change and gives the user's sentence.
std::string noter_refus_demarrage(Appli& app, std::string_view erreur);

}  // namespace vrix::main
