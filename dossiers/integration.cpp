/*
 * Brings registered project folders into the library and sets the order in which their files go
 * up. A round starts in `integrer`: it reads the map of project to folder, hands each pair to
 * `integrer_un`, then strikes the finished keys from the file under `verrou_fichiers`. For one
 * member the order is fixed: folder present, nothing holding it, target found, move, links
 * written, old copies handled, upload, follow. Disk work runs through `app.bloquant`, while site
 * reads are awaited in the coroutine itself. The walk, the place check and the ordering are plain
 * blocking functions that can be called on their own.
 */
#include "dossiers/integration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/texte.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/nettoyage.hpp"
#include "dossiers/rangement.hpp"
#include "dossiers/rangement_moteur.hpp"
#include "miroir/descente.hpp"
#include "miroir/monter_projet.hpp"
#include "noyau/appli.hpp"
#include "service/activites.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::bibliotheque {

namespace {

// Read through the folder's descriptor: the kind comes from the listing
// and a file's details cost one look at its own name, not its whole path.
template <typename Noter>
void parcourir(const std::string& dossier, bool avec_details, const Noter& noter) {
  const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that is absent, unreadable or not a directory gives an empty walk, not an error, so
  // callers cannot tell it from an empty folder.
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  // Only a successful `fdopendir` takes over the descriptor: on failure it must be closed here,
  // and on success `closedir` closes it.
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::string base = dossier;
  // The separator is added only when missing, so "d" and "d/" give the same paths.
  if (base.empty() || base.back() != '/') base += '/';
  while (const dirent* e = ::readdir(d)) {
    const std::string_view nom = e->d_name;
    if (nom == "." || nom == "..") continue;
    unsigned char genre = e->d_type;
    struct stat st {};
    bool lu = false;
    // Some filesystems do not give the kind in the listing. The details are then read here, and
    // `lu` keeps the file from being looked at twice.
    if (genre == DT_UNKNOWN) {
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      lu = true;
      genre = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Links, sockets and the like match neither branch and are dropped. Each level of recursion
    // keeps its own descriptor open until its listing ends.
    if (genre == DT_DIR) {
      parcourir(base + e->d_name, avec_details, noter);
    } else if (genre == DT_REG) {
      // The entry may have been replaced since it was listed: if it is no longer a regular file it
      // is still noted, but without details.
      if (avec_details && !lu) lu = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
      noter(base + e->d_name, lu ? &st : nullptr);
    }
  }
  ::closedir(d);
}

// The components as `commun::commence_par` counts them.
std::vector<fs::path> composantes(const fs::path& p) {
  // A path ending in "/" yields an empty last component. Dropping it makes "/a/b/" and "/a/b" both
  // count three: "/", "a", "b".
  std::vector<fs::path> c;
  for (const auto& e : p) {
    if (e.empty() || e == ".") continue;
    c.push_back(e);
  }
  return c;
}

bool egal_ascii_sans_casse(const fs::path& a, std::string_view b) {
  return texte::minuscules_ascii(a.native()) == texte::minuscules_ascii(b);
}

std::string texte_de(const fs::path& p) { return registre::cle_du_chemin(p); }

// The move into the library; blocking.
Resultat<void> deplacer_vers(Appli& app, std::string_view projet, const fs::path& dossier, const fs::path& cible) {
  // Every refusal comes before the first change on disk, so a member turned down here leaves both
  // folders as they were.
  if (!place_libre(cible)) {
    return Erreur(fmt::format("sa place « {} » est déjà prise : les deux sont gardés, à trancher", texte_de(cible)));
  }
  const auto reg = registre::lire(app);
  if (auto refus = ouvrir::verifier_place(cible, projet, reg->projets, true)) return Erreur(std::move(*refus));
  std::error_code ec;
  // Whatever is still at the target has passed `place_libre`, so it holds nothing to keep. It goes
  // to the Trash to free the name, and if that fails nothing is moved.
  if (fs::exists(fs::symlink_status(cible, ec))) {
    if (auto jete = rangement::mettre_a_la_corbeille(cible); !jete) return jete;
  }
  if (auto fait = rangement::deplacer(app, dossier, cible); !fait) {
    return Erreur(fmt::format("déplacement vers « {} » : {}", texte_de(cible), fait.error()));
  }
  return {};
}

// True when the member is done with, false when it waits for the next round.
asio::awaitable<Resultat<bool>> integrer_un(Appli& app, const std::string& projet, const fs::path& dossier) {
  // A folder that is gone counts as done, so its key leaves the list instead of coming back at
  // every round.
  const bool existe = co_await app.bloquant([&dossier] {
    std::error_code ec;
    return fs::is_directory(dossier, ec);
  });
  if (!existe) {
    journal::ecrire(app, fmt::format("bibliothèque : « {} » n'existe plus, rien à intégrer", texte_de(dossier)));
    co_return true;
  }
  const bool occupe = co_await app.bloquant(
      [&app, &dossier] { return logiciels::chemin_ouvert(app, dossier) || ouvrir::en_ouverture(app, dossier); });
  // Nothing is logged here: the key stays and the next round asks again.
  if (occupe) co_return false;

  fs::path cible;
  // An existing link wins over the place computed from the site, which also spares the requests.
  if (auto lie = co_await app.bloquant([&app, &projet] { return dossier_lie(app, projet); })) {
    cible = *lie;
  } else {
    auto place = co_await place_du_projet(app, projet);
    if (!place) co_return Erreur(std::move(place.error()));
    cible = std::move(*place);
  }
  // A folder already at its place skips the move only; linking, old copies and upload still run.
  if (!commun::meme_chemin(cible, dossier)) {
    auto fait = co_await app.bloquant([&] { return deplacer_vers(app, projet, dossier, cible); });
    if (!fait) co_return Erreur(std::move(fait.error()));
    journal::ecrire(app,
                    fmt::format("bibliothèque : « {} » est maintenant « {} »", texte_de(dossier), texte_de(cible)));
  }
  // Both records are written after the move, so that neither names a place the folder has not
  // reached.
  co_await app.bloquant([&] {
    registre::relier(app, cible, projet);
    relier(app, projet, cible);
  });
  co_await anciennes_copies(app, projet, cible, false);
  co_await monter_le_dossier(app, projet, cible);
  co_return true;
}

// The round's own read takes no lock: anything unreadable is an empty round.
std::map<std::string, std::string> lire_a_integrer(Appli& app) {
  const auto chemin = fichiers::chemin(app, NOM_A_INTEGRER);
  if (!chemin) return {};
  return lire_pour_ecrire(*chemin, NOM_A_INTEGRER).value_or(std::map<std::string, std::string>{});
}

// Only the finished keys leave, from a fresh read: a folder registered
// meanwhile stays. A failure is met again at a later round.
void retirer_finis(Appli& app, const std::map<std::string, std::string>& lu,
                   const std::map<std::string, std::string>& reste) {
  // Held over both the read and the write, so that another holder of this lock cannot change the
  // file between the two.
  std::lock_guard tenu(verrou_fichiers);
  const auto chemin = fichiers::chemin(app, NOM_A_INTEGRER);
  if (!chemin) return;
  auto frais = lire_pour_ecrire(*chemin, NOM_A_INTEGRER);
  // An unreadable file is left as it is: writing from an empty map would lose the folders still
  // waiting.
  if (!frais) return;
  for (const auto& [projet, dossier] : lu) {
    // With A and B read at the start, B still waiting and C added meanwhile, only A is erased and
    // B and C are written back.
    if (!reste.contains(projet)) frais->erase(projet);
  }
  (void)ecrire_objet(*chemin, *frais);
}

// Kept in the application's state; until `installer_suivi` fills it the function is empty and
// `lancer_suivi` does nothing.
struct SuiviInstalle {
  LancerSuivi lancer{};
};

}  // namespace

bool place_libre(const fs::path& cible) {
  std::error_code ec;
  const auto statut = fs::symlink_status(cible, ec);
  if (ec || !fs::exists(statut)) return true;
  // The status is that of the entry itself: a link counts as taken even when it leads to an empty
  // folder.
  if (!fs::is_directory(statut)) return false;
  // Unlike `commun::dossier_vide`, a place that cannot be listed may hold
  // the user's files: it is taken.
  fs::directory_iterator it(cible, ec);
  if (ec) return false;
  return commun::dossier_vide(cible);
}

std::vector<fs::path> fichiers_du_dossier(const fs::path& dossier) {
  std::vector<fs::path> fichiers;
  // Without details, a file costs no extra look as long as the listing gives its kind.
  parcourir(dossier.native(), false, [&fichiers](std::string chemin, const struct stat*) {
    fichiers.emplace_back(std::move(chemin));
  });
  return fichiers;
}

std::vector<FichierVu> fichiers_vus(const fs::path& dossier) {
  std::vector<FichierVu> vus;
  parcourir(dossier.native(), true, [&vus](std::string chemin, const struct stat* st) {
    FichierVu v{.chemin = fs::path(std::move(chemin)), .details = std::nullopt};
    if (st != nullptr) {
      // The time is unsigned in `Details`, so a date before 1970 is brought to 0 instead of
      // wrapping to a huge number.
      v.details = {static_cast<std::uint64_t>(st->st_size), static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->st_mtim.tv_sec))};
    }
    vus.push_back(std::move(v));
  });
  return vus;
}

