// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "logiciels/ouverture_fichiers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <fmt/format.h>

#include "envois/empreinte.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/nuage.hpp"
#include "plateforme/renommer.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"
#include "service/telechargement.hpp"

namespace vrix::ouvrir {

namespace {

using namespace std::chrono_literals;
using Duree = plateforme::Horloge::duree;

constexpr std::string_view SANS_SESSION = "Connecte-toi dans la fenêtre VRIX.";
// Takes the size in units of 1e9 bytes, then the name of the place that would be filled.
constexpr std::string_view TROP_LOURD =
    "Ce projet pèse {:.1f} Go, et il resterait moins de 15 Go libres sur {} : libère de la place, puis réessaie.";
// The second placeholder gets the text of autres_fichiers, which brings its own leading space or
// is empty.
constexpr std::string_view ICLOUD_MUET =
    "iCloud ne rend plus rien depuis 3 minutes (« {} »{} en attente) : vérifie la connexion d'iCloud, puis réessaie.";
constexpr std::string_view ICLOUD_UNE_HEURE = "iCloud n'a pas rendu tous les fichiers du projet en une heure. Réessaie.";
// The message above says 3 minutes in words, so the two must change together.
constexpr auto ICLOUD_SANS_PROGRES = 180s;
constexpr std::uint64_t ICLOUD_RELANCE = 30;
// Polls are one second apart, so 3600 of them make the hour named in the message above.
constexpr std::uint64_t ICLOUD_POLLS_MAX = 3600;

// The test is made on max - a, which cannot wrap, where a + b could: with a at max - 1 and b at 2,
// 2 > 1 gives max. A huge size then stays huge instead of passing the free space check as a small
// one.
std::uint64_t plus_sature(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A time before 1970 becomes 0, as the cast would turn it into a huge number.
std::uint64_t secondes_unix(const timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec); }

// ---- cloning ---------------------------------------------------------------------

bool nom_de_travail(const fs::path& chemin) {
  const std::string nom = chemin.filename().string();
  return nom.ends_with(activite::SUFFIXE_PARTIEL) || nom.ends_with(".vrixnouveau");
}

// Regular files under `source`, links not followed, placeholders and our own
// working files left out.
std::vector<std::pair<fs::path, std::uint64_t>> a_cloner(Appli& app, const fs::path& source) {
  std::vector<std::pair<fs::path, std::uint64_t>> pris;
  parcourir_sans_liens(source, [&](const fs::path& chemin, const struct stat& st) {
    if (S_ISREG(st.st_mode) && !nom_de_travail(chemin) && !app.nuage().sans_donnees(chemin)) {
      pris.emplace_back(chemin, static_cast<std::uint64_t>(st.st_size));
    }
  });
  return pris;
}

// Through a partial file renamed only once whole: a copy cut midway never
// stands under the file's name, where it would pass for the project's file.
bool copier(const fs::path& de, const fs::path& vers) {
  std::error_code ec;
  fs::create_directories(vers.parent_path(), ec);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
  if (ec) return false;
  const fs::path partiel = activite::chemin_partiel(vers);
  const bool copie = fs::copy_file(de, partiel, fs::copy_options::overwrite_existing, ec) && !ec;
  if (copie) {
    // The record copied with it carries the source's modification time.
    const auto quand = fs::last_write_time(de, ec);
    if (!ec) fs::last_write_time(partiel, quand, ec);
  }
  // A true result from the rename counts as a failure. Either way the partial file is removed, and
  // the caller only sees that this file was not cloned.
  if (!copie || plateforme::renommer_sans_remplacer(partiel, vers)) {
    ::unlink(partiel.c_str());
    return false;
  }
  return true;
}

// ---- completions in the order they come -------------------------------------------

// Results that tasks drop in and one coroutine takes out, first finished first.
template <class T>
class Arrivees {
 public:
  // Gives the value straight to the waiting coroutine, or queues it when none waits. The two cases
  // exclude each other: a waiter is stored only when the queue is empty, and while it is stored
  // nothing is queued.
  void deposer(T valeur) {
    std::unique_lock l(verrou_);
    if (!attente_) {
      prets_.push_back(std::move(valeur));
      return;
    }
    auto a = std::move(attente_);
    // A moved-from function has an unspecified state, so it is cleared explicitly; otherwise the
    // next deposit could take it for a waiter.
    attente_ = nullptr;
    // The lock is released before the call, so that foreign code never runs under it.
    l.unlock();
    a(std::move(valeur));
  }

