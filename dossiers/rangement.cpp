/*
 * Moves folders on disk, sends empty ones to the Trash and takes both back later. A move passes
 * the guards and the rename in deplacer_sans_ecraser; deplacer then brings the registry and the
 * facts in line and logs the gesture. jeter_dossier_vide keeps the same order, disk first and log
 * last. Gestures of both kinds become JSON lines of one file, the state shared between a run and a
 * later annuler, which replays them from the last line back and then renames the file.
 */
#include "dossiers/rangement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ranges>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "plateforme/corbeille.hpp"
#include "plateforme/renommer.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::rangement {

namespace {

// Something is at the path itself, a link not followed.
bool quelque_chose_a(const fs::path& chemin) {
  struct stat s{};
  return ::lstat(chemin.c_str(), &s) == 0;
}

// The same file under both names: a rename that changes letter case alone
// on a volume that folds it.
bool meme_fichier(const fs::path& a, const fs::path& b) {
  struct stat x{};
  struct stat y{};
  return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

std::string ligne_de_geste(const Geste& geste) {
  // The ordered variant writes keys as they were inserted, so "de" comes before "vers" in the
  // line.
  nlohmann::ordered_json o;
  if (const auto* d = std::get_if<Deplacement>(&geste)) {
    o["de"] = d->de;
    o["vers"] = d->vers;
  } else {
    o["corbeille"] = std::get<Corbeille>(geste).dossier;
  }
  // Indent -1 keeps the object on one line, and a line feed inside a path is escaped, which
  // lire_gestes relies on when it splits on '\n'. Bytes that are not valid UTF-8 become
  // replacement characters; the default handler would throw.
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Geste> lire_geste(std::string_view ligne) {
  // With exceptions off, bad JSON gives a discarded value. It is not an object, so an empty or
  // truncated line is refused by the next test.
  const auto o = nlohmann::json::parse(ligne, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  // Only absolute paths are ever written: another one would be taken from
  // wherever the process happens to stand.
  auto absolu = [](const nlohmann::json& v) { return v.get_ref<const std::string&>().starts_with('/'); };
  // A "corbeille" string settles the form even if "de" and "vers" are there too; when its path is
  // relative, the whole line is refused.
  if (auto c = o.find("corbeille"); c != o.end() && c->is_string()) {
    if (!absolu(*c)) return std::nullopt;
    return Corbeille{c->get<std::string>()};
  }
  auto de = o.find("de");
  auto vers = o.find("vers");
  if (de == o.end() || !de->is_string() || vers == o.end() || !vers->is_string()) return std::nullopt;
  if (!absolu(*de) || !absolu(*vers)) return std::nullopt;
  return Deplacement{de->get<std::string>(), vers->get<std::string>()};
}

std::vector<Geste> lire_gestes(std::string_view texte) {
  std::vector<Geste> gestes;
  // Text that ends with a line feed yields one last empty piece, which lire_geste refuses like a
  // damaged line.
  for (const auto morceau : std::views::split(texte, '\n')) {
    std::string_view ligne(morceau.begin(), morceau.end());
    if (ligne.ends_with('\r')) ligne.remove_suffix(1);
    if (auto g = lire_geste(ligne)) gestes.push_back(std::move(*g));
  }
  std::ranges::reverse(gestes);
  return gestes;
}

bool nom_negligeable(std::string_view nom) {
  return nom == ".DS_Store" || nom.starts_with("._") || nom == ".localized" || nom == "Icon\r";
}

Resultat<void> peut_bouger(Appli& app, const fs::path& chemin, bool ouvert, bool en_ouverture) {
  if (ouvert) return Erreur(fmt::format("« {} » est ouvert dans un logiciel : rien ne bouge", chemin.string()));
  if (en_ouverture) {
    return Erreur(fmt::format("« {} » est en cours d'ouverture : rien ne bouge", chemin.string()));
  }
  // The only guard that walks the disk comes last, after the two answers the caller already has.
  if (pas_telecharge(app, chemin)) {
    return Erreur(
        fmt::format("« {} » a des fichiers pas entièrement téléchargés d'iCloud : rien ne bouge", chemin.string()));
  }
  return {};
}

bool pas_telecharge(Appli& app, const fs::path& chemin) {
  auto& nuage = app.nuage();
  const bool present = nuage.present();
  // An explicit stack replaces recursion, so a deep tree does not use up the call stack.
  std::vector<fs::path> pile{chemin};
  while (!pile.empty()) {
    const fs::path p = std::move(pile.back());
    pile.pop_back();
    if (present && nuage.sans_donnees(p)) return true;
    std::error_code ec;
    // symlink_status describes the link itself, so a link to a folder is not a directory here and
    // cannot lead the walk out of the tree or round in circles. A missing path is no directory
    // either and is passed over.
    if (!fs::is_directory(fs::symlink_status(p, ec))) continue;
    fs::directory_iterator it(p, ec);
    // A folder we cannot look into may hold anything.
    if (ec) return true;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) pile.push_back(it->path());
  }
  return false;
}

bool destination_prise(const fs::path& de, const fs::path& vers) {
  if (!quelque_chose_a(vers)) return false;
  // When the names differ by more than letter case, whatever stands at `vers` is another item and
  // the answer is known without listing the parent.
  if (!commun::differe_par_la_casse(de.string(), vers.string())) return true;
  // Letter case alone differs: on a volume that folds case, what is there is
  // `de` itself. Taken only when an entry bears the new name exactly.
  const fs::path parent = vers.parent_path();
  const std::string nom = vers.filename().string();
  if (parent.empty() || nom.empty()) return false;
  const std::string cherche = commun::nom_simplifie(nom);
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return false;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (commun::nom_simplifie(it->path().filename().string()) == cherche) return true;
  }
  return false;
}

Resultat<void> deplacer_sans_ecraser(Appli& app, const fs::path& de, const fs::path& vers) {
  const bool ouvert = logiciels::chemin_ouvert(app, de);
  const bool en_ouverture = ouvrir::en_ouverture(app, de);
  std::error_code ec;
  const auto etat = fs::symlink_status(de, ec);
  // A plain file may move with its content in the cloud: the provider keeps
  // following it. A folder holding such a file may not.
  const bool strict = ec || ouvert || en_ouverture || !fs::is_regular_file(etat);
  // For a closed regular file the cloud is the only possible reason of refusal, and it is ignored
  // since `strict` is false. For a folder, or when the state could not be read, each refusal
  // stands.
  if (auto refus = peut_bouger(app, de, ouvert, en_ouverture); !refus && strict) return refus;
  if (destination_prise(de, vers)) {
    return Erreur(fmt::format("« {} » existe déjà : rien n'est écrasé", vers.string()));
  }
  // Missing parents are created only after the guards and the destination test, so a move refused
  // there leaves no new folder behind.
  if (const fs::path parent = vers.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Erreur(ec.message());
  }
  // Both names lead to one inode, so the plain rename has no other item to replace.
  if (meme_fichier(de, vers)) {
    if (std::rename(de.c_str(), vers.c_str()) == 0) return {};
    return Erreur(std::error_code(errno, std::generic_category()).message());
  }
  // Never a plain rename: something may have come to `vers` since the check.
  if (auto e = plateforme::renommer_sans_remplacer(de, vers)) return Erreur(e.message());
  return {};
}

Resultat<void> deplacer(Appli& app, const fs::path& de, const fs::path& vers) {
  // The disk moves first: after a refusal the registry, the facts and the undo log still describe
  // where the folder really is.
  if (auto r = deplacer_sans_ecraser(app, de, vers); !r) return r;
  registre::renommer(app, de, vers);
  miroir::deplacer_faits(app, de, vers);
  noter_geste(app, Deplacement{registre::cle_du_chemin(de), registre::cle_du_chemin(vers)});
  return {};
}

Resultat<void> mettre_a_la_corbeille(const fs::path& chemin) {
  if (plateforme::mettre_a_la_corbeille(chemin)) return {};
  return Erreur(fmt::format("« {} » n'a pas pu aller à la Corbeille", chemin.string()));
}

std::uint64_t fichiers_restants(const fs::path& dossier) {
  std::uint64_t restants = 0;
  // Folders are walked but not counted themselves: one holding just .DS_Store and an empty a/b
  // gives 0, while a single file in a/b gives 1.
  std::vector<fs::path> pile{dossier};
  while (!pile.empty()) {
    const fs::path d = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    // What we cannot see may be the user's: such a folder is never empty.
    if (ec) {
      ++restants;
      continue;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (nom_negligeable(it->path().filename().string())) continue;
      std::error_code ec_etat;
      // The link is not followed: a link to a folder counts as one item and its target is not
      // searched.
      const auto etat = it->symlink_status(ec_etat);
      if (ec_etat) {
        ++restants;
      } else if (fs::is_directory(etat)) {
        pile.push_back(it->path());
      } else {
        ++restants;
      }
    }
  }
  return restants;
}

bool jeter_dossier_vide(Appli& app, const fs::path& dossier) {
  // A folder that does not exist cannot be listed, counts for one, and so ends here with false.
  if (fichiers_restants(dossier) > 0) return false;
  // Forgetting and logging wait for the Trash to accept, otherwise an undo would recreate a folder
  // that never left.
  if (!mettre_a_la_corbeille(dossier)) return false;
  registre::oublier(app, dossier);
  noter_geste(app, Corbeille{registre::cle_du_chemin(dossier)});
  return true;
}

std::optional<fs::path> chemin_des_gestes(Appli& app) { return ouvrir::fichier_de_donnees(app, NOM_GESTES); }

void noter_geste(Appli& app, const Geste& geste) {
  const auto chemin = chemin_des_gestes(app);
  if (!chemin) return;
  (void)miroir::ajouter_au_registre(*chemin, ligne_de_geste(geste) + "\n");
}

Resultat<std::uint64_t> annuler(Appli& app) {
  const auto chemin = chemin_des_gestes(app);
  if (!chemin) return Erreur("données introuvables");
  const auto texte = fichiers::lire_tout(*chemin);
  if (!texte) return Erreur("Rien à annuler.");
  std::uint64_t defaits = 0;
  // The reverse order matters for chains: after A to B then B to C, undoing takes C to B first,
  // and only then is there something at B to take back to A.
  for (const auto& geste : lire_gestes(*texte)) {
    if (const auto* c = std::get_if<Corbeille>(&geste)) {
      // It was empty: an empty folder in its old place gives it back.
      std::error_code ec;
      // Missing parents are made again as well, and a folder already standing there is not an
      // error.
      fs::create_directories(fs::path(c->dossier), ec);
      ++defaits;
      continue;
    }
    const auto& d = std::get<Deplacement>(geste);
    const fs::path de(d.de);
    const fs::path vers(d.vers);
    // Skipped when the item has left its new place or when something now occupies the old one: an
    // undo overwrites nothing either.
    if (!quelque_chose_a(vers) || quelque_chose_a(de)) continue;
    std::error_code ec;
    if (const fs::path parent = de.parent_path(); !parent.empty()) fs::create_directories(parent, ec);
    // A returned error means the item stayed where it was, so the registry and the facts must not
    // change for it.
    if (plateforme::renommer_sans_remplacer(vers, de)) continue;
    registre::renommer(app, vers, de);
    miroir::deplacer_faits(app, vers, de);
    ++defaits;
  }
  std::error_code ec;
  // Once the log is renamed, a second call finds no file and answers « Rien à annuler. ». A log
  // set aside earlier is replaced.
  fs::rename(*chemin, chemin->parent_path() / NOM_GESTES_ANNULES, ec);
  journal::ecrire(app, fmt::format("rangement annulé : {} gestes défaits", defaits));
  return defaits;
}

}  // namespace vrix::rangement
