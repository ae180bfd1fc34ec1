/*
 * Works out which plug-ins of a Live set are absent from this computer. references() cuts the
 * set's XML into plug-in blocks and keeps those it can name, while inventaire() gathers what is
 * installed from folders, the auval listing and Live's databases, and reuses that result for ten
 * minutes. manquants() then compares the two, by VST3 identifier where Live's databases list some
 * and otherwise by name. Both sides must pass names through cle_de_nom and write identifiers in
 * lower case, or equal plug-ins would not match. A folder, program or database that cannot be
 * opened adds nothing and does not stop the others.
 */
#include "logiciels/plugins.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "plateforme/processus.hpp"
#include "service/commun.hpp"

namespace vrix::plugins {

namespace {

// ---- Set text

// The decimal integer of a "Fields.N" value: a sign, then digits, within 64 bits.
std::optional<std::int64_t> entier_signe(std::string_view t) {
  const bool negatif = t.starts_with('-');
  // std::from_chars accepts a minus but no plus, so a plus is dropped here. The digit check then
  // refuses a second sign, as in "+-3".
  const std::string_view chiffres = (negatif || t.starts_with('+')) ? t.substr(1) : t;
  if (chiffres.empty()) return std::nullopt;
  for (char c : chiffres) {
    if (!texte::chiffre_ascii(c)) return std::nullopt;
  }
  // With its minus sign, so that the lowest value parses too.
  const std::string_view lu = negatif ? t : chiffres;
  std::int64_t n = 0;
  const auto [fin, ec] = std::from_chars(lu.data(), lu.data() + lu.size(), n);
  if (ec != std::errc() || fin != lu.data() + lu.size()) return std::nullopt;
  return n;
}

// A "<Uid>" found after "</Preset>" wins over one inside the preset; failing that, the block's
// first one serves. All four fields must parse, otherwise there is no identifier at all.
std::optional<std::string> identifiant_vst3(std::string_view bloc) {
  std::size_t uid = std::string_view::npos;
  if (const auto preset = bloc.find("</Preset>"); preset != std::string_view::npos) uid = bloc.find("<Uid>", preset);
  if (uid == std::string_view::npos) uid = bloc.find("<Uid>");
  if (uid == std::string_view::npos) return std::nullopt;
  const std::string_view suite = bloc.substr(uid);
  std::string hex;
  constexpr std::string_view CHIFFRES = "0123456789abcdef";
  for (const char* champ : {"Fields.0", "Fields.1", "Fields.2", "Fields.3"}) {
    const auto v = valeur(suite, champ);
    const auto n = v ? entier_signe(*v) : std::nullopt;
    if (!n) return std::nullopt;
    // Keeps the low 32 bits in two's complement: -1 gives ffffffff and 4294967297 gives 00000001.
    const auto bas = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n));
    // Highest four bits first, so each field gives exactly eight digits, zeros included: 5 becomes
    // 00000005. The cuts below count on 32 digits in all.
    for (int decalage = 28; decalage >= 0; decalage -= 4) hex += CHIFFRES[(bas >> decalage) & 0xF];
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Gives -1 for anything but a hexadecimal digit; the caller tests both halves of a byte before
// joining them.
int valeur_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The printable bytes of the identifier from the eighth on: a VST2 plug-in
// seen through VST3 carries its name there.
std::string nom_de_l_identifiant(const std::string& uid) {
  std::string chiffres;
  for (char c : uid) {
    if (c != '-') chiffres += c;
  }
  std::string octets;
  for (std::size_t i = 0; i + 1 < chiffres.size(); i += 2) {
    const int haut = valeur_hex(chiffres[i]);
    const int bas = valeur_hex(chiffres[i + 1]);
    if (haut < 0 || bas < 0) continue;
    octets += static_cast<char>(haut * 16 + bas);
  }
  std::string nom;
  // Index 7 is the eighth byte. In 56535458-5866-7358-7365-72756d000000 it is 0x58, "X"; "serum"
  // follows and the three zero bytes drop out as unprintable, which leaves "Xserum".
  for (std::size_t i = 7; i < octets.size(); ++i) {
    if (octets[i] >= 32 && octets[i] <= 126) nom += octets[i];
  }
  return std::string(texte::rogner(nom));
}

struct Sorte {
  std::string_view element;
  std::string_view genre;
  std::string_view attribut_nom;
};
// The row order does not show in the result, since the references land in a sorted set. VST alone
// keeps its name under "PlugName".
constexpr std::array<Sorte, 3> SORTES = {{
    {"VstPluginInfo", "VST", "PlugName"},
    {"Vst3PluginInfo", "VST3", "Name"},
    {"AuPluginInfo", "AU", "Name"},
}};

// ---- Inventory

bool extension_parmi(const fs::path& p, std::initializer_list<std::string_view> extensions) {
  // The extension is compared without its dot and whatever its case, so "Dexed.SO" counts as "so".
  const auto ext = commun::extension_brute(p);
  if (!ext) return false;
  for (auto e : extensions) {
    if (texte::egal_sans_casse_ascii(*ext, e)) return true;
  }
  return false;
}

// The folder's entries down to two levels, links not followed, unreadable
// entries skipped; each one whose extension is listed gives its name key.
void parcourir(const fs::path& dossier, int profondeur, std::initializer_list<std::string_view> extensions,
               std::set<std::string>& noms) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A bundle is a folder with a listed extension: its name is taken here, and it is still
    // entered below if the depth allows.
    const fs::path& p = it->path();
    if (extension_parmi(p, extensions)) noms.insert(cle_de_nom(texte::remplacer_invalides(commun::tige(p).value_or(""))));
    // A separate code, so that one entry whose status cannot be read does not end the loop, which
    // stops on ec.
    std::error_code ec2;
    if (profondeur < 2 && fs::is_directory(it->symlink_status(ec2)) && !ec2) {
      parcourir(p, profondeur + 1, extensions, noms);
    }
  }
}

