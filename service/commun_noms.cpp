// Comparison keys, file-name filters and path helpers shared by every folder walk.
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::commun {

// ---- Path components -------------------------------------------------------

std::vector<std::string> composantes(const fs::path& chemin) {
  // Splits the raw text by hand into the root "/", an optional leading ".", then the names.
  // Repeated slashes, later "." parts and a trailing slash vanish, so "./a//b/./" gives ".", "a",
  // "b". A ".." is kept as a component, and callers that care test for it with remonte.
  const std::string& s = chemin.native();
  std::vector<std::string> sortie;
  std::size_t i = 0;
  if (!s.empty() && s.front() == '/') {
    // The root is a component of its own, so "/a/b" and "a/b" differ from the first element on.
    sortie.emplace_back("/");
  } else if (s == "." || s.starts_with("./")) {
    sortie.emplace_back(".");
    i = 1;
  }
  while (i < s.size()) {
    if (s[i] == '/') {
      ++i;
      continue;
    }
    std::size_t fin = s.find('/', i);
    if (fin == std::string::npos) fin = s.size();
    std::string_view partie(s.data() + i, fin - i);
    if (partie != ".") sortie.emplace_back(partie);
    i = fin;
  }
  return sortie;
}

// True when the text already has one plain spelling: no doubled slash, no "." part and no trailing
// slash. A ".." part is not looked for, and the empty text is refused.
bool chemin_net(std::string_view s) {
  if (s.empty() || s == "." || s.starts_with("./") || s.ends_with("/.")) return false;
  // The size test lets the lone root "/" through.
  if (s.size() > 1 && s.back() == '/') return false;
  return s.find("//") == std::string_view::npos && s.find("/./") == std::string_view::npos;
}

namespace {

// The last component read in place, "." ones skipped: folder walks ask it of
// every entry, so nothing is copied.
std::optional<std::string_view> dernier_nom(std::string_view s) {
  // Reads backwards from the end. For "//x.wav//./" it drops the slash, meets ".", moves fin
  // before it, drops two more slashes and returns "x.wav". The view points into the argument, so
  // the caller must keep that text alive.
  std::size_t fin = s.size();
  for (;;) {
    while (fin > 0 && s[fin - 1] == '/') --fin;
    // Reached for an empty text, a bare root, or a path made only of "." parts and slashes.
    if (fin == 0) return std::nullopt;
    const auto barre = s.rfind('/', fin - 1);
    const std::size_t debut = barre == std::string_view::npos ? 0 : barre + 1;
    const std::string_view partie = s.substr(debut, fin - debut);
    // The folder that ".." stands for cannot be named from the text alone, so there is no answer
    // rather than a misleading one.
    if (partie == "..") return std::nullopt;
    if (partie != ".") return partie;
    // debut is below fin here, so each turn shortens the text and the loop ends.
    fin = debut;
  }
}

// The last name's stem and extension, read in place.
std::pair<std::optional<std::string_view>, std::optional<std::string_view>> couper_au_point(std::string_view chemin) {
  // Both halves are views into chemin, cut at the last dot of its last name: "/m/a.b.wav" gives
  // "a.b" and "wav".
  auto nom = dernier_nom(chemin);
  if (!nom) return {std::nullopt, std::nullopt};
  auto p = nom->rfind('.');
  // A leading dot starts a hidden name, not an extension: ".wav" is all stem. A final dot does
  // count, so "a." has an empty extension, which is distinct from having none.
  if (p == std::string_view::npos || p == 0) return {*nom, std::nullopt};
  return {nom->substr(0, p), nom->substr(p + 1)};
}

// Copies the view, so the public functions below return text that outlives the path they were
// given.
std::optional<std::string> en_texte(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The text of a component: the root as "/", names with invalid sequences replaced.
std::string texte_composante(const std::string& c) { return texte::remplacer_invalides(c); }

}  // namespace

std::optional<std::string> nom_final(const fs::path& chemin) { return en_texte(dernier_nom(chemin.native())); }
std::optional<std::string> tige(const fs::path& chemin) { return en_texte(couper_au_point(chemin.native()).first); }
std::optional<std::string> extension_brute(const fs::path& chemin) {
  return en_texte(couper_au_point(chemin.native()).second);
}

// ---- Comparison keys -------------------------------------------------------

namespace {

// Covers the combining diacritical marks block only; combining characters outside it are treated
// like other characters.
bool marque_combinante(char32_t c) { return c >= 0x300 && c <= 0x36F; }

}  // namespace

// Builds a key of lower-case letters and digits, with one space for each run of other characters
// between them. Combining marks are dropped but precomposed accents stay, so the two spellings of
// "é" give different keys. A name without letters or digits gives an empty key, which callers have
// to handle.
std::string nom_comparable(std::string_view nom) {
  const std::string bas = texte::minuscules(nom);
  std::string sortie;
  sortie.reserve(bas.size());
  // A pending separator, written only when another letter follows and something is already out.
  // That is why "  Beat\t\tTape  " becomes "beat tape" with no space at either end.
  bool separer = false;
  auto ajouter = [&](char32_t c) {
    if (separer && !sortie.empty()) sortie += ' ';
    separer = false;
    texte::ajouter_utf8(sortie, c);
  };
  const auto* s = reinterpret_cast<const uint8_t*>(bas.data());
  const auto n = static_cast<int32_t>(bas.size());
  int32_t i = 0;
  while (i < n) {
    // ASCII bytes are handled without decoding; being single bytes, they advance i by one
    // themselves.
    if (s[i] < 0x80) {
      const char c = static_cast<char>(s[i++]);
      if (texte::alphanumerique_ascii(c)) {
        if (separer && !sortie.empty()) sortie += ' ';
        separer = false;
        sortie += c;
      } else {
        separer = true;
      }
      continue;
    }
    UChar32 u;
    // Moves i past the whole sequence, and sets u below zero when the bytes are ill-formed.
    U8_NEXT(s, i, n, u);
    // The replacement character is not alphanumeric, so a bad byte acts as a separator: "a", 0xFF,
    // "b" gives "a b".
    const char32_t c = u < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(u);
    // Skipped without setting separer, otherwise a mark inside a word would split it in two.
    if (marque_combinante(c)) continue;
    // Only the lower-case ligatures need a test, since the name was lowered first. The first
    // ajouter call writes any pending space, the second adds its letter directly after.
    if (c == 0xE6) {  // æ
      ajouter(U'a');
      ajouter(U'e');
    } else if (c == 0x153) {  // œ
      ajouter(U'o');
      ajouter(U'e');
    } else if (texte::est_alphanumerique(c)) {
      ajouter(c);
    } else {
      separer = true;
    }
  }
  return sortie;
}

// Lowers the name and folds accented Latin-1 letters to their base, keeping punctuation and
// spaces, unlike nom_comparable. Precomposed and combining spellings therefore meet: both forms of
// "Idées" give "idees".
std::string sans_accents(std::string_view nom) {
  const std::u32string bas = texte::vers_utf32(texte::minuscules(nom));
  std::string sortie;
  sortie.reserve(bas.size());
  for (char32_t c : bas) {
    if (marque_combinante(c)) continue;
    // The ranges leave gaps on purpose of the code points: 0xE6, 0xF0, 0xF7, 0xF8 and 0xFE pass
    // through unchanged, as do letters beyond 0xFF.
    if (c >= 0xE0 && c <= 0xE5) {
      c = U'a';
    } else if (c == 0xE7) {
      c = U'c';
    } else if (c >= 0xE8 && c <= 0xEB) {
      c = U'e';
    } else if (c >= 0xEC && c <= 0xEF) {
      c = U'i';
    } else if (c == 0xF1) {
      c = U'n';
    } else if (c >= 0xF2 && c <= 0xF6) {
      c = U'o';
    } else if (c >= 0xF9 && c <= 0xFC) {
      c = U'u';
    } else if (c == 0xFD || c == 0xFF) {
      c = U'y';
    }
    texte::ajouter_utf8(sortie, c);
  }
  return sortie;
}

namespace {

// bases and composees are parallel: the letter at index p of one, followed by marque, composes to
// the letter at index p of the other. They must keep the same length and order.
struct Composition {
  char32_t marque;
  std::u32string_view bases;
  std::u32string_view composees;
};

// For U+0301, "e" is at index 7 of the bases and "é" at index 7 of the composed letters. Inserting
// a letter in one string without the other shifts every pair after it.
constexpr std::array<Composition, 13> COMPOSITIONS = {{
    {0x0300, U"AEIOUaeiou", U"ÀÈÌÒÙàèìòù"},
    {0x0301, U"AEIOUYaeiouyCcLlNnRrSsZz", U"ÁÉÍÓÚÝáéíóúýĆćĹĺŃńŔŕŚśŹź"},
    {0x0302, U"AEIOUaeiouCcGgHhJjSsWwYy", U"ÂÊÎÔÛâêîôûĈĉĜĝĤĥĴĵŜŝŴŵŶŷ"},
    {0x0303, U"ANOanoIiUu", U"ÃÑÕãñõĨĩŨũ"},
    {0x0304, U"AaEeIiOoUu", U"ĀāĒēĪīŌōŪū"},
    {0x0306, U"AaEeGgIiOoUu", U"ĂăĔĕĞğĬĭŎŏŬŭ"},
    {0x0307, U"CcEeGgIZz", U"ĊċĖėĠġİŻż"},
    {0x0308, U"AEIOUaeiouyY", U"ÄËÏÖÜäëïöüÿŸ"},
    {0x030A, U"AaUu", U"ÅåŮů"},
    {0x030B, U"OoUu", U"ŐőŰű"},
    {0x030C, U"CcDdEeLlNnRrSsTtZz", U"ČčĎďĚěĽľŇňŘřŠšŤťŽž"},
    {0x0327, U"CcGgKkLlNnRrSsTt", U"ÇçĢģĶķĻļŅņŖŗŞşŢţ"},
    {0x0328, U"AaEeIiUu", U"ĄąĘęĮįŲų"},
}};

}  // namespace

// Composes a base letter with the mark right after it, keeping case, spaces and punctuation. This
// is a limited composition, not full Unicode normalization: only the pairs in COMPOSITIONS are
// joined.
std::string nom_simplifie(std::string_view nom) {
  std::u32string sortie;
  for (char32_t c : texte::vers_utf32(nom)) {
    const auto* comp = std::ranges::find(COMPOSITIONS, c, &Composition::marque);
    // The emptiness test protects back() when the name begins with a mark; such a mark is copied
    // as it is.
    if (comp != COMPOSITIONS.end() && !sortie.empty()) {
      auto p = comp->bases.find(sortie.back());
      if (p != std::u32string_view::npos) {
        // The composed letter replaces its base and the mark is dropped. As the bases are all
        // ASCII, a second mark finds no match and stays.
        sortie.back() = comp->composees[p];
        continue;
      }
    }
    sortie.push_back(c);
  }
  return texte::depuis_utf32(sortie);
}

// Composes both names first, so two encodings of one accented name count as equal and not as a
// case difference. "Demo" and "demo" give true; "Demo" and "Démo" give false.
bool differe_par_la_casse(std::string_view a, std::string_view b) {
  const std::string x = nom_simplifie(a);
  const std::string y = nom_simplifie(b);
  if (x == y) return false;
  return texte::minuscules(x) == texte::minuscules(y);
}

namespace {

std::string sans_project_final(std::string k) {
  // The leading space is part of the suffix, so the key "project" alone is left whole. One suffix
  // at most is removed.
  static constexpr std::string_view FIN = " project";
  if (k.ends_with(FIN)) k.resize(k.size() - FIN.size());
  return std::string(texte::rogner(k));
}

}  // namespace

// Tries the full key against every entry before trying keys without their final " project", so an
// exact match late in the list beats a looser one earlier. Within a pass the first match wins.
std::optional<Entree> trouver_par_nom(std::string_view nom, const std::vector<Entree>& entrees) {
  const std::string k = nom_comparable(nom);
  // Without this, a name made only of punctuation would match any other such name.
  if (k.empty()) return std::nullopt;
  for (const auto& e : entrees) {
    if (nom_comparable(e.second) == k) return e;
  }
  const std::string k2 = sans_project_final(k);
  // An unchanged key means the wanted name had no such suffix, and the second pass is not run.
  if (k2 == k || k2.empty()) return std::nullopt;
  for (const auto& e : entrees) {
    if (sans_project_final(nom_comparable(e.second)) == k2) return e;
  }
  return std::nullopt;
}

// ---- Path helpers ----------------------------------------------------------

namespace {

// A ".." can climb out of whatever the components seemed to be under.
bool remonte(const std::vector<std::string>& c) {
  return std::ranges::find(c, std::string("..")) != c.end();
}

}  // namespace

// Moves a path onto the spelling of racine when its leading components match apart from case and
// accents. With racine "/a/Idées", "/A/idees/f.wav" becomes "/a/Idées/f.wav". A path equal to the
// root gives the root.
std::optional<fs::path> chemin_sous(const fs::path& racine, const fs::path& chemin) {
  const auto r = composantes(racine);
  const auto c = composantes(chemin);
  // The size comparison also keeps c[i] in range in the loop below.
  if (c.size() < r.size() || remonte(r) || remonte(c)) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == c[i]) continue;
    if (sans_accents(texte_composante(r[i])) != sans_accents(texte_composante(c[i]))) return std::nullopt;
  }
  // Starting from racine keeps its spelling; the components after it keep the spelling found in
  // chemin.
  fs::path sortie = racine;
  for (std::size_t i = r.size(); i < c.size(); ++i) sortie /= c[i];
  return sortie;
}