// Splits in one pass and keeps the incoming order within each list. Clean paths are cut as text;
// the others go through their components, and both ways must sort a file alike.
Ordre sets_d_abord(const fs::path& dossier, std::vector<fs::path> fichiers) {
  Ordre ordre;
  const std::size_t profondeur = composantes(dossier).size();
  const std::string_view d = dossier.native();
  // "/" is left out because it is its own separator: in "/a" the character after the folder's text
  // is "a", not "/".
  const bool dossier_net = commun::chemin_net(d) && d != "/";
  for (auto& f : fichiers) {
    // A clean path under a clean folder: its relative components are the
    // rest of its text, cut at each "/", with no path made of each.
    if (const std::string_view c = f.native();
        dossier_net && commun::chemin_net(c) && c.size() > d.size() && c.starts_with(d) && c[d.size()] == '/') {
      const std::string_view relatif = c.substr(d.size() + 1);
      bool sauvegarde = false;
      for (std::size_t i = 0; i <= relatif.size() && !sauvegarde;) {
        // For "Sub/Backup/e.als" the cuts are "Sub" (0 to 3), then "Backup" (4 to 10), which ends
        // the loop. At the last component `find` gives npos, brought back to the size, and `i`
        // then passes the end.
        const std::size_t fin = std::min(relatif.find('/', i), relatif.size());
        sauvegarde = texte::minuscules_ascii(relatif.substr(i, fin - i)) == "backup";
        i = fin + 1;
      }
      // No "/" left means a file at the top. `relatif` is a view into `f`, so it must not be read
      // once `f` has been moved.
      if (!sauvegarde && (relatif.find('/') == std::string_view::npos || egal_ascii_sans_casse(f.extension(), ".als")))
        ordre.premiers.push_back(std::move(f));
      else
        ordre.reste.push_back(std::move(f));
      continue;
    }
    auto relatif = composantes(f);
    // A path outside the folder keeps all its components, root included: "/ailleurs/f.wav" counts
    // three and is not taken for a top-level file.
    if (commun::commence_par(f, dossier)) relatif.erase(relatif.begin(), relatif.begin() + static_cast<long>(profondeur));
    const bool sauvegarde =
        std::ranges::any_of(relatif, [](const fs::path& c) { return egal_ascii_sans_casse(c, "backup"); });
    if (sauvegarde) {
      ordre.reste.push_back(std::move(f));
    } else if (relatif.size() == 1 || egal_ascii_sans_casse(f.extension(), ".als")) {
      ordre.premiers.push_back(std::move(f));
    } else {
      ordre.reste.push_back(std::move(f));
    }
  }
  return ordre;
}

