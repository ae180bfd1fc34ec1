/*
 * Keeps the user's render choices in a JSON file, with a copy held in the app's state. lire fills
 * that copy from the file on first use and then serves it. choisir takes it, changes one entry and
 * passes the result to enregistrer, which writes the file before replacing the held copy. analyser
 * and serialiser turn the file's text into choices and back, while the last two functions only
 * work on the names they are given.
 */
#include "logiciels/choix_rendus.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/json_strict.hpp"

namespace vrix::choix {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Tenu {
  // Empty until the first lire or enregistrer, which tells "not loaded yet" apart from choices
  // that happen to equal the defaults.
  std::optional<Choix> choix;
};

bool lire_booleen(const json& v, bool& sortie) {
  if (!v.is_boolean()) return false;
  sortie = v.get<bool>();
  return true;
}

// Filled aside first, so one element that is not a string refuses the field and leaves sortie
// untouched. Repeated texts merge into one.
bool lire_ensemble(const json& v, std::set<std::string>& sortie) {
  if (!v.is_array()) return false;
  std::set<std::string> textes;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
    textes.insert(e.get<std::string>());
  }
  sortie = std::move(textes);
  return true;
}

bool lire_sessions(const json& v, std::map<std::string, bool>& sortie) {
  if (!v.is_object()) return false;
  std::map<std::string, bool> sessions;
  for (const auto& [cle, valeur] : v.items()) {
    if (!valeur.is_boolean()) return false;
    sessions.emplace(cle, valeur.get<bool>());
  }
  sortie = std::move(sessions);
  return true;
}

// The index is both the position in the array form and the rank in CLES, so the cases and that
// table must keep the same order.
bool lire_champ(Choix& c, std::size_t i, const json& v) {
  switch (i) {
    case 0: return lire_booleen(v, c.rendre_live);
    case 1: return lire_ensemble(v, c.projets_exclus);
    case 2: return lire_sessions(v, c.sessions);
    case 3: return lire_booleen(v, c.recopie_en_base);
  }
  return false;
}

// A new field needs its key here and its case in lire_champ. This length also bounds the array
// form.
constexpr std::string_view CLES[] = {"rendre_live", "projets_exclus", "sessions", "recopie_en_base"};
constexpr std::size_t NOMBRE_CLES = std::size(CLES);

// Held as defaults, an unreadable file would lose every choice at the next one: it is set aside.
Choix lire_fichier(Appli& app) {
  const auto fichier = chemin(app);
  if (!fichier) return {};
  return fichiers::lire_ou_mettre_de_cote(app, *fichier, analyser).value_or(Choix{});
}

}  // namespace

// For example, [true, ["a"]] sets rendre_live and excludes "a", leaving the other two at their
// defaults, while five elements are refused. In the object form, unknown keys are ignored.
std::optional<Choix> analyser(std::string_view texte) {
  auto document = commun::lire_json_strict(texte);
  if (!document) return std::nullopt;
  Choix choix;
  if (document->is_array()) {
    if (document->size() > NOMBRE_CLES) return std::nullopt;
    for (std::size_t i = 0; i < document->size(); ++i) {
      if (!lire_champ(choix, i, (*document)[i])) return std::nullopt;
    }
    return choix;
  }
  if (!document->is_object()) return std::nullopt;
  for (std::size_t i = 0; i < NOMBRE_CLES; ++i) {
    auto it = document->find(CLES[i]);
    if (it != document->end() && !lire_champ(choix, i, *it)) return std::nullopt;
  }
  return choix;
}

std::string serialiser(const Choix& choix) {
  ojson sessions = ojson::object();
  for (const auto& [cle, rendre] : choix.sessions) sessions[cle] = rendre;
  ojson o = ojson::object();
  o["rendre_live"] = choix.rendre_live;
  o["projets_exclus"] = ojson(choix.projets_exclus);
  o["sessions"] = std::move(sessions);
  o["recopie_en_base"] = choix.recopie_en_base;
  return o.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::optional<std::filesystem::path> chemin(Appli& app) { return fichiers::chemin(app, NOM_FICHIER); }

Choix lire(Appli& app) {
  return app.etat_ou_nouveau<Tenu>().avec([&app](Tenu& t) {
    // Defaults taken for want of a file are held as well, so later calls do not go back to the
    // disk.
    if (!t.choix) t.choix = lire_fichier(app);
    return *t.choix;
  });
}

Resultat<void> enregistrer(Appli& app, const Choix& choix) {
  const auto fichier = chemin(app);
  if (!fichier) return Erreur(std::string(TEXTE_SANS_DOSSIER));
  if (auto ecrit = fichiers::ecrire_atomique(*fichier, serialiser(choix)); !ecrit) {
    return Erreur(ecrit.error().message());
  }
  app.etat_ou_nouveau<Tenu>().avec([&choix](Tenu& t) { t.choix = choix; });
  return {};
}

// The set lists exclusions, so the flag works in reverse for a project: false inserts the key, and
// true erases it, harmlessly if it was absent. A session keeps an explicit entry for either
// answer.
Resultat<void> choisir(Appli& app, std::string_view genre, std::string_view cle, bool rendre) {
  Choix choix = lire(app);
  if (genre == "projet") {
    if (rendre) {
      choix.projets_exclus.erase(std::string(cle));
    } else {
      choix.projets_exclus.insert(std::string(cle));
    }
  } else {
    choix.sessions[std::string(cle)] = rendre;
  }
  return enregistrer(app, choix);
}

std::string ligne_de_choix(std::string_view genre, std::string_view cle, bool rendre) {
  // "Sets/Nuit" gives "Nuit"; a key without a slash is shown whole.
  const auto barre = cle.rfind('/');
  const std::string_view nom = barre == std::string_view::npos ? cle : cle.substr(barre + 1);
  return fmt::format("choix : {} « {} » {}", genre == "projet" ? "projet" : "session", nom,
                     rendre ? "à rendre" : "ne sera pas rendu");
}

// Works on UTF-32 so that the neighbours examined are whole characters, accented letters included.
// Only a letter on either side rules a match out: "olive" fails, while a digit next to the word
// does not matter.
bool est_version_live(std::string_view nom) {
  const std::u32string cle = texte::vers_utf32(texte::minuscules(commun::nom_comparable(nom)));
  const std::u32string_view mot = U"live";
  const auto alphabetique = [](char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)) != 0; };
  // A failed match does not end the search: in "olive live" the one at index 1 follows a letter,
  // and the one at index 6 is accepted.
  for (auto i = cle.find(mot); i != std::u32string::npos; i = cle.find(mot, i + 1)) {
    const bool avant = i > 0 && alphabetique(cle[i - 1]);
    const bool apres = i + mot.size() < cle.size() && alphabetique(cle[i + mot.size()]);
    if (!avant && !apres) return true;
  }
  return false;
}

}  // namespace vrix::choix
