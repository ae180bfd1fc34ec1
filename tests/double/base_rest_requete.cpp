#include "tests/double/base_rest_requete.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "base/url.hpp"

namespace vrix::essai::double_service::rest {

namespace {

using nlohmann::json;

// Parse errors carry the text and the 1-based column where reading stopped.
[[noreturn]] void refus_analyse(std::string_view quoi, std::string_view texte, std::size_t pos,
                                std::string details) {
  throw Refus{400, "PGRST100",
              fmt::format("\"failed to parse {} ({})\" (line 1, column {})", quoi, texte, pos + 1),
              std::move(details), nullptr};
}

std::string inattendu(std::string_view texte, std::size_t pos) {
  if (pos >= texte.size()) return "unexpected end of input";
  return fmt::format("unexpected \"{}\"", texte.substr(pos, 1));
}

bool car_de_nom(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$';
}

// Form decoding: "+" is a space, then percent escapes (an encoded "+" stays one).
std::string decoder(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return url::decoder_pourcent(plus);
}

// A cursor over one parameter's text; errors name the parameter.
class Lecteur {
 protected:
  Lecteur(std::string_view texte, std::string_view quoi) : texte_(texte), quoi_(quoi) {}
  [[noreturn]] void echec() const { refus_analyse(quoi_, texte_, pos_, inattendu(texte_, pos_)); }
  bool voit(char c) const { return pos_ < texte_.size() && texte_[pos_] == c; }
  void finir() const {
    if (pos_ != texte_.size()) echec();
  }

  std::string_view texte_;
  std::string_view quoi_;
  std::size_t pos_ = 0;
};

// ---- select ----

class LecteurSelection : Lecteur {
 public:
  explicit LecteurSelection(std::string_view t) : Lecteur(t, "select parameter") {}

  std::vector<Champ> tout() {
    auto champs = liste();
    finir();
    return champs;
  }

 private:
  void blancs() {
    while (pos_ < texte_.size() && texte_[pos_] == ' ') ++pos_;
  }

  std::string nom() {
    const auto debut = pos_;
    while (pos_ < texte_.size() && car_de_nom(texte_[pos_])) ++pos_;
    if (pos_ == debut) echec();
    return std::string(texte_.substr(debut, pos_ - debut));
  }

  std::vector<Champ> liste() {
    std::vector<Champ> champs;
    for (;;) {
      blancs();
      champs.push_back(champ());
      blancs();
      if (!voit(',')) return champs;
      ++pos_;
    }
  }

  Champ champ() {
    Champ c;
    if (voit('*')) {
      ++pos_;
      c.sorte = Champ::Sorte::etoile;
      return c;
    }
    c.nom = nom();
    if (voit(':') && !(pos_ + 1 < texte_.size() && texte_[pos_ + 1] == ':')) {
      ++pos_;
      c.alias = std::move(c.nom);
      c.nom = nom();
    }
    bool marques = false;
    while (voit('!')) {
      ++pos_;
      marques = true;
      auto m = nom();
      if (m == "inner") {
        c.interne = true;
      } else if (m != "left") {
        if (!c.indice.empty()) echec();
        c.indice = std::move(m);
      }
    }
    if (voit('(')) {
      ++pos_;
      c.sorte = Champ::Sorte::plongee;
      blancs();
      if (!voit(')')) c.enfants = liste();
      if (!voit(')')) echec();
      ++pos_;
      return c;
    }
    if (marques) echec();
    return c;
  }
};

// ---- filters ----

const std::map<std::string, Op, std::less<>>& operateurs() {
  static const std::map<std::string, Op, std::less<>> ops{
      {"eq", Op::eq},   {"neq", Op::neq},     {"gt", Op::gt},     {"gte", Op::gte}, {"lt", Op::lt},
      {"lte", Op::lte}, {"like", Op::like},   {"ilike", Op::ilike}, {"in", Op::in}, {"is", Op::is}};
  return ops;
}

// Operators of the real interface that this stand-in does not compute: said
// plainly rather than answered wrongly.
bool operateur_non_pris(std::string_view op) {
  static const std::vector<std::string_view> autres{
      "match", "imatch", "isdistinct", "cs", "cd", "ov", "sl", "sr", "nxr", "nxl",
      "adj",   "fts",    "plfts",      "phfts", "wfts"};
  return std::find(autres.begin(), autres.end(), op) != autres.end();
}

// Reads a double-quoted value with backslash escapes from `s` at `pos`.
std::optional<std::string> entre_guillemets(std::string_view s, std::size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string r;
  std::size_t i = pos + 1;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      r.push_back(s[i + 1]);
      i += 2;
    } else if (s[i] == '"') {
      pos = i + 1;
      return r;
    } else {
      r.push_back(s[i++]);
    }
  }
  return std::nullopt;
}

