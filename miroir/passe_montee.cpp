// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/passe_montee.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/arret.hpp"
#include "envois/depot_porte.hpp"
#include "envois/file.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/echecs.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/montee.hpp"
#include "miroir/passes_aides.hpp"
#include "miroir/projet_montee.hpp"
#include "miroir/rendre.hpp"
#include "miroir/stockage.hpp"
#include "miroir/tables_montee.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/fond.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::miroir {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Step between two looks at the user's pause, taken on the application clock so that a test clock
// can drive it.
constexpr auto PAS_DE_LA_PAUSE = 5s;
constexpr auto PAS_DE_LA_PLACE = 60s;
// Counted in waits of `PAS_DE_LA_PLACE`: with 60 s each, waits 0, 10 and 20 write a line, so about
// one every ten minutes.
constexpr std::uint64_t JOURNAL_DE_LA_PLACE = 10;
constexpr std::string_view LIGNE_SEULS =
    "miroir : {} fichier(s) seuls, sans session, en attente du bac « À ranger » (aucun projet créé)";
constexpr std::string_view LIGNE_COMPTES = "miroir : {} fichiers, {} octets ; déjà faits {} ; reste {}";
constexpr std::string_view LIGNE_SAUTE = "miroir : « {} » sauté ({})";
constexpr std::string_view LIGNE_PLACE =
    "miroir : place basse ({} octets disponibles), {} fichier(s) rendus au nuage ; on attend";
constexpr std::string_view LIGNE_FIN = "miroir : passe finie, {} / {} fichiers, {} échecs";

// Whole seconds since the epoch of the application clock, to be set against the `expire` of an
// access.
std::int64_t secondes(Appli& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.horloge().maintenant().time_since_epoch()).count();
}

// Folds only A to Z. Bytes outside ASCII must be identical, so "É" and "é" differ, and so do texts
// of unequal length.
bool egal_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

// Compares whole components, so "Fourre-tout/x" holds "Fourre-tout" but "Fourre-tout2/x" does not.
bool a_le_composant(std::string_view place, std::string_view nom) {
  std::size_t debut = 0;
  // With "ab/cd" (size 5) the components end at 2 and 5, then `debut` becomes 6 and the loop
  // stops. The `<=` lets an empty place, or the empty end after a trailing slash, be compared once
  // as an empty component.
  while (debut <= place.size()) {
    const std::size_t fin = std::min(place.find('/', debut), place.size());
    if (egal_ascii(place.substr(debut, fin - debut), nom)) return true;
    debut = fin + 1;
  }
  return false;
}

std::uint8_t numero_de_passe(const FichierLocal& f) {
  // Tested before the nature, so a "piste" lying under that folder gets 3 and not 1.
  if (a_le_composant(f.place, "Fourre-tout")) return 3;
  return f.nature == "piste" ? 1 : 2;
}

// A key that is absent and a key set to null mean the same here, because the site's answers may
// leave a column out.
bool vide_ou_nul(const json& ligne, const char* cle) {
  const auto it = ligne.find(cle);
  return it == ligne.end() || it->is_null();
}

// Normalised name → id of the first live top-level folder of that name.
std::map<std::string, std::string> dossiers_du_haut(const rest::Lignes& lignes) {
  std::map<std::string, std::string> racine;
  for (const json& l : lignes) {
    // Both spellings of the parent key must be empty for a row to count as top-level. A row that
    // carries neither of them, and no `deleted_at`, is kept as a live top-level folder.
    if (!l.is_object() || !vide_ou_nul(l, "parent_id") || !vide_ou_nul(l, "parentId") || !vide_ou_nul(l, "deleted_at"))
      continue;
    const auto id = l.find("id");
    const auto nom = l.find("name");
    if (id == l.end() || !id->is_string() || nom == l.end() || !nom->is_string()) continue;
    // `emplace` leaves an existing entry alone, so the first row of a name wins. With rows ordered
    // by `created_at` that is the oldest folder.
    racine.emplace(nom_normalise(nom->get_ref<const std::string&>()), id->get<std::string>());
  }
  return racine;
}

