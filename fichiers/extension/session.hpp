#pragma once

// The extension's reads of the service: the session the application leaves
// in the shared container, and the REST tables read with it.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "plateforme/fournisseur.hpp"
#include "service/client_http.hpp"

namespace vrix {
class Appli;
}

namespace vrix::extension {

// The app-group container, looked up once for the application's life; none
// when there is no home folder, and then every file in it counts as missing.
std::optional<std::filesystem::path> conteneur(Appli& app);

// session.json: all five keys are texts, or the file is unusable.
struct SessionPartagee {
  std::string rest;
  std::string cle;
  std::string jeton;
  std::string site;
  std::string org;
};
std::optional<SessionPartagee> lire_session(std::string_view octets);

// session.json of the container, read afresh; none when it is missing or
// unusable. Reads a file: not on a runtime worker.
std::optional<SessionPartagee> session_du_conteneur(Appli& app);

// The extension's own error.
struct Erreur {
  enum class Cas {
    Reponse,       // a refused request, with its status (0: not an HTTP answer)
    PasDeSession,  // declared; a missing session is answered as not signed in
    Illisible,     // declared; an unreadable one too
  };
  Cas cas = Cas::Reponse;
  long statut = 0;
  bool operator==(const Erreur&) const = default;
};

// A body that the JSON reader refused, with its reason.
struct ErreurLecteur {
  std::string texte;
};

// Not signed in (the provider's error), the transport's error as it came,
// a refused status, or a 2xx body that is not JSON.
using Echec = std::variant<plateforme::ErreurFournisseur, main::ErreurTransport, Erreur, ErreurLecteur>;

using Ligne = nlohmann::json;  // one object of the answer
using Lignes = std::vector<Ligne>;
using Parametres = std::vector<std::pair<std::string, std::string>>;

// A failure as the system is answered with.
plateforme::ErreurFournisseur erreur_plateforme(const Echec& e);

inline constexpr std::size_t TAILLE_PAGE = 1000;

// The rows of a 2xx body: an array made only of objects; any other JSON none.
std::expected<Lignes, Echec> lignes_de_reponse(std::string_view corps);

// One GET of `table`, the session read afresh from the container.
asio::awaitable<std::expected<Lignes, Echec>> lire_table(Appli& app, std::string table, Parametres parametres);
// Every page of `table`, ordered by id; any page's failure fails the whole read.
asio::awaitable<std::expected<Lignes, Echec>> lire_tout(Appli& app, std::string table, Parametres parametres);

}  // namespace vrix::extension