// `(a,"b,c",d)`: the whole text must be the list.
std::optional<std::vector<std::string>> liste_de_valeurs(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  ++i;
  std::vector<std::string> valeurs;
  std::size_t fin = s.size();
  while (fin > i && s[fin - 1] == ' ') --fin;
  if (fin <= i || s[fin - 1] != ')') return std::nullopt;
  --fin;
  if (i == fin) return valeurs;  // in.() holds nothing
  for (;;) {
    std::size_t j = i;
    auto cite = entre_guillemets(s, j);
    if (cite && (j == fin || s[j] == ',')) {
      valeurs.push_back(std::move(*cite));
      i = j;
    } else {
      j = i;
      while (j < fin && s[j] != ',' && s[j] != ')') ++j;
      if (j < fin && s[j] == ')') return std::nullopt;
      valeurs.emplace_back(s.substr(i, j - i));
      i = j;
    }
    if (i == fin) return valeurs;
    ++i;  // the comma
  }
}

// `[not.]op.value` for one column; inside a logic tree a scalar value may be quoted.
Condition condition(const std::string& colonne, std::string_view texte, bool dans_arbre,
                    std::string_view entier, std::size_t decalage) {
  Condition c;
  c.colonne = colonne;
  std::string_view s = texte;
  std::size_t pos = 0;
  if (s.starts_with("not.")) {
    c.nie = true;
    pos = 4;
  }
  const auto point = s.find('.', pos);
  const auto nom_op = s.substr(pos, point == std::string_view::npos ? s.size() - pos : point - pos);
  const auto trouve = operateurs().find(nom_op);
  if (trouve == operateurs().end() || point == std::string_view::npos) {
    if (operateur_non_pris(nom_op) && point != std::string_view::npos) {
      throw Refus{501, "PGRST501",
                  fmt::format("operator {} is not computed by the service double", nom_op), nullptr,
                  nullptr};
    }
    const auto ou = decalage + pos;
    refus_analyse(dans_arbre ? "logic tree" : "filter", entier, ou,
                  fmt::format("{} expecting \"not\" or operator (eq, gt, ...)", inattendu(entier, ou)));
  }
  c.op = trouve->second;
  const auto valeur = s.substr(point + 1);
  const auto ou_valeur = decalage + point + 1;
  switch (c.op) {
    case Op::in: {
      auto liste = liste_de_valeurs(valeur);
      if (!liste) {
        refus_analyse(dans_arbre ? "logic tree" : "filter", entier, ou_valeur,
                      fmt::format("{} expecting \"(\"", inattendu(entier, ou_valeur)));
      }
      c.liste = std::move(*liste);
      break;
    }
    case Op::is: {
      std::string v = texte::minuscules_ascii(valeur);
      if (v != "null" && v != "not_null" && v != "true" && v != "false" && v != "unknown") {
        refus_analyse(dans_arbre ? "logic tree" : "filter", entier, ou_valeur,
                      fmt::format("{} expecting null or trilean value (unknown, true, false)",
                                  inattendu(entier, ou_valeur)));
      }
      c.valeur = v;
      break;
    }
    default: {
      std::size_t j = 0;
      std::optional<std::string> cite;
      if (dans_arbre && (cite = entre_guillemets(valeur, j)) && j == valeur.size()) {
        c.valeur = std::move(*cite);
      } else {
        c.valeur = std::string(valeur);
      }
    }
  }
  return c;
}

// ---- logic trees: or=(a.eq.1,and(b.gt.2,c.is.null)) ----

class LecteurArbre : Lecteur {
 public:
  explicit LecteurArbre(std::string_view t) : Lecteur(t, "logic tree") {}

  std::vector<Arbre> tout() {
    auto enfants = groupe();
    finir();
    return enfants;
  }

 private:

  std::vector<Arbre> groupe() {
    if (!voit('(')) echec();
    ++pos_;
    std::vector<Arbre> enfants;
    for (;;) {
      enfants.push_back(noeud());
      if (voit(')')) {
        ++pos_;
        return enfants;
      }
      if (!voit(',')) echec();
      ++pos_;
    }
  }

