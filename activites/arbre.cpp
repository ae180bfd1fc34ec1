/*
 * Ties the folders under one activity's local folder to its projects on the site, compares their
 * files, and boils the result down to one project's state for the page. `arbre` settles which site
 * projects count, scans the disk on the blocking pool, then reads and compares the site's files
 * for one tied folder after another. What it learns goes into working copies and reaches the
 * registry in a single merge at the end, while file tags are set folder by folder along the way.
 * `etat` runs `arbre` for one project behind a one-permit semaphore and keeps the tree in the
 * application's shared state, where the next requests find it.
 */
#include "activites/arbre.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "base/texte.hpp"
#include "dossiers/dossier.hpp"
#include "envois/depot_porte.hpp"
#include "envois/empreinte.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "service/balayage.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"
#include "service/registre.hpp"

// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrix::activite {

namespace {

// An absent value becomes an explicit null, so the key stays in the object either way.
nlohmann::ordered_json ou_nul(const std::optional<std::string>& t) {
  return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(nullptr);
}

// Kept in the application's shared state. Until a function is installed the member is empty, so
// `arbre` tests it before calling it.
struct Voisins {
  DejaEnvoye deja_envoye;
};

// Computed states by project, and the one computation at a time.
struct EtatsRecents {
  struct Entree {
    // Taken once the tree is ready, so the age leaves out the time spent computing.
    plateforme::Horloge::instant_t quand;
    std::shared_ptr<const ArbreActivite> arbre;
  };
  // Keyed by project id. An entry that is too old stays until the next computation for the same
  // project replaces it.
  std::map<std::string, Entree> entrees;
  // Shared by pointer so that a coroutine can copy it out of `avec` and wait for the permit
  // outside. The single permit covers every project, so computations for two different projects
  // also follow one another.
  std::shared_ptr<depot::Semaphore> verrou = std::make_shared<depot::Semaphore>(1);
};

// A project folder found under the activity's folder, read before any request.
struct DossierLu {
  fs::path chemin{};
  std::string nom{};
  // The path with its invalid bytes replaced: this is the registry's key and what goes into the
  // JSON, while `chemin` is used to reach the disk.
  std::string texte{};
  std::optional<std::string> artiste{};
  std::optional<std::string> projet{};
  std::vector<FichierLocal> locaux{};
  bool garde = false;
};

std::shared_ptr<const ArbreActivite> recent(Appli& app, const std::string& projet) {
  const auto maintenant = app.horloge().instant();
  // The return type is spelled out because the lambda returns both nullptr and a shared_ptr, which
  // would not deduce to one type.
  return app.etat_ou_nouveau<EtatsRecents>().avec([&](EtatsRecents& e) -> std::shared_ptr<const ArbreActivite> {
    const auto it = e.entrees.find(projet);
    if (it == e.entrees.end()) return nullptr;
    // The cast drops fractions: 59.9 s counts as 59 and is served, 60 s is not. Null means either
    // no entry or one too old.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(maintenant - it->second.quand).count();
    return age <= AGE_ETAT_MAX ? it->second.arbre : nullptr;
  });
}

// Present first, then the lower-cased title byte-wise; equal entries keep their order.
void trier(std::vector<ProjetArbre>& projets) {
  std::vector<std::pair<std::pair<bool, std::string>, ProjetArbre>> cles;
  cles.reserve(projets.size());
  // `!present` puts present entries first, since false sorts before true. The key is built before
  // the move empties the project's title.
  for (auto& p : projets) cles.push_back({{!p.present, texte::minuscules(p.titre)}, std::move(p)});
  std::ranges::stable_sort(cles, {}, [](const auto& c) -> const auto& { return c.first; });
  projets.clear();
  for (auto& [cle, p] : cles) projets.push_back(std::move(p));
}

}  // namespace