asio::awaitable<Resultat<fs::path>> place_dans_activite(Appli& app, std::string org, std::string projet) {
  auto membres = co_await activite::lister(app);
  if (!membres) co_return Erreur(std::move(membres.error()));
  const auto membre = std::ranges::find(*membres, org, &activite::Membre::org);
  if (membre == membres->end()) co_return Erreur("Cette activité n'est pas dans ton compte.");
  auto arbre = co_await rangement::arbre_du_site(app, org);
  if (!arbre) co_return Erreur(std::move(arbre.error()));
  const auto lieux = places(*arbre, membre->genre == "studio");
  const auto lieu = std::ranges::find(lieux, projet, &PlaceProjet::id);
  if (lieu == lieux.end()) co_return Erreur("Ce projet n'a pas de place dans la bibliothèque.");
  const auto racine_bib = racine();
  if (!racine_bib) co_return Erreur("Dossier personnel introuvable.");
  // Every part goes through `nom_local` before it becomes a folder name. Activity "Nord", place
  // "En cours" and title "Morceau" give root/Nord/En cours/Morceau when those names stay
  // unchanged.
  fs::path place = *racine_bib / descente::nom_local(membre->nom);
  for (const auto& c : lieu->place) place /= descente::nom_local(c);
  place /= descente::nom_local(lieu->titre);
  co_return place;
}

