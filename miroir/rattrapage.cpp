// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/rattrapage.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "envois/file.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/liberes.hpp"
#include "miroir/monter_projet.hpp"
#include "miroir/passes_aides.hpp"
#include "miroir/signalement.hpp"
#include "miroir/stockage.hpp"
#include "miroir/tables_montee.hpp"
#include "noyau/appli.hpp"
#include "plateforme/nuage.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/raison.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::miroir {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view LIGNE_TROP = "rattrapage {} : {} fichiers à monter d'un coup, au-delà de {} : rien n'est monté, à vérifier";
constexpr std::string_view LIGNE_GROUPES = "rattrapage : {} fichier(s) à monter dans {} projet(s){}";
constexpr std::string_view SUFFIXE_HORS = ", {} hors d'un projet relié (laissés à la montée)";
constexpr std::string_view RAISON_ECHEC = "pas monté : {}";
constexpr std::string_view RAISON_ICLOUD = "dans iCloud, rapatriement puis montée";
constexpr std::string_view RAISON_A_MONTER = "à monter";
constexpr auto PAS = 5s;
// Bounds the iCloud wait alone, counted for each project group; the wait while uploads are
// suspended has no bound.
constexpr auto ATTENTE_ICLOUD_MAX = 3600s;

// Holds the flag for one catch-up; clears it however the catch-up ends,
// its task dropped at a wait included.
class Drapeau {
 public:
  // Building it sets nothing: the caller must already have won the flag, and copies are barred
  // since each would clear it.
  Drapeau() = default;
  Drapeau(const Drapeau&) = delete;
  Drapeau& operator=(const Drapeau&) = delete;
  ~Drapeau() { rattrapage_en_cours.store(false); }
};

struct Groupe {
  fs::path dossier;
  std::string projet;
  std::vector<fs::path> fichiers;
};

// Path → (`taille`, `modifie`) of every registered file.
IndexDesFaits tailles_du_registre(const registre::Registre& reg) {
  IndexDesFaits index;
  index.reserve(reg.fichiers.size());
  for (const auto& [chemin, fiche] : reg.fichiers) index.emplace(chemin, std::pair{fiche.taille, fiche.modifie});
  return index;
}

std::vector<FichierLocal> parcourir_racine(Appli& app, const fs::path& racine) {
  const auto contexte = projets_sous_racine(app, racine);
  return fichiers_des_projets(app, racine, contexte).first;
}

// `app` and `racine` are captured by reference, so they must outlive the walk; the callers await
// it at once.
asio::awaitable<std::vector<FichierLocal>> parcourir_au_loin(Appli& app, const fs::path& racine) {
  co_return co_await app.bloquant([&app, &racine] { return parcourir_racine(app, racine); });
}

