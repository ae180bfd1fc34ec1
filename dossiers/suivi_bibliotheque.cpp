// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/suivi_bibliotheque.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/rangement.hpp"
#include "dossiers/rangement_moteur.hpp"
#include "dossiers/suivi_site.hpp"
#include "envois/depot_porte.hpp"
#include "miroir/descente.hpp"
#include "miroir/faits.hpp"
#include "miroir/monter_projet.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/activites.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::bibliotheque {

// Nothing is merged here: a project moved twice before its entry is taken has two entries, and
// prendre gives back the older one first.
void SuivisDeplaces::ajouter(SuiviDeplace entree) {
  std::lock_guard tenu(verrou_);
  entrees_.push_back(std::move(entree));
}

// The search, the move out and the erase happen under one lock, so two threads asking for the same
// project cannot receive the same entry.
std::optional<SuiviDeplace> SuivisDeplaces::prendre(std::string_view projet) {
  std::lock_guard tenu(verrou_);
  const auto it = std::ranges::find(entrees_, projet, &SuiviDeplace::projet);
  if (it == entrees_.end()) return std::nullopt;
  SuiviDeplace e = std::move(*it);
  entrees_.erase(it);
  return e;
}

// Returns a copy, made while the lock is held, so the caller can walk it while other threads add
// or take entries.
std::vector<SuiviDeplace> SuivisDeplaces::entrees() const {
  std::lock_guard tenu(verrou_);
  return entrees_;
}

std::optional<fs::path> chemin_curseur_noms(Appli& app, std::string_view org) {
  auto chemin = suivi_site::chemin_etat(app, org);
  if (!chemin) return std::nullopt;
  std::string texte = chemin->native();
  // Four characters go and the dot stays: "suivi-site-x.json" becomes "suivi-site-x." and then
  // "suivi-site-x.noms.json". This keeps the cursor of the renames apart from the one the site
  // follow-up keeps in the first file.
  if (texte.ends_with("json")) texte.resize(texte.size() - 4);
  return fs::path(texte + "noms.json");
}

