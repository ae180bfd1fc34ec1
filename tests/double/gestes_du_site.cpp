/*
 * Plays changes to projects, folders and files straight on the tables of the service double,
 * without going through its HTTP routes. A gesture typically reads the row it needs, writes the
 * new values, then appends a row to `evenements_projet` and returns the number of that event. The
 * change and its event are separate steps of the tables, the change first, so a concurrent reader
 * may see a row already changed while its event is not there yet. State lives in the tables of the
 * double behind `d_`, and the organisation of an event is looked up in its project's row.
 */
#include "tests/double/gestes_du_site.hpp"

#include <algorithm>
#include <stdexcept>

namespace vrix::essai::double_service {

using json = nlohmann::json;

namespace {

// Only an absent value becomes null: an empty string stays an empty string.
json texte_ou_nul(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

}  // namespace

// Returns a copy, so callers can still read the old values after `changer` has run. Rows marked
// deleted are found too, which the restore gestures rely on. An id that matches nothing throws.
json GestesDuSite::ligne_de(const std::string& table, const std::string& id) const {
  for (const auto& l : d_.base().lire(table)) {
    if (l.value("id", json()).is_string() && l["id"] == id) return l;
  }
  throw std::logic_error("geste du site : " + table + " " + id + " absent");
}

// Merges `champs` into the row: keys not named keep their value, and a null is stored as null
// rather than removing the key. An unknown id changes nothing and raises no error here.
void GestesDuSite::changer(const std::string& table, const std::string& id, const json& champs) {
  d_.base().en_une_fois([&](BaseRest::Tables& t) {
    t.modifier(table, [&](json& l) {
      if (!l.contains("id") || l["id"] != id) return false;
      for (const auto& [k, v] : champs.items()) l[k] = v;
      return true;
    });
  });
}

// A row without `org_id` gives an empty string, but a null `org_id` throws, since the key is there
// and is not a string.
std::string GestesDuSite::org_du_projet(const std::string& projet) const {
  return ligne_de("projects", projet).value("org_id", "");
}

// The highest id is read and the row added in one step, so two concurrent calls cannot take the
// same number: ids 3 and 7 give 8, an empty table gives 1. Fields already in `ligne` win over the
// defaults. The result is 0 when the caller's own id is not held as an unsigned number.
std::uint64_t GestesDuSite::noter(const std::string& org, json ligne) {
  std::uint64_t id = 0;
  d_.base().en_une_fois([&](BaseRest::Tables& t) {
    std::uint64_t dernier = 0;
    t.parcourir("evenements_projet", [&](const json& l) {
      if (l.contains("id") && l["id"].is_number_unsigned()) dernier = std::max(dernier, l["id"].get<std::uint64_t>());
      return false;
    });
    if (!ligne.contains("id")) ligne["id"] = dernier + 1;
    if (!ligne.contains("org_id")) ligne["org_id"] = org;
    if (!ligne.contains("created_at")) ligne["created_at"] = d_.maintenant();
    if (ligne["id"].is_number_unsigned()) id = ligne["id"].get<std::uint64_t>();
    t.ajouter("evenements_projet", json::array({ligne}));
  });
  return id;
}

// The project's row must exist by now, deleted or not: otherwise the lookup of its organisation
// throws and no event is written, while the change made before it stays.
std::uint64_t GestesDuSite::ecrire(const std::string& projet, std::string objet, std::string objet_id,
                                   std::string action, json avant, json apres) {
  return noter(org_du_projet(projet), json{{"project_id", projet},
                                          {"objet", std::move(objet)},
                                          {"objet_id", std::move(objet_id)},
                                          {"action", std::move(action)},
                                          {"avant", std::move(avant)},
                                          {"apres", std::move(apres)}});
}

// ---- Projects ------------------------------------------------------------------

std::uint64_t GestesDuSite::creer_projet(const std::string& org, const std::string& projet, const std::string& titre) {
  // The row goes in before the event because `ecrire` reads the organisation back from it.
  d_.base().ajouter("projects", json::array({{{"id", projet},
                                              {"org_id", org},
                                              {"title", titre},
                                              {"folder_id", nullptr},
                                              {"deleted_at", nullptr}}}));
  return ecrire(projet, "projet", projet, "cree", nullptr, {{"titre", titre}});
}

std::uint64_t GestesDuSite::renommer_projet(const std::string& projet, const std::string& titre) {
  // Read before the change, or the event would carry the new title on both sides.
  const std::string avant = ligne_de("projects", projet).value("title", "");
  changer("projects", projet, {{"title", titre}});
  return ecrire(projet, "projet", projet, "renomme", {{"titre", avant}}, {{"titre", titre}});
}

std::uint64_t GestesDuSite::deplacer_projet(const std::string& projet, std::optional<std::string> dossier) {
  const json avant = ligne_de("projects", projet).value("folder_id", json());
  changer("projects", projet, {{"folder_id", texte_ou_nul(dossier)}});
  return ecrire(projet, "projet", projet, "deplace", {{"folderId", avant}}, {{"folderId", texte_ou_nul(dossier)}});
}

std::uint64_t GestesDuSite::sortir_projet(const std::string& projet) {
  changer("projects", projet, {{"release_date", "2026-01-01"}});
  return ecrire(projet, "projet", projet, "sortie", nullptr, nullptr);
}

std::uint64_t GestesDuSite::supprimer_projet(const std::string& projet) {
  // The row is only marked, so `ecrire` still finds its organisation and `restaurer_projet` can
  // clear the mark.
  changer("projects", projet, {{"deleted_at", "2026-01-01T00:00:00Z"}});
  return ecrire(projet, "projet", projet, "supprime", nullptr, nullptr);
}

std::uint64_t GestesDuSite::restaurer_projet(const std::string& projet) {
  changer("projects", projet, {{"deleted_at", nullptr}});
  return ecrire(projet, "projet", projet, "restaure", nullptr, nullptr);
}

// ---- Folders ----------------------------------------------------------------------

std::uint64_t GestesDuSite::creer_dossier(const std::string& projet, const std::string& dossier,
                                          std::optional<std::string> parent, const std::string& nom) {
  d_.base().ajouter("file_folders", json::array({{{"id", dossier},
                                                  {"project_id", projet},
                                                  {"parent_id", texte_ou_nul(parent)},
                                                  {"name", nom},
                                                  {"deleted_at", nullptr}}}));
  return ecrire(projet, "dossier", dossier, "cree", nullptr, {{"nom", nom}, {"parentId", texte_ou_nul(parent)}});
}

std::uint64_t GestesDuSite::renommer_dossier(const std::string& dossier, const std::string& nom) {
  const json l = ligne_de("file_folders", dossier);
  changer("file_folders", dossier, {{"name", nom}});
  return ecrire(l.value("project_id", ""), "dossier", dossier, "renomme",
                {{"nom", l.value("name", "")}, {"parentId", l.value("parent_id", json())}},
                {{"nom", nom}, {"parentId", l.value("parent_id", json())}});
}

std::uint64_t GestesDuSite::deplacer_dossier(const std::string& dossier, std::optional<std::string> parent) {
  const json l = ligne_de("file_folders", dossier);
  // Moving "Voix" from the root to "d2" records a null `parentId` before and "d2" after, with the
  // same name on both sides.
  changer("file_folders", dossier, {{"parent_id", texte_ou_nul(parent)}});
  return ecrire(l.value("project_id", ""), "dossier", dossier, "deplace",
                {{"nom", l.value("name", "")}, {"parentId", l.value("parent_id", json())}},
                {{"nom", l.value("name", "")}, {"parentId", texte_ou_nul(parent)}});
}

std::uint64_t GestesDuSite::supprimer_dossier(const std::string& dossier) {
  const json l = ligne_de("file_folders", dossier);
  // Marks this folder alone: rows of subfolders and files inside it are left as they are.
  changer("file_folders", dossier, {{"deleted_at", "2026-01-01T00:00:00Z"}});
  return ecrire(l.value("project_id", ""), "dossier", dossier, "supprime",
                {{"nom", l.value("name", "")}, {"parentId", l.value("parent_id", json())}}, nullptr);
}

// ---- Files --------------------------------------------------------------------------

std::uint64_t GestesDuSite::creer_fichier(const std::string& projet, const std::string& fichier,
                                          const std::string& nom, std::string octets) {
  const std::string donne = d_.publier_fichier(projet, nom, std::move(octets));
  // `publier_fichier` picks its own id, replaced here by the caller's. Both tables change in one
  // step, so no reader finds versions that point to an id no longer in `files`.
  d_.base().en_une_fois([&](BaseRest::Tables& t) {
    t.modifier("files", [&](json& l) {
      if (l.value("id", "") != donne) return false;
      l["id"] = fichier;
      return true;
    });
    t.modifier("file_versions", [&](json& v) {
      if (v.value("file_id", "") != donne) return false;
      v["file_id"] = fichier;
      return true;
    });
  });
  return ecrire(projet, "fichier", fichier, "cree", nullptr, {{"nom", nom}});
}

std::uint64_t GestesDuSite::renommer_fichier(const std::string& fichier, const std::string& nom) {
  const json l = ligne_de("files", fichier);
  // `nom_disque` is cleared in the same step as the new name, so the two are never seen out of
  // line.
  changer("files", fichier, {{"name", nom}, {"nom_disque", nullptr}});
  return ecrire(l.value("project_id", ""), "fichier", fichier, "renomme", {{"nom", l.value("name", "")}},
                {{"nom", nom}});
}

std::uint64_t GestesDuSite::deplacer_fichier(const std::string& fichier, std::optional<std::string> dossier,
                                             std::optional<std::string> projet) {
  const json l = ligne_de("files", fichier);
  // Without a target project the file stays in its own. The event goes to the destination only: a
  // file moved from "d1" in p1 to p2 with no folder is logged under p2, with "d1" before and an
  // empty object after, not a null `folderId`.
  const std::string vers = projet.value_or(l.value("project_id", ""));
  changer("files", fichier, {{"folder_id", texte_ou_nul(dossier)}, {"project_id", vers}});
  json apres = json::object();
  if (dossier) apres["folderId"] = *dossier;
  return ecrire(vers, "fichier", fichier, "deplace", {{"folderId", l.value("folder_id", json())}}, apres);
}

std::uint64_t GestesDuSite::supprimer_fichier(const std::string& fichier) {
  const json l = ligne_de("files", fichier);
  changer("files", fichier, {{"deleted_at", "2026-01-01T00:00:00Z"}});
  return ecrire(l.value("project_id", ""), "fichier", fichier, "supprime", {{"nom", l.value("name", "")}}, nullptr);
}

std::uint64_t GestesDuSite::restaurer_fichier(const std::string& fichier) {
  const json l = ligne_de("files", fichier);
  // The name goes in the after side here, whereas a deletion puts it in the before side.
  changer("files", fichier, {{"deleted_at", nullptr}});
  return ecrire(l.value("project_id", ""), "fichier", fichier, "restaure", nullptr, {{"nom", l.value("name", "")}});
}

}  // namespace vrix::essai::double_service