// One organisation's catch-up; adds to `compte` the files proposed to the upload.
asio::awaitable<void> rattraper(Appli& app, const Etat& etat, const std::optional<std::vector<std::string>>& filtre,
                                std::uint64_t& compte) {
  const auto suivi = activite::dossier_de(app, etat.org);
  // An organisation is skipped unless the folder followed for it is this state's root.
  if (!suivi || !commun::meme_chemin(fs::path(*suivi), fs::path(etat.racine))) co_return;
  std::string org = etat.org;
  (void)co_await reglages::lire_projets(app, std::move(org));

  const fs::path racine(etat.racine);
  auto fichiers = co_await parcourir_au_loin(app, racine);
  auto reg = co_await registre::lire_attendu(app);
  auto faits = co_await app.bloquant([&app] { return index_partage(app); });
  auto tailles = tailles_du_registre(*reg);
  const auto liberes = co_await app.bloquant([&app] { return stockage::projets_liberes(app); });
  std::set<std::string> laisses;

  // These point into `fichiers`, which must stay untouched until the groups are built; it is
  // replaced only at the end.
  std::vector<const FichierLocal*> manquants;
  for (const auto& f : fichiers) {
    if (!reste_a_monter(*faits, tailles, f.chemin, f.taille, f.modifie)) continue;
    if (const auto projet = projet_contenant(reg->projets, f.chemin)) {
      // Left online by the storage rule until the user asks for it again.
      if (liberes.contains(projet->second)) {
        laisses.insert(projet->second);
        continue;
      }
      if (!reglages::import_auto(app, projet->second)) continue;
      if (filtre && std::ranges::find(*filtre, projet->second) == filtre->end()) continue;
    }
    // A file outside every project skips the project checks and the filter. It counts towards the
    // limit below, then is left out of the groups.
    manquants.push_back(&f);
  }
  stockage::dire_laisses(app, "rattrapage", {laisses.begin(), laisses.end()});

  // Exactly the limit still goes up. Beyond it this organisation ends here, before anything is
  // grouped or failures are reported.
  if (manquants.size() > LIMITE_RATTRAPAGE) {
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_TROP), etat.org, manquants.size(), LIMITE_RATTRAPAGE));
    co_return;
  }

  if (!manquants.empty()) {
    std::map<std::string, Groupe> groupes;
    std::uint32_t hors = 0;
    std::uint64_t dans_groupes = 0;
    for (const auto* f : manquants) {
      const auto projet = projet_contenant(reg->projets, f->chemin);
      if (!projet) {
        ++hors;
        continue;
      }
      // The first file of a project creates its group; later ones find it by the same key and just
      // add their path.
      auto& g = groupes.try_emplace(registre::cle_du_chemin(projet->first), Groupe{projet->first, projet->second, {}})
                    .first->second;
      g.fichiers.push_back(f->chemin);
      ++dans_groupes;
    }
    const std::string suffixe = hors > 0 ? fmt::format(fmt::runtime(SUFFIXE_HORS), hors) : std::string();
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_GROUPES), dans_groupes, groupes.size(), suffixe));

    // What waits, before anything goes up: the page shows it during the upload.
    const auto echecs = lire_echecs(app);
    for (const auto& [cle, g] : groupes) {
      std::vector<Attente> liste;
      for (const auto& chemin : g.fichiers) {
        std::string raison;
        // An earlier failure is told first, even for a file whose data is still in iCloud.
        if (const auto e = echecs.find(registre::cle_du_chemin(chemin)); e != echecs.end())
          raison = fmt::format(fmt::runtime(RAISON_ECHEC), raison_courte(e->second.texte));
        else if (app.nuage().sans_donnees(chemin))
          raison = RAISON_ICLOUD;
        else
          raison = RAISON_A_MONTER;
        liste.push_back({registre::cle_du_chemin(chemin), std::move(raison)});
      }
      ecrire_en_attente(app, g.projet, std::move(liste));
    }

    for (auto& [cle, g] : groupes) {
      // All missing data of the group is asked for before the wait, so the downloads share one
      // hour instead of queueing for it.
      for (const auto& chemin : g.fichiers)
        if (app.nuage().sans_donnees(chemin)) (void)stockage::agir_icloud(app, "telecharger", chemin);
      const auto debut = app.horloge().instant();
      const auto dans_le_nuage = [&app, &g] {
        return std::ranges::any_of(g.fichiers, [&app](const fs::path& c) { return app.nuage().sans_donnees(c); });
      };
      // Polls every 5 s. After 3600 s the group goes on to the upload even if some files are still
      // in iCloud.
      while (dans_le_nuage() && app.horloge().instant() - debut < ATTENTE_ICLOUD_MAX)
        co_await app.horloge().attendre(PAS);
      while (envois::suspendu.load()) co_await app.horloge().attendre(PAS);

      // Added before the upload, whose result is ignored, so files that fail are counted too.
      compte += g.fichiers.size();
      // Copies are moved into the call because `g` is still needed afterwards to work out what
      // remains.
      std::string projet = g.projet;
      fs::path dossier = g.dossier;
      std::vector<fs::path> copie = g.fichiers;
      (void)co_await ouvrir::monter_projet(app, std::move(projet), std::move(dossier), std::move(copie));

      // Read again since the upload may have changed both; the old snapshots would list files that
      // have just gone up as missing.
      reg = co_await registre::lire_attendu(app);
      faits = co_await app.bloquant([&app] { return index_partage(app); });
      std::vector<Attente> restent;
      for (const auto& chemin : g.fichiers)
        if (auto manque = raison_du_manque(app.nuage(), *faits, reg->fichiers, chemin))
          restent.push_back({std::move(manque->first), std::move(manque->second)});
      ecrire_en_attente(app, g.projet, std::move(restent));
    }
    // Walked again after the uploads so that failures are reported on the files as they are now;
    // with nothing missing, the first walk serves.
    fichiers = co_await parcourir_au_loin(app, racine);
  }

  std::optional<std::vector<std::string>> projets = filtre;
  co_await signaler_echecs(app, racine, fichiers, std::move(projets));
}

}  // namespace

// Returns 0 when another catch-up holds the flag or `boucle_prevue` is set, as well as when there
// was nothing to propose.
asio::awaitable<std::uint64_t> rattrapage(Appli& app, std::optional<std::vector<std::string>> filtre) {
  // The exchange tests and sets in one step. A second caller leaves before `Drapeau` exists, so it
  // does not clear the flag of the one running.
  if (rattrapage_en_cours.exchange(true)) co_return 0;
  const Drapeau drapeau;
  // Checked once the flag is guarded, so leaving here releases it.
  if (boucle_prevue.load()) co_return 0;
  std::uint64_t compte = 0;
  const std::vector<Etat> suivis = co_await etats_attendus(app);
  // Organisations go one after another, and the file limit applies to each separately.
  for (const auto& etat : suivis) co_await rattraper(app, etat, filtre, compte);
  co_return compte;
}

}  // namespace vrix::miroir