namespace {

using json = nlohmann::json;

// Used through fmt::runtime, so the compiler does not check it: each use must pass exactly the one
// argument that the braces expect.
constexpr std::string_view PAS_SUIVIS = "bibliothèque : noms du site pas suivis ({})";

void noter(Appli& app, std::string texte) { journal::ecrire(app, texte); }

// A dangling link still names an item here.
bool existe_ici(const fs::path& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

// Busy: a program holds it, or a project there is being opened.
bool occupe(Appli& app, const fs::path& chemin) {
  return logiciels::chemin_ouvert(app, chemin) || ouvrir::en_ouverture(app, chemin);
}

struct Activite {
  std::string org;
  std::string nom;
  fs::path dossier;
  bool studio = false;
};

// The registry's files and project folders inside the activity's folder.
// Blocking: a folder's emptiness is read on disk.
void cartes(const registre::Registre& reg, const fs::path& dossier, suivi_site::Chemins& fichiers,
            suivi_site::Chemins& projets) {
  // Records without a site id are left out, as they would all share the empty key. When two paths
  // carry the same id, try_emplace keeps the first one met.
  for (const auto& [chemin, fiche] : reg.fichiers) {
    if (!fiche.fichier.empty() && commun::commence_par(fs::path(chemin), dossier))
      fichiers.try_emplace(fiche.fichier, fs::path(chemin));
  }
  // Folders with content before empty ones, then the project id, then the path.
  std::vector<std::tuple<bool, std::string, std::string>> rangs;
  for (const auto& [chemin, projet] : reg.projets) {
    if (commun::commence_par(fs::path(chemin), dossier))
      rangs.emplace_back(commun::dossier_vide(fs::path(chemin)), projet, chemin);
  }
  // false sorts before true, so for a project with an empty folder /A and a filled folder /B,
  // (false, P, /B) comes before (true, P, /A). The try_emplace below then keeps /B.
  std::ranges::sort(rangs);
  for (const auto& [vide, projet, chemin] : rangs) projets.try_emplace(projet, fs::path(chemin));
}

asio::awaitable<void> ecrire_curseur(Appli& app, const fs::path& chemin, std::uint64_t curseur) {
  // A failed write is silent: the same events come back at the next run.
  auto ecrire = [&chemin, curseur] { (void)fichiers::ecrire_atomique(chemin, suivi_site::texte_du_curseur(curseur)); };
  co_await app.bloquant(ecrire);
}

// A: the site's file renames, after this activity's own cursor.
asio::awaitable<void> suivre_les_noms(Appli& app, const Activite& a) {
  // Replays the site's events after the saved cursor, page by page. The cursor file is written
  // after a page, or before a busy item, so an error on a later page does not lose the progress
  // already saved.
  auto resoudre = [&app, &a] { return chemin_curseur_noms(app, a.org); };
  const auto chemin = co_await app.bloquant(resoudre);
  if (!chemin) {
    noter(app, fmt::format(fmt::runtime(PAS_SUIVIS), "données introuvables"));
    co_return;
  }
  auto lire = [&chemin] {
    const auto texte = fichiers::lire_tout(*chemin);
    return texte ? suivi_site::curseur_du_texte(*texte) : std::nullopt;
  };
  const auto lu = co_await app.bloquant(lire);
  const auto dernier = co_await suivi_site::dernier_evenement(app, a.org);
  if (!dernier) {
    noter(app, fmt::format(fmt::runtime(PAS_SUIVIS), dernier.error()));
    co_return;
  }
  if (!lu) {
    // The site's past is never replayed.
    co_await ecrire_curseur(app, *chemin, *dernier);
    co_return;
  }
  // Nothing new since the last run: stop before reading the registry and the disk.
  if (*dernier <= *lu) co_return;

  suivi_site::Chemins fichiers;
  suivi_site::Chemins projets;
  const auto reg = co_await registre::lire_attendu(app);
  auto cartographier = [&reg, &a, &fichiers, &projets] { cartes(*reg, a.dossier, fichiers, projets); };
  co_await app.bloquant(cartographier);
  // The two lookups that answer nullopt leave a translation with the two maps above and the look
  // on disk as its sources.
  const suivi_site::ContexteTraduction contexte{
      .fichiers = fichiers,
      .projets = projets,
      .dossier_du_site = [](const std::string&, const std::optional<std::string>&) -> std::optional<fs::path> {
        return std::nullopt;
      },
      .existe = existe_ici,
      .fichier_du_fait = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; },
  };
  suivi_site::NomsDesSets sets;

  // Holds the id of the last event dealt with. It moves past events of other kinds, renames held
  // back because a set uses the file, and renames that failed and were noted; those are not tried
  // again.
  std::uint64_t curseur = *lu;
  // At most PAGES_MAX pages in one run; what is left is picked up from the saved cursor by the
  // next run.
  for (std::size_t page = 0; page < PAGES_MAX; ++page) {
    auto lignes = co_await suivi_site::evenements_apres(app, a.org, curseur);
    if (!lignes) {
      noter(app, fmt::format(fmt::runtime(PAS_SUIVIS), lignes.error()));
      co_return;
    }
    for (const auto& e : *lignes) {
      if (e.objet == "fichier" && e.action == "renomme") {
        auto traduire = [&e, &contexte] { return suivi_site::traduire_evenement(e, contexte); };
        const auto geste = co_await app.bloquant(traduire);
        if (const auto* d = std::get_if<suivi_site::Deplacer>(&geste)) {
          const suivi_site::Deplacer dep = *d;
          auto tester = [&app, &dep] { return occupe(app, dep.de); };
          // The cursor still names the previous event here. With a cursor at 40 and events 41, 42
          // and 43, a busy file at 42 saves 41, so 42 and 43 are read again next time, in order.
          if (co_await app.bloquant(tester)) {
            // This event and the next ones wait for a later run.
            co_await ecrire_curseur(app, *chemin, curseur);
            co_return;
          }
          const bool garde = co_await suivi_site::utilise_par_un_set(app, dep.de, e, projets, sets);
          if (!garde) {
            auto renommer = [&app, &dep, &e, &fichiers] {
              // The disk goes first: if the move is refused, the registry, the facts and the map
              // keep the old path, which is still the true one.
              if (auto r = rangement::deplacer_sans_ecraser(app, dep.de, dep.vers); !r) {
                noter(app, fmt::format("suivi du site : « {} » non renommé ({})", dep.de.string(), r.error()));
                return;
              }
              registre::renommer(app, dep.de, dep.vers);
              miroir::deplacer_faits(app, dep.de, dep.vers);
              // A file can be renamed more than once in the same run, so the map must hold its
              // current path.
              fichiers[e.objet_id] = dep.vers;
              noter(app, fmt::format("suivi du site : « {} » → « {} »", dep.de.string(), dep.vers.string()));
            };
            co_await app.bloquant(renommer);
          }
        }
      }
      curseur = e.id;
    }
    co_await ecrire_curseur(app, *chemin, curseur);
    // A page that is not full is the last one.
    if (lignes->size() < suivi_site::LIGNES_MAX) break;
  }
}

// The activity's folder, then the folders of the place, then the title: VRIX/Nord with place {"En
// cours"} and title "Morceau" gives VRIX/Nord/En cours/Morceau.
fs::path attendu(const Activite& a, const PlaceProjet& p) {
  fs::path e = a.dossier;
  for (const auto& d : p.place) e /= d;
  return e / p.titre;
}

// The linked folder of the project when it lies inside the activity's folder.
std::optional<fs::path> lie_ici(const std::map<std::string, std::string>& liens, const Activite& a,
                                const std::string& projet) {
  const auto it = liens.find(projet);
  if (it == liens.end() || !commun::commence_par(fs::path(it->second), a.dossier)) return std::nullopt;
  return fs::path(it->second);
}

bool differe(const fs::path& f, const fs::path& e) {
  // The comparable form ignores letter case, so a folder "morceau" whose title is now "Morceau"
  // passes this first test as equal. The second test catches it.
  if (commun::nom_comparable(f.native()) != commun::nom_comparable(e.native())) return true;
  return commun::differe_par_la_casse(f.native(), e.native());
}

// Only a lower-case ".als" is removed, then the outer blanks: "Morceau .als" gives "Morceau".
std::string tige(std::string_view nom) {
  if (nom.ends_with(".als")) nom.remove_suffix(4);
  return std::string(texte::rogner(nom));
}

// The set to rename after the project's title, if any.
std::optional<std::string> set_a_renommer(const std::vector<std::string>& sets, const std::string& titre,
                                          const std::optional<std::string>& ancien) {
  // The tests go from the surest to the weakest. A set that already bears the title ends the
  // search; one that differs from it by case alone is chosen; then comes the set named after the
  // project's old folder, and last a lone renamable set. With title "Aube", old name "Nuit" and
  // renamable sets "Nuit.als" and "Essai.als", "Nuit.als" is chosen; without the old name the two
  // candidates leave the choice open and nothing is renamed.
  const std::string cible = titre + ".als";
  const std::string simple = commun::nom_simplifie(cible);
  if (std::ranges::any_of(sets, [&](const std::string& s) { return commun::nom_simplifie(s) == simple; }))
    return std::nullopt;
  for (const auto& s : sets) {
    if (commun::differe_par_la_casse(s, cible)) return s;
  }
  const std::string cle_titre = commun::nom_comparable(titre);
  if (std::ranges::any_of(sets, [&](const std::string& s) { return commun::nom_comparable(tige(s)) == cle_titre; }))
    return std::nullopt;
  std::vector<std::string> candidats;
  for (const auto& s : sets) {
    if (set_renommable(s)) candidats.push_back(s);
  }
  if (ancien) {
    const std::string cle_ancien = commun::nom_comparable(*ancien);
    for (const auto& s : candidats) {
      if (commun::nom_comparable(tige(s)) == cle_ancien) return s;
    }
  }
  if (candidats.size() == 1) return candidats.front();
  return std::nullopt;
}

// B to D: the places, then the sets.
asio::awaitable<void> suivre_les_places(Appli& app, const Activite& a, const std::map<std::string, std::string>& liens) {
  auto arbre = co_await rangement::arbre_du_site(app, a.org);
  if (!arbre) co_return;
  const auto lieux = places(*arbre, a.studio);

  // All the gaps are gathered before the first move, so the limit is judged on the full number: 30
  // are moved, 31 stop this activity, its set renames included.
  std::vector<std::tuple<std::string, fs::path, fs::path>> ecarts;  // project, F, E
  for (const auto& p : lieux) {
    const auto f = lie_ici(liens, a, p.id);
    if (!f) continue;
    const fs::path e = attendu(a, p);
    if (differe(*f, e)) ecarts.emplace_back(p.id, *f, e);
  }
  if (ecarts.size() > ECARTS_MAX) {
    noter(app, fmt::format("bibliothèque : {} écarts avec le site pour « {} », rien de déplacé", ecarts.size(), a.nom));
    co_return;
  }
  std::map<std::string, std::string> anciens;
  for (const auto& [projet, f, e] : ecarts) {
    auto deplacer = [&app, &projet, &f, &e, &anciens] {
      // The link and the entry for the follow thread are written after the move has succeeded; on
      // failure the project keeps its old folder and its old link.
      if (auto r = rangement::deplacer(app, f, e); !r) {
        noter(app, fmt::format("bibliothèque : « {} » reste en place ({})", f.string(), r.error()));
        return;
      }
      // The old folder name is kept because the project's set often still bears it; set_a_renommer
      // uses it to pick among several sets.
      anciens[projet] = commun::nom_final(f).value_or("");
      relier(app, projet, e);
      SUIVIS_DEPLACES.ajouter({projet, e.string()});
      noter(app, fmt::format("bibliothèque : « {} » suit le site : « {} »", f.string(), e.string()));
    };
    co_await app.bloquant(deplacer);
  }

  // The links received as a parameter date from before the moves and would still give the old
  // folders.
  auto relire = [&app] { return lire_liens(app); };
  const auto liens_neufs = co_await app.bloquant(relire);
  for (const auto& p : lieux) {
    const auto f = lie_ici(liens_neufs, a, p.id);
    if (!f) continue;
    const fs::path dossier = *f;
    const auto ancien = anciens.contains(p.id) ? std::optional<std::string>(anciens.at(p.id)) : std::nullopt;
    const std::string cible = p.titre + ".als";
    auto choisir = [&app, &dossier, &ancien, &p, &cible]() -> std::optional<std::string> {
      auto set = set_a_renommer(sets_du_dossier(dossier), p.titre, ancien);
      if (!set) return std::nullopt;
      // Tested on disk before the site is asked anything: a folder in use or a taken target name
      // leaves the set as it is.
      if (occupe(app, dossier) || rangement::destination_prise(dossier / *set, dossier / cible)) return std::nullopt;
      return set;
    };
    const auto set = co_await app.bloquant(choisir);
    if (!set) continue;
    const fs::path de = dossier / *set;
    auto acces = co_await miroir::acces(app);
    if (!acces) continue;
    // Looks for a file of that name at the root of the project, outside the trash. A failed
    // request is treated like a name already taken, so the set is not renamed on a guess.
    rest::Parametres parametres = {{"select", "id"},
                                   {"project_id", "eq." + p.id},
                                   {"folder_id", "is.null"},
                                   {"deleted_at", "is.null"},
                                   {"name", fmt::format("eq.{}.als", p.titre)}};
    const auto lignes = co_await miroir::lire_table(app, *acces, "files", std::move(parametres));
    if (!lignes || !lignes->empty()) {
      noter(app, fmt::format("bibliothèque : « {}.als » existe déjà sur le site (ou pas de réponse) : « {} » garde son nom",
                             p.titre, de.string()));
      continue;
    }
    (void)co_await ouvrir::renommer_sur_le_site(dossier / cible, app, std::move(*acces), de);
  }
}

// One run at a time: a second waits for the first to end.
depot::Semaphore& tour_unique() {
  // A function static, so all runs in the process share the one permit.
  static depot::Semaphore s(1);
  return s;
}

}  // namespace

asio::awaitable<void> suivre_le_site(Appli& app) {
  // Taken before the links are read and held until the coroutine ends, so a run that waited sees
  // the links its predecessor rewrote.
  auto permis = co_await tour_unique().prendre(1);
  const auto racine_bib = racine();
  if (!racine_bib) co_return;
  auto lire = [&app] { return lire_liens(app); };
  const auto liens = co_await app.bloquant(lire);
  if (liens.empty()) co_return;
  auto membres = co_await activite::lister(app);
  if (!membres) co_return;
  for (const auto& m : *membres) {
    const Activite a{m.org, m.nom, *racine_bib / descente::nom_local(m.nom), m.genre == "studio"};
    // File renames are replayed before folders move: the paths they use come from the registry as
    // it stands now.
    co_await suivre_les_noms(app, a);
    co_await suivre_les_places(app, a, liens);
  }
}

}  // namespace vrix::bibliotheque