void dossiers_de_plugins(const std::optional<fs::path>& maison, std::set<std::string>& noms) {
  // Copies, because the home folders are added below: adding them to the shared lists would
  // lengthen those at every inventory.
  std::vector<fs::path> bibliotheques = emplacements().bibliotheques;
  std::vector<fs::path> vst = emplacements().dossiers_vst;
  if (maison) {
    bibliotheques.push_back(*maison / "Library/Audio/Plug-Ins");
    vst.insert(vst.begin(), {*maison / ".vst", *maison / ".vst3"});
  }
  for (const auto& b : bibliotheques) {
    for (const char* sous : {"Components", "VST", "VST3"}) parcourir(b / sous, 1, {"component", "vst", "vst3"}, noms);
  }
  for (const auto& d : vst) parcourir(d, 1, {"vst3", "so"}, noms);
}

// A final newline opens no extra line, and an empty text gives no line: "a\n\nb\n" yields "a", ""
// and "b".
std::vector<std::string> lignes(std::string_view texte) {
  std::vector<std::string> sortie;
  std::size_t debut = 0;
  while (debut < texte.size()) {
    auto fin = texte.find('\n', debut);
    if (fin == std::string_view::npos) fin = texte.size();
    sortie.emplace_back(texte.substr(debut, fin - debut));
    debut = fin + 1;
  }
  return sortie;
}

void audio_units(std::set<std::string>& noms) {
  const auto sortie = plateforme::executer(emplacements().auval, {"-a"}, plateforme::Flux::Sortie);
  if (!sortie) return;
  for (const auto& l : lignes(texte::remplacer_invalides(sortie->texte))) {
    if (auto nom = nom_auval(l)) noms.insert(cle_de_nom(*nom));
  }
}

struct FermerBase {
  void operator()(sqlite3* b) const { sqlite3_close_v2(b); }
};

// The lines the two selects give, as the command-line shell prints them.
std::vector<std::string> lignes_de_la_base(const fs::path& chemin) {
  // Escaped so that a "?" or "#" of a folder name stays part of the path.
  const std::string adresse = "file:" + url::encoder_pourcent(chemin.string(), "/") + "?immutable=1";
  sqlite3* brute = nullptr;
  const int ouvert = sqlite3_open_v2(adresse.c_str(), &brute, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Takes the handle before the result is tested, because SQLite can hand one back even when
  // opening fails and it must still be closed.
  std::unique_ptr<sqlite3, FermerBase> base(brute);
  std::vector<std::string> sortie;
  if (ouvert != SQLITE_OK) return sortie;
  // Both columns go into one list; the caller tells names from identifiers by the "device:" prefix
  // alone.
  for (const char* requete : {"select name from plugins", "select dev_identifier from plugins"}) {
    sqlite3_stmt* st = nullptr;
    // A missing table or column ends the reading but keeps the lines already gathered, so names
    // survive if only the identifiers fail.
    if (sqlite3_prepare_v2(base.get(), requete, -1, &st, nullptr) != SQLITE_OK) return sortie;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* v = sqlite3_column_text(st, 0);
      const std::string_view t = v ? std::string_view(reinterpret_cast<const char*>(v),
                                                      static_cast<std::size_t>(sqlite3_column_bytes(st, 0)))
                                   : std::string_view();
      // lignes() would give nothing for an empty or NULL value, so its empty line is added by
      // hand.
      if (t.empty()) {
        sortie.emplace_back();
        continue;
      }
      for (auto& l : lignes(texte::remplacer_invalides(t))) sortie.push_back(std::move(l));
    }
    sqlite3_finalize(st);
  }
  return sortie;
}