nlohmann::ordered_json en_json(const ProjetArbre& p) {
  nlohmann::ordered_json o;
  o["id"] = ou_nul(p.id);
  o["slug"] = ou_nul(p.slug);
  o["titre"] = p.titre;
  o["artiste"] = ou_nul(p.artiste);
  o["chemin"] = ou_nul(p.chemin);
  o["present"] = p.present;
  o["garde"] = p.garde;
  o["pistes_site"] = p.pistes_site;
  auto fichiers = nlohmann::ordered_json::array();
  for (const auto& l : p.fichiers) fichiers.push_back(en_json(l));
  o["fichiers"] = std::move(fichiers);
  auto comptes = nlohmann::ordered_json::object();
  for (const auto& [etat, n] : p.comptes) comptes[etat] = n;
  o["comptes"] = std::move(comptes);
  return o;
}

nlohmann::ordered_json en_json(const ArbreActivite& a) {
  nlohmann::ordered_json o;
  o["activite"] = en_json(a.activite);
  auto projets = nlohmann::ordered_json::array();
  for (const auto& p : a.projets) projets.push_back(en_json(p));
  o["projets"] = std::move(projets);
  o["borne"] = a.borne;
  return o;
}

nlohmann::ordered_json etat_json(std::string_view projet, const ProjetArbre* entree) {
  // Keys written in ascending order.
  nlohmann::ordered_json o;
  o["chemin"] = entree != nullptr ? ou_nul(entree->chemin) : nlohmann::ordered_json(nullptr);
  auto comptes = nlohmann::ordered_json::object();
  auto fichiers = nlohmann::ordered_json::object();
  auto locaux = nlohmann::ordered_json::array();
  if (entree != nullptr) {
    for (const auto& [etat, n] : entree->comptes) comptes[etat] = n;
    // Sorted here first because ordered_json keeps insertion order and the lines come in the
    // comparison's order. Should two lines carry the same site id, the later one wins.
    std::map<std::string, std::string_view> par_fichier;
    for (const auto& l : entree->fichiers) {
      if (l.fichier) {
        par_fichier.insert_or_assign(*l.fichier, nom_json(l.etat));
        continue;
      }
      nlohmann::ordered_json local;
      local["nom"] = l.nom;
      local["sous_dossier"] = ou_nul(l.sous_dossier);
      local["etat"] = nom_json(l.etat);
      locaux.push_back(std::move(local));
    }
    for (const auto& [id, etat] : par_fichier) fichiers[id] = etat;
  }
  o["comptes"] = std::move(comptes);
  o["fichiers"] = std::move(fichiers);
  o["locaux"] = std::move(locaux);
  o["projet"] = projet;
  // A site project without a folder on the disk has an id but `present` false, so it is not
  // followed; an untied folder fails on the id instead.
  o["suivi"] = entree != nullptr && entree->present && entree->id.has_value();
  return o;
}

DossiersSite lire_dossiers_site(const rest::Lignes& lignes) {
  DossiersSite dossiers;
  for (const auto& l : lignes) {
    auto id = dossier::champ_texte(l, "id");
    // A row without an id cannot be referred to by a file or a subfolder, so it is skipped; a
    // missing name only gets a default.
    if (!id) continue;
    dossiers.insert_or_assign(std::move(*id), DossierSite{dossier::champ_texte(l, "name").value_or("Dossier"),
                                                          dossier::champ_texte(l, "parent_id")});
  }
  return dossiers;
}

asio::awaitable<Resultat<std::vector<FichierSite>>> fichiers_du_projet(Appli& app, const dossier::AccesDossiers& acces,
                                                                      std::string projet) {
  rest::Parametres p_dossiers;
  p_dossiers.emplace_back("select", "id,parent_id,name");
  p_dossiers.emplace_back("project_id", "eq." + projet);
  auto lignes_dossiers = co_await dossier::lire_pages(app, acces, "file_folders", std::move(p_dossiers));
  if (!lignes_dossiers) co_return Erreur(std::move(lignes_dossiers.error()));
  const DossiersSite dossiers = lire_dossiers_site(*lignes_dossiers);
  rest::Parametres p_fichiers;
  p_fichiers.emplace_back("select", "id,name,folder_id,current_version,file_versions(version_no,empreinte,size_bytes)");
  p_fichiers.emplace_back("project_id", "eq." + projet);
  p_fichiers.emplace_back("deleted_at", "is.null");
  auto lignes = co_await dossier::lire_pages(app, acces, "files", std::move(p_fichiers));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  std::vector<FichierSite> fichiers;
  fichiers.reserve(lignes->size());
  for (const auto& l : *lignes) {
    // A row that `lire_fichier_site` cannot turn into a file is left out, so the result may be
    // shorter than the rows read.
    if (auto f = lire_fichier_site(l, dossiers)) fichiers.push_back(std::move(*f));
  }
  co_return fichiers;
}

