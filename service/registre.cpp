/*
 * Keeps the registry of project links and file records in memory and mirrors it to a JSON file.
 * Readers share a cached snapshot that is reloaded when the file's time or size changes. Changes
 * run one at a time under the modification lock, copy the registry if a snapshot is still held
 * elsewhere, and wake a writer thread that groups bursts into one write. New file records wait in
 * a pending list until there are enough of them, or until an operation needs the registry up to
 * date. Locks are taken in the order modification, then pending list or cache.
 */
#include "service/registre.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "plateforme/fils.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::registre {

namespace {

using namespace std::chrono_literals;

// A file that cannot be read or parsed gets five tries with a 60 ms pause after each, so a
// hopeless one costs about 300 ms, during which lire holds the cache lock.
constexpr int ESSAIS = 5;
constexpr auto PAUSE_ESSAI = 60ms;
// A file this small may be replaced by an empty registry: it holds next to nothing.
constexpr std::uint64_t TAILLE_SANS_VALEUR = 1024;
constexpr auto PAUSE_ECRIVAIN = 2s;

// ---- Process-wide state; never freed: threads may use it up to the exit. ----

struct CleStat {
  std::int64_t secondes;
  std::uint32_t nanos;
  std::uint64_t taille;
  bool operator==(const CleStat&) const = default;
};
// None when the file cannot be examined or the data folder cannot be resolved.
using Cle = std::optional<CleStat>;

Cle cle_stat(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  return CleStat{s.st_mtim.tv_sec, static_cast<std::uint32_t>(s.st_mtim.tv_nsec), static_cast<std::uint64_t>(s.st_size)};
}

struct Cache {
  std::mutex verrou;
  struct Entree {
    Cle cle;
    // Handed out as read-only; changed in place only when nobody else holds it.
    std::shared_ptr<Registre> registre;
  };
  std::optional<Entree> entree;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

// Records in order of arrival; the same path may appear more than once, and the later one wins
// when they are applied.
struct EnAttente {
  std::mutex verrou;
  std::vector<std::pair<std::string, Fiche>> fiches;
};

EnAttente& en_attente() {
  static auto* e = new EnAttente;
  return *e;
}

// Held by every change for its whole length; taken before the pending-list or cache lock.
std::mutex& verrou_modification() {
  static auto* v = new std::mutex;
  return *v;
}

// Wake-ups of capacity one: a wake-up already waiting takes the next ones in.
class Canal {
 public:
  void envoyer() {
    std::lock_guard l(verrou_);
    if (ferme_ || plein_) return;
    plein_ = true;
    changement_.notify_one();
  }
  // Blocks for a wake-up; false once closed with none left.
  bool recevoir() {
    std::unique_lock l(verrou_);
    changement_.wait(l, [this] { return plein_ || ferme_; });
    // Closing does not drop a wake-up already set: this answers true once more for it, so the last
    // change is still written, and false after that.
    return std::exchange(plein_, false);
  }
  void prendre_tout() {
    std::lock_guard l(verrou_);
    plein_ = false;
  }
  void fermer() {
    std::lock_guard l(verrou_);
    ferme_ = true;
    changement_.notify_all();
  }