asio::awaitable<Resultat<fs::path>> place_du_projet(Appli& app, std::string projet) {
  auto acces = co_await dossier::acces(app, "La bibliothèque");
  if (!acces) co_return Erreur(std::move(acces.error()));
  rest::Parametres parametres = {{"select", "org_id"}, {"id", "eq." + projet}};
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "projects", std::move(parametres));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  // A read that failed and a project with no row are told apart: the first passes its own error
  // on.
  if (lignes->empty()) co_return Erreur("Ce projet n'est pas dans ta liste.");
  const auto& premiere = lignes->front();
  std::string org;
  if (premiere.is_object() && premiere.contains("org_id") && premiere["org_id"].is_string()) {
    org = premiere["org_id"].get<std::string>();
  }
  co_return co_await place_dans_activite(app, std::move(org), std::move(projet));
}

void installer_suivi(Appli& app, LancerSuivi lancer) {
  app.etat_ou_nouveau<SuiviInstalle>().avec([&](SuiviInstalle& s) { s.lancer = std::move(lancer); });
}

void lancer_suivi(Appli& app, std::string projet, fs::path dossier) {
  // The function is copied out and called on the copy, not from within `avec`.
  const auto lancer = app.etat_ou_nouveau<SuiviInstalle>().copie().lancer;
  if (lancer) lancer(app, std::move(projet), std::move(dossier));
}

asio::awaitable<void> monter_le_dossier(Appli& app, std::string projet, fs::path dossier) {
  auto fichiers = co_await app.bloquant([&dossier] { return fichiers_du_dossier(dossier); });
  // The files are listed once. The second upload starts when the first has ended, and the follow
  // starts after both, whatever they returned.
  auto ordre = sets_d_abord(dossier, std::move(fichiers));
  (void)co_await ouvrir::monter_projet(app, projet, dossier, std::move(ordre.premiers));
  (void)co_await ouvrir::monter_projet(app, projet, dossier, std::move(ordre.reste));
  lancer_suivi(app, std::move(projet), std::move(dossier));
}

asio::awaitable<void> integrer(Appli& app) {
  const auto lu = co_await app.bloquant([&app] { return lire_a_integrer(app); });
  if (lu.empty()) co_return;
  auto reste = lu;
  for (const auto& [projet, texte] : lu) {
    auto fait = co_await integrer_un(app, projet, fs::path(texte));
    // An error is logged and a busy folder is not, but both keep their key in `reste`, and one
    // failure does not stop the members after it.
    if (!fait) {
      journal::ecrire(app, fmt::format("bibliothèque : « {} » pas intégré ({})", texte, fait.error()));
    } else if (*fait) {
      reste.erase(projet);
    }
  }
  // With nothing finished, the file is not touched.
  if (reste.size() < lu.size()) co_await app.bloquant([&] { retirer_finis(app, lu, reste); });
}

}  // namespace vrix::bibliotheque