void base_de_live(const fs::path& maison, Inventaire& inv) {
  std::error_code ec;
  fs::directory_iterator it(maison / "Library/Application Support/Ableton/Live Database", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Compared exactly, unlike the plug-in extensions: a file ending in ".DB" is passed over.
    if (commun::extension_brute(it->path()) != "db") continue;
    const auto ls = lignes_de_la_base(it->path());
    for (const auto& l : ls) {
      if (!l.starts_with("device:")) inv.noms.insert(cle_de_nom(l));
    }
    for (const auto& l : ls) {
      const std::string_view r = texte::rogner(l);
      if (r.size() >= 12 && r.starts_with("device:vst3:")) {
        // The part after the last colon, lower-cased to match what identifiant_vst3 writes:
        // "device:vst3:audiofx:ABCDEF01-…" gives "abcdef01-…".
        inv.ids_vst3.insert(texte::minuscules(r.substr(r.rfind(':') + 1)));
      } else if (r.size() >= 11 && r.starts_with("device:vst:")) {
        inv.vst2_de_live = true;
      }
    }
  }
}

Inventaire prendre(Appli& app) {
  Inventaire inv;
  const auto maison = commun::dossier_personnel();
  dossiers_de_plugins(maison, inv.noms);
  audio_units(inv.noms);
  if (maison) base_de_live(*maison, inv);
  // Stamped once everything is gathered, so the time spent gathering does not count in the
  // inventory's age. The generation stays 0 here; inventaire() sets it.
  inv.pris = app.horloge().instant();
  return inv;
}

struct CacheInventaire {
  std::optional<Inventaire> dernier;
};

}  // namespace

// Kind comes first, so AU precedes VST, which precedes VST3. With equal names, a reference without
// identifier sorts before one that has it, and both are kept.
bool OrdreReferences::operator()(const ReferencePlugin& a, const ReferencePlugin& b) const {
  return std::tie(a.genre, a.nom, a.fabricant, a.uid) < std::tie(b.genre, b.nom, b.fabricant, b.uid);
}

// One object for the whole process, returned for writing and without a lock of its own: change it
// while no inventory is being taken.
Emplacements& emplacements() {
  static Emplacements e;
  return e;
}

std::string cle_de_nom(std::string_view nom) {
  std::string cle;
  for (char32_t c : texte::vers_utf32(texte::minuscules(commun::nom_comparable(nom)))) {
    // The ASCII test takes a char, so only code points below 0x80 may be narrowed for it.
    if (c < 0x80 ? texte::alphanumerique_ascii(static_cast<char>(c)) : texte::est_alphanumerique(c)) {
      texte::ajouter_utf8(cle, c);
    }
  }
  return cle;
}

// Only the first match is looked at: if its value is blank, a later one is not tried. The spelling
// must be exact, so two spaces before "Value" do not match.
std::optional<std::string> valeur(std::string_view texte, std::string_view nom) {
  const std::string motif = "<" + std::string(nom) + " Value=\"";
  const auto debut = texte.find(motif);
  if (debut == std::string_view::npos) return std::nullopt;
  const auto d = debut + motif.size();
  const auto fin = texte.find('"', d);
  if (fin == std::string_view::npos) return std::nullopt;
  std::string v(texte.substr(d, fin - d));
  const auto remplacer = [&v](std::string_view de, std::string_view par) {
    std::string sortie;
    std::size_t i = 0;
    // Resumes after each replaced entity, never inside its replacement: "&amp;amp;" gives "&amp;",
    // not "&".
    for (auto j = v.find(de); j != std::string::npos; j = v.find(de, i)) {
      sortie.append(v, i, j - i).append(par);
      i = j + de.size();
    }
    v = sortie.append(v, i);
  };
  remplacer("&amp;", "&");
  remplacer("&quot;", "\"");
  remplacer("&apos;", "'");
  remplacer("&lt;", "<");
  remplacer("&gt;", ">");
  std::string rogne(texte::rogner(v));
  if (rogne.empty()) return std::nullopt;
  return rogne;
}