std::vector<std::string> cles_du_chemin(const fs::path& chemin) {
  std::vector<std::string> cles;
  // The root "/" has an empty key but still takes its place in the list, which keeps absolute and
  // relative paths apart.
  for (const auto& c : composantes(chemin)) cles.push_back(nom_comparable(texte_composante(c)));
  return cles;
}

// Compares by nom_comparable, so punctuation and spacing are ignored but precomposed accents
// count, the reverse of chemin_sous. A path lies within itself.
bool est_dans(const fs::path& chemin, const fs::path& racine) {
  // Tested on the components, because ".." has an empty key and could no longer be recognized
  // afterwards.
  if (remonte(composantes(racine)) || remonte(composantes(chemin))) return false;
  const auto r = cles_du_chemin(racine);
  const auto c = cles_du_chemin(chemin);
  // An empty root contains nothing. The size test must come before std::equal, which reads as many
  // keys from c as r holds.
  return !r.empty() && c.size() >= r.size() && std::equal(r.begin(), r.end(), c.begin());
}

// Joins the components with "/", the root included, so "/a/b" gives "//a/b".
std::string chemin_texte(const fs::path& chemin) {
  std::string sortie;
  bool premier = true;
  for (const auto& c : composantes(chemin)) {
    if (!premier) sortie += '/';
    premier = false;
    sortie += texte_composante(c);
  }
  return sortie;
}

