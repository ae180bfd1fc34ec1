/*
 * Holds dropped files in memory between the drop and the choice of a project. `recevoir` expands
 * the paths into tracks, stores them under a fresh id and sends the pages an event with that id;
 * `prendre` later trades the id for the tracks and hands them to the upload queue. The pending
 * list is shared by the whole process and guarded by one mutex, which is released before calling
 * the queue or the desktop.
 */
#include "envois/depots.hpp"

#include <algorithm>
#include <mutex>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "pont/bannieres.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::depots {

namespace {

using namespace std::chrono_literals;

// In seconds, and exceeded strictly: a deposit aged 3599 s stays, one aged 3600 s goes.
constexpr std::uint64_t AGE_MAX = 3599;

std::mutex& verrou() {
  static std::mutex v;
  return v;
}

// One list for the process, whatever the `Appli`. Callers hold `verrou()` for as long as they use
// the reference or an iterator into it.
std::vector<DepotEnAttente>& liste() {
  static std::vector<DepotEnAttente> l;
  return l;
}

// One generator per thread, so ids are drawn without a lock.
std::string nouvel_id() {
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

// Every entry under a folder (links inside not followed), or the path itself.
template <class F>
void parcourir(const fs::path& chemin, F&& visiter) {
  // A path that isn't a folder is visited even when it doesn't exist. A path given as a link to a
  // folder is walked, since `is_directory` follows links.
  std::error_code ec;
  if (!fs::is_directory(chemin, ec)) {
    visiter(chemin, fs::symlink_status(chemin, ec));
    return;
  }
  fs::recursive_directory_iterator it(chemin, fs::directory_options::skip_permission_denied, ec);
  // An error while advancing ends the walk quietly, with the entries visited so far kept.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    visiter(it->path(), it->symlink_status(e));
  }
}

}  // namespace

std::vector<fs::path> lister_pistes(const std::vector<fs::path>& chemins) {
  std::vector<fs::path> pistes;
  for (const auto& chemin : chemins) {
    std::error_code ec;
    if (fs::is_directory(chemin, ec)) {
      parcourir(chemin, [&](const fs::path& p, const fs::file_status& s) {
        // The status is that of the link itself, so links inside a folder aren't taken as tracks.
        // A path given directly is judged by `est_audio` alone.
        if (fs::is_regular_file(s) && commun::est_audio(p)) pistes.push_back(p);
      });
    } else if (commun::est_audio(chemin)) {
      pistes.push_back(chemin);
    }
  }
  // `unique` drops neighbours only, hence the sort first.
  std::sort(pistes.begin(), pistes.end());
  pistes.erase(std::unique(pistes.begin(), pistes.end()), pistes.end());
  return pistes;
}

void recevoir(Appli& app, const std::vector<fs::path>& chemins,
              std::optional<plateforme::Horloge::instant_t> lancement) {
  if (lancement) app.horloge().dormir_jusqua(*lancement + 8s);

  struct Piste {
    fs::path chemin;
    std::uint64_t taille;
  };
  std::vector<Piste> pistes;
  for (const auto& p : lister_pistes(chemins)) {
    std::error_code ec;
    const auto taille = fs::file_size(p, ec);
    // Empty or unreadable tracks are left out here and so end up among the ignored ones.
    if (!ec && taille > 0) pistes.push_back({p, taille});
  }
  std::uint64_t trouves = 0;
  for (const auto& chemin : chemins) {
    parcourir(chemin, [&](const fs::path& p, const fs::file_status& s) {
      if (!fs::is_directory(s) && !commun::nom_ignore(p.filename().string())) ++trouves;
    });
  }
  // Repeated paths count each time: a.wav given twice plus an empty WAV gives 3 - 1 = 2. The test
  // keeps the unsigned subtraction from wrapping if files appeared or vanished between the two
  // walks.
  const std::uint64_t ignores = trouves > pistes.size() ? trouves - pistes.size() : 0;

  if (pistes.empty()) {
    journal::ecrire(app, fmt::format("dépôt sans piste ({} chemin(s), {} écarté(s)) : rien d'annoncé",
                                     chemins.size(), ignores));
    if (!chemins.empty()) {
      bannieres::poser(app, "Rien à envoyer",
                       "Glisse des fichiers audio (WAV, AIFF, MP3, FLAC…) sur la fenêtre pour les envoyer dans un projet. Un projet entier s'ouvre avec « Ouvrir » dans VRIX.");
    }
    return;
  }

  DepotEnAttente depot{nouvel_id(), commun::maintenant(app), {}};
  nlohmann::json fichiers = nlohmann::json::array();
  std::uint64_t octets = 0;
  for (const auto& p : pistes) {
    depot.pistes.push_back(p.chemin);
    fichiers.push_back({{"nom", importation::nom_fichier(p.chemin)},
                        {"taille", p.taille},
                        {"nature", depot::nature(importation::nom_fichier(p.chemin))}});
    octets += p.taille;
  }
  // Copied because `depot` is moved into the list before the id is logged and announced.
  const std::string id = depot.id;
  {
    std::lock_guard l(verrou());
    // A deposit dated in the future (the clock went back) counts as new.
    std::erase_if(liste(), [&](const DepotEnAttente& d) {
      // The first comparison also protects the unsigned subtraction, which would wrap to a huge
      // age.
      return depot.quand > d.quand && depot.quand - d.quand > AGE_MAX;
    });
    liste().push_back(std::move(depot));
  }
  journal::ecrire(app, fmt::format("dépôt {} : {} piste(s), {} élément(s) écarté(s), transmis à la page", id,
                                   pistes.size(), ignores));
  const nlohmann::json charge{{"depot", id}, {"fichiers", fichiers}, {"octets", octets}, {"ignores", ignores}};
  // Sent after the deposit is in the list, so a page that answers at once finds it.
  app.bureau().emettre(std::string(EVENEMENT), charge.dump());
}

Resultat<std::size_t> prendre(Appli& app, std::string_view depot, const std::string& projet,
                              const std::string& titre) {
  std::vector<fs::path> pistes;
  {
    std::lock_guard l(verrou());
    auto it = std::ranges::find(liste(), depot, &DepotEnAttente::id);
    if (it == liste().end()) return std::unexpected(std::string(TEXTE_DEPOT_PARTI));
    // Taken and erased under the same lock, so of two calls with one id, the second gets
    // `TEXTE_DEPOT_PARTI`.
    pistes = std::move(it->pistes);
    liste().erase(it);
  }
  // The queue takes its own lock: this list's is released first.
  return envois::ajouter_fichiers(app, pistes, projet, titre);
}

std::vector<DepotEnAttente> en_attente() {
  std::lock_guard l(verrou());
  return liste();
}

}  // namespace vrix::depots