// `my_folders` answers the rows, or an object holding them in `folders`.
rest::Lignes lignes_de_mes_dossiers(const json& reponse) {
  if (reponse.is_array()) return reponse.get<rest::Lignes>();
  if (reponse.is_object()) {
    const auto f = reponse.find("folders");
    if (f != reponse.end() && f->is_array()) return f->get<rest::Lignes>();
  }
  // Any other shape, such as a bare number, reads as no folders rather than as an error.
  return {};
}

// The per-file uploads of one pass: each holds one of the four places for
// its whole life, so that taking every place back waits for the last one.
// They run on an executor the pass can stop.
struct Envols {
  // Shared with each upload, like the stop flag, because after `arreter` the pass can return and
  // destroy this object while uploads are still winding down.
  std::shared_ptr<depot::Semaphore> places = std::make_shared<depot::Semaphore>(ENVOIS_SIMULTANES);
  std::shared_ptr<std::atomic<bool>> arret = std::make_shared<std::atomic<bool>>(false);

  struct Place {
    std::shared_ptr<depot::Semaphore> semaphore;
    depot::Semaphore::Permis permis;  // given back before its semaphore goes
  };

  // Static, with its arguments held in its own frame: a detached upload may outlive the `Envols`
  // that launched it. Exceptions are reported here since `asio::detached` would drop them
  // silently.
  static asio::awaitable<void> tenir(Appli& app, [[maybe_unused]] Place place, TacheFichier tache, std::shared_ptr<EtatPartage> etat,
                                     std::shared_ptr<Partage<SerieEchecs>> serie) {
    try {
      co_await monter_fichier(app, std::move(tache), std::move(etat), std::move(serie));
    } catch (...) {
      app.panique("montée d'un fichier", std::current_exception());
    }
  }

  // Suspends the caller until a place is free, which is what holds the pass back to four uploads.
  // It returns once the upload is started, not once it has ended.
  asio::awaitable<void> lancer(Appli& app, TacheFichier tache, std::shared_ptr<EtatPartage> etat,
                               std::shared_ptr<Partage<SerieEchecs>> serie) {
    // Taken before it goes into the place: g++ 12 may destroy an awaited
    // value twice inside a braced initialiser.
    depot::Semaphore::Permis permis = co_await places->prendre(1);
    Place place{places, std::move(permis)};
    const ExecuteurArretable ex(fond::runtime(app).executeur(), arret);
    asio::co_spawn(ex, tenir(app, std::move(place), std::move(tache), std::move(etat), std::move(serie)),
                   asio::detached);
  }

  asio::awaitable<void> attendre_toutes() {
    // Can only succeed when no upload holds a place. The permits go back as this coroutine ends,
    // so the pass can launch again afterwards.
    auto toutes = co_await places->prendre(ENVOIS_SIMULTANES);
  }

  // The running uploads stop at their next wait and release what they hold.
  void arreter() { arret->store(true); }
};

struct Prepare {
  Etat etat;
  std::vector<FichierLocal> a_monter;
};

}  // namespace