// ---- File-name filters -----------------------------------------------------

bool nom_ignore(std::string_view nom) {
  // These names are compared exactly, case included; the second one ends with a carriage return.
  if (nom == ".DS_Store" || nom == "Icon\r" || nom == ".localized") return true;
  if (nom.starts_with("._")) return true;
  if (nom.starts_with("AbletonTmp-")) return true;
  if (nom.ends_with(".vrixpart") || nom.ends_with(".vrixnouveau")) return true;
  // The ETag kept beside a partial download where attributes cannot be set.
  if (nom.ends_with(".vrixpart.etag")) return true;
  // Every excluded name is also ignored, while the tests above apply to ignored names only.
  return nom_exclu(nom);
}

bool nom_exclu(std::string_view nom) {
  // The mark needs its leading space and exact case, but the extension may have any case. "Beat
  // (rendu).ALS" is excluded, "Beat (rendu).wav" is not.
  if (nom.find(" (rendu)") != std::string_view::npos && texte::minuscules(nom).ends_with(".als")) return true;
  return nom.starts_with("_Exports ") || nom.starts_with("VRIX Rendu") || nom.starts_with("_Corbeille VRIX");
}

bool chemin_exclu(const fs::path& chemin) {
  // Invalid sequences become U+FFFD, never ASCII: a path holding none of the
  // ASCII marks of `nom_exclu` has no excluded component.
  const std::string_view s = chemin.native();
  // A quick search that avoids splitting most paths. A mark added to nom_exclu must be added here
  // too, or this return would hide it.
  if (s.find(" (rendu)") == std::string_view::npos && s.find("_Exports ") == std::string_view::npos &&
      s.find("VRIX Rendu") == std::string_view::npos && s.find("_Corbeille VRIX") == std::string_view::npos)
    return false;
  // A hit above is not enough: "x_Exports 2024" contains a mark but does not start with it, so
  // each component is judged again.
  return std::ranges::any_of(composantes(chemin), [](const std::string& c) { return nom_exclu(texte_composante(c)); });
}

