// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/suivi_site.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <span>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "dossiers/adoption.hpp"
#include "dossiers/rangement.hpp"
#include "dossiers/rangement_accord.hpp"
#include "miroir/descente.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/renommer.hpp"
#include "service/ableton.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::suivi_site {

namespace {

using json = nlohmann::json;

// Without following a link: a dangling one still names an item here.
bool existe_ici(const fs::path& chemin) {
  // A failing lstat reads as "nothing here", whatever the errno.
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

// The final name as text, invalid sequences replaced; empty when there is none.
std::string nom_texte(const fs::path& chemin) {
  const auto nom = commun::nom_final(chemin);
  return nom ? texte::remplacer_invalides(*nom) : std::string();
}

// Only the last component changes: /r/A/old with "new" gives /r/A/new.
fs::path avec_le_nom(const fs::path& chemin, const std::string& nom) { return chemin.parent_path() / nom; }

// `chemin` when it is `de` or lies under it (whole components): the same place under `vers`.
std::optional<fs::path> sous_le_nouveau(const fs::path& chemin, const fs::path& de, const fs::path& vers) {
  // Example: chemin /r/A/x/k.wav, de /r/A, vers /r/B gives /r/B/x/k.wav. The "." components are
  // dropped from both lists so that index d.size() lands on the first component below `de`. When
  // chemin is `de` itself the loop adds nothing and the result is `vers`. Nullopt means the path
  // is not concerned by the move.
  if (!commun::commence_par(chemin, de)) return std::nullopt;
  auto c = commun::composantes(chemin);
  std::erase(c, std::string("."));
  auto d = commun::composantes(de);
  std::erase(d, std::string("."));
  fs::path sortie = vers;
  for (std::size_t i = d.size(); i < c.size(); ++i) sortie /= c[i];
  return sortie;
}

Rien rien(std::string_view raison) { return Rien{std::string(raison)}; }

GesteDuSite titre_de_projet(const fs::path& g, const std::string& titre, const ContexteTraduction& c) {
  // Both sides are reduced before they are compared: the folder's name through titre_sans_backup,
  // the title through trimming and nom_simplifie. If they agree the folder already carries the
  // title, and no rename is asked for.
  const std::string k1 = importation::titre_sans_backup(nom_texte(g));
  const std::string k2 = commun::nom_simplifie(texte::rogner(titre));
  if (k1 == k2) return rien(TITRE_SANS_PROJECT);
  const fs::path v = avec_le_nom(g, descente::nom_local(titre));
  // The folder must still be there, and the target must be free in the sense of nom_pris, which
  // lets a change of case through.
  if (!commun::meme_chemin(v, g) && c.existe(g) && !nom_pris(c.existe, g, v)) return Deplacer{g, v};
  return rien(DEJA_A_CE_NOM);
}

// The new place comes from the site's tree and the old one is rebuilt from the row's `avant`, so
// the gesture goes from old to new. Example: "Kicks" renamed "Drums" inside "Audio" gives v =
// f/Audio/Drums and o = f/Audio/Kicks. For a move the name is taken from the current place and
// only the parent comes from `avant`.
GesteDuSite dossier_deplace(const Evenement& e, const fs::path& f, const ContexteTraduction& c) {
  const std::string& projet = *e.project_id;
  const auto r = c.dossier_du_site(projet, e.objet_id);
  if (!r) return rien(DOSSIER_INCONNU);
  const fs::path v = f / *r;
  const bool renomme = e.action == "renomme";
  std::optional<fs::path> a;
  std::optional<std::string> b;
  if (renomme) {
    // The top of the project is a parent; the project folder itself has none.
    if (!r->empty()) a = r->parent_path();
    // The row holds the site's name, while the disk holds its nom_local form; the old path can
    // only be found with the latter.
    b = nom_local_de(texte_de(e.avant, "nom"));
  } else {
    // A missing or null parentId gives nullopt, which dossier_du_site resolves to the empty path,
    // the top of the project. An old parent absent from the tree gives no path, and the row ends
    // as ANCIEN_INCONNU.
    a = c.dossier_du_site(projet, texte_de(e.avant, "parentId"));
    b = commun::nom_final(*r);
  }
  if (!a || !b) return rien(ANCIEN_INCONNU);
  const fs::path o = f / *a / *b;
  // Once the folder has been moved, `o` no longer exists, so reading the same row again falls
  // through to DEJA_EN_PLACE. That keeps a replay after an unsaved cursor harmless.
  if (!commun::meme_chemin(o, v) && c.existe(o) && !nom_pris(c.existe, o, v)) return Deplacer{o, v};
  return rien(DEJA_EN_PLACE);
}

// For a project row objet_id is the project's id, the key of c.projets. A removal needs a known
// folder that still exists; creation and restoration need neither, as they only ask for a descent.
GesteDuSite traduire_projet(const Evenement& e, const ContexteTraduction& c) {
  const auto& a = e.action;
  if (a == "cree" || a == "restaure") return Descendre{e.objet_id};
  if (a == "sortie" || a == "deplace") return Ranger{};
  const auto g = c.projets.find(e.objet_id);
  if (a == "supprime" || a == "efface") {
    // The order of the test matters: g is only dereferenced once it is known not to be the end.
    if (g == c.projets.end() || !c.existe(g->second)) return rien(DEJA_ABSENT);
    return Ecarter{g->second};
  }
  if (a == "renomme") {
    const auto t = texte_de(e.apres, "titre");
    if (g == c.projets.end() || !t) return rien(PROJET_SANS_DOSSIER);
    return titre_de_projet(g->second, *t, c);
  }
  return rien(SANS_EFFET);
}

GesteDuSite traduire_fichier(const Evenement& e, const ContexteTraduction& c) {
  const auto& a = e.action;
  const auto p = c.fichiers.find(e.objet_id);
  const bool sans_p = p == c.fichiers.end();
  if (a == "supprime" || a == "efface") {
    if (sans_p) return rien(DEJA_ABSENT);
    // Two site files can point to one local path. If the done ledger gives this path to another
    // id, the local file stands for that one: with F1 mapped to k.wav and the ledger naming F2,
    // the removal of F1 leaves k.wav in place. Without an entry in the ledger the removal goes
    // ahead.
    if (const auto id = c.fichier_du_fait(p->second); id && *id != e.objet_id) return rien(DOUBLON);
    if (!c.existe(p->second)) return rien(DEJA_ABSENT);
    return Ecarter{p->second};
  }
  if (a == "renomme") {
    const auto nom = nom_local_de(texte_de(e.apres, "nom"));
    // A name missing from `apres` ends here too, under the same reason as an unknown or vanished
    // file.
    if (sans_p || !nom || !c.existe(p->second)) return rien(FICHIER_ABSENT);
    const fs::path v = avec_le_nom(p->second, *nom);
    if (!commun::meme_chemin(v, p->second) && !nom_pris(c.existe, p->second, v)) return Deplacer{p->second, v};
    return rien(NOM_PRIS);
  }
  if (a == "deplace") {
    if (sans_p || !e.project_id) return rien(FICHIER_ABSENT);
    const auto f = c.projets.find(*e.project_id);
    if (f == c.projets.end()) return rien(PROJET_SANS_DOSSIER);
    // folderId absent or null means the top of the project, so the file then lands directly in the
    // project folder. An id the tree doesn't hold is a different case and stops the gesture.
    const auto r = c.dossier_du_site(*e.project_id, texte_de(e.apres, "folderId"));
    if (!r) return rien(DOSSIER_INCONNU);
    const auto nom = commun::nom_final(p->second);
    if (!nom) return rien(DEJA_EN_PLACE);
    // Only the folder changes: the name is the one on disk, which may differ from the site's when
    // a rename was refused because a set needs it.
    const fs::path v = f->second / *r / *nom;
    // An item already at the destination makes the file stay where it is. nom_pris is not used
    // here, since its tolerance is for a rename within one parent.
    if (!commun::meme_chemin(v, p->second) && c.existe(p->second) && !c.existe(v)) return Deplacer{p->second, v};
    return rien(DEJA_EN_PLACE);
  }
  // Any other action on a file, a creation for example, becomes a descent of its whole project.
  if (e.project_id) return Descendre{*e.project_id};
  return rien(SANS_PROJET);
}

GesteDuSite traduire_dossier(const Evenement& e, const ContexteTraduction& c) {
  const auto& a = e.action;
  // Unknown actions are filtered out first, so that the code after the branches below is reached
  // by "supprime" and "efface" alone.
  const bool connue = a == "cree" || a == "renomme" || a == "deplace" || a == "supprime" || a == "efface";
  if (!connue) return rien(SANS_EFFET);
  // Without a project_id the search gives the end, so the return just below also protects each
  // later dereference of e.project_id and f.
  const auto f = e.project_id ? c.projets.find(*e.project_id) : c.projets.end();
  if (f == c.projets.end()) return rien(PROJET_SANS_DOSSIER);
  if (a == "cree") {
    const auto r = c.dossier_du_site(*e.project_id, e.objet_id);
    if (!r || c.existe(f->second / *r)) return rien(DEJA_LA);
    return CreerDossier{f->second / *r};
  }
  if (a == "renomme" || a == "deplace") return dossier_deplace(e, f->second, c);
  // The place of a removed folder is rebuilt from the parent and name kept in `avant`, without
  // looking up the folder's own id in the tree. Example: parentId of "Audio" and nom "Kicks" give
  // f/Audio/Kicks.
  const auto r = c.dossier_du_site(*e.project_id, texte_de(e.avant, "parentId"));
  const auto m = nom_local_de(texte_de(e.avant, "nom"));
  if (!r || !m) return rien(EMPLACEMENT_INCONNU);
  const fs::path chemin = f->second / *r / *m;
  if (c.existe(chemin)) return Ecarter{chemin};
  return rien(DEJA_ABSENT);
}

}  // namespace

// ---- Rows ----------------------------------------------------------------------

std::optional<Evenement> evenement_de_ligne(const json& ligne) {
  // Id, objet and action are required; a row lacking one, or with a wrong type, is dropped. A
  // negative or fractional id fails the unsigned test. The other fields are optional: project_id
  // stays empty, and objet_id becomes an empty string.
  if (!ligne.is_object()) return std::nullopt;
  const auto id = ligne.find("id");
  const auto objet = ligne.find("objet");
  const auto action = ligne.find("action");
  if (id == ligne.end() || !id->is_number_unsigned()) return std::nullopt;
  if (objet == ligne.end() || !objet->is_string() || action == ligne.end() || !action->is_string()) {
    return std::nullopt;
  }
  Evenement e;
  e.id = id->get<std::uint64_t>();
  e.project_id = texte_de(ligne, "project_id");
  e.objet = objet->get<std::string>();
  e.objet_id = texte_de(ligne, "objet_id").value_or("");
  e.action = action->get<std::string>();
  if (const auto it = ligne.find("avant"); it != ligne.end()) e.avant = *it;
  if (const auto it = ligne.find("apres"); it != ligne.end()) e.apres = *it;
  return e;
}

// Tells passe whether adoption must run before these rows are translated. The other kinds of row,
// such as a file's rename or a new version, don't call for it by themselves.
bool concerne_le_mac(const std::vector<Evenement>& evenements) {
  return std::ranges::any_of(evenements, [](const Evenement& e) {
    return e.objet == "projet" || (e.objet == "fichier" && e.action == "deplace") ||
           (e.objet == "dossier" && e.action == "supprime");
  });
}

// ---- Translation ------------------------------------------------------------------

GesteDuSite traduire_evenement(const Evenement& e, const ContexteTraduction& c) {
  // Only decides and changes nothing on disk. The answers depend on c.existe, though, so the
  // caller runs this on a blocking thread and applies the gesture afterwards.
  if (e.objet == "projet") return traduire_projet(e, c);
  if (e.objet == "fichier") return traduire_fichier(e, c);
  if (e.objet == "dossier") return traduire_dossier(e, c);
  if (e.objet == "version" && e.action == "cree") {
    if (e.project_id) return Descendre{*e.project_id};
    return rien(SANS_PROJET);
  }
  return rien(SANS_EFFET);
}

// Tells whether a rename from `de` to `vers` would meet another item. On a volume that ignores
// case, "Kick.wav" to "kick.wav" finds its own file at the target: same parent, names differing by
// case alone, so the result is false. "Kick.wav" to an existing "Snare.wav" gives true.
bool nom_pris(const std::function<bool(const fs::path&)>& existe, const fs::path& de, const fs::path& vers) {
  if (!existe(vers)) return false;
  const fs::path pd = de.parent_path();
  const fs::path pv = vers.parent_path();
  // With a single empty parent the two places can't be shown to be the same, so the name counts as
  // taken.
  if (pd.empty() != pv.empty()) return true;
  if (!pd.empty() && !commun::meme_chemin(pd, pv)) return true;
  return !commun::differe_par_la_casse(nom_texte(de), nom_texte(vers));
}

std::optional<std::string> texte_de(const json& objet, std::string_view cle) {
  // Null, a number and a missing key all give nullopt, as does an `objet` that is not an object.
  // The tree functions rely on this: a null parent reads as "no parent".
  if (!objet.is_object()) return std::nullopt;
  const auto it = objet.find(cle);
  if (it == objet.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> nom_local_de(const std::optional<std::string>& nom) {
  if (!nom) return std::nullopt;
  return descente::nom_local(*nom);
}

// Maps each folder id to its parent id and its site name. A nullopt parent marks a top-level
// folder, rows without an id or a name are left out, and a repeated id keeps the last row.
ArbreDuProjet arbre_de_lignes(const std::vector<json>& lignes) {
  ArbreDuProjet arbre;
  for (const auto& l : lignes) {
    auto id = texte_de(l, "id");
    auto nom = texte_de(l, "name");
    if (!id || !nom) continue;
    arbre.insert_or_assign(std::move(*id), std::pair(texte_de(l, "parent_id"), std::move(*nom)));
  }
  return arbre;
}

// Two results must not be confused: nullopt means the place is unknown, while an empty path is the
// top of the project, given when no folder is named. Callers append the empty path to the project
// folder without harm.
std::optional<fs::path> dossier_du_site(const Arbres& arbres, const std::string& projet,
                                        const std::optional<std::string>& dossier) {
  const auto arbre = arbres.find(projet);
  if (arbre == arbres.end()) return std::nullopt;
  if (!dossier) return fs::path();
  std::vector<std::string> noms;
  std::string courant = *dossier;
  for (;;) {
    const auto it = arbre->second.find(courant);
    // A parent missing from the tree makes the whole path unknown rather than shorter. The size
    // test stops a chain that loops back on itself, such as A under B under A; a chain of exactly
    // PROFONDEUR_MAX names still resolves.
    if (it == arbre->second.end() || noms.size() == PROFONDEUR_MAX) return std::nullopt;
    noms.push_back(descente::nom_local(it->second.second));
    if (!it->second.first) break;
    courant = *it->second.first;
  }
  fs::path chemin;
  // The climb went from leaf to top, so the names are read backwards: "Kicks", then its parent
  // "Audio", gives Audio/Kicks.
  for (auto n = noms.rbegin(); n != noms.rend(); ++n) chemin /= *n;
  return chemin;
}

std::optional<std::string> fichier_du_fait(const IndexDesFaits& index, const fs::path& racine, const fs::path& chemin) {
  // The index is keyed by cle_du_chemin, so the path is first expressed under the root when it can
  // be, and taken as given otherwise.
  const fs::path ecrit = commun::chemin_sous(racine, chemin).value_or(chemin);
  const auto it = index.find(registre::cle_du_chemin(ecrit));
  // An empty id and the word "vide" name no site file. ids_sous leaves out the same two values.
  if (it == index.end() || it->second.empty() || it->second == "vide") return std::nullopt;
  return it->second;
}

// Additions are gathered first and inserted after the loop, since inserting into the index while
// walking it could disturb the walk or make it meet its own new entries. The entries under the old
// path stay; a key already present at the new path is overwritten.
void reporter_faits(IndexDesFaits& index, const fs::path& de, const fs::path& vers) {
  std::vector<std::pair<std::string, std::string>> ajouts;
  for (const auto& [chemin, id] : index) {
    if (auto nouveau = sous_le_nouveau(fs::path(chemin), de, vers)) {
      ajouts.emplace_back(registre::cle_du_chemin(*nouveau), id);
    }
  }
  for (auto& [chemin, id] : ajouts) index.insert_or_assign(std::move(chemin), std::move(id));
}

// ---- The cursor ----------------------------------------------------------------------

std::optional<fs::path> chemin_etat(Appli& app, std::string_view org) {
  return fichiers::chemin(app, fmt::format("suivi-site-{}.json", org));
}

std::optional<std::uint64_t> curseur_du_texte(std::string_view texte) {
  // Exceptions are turned off, so broken text gives a discarded value that is not an object. The
  // caller then gets nullopt, which passe treats as having no cursor yet.
  const auto j = json::parse(texte, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find("curseur");
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string texte_du_curseur(std::uint64_t curseur) { return json{{"curseur", curseur}}.dump(); }

// ---- The site's reads -----------------------------------------------------------------

asio::awaitable<Resultat<std::uint64_t>> dernier_evenement(Appli& app, std::string org) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  // Descending order with a limit of one gives the highest id. An empty journal gives 0, a cursor
  // that every later positive id exceeds.
  rest::Parametres p = {{"select", "id"}, {"org_id", "eq." + org}, {"order", "id.desc"}, {"limit", "1"}};
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "evenements_projet", std::move(p));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  if (lignes->empty() || !(*lignes)[0].is_object()) co_return std::uint64_t{0};
  const auto it = (*lignes)[0].find("id");
  if (it == (*lignes)[0].end() || !it->is_number_unsigned()) co_return std::uint64_t{0};
  co_return it->get<std::uint64_t>();
}

asio::awaitable<Resultat<std::vector<Evenement>>> evenements_apres(Appli& app, std::string org,
                                                                  std::uint64_t curseur) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  // Ascending order matters together with the limit: a full page holds the oldest rows after the
  // cursor, and the newer ones come at a later pass. Newest first would let the cursor jump over
  // rows nobody had read.
  rest::Parametres p = {{"select", "id,project_id,objet,objet_id,action,avant,apres"},
                        {"org_id", "eq." + org},
                        {"id", fmt::format("gt.{}", curseur)},
                        {"order", "id"},
                        {"limit", std::to_string(LIGNES_MAX)}};
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "evenements_projet", std::move(p));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  std::vector<Evenement> evenements;
  for (const auto& l : *lignes) {
    // The limit is held here as well, whatever number of rows the answer contains.
    if (evenements.size() == LIGNES_MAX) break;
    auto e = evenement_de_ligne(l);
    // Only rows after the cursor: one at or before it was handled already.
    if (e && e->id > curseur) evenements.push_back(std::move(*e));
  }
  // traiter sets the cursor to each row's id in turn, so the ids must rise numerically for the
  // cursor to mean "everything up to here".
  std::ranges::stable_sort(evenements, {}, &Evenement::id);
  co_return evenements;
}

// ---- Sets ---------------------------------------------------------------------------------

std::optional<std::set<std::string>> sons_des_sets(const fs::path& dossier) {
  // Walks the folder with an explicit stack and collects the comparable names of the files its
  // sets refer to. A folder that can't be opened or a set that can't be read gives nullopt, not a
  // partial list: the caller must be able to tell "no set uses it" from "not known".
  std::set<std::string> noms;
  std::vector<fs::path> pile{dossier};
  while (!pile.empty()) {
    const fs::path courant = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    fs::directory_iterator it(courant, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      std::error_code ec_etat;
      // The link itself is examined, not its target. A link is therefore neither a folder nor a
      // regular file here, and the walk can't go round in a loop through one.
      const auto etat = it->symlink_status(ec_etat);
      if (ec_etat) continue;
      const std::string nom = it->path().filename().native();
      if (fs::is_directory(etat)) {
        // Samples folders are not walked. utilise_par_un_set keeps the name of a path with such a
        // component without consulting this list.
        if (nom != "Samples") pile.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(etat) || !ableton::est_set(it->path())) continue;
      const auto texte = ableton::lire_texte_set(it->path());
      if (!texte) return std::nullopt;
      for (const auto& r : ableton::references_de_fichiers(*texte)) noms.insert(commun::nom_comparable(r.nom));
    }
  }
  return noms;
}

asio::awaitable<bool> utilise_par_un_set(Appli& app, fs::path chemin, const Evenement& evenement,
                                         const Chemins& projets, NomsDesSets& cache) {
  // Returns true when the name must stay. The cheap answers come first: a path with a Samples
  // component is kept, then a file whose project folder is unknown. Only after that are the sets
  // read.
  bool garde = std::ranges::any_of(commun::composantes(chemin), [](const auto& c) { return c == "Samples"; });
  if (!garde) {
    const auto dossier = evenement.project_id ? projets.find(*evenement.project_id) : projets.end();
    if (dossier == projets.end()) {
      garde = true;
    } else {
      // One entry per project folder, so that ten renames in a project read its sets once. A
      // failed reading is stored too, and keeps all its names for the rest of the pass.
      const std::string cle = dossier->second.string();
      auto it = cache.find(cle);
      if (it == cache.end()) {
        // A failed job counts as none; nothing is caught around the await,
        // which g++ 12 mishandles.
        const fs::path d = dossier->second;
        auto lire = [&d]() -> std::optional<std::set<std::string>> {
          try {
            return sons_des_sets(d);
          } catch (...) {
            return std::nullopt;
          }
        };
        auto sons = co_await app.bloquant(lire);
        it = cache.emplace(cle, std::move(sons)).first;
      }
      // An unknown list counts as "used". The comparison is by name alone, so a sound of the same
      // name referred to from elsewhere in the project also keeps this one in place.
      garde = !it->second || it->second->contains(commun::nom_comparable(nom_texte(chemin)));
    }
  }
  if (garde) {
    journal::ecrire(
        app, fmt::format("suivi du site : « {} » garde son nom sur le Mac, un set en a besoin", chemin.string()));
  }
  co_return garde;
}

// ---- The pass ---------------------------------------------------------------------------------

namespace {

// The working state of one pass.
struct Travail {
  fs::path racine;
  Chemins fichiers;
  Chemins projets;
  Arbres arbres;
  // Absent until the first row is treated, then kept up to date by each move so that it is loaded
  // only once per pass.
  std::optional<IndexDesFaits> index;
  NomsDesSets sets;
  // Projects reported by adoption in this pass; file renames and moves inside them are dropped.
  std::set<std::string> adoptes;
  // What passe returns, and what decides whether the desktop is told. Items put aside count here
  // as well as in `ecartes`.
  std::uint64_t changements = 0;
  std::uint64_t ecartes = 0;
  bool ranger = false;
  // Project ids in the order first met, without repeats.
  std::vector<std::string> a_descendre;
};

void noter(Appli& app, std::string_view texte) { journal::ecrire(app, fmt::format("suivi du site : {}", texte)); }

// The two maps from the registry. Blocking: a folder's emptiness is read on disk.
void cartes(const registre::Registre& reg, Travail& t) {
  for (const auto& [chemin, fiche] : reg.fichiers) {
    // try_emplace keeps the first path met when several carry the same file id.
    if (!fiche.fichier.empty()) t.fichiers.try_emplace(fiche.fichier, fs::path(chemin));
  }
  // Folders with content before empty ones, then the path, then the id.
  std::vector<std::tuple<bool, std::string, std::string>> dossiers;
  for (const auto& [dossier, projet] : reg.projets) {
    if (!commun::commence_par(fs::path(dossier), t.racine)) continue;
    dossiers.emplace_back(commun::dossier_vide(fs::path(dossier)), dossier, projet);
  }
  std::ranges::sort(dossiers);
  // The first folder of the sorted list wins. If project P has an empty /r/A and a filled /r/B,
  // the tuples start with true and false; false sorts first, so P maps to /r/B although /r/A comes
  // first by name.
  for (const auto& [vide, dossier, projet] : dossiers) t.projets.try_emplace(projet, fs::path(dossier));
}

// Later rows of the same pass look items up here, so a moved folder must carry along every path
// below it. Keys don't change, which makes rewriting in place possible.
void repointer(Chemins& carte, const fs::path& de, const fs::path& vers) {
  for (auto& [id, chemin] : carte) {
    if (auto nouveau = sous_le_nouveau(chemin, de, vers)) chemin = std::move(*nouveau);
  }
}

// Blocking: P put aside into the followed folder's trash folder at its
// place in the tree, under a free name; nothing is ever replaced.
void ecarter(Appli& app, const fs::path& chemin, Travail& t) {
  // Tested again just before the move, since the item may have been opened after traiter checked
  // it.
  const bool ouvert = logiciels::chemin_ouvert(app, chemin);
  const bool en_ouverture = ouvrir::en_ouverture(app, chemin);
  if (auto refus = rangement::peut_bouger(app, chemin, ouvert, en_ouverture); !refus) {
    noter(app, refus.error());
    return;
  }
  // Keeps the components below the root: with root /r, the path /r/A/k.wav leaves A and k.wav, and
  // goes to A/k.wav inside the trash folder. The list stays empty for a path outside the root and
  // for the root itself, and both are refused below.
  const auto sous = commun::chemin_sous(t.racine, chemin);
  std::vector<std::string> relatif;
  if (sous) {
    auto c = commun::composantes(*sous);
    auto r = commun::composantes(t.racine);
    if (c.size() > r.size()) relatif.assign(c.begin() + static_cast<std::ptrdiff_t>(r.size()), c.end());
  }
  if (relatif.empty()) {
    noter(app, fmt::format("« {} » n'est pas dans le dossier suivi", chemin.string()));
    return;
  }
  fs::path destination = t.racine / CORBEILLE;
  for (const auto& c : relatif) destination /= c;
  const fs::path dossier = destination.parent_path();
  std::error_code ec;
  fs::create_directories(dossier, ec);
  if (ec) {
    noter(app, ec.message());
    return;
  }
  // The dereference holds because at least one component was appended to the trash folder above.
  const std::string nom = *commun::nom_final(destination);
  const std::string tige = commun::tige(destination).value_or(nom);
  const auto extension = commun::extension_brute(destination);
  const std::string suite = extension ? "." + *extension : std::string();
  fs::path cible = destination;
  // If kick.wav is taken, the next tries are "kick (2).wav", then "kick (3).wav". The look-up only
  // avoids pointless attempts; the guarantee comes from the rename that refuses to replace, which
  // also covers an item created between the two calls.
  for (std::uint64_t n = 2;; ++n) {
    if (!existe_ici(cible)) {
      const auto e = plateforme::renommer_sans_remplacer(chemin, cible);
      if (!e) break;
      // Taken meanwhile: the next number.
      if (e != std::errc::file_exists) {
        noter(app, fmt::format("« {} » non écarté ({})", chemin.string(), e.message()));
        return;
      }
    }
    cible = dossier / fmt::format("{} ({}){}", tige, n, suite);
  }
  // The registry drops the item, while the done ledger and its index follow it to the trash
  // folder. This comes after the rename, so a failed one leaves the records as they were.
  registre::oublier(app, chemin);
  miroir::deplacer_faits(app, chemin, cible);
  if (t.index) reporter_faits(*t.index, chemin, cible);
  ++t.ecartes;
  ++t.changements;
}

// The site ids of the files known under `chemin`, from the registry and the done ledger.
std::vector<std::string> ids_sous(Appli& app, const fs::path& chemin) {
  // The set merges ids known to both sources, so that a file is counted once.
  std::set<std::string> ids;
  for (const auto& [f, fiche] : registre::lire(app)->fichiers) {
    if (!fiche.fichier.empty() && commun::commence_par(fs::path(f), chemin)) ids.insert(fiche.fichier);
  }
  for (const auto& [f, id] : miroir::faits_par_fichier(app)) {
    if (id.empty() || id == "vide") continue;
    // The ledger's entry for the folder itself is left out; only what lies below it counts.
    if (const auto sous = commun::chemin_sous(chemin, fs::path(f)); sous && !commun::meme_chemin(*sous, chemin)) {
      ids.insert(id);
    }
  }
  return {ids.begin(), ids.end()};
}

// The live rows of a table whose id is listed, read in groups of at most 100 ids.
asio::awaitable<Resultat<rest::Lignes>> lignes_vivantes(Appli& app, const dossier::AccesDossiers& acces,
                                                       std::string table, std::string select,
                                                       std::vector<std::string> ids) {
  rest::Lignes toutes;
  for (std::size_t i = 0; i < ids.size(); i += IDS_PAR_LECTURE) {
    // The last group may be shorter: 250 ids in groups of 100 give 100, 100 and 50. An empty list
    // reads nothing and returns no rows.
    const auto groupe = std::span(ids).subspan(i, std::min(IDS_PAR_LECTURE, ids.size() - i));
    rest::Parametres p = {{"select", select}, {"id", rest::liste_in(groupe)}, {"deleted_at", "is.null"}};
    auto lignes = co_await dossier::get_avec_reprise(app, acces, table, std::move(p));
    // One failed group fails the whole read, since a partial list would make files look gone from
    // the site.
    if (!lignes) co_return Erreur(std::move(lignes.error()));
    std::ranges::move(*lignes, std::back_inserter(toutes));
  }
  co_return toutes;
}

// How many files once under the folder live on in another project the site keeps.
asio::awaitable<Resultat<std::uint64_t>> fichiers_vivants(Appli& app, const dossier::AccesDossiers& acces,
                                                         fs::path chemin, const Evenement& e) {
  auto lister = [&app, &chemin] { return ids_sous(app, chemin); };
  const auto ids = co_await app.bloquant(lister);
  if (ids.empty()) co_return std::uint64_t{0};
  auto fichiers = co_await lignes_vivantes(app, acces, "files", "id,project_id", ids);
  if (!fichiers) co_return Erreur(std::move(fichiers.error()));
  std::vector<std::string> projets_gardes;
  for (const auto& l : *fichiers) {
    auto projet = texte_de(l, "project_id");
    // When a project is removed, its own files don't hold its folder back. For a folder's row no
    // project is left out, so a live file in the same project counts too.
    if (!projet || (e.objet == "projet" && *projet == e.objet_id)) continue;
    projets_gardes.push_back(std::move(*projet));
  }
  // projets_gardes keeps one entry per file because the count is in files; the copy without
  // repeats serves the read. With files in P2, P2 and P3, and only P2 alive, two ids are read and
  // the result is 2.
  std::vector<std::string> distincts = projets_gardes;
  std::ranges::sort(distincts);
  distincts.erase(std::unique(distincts.begin(), distincts.end()), distincts.end());
  auto projets = co_await lignes_vivantes(app, acces, "projects", "id", distincts);
  if (!projets) co_return Erreur(std::move(projets.error()));
  std::set<std::string> vivants;
  for (const auto& l : *projets) {
    if (auto id = texte_de(l, "id")) vivants.insert(std::move(*id));
  }
  co_return static_cast<std::uint64_t>(
      std::ranges::count_if(projets_gardes, [&](const std::string& p) { return vivants.contains(p); }));
}

// Blocking.
void appliquer_deplacement(Appli& app, const Deplacer& d, Travail& t) {
  // The disk goes first: if the move is refused, the maps, registry and ledger still describe the
  // real place. After a success all of them must follow, or the next rows would look at the old
  // path.
  if (auto r = rangement::deplacer_sans_ecraser(app, d.de, d.vers); !r) {
    noter(app, fmt::format("« {} » non déplacé ({})", d.de.string(), r.error()));
    return;
  }
  repointer(t.fichiers, d.de, d.vers);
  repointer(t.projets, d.de, d.vers);
  registre::renommer(app, d.de, d.vers);
  miroir::deplacer_faits(app, d.de, d.vers);
  if (t.index) reporter_faits(*t.index, d.de, d.vers);
  noter(app, fmt::format("« {} » → « {} »", d.de.string(), d.vers.string()));
  ++t.changements;
}

// The rows in order, until one must wait for the next pass.
asio::awaitable<void> traiter(Appli& app, const dossier::AccesDossiers& acces, const std::vector<Evenement>& rows,
                              Travail& t, std::uint64_t& curseur) {
  for (const auto& e : rows) {
    // Loaded on the first row rather than for each one; the moves then update this copy.
    if (!t.index) {
      auto indexer = [&app] {
        IndexDesFaits index;
        for (auto& [chemin, id] : miroir::faits_par_fichier(app)) index.insert_or_assign(std::move(chemin), std::move(id));
        return index;
      };
      t.index = co_await app.bloquant(indexer);
    }
    // Built anew for each row, after the previous row's gesture, so that a translation sees the
    // places as they now are.
    const ContexteTraduction contexte{
        .fichiers = t.fichiers,
        .projets = t.projets,
        .dossier_du_site = [&t](const std::string& projet,
                                const std::optional<std::string>& dossier) { return dossier_du_site(t.arbres, projet, dossier); },
        .existe = existe_ici,
        .fichier_du_fait = [&t](const fs::path& chemin) { return fichier_du_fait(*t.index, t.racine, chemin); },
    };
    auto traduire = [&e, &contexte] { return traduire_evenement(e, contexte); };
    GesteDuSite geste = co_await app.bloquant(traduire);

    const fs::path* teste = nullptr;
    if (const auto* d = std::get_if<Deplacer>(&geste)) teste = &d->de;
    if (const auto* x = std::get_if<Ecarter>(&geste)) teste = &x->chemin;
    if (teste != nullptr) {
      const fs::path tenu = *teste;
      auto tester = [&app, &tenu] { return logiciels::chemin_ouvert(app, tenu) || ouvrir::en_ouverture(app, tenu); };
      const bool occupe = co_await app.bloquant(tester);
      // Returning before the cursor moves leaves this row and those after it for the next pass.
      // Skipping only this one would break the order, as a later row may depend on it.
      if (occupe) {
        noter(app, fmt::format("« {} » attend, ce dossier est ouvert ou en cours d'ouverture", teste->string()));
        co_return;
      }
    }
    // The sets matter only for a rename, since the comparison is by name. The adoption test
    // applies to moves as well. Either way the gesture becomes Rien, and the row still counts as
    // handled.
    if (std::holds_alternative<Deplacer>(geste) && e.objet == "fichier") {
      const fs::path de = std::get<Deplacer>(geste).de;
      bool garder_nom = false;
      if (e.action == "renomme") garder_nom = co_await utilise_par_un_set(app, de, e, t.projets, t.sets);
      if (garder_nom) {
        geste = Rien{std::string(SON_D_UN_SET)};
      } else if (e.project_id && t.adoptes.contains(*e.project_id)) {
        geste = Rien{std::string(PROJET_ADOPTE)};
      }
    }
    if (const auto* x = std::get_if<Ecarter>(&geste)) {
      const fs::path chemin = x->chemin;
      std::error_code ec;
      // Only a real folder needs the question: files it holds may have been moved elsewhere on the
      // site, and must not go to the trash folder with it. A single file or a link goes straight
      // on.
      if (fs::is_directory(fs::symlink_status(chemin, ec))) {
        auto vivants = co_await fichiers_vivants(app, acces, chemin, e);
        // An unanswered question is not a "no": the folder stays and the row waits, with the
        // cursor still on the previous one.
        if (!vivants) {
          noter(app, fmt::format("« {} » gardé, le site ne dit pas où sont ses fichiers ({}) ; au passage suivant",
                                 chemin.string(), vivants.error()));
          co_return;
        }
        if (*vivants > 0) {
          noter(app, fmt::format("« {} » gardé, {} de ses fichiers vivent encore sur le site", chemin.string(),
                                 *vivants));
          geste = Rien{std::string(FICHIERS_VIVANTS)};
        }
      }
    }
    // The dividing line of the loop: the returns above leave the row to be read again, while from
    // here it counts as handled, whatever the gesture below gives.
    curseur = e.id;

    auto appliquer = [&app, &geste, &t] {
      if (const auto* d = std::get_if<Deplacer>(&geste)) {
        appliquer_deplacement(app, *d, t);
      } else if (const auto* x = std::get_if<Ecarter>(&geste)) {
        ecarter(app, x->chemin, t);
      } else if (const auto* c = std::get_if<CreerDossier>(&geste)) {
        std::error_code ec;
        fs::create_directories(c->chemin, ec);
        if (!ec) ++t.changements;
      }
    };
    // Only the gestures that touch the disk go to a blocking thread; the other kinds are just
    // noted in `t` for the end of the pass.
    if (std::holds_alternative<Deplacer>(geste) || std::holds_alternative<Ecarter>(geste) ||
        std::holds_alternative<CreerDossier>(geste)) {
      co_await app.bloquant(appliquer);
    }
    if (const auto* s = std::get_if<Descendre>(&geste)) {
      // Several rows of one project ask for a single descent.
      if (std::ranges::find(t.a_descendre, s->projet) == t.a_descendre.end()) t.a_descendre.push_back(s->projet);
    } else if (std::holds_alternative<Ranger>(geste)) {
      t.ranger = true;
    }
  }
}

// A failed write is silent: the same rows come back at the next pass.
asio::awaitable<void> ecrire_curseur(Appli& app, fs::path chemin, std::uint64_t curseur) {
  auto ecrire = [&chemin, curseur] { (void)fichiers::ecrire_atomique(chemin, texte_du_curseur(curseur)); };
  co_await app.bloquant(ecrire);
}

}  // namespace

// One pass for one organisation: read the cursor, fetch the rows after it, adopt if needed, build
// the maps and trees, treat the rows, save the cursor, then run the grouped work. The result is
// the number of changes, 0 when there was nothing to do or adoption was put off.
asio::awaitable<Resultat<std::uint64_t>> passe(Appli& app, std::string org, fs::path racine) {
  auto resoudre = [&app, &org] { return chemin_etat(app, org); };
  const auto chemin = co_await app.bloquant(resoudre);
  if (!chemin) co_return Erreur("données introuvables");
  auto lire = [&chemin] {
    const auto texte = fichiers::lire_tout(*chemin);
    return texte ? curseur_du_texte(*texte) : std::nullopt;
  };
  const auto ancien = co_await app.bloquant(lire);
  auto dernier = co_await dernier_evenement(app, org);
  if (!dernier) co_return Erreur(std::move(dernier.error()));
  if (!ancien) {
    // The journal's past is never replayed: the follow-up starts now.
    co_await ecrire_curseur(app, *chemin, *dernier);
    noter(app, fmt::format("départ au journal n° {}", *dernier));
    co_return std::uint64_t{0};
  }
  // The one-row read above spares the full one when nothing is new.
  if (*ancien >= *dernier) co_return std::uint64_t{0};
  auto lignes = co_await evenements_apres(app, org, *ancien);
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  if (lignes->empty()) co_return std::uint64_t{0};

  Travail t;
  t.racine = racine;
  if (concerne_le_mac(*lignes)) {
    auto bilan = co_await adoption::adopter(app, org, racine, std::nullopt);
    // The cursor is not written on this path, so the same rows return at the next pass.
    if (!bilan) {
      noter(app, fmt::format("adoption reportée ({}) ; rien n'est décidé avant", bilan.error()));
      co_return std::uint64_t{0};
    }
    t.adoptes = std::move(bilan->adoptes);
  }
  // Read after adoption, not before, so that the maps start from the registry as it stands then.
  const auto reg = co_await registre::lire_attendu(app);
  auto cartographier = [&reg, &t] { cartes(*reg, t); };
  co_await app.bloquant(cartographier);

  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  for (const auto& e : *lignes) {
    // One tree per project named in the rows, all loaded before the first row is treated: a failed
    // read ends the pass with no row half applied and the cursor unchanged.
    if (!e.project_id || t.arbres.contains(*e.project_id)) continue;
    rest::Parametres p = {{"select", "id,parent_id,name"}, {"project_id", "eq." + *e.project_id}};
    auto dossiers = co_await dossier::lire_pages(app, *acces, "file_folders", std::move(p));
    if (!dossiers) co_return Erreur(std::move(dossiers.error()));
    t.arbres.emplace(*e.project_id, arbre_de_lignes(*dossiers));
  }

  // Starts at the old value, so if the first row has to wait the cursor is written back as it was.
  std::uint64_t curseur = *ancien;
  co_await traiter(app, *acces, *lignes, t, curseur);
  co_await ecrire_curseur(app, *chemin, curseur);

  if (t.ecartes > 0) {
    noter(app, fmt::format("{} élément(s) mis à la corbeille sur le site rangés dans « {} » (rien de supprimé)",
                           t.ecartes, CORBEILLE));
  }
  // Done once, after all the moves, however many rows asked for it. A failure is only noted and
  // doesn't undo the pass.
  if (t.ranger) {
    if (auto e = co_await rangement::proposer(app, org, racine)) noter(app, fmt::format("rangement reporté ({})", *e));
  }
  if (!t.a_descendre.empty()) {
    // Comes last so that the descent finds files and folders at the places the rows have just
    // given them. Its own counts are added to the changes.
    auto bilan = co_await descente::passe(app, org, racine, t.a_descendre);
    if (bilan) {
      t.changements += bilan->dossiers + bilan->fichiers;
    } else {
      noter(app, fmt::format("descente reportée ({})", bilan.error()));
    }
  }
  // The signal is sent only if something changed and a desktop is attached.
  if (t.changements > 0 && app.a_un_bureau()) app.bureau().emettre(std::string(activite::EVENEMENT_ACTIVITES), "{}");
  co_return t.changements;
}

asio::awaitable<void> boucle(Appli& app) {
  const auto etats = co_await miroir::etats_attendus(app);
  for (const auto& etat : etats) {
    if (!etat.actif) continue;
    // The organisations are taken one after the other, and an error is written to the journal
    // without stopping the next.
    auto r = co_await passe(app, etat.org, fs::path(etat.racine));
    if (!r) journal::ecrire(app, fmt::format("suivi du site {} : {}", etat.org, r.error()));
  }
}

}  // namespace vrix::suivi_site