  Arbre noeud() {
    Arbre a;
    const auto debut = pos_;
    auto reste = texte_.substr(pos_);
    bool nie = false;
    if (reste.starts_with("not.")) {
      nie = true;
      reste.remove_prefix(4);
    }
    for (const auto& [mot, sorte] : {std::pair{"and", Arbre::Sorte::et}, std::pair{"or", Arbre::Sorte::ou}}) {
      if (reste.starts_with(std::string(mot) + "(")) {
        pos_ += (nie ? 4 : 0) + std::string_view(mot).size();
        a.sorte = sorte;
        a.nie = nie;
        a.enfants = groupe();
        return a;
      }
    }
    // A leaf: the column, then the operator and its value up to "," or ")"
    // outside quotes and parentheses.
    while (pos_ < texte_.size() && car_de_nom(texte_[pos_])) ++pos_;
    if (pos_ == debut || !voit('.')) echec();
    const std::string colonne(texte_.substr(debut, pos_ - debut));
    ++pos_;
    const auto debut_valeur = pos_;
    int profondeur = 0;
    bool cite = false;
    while (pos_ < texte_.size()) {
      const char c = texte_[pos_];
      if (cite) {
        if (c == '\\') ++pos_;
        else if (c == '"') cite = false;
      } else if (c == '"') {
        cite = true;
      } else if (c == '(') {
        ++profondeur;
      } else if (c == ')') {
        if (profondeur == 0) break;
        --profondeur;
      } else if (c == ',' && profondeur == 0) {
        break;
      }
      ++pos_;
    }
    if (pos_ > texte_.size()) pos_ = texte_.size();
    a.condition = condition(colonne, texte_.substr(debut_valeur, pos_ - debut_valeur), true, texte_,
                            debut_valeur);
    return a;
  }
};

// ---- order ----

std::vector<CleTri> tri(std::string_view texte) {
  std::vector<CleTri> cles;
  std::size_t pos = 0;
  for (;;) {
    while (pos < texte.size() && texte[pos] == ' ') ++pos;
    const auto debut = pos;
    while (pos < texte.size() && car_de_nom(texte[pos])) ++pos;
    if (pos == debut) refus_analyse("order", texte, pos, inattendu(texte, pos));
    CleTri cle{std::string(texte.substr(debut, pos - debut))};
    bool sens = false, nulls = false;
    while (pos < texte.size() && texte[pos] == '.') {
      const auto mot_debut = pos + 1;
      auto fin = mot_debut;
      while (fin < texte.size() && car_de_nom(texte[fin])) ++fin;
      const auto mot = texte.substr(mot_debut, fin - mot_debut);
      if (!sens && !nulls && (mot == "asc" || mot == "desc")) {
        cle.desc = mot == "desc";
        sens = true;
      } else if (!nulls && (mot == "nullsfirst" || mot == "nullslast")) {
        cle.nulls_premiers = mot == "nullsfirst";
        nulls = true;
      } else {
        refus_analyse("order", texte, mot_debut,
                      fmt::format("{} expecting \"asc\", \"desc\", \"nullsfirst\" or \"nullslast\"",
                                  inattendu(texte, mot_debut)));
      }
      pos = fin;
    }
    // Nulls come last ascending and first descending unless told.
    if (!nulls) cle.nulls_premiers = cle.desc;
    cles.push_back(std::move(cle));
    while (pos < texte.size() && texte[pos] == ' ') ++pos;
    if (pos == texte.size()) return cles;
    if (texte[pos] != ',') refus_analyse("order", texte, pos, inattendu(texte, pos));
    ++pos;
  }
}

long long entier_positif(std::string_view nom, std::string_view texte) {
  long long n = 0;
  const auto [fin, err] = std::from_chars(texte.data(), texte.data() + texte.size(), n);
  if (err != std::errc{} || fin != texte.data() + texte.size() || n < 0 || texte.empty()) {
    refus_analyse(fmt::format("{} parameter", nom), texte, 0, inattendu(texte, 0));
  }
  return n;
}