bool est_audio(const fs::path& chemin) {
  // The array size must equal the number of entries; a spare slot would be an empty text, like the
  // extension of "a.".
  static constexpr std::array<std::string_view, 16> AUDIO = {"wav",  "aif", "aiff", "aifc", "mp3", "flac",
                                                             "m4a",  "aac", "ogg",  "oga",  "opus", "wma",
                                                             "alac", "caf", "dsf",  "wv"};
  // Asked of every entry of every folder walk: read in place, nothing copied.
  const auto nom = dernier_nom(chemin.native());
  if (!nom || nom->starts_with("._")) return false;
  const auto ext = couper_au_point(*nom).second;
  if (!ext) return false;
  return std::ranges::any_of(AUDIO, [&ext](std::string_view a) { return texte::egal_sans_casse_ascii(*ext, a); });
}

bool est_session(const fs::path& chemin) {
  // In lower case and compared exactly below, so matching "Beat.ALS" relies on what
  // importation::extension returns.
  static constexpr std::array<std::string_view, 9> SESSIONS = {"als", "flp",  "logicx",    "ptx", "rpp",
                                                               "cpr", "song", "bwproject", "band"};
  auto ext = importation::extension(chemin);
  return ext && std::ranges::find(SESSIONS, *ext) != SESSIONS.end();
}

