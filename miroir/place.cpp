// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/place.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passes_aides.hpp"
#include "miroir/rendre.hpp"
#include "miroir/stockage.hpp"
#include "miroir/tables_montee.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

namespace {

// Filled by examiner from the disk alone; liberer_place may then raise dernier from Live's recent
// sets before judging it. A folder without regular files keeps dernier at 0 and so looks very old,
// which is one reason the caller also requires fichiers not to be empty.
struct Candidat {
  std::uint64_t dernier = 0;  // last use, seconds since 1970
  std::uint64_t octets = 0;   // listed sizes summed, for the order only
  std::vector<std::pair<fs::path, std::uint64_t>> fichiers{};
};

// The project's files to examine and its last use. The walk follows no link
// and leaves the folders of the projects inside it to their own turn.
Candidat examiner(Appli& app, const fs::path& dossier, const std::vector<fs::path>& interieurs) {
  Candidat c;
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator fin; !ec && it != fin; it.increment(ec)) {
    const fs::path& chemin = it->path();
    // lstat, not stat: a symbolic link shows up as a link and is dropped by the S_ISREG test
    // below. An entry that can no longer be read is passed over.
    struct stat s{};
    if (::lstat(chemin.c_str(), &s) != 0) continue;
    if (S_ISDIR(s.st_mode)) {
      const bool interieur =
          std::ranges::any_of(interieurs, [&](const fs::path& d) { return commun::meme_chemin(d, chemin); });
      // Without this, the files of an inner project would lend their dates to the outer one and be
      // handed back under its name.
      if (interieur) it.disable_recursion_pending();
      continue;
    }
    if (!S_ISREG(s.st_mode)) continue;
    // The sign is tested before the cast: a time before 1970 would turn into a huge unsigned value
    // and make the project look used in the far future.
    if (s.st_mtime > 0) c.dernier = std::max(c.dernier, static_cast<std::uint64_t>(s.st_mtime));
    // Placeholders and system names still tell when the project was last used.
    if (app.nuage().sans_donnees(chemin) || commun::nom_ignore(chemin.filename().string())) continue;
    const auto taille = static_cast<std::uint64_t>(s.st_size);
    c.fichiers.emplace_back(chemin, taille);
    c.octets += taille;
  }
  return c;
}

}  // namespace

