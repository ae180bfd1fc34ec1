// The open project and the tests an exported mix must pass before it is filed.
#include "import/exports.hpp"

#include <algorithm>
#include <system_error>

#include "base/texte.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "service/bibliotheque.hpp"
#include "service/live.hpp"
#include "service/ouvertures.hpp"
#include "service/programmes.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"
#include "service/telechargement.hpp"

namespace vrix::exports {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// The last answer and when it was stored; nothing stored yet at start.
struct CacheProjetOuvert {
  std::optional<plateforme::Horloge::instant_t> quand;
  // None is an answer in its own right, stored when no project is open; `quand` alone tells
  // whether anything was stored.
  std::optional<ProjetOuvert> reponse;
};

// Live's set; when Live is not running or its set cannot be told, the first
// session another program holds.
std::optional<fs::path> chemin_de_session(Appli& app) {
  auto live = live::session_ouverte(app);
  if (live.genre == live::EtatLive::Genre::Ouvert) return std::move(live.chemin);
  auto autres = logiciels::fichiers_ouverts(app);
  if (autres.empty()) return std::nullopt;
  return std::move(autres.front());
}

// Gathers candidates from two sources, registry first and links second, and lets `essayer` keep
// the best one. That order matters: it decides which source wins at equal depth.
std::optional<ProjetOuvert> calculer_projet_ouvert(Appli& app) {
  const auto session = chemin_de_session(app);
  if (!session) return std::nullopt;
  const auto registre = registre::lire(app);
  const auto etats = miroir::etats(app);
  const auto liens = bibliotheque::lire_liens(app);

  std::optional<ProjetOuvert> meilleur;
  std::size_t profondeur = 0;
  // An empty folder text would hold every path: it is no folder.
  auto essayer = [&](const std::string& dossier, const std::string& projet) {
    if (dossier.empty() || !commun::chemin_sous(dossier, *session)) return;
    const std::size_t n = commun::composantes(dossier).size();
    // Only a strictly shallower folder is turned away, so an equal one replaces the current best.
    // For a session in Album/Face A, the folder Face A beats Album whichever comes first.
    if (meilleur && n < profondeur) return;
    meilleur = ProjetOuvert{dossier, projet};
    profondeur = n;
  };
  // A registry project counts only when its folder lies under a mirror root. An empty root is
  // skipped for the same reason as an empty folder above.
  auto suivi = [&](const std::string& dossier) {
    return std::ranges::any_of(etats, [&](const miroir::Etat& e) {
      return !e.racine.empty() && commun::chemin_sous(e.racine, dossier).has_value();
    });
  };
  for (const auto& [dossier, projet] : registre->projets) {
    if (suivi(dossier)) essayer(dossier, projet);
  }
  for (const auto& [projet, dossier] : liens) essayer(dossier, projet);
  return meilleur;
}

// The folder holding the last component; none for a path of one component.
std::optional<fs::path> parent(const fs::path& chemin) {
  // Built from the components because `parent_path` of "/a/b/" is "/a/b", not "/a".
  const auto c = commun::composantes(chemin);
  if (c.size() < 2) return std::nullopt;
  fs::path p;
  for (std::size_t i = 0; i + 1 < c.size(); ++i) p /= c[i];
  return p;
}

}  // namespace

std::optional<ProjetOuvert> projet_ouvert(Appli& app) {
  auto& cache = app.etat_ou_nouveau<CacheProjetOuvert>();
  const auto maintenant = app.horloge().instant();
  // The outer optional tells whether the stored answer is fresh, the inner one whether a project
  // is open. A fresh "no project" is thus served again instead of being computed anew.
  auto frais = cache.avec([&](const CacheProjetOuvert& c) -> std::optional<std::optional<ProjetOuvert>> {
    // The cast drops fractions: at 4.9 s the age is 4 and the answer is served, at 5.0 s it is
    // recomputed.
    if (c.quand && duration_cast<seconds>(maintenant - *c.quand) < FRAICHEUR_PROJET_OUVERT) return c.reponse;
    return std::nullopt;
  });
  if (frais) return std::move(*frais);
  // Computed outside the lock: it lists processes and reads files. Two
  // callers that both found the answer stale both store; the last one stays.
  auto reponse = calculer_projet_ouvert(app);
  cache.avec([&](CacheProjetOuvert& c) {
    // The clock is read again here, so the time spent computing does not shorten the life of the
    // answer.
    c.quand = app.horloge().instant();
    c.reponse = reponse;
  });
  return reponse;
}