// Looks at direct entries only and does not check their type, so a folder with a session extension
// counts. A folder that cannot be opened gives false instead of an exception.
bool contient_session(const fs::path& dossier) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return false;
  // The increment that takes an error code is used because ++ reports a read error by throwing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path& p = it->path();
    if (est_session(p) && !depose::a_ignorer(p)) return true;
  }
  return false;
}

// True also when the folder is missing or cannot be read, so true does not prove that it exists.
// The one entry overlooked is ".DS_Store".
bool dossier_vide(const fs::path& dossier) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    if (it->path().filename().native() != ".DS_Store") return false;
  }
  return true;
}

// ---- Name cleaners ---------------------------------------------------------

namespace {

// The longest name the file systems take, in bytes.
constexpr std::size_t LONGUEUR_MAX_NOM = 255;

// The longest start of `t` of at most `n` bytes that ends between two characters.
std::string_view debut_entier(std::string_view t, std::size_t n) {
  // This return guarantees that t[n] exists for the loop below, which steps back while that byte
  // is a UTF-8 continuation byte.
  if (t.size() <= n) return t;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return t.substr(0, n);
}

// Cut to the limit at a character boundary, the extension kept when there is
// room for it and some of the stem.
std::string raccourcir(std::string_view nom) {
  const auto point = nom.rfind('.');
  // The extension length includes its dot and must stay under 255, leaving at least one byte for
  // the stem. A leading dot is not taken as an extension.
  if (point != std::string_view::npos && point > 0 && nom.size() - point < LONGUEUR_MAX_NOM) {
    const std::string_view extension = nom.substr(point);
    // With 300 letters and ".als", the stem gets 255 - 4 = 251 bytes. Trimming follows the cut,
    // which may fall just after a space.
    const std::string_view reste =
        texte::rogner_fin(debut_entier(nom.substr(0, point), LONGUEUR_MAX_NOM - extension.size()));
    // An empty stem would leave only an extension, so the whole name is cut instead.
    if (!reste.empty()) return std::string(reste) + std::string(extension);
  }
  return std::string(texte::rogner_fin(debut_entier(nom, LONGUEUR_MAX_NOM)));
}

}  // namespace

