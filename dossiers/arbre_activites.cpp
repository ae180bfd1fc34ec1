// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/arbre_activites.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/rangement_moteur.hpp"
#include "dossiers/suivi_bibliotheque.hpp"
#include "envois/depot_porte.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/activites.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"

namespace vrix::bibliotheque {

namespace {

using json = nlohmann::json;

// Serves both the unreadable member list and the failed write. It goes through `fmt::runtime`,
// which skips the compile-time check, so it must keep exactly one placeholder.
constexpr std::string_view PAS_ECRIT = "fichiers : arbre des activités pas écrit ({})";

std::string texte_errno(int numero) { return std::error_code(numero, std::system_category()).message(); }

// Two writers would share the one temporary name: a run waits for the one before it.
depot::Semaphore& tour_unique() {
  // One permit for the whole process, created at the first call and shared by every `Appli`.
  static depot::Semaphore s(1);
  return s;
}

// The previous file's object for `org`, as it was; none when the file is
// absent, damaged, or never held that activity.
std::optional<json> objet_precedent(const std::optional<json>& precedent, const std::string& org) {
  if (!precedent || !precedent->is_object()) return std::nullopt;
  const auto activites = precedent->find("activites");
  if (activites == precedent->end() || !activites->is_array()) return std::nullopt;
  for (const auto& a : *activites) {
    if (!a.is_object()) continue;
    const auto o = a.find("org");
    // The type test comes first because `get_ref` throws on a value that is not a string. The
    // first object with this `org` wins.
    if (o != a.end() && o->is_string() && o->get_ref<const std::string&>() == org) return a;
  }
  return std::nullopt;
}

// A row counts when `projet` and `modifie` are both texts; a later row wins.
// An answer that is not an array of objects brings nothing.
void lire_mesures(const json& reponse, std::map<std::string, std::string>& modifies) {
  // The check covers the whole answer before a single row is read: `[{"projet":"p","modifie":"a"},
  // 3]` brings nothing, not even the good first row.
  if (!reponse.is_array() || !std::ranges::all_of(reponse, [](const json& l) { return l.is_object(); })) return;
  for (const auto& l : reponse) {
    const auto p = l.find("projet");
    const auto m = l.find("modifie");
    if (p != l.end() && p->is_string() && m != l.end() && m->is_string())
      modifies[p->get<std::string>()] = m->get<std::string>();
  }
}

// The site's change stamps of the projects, in batches in place order; a
// failed batch leaves its projects without one and the next is still sent.
asio::awaitable<std::map<std::string, std::string>> mesures(Appli& app, const std::vector<PlaceProjet>& lieux) {
  std::map<std::string, std::string> modifies;
  // Without projects neither the access nor a request is asked for.
  if (lieux.empty()) co_return modifies;
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return modifies;
  // With 4,500 projects the bounds are 0–2000, 2000–4000 and 4000–4500; `std::min` cuts the last
  // batch to what is left.
  for (std::size_t debut = 0; debut < lieux.size(); debut += LOT_MESURES) {
    const std::size_t fin = std::min(lieux.size(), debut + LOT_MESURES);
    json ids = json::array();
    for (std::size_t i = debut; i < fin; ++i) ids.push_back(lieux[i].id);
    json corps = json::object();
    corps["p_projets"] = std::move(ids);
    auto reponse = co_await miroir::rpc(app, *acces, "mesures_des_projets", std::move(corps), miroir::Tableau::entier);
    // A failed batch is passed over without a journal line; its projects end up with a null
    // `modifie`.
    if (reponse) lire_mesures(*reponse, modifies);
  }
  co_return modifies;
}

// A missing entry becomes an explicit null, so `lien` and `modifie` are present in each project
// that is written.
json texte_ou_nul(const std::map<std::string, std::string>& carte, const std::string& cle) {
  const auto it = carte.find(cle);
  return it == carte.end() ? json(nullptr) : json(it->second);
}

// `nlohmann::json` keeps object keys sorted, so the bytes come out as `nom`, `org`, `projets`,
// `studio` whatever the order here. The projects keep the order of `lieux`.
json objet_activite(const activite::Membre& m, bool studio, const std::vector<PlaceProjet>& lieux,
                    const std::map<std::string, std::string>& liens,
                    const std::map<std::string, std::string>& modifies) {
  json projets = json::array();
  for (const auto& p : lieux) {
    projets.push_back({{"id", p.id},
                       {"lien", texte_ou_nul(liens, p.id)},
                       {"modifie", texte_ou_nul(modifies, p.id)},
                       {"place", p.place},
                       {"titre", p.titre}});
  }
  return {{"nom", m.nom}, {"org", m.org}, {"projets", std::move(projets)}, {"studio", studio}};
}

// Through the one temporary name, then a rename: readers find the old file or
// the new one whole. No flush: the next run writes it again anyway.
Resultat<void> ecrire_fichier(const fs::path& conteneur, std::string_view octets) {
  // In the container itself, so the rename stays within one folder and can replace the old file in
  // one step.
  const fs::path temporaire = conteneur / NOM_ARBRE_ECRITURE;
  // `O_TRUNC` empties what a failed run may have left under this name. The mode is 0666 less the
  // process umask.
  const int fd = ::open(temporaire.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Erreur(texte_errno(errno));
  std::size_t ecrit = 0;
  while (ecrit < octets.size()) {
    // `write` may take fewer bytes than asked; the loop resumes at `ecrit`. An interrupted call is
    // repeated from the same place.
    const ssize_t n = ::write(fd, octets.data() + ecrit, octets.size() - ecrit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before `close`, which may change `errno`. A return of 0 sets no `errno`, so `EIO`
      // stands for it.
      const int numero = n < 0 ? errno : EIO;
      ::close(fd);
      return Erreur(texte_errno(numero));
    }
    ecrit += static_cast<std::size_t>(n);
  }
  // `close` can report a late write error. Returning here leaves the old file in place, since the
  // rename has not happened yet.
  if (::close(fd) != 0) return Erreur(texte_errno(errno));
  if (::rename(temporaire.c_str(), (conteneur / NOM_ARBRE).c_str()) != 0) return Erreur(texte_errno(errno));
  return {};
}

asio::awaitable<void> faire_tourner_l_outil(Appli& app, const fs::path& paquet) {
  auto sortie = co_await lancer_outil_domaine(app, paquet / OUTIL_DOMAINE);
  if (!sortie) {
    // This path leaves `DernierTexteOutil` alone, so a tool that cannot start is logged at each
    // run.
    journal::ecrire(app, fmt::format("fichiers : l'outil de l'emplacement n'a pas pu tourner ({})", sortie.error()));
    co_return;
  }
  std::string rapport(texte::rogner(texte::remplacer_invalides(sortie->texte)));
  // The ending becomes part of the compared text: the same output counts as new when the tool goes
  // from success to failure.
  if (!sortie->reussie()) rapport = fmt::format("{} (l'outil a échoué : {})", rapport, texte_de_fin(*sortie));
  // Comparison and replacement happen in one access to the state; the journal is written after it.
  const bool nouveau = app.etat_ou_nouveau<DernierTexteOutil>().avec([&rapport](DernierTexteOutil& d) {
    if (d.texte == rapport) return false;
    d.texte = rapport;
    return true;
  });
  if (nouveau) journal::ecrire(app, fmt::format("fichiers : emplacements du Finder : {}", rapport));
}

}  // namespace

std::map<std::string, std::string> carte_des_liens(std::map<std::string, std::string> liens,
                                                   const std::map<std::string, std::string>& registre,
                                                   const std::optional<fs::path>& set_de_live,
                                                   const std::optional<fs::path>& racine_bib) {
  // (not Live's, outside the library, empty, path) ascending, then the project.
  std::vector<std::tuple<bool, bool, bool, std::string, std::string>> rangs;
  for (const auto& [dossier, projet] : registre) {
    if (a_ecarter(dossier)) continue;
    const fs::path d(dossier);
    const bool de_live = set_de_live && commun::est_dans(*set_de_live, d);
    const bool dans_la_bib = racine_bib && commun::commence_par(d, *racine_bib);
    // The tests are negated because false sorts before true. A folder outside the library that
    // holds Live's set gives (false, true, …) and comes before one inside it without the set,
    // (true, false, …).
    rangs.emplace_back(!de_live, !dans_la_bib, commun::dossier_vide(d), dossier, projet);
  }
  std::ranges::sort(rangs);
  for (const auto& [pas_live, dehors, vide, dossier, projet] : rangs) {
    // The best-ranked folder has already filled this project, or the links file had; later ones
    // are ignored.
    if (liens.contains(projet)) continue;
    std::error_code ec;
    // Checked in rank order, so a vanished folder leaves its project open to the next one. With
    // `ec`, a disk error counts as "not a folder" instead of throwing.
    if (fs::is_directory(fs::path(dossier), ec)) liens.emplace(projet, dossier);
  }
  return liens;
}

std::string texte_de_fin(const plateforme::Sortie& sortie) {
  if (sortie.statut) return fmt::format("exit status: {}", *sortie.statut);
  if (sortie.signal) return fmt::format("signal: {}", *sortie.signal);
  return "unknown status";
}

asio::awaitable<Resultat<plateforme::Sortie>> lancer_outil_domaine(Appli& app, fs::path outil) {
  auto lancer = [outil = std::move(outil)]() -> Resultat<plateforme::Sortie> {
    return plateforme::executer(outil, {std::string(ARGUMENT_ACTIVITES)}, plateforme::Flux::Sortie);
  };
  try {
    // An exception from the pool or the launch becomes an `Erreur`, so the caller has one failure
    // path to handle.
    co_return co_await app.bloquant(std::move(lancer));
  } catch (const std::exception& e) {
    co_return Erreur(e.what());
  }
}

asio::awaitable<void> ecrire_arbre(Appli& app) {
  // Kept in the coroutine's frame until it ends, by any `co_return`, so the permit also covers the
  // tool's run.
  auto permis = co_await tour_unique().prendre(1);
  auto situer = [&app] { return std::pair(fichiers::racine_paquet(app), fichiers::conteneur_partage()); };
  const auto lieux_fixes = co_await app.bloquant(situer);
  const std::optional<fs::path> paquet = lieux_fixes.first;
  const std::optional<fs::path> conteneur = lieux_fixes.second;
  if (!paquet || !conteneur) co_return;

  // Comes before the links and the registry are read, so that they are read as the follow-up
  // leaves them.
  co_await suivre_le_site(app);

  auto regarder_live = [&app] { return live::session_ouverte(app); };
  const auto live = co_await app.bloquant(regarder_live);
  std::optional<fs::path> set_de_live;
  if (live.genre == live::EtatLive::Genre::Ouvert) set_de_live = live.chemin;
  const auto reg = co_await registre::lire_attendu(app);
  // Captures by reference hold because this coroutine stays suspended, its locals alive, until the
  // pool has finished. The same goes for the other closures here.
  auto relier_tout = [&app, &reg, &set_de_live] {
    return carte_des_liens(lire_liens(app), reg->projets, set_de_live, racine());
  };
  const auto liens = co_await app.bloquant(relier_tout);

  const fs::path chemin = *conteneur / NOM_ARBRE;
  auto relire = [&chemin]() -> std::optional<json> {
    const auto octets = fichiers::lire_tout(chemin);
    if (!octets) return std::nullopt;
    auto j = json::parse(*octets, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  };
  // Read before the write replaces it; it is the source for activities whose tree cannot be
  // loaded.
  const auto precedent = co_await app.bloquant(relire);

  // A failed list ends the run with the old file intact and the tool not started. An empty list is
  // no failure: it writes an empty array.
  auto membres = co_await activite::lister(app);
  if (!membres) {
    journal::ecrire(app, fmt::format(fmt::runtime(PAS_ECRIT), membres.error()));
    co_return;
  }
  json activites = json::array();
  for (const auto& m : *membres) {
    auto arbre = co_await rangement::arbre_du_site(app, m.org);
    if (!arbre) {
      journal::ecrire(app, fmt::format("fichiers : « {} » pas relue, arbre précédent gardé ({})", m.nom, arbre.error()));
      // Copied whole, with the links and stamps of the earlier run. An activity that the previous
      // file did not hold is left out.
      if (auto ancien = objet_precedent(precedent, m.org)) activites.push_back(std::move(*ancien));
      continue;
    }
    const bool studio = m.genre == "studio";
    auto placer = [&arbre, studio] { return places(*arbre, studio); };
    const auto lieux = co_await app.bloquant(placer);
    const auto modifies = co_await mesures(app, lieux);
    activites.push_back(objet_activite(m, studio, lieux, liens, modifies));
  }
  json document = json::object();
  document["activites"] = std::move(activites);
  // Compact, with accents written as they are. `replace` turns invalid UTF-8 into U+FFFD, where
  // the default handler would throw.
  const std::string octets = document.dump(-1, ' ', false, json::error_handler_t::replace);
  auto ecrire = [&conteneur, &octets] { return ecrire_fichier(*conteneur, octets); };
  if (auto ecrit = co_await app.bloquant(ecrire); !ecrit) {
    journal::ecrire(app, fmt::format(fmt::runtime(PAS_ECRIT), ecrit.error()));
    co_return;
  }
  // Reached only once the new file is in place, even when some activities in it were carried over.
  co_await faire_tourner_l_outil(app, *paquet);
}

}  // namespace vrix::bibliotheque
