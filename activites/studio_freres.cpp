/*
 * Folds a duplicate project into its main one when their folders are siblings inside the same
 * outer Live folder. The registry's path-to-project links are turned into candidates, and those
 * already handled are dropped using a list kept in the data folder. For each one left, the
 * duplicate's folder tree is rebuilt in the main project, its files are moved there, and the
 * emptied duplicate is trashed. Its id joins the saved list only after that, so a failure at an
 * earlier step leaves it to be tried again.
 */
#include "activites/studio_freres.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/registre.hpp"
#include "service/studio.hpp"

namespace vrix::studio {

namespace {

using nlohmann::json;

// Compared with a lowercased name, so it must stay lowercase. The leading space counts: "Song
// Project" matches, "SongProject" does not.
constexpr std::string_view FIN_PROJET = " project";
// Side folders of a Live project, never its main set folder.
constexpr std::array<std::string_view, 3> ANNEXES = {"backup", "samples", "ableton project info"};

// The last component as text, invalid UTF-8 replaced; none without a name.
std::optional<std::string> nom_texte(const fs::path& chemin) {
  auto nom = commun::nom_final(chemin);
  if (!nom) return std::nullopt;
  return texte::remplacer_invalides(*nom);
}

// A missing key, a null and a value of another type all read as none. Callers rely on this for a
// null `parent_id` or `folder_id`, which means the top level.
std::optional<std::string> texte_de(const json& ligne, const char* cle) {
  if (!ligne.is_object()) return std::nullopt;
  const auto it = ligne.find(cle);
  if (it == ligne.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The duplicate's folders under `haut` in the main project: a row is made
// once its parent is; rows whose parent never comes are left out.
asio::awaitable<Resultat<std::map<std::string, std::string>>> recreer_dossiers(Appli& app,
                                                                                 const miroir::Acces& acces,
                                                                                 const Candidat& c,
                                                                                 const std::string& haut,
                                                                                 rest::Lignes en_attente) {
  // Old folder id to new folder id; it serves both to find parents here and to place the files
  // afterwards.
  std::map<std::string, std::string> correspondance;
  // Rows may arrive with a child before its parent. With B (child of A) read before A, the first
  // pass creates A and puts B aside, and the second creates B. The pass limit bounds the depth
  // that an unfavourable order can reach.
  for (int passe = 0; passe < PASSES_ARBORESCENCE && !en_attente.empty(); ++passe) {
    rest::Lignes suivantes;
    for (const json& ligne : en_attente) {
      const auto id = texte_de(ligne, "id");
      const auto nom = texte_de(ligne, "name");
      // A row without an id or a name is dropped, and its children then never find their parent.
      if (!id || !nom) continue;
      std::optional<std::string> parent = haut;
      // A row without a parent goes directly under `haut`, which stands for the duplicate's own
      // root.
      if (const auto parent_id = texte_de(ligne, "parent_id")) {
        const auto trouve = correspondance.find(*parent_id);
        if (trouve == correspondance.end()) {
          suivantes.push_back(ligne);
          continue;
        }
        parent = trouve->second;
      }
      auto cree = co_await miroir::creer_dossier_fichiers(app, acces, c.principal, *nom, parent);
      if (!cree) co_return Erreur(std::move(cree.error()));
      correspondance[*id] = std::move(*cree);
    }
    // A pass that placed nothing leaves the rest waiting for ever.
    if (suivantes.size() == en_attente.size()) break;
    en_attente = std::move(suivantes);
  }
  co_return correspondance;
}

// One duplicate folded into its main project; the number of files moved.
asio::awaitable<Resultat<std::size_t>> rattacher(Appli& app, const miroir::Acces& acces, const Candidat& c,
                                                 const std::string& nom) {
  // Named first: g++ 12 rejects braced lists of literals inside a co_await.
  rest::Parametres p_fichiers = {{"select", "id,folder_id"}, {"project_id", "eq." + c.doublon}, {"deleted_at", "is.null"}};
  // Trashed files are filtered out, so they stay with the duplicate. Files moved by an interrupted
  // run no longer carry its project id and are not read again.
  auto fichiers = co_await miroir::lire_pages(app, acces, "files", std::move(p_fichiers));
  if (!fichiers) co_return Erreur(std::move(fichiers.error()));
  rest::Parametres p_dossiers = {{"select", "id,parent_id,name"}, {"project_id", "eq." + c.doublon}};
  auto dossiers = co_await miroir::lire_pages(app, acces, "file_folders", std::move(p_dossiers));
  if (!dossiers) co_return Erreur(std::move(dossiers.error()));

  rest::Parametres p_haut = {
      {"select", "id"}, {"project_id", "eq." + c.principal}, {"parent_id", "is.null"}, {"name", "eq." + nom}};
  // A top-level folder of that name is reused, so a second attempt after a partial failure does
  // not ask for another one.
  auto existant = co_await miroir::lire_table(app, acces, "file_folders", std::move(p_haut));
  if (!existant) co_return Erreur(std::move(existant.error()));
  std::optional<std::string> haut = existant->empty() ? std::nullopt : texte_de(existant->front(), "id");
  if (!haut) {
    auto cree = co_await miroir::creer_dossier_fichiers(app, acces, c.principal, nom, std::nullopt);
    if (!cree) co_return Erreur(std::move(cree.error()));
    haut = std::move(*cree);
  }

  auto correspondance = co_await recreer_dossiers(app, acces, c, *haut, std::move(*dossiers));
  if (!correspondance) co_return Erreur(std::move(correspondance.error()));

  // Target folder → its files, in the order they were read.
  std::map<std::string, std::vector<std::string>> groupes;
  for (const json& f : *fichiers) {
    auto id = texte_de(f, "id");
    if (!id) continue;
    // The fallback for a file at the duplicate's root, and for one whose folder could not be
    // rebuilt: it lands in the top folder instead of being left behind.
    std::string cible = *haut;
    if (const auto dossier = texte_de(f, "folder_id")) {
      if (const auto trouve = correspondance->find(*dossier); trouve != correspondance->end()) cible = trouve->second;
    }
    groupes[cible].push_back(std::move(*id));
  }

  std::size_t deplaces = 0;
  for (const auto& [cible, ids] : groupes) {
    // Each call takes at most one chunk of a single target folder; two and a half chunks' worth of
    // ids make three calls. If one fails, the chunks before it stay moved.
    for (std::size_t debut = 0; debut < ids.size(); debut += FICHIERS_PAR_DEPLACEMENT) {
      const auto fin = std::min(ids.size(), debut + FICHIERS_PAR_DEPLACEMENT);
      json morceau = json::array();
      for (std::size_t i = debut; i < fin; ++i) morceau.push_back(ids[i]);
      json corps = {{"p_files", std::move(morceau)}, {"p_projet", c.principal}, {"p_dossier", cible}};
      auto r = co_await miroir::rpc(app, acces, "deplacer_fichiers", std::move(corps));
      if (!r) co_return Erreur(std::move(r.error()));
      // Accepted: the chunk counts whole.
      deplaces += fin - debut;
    }
  }

  rest::Parametres p_reste = {
      {"select", "id"}, {"project_id", "eq." + c.doublon}, {"deleted_at", "is.null"}, {"limit", "1"}};
  // Asked of the site again instead of trusting the count, which also catches files added since
  // the first reading and rows skipped for lack of an id. One row is enough to answer.
  auto reste = co_await miroir::lire_table(app, acces, "files", std::move(p_reste));
  if (!reste) co_return Erreur(std::move(reste.error()));
  // Trashing a project that still holds a file would hide that file: the
  // next launch tries again.
  if (!reste->empty()) co_return Erreur(std::string(FICHIERS_RESTANTS));
  json p_corbeille = {{"p_id", c.doublon}};
  auto corbeille = co_await miroir::rpc(app, acces, "trash_project", std::move(p_corbeille));
  if (!corbeille) co_return Erreur(std::move(corbeille.error()));
  co_return deplaces;
}

}  // namespace

// Finds the main set folder inside an outer folder: the child that holds a session and bears the
// outer folder's name. "Song Project" containing "Song Project" and "Song v2" gives the inner
// "Song Project". An outer folder that holds a session itself is a plain project, and gives none.
std::optional<fs::path> projets_live(const fs::path& dossier) {
  const auto nom = nom_texte(dossier);
  if (!nom || !texte::minuscules(*nom).ends_with(FIN_PROJET)) return std::nullopt;
  if (commun::contient_session(dossier)) return std::nullopt;
  const std::string cle = commun::sans_accents(*nom);

  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> gardes;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& p = it->path();
    const auto n = nom_texte(p);
    if (!n || n->starts_with('.')) continue;
    if (std::ranges::find(ANNEXES, texte::minuscules(*n)) != ANNEXES.end()) continue;
    std::error_code e;
    if (!fs::is_directory(p, e) || !commun::contient_session(p)) continue;
    gardes.push_back(p);
  }
  // Directory order is unspecified; sorting makes the choice repeatable if two names become equal
  // once accents are removed.
  std::ranges::sort(gardes);
  for (const auto& p : gardes)
    if (commun::sans_accents(nom_texte(p).value_or("")) == cle) return p;
  return std::nullopt;
}

// All or nothing: ["a", 1] gives an empty list, not "a" alone. An empty list makes earlier
// duplicates candidates again.
std::vector<std::string> lire_freres(std::string_view octets) {
  const auto lu = commun::lire_json_strict(octets);
  if (!lu || !lu->is_array()) return {};
  std::vector<std::string> projets;
  for (const json& v : *lu) {
    if (!v.is_string()) return {};
    projets.push_back(v.get<std::string>());
  }
  return projets;
}

// `projets` maps a folder path to its project id. A candidate needs its own link, a main folder
// beside it, and a link from that folder to another project.
std::vector<Candidat> candidats(const std::map<std::string, std::string>& projets, const fs::path& racine) {
  // Brothers share their outer folder: it is read once.
  std::map<fs::path, std::optional<fs::path>> principaux;
  std::vector<Candidat> sortie;
  for (const auto& [chemin, id] : projets) {
    const fs::path p = chemin;
    if (!commun::commence_par(p, racine)) continue;
    const fs::path parent = p.parent_path();
    // A filesystem root is its own parent, so it has no outer folder to look in.
    if (parent.empty() || parent == p) continue;
    // A search that found nothing is remembered too, so the disk is not read again for the next
    // sibling.
    auto [place, neuf] = principaux.try_emplace(parent);
    if (neuf) place->second = projets_live(parent);
    const auto& principal = place->second;
    if (!principal || commun::meme_chemin(*principal, p)) continue;
    // Searched with `meme_chemin` instead of a map lookup, which would compare the keys by exact
    // text.
    const auto lien = std::ranges::find_if(
        projets, [&](const auto& entree) { return commun::meme_chemin(entree.first, *principal); });
    // Two folders linked to the same project are no duplicates: folding would move the project
    // into itself.
    if (lien == projets.end() || lien->second == id) continue;
    sortie.push_back({id, chemin, lien->second});
  }
  std::ranges::sort(sortie);
  return sortie;
}

// Without a configuration, a data folder or access to the site it returns without a journal line.
// Candidates are handled one at a time, and a failure is written down before going on to the next.
asio::awaitable<void> rattacher_freres(Appli& app) {
  const auto config = co_await app.bloquant([&app] { return lire_config(app); });
  if (!config) co_return;
  const auto dossier = app.dossier_donnees();
  if (!dossier) co_return;
  const fs::path chemin_freres = *dossier / NOM_FRERES;
  std::vector<std::string> rattaches = co_await app.bloquant(
      [&chemin_freres] { return lire_freres(fichiers::lire_tout(chemin_freres).value_or("")); });

  const registre::Instantane registre = co_await registre::lire_attendu(app);
  std::vector<Candidat> liste =
      co_await app.bloquant([&registre, &config] { return candidats(registre->projets, config->racine); });
  // Done before asking for access, so a run with nothing new makes no request for it.
  std::erase_if(liste, [&](const Candidat& c) { return std::ranges::find(rattaches, c.doublon) != rattaches.end(); });
  if (liste.empty()) co_return;

  auto acces = co_await miroir::acces(app);
  if (!acces) co_return;

  for (const Candidat& c : liste) {
    const std::string nom = nom_texte(c.frere).value_or("");
    auto fait = co_await rattacher(app, *acces, c, nom);
    if (!fait) {
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_PAS_RATTACHE), nom, fait.error()));
      continue;
    }
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_RATTACHE), nom, *fait));
    // The whole list is saved after each success, not once at the end, so a stop midway keeps the
    // duplicates already folded.
    rattaches.push_back(c.doublon);
    // Compact, through a temporary file; a failed write makes it a candidate again next launch.
    const std::string texte = json(rattaches).dump(-1, ' ', false, json::error_handler_t::replace);
    co_await app.bloquant([&chemin_freres, &texte] { (void)fichiers::ecrire_atomique(chemin_freres, texte); });
  }
}

}  // namespace vrix::studio