  // Called by one coroutine at a time.
  asio::awaitable<T> prendre() {
    auto initier = [this](auto rappel) {
      std::move_only_function<void(T)> livrer = [r = std::move(rappel)](T v) mutable {
        // The executor is read before `r` is moved into the handler. Posting there resumes the
        // coroutine on its own executor, not inside the task that called deposer.
        auto ex = asio::get_associated_executor(r);
        asio::post(ex, [r = std::move(r), v = std::move(v)]() mutable { r(std::move(v)); });
      };
      // The look at the queue and the storing of the waiter share one lock. With a gap between
      // them, a result dropped in that gap would sit in the queue while the coroutine waits.
      std::unique_lock l(verrou_);
      if (prets_.empty()) {
        attente_ = std::move(livrer);
        return;
      }
      T v = std::move(prets_.front());
      prets_.pop_front();
      l.unlock();
      livrer(std::move(v));
    };
    // The signature carries no error, so prendre does not throw for a failed transfer; the failure
    // travels inside the value.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initier),
                                                                                     asio::use_awaitable);
  }

 private:
  std::mutex verrou_;
  std::deque<T> prets_;
  std::move_only_function<void(T)> attente_;
};

struct Arrivee {
  // Position in the list of files, needed because transfers finish in another order than they were
  // started.
  std::size_t indice = 0;
  Resultat<std::uint64_t> fin;
};

// One file: its read address, then the resumable transfer.
asio::awaitable<Resultat<std::uint64_t>> descendre_un(Appli& app, std::string jeton, FichierADescendre f,
                                                      std::optional<std::uint32_t> version,
                                                      activite::Abandon abandon) {
  // The address is asked for when this file's turn comes, not for the whole list in advance. The
  // arguments are taken by value because the coroutine can outlive the one that started it.
  auto adresse = co_await activite::adresse_de_lecture(app, std::move(jeton), f.fichier, version);
  if (!adresse) co_return Erreur(std::move(adresse.error()));
  co_return co_await activite::telecharger_avec_reprise(app, std::move(*adresse), f.chemin, std::move(abandon));
}

// The completed file recorded; its size, or the text of a file that cannot be read.
Resultat<std::uint64_t> noter(Appli& app, const FichierADescendre& f, const std::string& projet,
                              std::uint32_t version) {
  struct stat st {};
  if (::lstat(f.chemin.c_str(), &st) != 0) return Erreur(std::error_code(errno, std::generic_category()).message());
  const auto taille = static_cast<std::uint64_t>(st.st_size);
  registre::Fiche fiche;
  fiche.fichier = f.fichier;
  fiche.projet = projet;
  fiche.version = version;
  // A fingerprint that cannot be computed does not fail the file: the fallback is recorded and the
  // download still counts.
  fiche.empreinte = importation::empreinte(app, f.chemin, taille).value_or("");
  fiche.taille = taille;
  fiche.modifie = secondes_unix(st.st_mtim);
  fiche.origine = "site";
  registre::noter_fiche(app, f.chemin, std::move(fiche));
  // The size found on disk, not the announced one; the caller adds it to its progress.
  return taille;
}

// ---- the cloud wait ------------------------------------------------------------------

struct Releve {
  std::vector<std::size_t> restantes;  // indices of the files still placeholders
  // Bytes still to come for those files, estimated from the blocks already allocated on disk.
  std::uint64_t manquants = 0;
};

Releve relever(Appli& app, const std::vector<Coquille>& coquilles) {
  Releve r;
  for (std::size_t i = 0; i < coquilles.size(); ++i) {
    const Coquille& c = coquilles[i];
    if (!app.nuage().sans_donnees(c.chemin)) continue;
    r.restantes.push_back(i);
    struct stat st {};
    std::uint64_t alloue = 0;
    // st_blocks counts units of 512 bytes. If lstat fails, `alloue` stays 0 and the whole file
    // counts as absent.
    if (::lstat(c.chemin.c_str(), &st) == 0 && st.st_blocks > 0) alloue = static_cast<std::uint64_t>(st.st_blocks) * 512;
    // Whole blocks can exceed the size, hence the min: 8 blocks are 4096 bytes, so a file of 10000
    // still lacks 5904 and one of 1000 lacks 0.
    r.manquants = plus_sature(r.manquants, c.taille - std::min(c.taille, alloue));
  }
  return r;
}

std::string autres_fichiers(std::size_t autres) {
  if (autres == 0) return {};
  if (autres == 1) return " et 1 autre fichier";
  return fmt::format(" et {} autres fichiers", autres);
}

}  // namespace

