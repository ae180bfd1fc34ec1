/*
 * Runs one pass over the waiting deposits of each activity in the shared container.
 * traiter_activite reads a snapshot of the descriptions and the record, first places items whose
 * parent was handed over earlier, then gives each deposit to traiter_en_haut. There a settled
 * deposit is routed to a project, a sound or a visual, while a plain folder is opened up, its
 * contents routed one by one and the folder itself retired last. The steps share a Passe, whose
 * remis map they change in place, so they must run one after another.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "dossiers/arbre_activites.hpp"
#include "import/depose.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "pont/bannieres.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/noms_fichiers.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::depose {

namespace {

// A process-wide set of keys behind its own lock, never cleared.
class Cles {
 public:
  bool ajouter(const std::string& cle) {
    const std::scoped_lock l(verrou_);
    return cles_.insert(cle).second;
  }
  void retirer(const std::string& cle) {
    const std::scoped_lock l(verrou_);
    cles_.erase(cle);
  }

 private:
  std::mutex verrou_;
  std::set<std::string> cles_;
};

// A client folder is asked for at most once per deposit, again after a failure.
Cles& clients_en_cours() {
  static Cles c;
  return c;
}
// "<id>|<text>": each failure of a deposit is shown once.
Cles& echecs_signales() {
  static Cles c;
  return c;
}

bool ignore(const std::string& nom) { return a_ignorer(fs::path(nom)); }

// What one activity's pass works with.
struct Passe {
  Appli& app;
  const Activite& activite;
  fs::path depot;
  const PosesLues& lus;
  const Enfants& enfants;
  MapRemis& remis;
  // This field and the two after it are filled by traiter_activite once poser_dans_les_remis has
  // run, so that step must not use them.
  logiciels::SessionsOuvertes sessions;
  std::optional<fs::path> lieu;
  std::chrono::system_clock::time_point maintenant;

  // Written less than the settling time ago, or in the future.
  bool trop_recent(const std::string& id) const {
    const auto d = lus.dates.find(id);
    // At exactly 120 seconds a deposit is ready, at 119 it still waits; an id without a date is
    // not held back.
    return d != lus.dates.end() && (d->second > maintenant || maintenant - d->second < ATTENTE_DEPOT);
  }
};

Enfants index_enfants(const PosesLues& lus) {
  Enfants enfants;
  for (const auto& [id, pose] : lus.poses) enfants[pose.parent].push_back(pose);
  return enfants;
}

// Its record entry says nothing was placed; the description goes, the
// content stays where the extension left it.
asio::awaitable<void> retirer(Passe& p, const PoseLue& pose) {
  // The empty path makes poser_dans_les_remis pass over later items that name this deposit as
  // parent.
  p.remis[pose.id] = Remis{std::string(), std::nullopt, commun::maintenant(p.app)};
  co_await p.app.bloquant([&] {
    std::error_code ec;
    fs::remove(description_de(p.depot, pose), ec);
  });
}

// Items dropped into a folder handed over earlier follow it there.
asio::awaitable<void> poser_dans_les_remis(Passe& p) {
  for (const auto& [id, pose] : p.lus.poses) {
    // An item whose parent is still waiting is left alone: it goes along when that parent is
    // handled.
    if (!pose.parent.starts_with(PREFIXE_ID) || p.lus.poses.contains(pose.parent)) continue;
    const auto entree = p.remis.find(pose.parent);
    if (entree == p.remis.end() || entree->second.chemin.empty()) continue;
    const fs::path dossier(entree->second.chemin);
    auto r = co_await p.app.bloquant([&]() -> std::optional<Resultat<void>> {
      std::error_code ec;
      // A folder gone since then gives no result: the item keeps its description and nothing is
      // reported.
      if (!fs::is_directory(dossier, ec)) return std::nullopt;
      return poser(p.app, p.depot, pose, dossier / descente::nom_local(pose.nom), p.enfants, p.remis);
    });
    if (r && !*r) signaler_non_monte(p.app, pose, r->error());
  }
}

asio::awaitable<void> client_du_studio(Passe& p, const PoseLue& pose) {
  if (!pose.dossier || p.trop_recent(pose.id)) co_return;
  const std::string nom(texte::rogner(pose.nom));
  if (nom_par_defaut(nom) || !dossier_ordinaire(pose, p.enfants)) co_return;
  // The key is claimed before the first suspension, so a pass running meanwhile does not ask for
  // the same client twice.
  if (!clients_en_cours().ajouter(pose.id)) co_return;
  Resultat<std::optional<std::string>> r = Erreur(std::string());
  if (auto acces = co_await miroir::acces(p.app)) {
    std::vector<std::string> noms(1, nom);
    r = co_await dossier_activite(p.app, *acces, p.activite.org, std::move(noms), true);
  } else {
    r = Erreur(std::move(acces.error()));
  }
  if (r) {
    journal::ecrire(p.app, fmt::format(LIGNE_CLIENT, nom, p.activite.nom));
  } else {
    // Frees the key so that a later pass tries again.
    clients_en_cours().retirer(pose.id);
    journal::ecrire(p.app, fmt::format(LIGNE_CLIENT_RATE, nom, r.error()));
  }
}

bool ouvert_dans_le_lieu(const Passe& p, const PoseLue& pose, const std::vector<std::string>& place) {
  // An unknown Live state counts as open, so the deposit waits rather than move under a running
  // session.
  if (p.sessions.live.genre == live::EtatLive::Genre::Inconnu) return true;
  if (!p.lieu) return false;
  fs::path chemin = *p.lieu;
  for (const auto& rubrique : place) chemin /= rubrique;
  return logiciels::ouvert_dans(p.sessions, chemin / pose.nom);
}

// True leaves the whole tree for a later pass: something in it is too recent, it holds no file
// that would be taken, or it may be open in the Finder location. An empty folder therefore waits
// until a file arrives.
bool attend(const Passe& p, const PoseLue& pose, const std::vector<std::string>& place) {
  bool un_fichier = !pose.dossier;
  // (deposit, below an ignored name: its files will never be taken)
  std::vector<std::pair<const PoseLue*, bool>> pile{{&pose, false}};
  std::set<std::string> vus;
  while (!pile.empty()) {
    const auto [e, sous_ignore] = pile.back();
    pile.pop_back();
    if (!vus.insert(e->id).second) continue;
    if (p.trop_recent(e->id)) return true;
    // The deposit's own name was tested by the caller. Below an ignored name the mark is
    // inherited, so those files do not end the wait, though their age still counts.
    const bool ignore_ici = sous_ignore || (e != &pose && ignore(e->nom));
    if (e != &pose && !e->dossier && !ignore_ici) un_fichier = true;
    if (const auto it = p.enfants.find(e->id); it != p.enfants.end()) {
      for (const auto& c : it->second) pile.emplace_back(&c, ignore_ici);
    }
  }
  return !un_fichier || ouvert_dans_le_lieu(p, pose, place);
}

asio::awaitable<void> traiter_en_haut(Passe& p, const PoseLue& pose) {
  // A parent that is another deposit gives no place: such an item is reached through its parent.
  // This also skips those poser_dans_les_remis has just placed.
  const auto place = lieu_du_parent(pose.parent);
  if (!place || ignore(pose.nom)) co_return;
  // Comes before attend, which holds back an empty folder: the client can be created while its
  // folder has no file yet.
  if (p.activite.studio && pose.parent == RACINE_LIEU) co_await client_du_studio(p, pose);
  if (attend(p, pose, *place)) co_return;

  struct Element {
    PoseLue pose;
    std::vector<std::string> place;
  };
  const std::size_t longueur = place->size();
  std::vector<Element> pile{{pose, *place}};
  std::vector<PoseLue> ordinaires;
  while (!pile.empty()) {
    Element e = std::move(pile.back());
    pile.pop_back();
    if (e.pose.dossier && dossier_ordinaire(e.pose, p.enfants)) {
      if (const auto it = p.enfants.find(e.pose.id); it != p.enfants.end()) {
        for (const auto& c : it->second) {
          // An ignored child is retired rather than placed; left with its description, it would
          // keep its parent folder from leaving.
          if (ignore(c.nom)) {
            co_await retirer(p, c);
            continue;
          }
          auto suite = e.place;
          suite.emplace_back(texte::rogner(e.pose.nom));
          pile.push_back({c, std::move(suite)});
        }
      }
      // A folder enters this list before the folders inside it, an order the reverse loop below
      // relies on.
      ordinaires.push_back(e.pose);
      continue;
    }
    Resultat<void> r;
    const fs::path nom(e.pose.nom);
    if (e.pose.dossier || (commun::est_session(nom) && !a_ignorer(nom))) {
      r = co_await placer_projet(p.app, e.pose, e.place, p.activite, p.depot, p.enfants, p.remis);
    } else if (importation::a_extension_audio(nom)) {
      r = co_await placer_son(p.app, e.pose, p.activite, p.depot, p.remis);
    } else {
      // With place ["Visuels"] and a file in the dropped folder "Affiches", e.place is ["Visuels",
      // "Affiches"], longueur is 1 and the sub-path is ["Affiches"].
      std::vector<std::string> sous_chemin(e.place.begin() + static_cast<std::ptrdiff_t>(longueur), e.place.end());
      r = co_await placer_visuel(p.app, e.pose, std::move(sous_chemin), p.activite, p.depot, p.remis);
    }
    // Written after each element, so an interruption later in the walk keeps what was recorded so
    // far; a failure is reported and the next element still runs.
    co_await p.app.bloquant([&] { ecrire_remis(p.app, p.depot, p.remis); });
    if (!r) signaler_non_monte(p.app, e.pose, r.error());
  }
  if (ordinaires.empty()) co_return;

  // A plain folder leaves once nothing names it as parent; the deepest go
  // first, so their parents can follow in the same pass.
  const auto relus = co_await p.app.bloquant([&] { return lire_poses(p.app, p.depot); });
  std::multiset<std::string> parents;
  for (const auto& [id, r] : relus.poses) parents.insert(r.parent);
  for (auto it = ordinaires.rbegin(); it != ordinaires.rend(); ++it) {
    // A child that failed or arrived late still names the folder, which then stays for a later
    // pass.
    if (parents.contains(it->id)) continue;
    co_await retirer(p, *it);
    if (const auto lu = relus.poses.find(it->id); lu != relus.poses.end()) {
      // Erasing by iterator removes a single entry. With "Album" holding plain folders "Disc 1"
      // and "Disc 2", its id appears twice; retiring one leaves one entry, retiring the other
      // none, and "Album" then goes.
      if (const auto parent = parents.find(lu->second.parent); parent != parents.end()) parents.erase(parent);
    }
  }
}

asio::awaitable<bool> traiter_activite(Appli& app, const fs::path& conteneur, const Activite& activite) {
  const fs::path depot = conteneur / "depot" / activite.org;
  const auto lus = co_await app.bloquant([&] { return lire_poses(app, depot); });
  if (lus.poses.empty()) co_return false;
  const Enfants enfants = index_enfants(lus);
  MapRemis remis = co_await app.bloquant([&] { return lire_remis(depot); });
  const std::size_t lues = remis.size();
  Passe p{app, activite, depot, lus, enfants, remis, {}, std::nullopt, {}};
  co_await poser_dans_les_remis(p);
  p.sessions = co_await app.bloquant([&app] { return logiciels::sessions_ouvertes(app); });
  p.lieu = dossier_du_lieu(activite);
  p.maintenant = app.horloge().maintenant();
  // Identifier order, so that two runs over the same deposits go alike.
  for (const auto& [id, pose] : lus.poses) co_await traiter_en_haut(p, pose);
  if (remis.size() == lues) co_return false;
  co_await app.bloquant([&] { ecrire_remis(app, depot, remis); });
  co_return true;
}

}  // namespace

// One malformed activity empties the whole list, while an organisation that is not a UUID just
// drops its own entry.
std::vector<Activite> lire_activites(const fs::path& bibliotheque) {
  const auto texte = fichiers::lire_tout(bibliotheque);
  if (!texte) return {};
  const auto j = commun::lire_json_strict(*texte);
  if (!j || !j->is_object()) return {};
  const auto liste = j->find("activites");
  if (liste == j->end() || !liste->is_array()) return {};
  std::vector<Activite> activites;
  for (const auto& a : *liste) {
    if (!a.is_object()) return {};
    const auto org = a.find("org");
    const auto nom = a.find("nom");
    const auto studio = a.find("studio");
    if (org == a.end() || !org->is_string() || nom == a.end() || !nom->is_string() || studio == a.end() ||
        !studio->is_boolean()) {
      return {};
    }
    // The organisation names a folder of the container: only an identifier may.
    if (!texte::est_uuid(org->get_ref<const std::string&>())) continue;
    activites.push_back(Activite{org->get<std::string>(), nom->get<std::string>(), studio->get<bool>()});
  }
  return activites;
}

// All or nothing: one malformed entry discards the record. The projet key must be present, as null
// when there is none, and quand must be an unsigned integer.
MapRemis lire_remis(const fs::path& depot) {
  const auto texte = fichiers::lire_tout(depot / NOM_REMIS);
  if (!texte) return {};
  const auto j = commun::lire_json_strict(*texte);
  if (!j || !j->is_object()) return {};
  MapRemis remis;
  for (const auto& [id, e] : j->items()) {
    if (!e.is_object()) return {};
    const auto chemin = e.find("chemin");
    const auto projet = e.find("projet");
    const auto quand = e.find("quand");
    if (chemin == e.end() || !chemin->is_string() || projet == e.end() ||
        !(projet->is_string() || projet->is_null()) || quand == e.end() || !quand->is_number_unsigned()) {
      return {};
    }
    Remis r{chemin->get<std::string>(), std::nullopt, quand->get<std::uint64_t>()};
    if (projet->is_string()) r.projet = projet->get<std::string>();
    remis.emplace(id, std::move(r));
  }
  return remis;
}

std::optional<std::vector<std::string>> lieu_du_parent(std::string_view parent) {
  if (parent == RACINE_LIEU) return std::vector<std::string>{};
  if (parent.size() < 2 || !parent.starts_with(PREFIXE_RUBRIQUE)) return std::nullopt;
  // "r:" followed by "En cours", the separator and "Nova" gives two sections. Empty pieces are
  // kept, so "r:" alone gives one empty section.
  std::vector<std::string> rubriques;
  std::string_view reste = parent.substr(PREFIXE_RUBRIQUE.size());
  // U+001F is one byte in UTF-8.
  const char separateur = static_cast<char>(SEPARATEUR_RUBRIQUES);
  for (;;) {
    const auto fin = reste.find(separateur);
    rubriques.emplace_back(reste.substr(0, fin));
    if (fin == std::string_view::npos) break;
    reste.remove_prefix(fin + 1);
  }
  return rubriques;
}

// Trimmed and lower-cased, the name must be a default one followed by nothing or ASCII digits:
// "untitled folder 2" matches, "untitled folder mix" does not. A blank name counts as a default.
bool nom_par_defaut(std::string_view nom) {
  const std::string cle = texte::minuscules(commun::nom_comparable(texte::rogner(nom)));
  for (const auto defaut : NOMS_PAR_DEFAUT) {
    if (!cle.starts_with(defaut)) continue;
    const auto suite = texte::rogner(std::string_view(cle).substr(defaut.size()));
    if (std::ranges::all_of(suite, texte::chiffre_ascii)) return true;
  }
  return cle.empty();
}

std::optional<fs::path> dossier_du_lieu(const Activite& activite) {
  return plateforme::lieu_finder(activite.nom, commun::dossier_personnel());
}

void signaler_non_monte(Appli& app, const PoseLue& pose, std::string_view erreur) {
  // The key includes the text, so a deposit failing for a new reason is shown again.
  if (!echecs_signales().ajouter(pose.id + "|" + std::string(erreur))) return;
  journal::ecrire(app, fmt::format(LIGNE_NON_MONTE, pose.nom, erreur));
  bannieres::poser(app, fmt::format(TITRE_NON_MONTE, texte::rogner(pose.nom)), fmt::format(CORPS_NON_MONTE, erreur));
}

asio::awaitable<bool> traiter_depots(Appli& app) {
  const auto conteneur = fichiers::conteneur_partage();
  if (!conteneur) co_return false;
  const auto activites =
      co_await app.bloquant([&] { return lire_activites(*conteneur / bibliotheque::NOM_ARBRE); });
  bool change = false;
  for (const auto& activite : activites) {
    if (co_await traiter_activite(app, *conteneur, activite)) change = true;
  }
  co_return change;
}

}  // namespace vrix::depose