void installer_deja_envoye(Appli& app, DejaEnvoye deja_envoye) {
  app.etat_ou_nouveau<Voisins>().avec([&](Voisins& v) { v.deja_envoye = std::move(deja_envoye); });
}

asio::awaitable<Resultat<ArbreActivite>> arbre(Appli& app, std::string org, std::optional<std::string> recherche,
                                               std::optional<std::string> projet) {
  // The listing asks for its access under the first label.
  auto membres = co_await lister(app);
  if (!membres) co_return Erreur(std::move(membres.error()));
  const auto membre = std::ranges::find(*membres, org, &Membre::org);
  if (membre == membres->end()) co_return Erreur(std::string(ACTIVITE_ABSENTE));
  ArbreActivite resultat{.activite = *membre};

  auto acces = co_await dossier::acces(app, "Tes dossiers s'afficheront");
  if (!acces) co_return Erreur(std::move(acces.error()));
  // Built apart: g++ 12 destroys a braced argument of an awaited call twice.
  dossier::Recherche large{.org = org, .id = std::nullopt, .q = recherche, .avec_fichiers = !projet.has_value()};
  auto lignes = co_await dossier::chercher_projets(app, *acces, std::move(large));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  if (projet) {
    // Brings the file count the wide search left out. It is copied only into a row that search
    // already returned, so a project beyond its page is not added here.
    dossier::Recherche etroite{.org = org, .id = projet, .q = std::nullopt, .avec_fichiers = true};
    auto seul = co_await dossier::chercher_projets(app, *acces, std::move(etroite));
    if (!seul) co_return Erreur(std::move(seul.error()));
    const std::size_t n = seul->empty() ? 0 : seul->front().fichiers;
    for (auto& l : *lignes) {
      if (l.id == *projet) l.fichiers = n;
    }
  }
  // A full page cannot tell an exact fit from a cut, so a search that fills it exactly also sets
  // the flag.
  resultat.borne = lignes->size() >= rest::TAILLE_PAGE;
  std::vector<commun::Entree> entrees;
  std::unordered_set<std::string> listes;
  for (const auto& l : *lignes) {
    entrees.emplace_back(l.id, l.titre);
    listes.insert(l.id);
  }

  registre::Instantane lu = co_await registre::lire_attendu(app);
  // Working copies: what this pass adds is merged back at the end, and only then.
  std::map<std::string, std::string> projets = lu->projets;
  // Only the ties that the registry lacks or holds with another project; these are what gets
  // merged.
  std::map<std::string, std::string> liens;
  Connus connus;
  std::vector<Rapprochement> rapproches;
  // One copy for the whole pass, so a function installed meanwhile does not change the answers
  // halfway.
  const DejaEnvoye deja_envoye = app.etat_ou_nouveau<Voisins>().copie().deja_envoye;
  const std::optional<fs::path> racine = membre->dossier ? std::optional<fs::path>(*membre->dossier) : std::nullopt;
  // Site projects already shown through a folder, so that the last part does not list them twice.
  std::unordered_set<std::string> montres;

  if (racine) {
    const fs::path& dossier_activite = *racine;
    // The folders and their files first, off the runtime's workers.
    std::vector<DossierLu> dossiers = co_await app.bloquant([&]() {
      connus.reserve(lu->fichiers.size());
      for (const auto& [chemin, fiche] : lu->fichiers) connus.emplace(chemin, fiche);
      std::optional<std::string> cle;
      // Text that normalises to nothing sets no key, and then no folder is filtered out.
      if (recherche) {
        if (auto c = commun::nom_comparable(*recherche); !c.empty()) cle = std::move(c);
      }
      std::vector<DossierLu> lus;
      for (auto& trouve : importation::scanner(dossier_activite)) {
        DossierLu d{.chemin = std::move(trouve.chemin), .artiste = std::move(trouve.artiste)};
        d.nom = importation::nom_fichier(d.chemin);
        if (cle && commun::nom_comparable(d.nom).find(*cle) == std::string::npos) continue;
        d.texte = texte::remplacer_invalides(d.chemin.native());
        // A registry tie wins over the name, but only towards a project the search returned;
        // otherwise the name is tried. A folder `Renomme` tied to Beta stays untied under the
        // search "ren", which does not return Beta.
        if (auto lie = projets.find(d.texte); lie != projets.end() && listes.contains(lie->second)) {
          d.projet = lie->second;
        } else if (auto par_nom = commun::trouver_par_nom(d.nom, entrees)) {
          d.projet = par_nom->first;
        }
        // An untied folder differs from any requested project and is skipped too. Testing here
        // spares the listing of files nobody asked for.
        if (projet && d.projet != projet) continue;
        d.locaux = fichiers_locaux(d.chemin);
        d.garde = stockage::garde_sur_le_mac(d.chemin);
        lus.push_back(std::move(d));
      }
      return lus;
    });

    for (auto& d : dossiers) {
      // The title is the folder's own name, even when the tied project is called something else on
      // the site.
      ProjetArbre entree{.titre = d.nom, .artiste = d.artiste, .chemin = d.texte, .present = true, .garde = d.garde};
      if (d.projet) {
        projets.insert_or_assign(d.texte, *d.projet);
        if (lu->projets.find(d.texte) == lu->projets.end() || lu->projets.at(d.texte) != *d.projet) {
          liens.insert_or_assign(d.texte, *d.projet);
        }
        montres.insert(*d.projet);
        // Returning here drops the ties and recognitions gathered from earlier folders, since the
        // merge comes after the loop.
        auto site = co_await fichiers_du_projet(app, *acces, *d.projet);
        if (!site) co_return Erreur(std::move(site.error()));
        const std::vector<FichierSite>& fichiers_site = *site;
        const std::string& id = *d.projet;
        entree.fichiers = co_await app.bloquant([&]() {
          auto c = comparer(
              id, d.locaux, fichiers_site, connus,
              [&app](const FichierLocal& f) { return importation::empreinte(app, f.chemin, f.taille); },
              [&deja_envoye](const std::string& e) { return deja_envoye && deja_envoye(e); });
          // Copied into `connus` first, because the tagging below and the next folders read it,
          // then moved to the list that is merged at the end.
          for (auto& r : c.rapprochements) {
            connus.insert_or_assign(r.first, r.second);
            rapproches.push_back(std::move(r));
          }
          etiqueter(app, d.chemin, c.lignes, connus);
          // A member of a local is not moved implicitly on return; without std::move the lines
          // would be copied.
          return std::move(c.lignes);
        });
        entree.id = d.projet;
        if (auto l = std::ranges::find(*lignes, *d.projet, &ProjetTrouve::id); l != lignes->end()) entree.slug = l->slug;
      } else {
        // Without a tied project there is nothing to compare with, so no request is sent for this
        // folder.
        entree.fichiers = tout_a_envoyer(d.locaux);
        co_await app.bloquant([&]() { etiqueter(app, d.chemin, entree.fichiers, connus); });
      }
      entree.comptes = compter(entree.fichiers);
      // Counts lines with a site id, whether or not the file is here: one followed, one to receive
      // and one to send give 2.
      entree.pistes_site = static_cast<std::uint64_t>(
          std::ranges::count_if(entree.fichiers, [](const LigneFichier& l) { return l.fichier.has_value(); }));
      resultat.projets.push_back(std::move(entree));
    }
  }

  // The site's projects without a folder here, where their folder would be.
  const auto noms = dossier::arbre(*lignes);
  std::vector<ProjetArbre> du_site;
  for (const auto& l : *lignes) {
    if (montres.contains(l.id) || (projet && l.id != *projet)) continue;
    ProjetArbre entree{.id = l.id, .slug = l.slug, .titre = l.titre, .pistes_site = l.fichiers};
    // Without an activity folder the path stays absent, and `present` then stays false.
    if (const auto nom = noms.find(l.id); racine && nom != noms.end()) entree.chemin = (*racine / nom->second).string();
    du_site.push_back(std::move(entree));
  }
  co_await app.bloquant([&du_site] {
    for (auto& p : du_site) {
      std::error_code ec;
      // A folder may exist although the scan returned none for it, so the disk is asked again.
      // With the error code, a failed lookup gives false instead of throwing.
      p.present = p.chemin && fs::is_directory(*p.chemin, ec);
    }
  });
  for (auto& p : du_site) resultat.projets.push_back(std::move(p));
  trier(resultat.projets);

  // A pass that learned nothing new leaves the registry alone. Otherwise the copy holds only
  // additions, merged against the snapshot read at the start.
  if (!liens.empty() || !rapproches.empty()) {
    registre::Registre copie;
    copie.projets = std::move(liens);
    for (auto& [chemin, fiche] : rapproches) copie.fichiers.insert_or_assign(std::move(chemin), std::move(fiche));
    co_await app.bloquant([&app, &lu, &copie] { registre::fusionner(app, lu, copie); });
  }
  co_return resultat;
}

