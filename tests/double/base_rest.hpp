#pragma once

// In-memory tables answering the REST interface of the service double, the
// way the real interface computes answers from stored rows.
//
// Computed: `select` (columns, `*`, `alias:column`, embeds through declared
// relations both ways, nested, with `!hint`, `!inner`, and an empty list that
// only filters); filters `eq neq gt gte lt lte like ilike in is` with `not.`,
// `or=(…)`/`and=(…)` trees, on the top rows or on an embed (`files.col=…`,
// `files.order`, `files.limit`, `files.offset`); `order` with several keys,
// `.asc/.desc`, `.nullsfirst/.nullslast`; `limit`, `offset`; `Prefer` with
// `return=`, `count=exact` (`Content-Range`, 206, 416) and `resolution=` with
// `on_conflict`. Values compare as the column's type would: numbers
// numerically, texts byte-wise (code-point order), booleans as booleans;
// a missing key is NULL.
// Refused in the interface's error form, never ignored: unknown columns,
// tables, relations and operators, malformed parameters, conflicting keys;
// writes to a table neither declared nor seeded (404 "PGRST205"), written
// columns neither declared nor seeded (400 "PGRST204"), bulk inserts whose
// objects have different keys (400 "PGRST102").
// Reads return at most the service's "max rows" (1000 unless changed), told
// only by `Content-Range`, as the hosted service does.
// Left out, answering 501 with the code "PGRST501" (a code the real interface
// never sends): the operators match, fts and the array and range ones, and PUT.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix::essai::double_service {

struct ReponseRest {
  int statut = 200;
  std::string corps;                              // JSON text
  std::map<std::string, std::string> entetes;     // e.g. "Content-Range"
};

class BaseRest {
  struct Etat;

 public:
  BaseRest();
  ~BaseRest();

  // `enfant`.`colonne` holds the `id` of a row of `parent`: embeds resolve both ways
  // (parent?select=*,enfant(*) gives an array; enfant?select=*,parent(*) an object).
  // The relation's name for `!hint` is "<enfant>_<colonne>_fkey" (or the column);
  // declaring the same relation again changes nothing.
  void declarer_relation(const std::string& parent, const std::string& enfant,
                         const std::string& colonne);

  // Columns a table has even while no row holds them: an empty table answers
  // `[]`, not an unknown column. A column is also known once a seeded row
  // holds it, and stays known when the rows are replaced; a write through
  // `traiter` never adds one.
  void declarer_colonnes(const std::string& table, const std::vector<std::string>& colonnes);
  // A unique key besides `id` (every table's primary key): duplicates answer
  // 409, and `on_conflict` may name it. Declaring it again changes nothing.
  void declarer_unique(const std::string& table, const std::vector<std::string>& colonnes);

  // The most rows one read returns ("max rows"); none: no cap.
  static constexpr std::size_t LIGNES_MAX = 1000;
  void regler_lignes_max(std::optional<std::size_t> lignes_max);
  std::optional<std::size_t> lignes_max() const;

  // Replaces, appends to, or reads the rows of a table (rows are JSON objects;
  // one object or an array). Seeded rows are kept as given: no `id` is added.
  void remplacer(const std::string& table, const nlohmann::json& lignes);
  void ajouter(const std::string& table, const nlohmann::json& lignes);
  nlohmann::json lire(const std::string& table) const;
  // Drops every table and row; relations and declarations stay.
  void vider();
  // Every table that holds rows (or once did), with its rows, read in one step.
  std::map<std::string, nlohmann::json> toutes() const;

  // The tables inside one step of `en_une_fois`.
  class Tables {
   public:
    nlohmann::json lire(const std::string& table) const;
    void remplacer(const std::string& table, const nlohmann::json& lignes);
    void ajouter(const std::string& table, const nlohmann::json& lignes);
    // Shows each row in order, without a copy, until `voir` answers true.
    void parcourir(const std::string& table, const std::function<bool(const nlohmann::json&)>& voir) const;
    // The row at `rang` in `parcourir`'s order; none past the end.
    const nlohmann::json* ligne(const std::string& table, std::size_t rang) const;
    // Calls `changer` on each row in place, in order, until it answers true.
    void modifier(const std::string& table, const std::function<bool(nlohmann::json&)>& changer);

   private:
    friend class BaseRest;
    explicit Tables(Etat& e) : e_(e) {}
    Etat& e_;
  };
  // Several reads and writes as one step: no request of the interface and no
  // other step runs in between (a read, then a write from what was read,
  // must not lose a change made meanwhile).
  template <class F>
  auto en_une_fois(F&& etape) {
    std::lock_guard verrou(verrou_);
    Tables t(*etat_);
    return std::forward<F>(etape)(t);
  }
  template <class F>
  auto en_une_fois(F&& etape) const {
    std::lock_guard verrou(verrou_);
    const Tables t(*etat_);
    return std::forward<F>(etape)(t);
  }

  // One request under /rest/v1/<table>: `requete` is the raw query string
  // (without "?"), `entetes` with lower-case names (Prefer, Range …).
  // GET, HEAD, POST, PATCH and DELETE. A body comes with the header
  // "Content-Type"; errors come in the interface's {code, message, details, hint}.
  ReponseRest traiter(std::string_view methode, const std::string& table, std::string_view requete,
                      const std::map<std::string, std::string>& entetes, std::string_view corps);

 private:
  mutable std::mutex verrou_;
  std::unique_ptr<Etat> etat_;
};

}  // namespace vrix::essai::double_service