// The order matters: characters are replaced, then the ends trimmed, then the length cut, and the
// reserved names tested last on the final text.
std::string nettoyer_nom(std::string_view nom) {
  std::string t;
  t.reserve(nom.size());
  for (char c : nom) {
    // Dropped before the tests below, so that ".." hidden between null characters is still
    // recognized.
    if (c == '\0') continue;
    t += (c == '/' || c == ':') ? '-' : c;
  }
  std::string sortie(texte::rogner(t));
  if (sortie.size() > LONGUEUR_MAX_NOM) sortie = raccourcir(sortie);
  // A site title must never name the parent folder or the folder itself.
  if (sortie.empty() || sortie == "." || sortie == "..") return std::string(SANS_TITRE);
  return sortie;
}

namespace {

// Looks for the shape dddd-dd-dd anywhere; the month and day are not checked for range. Writing i
// + 10 <= size avoids an unsigned underflow on short texts.
bool a_une_date(std::string_view t) {
  for (std::size_t i = 0; i + 10 <= t.size(); ++i) {
    auto s = t.substr(i, 10);
    if (texte::chiffre_ascii(s[0]) && texte::chiffre_ascii(s[1]) && texte::chiffre_ascii(s[2]) && texte::chiffre_ascii(s[3]) && s[4] == '-' && texte::chiffre_ascii(s[5]) &&
        texte::chiffre_ascii(s[6]) && s[7] == '-' && texte::chiffre_ascii(s[8]) && texte::chiffre_ascii(s[9])) {
      return true;
    }
  }
  return false;
}

// One digit before the "h" is enough, so "14h05" is found from its "4". The "h" must be lower
// case, which est_variante ensures.
bool a_une_heure(std::string_view t) {
  for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
    if (texte::chiffre_ascii(t[i]) && t[i + 1] == 'h' && texte::chiffre_ascii(t[i + 2]) && texte::chiffre_ascii(t[i + 3])) return true;
  }
  return false;
}

bool a_un_numero(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '(') continue;
    std::size_t j = i + 1;
    while (j < t.size() && texte::chiffre_ascii(t[j])) ++j;
    // Requires at least one digit and the closing parenthesis: "(12)" passes, "()" and "(a)" do
    // not.
    if (j > i + 1 && j < t.size() && t[j] == ')') return true;
  }
  return false;
}

}  // namespace

// Judges the stem alone, so "mix.2024-03-01" is no variant: its last dot makes the date an
// extension. A path without a final name gives false.
bool est_variante(const fs::path& chemin) {
  auto t = tige(chemin);
  if (!t) return false;
  const std::string s = texte::minuscules(texte::remplacer_invalides(*t));
  if (a_une_date(s) || a_une_heure(s) || a_un_numero(s)) return true;
  if (s.find('[') != std::string::npos) return true;
  for (std::string_view m : {"copie", "final final", "export essai"}) {
    if (s.find(m) != std::string::npos) return true;
  }
  return false;
}