std::vector<fs::path> racines_suivies(Appli& app) {
  std::vector<std::string> suivis;
  for (auto& e : miroir::etats(app)) {
    if (!e.racine.empty()) suivis.push_back(std::move(e.racine));
  }
  std::ranges::sort(suivis);
  // `unique` drops only neighbouring repeats, hence the sort before it: b, a, b becomes a, b, b
  // and then a, b.
  suivis.erase(std::unique(suivis.begin(), suivis.end()), suivis.end());
  return {suivis.begin(), suivis.end()};
}

std::vector<fs::path> racines_guettees(Appli& app) {
  auto racines = racines_suivies(app);
  if (auto bibliotheque = bibliotheque::racine()) {
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as absent instead of throwing.
    // It is added after the sort, so the list as a whole is not sorted.
    if (fs::is_directory(*bibliotheque, ec)) racines.push_back(std::move(*bibliotheque));
  }
  return racines;
}

std::vector<fs::path> dossiers_guettes() {
  const auto maison = commun::dossier_personnel();
  if (!maison) return {};
  std::vector<fs::path> dossiers;
  // The folders are not checked for existence; callers get the four paths as soon as there is a
  // home folder.
  for (auto nom : DOSSIERS_D_EXPORT) dossiers.push_back(*maison / nom);
  return dossiers;
}

bool dossier_a_ecarter(std::string_view nom) { return nom == "exports" || logiciels::est_dossier_annexe(nom); }

std::string titre_du_chemin(const fs::path& chemin) {
  const auto nom = commun::nom_final(chemin);
  return commun::titre_propre(nom ? texte::remplacer_invalides(*nom) : std::string());
}

// The first test that fails gives the reason. The views returned point at constants, so they stay
// valid after the call.
std::optional<std::string_view> refus(const fs::path& chemin, const fs::path& projet,
                                      const std::vector<fs::path>& dossiers_export,
                                      const std::vector<fs::path>& racines) {
  const auto brut = commun::nom_final(chemin);
  const std::string nom = brut ? texte::remplacer_invalides(*brut) : std::string();
  if (nom.starts_with('.') || commun::nom_ignore(nom)) return REFUS_CACHE;

  const auto ext = commun::extension_brute(chemin);
  const std::string extension = ext ? texte::minuscules(*ext) : std::string();
  if (std::ranges::find(EXTENSIONS_D_EXPORT, extension) == EXTENSIONS_D_EXPORT.end() ||
      logiciels::est_fichier_annexe(chemin)) {
    return REFUS_NI_AUDIO_NI_VIDEO;
  }

  // This test comes before the one on the other roots, because the open project can itself lie
  // under a followed folder and would be refused there.
  if (commun::chemin_sous(projet, chemin)) {
    const auto c = commun::composantes(chemin);
    const std::size_t debut = commun::composantes(projet).size();
    // Inside the open project any name goes, but not below its Exports or a program's own folder.
    if (c.size() >= debut + 2 && dossier_a_ecarter(texte::minuscules(texte::remplacer_invalides(c[debut])))) {
      return REFUS_DOSSIER_ECARTE;
    }
    return std::nullopt;
  }

  if (std::ranges::any_of(racines, [&](const fs::path& r) { return commun::chemin_sous(r, chemin).has_value(); })) {
    return REFUS_AUTRE_PROJET;
  }

  // Only the direct parent counts: Desktop/mix.wav goes on to the title test,
  // Desktop/Bounces/mix.wav is refused.
  const auto dossier = parent(chemin);
  if (!dossier ||
      std::ranges::none_of(dossiers_export, [&](const fs::path& d) { return meme_chemin(*dossier, d); })) {
    return REFUS_HORS_EXPORTS;
  }

  const std::string titre = commun::nom_comparable(titre_du_chemin(projet));
  // Every text starts with an empty one, so a project without a title must be refused explicitly
  // or any file would pass.
  if (titre.empty() || !commun::nom_comparable(nom).starts_with(titre)) return REFUS_SANS_TITRE;
  return std::nullopt;
}

bool descendu_recemment(Appli& app, const fs::path& chemin) {
  const auto maintenant = app.horloge().instant();
  const std::size_t n = commun::composantes(chemin).size();
  return std::ranges::any_of(activite::descentes_recentes(app), [&](const activite::DescenteRecente& d) {
    // A path that lies under `d.chemin` and has as many components is that very path, which gives
    // equality under the comparison rules of `chemin_sous`. Ages are cut to whole seconds, so
    // 599.9 s still counts as recent.
    return duration_cast<seconds>(maintenant - d.fin) < AGE_DESCENDU && commun::composantes(d.chemin).size() == n &&
           commun::chemin_sous(d.chemin, chemin).has_value();
  });
}

}  // namespace vrix::exports
