/*
 * Reads a stored check result back from JSON, words it as one French sentence, and counts what a
 * project folder holds on disk. lire_bilan gets the path, loads the text and hands it to
 * analyser_bilan, which gives up the whole record as soon as one value has the wrong shape.
 * Callers therefore see a complete record or none. compter_disque stands apart: the daily task
 * compares its totals with those of the site.
 */
#include "miroir/canari.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/json_strict.hpp"

namespace vrix::canari {

namespace {

using json = nlohmann::json;

// The parser marks a whole number without a sign as unsigned, so -1, 1.5 and "1" are refused here
// instead of being converted.
bool entier(const json& v, std::uint64_t& sortie) {
  if (!v.is_number_unsigned()) return false;
  sortie = v.get<std::uint64_t>();
  return true;
}

bool texte(const json& v, std::string& sortie) {
  if (!v.is_string()) return false;
  sortie = v.get<std::string>();
  return true;
}

// Appends as it goes, so a refusal at the third item leaves two in `sortie`; analyser_bilan drops
// its record in that case.
bool textes(const json& v, std::vector<std::string>& sortie) {
  if (!v.is_array()) return false;
  for (const auto& t : v) {
    if (!t.is_string()) return false;
    sortie.push_back(t.get<std::string>());
  }
  return true;
}

// Nested records follow the same rule as the whole: an object or an array of their values.
std::optional<Compte> compte_de(json& v) {
  auto champs = commun::champs_du_record<2>(v, {"fichiers", "octets"});
  Compte c;
  if (!champs || !entier(*(*champs)[0], c.fichiers) || !entier(*(*champs)[1], c.octets)) return std::nullopt;
  return c;
}

std::optional<Ecart> ecart_de(json& v) {
  auto champs = commun::champs_du_record<4>(v, {"dossier", "projet", "disque", "site"});
  if (!champs) return std::nullopt;
  Ecart e;
  if (!texte(*(*champs)[0], e.dossier) || !texte(*(*champs)[1], e.projet)) return std::nullopt;
  auto disque = compte_de(*(*champs)[2]);
  auto site = compte_de(*(*champs)[3]);
  if (!disque || !site) return std::nullopt;
  e.disque = *disque;
  e.site = *site;
  return e;
}

// The order is the contract: it gives the positions of the array form, and analyser_bilan reads
// its slots by these same indexes.
constexpr std::array<std::string_view, 7> CHAMPS = {"quand",       "org",    "identiques",     "ecarts",
                                                    "sans_projet", "erreur", "ecarts_de_place"};

}  // namespace

std::string en_texte(const Compte& c) { return fmt::format("Compte {{ fichiers: {}, octets: {} }}", c.fichiers, c.octets); }

std::optional<fs::path> chemin_bilan(Appli& app) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return std::nullopt;
  return *dossier / NOM_BILAN;
}

std::optional<Bilan> analyser_bilan(std::string_view contenu) {
  auto lu = commun::lire_json_strict(contenu);
  if (!lu) return std::nullopt;
  // The seven values, or none for an optional member left out of an object.
  std::array<json*, 7> champs{};
  if (lu->is_object()) {
    for (std::size_t i = 0; i < CHAMPS.size(); ++i) {
      auto it = lu->find(CHAMPS[i]);
      // The slots point into `lu`, which must outlive them.
      if (it != lu->end()) champs[i] = &*it;
      else if (CHAMPS[i] != "erreur" && CHAMPS[i] != "ecarts_de_place") return std::nullopt;
    }
  } else if (lu->is_array() && lu->size() == CHAMPS.size()) {
    for (std::size_t i = 0; i < CHAMPS.size(); ++i) champs[i] = &(*lu)[i];
  } else {
    return std::nullopt;
  }
  Bilan b;
  // Slots 0 to 4 are filled in both forms by now; only 5 and 6 can still be null pointers.
  if (!entier(*champs[0], b.quand) || !texte(*champs[1], b.org) || !entier(*champs[2], b.identiques) ||
      !champs[3]->is_array() || !textes(*champs[4], b.sans_projet)) {
    return std::nullopt;
  }
  for (auto& v : *champs[3]) {
    auto e = ecart_de(v);
    if (!e) return std::nullopt;
    b.ecarts.push_back(std::move(*e));
  }
  // A JSON null means no error, just like a missing key, while an empty string still counts as an
  // error.
  if (champs[5] && !champs[5]->is_null()) {
    std::string erreur;
    if (!texte(*champs[5], erreur)) return std::nullopt;
    b.erreur = std::move(erreur);
  }
  // Unlike `erreur`, a null here refuses the record; a missing key leaves 0.
  if (champs[6] && !entier(*champs[6], b.ecarts_de_place)) return std::nullopt;
  return b;
}

std::optional<Bilan> lire_bilan(Appli& app) {
  auto chemin = chemin_bilan(app);
  if (!chemin) return std::nullopt;
  auto contenu = fichiers::lire_tout(*chemin);
  if (!contenu) return std::nullopt;
  return analyser_bilan(*contenu);
}

// An error hides the counts, since they may cover only part of the folders. The adjective follows
// the French rule that 0 and 1 are singular: n=3, m=1, k=1 ends in "(1 identique)".
std::string phrase(const Bilan& b) {
  if (b.erreur) return "Pas pu se faire.";
  const std::uint64_t n = b.ecarts.size();
  const std::uint64_t m = b.sans_projet.size();
  const std::uint64_t k = b.identiques;
  if (n == 0 && m == 0) return fmt::format("Dossier et site identiques ({} projet{}).", k, k >= 2 ? "s" : "");
  std::string parties;
  if (n >= 1) parties = fmt::format("{} projet{} ne correspond{} pas", n, n != 1 ? "s" : "", n != 1 ? "ent" : "");
  if (m >= 1) {
    if (!parties.empty()) parties += ", ";
    parties += fmt::format("{} dossier{} sans projet sur le site", m, m != 1 ? "s" : "");
  }
  return fmt::format("{} ({} identique{}).", parties, k, k >= 2 ? "s" : "");
}

// Walks with its own stack of folders, so depth costs heap memory and not call frames.
Compte compter_disque(const fs::path& dossier) {
  Compte compte;
  std::vector<fs::path> a_visiter = {dossier};
  while (!a_visiter.empty()) {
    const fs::path courant = std::move(a_visiter.back());
    a_visiter.pop_back();
    std::error_code ec;
    fs::directory_iterator it(courant, ec);
    // The error-code forms keep an unreadable folder from throwing: its loop ends and the next
    // folder on the stack is taken.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (commun::nom_ignore(it->path().filename().native())) continue;
      std::error_code e;
      // The status is that of the link itself, neither folder nor regular file, so a link to a
      // parent cannot make the walk loop.
      const auto etat = it->symlink_status(e);
      if (e) continue;
      if (fs::is_directory(etat)) {
        a_visiter.push_back(it->path());
      } else if (fs::is_regular_file(etat)) {
        const auto taille = it->file_size(e);
        // On failure file_size gives the largest value of its type, so `e` must be tested before
        // the size is added.
        if (e || taille == 0) continue;
        compte.fichiers += 1;
        compte.octets += taille;
      }
    }
  }
  return compte;
}

}  // namespace vrix::canari