nlohmann::ordered_json charge_ouverture(std::string_view id, std::string_view etape, std::uint64_t fait,
                                        std::uint64_t total, std::uint64_t octets, std::uint64_t octets_total,
                                        std::optional<Duree> ecoule) {
  // More bytes than announced can arrive, as the sizes come from different sources; the rest is
  // then 0 instead of wrapping.
  const std::uint64_t reste = octets_total > octets ? octets_total - octets : 0;
  // Stays null while there is no rate to go by, that is without a start time or before the first
  // byte.
  nlohmann::ordered_json secondes = nullptr;
  if (ecoule && octets > 0) {
    const long double s = std::chrono::duration<long double>(*ecoule).count();
    // Supposes that the rest comes at the average rate so far: 250 bytes of 1000 in 10 s leave
    // 750, so 750 * 10 / 250 = 30 s. Rounded up, so that 0 is not shown while something remains.
    const long double v = std::ceil(static_cast<long double>(reste) * s / static_cast<long double>(octets));
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Written as a negation so that NaN would land here too, and not in the cast below.
    if (!(v > 0)) {
      secondes = std::uint64_t{0};
    } else if (v >= static_cast<long double>(max)) {
      // Casting a value beyond the integer's range is undefined. Where long double is no wider
      // than double, max itself rounds up to 2^64, which is why the test uses >= and not >.
      secondes = max;
    } else {
      secondes = static_cast<std::uint64_t>(v);
    }
  }
  nlohmann::ordered_json j;
  j["id"] = std::string(id);
  j["etape"] = std::string(etape);
  j["fait"] = fait;
  j["total"] = total;
  j["octets"] = octets;
  j["octets_total"] = octets_total;
  j["reste"] = reste;
  j["secondes"] = std::move(secondes);
  return j;
}

