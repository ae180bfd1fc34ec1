/*
 * Parses the library's JSON into plain records, then flattens one activity into a list of items
 * whose hierarchy rests on identifiers and parent identifiers. `activite` reads and parses the
 * file and picks one record, which the caller hands to `arbre`. Parsing is all or nothing: a
 * nullopt from an inner reader travels up to `lire_biblio`. `arbre` works on paths keyed by `cle`,
 * so two accent forms of a folder name meet in one entry. `un_par_nom` stands apart from that flow
 * and thins a finished list.
 */
#include "fichiers/extension/bibliotheque.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "fichiers/extension/session.hpp"

namespace vrix::extension {

namespace {

using Chemin = std::vector<std::string>;
using json = nlohmann::json;

// Leaves `sortie` untouched on failure, so false has to be tested before the value is used.
bool texte(const json& o, const char* cle, std::string& sortie) {
  auto it = o.find(cle);
  if (it == o.end() || !it->is_string()) return false;
  sortie = it->get<std::string>();
  return true;
}

// Absent and null mean none; another type makes the file unusable.
bool texte_facultatif(const json& o, const char* cle, std::optional<std::string>& sortie) {
  auto it = o.find(cle);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  sortie = it->get<std::string>();
  return true;
}

std::optional<ProjetB> lire_projet(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ProjetB p;
  if (!texte(j, "id", p.id) || !texte(j, "titre", p.titre)) return std::nullopt;
  // `place` is required but may be empty, which puts the project at the root; one component that
  // is not a string rejects the project.
  auto place = j.find("place");
  if (place == j.end() || !place->is_array()) return std::nullopt;
  for (const auto& c : *place) {
    if (!c.is_string()) return std::nullopt;
    p.place.push_back(c.get<std::string>());
  }
  if (!texte_facultatif(j, "lien", p.lien) || !texte_facultatif(j, "modifie", p.modifie)) return std::nullopt;
  return p;
}

std::optional<ActiviteB> lire_activite(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ActiviteB a;
  if (!texte(j, "org", a.org) || !texte(j, "nom", a.nom)) return std::nullopt;
  auto studio = j.find("studio");
  if (studio == j.end() || !studio->is_boolean()) return std::nullopt;
  a.studio = studio->get<bool>();
  auto projets = j.find("projets");
  if (projets == j.end() || !projets->is_array()) return std::nullopt;
  for (const auto& p : *projets) {
    auto projet = lire_projet(p);
    if (!projet) return std::nullopt;
    a.projets.push_back(std::move(*projet));
  }
  return a;
}

// Paths compare under canonical equivalence: the key of a path is its
// components composed, and byte order of UTF-8 is the order of scalar values.
Chemin cle(const Chemin& chemin) {
  Chemin k;
  k.reserve(chemin.size());
  for (const auto& c : chemin) k.push_back(texte::composee(c));
  return k;
}

}  // namespace

std::optional<Biblio> lire_biblio(std::string_view octets) {
  // With exceptions off, malformed text gives a discarded value, which is no object either: the
  // next test covers both bad syntax and a wrong top-level type.
  auto j = json::parse(octets, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto activites = j.find("activites");
  if (activites == j.end() || !activites->is_array()) return std::nullopt;
  Biblio b;
  for (const auto& a : *activites) {
    auto activite = lire_activite(a);
    if (!activite) return std::nullopt;
    b.activites.push_back(std::move(*activite));
  }
  return b;
}

std::optional<ActiviteB> activite(Appli& app, std::string_view org) {
  auto dossier = conteneur(app);
  if (!dossier) return std::nullopt;
  auto octets = fichiers::lire_tout(*dossier / NOM_BIBLIOTHEQUE);
  if (!octets) return std::nullopt;
  auto biblio = lire_biblio(*octets);
  if (!biblio) return std::nullopt;
  // The first record of `org` wins and later duplicates are ignored. Moving out of it is fine
  // because `biblio` dies on return.
  for (auto& a : biblio->activites) {
    if (a.org == org) return std::move(a);
  }
  return std::nullopt;
}

std::vector<Element> arbre(Appli& app, const ActiviteB& activite) {
  std::vector<Chemin> bases;
  if (activite.studio) {
    // In a studio the sections sit under the first component of a place, and a place needs two
    // components to count: {"Ana", "En cours"} gives Ana her sections, {"Bea"} gives none.
    std::map<Chemin, Chemin> artistes;
    for (const auto& p : activite.projets) {
      if (p.place.size() >= 2) artistes.try_emplace(cle({p.place[0]}), Chemin{p.place[0]});
    }
    for (auto& [k, chemin] : artistes) bases.push_back(chemin);
  } else {
    // One empty base makes the loop below run once and put the sections at the root.
    bases.push_back({});
  }

  // Sorted by key, so parents come before their children; the first form
  // seen of a path names it.
  std::map<Chemin, Chemin> dossiers;
  for (const auto& base : bases) {
    for (auto rubrique : RUBRIQUES) {
      Chemin c = base;
      c.emplace_back(rubrique);
      // Sections go in before the projects' places, so their spelling stays when a place writes
      // the same name in another accent form.
      dossiers.try_emplace(cle(c), c);
    }
  }
  std::map<Chemin, Date> dates;
  for (const auto& p : activite.projets) {
    const Date d = date(p.modifie);
    Chemin prefixe;
    // Each prefix of the place becomes a folder and takes the project's date if it is later, so a
    // folder shows the latest change beneath it.
    for (const auto& composant : p.place) {
      prefixe.push_back(composant);
      auto k = cle(prefixe);
      // `k` is copied here and moved on the next line; the other order would file the folder under
      // an emptied key.
      dossiers.try_emplace(k, prefixe);
      auto [it, neuf] = dates.try_emplace(std::move(k), d);
      if (!neuf && it->second < d) it->second = d;
    }
  }

  std::vector<Element> elements;
  elements.reserve(dossiers.size() + activite.projets.size());
  for (const auto& [k, chemin] : dossiers) {
    auto date_dossier = dates.find(k);
    // A path in `dossiers` has at least one component, so `end() - 1` and `back()` are valid.
    elements.emplace_back(app, id_dossier(chemin), id_dossier(Chemin(chemin.begin(), chemin.end() - 1)),
                          chemin.back(), true, 0, 1, date_dossier == dates.end() ? Date{} : date_dossier->second);
  }
  // A project's parent is named as its folder is, whichever accent form its place uses.
  auto parent = [&](const Chemin& place) {
    if (place.empty()) return std::string(RACINE);
    // `at` finds its key, since the loop over the projects entered each non-empty place.
    return id_dossier(dossiers.at(cle(place)));
  };
  for (const auto& p : activite.projets) {
    Chemin place_et_titre = p.place;
    place_et_titre.push_back(p.titre);
    // A folder of the same name in the same place is shown instead.
    if (dossiers.contains(cle(place_et_titre))) continue;
    if (p.lien) {
      elements.emplace_back(app, "l:" + p.id, parent(p.place), p.titre, false, 0, 1, date(p.modifie), p.lien);
    } else {
      elements.emplace_back(app, "p:" + p.id, parent(p.place), p.titre, true, 0, 1, date(p.modifie));
    }
  }
  return elements;
}

std::vector<Element> un_par_nom(const std::vector<Element>& elements) {
  std::map<std::string, std::size_t> tenants;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto [it, neuf] = tenants.try_emplace(texte::minuscules(texte::composee(elements[i].nom())), i);
    if (!neuf && elements[it->second].modifie() < elements[i].modifie()) it->second = i;
  }
  // The map runs in name order, so the winners are flagged by index and copied in a second pass
  // that keeps the input's order.
  std::vector<bool> garde(elements.size(), false);
  for (const auto& [k, i] : tenants) garde[i] = true;
  std::vector<Element> sortie;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (garde[i]) sortie.push_back(elements[i]);
  }
  return sortie;
}

}  // namespace vrix::extension