 private:
  std::mutex verrou_;
  std::condition_variable changement_;
  bool plein_ = false;
  bool ferme_ = false;
};

}  // namespace

class Ecrivain {
 public:
  Canal canal;
  fs::path chemin;
  std::function<void(std::string_view)> journal;
  // Serialises writes: the thread's and those of `vider`.
  std::mutex verrou_ecriture;
  // Tells arreter_ecrivain whether a thread exists that will fulfil `fin`; waiting without one
  // would block forever.
  bool fil_lance = false;
  std::promise<void> fin;
  // get_future throws when called a second time on a promise, so the wait has to run once however
  // often the stop is asked for.
  std::once_flag attente_fin;
};

namespace {

struct Cellule {
  std::mutex verrou;
  std::shared_ptr<Ecrivain> ecrivain;
};

Cellule& cellule() {
  static auto* c = new Cellule;
  return *c;
}

std::shared_ptr<Ecrivain> ecrivain_existant() {
  auto& c = cellule();
  std::lock_guard l(c.verrou);
  return c.ecrivain;
}

void boucle_ecrivain(Appli& app, Ecrivain& e) {
  plateforme::abaisser_priorite_fil();
  while (e.canal.recevoir()) {
    // One write for a burst: what comes during the pause rides along.
    app.horloge().dormir(PAUSE_ECRIVAIN);
    // Must come before the write. A change made during the write then sets a new wake-up and gets
    // its own pass; clearing afterwards could erase that wake-up and leave the change unwritten.
    e.canal.prendre_tout();
    ecrire(e);
  }
}

std::shared_ptr<Ecrivain> fil_ecriture(Appli& app, const fs::path& chemin) {
  auto e = std::make_shared<Ecrivain>();
  e->chemin = chemin;
  e->journal = journal::rappel_ecrire(app);
  e->fil_lance = true;
  try {
    // The thread shares ownership of the writer, which therefore survives a reset of the cell.
    // `app` is only referenced and must outlive the thread.
    app.lancer_fil("vrix-registre", [e, &app] {
      // Signals the end from a destructor, so that it happens whether the loop returns or is left
      // by an exception.
      struct Fin {
        Ecrivain& e;
        ~Fin() { e.fin.set_value(); }
      } fin{*e};
      boucle_ecrivain(app, *e);
    });
  } catch (const std::exception& erreur) {
    e->fil_lance = false;
    journal::ecrire(app, std::string("registre : pas de fil d'écriture (") + erreur.what() +
                             "), le registre ne sera écrit qu'à la sortie");
  }
  return e;
}

// The once-made writer.
std::shared_ptr<Ecrivain> ecrivain_de(Appli& app, const fs::path& chemin) {
  auto& c = cellule();
  std::lock_guard l(c.verrou);
  // The path of the first call is kept: later calls get the same writer whatever path they pass,
  // until repartir_de_zero.
  if (!c.ecrivain) c.ecrivain = fil_ecriture(app, chemin);
  return c.ecrivain;
}

Registre charger(Appli& app, const fs::path& chemin) {
  bool lecture_refusee = false;
  for (int essai = 0; essai < ESSAIS; ++essai) {
    auto contenu = fichiers::lire_entier(chemin);
    // A missing file is the normal first start: an empty registry at once, without retries and
    // free to be written.
    if (!contenu && contenu.error() == std::errc::no_such_file_or_directory) return {};
    if (contenu) {
      if (auto r = analyser(*contenu)) return std::move(*r);
    }
    lecture_refusee = !contenu;
    app.horloge().dormir(PAUSE_ESSAI);
  }
  // A file we may not read says nothing of its worth, whatever its size.
  const Cle cle = cle_stat(chemin);
  // An unparsable file of 1025 bytes is marked unreadable and kept from being overwritten; one of
  // 1024 bytes or fewer gives a plain empty registry that may replace it.
  if (lecture_refusee || (cle && cle->taille > TAILLE_SANS_VALEUR)) {
    journal::ecrire(app,
                    "registre : dossier.json illisible, VRIX le sert vide et n'écrira rien par-dessus ; relance "
                    "VRIX, et s'il reste illisible, le fichier est à regarder");
    Registre r;
    r.illisible = true;
    return r;
  }
  return {};
}

// Links stored with a trailing "/" are read back without it ("/" itself stays).
void rogner_liens(Registre& r) {
  auto a_rogner = [](const std::string& cle) { return cle.size() >= 2 && cle.back() == '/'; };
  // Most loads have nothing to trim and skip the rebuilding of the map.
  if (std::ranges::none_of(r.projets, [&](const auto& p) { return a_rogner(p.first); })) return;
  std::map<std::string, std::string> refaits;
  for (auto& [cle, projet] : r.projets) {
    std::string nouvelle = cle;
    if (nouvelle.size() >= 2) {
      while (!nouvelle.empty() && nouvelle.back() == '/') nouvelle.pop_back();
    }
    // emplace keeps the first entry: if both ‹/a/b› and ‹/a/b/› are stored, ‹/a/b› sorts first and
    // its project stays.
    refaits.emplace(std::move(nouvelle), std::move(projet));
  }
  r.projets = std::move(refaits);
}

// Steps common to every change, under the modification lock. Answers whether
// `changer` changed something (the writer is then woken).
bool modifier_sous_verrou(Appli& app, const std::function<bool(Registre&)>& changer) {
  (void)lire(app);
  auto chemin = fichiers::chemin(app, NOM_FICHIER);
  if (!chemin) return false;
  auto e = ecrivain_de(app, *chemin);
  bool sans_lecture = false;
  bool change = false;
  {
    auto& c = cache();
    std::lock_guard l(c.verrou);
    // lire has released the cache lock since it filled the entry, so repartir_de_zero may have
    // emptied it in between.
    if (!c.entree) {
      sans_lecture = true;
    } else {
      auto& registre = c.entree->registre;
      // Copy on write. New snapshots are handed out only under the lock held here, so a count of 1
      // cannot rise during the change; a holder letting go meanwhile costs at most a needless
      // copy.
      if (registre.use_count() > 1) registre = std::make_shared<Registre>(*registre);
      // Runs with the cache lock held: `changer` must not call lire or any function here that
      // takes a lock, as these mutexes are not recursive.
      change = changer(*registre);
    }
  }
  if (sans_lecture) {
    journal::ecrire(app, "registre : modification demandée avant toute lecture, ignorée");
    return false;
  }
  if (change) e->canal.envoyer();
  return change;
}

// The path's components start with `base`'s, one by one (‹/a/bc› is not under ‹/a/b›).
bool sous(const std::vector<std::string>& composantes, const std::vector<std::string>& base) {
  // A path counts as being under itself. The test for an empty base matters: comparing zero
  // components would succeed, and an empty path would take in every key.
  return !base.empty() && composantes.size() >= base.size() &&
         std::equal(base.begin(), base.end(), composantes.begin());
}

bool sous(std::string_view cle, const std::vector<std::string>& base) {
  return sous(commun::composantes(fs::path(cle)), base);
}

std::string_view sans_separateurs_finaux(std::string_view t) {
  while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
  return t;
}

// Rewrites the keys at or under `base` to sit under `vers`, and tells whether any key changed.
// Moving ‹/a/b› to ‹/x› turns ‹/a/b› into ‹/x› and ‹/a/b/c/d› into ‹/x/c/d›. The new keys are
// worked out first, since changing the map while walking it would invalidate the walk.
template <class V>
bool deplacer(std::map<std::string, V>& carte, const std::vector<std::string>& base, const fs::path& vers) {
  std::vector<std::pair<std::string, std::string>> paires;
  for (const auto& [cle, valeur] : carte) {
    const auto composantes = commun::composantes(fs::path(sans_separateurs_finaux(cle)));
    if (!sous(composantes, base)) continue;
    std::string nouvelle;
    if (composantes.size() == base.size()) {
      nouvelle = cle_du_chemin(vers);
    } else {
      fs::path p = vers;
      for (std::size_t i = base.size(); i < composantes.size(); ++i) p /= composantes[i];
      nouvelle = std::string(sans_separateurs_finaux(cle_du_chemin(p)));
    }
    // A rename onto itself leaves the list empty and so counts as no change.
    if (nouvelle != cle) paires.emplace_back(cle, std::move(nouvelle));
  }
  // All out first, so that one moved entry never lands on another still to move.
  std::vector<std::pair<std::string, V>> sortis;
  // Take ‹/a› moved to ‹/a/b› with both keys present: ‹/a› becomes ‹/a/b› and ‹/a/b› becomes
  // ‹/a/b/b›. Moved one by one, the first would overwrite the second.
  for (auto& [ancienne, nouvelle] : paires) {
    auto noeud = carte.extract(ancienne);
    sortis.emplace_back(std::move(nouvelle), std::move(noeud.mapped()));
  }
  // A moved entry replaces whatever already stood at its destination.
  for (auto& [nouvelle, valeur] : sortis) carte.insert_or_assign(std::move(nouvelle), std::move(valeur));
  return !paires.empty();
}

// Examined without following a final symbolic link.
bool existe(const std::string& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

}  // namespace

Instantane lire(Appli& app) {
  auto chemin = fichiers::chemin(app, NOM_FICHIER);
  auto& c = cache();
  // Held through the load: concurrent readers wait for this one.
  std::lock_guard l(c.verrou);
  // Taken before the load: if the file changes while it is being read, the stored key is the older
  // one and the next call reloads.
  const Cle cle = chemin ? cle_stat(*chemin) : std::nullopt;
  // Two absent keys compare equal, so a missing file is not looked up again as long as it stays
  // missing.
  if (c.entree && c.entree->cle == cle) return c.entree->registre;
  auto registre = std::make_shared<Registre>(chemin ? charger(app, *chemin) : Registre{});
  rogner_liens(*registre);
  c.entree = Cache::Entree{cle, registre};
  return registre;
}

// The load can sleep between tries and wait for the lock, so it is handed to app.bloquant instead
// of running in the coroutine.
asio::awaitable<Instantane> lire_attendu(Appli& app) {
  co_return co_await app.bloquant([&app] { return lire(app); });
}

void noter_fiche(Appli& app, const fs::path& chemin, Fiche fiche) {
  std::size_t avant = 0;
  {
    auto& e = en_attente();
    std::lock_guard l(e.verrou);
    avant = e.fiches.size();
    e.fiches.emplace_back(cle_du_chemin(chemin), std::move(fiche));
  }
  // Called once the pending lock is released, since appliquer takes that lock itself. Several
  // threads may pass this test together; those that find the list already emptied return at once.
  if (avant + 1 >= LOT_FICHES) appliquer(app);
}

void appliquer(Appli& app) {
  // Taken before the list is emptied, so that batches are applied in the order they were queued;
  // otherwise an older record could overwrite a newer one.
  std::lock_guard m(verrou_modification());
  std::vector<std::pair<std::string, Fiche>> fiches;
  {
    auto& e = en_attente();
    std::lock_guard l(e.verrou);
    fiches.swap(e.fiches);
  }
  if (fiches.empty()) return;
  modifier_sous_verrou(app, [&fiches](Registre& r) {
    for (auto& [cle, fiche] : fiches) r.fichiers.insert_or_assign(std::move(cle), std::move(fiche));
    return true;
  });
}

void relier(Appli& app, const fs::path& dossier, std::string_view projet) {
  const std::string cle = cle_du_chemin(dossier);
  if (commun::chemin_exclu(dossier)) {
    journal::ecrire(app, "registre : « " + cle + " » refusé comme dossier de projet (exports ou rendu)");
    return;
  }
  std::lock_guard m(verrou_modification());
  // Answers true for a new link or a changed project only. Linking a folder again to the same
  // project wakes no writer, logs nothing and does not raise the library flag.
  const bool nouveau = modifier_sous_verrou(app, [&](Registre& r) {
    auto [it, insere] = r.projets.try_emplace(cle, projet);
    if (insere) return true;
    if (it->second == projet) return false;
    it->second = projet;
    return true;
  });
  if (!nouveau) return;
  journal::ecrire(app, "registre : « " + cle + " » relié au projet " + std::string(projet));
  fichiers::bibliotheque_a_refaire.store(true);
}

std::vector<std::string> oublier(Appli& app, const fs::path& chemin) {
  // A record still pending under this path would otherwise be applied after the removal and bring
  // the entry back. It has to come before the lock below, which appliquer takes too.
  appliquer(app);
  std::lock_guard m(verrou_modification());
  const auto base = commun::composantes(chemin);
  std::vector<std::string> oublies;
  modifier_sous_verrou(app, [&base, &oublies](Registre& r) {
    // Keys are collected before the erasing destroys them, links first. A path present in both
    // maps is listed twice.
    for (const auto& [p, _] : r.projets) {
      if (sous(p, base)) oublies.push_back(p);
    }
    for (const auto& [p, _] : r.fichiers) {
      if (sous(p, base)) oublies.push_back(p);
    }
    const auto avant = r.fichiers.size() + r.projets.size();
    std::erase_if(r.fichiers, [&](const auto& p) { return sous(p.first, base); });
    std::erase_if(r.projets, [&](const auto& p) { return sous(p.first, base); });
    return r.fichiers.size() + r.projets.size() < avant;
  });
  return oublies;
}

// Brings into the registry what `copie` holds that differs from the snapshot, limited to paths
// that exist on disk. Entries missing from the copy are not removed. The snapshot must not be
// null, and callers should move it in, since a copy they keep would still force the registry to be
// duplicated.
void fusionner(Appli& app, Instantane instantane, const Registre& copie) {
  std::vector<std::pair<std::string, std::string>> liens;
  std::vector<std::pair<std::string, Fiche>> fiches;
  for (const auto& [dossier, projet] : copie.projets) {
    auto it = instantane->projets.find(dossier);
    if (it != instantane->projets.end() && it->second == projet) continue;
    if (existe(dossier) && !commun::chemin_exclu(fs::path(dossier))) liens.emplace_back(dossier, projet);
  }
  for (const auto& [chemin, fiche] : copie.fichiers) {
    auto it = instantane->fichiers.find(chemin);
    if (it != instantane->fichiers.end() && it->second == fiche) continue;
    if (existe(chemin)) fiches.emplace_back(chemin, fiche);
  }
  // Released first, so that the change does not copy the registry for it.
  instantane.reset();
  if (liens.empty() && fiches.empty()) return;
  // Pending records go in first, so that the copy's values win over them.
  appliquer(app);
  std::lock_guard m(verrou_modification());
  modifier_sous_verrou(app, [&](Registre& r) {
    for (auto& [dossier, projet] : liens) r.projets.insert_or_assign(std::move(dossier), std::move(projet));
    for (auto& [chemin, fiche] : fiches) r.fichiers.insert_or_assign(std::move(chemin), std::move(fiche));
    return true;
  });
}

void renommer(Appli& app, const fs::path& de, const fs::path& vers) {
  appliquer(app);
  std::lock_guard m(verrou_modification());
  const auto base = commun::composantes(de);
  modifier_sous_verrou(app, [&](Registre& r) {
    // Two separate calls on purpose: joined directly by ||, a moved file record would keep the
    // links from being moved.
    const bool fichiers_bouges = deplacer(r.fichiers, base, vers);
    const bool liens_bouges = deplacer(r.projets, base, vers);
    return fichiers_bouges || liens_bouges;
  });
}

void modifier(Appli& app, const std::function<bool(Registre&)>& changer) {
  // `changer` runs under both the modification and the cache lock, so it must stay short and call
  // nothing of this registry; its answer decides whether the writer is woken.
  std::lock_guard m(verrou_modification());
  modifier_sous_verrou(app, changer);
}

std::optional<fs::path> dossier_du_projet(const Registre& registre, std::string_view projet) {
  // Points at keys of `registre`, which must not change during the search; the result is a copy
  // and does not depend on it.
  std::optional<std::pair<bool, const std::string*>> meilleur;
  for (const auto& [dossier, p] : registre.projets) {
    if (p != projet) continue;
    // Non-empty folders first (false before true), then byte order.
    std::pair<bool, const std::string*> candidat{commun::dossier_vide(fs::path(dossier)), &dossier};
    if (!meilleur || candidat.first < meilleur->first ||
        (candidat.first == meilleur->first && *candidat.second < *meilleur->second)) {
      meilleur = candidat;
    }
  }
  if (!meilleur) return std::nullopt;
  return fs::path(*meilleur->second);
}

void ecrire(Ecrivain& e) {
  std::lock_guard ecriture(e.verrou_ecriture);
  // The uninstall took the data folder away: nothing is written back there.
  if (fichiers::donnees_retirees.load()) return;
  Instantane instantane;
  {
    auto& c = cache();
    std::lock_guard l(c.verrou);
    if (!c.entree) return;
    instantane = c.entree->registre;
  }
  // Changes made to a registry that could not be read stay in memory only, so the file on disk is
  // left for inspection.
  if (instantane->illisible) return;
  if (instantane->projets.empty() && instantane->fichiers.empty()) {
    const Cle cle = cle_stat(e.chemin);
    // An empty registry facing a file of real size more likely means a failed load than a wish to
    // erase everything.
    if (cle && cle->taille > TAILLE_SANS_VALEUR) {
      e.journal("registre : écriture d'un registre vide refusée (le registre existant est gardé)");
      return;
    }
  }
  const std::string octets = serialiser(*instantane);
  // A change made from here on copies the registry no more for this write.
  instantane.reset();
  auto echec = [&e](const std::error_code& erreur) {
    e.journal("registre : écriture impossible (" + erreur.message() +
              "), la mémoire est à jour, on réessaie au prochain changement");
  };
  // The bytes go to a temporary file that is then renamed over the real one, so a failure on the
  // way leaves the old registry intact.
  auto temporaire = fichiers::ecrire_temporaire(e.chemin, octets);
  if (!temporaire) return echec(temporaire.error());
  std::error_code erreur;
  {
    // A reader never sees the new file with the old key.
    auto& c = cache();
    std::lock_guard l(c.verrou);
    if (std::rename(temporaire->c_str(), e.chemin.c_str()) != 0) {
      erreur = {errno, std::system_category()};
    } else if (c.entree) {
      // With the new key stored, the next lire keeps the cached registry, including changes made
      // since the snapshot, instead of reloading the file over them.
      c.entree->cle = cle_stat(e.chemin);
    }
  }
  if (erreur) {
    std::error_code ignoree;
    // Uses an error code of its own, so that the rename's cause is still there for the log.
    fs::remove(*temporaire, ignoree);
    return echec(erreur);
  }
  (void)fichiers::synchroniser_dossier(e.chemin);
}

void vider(Appli& app) {
  auto e = ecrivain_existant();
  if (!e) return;
  std::error_code ec;
  // Without the data folder there is nowhere to write, and the pending records are left alone.
  if (!fs::is_directory(e->chemin.parent_path(), ec)) return;
  appliquer(app);
  // Writes on the calling thread without waiting for the writer's pause; the write lock keeps the
  // two from overlapping.
  ecrire(*e);
}

void arreter_ecrivain() {
  auto e = ecrivain_existant();
  if (!e) return;
  // From here on new wake-ups are ignored. One already waiting still gets its pause and its write,
  // so the wait below can last over two seconds. The writer's own thread must not call this, as it
  // would wait for itself.
  e->canal.fermer();
  // Once only: the thread sets it as it ends.
  std::call_once(e->attente_fin, [&e] {
    if (e->fil_lance) e->fin.get_future().wait();
  });
}

void repartir_de_zero() {
  // The thread has to be over before the state is cleared, so that it cannot write in the middle
  // of it.
  arreter_ecrivain();
  {
    auto& c = cellule();
    std::lock_guard l(c.verrou);
    // A closed channel does not reopen: dropping the writer lets the next change create a fresh
    // one with its own thread.
    c.ecrivain.reset();
  }
  {
    auto& c = cache();
    std::lock_guard l(c.verrou);
    c.entree.reset();
  }
  auto& p = en_attente();
  std::lock_guard l(p.verrou);
  p.fiches.clear();
}

}  // namespace vrix::registre