void emettre_ouverture(Appli& app, std::string_view id, std::string_view etape, std::uint64_t fait,
                       std::uint64_t total, std::uint64_t octets, std::uint64_t octets_total,
                       std::optional<plateforme::Horloge::instant_t> debut) {
  if (!app.a_un_bureau()) return;
  std::optional<Duree> ecoule;
  if (debut) ecoule = app.horloge().instant() - *debut;
  // Progress is only informative: an exception from building or sending the event must not stop
  // the opening itself. Invalid UTF-8 is replaced in the dump, which would throw on it by default.
  try {
    const auto charge = charge_ouverture(id, etape, fait, total, octets, octets_total, ecoule);
    app.bureau().emettre(std::string(EVENEMENT_OUVERTURE),
                         charge.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (...) {
  }
}

void parcourir_sans_liens(const fs::path& dossier,
                          const std::function<void(const fs::path&, const struct stat&)>& entree) {
  // An explicit stack instead of recursion, so the depth of the tree does not use up the call
  // stack. The order of the visit is not defined.
  std::vector<fs::path> pile{dossier};
  while (!pile.empty()) {
    // Moved out before the pop, since the pushes below may reallocate the stack.
    const fs::path courant = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    fs::directory_iterator it(courant, ec);
    // A folder that cannot be opened is skipped, and an error midway ends that folder only; the
    // others on the stack are still visited.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path chemin = it->path();
      struct stat st {};
      if (::lstat(chemin.c_str(), &st) != 0) continue;
      // lstat describes the link itself, so a link to a folder goes to the callback and is not
      // entered: a link back to a parent cannot make the walk loop. The callback must therefore
      // sort out links and special files itself.
      if (S_ISDIR(st.st_mode)) {
        pile.push_back(chemin);
      } else {
        entree(chemin, st);
      }
    }
  }
}

void cloner_copie_locale(Appli& app, const std::string& projet, const fs::path& place) {
  const auto registre = registre::lire(app);
  std::optional<std::pair<bool, fs::path>> choisi;
  for (const auto& [texte, id] : registre->projets) {
    if (id != projet) continue;
    const fs::path dossier(texte);
    // Skips a folder that contains the target or lies inside it, the target itself included: the
    // walk could otherwise meet the very files it is writing.
    if (commun::commence_par(dossier, place) || commun::commence_par(place, dossier)) continue;
    std::error_code ec;
    if (!fs::is_directory(dossier, ec)) continue;
    // A folder with files first, then path order.
    std::pair<bool, fs::path> cle{commun::dossier_vide(dossier), dossier};
    if (!choisi || cle < *choisi) choisi = std::move(cle);
  }
  if (!choisi) return;
  const fs::path& source = choisi->second;

  std::uint64_t nombre = 0;
  std::uint64_t octets = 0;
  for (const auto& [chemin, taille] : a_cloner(app, source)) {
    // With the source /a/P, the file /a/P/Samples/k.wav goes to Samples/k.wav under `place`.
    const fs::path destination = place / chemin.lexically_relative(source);
    struct stat st {};
    // Whatever already has that name is kept, even a dangling link, which lstat sees and stat
    // would not.
    if (::lstat(destination.c_str(), &st) == 0) continue;
    if (!copier(chemin, destination)) continue;
    // The source's record is noted again under the new path; it still fits because copier carries
    // the modification time over. A file without a record is cloned all the same.
    if (const auto it = registre->fichiers.find(registre::cle_du_chemin(chemin)); it != registre->fichiers.end()) {
      registre::noter_fiche(app, destination, it->second);
    }
    ++nombre;
    octets += taille;
  }
  registre::appliquer(app);
  journal::ecrire(app, fmt::format("ouvrir : {} fichier(s) ({} Mo) clonés depuis « {} », rien ne redescend pour eux",
                                   nombre, octets / 1'000'000, source.string()));
}

asio::awaitable<Resultat<void>> descendre_du_site(Appli& app, std::string id, std::string projet,
                                                  std::vector<FichierADescendre> fichiers,
                                                  std::map<std::string, std::uint32_t> versions, bool evenements) {
  // With nothing to fetch this succeeds before the session is looked at, so a signed-out user gets
  // no error here.
  if (fichiers.empty()) co_return Resultat<void>{};
  const auto session = co_await main::session_valable(app, 30);
  if (!session) co_return Erreur(std::string(SANS_SESSION));

  const std::uint64_t n = fichiers.size();
  std::uint64_t total = 0;
  for (const auto& f : fichiers) total = plus_sature(total, f.taille);
  journal::ecrire(app, fmt::format("ouvrir : {} fichier(s) du site à télécharger pour le projet {} ({} Mo)", n,
                                   projet, total / 1'000'000));
  const std::uint64_t libre = co_await app.bloquant([&app] { return stockage::place_libre(app); });
  // The floor must remain free after the download, so it is added to the total; the saturated sum
  // makes an absurd total fail here.
  if (libre < plus_sature(total, PLANCHER_DESCENTE)) {
    co_return Erreur(fmt::format(TROP_LOURD, static_cast<double>(total) / 1e9, "ce Mac"));
  }

  const auto debut = app.horloge().instant();
  if (evenements) emettre_ouverture(app, id, "descente", 0, n, 0, total, debut);

  // Shared with the transfers, which may outlive this descent once it ends.
  auto arrivees = std::make_shared<Arrivees<Arrivee>>();
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  auto version_de = [&versions](const std::string& fichier) -> std::optional<std::uint32_t> {
    const auto it = versions.find(fichier);
    if (it == versions.end()) return std::nullopt;
    return it->second;
  };
  std::size_t suivant = 0;
  std::size_t en_vol = 0;
  // Starts the next file and counts it. Call it only while `suivant < n`, as it indexes the list
  // without a check.
  auto lancer = [&] {
    const std::size_t i = suivant++;
    ++en_vol;
    asio::co_spawn(app.executeur(),
                   descendre_un(app, session->jeton, fichiers[i], version_de(fichiers[i].fichier), abandon),
                   [arrivees, i](std::exception_ptr e, Resultat<std::uint64_t> fin) {
                     if (e) fin = Erreur(std::string("descente interrompue"));
                     arrivees->deposer(Arrivee{i, std::move(fin)});
                   });
  };
  while (suivant < n && en_vol < DESCENTES_EN_VOL) lancer();

  std::uint64_t fait = 0;
  std::uint64_t octets = 0;
  // Each turn takes one arrival for one transfer in flight, so prendre is never awaited with
  // nothing left to come.
  while (en_vol > 0) {
    Arrivee a = co_await arrivees->prendre();
    --en_vol;
    if (!a.fin) {
      // The first failure ends the descent without waiting for the other transfers. They share the
      // flag and see it set, and their late results go into a queue that their own handlers keep
      // alive.
      abandon->store(true);
      co_return Erreur(std::move(a.fin.error()));
    }
    // The freed slot is filled before the finished file is recorded, so the fingerprint does not
    // hold back the network.
    if (suivant < n) lancer();
    const FichierADescendre& f = fichiers[a.indice];
    // A file without a known version is recorded as version 1, while its download was asked for
    // with no version at all.
    const std::uint32_t version = version_de(f.fichier).value_or(1);
    // Capturing by reference works because this coroutine stays suspended, and its frame alive,
    // until the work is done.
    auto note = co_await app.bloquant([&app, &f, &projet, version] { return noter(app, f, projet, version); });
    if (!note) {
      abandon->store(true);
      co_return Erreur(std::move(note.error()));
    }
    ++fait;
    octets = plus_sature(octets, *note);
    if (evenements) emettre_ouverture(app, id, "descente", fait, n, octets, total, debut);
  }
  registre::appliquer(app);
  const double secondes = std::chrono::duration<double>(app.horloge().instant() - debut).count();
  journal::ecrire(app, fmt::format("ouvrir : {} fichier(s) descendu(s) en {:.1f} s", fait, secondes));
  co_return Resultat<void>{};
}

asio::awaitable<Resultat<void>> attendre_icloud(Appli& app, std::string id, std::vector<Coquille> coquilles) {
  const std::uint64_t n = coquilles.size();
  std::uint64_t total = 0;
  for (const auto& c : coquilles) total = plus_sature(total, c.taille);
  const auto debut = app.horloge().instant();
  std::uint64_t meilleur = 0;
  // Moment of the last progress, counted from the start so that a cloud that never gives anything
  // back also runs into the limit.
  auto quand = debut;
  for (std::uint64_t polls = 0;; ) {
    const Releve r = co_await app.bloquant([&app, &coquilles] { return relever(app, coquilles); });
    // Each file counts for its size less what it lacks, so large files show progress before they
    // are complete.
    const std::uint64_t rendus = total - std::min(total, r.manquants);
    // Sent before the exits below, so the last event says n of n when the wait succeeds.
    emettre_ouverture(app, id, "icloud", n - r.restantes.size(), n, rendus, total, debut);
    if (r.restantes.empty()) co_return Resultat<void>{};

    const auto maintenant = app.horloge().instant();
    // Only a new best counts as progress: if files are evicted again and come back to the same
    // level, the clock is not reset.
    if (rendus > meilleur) {
      meilleur = rendus;
      quand = maintenant;
    } else if (maintenant - quand > ICLOUD_SANS_PROGRES) {
      // The list is not empty here, as the empty case returned above.
      const fs::path& premiere = coquilles[r.restantes.front()].chemin;
      co_return Erreur(fmt::format(ICLOUD_MUET, premiere.filename().string(), autres_fichiers(r.restantes.size() - 1)));
    }
    ++polls;
    // First at the 30th poll, then about every 30 seconds, for the files still waiting at this
    // reading. The result is ignored, since the next reading shows whether it helped.
    if (polls % ICLOUD_RELANCE == 0) {
      co_await app.bloquant([&app, &coquilles, &r] {
        for (const auto i : r.restantes) (void)stockage::agir_icloud(app, "telecharger", coquilles[i].chemin);
        return true;
      });
    }
    // Reached at poll 3601, after 3600 waits of one second. It also bounds a wait that keeps
    // making slow progress and so never trips the 3-minute limit.
    if (polls > ICLOUD_POLLS_MAX) co_return Erreur(std::string(ICLOUD_UNE_HEURE));
    co_await app.horloge().attendre(1s);
  }
}

}  // namespace vrix::ouvrir
