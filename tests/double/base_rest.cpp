#include "tests/double/base_rest.hpp"

#include "tests/double/jeton.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "tests/double/base_rest_requete.hpp"

namespace vrix::essai::double_service {

namespace {

using nlohmann::json;
using rest::Arbre;
using rest::Champ;
using rest::Condition;
using rest::Niveau;
using rest::Op;
using rest::Refus;
using rest::Requete;

struct TableRest {
  std::vector<json> lignes;
  std::set<std::string> colonnes;  // every key a row ever held
};

struct Relation {
  std::string parent;
  std::string enfant;
  std::string colonne;  // in `enfant`, holding the parent's `id`
};

constexpr std::string_view CONTENU_JSON = "application/json; charset=utf-8";

std::string texte_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

ReponseRest reponse_refus(const Refus& r) {
  json corps{{"code", r.code}, {"details", r.details}, {"hint", r.hint}, {"message", r.message}};
  return ReponseRest{r.statut, texte_json(corps), {{"Content-Type", std::string(CONTENU_JSON)}}};
}

// The value of a column; a missing key and JSON null are both SQL NULL.
const json* valeur(const json& ligne, const std::string& colonne) {
  const auto it = ligne.find(colonne);
  if (it == ligne.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string type_pg(const json& v) {
  if (v.is_number_integer()) return "bigint";
  if (v.is_number()) return "numeric";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "text";
  return "jsonb";
}

std::string_view sans_espaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

template <typename T>
std::optional<T> nombre(std::string_view s) {
  s = sans_espaces(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T n{};
  const auto [fin, err] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || err != std::errc{} || fin != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<bool> booleen(std::string_view s) {
  const std::string t = texte::minuscules_ascii(sans_espaces(s));
  for (const char* v : {"t", "true", "y", "yes", "on", "1"}) {
    if (t == v) return true;
  }
  for (const char* f : {"f", "false", "n", "no", "off", "0"}) {
    if (t == f) return false;
  }
  return std::nullopt;
}

[[noreturn]] void syntaxe_invalide(const json& v, std::string_view litteral) {
  throw Refus{400, "22P02", fmt::format("invalid input syntax for type {}: \"{}\"", type_pg(v), litteral),
              nullptr, nullptr};
}

template <typename T>
int signe(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Compares a stored value with a literal of the query the way the database
// casts the literal to the column's type.
int comparer_au_litteral(const json& v, const std::string& litteral) {
  if (v.is_number()) {
    if (v.is_number_integer()) {
      if (const auto n = nombre<long long>(litteral)) {
        return v.is_number_unsigned() && v.get<unsigned long long>() > 9223372036854775807ULL
                   ? 1
                   : signe(v.get<long long>(), *n);
      }
    }
    const auto d = nombre<double>(litteral);
    if (!d) syntaxe_invalide(v, litteral);
    return signe(v.get<double>(), *d);
  }
  if (v.is_string()) return signe(std::string_view(v.get_ref<const std::string&>()), std::string_view(litteral));
  if (v.is_boolean()) {
    const auto b = booleen(litteral);
    if (!b) syntaxe_invalide(v, litteral);
    return signe(v.get<bool>(), *b);
  }
  const auto j = json::parse(litteral, nullptr, false);
  if (j.is_discarded()) syntaxe_invalide(v, litteral);
  return v == j ? 0 : (v < j ? -1 : 1);
}

// Order between two stored values that are not NULL.
int comparer_valeurs(const json& a, const json& b) {
  const auto rang = [](const json& v) { return v.is_number() ? 0 : v.is_string() ? 1 : v.is_boolean() ? 2 : 3; };
  if (rang(a) != rang(b)) return signe(rang(a), rang(b));
  if (a.is_number()) {
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      return signe(a.get<long long>(), b.get<long long>());
    }
    return signe(a.get<double>(), b.get<double>());
  }
  if (a.is_string()) return signe(std::string_view(a.get_ref<const std::string&>()), std::string_view(b.get_ref<const std::string&>()));
  if (a.is_boolean()) return signe(a.get<bool>(), b.get<bool>());
  return a == b ? 0 : (a < b ? -1 : 1);
}

// Three-valued logic of SQL: only rows whose conditions are true are kept.
enum class V3 { faux, vrai, inconnu };
V3 non(V3 v) { return v == V3::inconnu ? v : (v == V3::vrai ? V3::faux : V3::vrai); }
V3 de(bool b) { return b ? V3::vrai : V3::faux; }

V3 evaluer(const Condition& c, const json& ligne) {
  const json* v = valeur(ligne, c.colonne);
  V3 r = V3::inconnu;
  switch (c.op) {
    case Op::is:
      if (c.valeur == "null" || c.valeur == "unknown") {
        r = de(v == nullptr);
      } else if (c.valeur == "not_null") {
        r = de(v != nullptr);
      } else if (!v) {
        r = V3::faux;
      } else if (!v->is_boolean()) {
        throw Refus{400, "42804",
                    fmt::format("argument of IS {} must be type boolean, not type {}",
                                c.valeur == "true" ? "TRUE" : "FALSE", type_pg(*v)),
                    nullptr, nullptr};
      } else {
        r = de(v->get<bool>() == (c.valeur == "true"));
      }
      break;
    case Op::in:
      if (c.liste.empty()) {
        r = V3::faux;
      } else if (v) {
        r = V3::faux;
        for (const auto& e : c.liste) {
          if (comparer_au_litteral(*v, e) == 0) {
            r = V3::vrai;
            break;
          }
        }
      }
      break;
    case Op::like:
    case Op::ilike:
      if (v) {
        if (!v->is_string()) {
          throw Refus{404, "42883",
                      fmt::format("operator does not exist: {} {} unknown", type_pg(*v),
                                  c.op == Op::like ? "~~" : "~~*"),
                      nullptr,
                      "No operator matches the given name and argument types. You might need to add "
                      "explicit type casts."};
        }
        std::string motif = c.valeur;
        std::replace(motif.begin(), motif.end(), '*', '%');
        r = de(rest::correspond(v->get_ref<const std::string&>(), motif, c.op == Op::ilike));
      }
      break;
    default:
      if (v) {
        const int k = comparer_au_litteral(*v, c.valeur);
        switch (c.op) {
          case Op::eq: r = de(k == 0); break;
          case Op::neq: r = de(k != 0); break;
          case Op::gt: r = de(k > 0); break;
          case Op::gte: r = de(k >= 0); break;
          case Op::lt: r = de(k < 0); break;
          default: r = de(k <= 0); break;
        }
      }
  }
  return c.nie ? non(r) : r;
}

V3 evaluer(const Arbre& a, const json& ligne) {
  V3 r;
  if (a.sorte == Arbre::Sorte::feuille) {
    r = evaluer(a.condition, ligne);
  } else {
    const bool et = a.sorte == Arbre::Sorte::et;
    r = et ? V3::vrai : V3::faux;
    for (const auto& e : a.enfants) {
      const V3 v = evaluer(e, ligne);
      if (v == (et ? V3::faux : V3::vrai)) {
        r = v;
        break;
      }
      if (v == V3::inconnu) r = V3::inconnu;
    }
  }
  return a.nie ? non(r) : r;
}

void colonnes_de(const Arbre& a, std::vector<std::string>& sortie) {
  if (a.sorte == Arbre::Sorte::feuille) sortie.push_back(a.condition.colonne);
  for (const auto& e : a.enfants) colonnes_de(e, sortie);
}


// ---- the resolved shape of an answer ----

struct Noeud;

struct Lien {
  std::string cle;          // key in the answer
  bool vers_plusieurs = false;
  std::string table;
  std::string colonne;      // the foreign-key column, in the child table
  bool interne = false;
  std::unique_ptr<Noeud> noeud;
};

struct Noeud {
  struct Element {
    Champ::Sorte sorte;
    std::string nom;
    std::string cle;
    std::size_t lien = 0;
  };
  std::string table;
  std::vector<std::string> chemin;
  const Niveau* niveau = nullptr;
  std::vector<Element> elements;
  std::vector<Lien> liens;
};

struct Ligne {
  const json* brute;
  std::vector<json> liens;
};

struct Preferences {
  std::string retour = "minimal";
  bool compte = false;
  std::string resolution;
};

Preferences preferences(const std::map<std::string, std::string>& entetes) {
  Preferences p;
  const auto it = entetes.find("prefer");
  if (it == entetes.end()) return p;
  std::string_view reste = it->second;
  while (!reste.empty()) {
    const auto virgule = reste.find(',');
    const auto morceau = sans_espaces(reste.substr(0, virgule));
    reste = virgule == std::string_view::npos ? std::string_view{} : reste.substr(virgule + 1);
    const auto egal = morceau.find('=');
    if (egal == std::string_view::npos) continue;
    const auto cle = sans_espaces(morceau.substr(0, egal));
    const auto val = sans_espaces(morceau.substr(egal + 1));
    if (cle == "return" && (val == "minimal" || val == "representation" || val == "headers-only")) {
      p.retour = std::string(val);
    } else if (cle == "count" && val == "exact") {
      p.compte = true;
    } else if (cle == "resolution" && (val == "merge-duplicates" || val == "ignore-duplicates")) {
      p.resolution = std::string(val);
    }
    // Other preferences are not applied, as the real interface does by default.
  }
  return p;
}

}  // namespace

struct BaseRest::Etat {
  std::map<std::string, TableRest> tables;
  std::map<std::string, std::set<std::string>> declarees;
  std::map<std::string, std::vector<std::vector<std::string>>> uniques;
  std::vector<Relation> relations;
  std::optional<std::size_t> lignes_max = BaseRest::LIGNES_MAX;

  bool existe(const std::string& t) const {
    if (tables.contains(t) || declarees.contains(t)) return true;
    return std::any_of(relations.begin(), relations.end(),
                       [&](const Relation& r) { return r.parent == t || r.enfant == t; });
  }

  void exiger_table(const std::string& t) const {
    if (!existe(t)) {
      throw Refus{404, "PGRST205", fmt::format("Could not find the table 'public.{}' in the schema cache", t),
                  nullptr, nullptr};
    }
  }

  std::set<std::string> colonnes(const std::string& t) const {
    std::set<std::string> c;
    if (const auto it = tables.find(t); it != tables.end()) c = it->second.colonnes;
    if (const auto it = declarees.find(t); it != declarees.end()) c.insert(it->second.begin(), it->second.end());
    for (const auto& r : relations) {
      if (r.parent == t) c.insert("id");
      if (r.enfant == t) c.insert(r.colonne);
    }
    return c;
  }

  // A written column must be one the table has: `id` (every table's key, given
  // a value when a row leaves it out), a declared one or one a seeded row holds.
  void exiger_colonnes(const std::string& t, const json& objet) const {
    const auto connues = colonnes(t);
    for (const auto& [cle, v] : objet.items()) {
      if (cle != "id" && !connues.contains(cle)) {
        throw Refus{400, "PGRST204",
                    fmt::format("Could not find the '{}' column of '{}' in the schema cache", cle, t), nullptr,
                    nullptr};
      }
    }
  }

  std::vector<std::vector<std::string>> cles_uniques(const std::string& t) const {
    std::vector<std::vector<std::string>> u{{"id"}};
    if (const auto it = uniques.find(t); it != uniques.end()) u.insert(u.end(), it->second.begin(), it->second.end());
    return u;
  }

  // ---- one request's context ----
  struct Contexte {
    const Etat& etat;
    std::map<std::string, std::set<std::string>> colonnes;
    std::map<std::pair<std::string, std::string>, std::unordered_map<std::string, std::vector<const json*>>> index;

    const std::set<std::string>& colonnes_de(const std::string& t) {
      auto it = colonnes.find(t);
      if (it == colonnes.end()) it = colonnes.emplace(t, etat.colonnes(t)).first;
      return it->second;
    }

    // Rows of `table` whose `colonne` equals `cle`, in table order.
    const std::vector<const json*>& voisins(const std::string& table, const std::string& colonne, const json& cle) {
      static const std::vector<const json*> aucun;
      auto it = index.find({table, colonne});
      if (it == index.end()) {
        it = index.emplace(std::pair{table, colonne}, std::unordered_map<std::string, std::vector<const json*>>{}).first;
        if (const auto t = etat.tables.find(table); t != etat.tables.end()) {
          for (const auto& l : t->second.lignes) {
            if (const json* v = valeur(l, colonne)) it->second[texte_json(*v)].push_back(&l);
          }
        }
      }
      const auto trouve = it->second.find(texte_json(cle));
      return trouve == it->second.end() ? aucun : trouve->second;
    }
  };

  static const Niveau& niveau_vide() {
    static const Niveau vide;
    return vide;
  }

  void resoudre(Contexte& cx, Noeud& n, const std::vector<Champ>& champs, const Requete& r,
                std::set<std::vector<std::string>>& chemins) const {
    const auto nv = r.niveaux.find(n.chemin);
    n.niveau = nv == r.niveaux.end() ? &niveau_vide() : &nv->second;
    for (const auto& champ : champs) {
      if (champ.sorte != Champ::Sorte::plongee) {
        n.elements.push_back({champ.sorte, champ.nom, champ.cle(), 0});
        continue;
      }
      struct Candidat {
        const Relation* relation;
        bool vers_plusieurs;
      };
      std::vector<Candidat> candidats;
      for (const auto& rel : relations) {
        const bool nomme = champ.indice.empty() || champ.indice == rel.colonne ||
                           champ.indice == rel.enfant + "_" + rel.colonne + "_fkey";
        if (!nomme) continue;
        if (rel.parent == n.table && rel.enfant == champ.nom) candidats.push_back({&rel, true});
        if (rel.enfant == n.table && rel.parent == champ.nom) candidats.push_back({&rel, false});
      }
      if (candidats.empty()) {
        throw Refus{400, "PGRST200",
                    fmt::format("Could not find a relationship between '{}' and '{}' in the schema cache",
                                n.table, champ.nom),
                    champ.indice.empty()
                        ? fmt::format("Searched for a foreign key relationship between '{}' and '{}' in the "
                                      "schema 'public', but no matches were found.",
                                      n.table, champ.nom)
                        : fmt::format("Searched for a foreign key relationship between '{}' and '{}' using the "
                                      "hint '{}' in the schema 'public', but no matches were found.",
                                      n.table, champ.nom, champ.indice),
                    nullptr};
      }
      if (candidats.size() > 1) {
        json details = json::array();
        std::vector<std::string> choix;
        for (const auto& c : candidats) {
          const auto fkey = c.relation->enfant + "_" + c.relation->colonne + "_fkey";
          details.push_back({{"cardinality", c.vers_plusieurs ? "one-to-many" : "many-to-one"},
                             {"embedding", fmt::format("{} with {}", n.table, champ.nom)},
                             {"relationship", fmt::format("{} using {}({}) and {}(id)", fkey, c.relation->enfant,
                                                          c.relation->colonne, c.relation->parent)}});
          choix.push_back(fmt::format("'{}!{}'", champ.nom, fkey));
        }
        throw Refus{300, "PGRST201",
                    fmt::format("Could not embed because more than one relationship was found for '{}' and '{}'",
                                n.table, champ.nom),
                    details,
                    fmt::format("Try changing '{}' to one of the following: {}. Find the desired relationship "
                                "in the 'details' key.",
                                champ.nom, fmt::join(choix, ", "))};
      }
      Lien lien;
      lien.cle = champ.cle();
      lien.vers_plusieurs = candidats.front().vers_plusieurs;
      lien.table = champ.nom;
      lien.colonne = candidats.front().relation->colonne;
      lien.interne = champ.interne;
      lien.noeud = std::make_unique<Noeud>();
      lien.noeud->table = champ.nom;
      lien.noeud->chemin = n.chemin;
      lien.noeud->chemin.push_back(lien.cle);
      chemins.insert(lien.noeud->chemin);
      resoudre(cx, *lien.noeud, champ.enfants, r, chemins);
      n.elements.push_back({Champ::Sorte::plongee, champ.nom, lien.cle, n.liens.size()});
      n.liens.push_back(std::move(lien));
    }
  }

  static void verifier(Contexte& cx, const Noeud& n) {
    const auto& connues = cx.colonnes_de(n.table);
    const auto exiger = [&](const std::string& c) {
      if (!connues.contains(c)) {
        throw Refus{400, "42703", fmt::format("column {}.{} does not exist", n.table, c), nullptr, nullptr};
      }
    };
    for (const auto& e : n.elements) {
      if (e.sorte == Champ::Sorte::colonne) exiger(e.nom);
    }
    std::vector<std::string> filtrees;
    for (const auto& f : n.niveau->filtres) colonnes_de(f, filtrees);
    for (const auto& c : filtrees) exiger(c);
    for (const auto& t : n.niveau->tri) exiger(t.colonne);
    for (const auto& l : n.liens) verifier(cx, *l.noeud);
  }

  Noeud preparer(Contexte& cx, const std::string& table, const Requete& r) const {
    exiger_table(table);
    Noeud racine;
    racine.table = table;
    std::set<std::vector<std::string>> chemins;
    resoudre(cx, racine, r.selection, r, chemins);
    for (const auto& [chemin, niveau] : r.niveaux) {
      if (chemin.empty() || chemins.contains(chemin)) continue;
      const auto nom = fmt::format("{}", fmt::join(chemin, "."));
      throw Refus{400, "PGRST108", fmt::format("'{}' is not an embedded resource in this request", nom), nullptr,
                  fmt::format("Verify that '{}' is included in the 'select' query parameter.", nom)};
    }
    verifier(cx, racine);
    return racine;
  }

  json evaluer_lien(Contexte& cx, const Lien& l, const json& ligne) const {
    const json* cle = valeur(ligne, l.vers_plusieurs ? std::string("id") : l.colonne);
    std::vector<const json*> candidats;
    if (cle) candidats = cx.voisins(l.table, l.vers_plusieurs ? l.colonne : std::string("id"), *cle);
    const auto sous = selectionner(cx, *l.noeud, candidats, true, nullptr);
    if (l.vers_plusieurs) {
      json a = json::array();
      for (const auto& s : sous) a.push_back(projeter(cx, *l.noeud, s));
      return a;
    }
    return sous.empty() ? json(nullptr) : projeter(cx, *l.noeud, sous.front());
  }

  // Filters, embeds (dropping rows an `!inner` embed leaves empty), orders and
  // pages; `complet` false keeps the given rows as they are (answers of changes).
  std::vector<Ligne> selectionner(Contexte& cx, const Noeud& n, const std::vector<const json*>& candidats,
                                  bool complet, long long* total) const {
    std::vector<Ligne> lignes;
    for (const json* p : candidats) {
      if (complet && !std::all_of(n.niveau->filtres.begin(), n.niveau->filtres.end(),
                                  [&](const Arbre& a) { return evaluer(a, *p) == V3::vrai; })) {
        continue;
      }
      Ligne l{p, {}};
      bool garder = true;
      for (const auto& lien : n.liens) {
        auto v = evaluer_lien(cx, lien, *p);
        if (lien.interne && (v.is_null() || (v.is_array() && v.empty()))) {
          garder = false;
          break;
        }
        l.liens.push_back(std::move(v));
      }
      if (garder) lignes.push_back(std::move(l));
    }
    if (total) *total = static_cast<long long>(lignes.size());
    if (!complet) return lignes;
    const auto& tri = n.niveau->tri;
    if (!tri.empty()) {
      std::stable_sort(lignes.begin(), lignes.end(), [&](const Ligne& a, const Ligne& b) {
        for (const auto& cle : tri) {
          const json* va = valeur(*a.brute, cle.colonne);
          const json* vb = valeur(*b.brute, cle.colonne);
          if (!va || !vb) {
            if (!va && !vb) continue;
            // A NULL goes first exactly when nulls come first.
            return (va == nullptr) == cle.nulls_premiers;
          }
          const int k = comparer_valeurs(*va, *vb);
          if (k != 0) return cle.desc ? k > 0 : k < 0;
        }
        return false;
      });
    }
    const auto debut = static_cast<std::size_t>(std::min<long long>(
        n.niveau->decalage.value_or(0), static_cast<long long>(lignes.size())));
    lignes.erase(lignes.begin(), lignes.begin() + static_cast<std::ptrdiff_t>(debut));
    if (n.niveau->limite && static_cast<std::size_t>(*n.niveau->limite) < lignes.size()) {
      lignes.resize(static_cast<std::size_t>(*n.niveau->limite));
    }
    return lignes;
  }

  json projeter(Contexte& cx, const Noeud& n, const Ligne& l) const {
    json o = json::object();
    const auto mettre = [&](const std::string& cle, const std::string& colonne) {
      const json* v = valeur(*l.brute, colonne);
      o[cle] = v ? *v : json(nullptr);
    };
    for (const auto& e : n.elements) {
      switch (e.sorte) {
        case Champ::Sorte::etoile:
          for (const auto& c : cx.colonnes_de(n.table)) mettre(c, c);
          break;
        case Champ::Sorte::colonne:
          mettre(e.cle, e.nom);
          break;
        case Champ::Sorte::plongee:
          // An embed with an empty column list only filters.
          if (!n.liens[e.lien].noeud->elements.empty()) o[e.cle] = l.liens[e.lien];
          break;
      }
    }
    return o;
  }

  json representer(const std::string& table, const Requete& r, const std::vector<const json*>& lignes) const {
    Contexte cx{*this, {}, {}};
    const auto racine = preparer(cx, table, r);
    json a = json::array();
    for (const auto& l : selectionner(cx, racine, lignes, false, nullptr)) a.push_back(projeter(cx, racine, l));
    return a;
  }

  [[noreturn]] void doublon(const std::string& table, const std::vector<std::string>& cle, const json& ligne) const {
    std::vector<std::string> valeurs;
    for (const auto& c : cle) {
      const json* v = valeur(ligne, c);
      valeurs.push_back(v && v->is_string() ? v->get<std::string>() : (v ? texte_json(*v) : "null"));
    }
    const auto nom = cle == std::vector<std::string>{"id"} ? table + "_pkey"
                                                           : fmt::format("{}_{}_key", table, fmt::join(cle, "_"));
    throw Refus{409, "23505", fmt::format("duplicate key value violates unique constraint \"{}\"", nom),
                fmt::format("Key ({})=({}) already exists.", fmt::join(cle, ", "), fmt::join(valeurs, ", ")),
                nullptr};
  }

  // The row of `lignes` (other than `sauf`) holding the same non-NULL values as `ligne` on `cle`.
  static std::optional<std::size_t> en_conflit(const std::vector<json>& lignes, const json& ligne,
                                               const std::vector<std::string>& cle,
                                               std::optional<std::size_t> sauf = std::nullopt) {
    std::vector<const json*> valeurs;
    for (const auto& c : cle) {
      const json* v = valeur(ligne, c);
      if (!v) return std::nullopt;  // NULLs never collide
      valeurs.push_back(v);
    }
    for (std::size_t i = 0; i < lignes.size(); ++i) {
      if (sauf && *sauf == i) continue;
      bool pareil = true;
      for (std::size_t k = 0; k < cle.size() && pareil; ++k) {
        const json* v = valeur(lignes[i], cle[k]);
        pareil = v && *v == *valeurs[k];
      }
      if (pareil) return i;
    }
    return std::nullopt;
  }

  // ---- the methods ----

  ReponseRest lire_requete(bool tete, const std::string& table, std::string_view requete,
                           const Preferences& prefs) const {
    const auto r = rest::analyser(requete);
    Contexte cx{*this, {}, {}};
    const auto racine = preparer(cx, table, r);
    std::vector<const json*> candidats;
    if (const auto t = tables.find(table); t != tables.end()) {
      for (const auto& l : t->second.lignes) candidats.push_back(&l);
    }
    long long total = 0;
    auto lignes = selectionner(cx, racine, candidats, true, &total);
    // The service's "max rows" cuts any read, whatever `limit` asks.
    if (lignes_max && lignes.size() > *lignes_max) lignes.resize(*lignes_max);
    json corps = json::array();
    for (const auto& l : lignes) corps.push_back(projeter(cx, racine, l));

    const long long bas = racine.niveau->decalage.value_or(0);
    const long long haut = bas + static_cast<long long>(lignes.size()) - 1;
    const std::string total_texte = prefs.compte ? std::to_string(total) : "*";
    const bool plage = !(prefs.compte && total == 0) && bas <= haut;
    ReponseRest rep;
    rep.entetes["Content-Range"] = (plage ? fmt::format("{}-{}", bas, haut) : "*") + "/" + total_texte;
    if (prefs.compte && bas > total) {
      auto refus = reponse_refus(Refus{416, "PGRST103", "Requested range not satisfiable",
                                       fmt::format("An offset of {} was requested, but there are only {} rows.",
                                                   bas, total),
                                       nullptr});
      refus.entetes["Content-Range"] = "*/" + total_texte;
      if (tete) refus.corps.clear();
      return refus;
    }
    rep.statut = prefs.compte && (1 + haut - bas) < total ? 206 : 200;
    rep.entetes["Content-Type"] = std::string(CONTENU_JSON);
    if (!tete) rep.corps = texte_json(corps);
    return rep;
  }

  static std::vector<json> objets_du_corps(std::string_view corps, bool un_seul) {
    auto j = json::parse(corps, nullptr, false);
    const Refus invalide{400, "PGRST102", "Empty or invalid json", nullptr, nullptr};
    if (j.is_discarded()) throw invalide;
    std::vector<json> objets;
    if (j.is_object()) {
      objets.push_back(std::move(j));
    } else if (j.is_array() && !un_seul) {
      for (auto& e : j) {
        if (!e.is_object()) throw invalide;
        objets.push_back(std::move(e));
      }
      // One insert names one column list: every object carries the same keys.
      for (const auto& o : objets) {
        bool memes = o.size() == objets.front().size();
        for (auto it = o.begin(); memes && it != o.end(); ++it) memes = objets.front().contains(it.key());
        if (!memes) throw Refus{400, "PGRST102", "All object keys must match", nullptr, nullptr};
      }
    } else {
      throw invalide;
    }
    return objets;
  }

  ReponseRest inserer(const std::string& table, std::string_view requete, std::string_view corps,
                      const Preferences& prefs) {
    const auto r = rest::analyser(requete);
    exiger_table(table);
    auto objets = objets_du_corps(corps, false);
    if (!objets.empty()) exiger_colonnes(table, objets.front());
    const auto cles = cles_uniques(table);
    const bool fusion = prefs.resolution == "merge-duplicates";
    const bool ignorer = prefs.resolution == "ignore-duplicates";
    std::optional<std::vector<std::string>> cible;
    if (r.sur_conflit) {
      const std::set<std::string> voulu(r.sur_conflit->begin(), r.sur_conflit->end());
      const auto it = std::find_if(cles.begin(), cles.end(), [&](const auto& c) {
        return std::set<std::string>(c.begin(), c.end()) == voulu;
      });
      if (it == cles.end()) {
        throw Refus{400, "42P10",
                    "there is no unique or exclusion constraint matching the ON CONFLICT columns", nullptr,
                    nullptr};
      }
      cible = *it;
    } else if (fusion || ignorer) {
      // Without `on_conflict` the interface resolves on the primary key only.
      cible = std::vector<std::string>{"id"};
    }

    const bool existait = tables.contains(table);
    TableRest avant = existait ? tables[table] : TableRest{};
    auto lignes = avant.lignes;
    std::vector<std::size_t> touchees;
    bool insere = false;
    for (auto& o : objets) {
      // A missing `id` takes its default only when the row is really inserted:
      // an upsert that updates never changes the stored key.
      const bool id_absent = !o.contains("id");
      if (!id_absent && o["id"].is_null()) {
        throw Refus{400, "23502",
                    fmt::format("null value in column \"id\" of relation \"{}\" violates not-null constraint", table),
                    nullptr, nullptr};
      }
      std::optional<std::size_t> sur_cible;
      std::optional<std::size_t> premier_autre;
      const std::vector<std::string>* cle_autre = nullptr;
      for (const auto& cle : cles) {
        const auto i = en_conflit(lignes, o, cle);
        if (!i) continue;
        if (cible && cle == *cible) {
          sur_cible = i;
        } else if (!premier_autre) {
          premier_autre = i;
          cle_autre = &cle;
        }
      }
      if (!sur_cible && !premier_autre) {
        if (id_absent) o["id"] = uuid_aleatoire();
        lignes.push_back(o);
        touchees.push_back(lignes.size() - 1);
        insere = true;
        continue;
      }
      // A conflict on the target is skipped; one on another unique key is not.
      if (ignorer && sur_cible) continue;
      if (fusion && sur_cible) {
        json fusionnee = lignes[*sur_cible];
        fusionnee.update(o);
        for (const auto& cle : cles) {
          if (en_conflit(lignes, fusionnee, cle, sur_cible)) doublon(table, cle, fusionnee);
        }
        lignes[*sur_cible] = std::move(fusionnee);
        if (std::find(touchees.begin(), touchees.end(), *sur_cible) == touchees.end()) {
          touchees.push_back(*sur_cible);
        }
        continue;
      }
      if (premier_autre) doublon(table, *cle_autre, o);
      doublon(table, *cible, o);
    }

    auto& t = tables[table];
    t.lignes = std::move(lignes);
    for (const auto& o : objets) {
      for (const auto& [cle, v] : o.items()) t.colonnes.insert(cle);
    }
    try {
      std::vector<const json*> pointeurs;
      for (const auto i : touchees) pointeurs.push_back(&t.lignes[i]);
      auto sortie = representer(table, r, pointeurs);
      // An upsert that only updated answers 200.
      ReponseRest rep{fusion && !insere ? 200 : 201, {}, {}};
      if (prefs.retour == "representation") {
        rep.corps = texte_json(sortie);
        rep.entetes["Content-Type"] = std::string(CONTENU_JSON);
      }
      return rep;
    } catch (const Refus&) {
      if (existait) tables[table] = std::move(avant);
      else tables.erase(table);
      throw;
    }
  }

  // The rows a PATCH or DELETE touches, as indices into the table.
  std::vector<std::size_t> cibles(const std::string& table, const Requete& r) const {
    Contexte cx{*this, {}, {}};
    const auto racine = preparer(cx, table, r);
    std::vector<std::size_t> indices;
    const auto t = tables.find(table);
    if (t == tables.end()) return indices;
    std::vector<const json*> candidats;
    for (const auto& l : t->second.lignes) candidats.push_back(&l);
    for (const auto& l : selectionner(cx, racine, candidats, true, nullptr)) {
      indices.push_back(static_cast<std::size_t>(l.brute - t->second.lignes.data()));
    }
    return indices;
  }

  ReponseRest modifier(const std::string& table, std::string_view requete, std::string_view corps,
                       const Preferences& prefs) {
    const auto r = rest::analyser(requete);
    exiger_table(table);
    const auto changement = objets_du_corps(corps, true).front();
    exiger_colonnes(table, changement);
    const TableRest avant = tables[table];
    auto& t = tables[table];
    for (const auto& [cle, v] : changement.items()) t.colonnes.insert(cle);
    try {
      const auto indices = cibles(table, r);
      if (changement.contains("id") && changement["id"].is_null() && !indices.empty()) {
        throw Refus{400, "23502",
                    fmt::format("null value in column \"id\" of relation \"{}\" violates not-null constraint", table),
                    nullptr, nullptr};
      }
      for (const auto i : indices) t.lignes[i].update(changement);
      for (const auto i : indices) {
        for (const auto& cle : cles_uniques(table)) {
          if (en_conflit(t.lignes, t.lignes[i], cle, i)) doublon(table, cle, t.lignes[i]);
        }
      }
      return apres_changement(table, r, prefs, indices);
    } catch (const Refus&) {
      tables[table] = avant;
      throw;
    }
  }

  ReponseRest supprimer(const std::string& table, std::string_view requete, const Preferences& prefs) {
    const auto r = rest::analyser(requete);
    const auto indices = cibles(table, r);
    auto rep = apres_changement(table, r, prefs, indices);
    auto& lignes = tables[table].lignes;
    auto tries = indices;
    std::sort(tries.rbegin(), tries.rend());
    for (const auto i : tries) lignes.erase(lignes.begin() + static_cast<std::ptrdiff_t>(i));
    return rep;
  }

  ReponseRest apres_changement(const std::string& table, const Requete& r, const Preferences& prefs,
                               const std::vector<std::size_t>& indices) const {
    if (prefs.retour != "representation") return ReponseRest{204, {}, {}};
    std::vector<const json*> pointeurs;
    if (const auto t = tables.find(table); t != tables.end()) {
      for (const auto i : indices) pointeurs.push_back(&t->second.lignes[i]);
    }
    return ReponseRest{200, texte_json(representer(table, r, pointeurs)), {{"Content-Type", std::string(CONTENU_JSON)}}};
  }
};

BaseRest::BaseRest() : etat_(std::make_unique<Etat>()) {}
BaseRest::~BaseRest() = default;

void BaseRest::declarer_relation(const std::string& parent, const std::string& enfant, const std::string& colonne) {
  std::lock_guard verrou(verrou_);
  auto& r = etat_->relations;
  const bool connue = std::any_of(r.begin(), r.end(), [&](const Relation& x) {
    return x.parent == parent && x.enfant == enfant && x.colonne == colonne;
  });
  if (!connue) r.push_back({parent, enfant, colonne});
}

void BaseRest::declarer_colonnes(const std::string& table, const std::vector<std::string>& colonnes) {
  std::lock_guard verrou(verrou_);
  etat_->declarees[table].insert(colonnes.begin(), colonnes.end());
}

void BaseRest::declarer_unique(const std::string& table, const std::vector<std::string>& colonnes) {
  std::lock_guard verrou(verrou_);
  auto& u = etat_->uniques[table];
  if (std::find(u.begin(), u.end(), colonnes) == u.end()) u.push_back(colonnes);
}

void BaseRest::regler_lignes_max(std::optional<std::size_t> lignes_max) {
  std::lock_guard verrou(verrou_);
  etat_->lignes_max = lignes_max;
}

std::optional<std::size_t> BaseRest::lignes_max() const {
  std::lock_guard verrou(verrou_);
  return etat_->lignes_max;
}

namespace {

std::vector<json> lignes_donnees(const json& lignes) {
  std::vector<json> v;
  if (lignes.is_object()) {
    v.push_back(lignes);
  } else if (lignes.is_array()) {
    for (const auto& l : lignes) {
      if (!l.is_object()) throw std::invalid_argument("une ligne doit être un objet JSON");
      v.push_back(l);
    }
  } else {
    throw std::invalid_argument("des lignes : un objet ou un tableau d'objets");
  }
  return v;
}

}  // namespace

void BaseRest::remplacer(const std::string& table, const nlohmann::json& lignes) {
  en_une_fois([&](Tables& t) { t.remplacer(table, lignes); });
}

void BaseRest::ajouter(const std::string& table, const nlohmann::json& lignes) {
  en_une_fois([&](Tables& t) { t.ajouter(table, lignes); });
}

nlohmann::json BaseRest::lire(const std::string& table) const {
  std::lock_guard verrou(verrou_);
  return Tables(*etat_).lire(table);
}

void BaseRest::Tables::remplacer(const std::string& table, const nlohmann::json& lignes) {
  auto v = lignes_donnees(lignes);
  // New rows, the same table: the columns known so far stay.
  auto& t = e_.tables[table];
  t.lignes.clear();
  for (const auto& l : v) {
    for (const auto& [cle, val] : l.items()) t.colonnes.insert(cle);
  }
  t.lignes = std::move(v);
}

void BaseRest::Tables::ajouter(const std::string& table, const nlohmann::json& lignes) {
  auto v = lignes_donnees(lignes);
  auto& t = e_.tables[table];
  for (auto& l : v) {
    for (const auto& [cle, val] : l.items()) t.colonnes.insert(cle);
    t.lignes.push_back(std::move(l));
  }
}

nlohmann::json BaseRest::Tables::lire(const std::string& table) const {
  json a = json::array();
  if (const auto t = e_.tables.find(table); t != e_.tables.end()) {
    for (const auto& l : t->second.lignes) a.push_back(l);
  }
  return a;
}

void BaseRest::Tables::parcourir(const std::string& table,
                                 const std::function<bool(const nlohmann::json&)>& voir) const {
  const auto t = e_.tables.find(table);
  if (t == e_.tables.end()) return;
  for (const auto& l : t->second.lignes) {
    if (voir(l)) return;
  }
}

const nlohmann::json* BaseRest::Tables::ligne(const std::string& table, std::size_t rang) const {
  const auto t = e_.tables.find(table);
  if (t == e_.tables.end() || rang >= t->second.lignes.size()) return nullptr;
  return &t->second.lignes[rang];
}

void BaseRest::Tables::modifier(const std::string& table, const std::function<bool(nlohmann::json&)>& changer) {
  const auto t = e_.tables.find(table);
  if (t == e_.tables.end()) return;
  for (auto& l : t->second.lignes) {
    const bool fini = changer(l);
    if (l.is_object()) {
      for (const auto& [cle, val] : l.items()) t->second.colonnes.insert(cle);
    }
    if (fini) return;
  }
}

void BaseRest::vider() {
  std::lock_guard verrou(verrou_);
  etat_->tables.clear();
}

std::map<std::string, nlohmann::json> BaseRest::toutes() const {
  std::lock_guard verrou(verrou_);
  std::map<std::string, nlohmann::json> r;
  for (const auto& [nom, table] : etat_->tables) r[nom] = Tables(*etat_).lire(nom);
  return r;
}

ReponseRest BaseRest::traiter(std::string_view methode, const std::string& table, std::string_view requete,
                              const std::map<std::string, std::string>& entetes, std::string_view corps) {
  std::lock_guard verrou(verrou_);
  const auto prefs = preferences(entetes);
  try {
    if (methode == "GET" || methode == "HEAD") return etat_->lire_requete(methode == "HEAD", table, requete, prefs);
    if (methode == "POST") return etat_->inserer(table, requete, corps, prefs);
    if (methode == "PATCH") return etat_->modifier(table, requete, corps, prefs);
    if (methode == "DELETE") return etat_->supprimer(table, requete, prefs);
    if (methode == "PUT") {
      throw Refus{501, "PGRST501", "PUT is not computed by the service double", nullptr, nullptr};
    }
    throw Refus{405, "PGRST117", fmt::format("Unsupported HTTP method: {}", methode), nullptr, nullptr};
  } catch (const Refus& r) {
    auto rep = reponse_refus(r);
    if (methode == "HEAD") rep.corps.clear();
    return rep;
  }
}

}  // namespace vrix::essai::double_service
