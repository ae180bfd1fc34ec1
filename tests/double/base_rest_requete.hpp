#pragma once

// Reading of the query string of the REST interface: select trees, filters,
// logic trees, order, paging; and the LIKE matching of its text filters.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix::essai::double_service::rest {

// An answer in the interface's error form; thrown while a request is read or run.
struct Refus {
  int statut = 400;
  std::string code;
  std::string message;
  nlohmann::json details;
  nlohmann::json hint;
};

enum class Op { eq, neq, gt, gte, lt, lte, like, ilike, in, is };

struct Condition {
  bool nie = false;
  std::string colonne;
  Op op = Op::eq;
  std::string valeur;               // every operator but `in`
  std::vector<std::string> liste;   // `in`
};

struct Arbre {
  enum class Sorte { feuille, et, ou };
  Sorte sorte = Sorte::feuille;
  bool nie = false;
  Condition condition;
  std::vector<Arbre> enfants;
};

struct CleTri {
  std::string colonne;
  bool desc = false;
  bool nulls_premiers = false;
};

// What applies at one level of the answer: the top rows or one embed.
struct Niveau {
  std::vector<Arbre> filtres;  // all must hold
  std::vector<CleTri> tri;
  std::optional<long long> limite;
  std::optional<long long> decalage;
};

struct Champ {
  enum class Sorte { etoile, colonne, plongee };
  Sorte sorte = Sorte::colonne;
  std::string nom;
  std::string alias;
  std::string indice;   // `!name` naming the foreign key or its column
  bool interne = false; // `!inner`
  std::vector<Champ> enfants;

  const std::string& cle() const { return alias.empty() ? nom : alias; }
};

struct Requete {
  std::vector<Champ> selection;
  std::map<std::vector<std::string>, Niveau> niveaux;  // by embed path; {} is the top
  std::optional<std::vector<std::string>> sur_conflit;
};

// Splits and decodes `a=b&c=d` the way form-encoded queries are ("+" is a space).
std::vector<std::pair<std::string, std::string>> decouper_requete(std::string_view requete);

Requete analyser(std::string_view requete);
std::vector<Champ> analyser_selection(std::string_view texte);
Arbre analyser_filtre(const std::string& colonne, std::string_view valeur);

// SQL LIKE over code points ("%", "_", "\" escapes), lower-cased per code
// point on both sides when `sans_casse`, as ILIKE does in a UTF-8 database.
bool correspond(std::string_view texte, std::string_view motif, bool sans_casse);

}  // namespace vrix::essai::double_service::rest
