/*
 * Keeps a log of upload failures, one JSON object per line, and turns it into report entries for
 * files still not on the service. noter_echec appends a line per failure; lire_echecs folds the
 * lines into one entry per path and may rewrite the log on the way. classer_echec takes such a map
 * through RapportProjet, finds each file by the same registre::cle_du_chemin key that noter_echec
 * wrote, and chooses the reason to show. Appending and reading share one mutex, while classifying
 * works on its argument alone and takes no lock.
 */
#include "miroir/echecs.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "envois/depot_controles.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

namespace {

constexpr std::string_view SEPARATEUR = " : ";
constexpr std::string_view RAISON_IMPORT_COUPE = "Importation automatique coupée pour ce projet";
constexpr std::string_view RAISON_DANS_ICLOUD = "Dans iCloud, montée au prochain passage";
constexpr std::string_view RAISON_PAS_ENCORE = "Pas encore monté, montée au prochain passage";
constexpr std::string_view RAISON_SESSION = "Session du bureau expirée";
constexpr std::string_view RAISON_MORCEAUX = "Envoi en morceaux expiré";
constexpr std::string_view RAISON_RESERVE = "Fichier trop gros pour la réserve";
constexpr std::string_view RAISON_SITE_MUET = "Le site n'a pas répondu, nouvel essai prévu";
constexpr std::string_view RAISON_PAS_RAPATRIE = "Dans iCloud, pas encore rapatrié";
// Compared for equality with the whole text before the first separator, not as prefixes: "Lecture
// impossible : x" is reported as "Lecture impossible."
constexpr std::array<std::string_view, 2> DEBUTS_GARDES = {"Lecture impossible", "Le fichier a changé pendant l'envoi"};
constexpr std::size_t LONGUEUR_RAISON = 120;

// Passed through fmt::runtime, so a placeholder that no longer matches its arguments throws at run
// time instead of failing to compile.
constexpr std::string_view LIGNE_COMPACTION = "miroir : registre des échecs compacté, {} lignes gardées, {} illisibles écartées";

// Appends and the compaction of the log: an append between the compaction's
// read and its rename would be lost.
std::mutex& verrou_echecs() {
  static std::mutex v;
  return v;
}

bool contient(std::string_view t, std::string_view m) { return t.find(m) != std::string_view::npos; }

// The last line of a path, and the attempts its lines count.
struct DernierEchec {
  // Kept whole, not just its reason, so that compaction can write the other fields back.
  nlohmann::json ligne;
  std::uint32_t essais = 0;
};

struct LectureEchecs {
  std::map<std::string, DernierEchec> par_chemin;
  std::uint64_t illisibles = 0;
};

LectureEchecs lire_lignes(std::string_view reste) {
  LectureEchecs lu;
  while (!reste.empty()) {
    const auto fin = reste.find('\n');
    // Without a final newline, fin is npos and substr takes all that remains, so the last line is
    // still read.
    std::string_view ligne = reste.substr(0, fin);
    reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
    if (ligne.ends_with('\r')) ligne.remove_suffix(1);
    // With exceptions turned off, bad JSON gives a discarded value that is not an object; a blank
    // or half-written line is thus counted as unreadable and the reading goes on.
    nlohmann::json j = nlohmann::json::parse(ligne, nullptr, false);
    const auto chemin = j.is_object() ? j.find("chemin") : j.end();
    const auto raison = j.is_object() ? j.find("raison") : j.end();
    if (!j.is_object() || chemin == j.end() || raison == j.end() || !chemin->is_string() || !raison->is_string()) {
      ++lu.illisibles;
      continue;
    }
    // An `essais` that is absent, zero, negative or not an integer leaves the line counting as one
    // attempt.
    std::uint32_t essais = 1;
    // A compacted line stands for all the attempts before it.
    if (const auto n = j.find("essais"); n != j.end() && n->is_number_unsigned() && n->get<std::uint64_t>() > 0)
      essais = static_cast<std::uint32_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), UINT32_MAX));
    auto& e = lu.par_chemin[chemin->get<std::string>()];
    // Added in 64 bits and then capped, so the count sticks at UINT32_MAX instead of wrapping to
    // zero. A compacted line with 7 followed by two plain lines gives 9.
    e.essais = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{e.essais} + essais, UINT32_MAX));
    // The later line replaces the earlier one. The move comes last because `chemin` and `raison`
    // point into `j`.
    e.ligne = std::move(j);
  }
  return lu;
}

// One line per path, in path order, its attempts in `essais`; none when it
// would not be shorter than the log.
std::optional<std::string> compacte(const LectureEchecs& lu, std::size_t taille) {
  std::string sortie;
  for (const auto& [chemin, e] : lu.par_chemin) {
    nlohmann::json ligne = e.ligne;
    ligne["essais"] = e.essais;
    sortie += ligne.dump();
    sortie += '\n';
    // Gives up as soon as nothing would be gained, which spares a useless rewrite at each read of
    // a log made of distinct paths. An empty map returns an empty text, not nullopt.
    if (sortie.size() >= taille) return std::nullopt;
  }
  return sortie;
}

bool contient_un(std::string_view t, std::initializer_list<std::string_view> mots) {
  return std::ranges::any_of(mots, [&](std::string_view m) { return contient(t, m); });
}

