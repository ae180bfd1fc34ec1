#pragma once

// The commands of the local pages: one row of data per command (its name,
// its arguments, what the guard answers the site's window, where it runs
// and its body), and the dispatcher over them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/bureau.hpp"

namespace vrix {
class Appli;
}

namespace vrix::main {

// How an argument is read from the key of its name.
enum class Type {
  Texte,       // a JSON string, required
  TexteOpt,    // absent or null: none
  Booleen,     // a JSON boolean, required
  BooleenOpt,  // absent or null: none
  Entier,      // a JSON integer from 0 to 2^32 - 1, required
  Objet,       // the storage settings, required: an object giving no key twice, or an array of up to four values
};

struct Argument {
  std::string cle;
  Type type;
};

// What a guarded command answers window "principale".
enum class Garde {
  Non,     // not guarded
  Nul,     // null, nothing done
  Zero,    // 0, nothing done
  Erreur,  // the guard's text
};

// Where a command runs.
enum class Genre {
  Direct,          // in the handler, on the main thread
  Tache,           // a task on the main runtime
  TacheBloquante,  // a task whose slow step goes to the blocking pool
};

// The decoded arguments of one call; an optional one that was absent or
// null reads as none.
class Arguments {
 public:
  Arguments() = default;
  explicit Arguments(nlohmann::json valeurs) : valeurs_(std::move(valeurs)) {}

  std::string texte(std::string_view cle) const;
  std::optional<std::string> texte_facultatif(std::string_view cle) const;
  bool booleen(std::string_view cle) const;
  std::optional<bool> booleen_facultatif(std::string_view cle) const;
  std::uint32_t entier(std::string_view cle) const;
  const nlohmann::json& objet(std::string_view cle) const;

 private:
  // A key the command does not take is a programming error.
  const nlohmann::json& valeur(std::string_view cle) const;

  nlohmann::json valeurs_ = nlohmann::json::object();
};

// What a body gets: the application, the calling window's label and the arguments.
struct Contexte {
  Appli& app;
  std::string fenetre;
  Arguments arguments;
};

// A reply, written as compact JSON with its keys in the order they were put.
using Valeur = nlohmann::ordered_json;
using CorpsDirect = std::function<Resultat<Valeur>(Contexte&)>;
using CorpsTache = std::function<asio::awaitable<Resultat<Valeur>>(Contexte&)>;
// No body yet: the call is answered as not available.
using Corps = std::variant<std::monostate, CorpsDirect, CorpsTache>;

struct Commande {
  std::string nom;
  std::vector<Argument> arguments;
  Garde garde = Garde::Non;
  Genre genre = Genre::Direct;
  Corps corps{};
};

// The 59 commands.
const std::vector<Commande>& commandes();

// Reads the command's arguments, in order, from the call's JSON object; the
// first one that fails gives the desktop layer's text naming it. Keys the
// command does not take are ignored.
Resultat<Arguments> decoder_arguments(const Commande& commande, std::string_view json);

// The application's command handler for the local pages: false when the name
// is none of `table`'s (the call is then not answered here).
bool repartir(Appli& app, plateforme::Appel appel, plateforme::RepondreAppel repondre,
              const std::vector<Commande>& table);
bool repartir_commande(Appli& app, plateforme::Appel appel, plateforme::RepondreAppel repondre);

}  // namespace vrix::main