asio::awaitable<Resultat<nlohmann::ordered_json>> etat(Appli& app, std::string projet) {
  auto acces = co_await dossier::acces(app, "L'état s'affichera");
  if (!acces) co_return Erreur(std::move(acces.error()));
  dossier::Recherche recherche{.org = std::nullopt, .id = projet, .q = std::nullopt, .avec_fichiers = false};
  // Runs before the cache is looked at, so a project no longer in the user's list is refused even
  // while its state is still kept. The row also gives the activity to compute.
  auto lignes = co_await dossier::chercher_projets(app, *acces, std::move(recherche));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  if (lignes->empty()) co_return Erreur(std::string(PROJET_ABSENT));
  const std::string org = lignes->front().org_id;
  const auto suivi = co_await app.bloquant([&app, &org] { return dossier_de(app, org); });
  // No folder for the activity means nothing to compare, so no tree is computed.
  if (!suivi) co_return etat_json(projet, nullptr);

  auto calcule = recent(app, projet);
  if (!calcule) {
    const auto verrou = app.etat_ou_nouveau<EtatsRecents>().avec([](EtatsRecents& e) { return e.verrou; });
    // The permit lives to the end of this block, so it spans the second lookup, the computation
    // and the storing; a waiting request then finds the result.
    depot::Semaphore::Permis permis = co_await verrou->prendre(1);
    // A request that held the lock before may have computed it.
    calcule = recent(app, projet);
    if (!calcule) {
      auto a = co_await arbre(app, org, std::nullopt, projet);
      // A failure is not stored, so the next request computes again.
      if (!a) co_return Erreur(std::move(a.error()));
      calcule = std::make_shared<const ArbreActivite>(std::move(*a));
      const auto quand = app.horloge().instant();
      app.etat_ou_nouveau<EtatsRecents>().avec(
          [&](EtatsRecents& e) { e.entrees.insert_or_assign(projet, EtatsRecents::Entree{quand, calcule}); });
    }
  }
  // Entries without an id never match. If two folders are tied to the project, the first in the
  // tree's order is taken; if none is found, the page gets the "not followed" object.
  const auto entree = std::ranges::find(calcule->projets, std::optional<std::string>(projet), &ProjetArbre::id);
  co_return etat_json(projet, entree == calcule->projets.end() ? nullptr : &*entree);
}

}  // namespace vrix::activite