std::vector<std::string> decouper(std::string_view s, char sep) {
  std::vector<std::string> morceaux;
  std::size_t debut = 0;
  for (;;) {
    const auto fin = s.find(sep, debut);
    morceaux.emplace_back(s.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
    if (fin == std::string_view::npos) return morceaux;
    debut = fin + 1;
  }
}

// ---- LIKE ----

std::u32string points(std::string_view s, bool minuscules) {
  auto r = texte::vers_utf32(s);
  // Simple per-code-point lower case, as lower() of a UTF-8 database: "ẞ"
  // becomes "ß", "ß" stays itself and never matches "ss".
  if (minuscules) {
    for (auto& c : r) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  }
  return r;
}

struct Jeton {
  enum class Sorte { lettre, un, plusieurs } sorte;
  char32_t c = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> decouper_requete(std::string_view requete) {
  std::vector<std::pair<std::string, std::string>> paires;
  if (requete.empty()) return paires;
  for (const auto& morceau : decouper(requete, '&')) {
    if (morceau.empty()) continue;
    const auto egal = morceau.find('=');
    if (egal == std::string::npos) {
      paires.emplace_back(decoder(morceau), "");
    } else {
      paires.emplace_back(decoder(std::string_view(morceau).substr(0, egal)),
                          decoder(std::string_view(morceau).substr(egal + 1)));
    }
  }
  return paires;
}

std::vector<Champ> analyser_selection(std::string_view texte) {
  return LecteurSelection(texte).tout();
}

Arbre analyser_filtre(const std::string& colonne, std::string_view valeur) {
  Arbre a;
  a.condition = condition(colonne, valeur, false, valeur, 0);
  return a;
}

Requete analyser(std::string_view texte) {
  Requete r;
  bool selection_donnee = false;
  for (auto& [cle, valeur] : decouper_requete(texte)) {
    if (!texte::utf8_valide(cle) || !texte::utf8_valide(valeur)) {
      throw Refus{400, "22021", "invalid byte sequence for encoding \"UTF8\"", nullptr, nullptr};
    }
    if (cle == "select") {
      r.selection = analyser_selection(valeur);
      selection_donnee = true;
      continue;
    }
    if (cle == "on_conflict") {
      r.sur_conflit = decouper(valeur, ',');
      continue;
    }
    auto chemin = decouper(cle, '.');
    const std::string dernier = chemin.back();
    chemin.pop_back();
    if (dernier == "order" || dernier == "limit" || dernier == "offset") {
      auto& niveau = r.niveaux[chemin];
      if (dernier == "order") niveau.tri = tri(valeur);
      else if (dernier == "limit") niveau.limite = entier_positif("limit", valeur);
      else niveau.decalage = entier_positif("offset", valeur);
      continue;
    }
    if (dernier == "or" || dernier == "and") {
      Arbre a;
      a.sorte = dernier == "or" ? Arbre::Sorte::ou : Arbre::Sorte::et;
      if (!chemin.empty() && chemin.back() == "not") {
        a.nie = true;
        chemin.pop_back();
      }
      a.enfants = LecteurArbre(valeur).tout();
      r.niveaux[chemin].filtres.push_back(std::move(a));
      continue;
    }
    if (dernier.empty() || !std::all_of(dernier.begin(), dernier.end(), car_de_nom)) {
      refus_analyse("filter", cle, 0, inattendu(cle, 0));
    }
    r.niveaux[chemin].filtres.push_back(analyser_filtre(dernier, valeur));
  }
  if (!selection_donnee) r.selection.push_back(Champ{Champ::Sorte::etoile, {}, {}, {}, false, {}});
  return r;
}

bool correspond(std::string_view texte, std::string_view motif, bool sans_casse) {
  const auto t = points(texte, sans_casse);
  const auto m = points(motif, sans_casse);
  std::vector<Jeton> jetons;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == U'\\') {
      if (i + 1 == m.size()) {
        throw Refus{400, "22025", "LIKE pattern must not end with escape character", nullptr, nullptr};
      }
      jetons.push_back({Jeton::Sorte::lettre, m[++i]});
    } else if (m[i] == U'%') {
      jetons.push_back({Jeton::Sorte::plusieurs});
    } else if (m[i] == U'_') {
      jetons.push_back({Jeton::Sorte::un});
    } else {
      jetons.push_back({Jeton::Sorte::lettre, m[i]});
    }
  }
  // Greedy match with a return to the last "%" on a mismatch.
  std::size_t ti = 0, ji = 0;
  std::optional<std::size_t> etoile;
  std::size_t reprise = 0;
  while (ti < t.size()) {
    if (ji < jetons.size() && jetons[ji].sorte == Jeton::Sorte::plusieurs) {
      etoile = ji++;
      reprise = ti;
    } else if (ji < jetons.size() &&
               (jetons[ji].sorte == Jeton::Sorte::un || jetons[ji].c == t[ti])) {
      ++ji;
      ++ti;
    } else if (etoile) {
      ji = *etoile + 1;
      ti = ++reprise;
    } else {
      return false;
    }
  }
  while (ji < jetons.size() && jetons[ji].sorte == Jeton::Sorte::plusieurs) ++ji;
  return ji == jetons.size();
}

}  // namespace vrix::essai::double_service::rest