References references(std::string_view xml) {
  References refs;
  for (const auto& sorte : SORTES) {
    // The space ends the element name, so "<VstPluginInfoX>" is not taken for "<VstPluginInfo ".
    const std::string ouvrant = "<" + std::string(sorte.element) + " ";
    const std::string fermant = "</" + std::string(sorte.element) + ">";
    std::size_t pos = xml.find(ouvrant);
    while (pos != std::string_view::npos) {
      const auto f = xml.find(fermant, pos);
      const std::size_t fin = f == std::string_view::npos ? xml.size() : f + fermant.size();
      const std::string_view bloc = xml.substr(pos, fin - pos);
      // Moved on before the block is read, so that the "continue" below cannot loop on the same
      // block. An unclosed block runs to the end of the text and is the last of its kind.
      pos = xml.find(ouvrant, fin);
      ReferencePlugin ref;
      ref.genre = sorte.genre;
      if (sorte.genre == "VST3") ref.uid = identifiant_vst3(bloc);
      if (auto nom = valeur(bloc, sorte.attribut_nom)) {
        ref.nom = std::move(*nom);
      } else if (ref.uid) {
        ref.nom = nom_de_l_identifiant(*ref.uid);
        // An identifier of zeros holds no printable byte, so the identifier itself serves as the
        // name.
        if (ref.nom.empty()) ref.nom = *ref.uid;
      } else {
        continue;
      }
      ref.fabricant = valeur(bloc, "Manufacturer").value_or("");
      refs.insert(std::move(ref));
    }
  }
  return refs;
}

std::optional<std::string> nom_auval(std::string_view ligne) {
  const auto tiret = ligne.find("  -  ");
  if (tiret == std::string_view::npos) return std::nullopt;
  std::string_view t = ligne.substr(tiret + 5);
  // Only the first ": " is cut, with the maker before it: "Maker: a: b" keeps "a: b".
  if (const auto deux_points = t.find(": "); deux_points != std::string_view::npos) t = t.substr(deux_points + 2);
  if (const auto shell = t.find("WaveShell"); shell != std::string_view::npos) t = t.substr(0, shell);
  // Removed in a loop because the words can be stuck on twice in a row.
  constexpr std::string_view COMPILE = "Compiled for 64 bits";
  while (t.ends_with(COMPILE)) t.remove_suffix(COMPILE.size());
  t = texte::rogner(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<ReferencePlugin> manquants(const References& refs, const Inventaire& inv) {
  std::vector<ReferencePlugin> sortie;
  for (const auto& ref : refs) {
    // Live lists VST3 plug-ins but no VST2 one, so its scan is taken to leave VST2 out: the
    // reference is reported with the note even if its file is installed.
    if (ref.genre == "VST" && !inv.ids_vst3.empty() && !inv.vst2_de_live) {
      ReferencePlugin r = ref;
      r.note = NOTE_VST2;
      sortie.push_back(std::move(r));
      continue;
    }
    // Once Live lists identifiers, they alone decide; a file of the same name does not make up for
    // an absent identifier.
    if (ref.genre == "VST3" && ref.uid && !inv.ids_vst3.empty()) {
      if (!inv.ids_vst3.contains(*ref.uid)) sortie.push_back(ref);
      continue;
    }
    const std::string cle = cle_de_nom(ref.nom);
    // A name without letters or digits, such as "--", cannot be compared and is not reported.
    if (cle.empty()) continue;
    bool present = false;
    for (const auto& k : inv.noms) {
      // Either key may contain the other, provided the contained one has at least four bytes:
      // "proq" matches "fabfilterproq3", but "eq" does not match "eqeight".
      if (k == cle || (cle.size() >= 4 && k.find(cle) != std::string::npos) ||
          (k.size() >= 4 && cle.find(k) != std::string::npos)) {
        present = true;
        break;
      }
    }
    if (!present) sortie.push_back(ref);
  }
  return sortie;
}

std::string libelle(const ReferencePlugin& ref) {
  const std::string format = ref.note.empty() ? ref.genre : ref.genre + ", " + ref.note;
  if (ref.fabricant.empty()) return ref.nom + " (" + format + ")";
  return ref.nom + " de " + ref.fabricant + " (" + format + ")";
}

Inventaire inventaire(Appli& app) {
  // The lock stays held through a refresh: a second caller waits for it and
  // takes its result instead of walking the same folders again.
  return app.etat_ou_nouveau<CacheInventaire>().avec([&app](CacheInventaire& cache) {
    const auto maintenant = app.horloge().instant();
    // The limit is included: at exactly 600 seconds the kept inventory still serves.
    if (cache.dernier && maintenant - cache.dernier->pris <= DUREE_INVENTAIRE) return *cache.dernier;
    Inventaire inv = prendre(app);
    if (cache.dernier) {
      const auto& avant = *cache.dernier;
      // The time of taking is left out, otherwise every refresh would count as a change. The very
      // first inventory keeps generation 0.
      const bool change = inv.noms != avant.noms || inv.ids_vst3 != avant.ids_vst3 || inv.vst2_de_live != avant.vst2_de_live;
      inv.generation = avant.generation + (change ? 1 : 0);
    }
    // Stored only now, because "avant" refers to the inventory being replaced. The caller gets its
    // own copy, which later refreshes leave alone.
    cache.dernier = inv;
    return inv;
  });
}

}  // namespace vrix::plugins