asio::awaitable<std::optional<std::string>> passe_montee(Appli& app, std::string org) {
  std::optional<Etat> lu = co_await etat_de_attendu(app, org);
  if (!lu) co_return std::string(PAS_DE_MIROIR);
  Etat etat = std::move(*lu);

  // The settings of the last read stay when this one fails.
  {
    auto reglages_lus = co_await reglages::lire_projets(app, org);
    (void)reglages_lus;
  }

  const std::optional<std::string> suivi = activite::dossier_de(app, org);
  // Compared as paths and not as text, so an activity that names the folder with a trailing "/"
  // still matches.
  if (!suivi || !commun::meme_chemin(*suivi, etat.racine))
    co_return fmt::format(fmt::runtime(ACTIVITE_AILLEURS), etat.racine);
  const fs::path racine = etat.racine;

  // The walk, the ledger and the sort read the disk: off the runtime.
  struct Lecture {
    std::vector<FichierLocal> fichiers;
    std::vector<fs::path> seuls;
    std::shared_ptr<const IndexDesFaits> faits;
  };
  // Plain pointers are enough for the job: this coroutine stays suspended until it ends, so
  // `racine` remains alive in the frame.
  Appli* a = &app;
  const fs::path* r = &racine;
  auto lire_disque = [a, r] {
    const ContexteParcours contexte = projets_sous_racine(*a, *r);
    auto [fichiers, seuls] = fichiers_des_projets(*a, *r, contexte);
    return Lecture{trier_pour_montee(*a, std::move(fichiers)), std::move(seuls), index_partage(*a)};
  };
  Lecture lecture = co_await app.bloquant(lire_disque);

  // `resumes[i]` describes `lecture.fichiers[i]`. The sorting loop below relies on that pairing,
  // so neither list may be reordered or shortened in between.
  const std::vector<ResumeDeFichier> resumes = resume_des_fichiers(lecture.fichiers, *lecture.faits);
  ouvrir_table_montee(app, org, resumes);

  std::vector<std::string> seuls;
  seuls.reserve(lecture.seuls.size());
  for (const auto& p : lecture.seuls) seuls.push_back(registre::cle_du_chemin(p));
  // Tied to the number alone: a lone file replaced by another writes nothing, and neither does a
  // fall to zero. `etat.hors_projet` must still hold the previous list here.
  if (seuls.size() != etat.hors_projet.size() && !seuls.empty())
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_SEULS), seuls.size()));
  etat.hors_projet = std::move(seuls);

  std::vector<FichierLocal> a_monter;
  etat.fichiers_total = lecture.fichiers.size();
  etat.octets_total = 0;
  std::uint64_t octets_a_monter = 0;
  // The done figures come by subtraction. Two files of 3 bytes with one already done give a total
  // of 2 files and 6 bytes, 1 file and 3 bytes to send, hence 1 file and 3 bytes done.
  for (std::size_t i = 0; i < lecture.fichiers.size(); ++i) {
    etat.octets_total += lecture.fichiers[i].taille;
    if (resumes[i].fait) continue;
    octets_a_monter += lecture.fichiers[i].taille;
    // The size is read before the move. The entry left behind is not used again, and the vector
    // keeps its length, so the loop bound holds.
    a_monter.push_back(std::move(lecture.fichiers[i]));
  }
  etat.fichiers_faits = etat.fichiers_total - a_monter.size();
  etat.octets_faits = etat.octets_total - octets_a_monter;
  etat.echecs = 0;
  // Over the state as stored now: a switch-off written during the walk stays.
  auto debut = co_await modifier_etat_attendu(app, org, [&](Etat& e) {
    e.hors_projet = etat.hors_projet;
    e.fichiers_total = etat.fichiers_total;
    e.octets_total = etat.octets_total;
    e.fichiers_faits = etat.fichiers_faits;
    e.octets_faits = etat.octets_faits;
    e.arrete.reset();
    e.echecs = 0;
  });
  // No state to modify any more means the mirror was removed during the walk.
  if (!debut) co_return std::string(PAS_DE_MIROIR);
  etat = std::move(*debut);
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_COMPTES), etat.fichiers_total, etat.octets_total,
                                   etat.fichiers_faits, a_monter.size()));

  Resultat<Acces> acces_lu = co_await miroir::acces(app);
  if (!acces_lu) co_return acces_lu.error();
  Acces acces_site = std::move(*acces_lu);
  const std::string eq_org = "eq." + org;

  rest::Parametres p_projets{{"select", "id,title,folder_id"}, {"org_id", eq_org}, {"deleted_at", "is.null"}};
  auto projets_lus = co_await lire_pages(app, acces_site, "projects", p_projets);
  if (!projets_lus) co_return projets_lus.error();
  std::vector<commun::Entree> site;
  for (const json& l : *projets_lus)
    if (auto e = projet_id_titre(l)) site.push_back(std::move(*e));

  {
    // Counts projects and not files: the set first reduces the one key per file to one key per
    // project. The name is what follows the first "/", so "En cours/Beat" and "Maquettes/Beat"
    // give 2 for "Beat", however many files each holds.
    std::map<std::string, std::size_t> noms;
    std::set<std::string> cles;
    for (const auto& rs : resumes) cles.insert(rs.cle);
    for (const auto& cle : cles) {
      const auto barre = cle.find('/');
      noms[commun::nom_comparable(barre == std::string::npos ? std::string_view{} : std::string_view(cle).substr(barre + 1))] += 1;
    }
    const registre::Instantane reg = co_await registre::lire_attendu(app);
    relier_attentes_au_site(table_montee(app), racine, reg->projets, site, noms);
  }

  // Without the `deleted_at` filter of the earlier read, so the map also covers projects deleted
  // on the site.
  rest::Parametres p_dossiers{{"select", "id,folder_id"}, {"org_id", eq_org}};
  auto dossiers_lus = co_await lire_pages(app, acces_site, "projects", p_dossiers);
  if (!dossiers_lus) co_return dossiers_lus.error();
  const auto dossiers_des_projets = dossier_site_par_projet(json(*dossiers_lus));

  rest::Parametres p_org{{"select", "kind"}, {"id", eq_org}};
  auto org_lue = co_await lire_table(app, acces_site, "organizations", p_org);
  if (!org_lue) co_return org_lue.error();
  // An empty answer is passed on as no row, since `front()` on an empty list is undefined.
  const bool solo = est_solo(org_lue->empty() ? std::nullopt : std::optional<json>(org_lue->front()));

  auto arbre = std::make_shared<ArbreDuSite>();
  if (solo) {
    // An array answer is the whole list of folders, not its first row.
    json sans_argument = json::object();
    auto reponse = co_await rpc(app, acces_site, "my_folders", std::move(sans_argument), Tableau::entier);
    // A failed call does not end the pass: the folder map stays empty and a top-level folder that
    // is needed gets created. For other organisations a failed read of the folders does stop the
    // pass.
    if (reponse) arbre->dossiers_racine = dossiers_du_haut(lignes_de_mes_dossiers(*reponse));
  } else {
    arbre->org_dossiers = org;
    rest::Parametres p_haut{{"select", "id,name,parent_id,deleted_at"},
                            {"org_id", eq_org},
                            {"parent_id", "is.null"},
                            {"deleted_at", "is.null"},
                            {"order", "created_at"}};
    auto haut = co_await lire_table(app, acces_site, "project_folders", p_haut);
    if (!haut) co_return haut.error();
    arbre->dossiers_racine = dossiers_du_haut(*haut);
  }

  // Folders of one name in several places make projects titled with their place.
  std::map<std::string, std::size_t> homonymes;
  {
    // A set of places, so many files of one project count once. "Beat" under "En cours" and under
    // "Maquettes" gives 2 and is kept; a name found in one place is not. Only files still to send
    // are looked at.
    std::map<std::string, std::set<std::string>> places;
    for (const auto& f : a_monter) places[commun::nom_comparable(f.nom_du_projet)].insert(f.place);
    for (const auto& [nom, ou] : places)
      if (ou.size() >= 2) homonymes.emplace(nom, ou.size());
  }

  // `etat` is moved out here. From now on the counters live in `partage`, shared with the uploads
  // and touched under its lock.
  auto partage = std::make_shared<EtatPartage>(std::move(etat));
  depot::Semaphore verrou_arbre(1);
  auto serie = std::make_shared<Partage<SerieEchecs>>(SerieEchecs{});
  Envols envols;

  for (const FichierLocal& f : a_monter) {
    while (envois::suspendu.load()) co_await app.horloge().attendre(PAS_DE_LA_PAUSE);

    // Read from the store before each file, so a switch-off is noticed between two files. This
    // exit does not wait for the uploads: it raises their stop flag and returns while they wind
    // down.
    if (auto e = co_await etat_de_attendu(app, org); e && !e->actif) {
      envols.arreter();
      co_return std::string(MIS_EN_PAUSE);
    }

    // Looked at before a file, not after a failure: twenty failures stop the pass ahead of the
    // 21st file, but a twentieth on the last file lets it end normally.
    if (const SerieEchecs s = serie->copie(); s.nombre > ECHECS_TOLERES) {
      co_await envols.attendre_toutes();
      // Comes after the wait, when no upload of this pass is running any more.
      co_await app.bloquant([&app] { registre::appliquer(app); });
      co_return fmt::format(fmt::runtime(ERREURS_DE_SUITE), s.signature);
    }

    // The signed cast matters for an access already expired: 100 s too late gives -100, below the
    // margin, where an unsigned subtraction would wrap to a huge value and look fresh.
    if (static_cast<std::int64_t>(acces_site.expire) - secondes(app) < MARGE_ACCES) {
      auto neuf = co_await miroir::acces(app);
      if (!neuf) {
        co_await envols.attendre_toutes();
        co_await app.bloquant([&app] { registre::appliquer(app); });
        co_return std::string(SESSION_EXPIREE);
      }
      acces_site = std::move(*neuf);
    }

    if (f.sans_donnees) {
      std::uint64_t attentes = 0;
      // A placeholder of 2,000,000,000 bytes needs 17,000,000,000 free: with 16,000,000,000 the
      // pass waits, with 20,000,000,000 it goes on.
      while (stockage::place_libre(app) < PLACE_RESERVEE + f.taille) {
        co_await envols.attendre_toutes();
        const std::uint64_t rendus = co_await rendre_deja_montes(app, acces_site);
        const std::uint64_t libre = stockage::place_libre(app);
        // Measured again after the hand-back, so when that frees enough at the first turn no line
        // is paused and nothing is logged.
        if (libre >= PLACE_RESERVEE + f.taille) break;
        if (attentes == 0) mettre_en_pause(app, "place_mac");
        if (attentes % JOURNAL_DE_LA_PLACE == 0)
          journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_PLACE), libre, rendus));
        attentes += 1;
        // No stop flag is needed on this exit: the uploads were awaited at the top of this turn
        // and none has been launched since.
        if (auto e = co_await etat_de_attendu(app, org); e && !e->actif) co_return std::string(MIS_EN_PAUSE);
        co_await app.horloge().attendre(PAS_DE_LA_PLACE);
      }
      // Only when the wait really paused the lines. Every paused line returns to waiting, whatever
      // its reason was.
      if (attentes != 0) {
        table_montee(app).avec([](TableMontee& t) {
          for (auto& [cle, l] : t.lignes) {
            if (l.etat != "en_pause") continue;
            l.etat = "en_attente";
            l.motif.reset();
            t.changees.insert(cle);
          }
        });
      }
    }

    {
      // Kept in its own block so that the lock is given back before the project step takes it
      // again.
      auto tenu = co_await partage->verrou.prendre(1);
      partage->etat.passe = numero_de_passe(f);
    }

    const std::string cle = cle_de_projet(f);
    // Starts as an error only so that it can outlive the locked block; it is assigned before
    // anything reads it.
    Resultat<Destination> destination = Erreur(std::string{});
    {
      auto tenu_arbre = co_await verrou_arbre.prendre(1);
      // Held throughout the project step, which receives `partage->etat` by reference, and through
      // the failure count that follows it.
      auto tenu_etat = co_await partage->verrou.prendre(1);
      destination = co_await monter_projet(app, org, site, acces_site, *arbre, dossiers_des_projets, homonymes,
                                           partage->etat, f);
      // One renewal and one retry. A retry that fails for another reason than 401 falls through to
      // the ordinary skip below.
      if (!destination && parle_de_401(destination.error())) {
        auto neuf = co_await miroir::acces(app);
        if (neuf) {
          acces_site = std::move(*neuf);
          destination = co_await monter_projet(app, org, site, acces_site, *arbre, dossiers_des_projets, homonymes,
                                               partage->etat, f);
        }
        if (!neuf || (!destination && parle_de_401(destination.error()))) {
          // Both locks go before the wait: an upload that needs the state lock to finish would
          // otherwise never give its place back, and the wait would never end.
          tenu_etat = {};
          tenu_arbre = {};
          co_await envols.attendre_toutes();
          co_await app.bloquant([&app] { registre::appliquer(app); });
          co_return std::string(SESSION_EXPIREE);
        }
      }
      if (!destination) {
        const std::string& raison = destination.error();
        partage->etat.echecs += 1;
        // Added to the stored state rather than copied over it, so a switch-off written meanwhile
        // survives.
        co_await modifier_etat_attendu(app, org, [](Etat& e) { e.echecs += 1; });
        journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_SAUTE), registre::cle_du_chemin(f.chemin), raison));
        // The error queue is written and forced to disk.
        co_await app.bloquant([&] {
          // The project and site fields stay empty because the step that would have given them
          // failed.
          noter_echec(app, TacheFichier{.fichier = f, .projet = {}, .dossier_du_site = {}, .fichier_du_site = {}},
                      raison);
        });
        serie->avec([&](SerieEchecs& s) { compter_echec_de_suite(s, raison); });
        noter_echec_montee(app, cle);
        continue;
      }
      // A project step that works ends the run of failures, before its file is even sent. Nineteen
      // failures, one success and nineteen more therefore never reach the limit.
      serie->avec([](SerieEchecs& s) { s.nombre = 0; });
      table_montee(app).avec([&](TableMontee& t) {
        const auto it = t.lignes.find(cle);
        if (it == t.lignes.end()) return;
        auto& l = it->second;
        l.projet = destination->projet;
        // 2 of 2 files up without failure gives "fini", 1 of 2 gives "en_cours". A line already
        // "fini" is not taken back.
        if (l.montes >= l.fichiers && l.echecs == 0) {
          l.etat = "fini";
          l.motif.reset();
        } else if (l.etat != "fini") {
          l.etat = "en_cours";
          l.motif.reset();
        }
        t.changees.insert(cle);
      });
    }

    // A project whose import the service cut stays on the site, its files here.
    if (!reglages::import_auto(app, destination->projet)) continue;

    TacheFichier tache{.fichier = f,
                       .projet = destination->projet,
                       .dossier_du_site = destination->dossier,
                       .fichier_du_site = destination->fichier};
    // Outside both locks, since the wait for a free place can last as long as an upload.
    co_await envols.lancer(app, std::move(tache), partage, serie);
  }

  co_await envols.attendre_toutes();
  co_await app.bloquant([&app] { registre::appliquer(app); });

  // Kept to the end of the pass, so `fin` can be read and changed across the write below.
  auto tenu = co_await partage->verrou.prendre(1);
  Etat& fin = partage->etat;
  fin.maj = maintenant(app);
  // At rest after a clean pass; a switch-off written meanwhile stays off.
  auto ecrit = co_await modifier_etat_attendu(app, org, [&](Etat& e) {
    // The mirror stays active only if it still was and something failed: 38 failures keep it on
    // for another pass, 0 put it at rest.
    e.actif = e.actif && fin.echecs > 0;
    e.fichiers_total = fin.fichiers_total;
    e.octets_total = fin.octets_total;
    e.fichiers_faits = fin.fichiers_faits;
    e.octets_faits = fin.octets_faits;
    e.passe = fin.passe;
    e.echecs = fin.echecs;
    e.ranges_ailleurs = fin.ranges_ailleurs;
    e.maj = fin.maj;
  });
  if (ecrit) fin.actif = ecrit->actif;
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_FIN), fin.fichiers_faits, fin.fichiers_total, fin.echecs));
  table_montee(app).avec([](TableMontee& t) {
    for (auto& [cle, l] : t.lignes) {
      // Only ever views string literals, so it stays valid while `l.etat` is replaced. Empty means
      // the line keeps its state.
      std::string_view neuf;
      // Nothing is running any more, so no line may stay "en_cours": 1 of 2 files goes back to
      // "en_attente", 2 of 2 becomes "fini". A waiting line is finished only if it also has no
      // failure.
      if (l.etat == "en_cours")
        neuf = l.montes < l.fichiers ? "en_attente" : "fini";
      else if (l.etat == "en_attente" && l.montes >= l.fichiers && l.echecs == 0)
        neuf = "fini";
      if (neuf.empty()) continue;
      l.etat = std::string(neuf);
      t.changees.insert(cle);
    }
  });
  co_return std::nullopt;
}

}  // namespace vrix::miroir
