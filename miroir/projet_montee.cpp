// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/projet_montee.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "miroir/echecs.hpp"
#include "noyau/appli.hpp"
#include "service/bibliotheque.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"

namespace vrix::miroir {

namespace {

using nlohmann::json;

// The folder named after the project: the file's folder, then one level up
// per sub-folder name.
fs::path dossier_du_projet(const FichierLocal& f) {
  // For `.../Nuit/Stems/basse.wav` with `sous_dossiers` = {"Stems"}, the first parent is
  // `.../Nuit/Stems` and the single turn of the loop climbs to `.../Nuit`. The names themselves
  // are not compared, so `sous_dossiers` must match the tail of `chemin` level for level.
  fs::path p = fs::path(f.chemin).parent_path();
  for (std::size_t i = 0; i < f.sous_dossiers.size(); ++i) p = p.parent_path();
  return p;
}

bool est_cite(const std::vector<commun::Entree>& site, std::string_view id) {
  return std::ranges::any_of(site, [&](const commun::Entree& e) { return e.first == id; });
}

// The key is looked up with the raw folder name, while the title shown has its backup marks
// removed. A name missing from `homonymes` counts as unique.
std::string titre_du_projet(const FichierLocal& f, const std::map<std::string, std::size_t>& homonymes) {
  std::string titre = importation::titre_sans_backup(f.nom_du_projet);
  const auto h = homonymes.find(commun::nom_comparable(f.nom_du_projet));
  if (h == homonymes.end() || h->second < 2) return titre;
  // Two folders of one name in different places make two projects.
  const auto barre = f.place.rfind('/');
  // Only the last level of the place goes in the title: "Sortis/Albums" gives "Démo (Albums)", and
  // "En cours", which has no slash, is taken whole.
  const std::string dernier = barre == std::string::npos ? f.place : f.place.substr(barre + 1);
  return fmt::format("{} ({})", titre, dernier);
}

// Steps A and B: the site project of the folder, linked in the registry.
asio::awaitable<Resultat<std::string>> trouver_projet(Appli& app, const std::string& org,
                                                      const std::vector<commun::Entree>& site, const Acces& acces,
                                                      ArbreDuSite& arbre,
                                                      const std::map<std::string, std::size_t>& homonymes,
                                                      const FichierLocal& f, const std::string& cle) {
  // Filled only once a project has been found or created, so a hit skips both the registry and the
  // site.
  if (auto it = arbre.projets_par_cle.find(cle); it != arbre.projets_par_cle.end()) co_return it->second;
  const fs::path dossier = dossier_du_projet(f);
  std::optional<std::string> projet;
  {
    // The id is copied into `projet` and the registry handle dies with this block, so it is not
    // held across the creation request below.
    const auto registre = co_await registre::lire_attendu(app);
    const auto lien = registre->projets.find(registre::cle_du_chemin(dossier));
    // A link counts only while its project is still in the site's list. A link to a deleted
    // project is treated as no link, and `relier` replaces it below.
    if (lien != registre->projets.end() && est_cite(site, lien->second)) projet = lien->second;
  }
  if (!projet) {
    std::string titre = titre_du_projet(f, homonymes);
    session::Session session;
    session.jeton = acces.jeton;
    // The arguments are moved into the call, so copies are sent: `titre` is still needed for the
    // journal line.
    std::string titre_envoye = titre;
    std::string org_envoye = org;
    auto cree = co_await creer_projet(app, session, std::move(titre_envoye), std::move(org_envoye));
    // Nothing is recorded: the next file of this folder asks again.
    if (!cree) co_return Erreur(std::move(cree.error()));
    journal::ecrire(app, fmt::format("miroir : projet créé « {} » ({})", titre, *cree));
    // Only a project created here is registered with the library; one found through its link skips
    // this.
    bibliotheque::inscrire(app, *cree, dossier);
    projet = std::move(*cree);
  }
  // Both ways meet here, after any creation has succeeded, so a refused creation leaves the old
  // link and the cache untouched.
  arbre.projets_par_cle[cle] = *projet;
  registre::relier(app, dossier, *projet);
  co_return *projet;
}

// Step C: a project sitting right in a top-level local folder goes into the
// site folder of that name, once per pass.
asio::awaitable<Resultat<void>> ranger(Appli& app, const Acces& acces, ArbreDuSite& arbre,
                                       const std::map<std::string, std::optional<std::string>>& dossiers_des_projets,
                                       Etat& etat, const FichierLocal& f, const std::string& cle,
                                       const std::string& projet) {
  const std::string minuscule = texte::minuscules(f.place);
  // Marking the project as considered makes the insertion below fail, which ends the step. "En
  // cours/Albums" stops here because of its slash, "Sortis" because of its name; "Électro" goes on
  // to be filed. "Sur VRIX" is matched with its exact case, the other two in any case.
  if (f.place == "Sur VRIX" || f.place.find('/') != std::string::npos || minuscule == "en cours" ||
      minuscule == "sortis") {
    arbre.projets_ranges.insert(projet);
  }
  // Inserted before any request: if creating the folder or moving the project fails, this file
  // fails, but the project's next files go on without trying again in this pass.
  if (!arbre.projets_ranges.insert(projet).second) co_return Resultat<void>{};
  // A project missing from the map, such as one just created, is handled like one with an empty
  // folder: both are free to be moved.
  if (auto d = dossiers_des_projets.find(projet); d != dossiers_des_projets.end() && d->second) {
    // Appended once: the list names each project left in place, not each pass.
    std::string texte_ailleurs = fmt::format(fmt::runtime(RANGE_AILLEURS), cle);
    if (std::ranges::find(etat.ranges_ailleurs, texte_ailleurs) == etat.ranges_ailleurs.end()) {
      etat.ranges_ailleurs.push_back(std::move(texte_ailleurs));
    }
    co_return Resultat<void>{};
  }
  // The normalised name serves only as the key, so "Electro" finds the site's "Électro". A folder
  // created below gets `f.place` as written.
  const std::string normalise = nom_normalise(f.place);
  std::string dossier;
  if (auto r = arbre.dossiers_racine.find(normalise); r != arbre.dossiers_racine.end()) {
    dossier = r->second;
  } else {
    std::string procedure;
    json corps;
    if (!arbre.org_dossiers) {
      procedure = "create_folder";
      corps = {{"p_name", f.place}, {"p_parent", nullptr}};
    } else {
      procedure = "creer_dossier_activite";
      corps = {{"p_org", *arbre.org_dossiers}, {"p_name", f.place}, {"p_parent", nullptr}};
    }
    auto cree = co_await rpc(app, acces, std::move(procedure), std::move(corps));
    if (!cree) co_return Erreur(std::move(cree.error()));
    // The order of the tests matters: `[]` with a text key throws on an array, and on an object
    // lacking the key it would insert a null.
    if (!cree->is_object() || !cree->contains("id") || !(*cree)["id"].is_string()) {
      co_return Erreur(std::string(DOSSIER_SANS_ID));
    }
    dossier = (*cree)["id"].get<std::string>();
    // Kept before the move, so that a failed move does not lead the next project of this place to
    // create the folder a second time.
    arbre.dossiers_racine[normalise] = dossier;
  }
  std::string procedure_deplacer = "move_project";
  json corps_deplacer = {{"p_project", projet}, {"p_folder", dossier}};
  auto deplace = co_await rpc(app, acces, std::move(procedure_deplacer), std::move(corps_deplacer));
  if (!deplace) co_return Erreur(std::move(deplace.error()));
  co_return Resultat<void>{};
}

// Step D: the project's live site files, read once per pass.
asio::awaitable<Resultat<void>> lister(Appli& app, const Acces& acces, ArbreDuSite& arbre, const std::string& projet) {
  // Counted as listed before the read: a failed read is not tried again in this pass.
  if (!arbre.projets_listes.insert(projet).second) co_return Resultat<void>{};
  std::string table = "files";
  rest::Parametres parametres = {
      {"select", "id,name,folder_id"}, {"project_id", "eq." + projet}, {"deleted_at", "is.null"}};
  // Rows are stored only after the whole read has succeeded. After a failure the project has no
  // known files for the rest of the pass, and later files get an empty `Destination::fichier`.
  auto lignes = co_await lire_pages(app, acces, std::move(table), std::move(parametres));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  for (const auto& l : *lignes) {
    if (!l.is_object()) continue;
    const auto id = l.find("id");
    const auto nom = l.find("name");
    if (id == l.end() || nom == l.end() || !id->is_string() || !nom->is_string()) continue;
    const auto dossier = l.find("folder_id");
    // A null or absent `folder_id` becomes "", the same mark for the project's top that
    // `monter_projet` uses in its lookup.
    std::string dans = dossier != l.end() && dossier->is_string() ? dossier->get<std::string>() : std::string();
    // If two live rows share project, folder and name, the later one read wins.
    arbre.fichiers_du_site[CleATroisTextes(projet, std::move(dans), nom->get<std::string>())] = id->get<std::string>();
  }
  co_return Resultat<void>{};
}

// Step E: the site folders down to the file's own, created level by level.
asio::awaitable<Resultat<std::optional<std::string>>> sous_dossiers(Appli& app, const Acces& acces,
                                                                    ArbreDuSite& arbre, const FichierLocal& f,
                                                                    const std::string& projet) {
  // Stays empty when the file sits at the project's top, since the loop then does not run.
  std::optional<std::string> parent;
  std::vector<std::string> chaine;
  for (const auto& nom : f.sous_dossiers) {
    chaine.push_back(nom);
    // The key holds the whole chain so far, so equal names under different parents stay apart. For
    // {"Stems", "Drums"} with "Stems" known, the first turn only sets `parent`; the second misses
    // and creates "Drums" under it.
    CleAChaine cle(projet, chaine);
    if (auto it = arbre.dossiers_fichiers.find(cle); it != arbre.dossiers_fichiers.end()) {
      parent = it->second;
      continue;
    }
    std::string projet_envoye = projet;
    std::string nom_envoye = nom;
    std::optional<std::string> parent_envoye = parent;
    auto cree = co_await creer_dossier_fichiers(app, acces, std::move(projet_envoye), std::move(nom_envoye),
                                                std::move(parent_envoye));
    if (!cree) co_return Erreur(std::move(cree.error()));
    // Each level is recorded as soon as it exists: if a deeper one fails, the next file resumes
    // from here. The id is copied before the line below moves it.
    arbre.dossiers_fichiers[std::move(cle)] = *cree;
    parent = std::move(*cree);
  }
  co_return parent;
}

}  // namespace

asio::awaitable<Resultat<Destination>> monter_projet(
    Appli& app, const std::string& org, const std::vector<commun::Entree>& site, const Acces& acces, ArbreDuSite& arbre,
    const std::map<std::string, std::optional<std::string>>& dossiers_des_projets,
    const std::map<std::string, std::size_t>& homonymes, Etat& etat, const FichierLocal& fichier) {
  // Place and project name together, as in "En cours/Albums/Nuit", so folders of one name in
  // different places keep separate entries.
  const std::string cle = cle_de_projet(fichier);
  // The later steps all need this id. The first error ends the call, so a failed filing or listing
  // comes before any sub-folder is created.
  auto projet = co_await trouver_projet(app, org, site, acces, arbre, homonymes, fichier, cle);
  if (!projet) co_return Erreur(std::move(projet.error()));
  auto range = co_await ranger(app, acces, arbre, dossiers_des_projets, etat, fichier, cle, *projet);
  if (!range) co_return Erreur(std::move(range.error()));
  auto liste = co_await lister(app, acces, arbre, *projet);
  if (!liste) co_return Erreur(std::move(liste.error()));
  auto dossier = co_await sous_dossiers(app, acces, arbre, fichier, *projet);
  if (!dossier) co_return Erreur(std::move(dossier.error()));

  Destination d;
  d.projet = *projet;
  d.dossier = *dossier;
  // The name is compared exactly: a site file "B.wav" is no match for a local "b.wav", and
  // `fichier` then stays empty.
  const CleATroisTextes cle_fichier(*projet, dossier->value_or(""), fichier.nom);
  if (auto it = arbre.fichiers_du_site.find(cle_fichier); it != arbre.fichiers_du_site.end()) d.fichier = it->second;
  co_return d;
}

}  // namespace vrix::miroir