// The service's own words of a refusal: after its first `. "`, closing quotes dropped.
std::string mots_du_site(std::string_view texte) {
  std::string s = raison_courte(texte);
  const std::size_t i = s.find(". \"");
  if (i == std::string::npos) return s;
  // Skips the three characters of the mark: `Refus. "Trop long"` becomes `Trop long"`, and the
  // loop then drops the end quote.
  s.erase(0, i + 3);
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// The rules in order; the first that applies wins.
std::string raison_de_l_echec(std::string_view texte) {
  const std::string t = texte::minuscules(texte);
  // Order matters because a text can fit several rules: one holding both 413 and 503 gets the
  // storage reason, not the retry one.
  if (commun::est_session_expiree(texte)) return std::string(RAISON_SESSION);
  if (depot::est_refus_projet(texte)) return mots_du_site(texte);
  if (contient_un(t, {"409", "expiré chez le stockage"})) return std::string(RAISON_MORCEAUX);
  if (contient_un(t, {"réserve", "quota", "413"})) return std::string(RAISON_RESERVE);
  if (depot::est_refus_5xx(texte) || contient_un(t, {"500", "502", "503", "524"})) return std::string(RAISON_SITE_MUET);
  if (contient(t, "icloud")) return std::string(RAISON_PAS_RAPATRIE);
  if (auto parts = avant_separateur(texte);
      parts && std::ranges::find(DEBUTS_GARDES, parts->first) != DEBUTS_GARDES.end()) {
    return std::string(parts->first) + ".";
  }
  return std::string(texte::debut(raison_courte(texte), LONGUEUR_RAISON));
}

// Relative to the followed folder, "/"-joined; the path whole when it is not under it.
std::string chemin_du_rapport(const fs::path& chemin, const fs::path& racine) {
  const auto r = commun::composantes(racine);
  const auto c = commun::composantes(chemin);
  // Whole components are compared, so /a/bc is not under /a/b. The size test excludes the root
  // itself and keeps std::equal from reading past the end of `c`. Any ".." disqualifies the path,
  // since it could lead back out of the folder.
  const bool dessous = !r.empty() && c.size() > r.size() && std::equal(r.begin(), r.end(), c.begin()) &&
                       std::ranges::find(c, std::string("..")) == c.end();
  if (!dessous) return registre::cle_du_chemin(chemin);
  std::string sortie;
  for (std::size_t i = r.size(); i < c.size(); ++i) {
    if (!sortie.empty()) sortie += '/';
    sortie += c[i];
  }
  return texte::remplacer_invalides(sortie);
}

}  // namespace

std::string cle_de_projet(const FichierLocal& fichier) { return fichier.place + "/" + fichier.nom_du_projet; }

void noter_echec(Appli& app, const TacheFichier& tache, std::string_view texte) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return;
  // dump() throws on invalid UTF-8 by default, so free text is cleaned before it enters the JSON.
  const std::string raison = texte::remplacer_invalides(texte);
  // Keeps insertion order; the keys are added alphabetically, as plain json writes them on
  // compaction.
  nlohmann::ordered_json ligne;
  ligne["chemin"] = registre::cle_du_chemin(tache.fichier.chemin);
  ligne["icloud"] = tache.fichier.sans_donnees;
  ligne["projet"] = texte::remplacer_invalides(cle_de_projet(tache.fichier));
  ligne["quand"] = maintenant(app);
  ligne["raison"] = std::string(texte::debut(raison, 300));
  ligne["taille"] = tache.fichier.taille;
  std::lock_guard verrou(verrou_echecs());
  ajouter_au_registre(*dossier / NOM_ECHECS, ligne.dump() + "\n");
}

std::map<std::string, EchecConnu> lire_echecs(Appli& app) {
  std::map<std::string, EchecConnu> echecs;
  const auto chemin = chemin_donnees(app, NOM_ECHECS);
  if (!chemin) return echecs;
  std::lock_guard verrou(verrou_echecs());
  const auto texte = fichiers::lire_tout(*chemin);
  if (!texte) return echecs;
  const LectureEchecs lu = lire_lignes(*texte);
  if (texte->size() > LIMITE_ECHECS) {
    // A failed rewrite only skips the journal line: the result comes from `lu`, already in memory.
    if (const auto court = compacte(lu, texte->size()); court && fichiers::ecrire_atomique(*chemin, *court))
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_COMPACTION), lu.par_chemin.size(), lu.illisibles));
  }
  // at("raison") cannot throw here, as lire_lignes keeps only lines where it is a string.
  for (const auto& [c, e] : lu.par_chemin)
    echecs.emplace(c, EchecConnu{.texte = e.ligne.at("raison").get<std::string>(), .essais = e.essais});
  return echecs;
}

std::optional<std::pair<std::string_view, std::string_view>> avant_separateur(std::string_view texte) {
  const std::size_t i = texte.find(SEPARATEUR);
  if (i == std::string_view::npos) return std::nullopt;
  // Both views point into the caller's text, which must outlive them. "a : b : c" gives "a" and "b
  // : c".
  return std::pair{texte.substr(0, i), texte.substr(i + SEPARATEUR.size())};
}

std::vector<nlohmann::json> classer_echec(const RapportProjet& rapport) {
  std::vector<nlohmann::json> entrees;
  for (const auto& f : rapport.fichiers) {
    if (f.taille == 0) continue;
    std::string raison;
    std::uint32_t essais = 0;
    const auto connu = rapport.echecs.find(registre::cle_du_chemin(f.chemin));
    // A project with import cut hides any recorded failure, and its attempts stay at 0.
    if (!rapport.import_auto) {
      raison = RAISON_IMPORT_COUPE;
    } else if (connu == rapport.echecs.end()) {
      raison = f.sans_donnees ? RAISON_DANS_ICLOUD : RAISON_PAS_ENCORE;
    } else {
      raison = raison_de_l_echec(connu->second.texte);
      essais = connu->second.essais;
    }
    // nlohmann::json writes its members in key order.
    entrees.push_back({{"chemin", chemin_du_rapport(f.chemin, rapport.racine)},
                       {"essais", essais},
                       {"octets", f.taille},
                       {"raison", std::move(raison)}});
  }
  return entrees;
}

}  // namespace vrix::miroir