// Removes bracketed text, nested or not, along with the brackets; after an unclosed "[" everything
// is dropped. The flag decides whether a "]" with no opening one is kept.
std::string hors_crochets(std::string_view t, bool garder_fermant_isole) {
  std::string reste;
  unsigned profondeur = 0;
  for (char c : t) {
    if (c == '[') {
      ++profondeur;
    } else if (c == ']' && (profondeur > 0 || !garder_fermant_isole)) {
      // At depth zero the stray bracket is only dropped; decrementing would wrap the unsigned
      // counter.
      if (profondeur > 0) --profondeur;
    } else if (profondeur == 0) {
      reste += c;
    }
  }
  return reste;
}

std::string titre_sans_variantes(std::string_view nom) {
  const std::string reste = hors_crochets(nom, true);
  std::string sortie;
  for (auto mot : texte::mots(reste)) {
    // Each word is judged on its own, so "Song copie 2024-01-02 final" keeps "Song final".
    if (est_variante(fs::path(std::string(mot)))) continue;
    if (!sortie.empty()) sortie += ' ';
    sortie += mot;
  }
  return sortie;
}

// ---- Site matching and library places --------------------------------------

std::optional<EntreeDuSite> trouver_par_chemin(const std::vector<EntreeDuSite>& entrees,
                                               const std::optional<std::string>& identifiant,
                                               const fs::path& chemin) {
  // An identifier that matches decides at once, whatever the path says. An unknown one is not a
  // failure: the search goes on by path.
  if (identifiant && !entrees.empty()) {
    for (const auto& e : entrees) {
      if (e.id == *identifiant) return e;
    }
  }
  std::vector<std::string> cles;
  for (const auto& c : composantes(chemin)) cles.push_back(nom_comparable(texte::rogner(texte_composante(c))));
  if (cles.empty()) return std::nullopt;
  for (const auto& e : entrees) {
    // An entry's folders plus its own name must make up exactly the components of the path.
    if (e.dossiers.size() + 1 != cles.size()) continue;
    if (nom_comparable(texte::rogner(e.nom)) != cles.back()) continue;
    bool egal = true;
    for (std::size_t i = 0; egal && i < e.dossiers.size(); ++i) {
      egal = nom_comparable(texte::rogner(e.dossiers[i])) == cles[i];
    }
    if (egal) return e;
  }
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 4> PLACES_SPECIALES = {"Idées", "Visuels", "Concerts", "Live"};

// Compares without case or accents and returns the table's spelling, so "IDEES" gives "Idées". The
// view refers to constant data, not to dossier.
std::optional<std::string_view> place_speciale(std::string_view dossier) {
  const std::string cle = sans_accents(dossier);
  for (auto p : PLACES_SPECIALES) {
    if (sans_accents(p) == cle) return p;
  }
  return std::nullopt;
}

}  // namespace

// Reorders a project's folder components. By default c[0] stays in front; with artiste_d_abord,
// c[1] comes first. In both cases a special place right after the leading part takes the place of
// c[0], which is dropped.
std::vector<std::string> place_de_projet(const std::vector<std::string>& c, bool artiste_d_abord) {
  const std::size_t n = c.size();
  if (n == 0) return {};
  if (n == 1) return {c[0]};
  std::vector<std::string> sortie;
  // A start at or beyond n adds nothing, so callers need not check that components remain.
  auto ajouter_depuis = [&](std::size_t debut) {
    for (std::size_t i = debut; i < n; ++i) sortie.push_back(c[i]);
  };
  if (!artiste_d_abord) {
    if (auto p = place_speciale(c[1])) {
      // {"En cours", "IDEES", "Démos"} becomes {"Idées", "Démos"}.
      sortie.emplace_back(*p);
      ajouter_depuis(2);
    } else {
      ajouter_depuis(0);
    }
    return sortie;
  }
  sortie.push_back(c[1]);
  if (n == 2) {
    sortie.push_back(c[0]);
  } else if (auto p = place_speciale(c[2])) {
    sortie.emplace_back(*p);
    ajouter_depuis(3);
  } else {
    // {"Sortis", "Artiste", "Album"} becomes {"Artiste", "Sortis", "Album"}.
    sortie.push_back(c[0]);
    ajouter_depuis(2);
  }
  return sortie;
}

}  // namespace vrix::commun