asio::awaitable<PlaceLiberee> liberer_place(Appli& app, std::uint64_t jours, bool arreter_au_plancher) {
  const std::uint64_t maintenant = commun::maintenant(app);
  // The clamp keeps the product from overflowing and the subtraction below from wrapping. With
  // maintenant at 1,000,000 the quotient is 11: 11 days give a limit of 49,600, while 12 days give
  // 0, and no last use lies before 0, so nothing qualifies.
  const std::uint64_t ecart = jours > maintenant / 86'400 ? maintenant : jours * 86'400;
  const std::uint64_t limite = maintenant - ecart;

  // Without a provider no eviction can be taken: spare the site reads and digests.
  if (!app.nuage().present()) co_return PlaceLiberee{0, 0};
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return PlaceLiberee{0, 0};

  const registre::Instantane reg = co_await registre::lire_attendu(app);
  std::unordered_map<std::string, std::string> ids;
  // Empty ids and "vide" are left out, so that such a file is not looked up on the site unless the
  // registry gives it an id.
  for (auto& [chemin, fichier] : faits_par_fichier(app)) {
    if (!fichier.empty() && fichier != "vide") ids.insert_or_assign(std::move(chemin), std::move(fichier));
  }
  // Must follow the loop above: insert_or_assign lets the registry's id replace the one from the
  // ledger when both know the path.
  for (const auto& [chemin, fiche] : reg->fichiers) ids.insert_or_assign(chemin, fiche.fichier);

  const stockage::DocumentsRecents recents = stockage::documents_recents_de_live(app);
  const live::EtatLive live = live_ouvert(app);
  std::set<std::string> occupes;
  // Only fait and echec release a project; a task in any other state keeps it out of this pass.
  for (const auto& t : envois::taches_et_directs(app)) {
    if (t.etat != envois::EtatTache::fait && t.etat != envois::EtatTache::echec) occupes.insert(t.projet);
  }
  const std::set<std::string> en_attente = app.etat_ou_nouveau<TableEnAttente>().avec([](const TableEnAttente& t) {
    std::set<std::string> cles;
    // projets may be unset; then no project counts as waiting.
    if (t.projets) {
      for (const auto& [projet, fichiers] : *t.projets) cles.insert(projet);
    }
    return cles;
  });

  std::vector<Candidat> candidats;
  for (const auto& etat : etats(app)) {
    const auto suivi = activite::dossier_de(app, etat.org);
    // A mirror takes part only when its root is also the folder its organisation's activity
    // follows.
    if (!suivi || !commun::meme_chemin(fs::path(*suivi), fs::path(etat.racine))) continue;
    auto projets = dossiers_enregistres_sous(reg->projets, fs::path(etat.racine));
    // Deepest first, so an inner project is examined before the one around it. The later sort
    // decides the order of handing back; this one survives there only between candidates equal in
    // date and size.
    std::ranges::stable_sort(projets, std::ranges::greater{},
                             [](const auto& p) { return commun::composantes(p.first).size(); });
    std::vector<fs::path> dossiers;
    for (const auto& p : projets) dossiers.push_back(p.first);

    for (const auto& [dossier, projet] : projets) {
      // An unknown state could hide an open set, so no project is touched.
      if (live.genre == live::EtatLive::Genre::Inconnu) continue;
      if (live.genre == live::EtatLive::Genre::Ouvert && commun::est_dans(live.chemin, dossier)) continue;
      if (en_attente.contains(projet) || occupes.contains(projet)) continue;
      std::vector<fs::path> interieurs;
      // Each call must move reste past the folder it returns; the loop ends at the first empty
      // result.
      std::span<const fs::path> reste(dossiers);
      while (auto d = premier_dedans(reste, dossier)) interieurs.push_back(std::move(*d));
      Candidat c = examiner(app, dossier, interieurs);
      // Modification times tell only of writes. Loading a set from the folder counts as use too,
      // and max can only move the date later.
      for (const auto& [set, quand] : recents) {
        if (commun::est_dans(set, dossier)) c.dernier = std::max(c.dernier, quand);
      }
      // The comparison is strict: with 7 days, a last use exactly 604,800 seconds ago keeps the
      // project, and one second more lets it go.
      if (c.dernier < limite && !c.fichiers.empty() && !stockage::garde_sur_le_mac(dossier)) {
        candidats.push_back(std::move(c));
      }
    }
  }
  // Longest unused first, then the larger, so that a pass stopped at the floor has spared the
  // projects used most recently.
  std::ranges::stable_sort(candidats, [](const Candidat& a, const Candidat& b) {
    return a.dernier != b.dernier ? a.dernier < b.dernier : a.octets > b.octets;
  });

  std::uint64_t fichiers = 0;
  std::uint64_t octets = 0;
  for (const auto& c : candidats) {
    // Tested between projects only: one that has been started is finished even if the floor is
    // reached midway.
    if (arreter_au_plancher && stockage::place_libre(app) >= PLANCHER_PLACE) break;
    // Files without a known id drop out here, since there is nothing on the site to compare them
    // with.
    std::vector<std::tuple<fs::path, std::uint64_t, std::string>> connus;
    std::span<const std::pair<fs::path, std::uint64_t>> reste(c.fichiers);
    while (auto f = avec_identifiant(reste, ids)) connus.push_back(std::move(*f));

    // Batches bound the id list of one request; min shortens the last. With batches of 3, 7 files
    // would go as 3, 3 and 1.
    for (std::size_t debut = 0; debut < connus.size(); debut += LOT_FICHIERS_SITE) {
      const std::span<const std::tuple<fs::path, std::uint64_t, std::string>> lot =
          std::span(connus).subspan(debut, std::min(LOT_FICHIERS_SITE, connus.size() - debut));
      std::vector<std::string> lot_ids;
      for (const auto& f : lot) lot_ids.push_back(std::get<2>(f));
      rest::Parametres parametres = {{"select", std::string(COLONNES_VERSION_COURANTE)},
                                     {"id", rest::liste_in(lot_ids)}};
      auto lignes = co_await lire_table(app, *acces, "files", std::move(parametres));
      // A failed read costs its own batch only: those files stay on disk and the next batch is
      // still tried.
      if (!lignes) continue;
      const auto versions = versions_courantes(*lignes);
      for (const auto& [chemin_lu, taille, fichier] : lot) {
        const auto site = versions.find(fichier);
        // The cheap tests come first: a file without a current version, or of another size, is
        // ruled out before its content is read.
        if (site == versions.end() || site->second.taille != taille) continue;
        const fs::path& chemin = chemin_lu;
        // The lambda below holds references to these names; they stay valid because the coroutine
        // is suspended, its frame intact, until the result is back.
        const std::string& attendue = site->second.empreinte;
        // The whole file is digested: on the blocking pool.
        const auto rendu = co_await app.bloquant([&app, &chemin, &attendue]() -> std::optional<std::uint64_t> {
          // Measured first: once evicted, the file no longer occupies it.
          const std::uint64_t occupe = stockage::taille_sur_disque(chemin);
          // Digested from the disk now, just before the eviction, so an edit that left the size
          // unchanged is still caught. An unreadable file gives no digest and stays.
          const auto empreinte = depot::empreinte_fichier(app, chemin);
          if (!empreinte || *empreinte != attendue) return std::nullopt;
          if (!stockage::agir_icloud(app, "expulser", chemin)) return std::nullopt;
          return occupe;
        });
        // Tests for a missing result, not for zero: a file that occupied 0 bytes still counts as
        // handed back.
        if (!rendu) continue;
        ++fichiers;
        octets += *rendu;
      }
    }
  }

  if (fichiers > 0) {
    // Whole decimal megabytes, rounded down: 999,999 bytes show as 0 Mo.
    journal::ecrire(app, fmt::format("place : {} fichier(s) de projets sans usage depuis {} j, identiques sur VRIX, "
                                     "rendus au nuage ({} Mo libérés)",
                                     fichiers, jours, octets / 1'000'000));
    if (const auto chemin = chemin_place_liberee(app)) {
      // A failed write leaves the total as it was; the files are back in the cloud all the same.
      co_await app.bloquant([&app, &chemin, &octets] {
        // A total that cannot be read counts as 0. With 100 stored and 4,096 bytes freed, 4,196 is
        // written.
        const std::uint64_t total = place_liberee(app).value_or(0) + octets;
        (void)fichiers::ecrire_atomique(*chemin, nlohmann::json{{"octets", total}}.dump());
      });
    }
  }
  co_return PlaceLiberee{fichiers, octets};
}

}  // namespace vrix::miroir
