/*
 * Reads the deposits waiting in a folder, tells plain folders from music projects, and moves
 * deposits to their final place. lire_poses builds the map of descriptions; callers group it by
 * parent, and poser or poser_dans_projet hands that index to placer, which walks one deposit and
 * its children. For each deposit placer moves the content first, then fills the shared remis map,
 * then deletes the description, so a walk that fails leaves descriptions for a later pass to
 * resume from. That map changes in memory; ecrire_remis puts it on disk.
 */
#include "import/depose.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "activites/studio_sons.hpp"
#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/rangement.hpp"
#include "envois/depot.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"
#include "service/noms_fichiers.hpp"
#include "service/registre.hpp"

namespace vrix::depose {

namespace {

constexpr std::string_view FIN_DESCRIPTION = ".json";

std::string texte_de(const fs::path& chemin) { return registre::cle_du_chemin(chemin); }

// The view points into pose.id, so it must not outlive the pose. An id shorter than the prefix
// makes substr throw.
std::string_view uuid_de(const PoseLue& pose) { return std::string_view(pose.id).substr(PREFIXE_ID.size()); }

bool est_session(const std::string& nom) {
  const fs::path p(nom);
  return commun::est_session(p) && !a_ignorer(p);
}

bool a_une_session(const Enfants& enfants, const std::string& id) {
  const auto it = enfants.find(id);
  return it != enfants.end() && std::ranges::any_of(it->second, [](const PoseLue& e) { return est_session(e.nom); });
}

// Something is there, a dangling link included. A status that cannot be read
// leaves the answer to the no-replace move.
bool occupe(const fs::path& chemin) {
  std::error_code ec;
  const auto t = fs::symlink_status(chemin, ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

Resultat<void> creer_dossier(const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return Erreur(fmt::format(ECHEC_SUR, texte_de(destination), ec.message()));
  return {};
}

Resultat<void> creer_parents(const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return Erreur(ec.message());
  return {};
}

// Never over anything: what appears at `vers` between the check and the
// move keeps its bytes.
Resultat<void> deplacer(const fs::path& de, const fs::path& vers) {
  const auto ec = plateforme::renommer_sans_remplacer(de, vers);
  if (ec == std::errc::file_exists) return Erreur(fmt::format(EXISTE_DEJA, texte_de(vers)));
  if (ec) return Erreur(fmt::format(ECHEC_SUR, texte_de(vers), ec.message()));
  return {};
}

// State of one walk. It holds references, so what poser or poser_dans_projet received must outlive
// it; the presence of horodatage chooses how placer treats a name already taken.
struct Placement {
  Appli& app;
  const fs::path& depot;
  const Enfants& enfants;
  MapRemis& remis;
  // Into a project already on this computer: marked names, and the record's project forgotten.
  std::optional<std::string_view> horodatage;
  // Ids of this walk: a deposit listed under itself is never placed twice.
  std::set<std::string> vus{};
};

// The check comes before the parents are created, so a refusal leaves no new folders behind; the
// move tests again for a name taken meanwhile.
Resultat<std::uint64_t> poser_fichier(const fs::path& contenu, const fs::path& destination) {
  if (occupe(destination)) return Erreur(fmt::format(EXISTE_DEJA, texte_de(destination)));
  if (auto c = creer_parents(destination); !c) return Erreur(std::move(c.error()));
  if (auto d = deplacer(contenu, destination); !d) return Erreur(std::move(d.error()));
  return 1;
}

// Needs p.horodatage set. A free name takes the plain path, content already held in the folder
// goes to the Trash and counts 0, and anything else is kept under a marked name.
Resultat<std::uint64_t> poser_fichier_dans_projet(Placement& p, const PoseLue& pose, const fs::path& contenu,
                                                  const fs::path& destination) {
  if (!occupe(destination)) return poser_fichier(contenu, destination);
  auto depose = depot::empreinte_fichier(p.app, contenu);
  if (!depose) return Erreur(std::move(depose.error()));
  auto la = depot::empreinte_fichier(p.app, destination);
  if (!la) return Erreur(std::move(la.error()));
  if (*depose == *la || meme_contenu_a_cote(p.app, contenu, *depose, destination)) {
    // Refused by the Trash, it stays in the container; the deposit is handed over all the same.
    (void)rangement::mettre_a_la_corbeille(contenu);
    return 0;
  }
  // The local form of the name: a "/" in it never leads out of the folder.
  const fs::path marque = destination.parent_path() / nom_de_depot(descente::nom_local(pose.nom), *p.horodatage);
  // A marked name already taken is an error: no second mark is tried, and the content stays in the
  // deposit folder.
  if (occupe(marque)) return Erreur(fmt::format(EXISTE_DEJA, texte_de(marque)));
  if (auto d = deplacer(contenu, marque); !d) return Erreur(std::move(d.error()));
  return 1;
}

// Returns the number of files moved. A parent is placed before its children but recorded after
// them: when a child fails, the parent's description survives, and the next walk accepts the
// existing folder or the content already gone.
Resultat<std::uint64_t> placer(Placement& p, const PoseLue& pose, const fs::path& destination) {
  if (!p.vus.insert(pose.id).second) return 0;
  std::uint64_t n = 0;
  if (pose.dossier) {
    if (auto c = creer_dossier(destination); !c) return Erreur(std::move(c.error()));
  } else {
    const fs::path contenu = contenu_de(p.depot, pose);
    std::error_code ec;
    const bool la = fs::symlink_status(contenu, ec).type() != fs::file_type::not_found && !ec;
    // Content already gone (moved at an earlier pass): only the record is left to write.
    if (la) {
      auto f = p.horodatage ? poser_fichier_dans_projet(p, pose, contenu, destination)
                            : poser_fichier(contenu, destination);
      if (!f) return f;
      n += *f;
    }
  }
  if (const auto it = p.enfants.find(pose.id); it != p.enfants.end()) {
    for (const auto& enfant : it->second) {
      auto r = placer(p, enfant, destination / descente::nom_local(enfant.nom));
      if (!r) return r;
      n += *r;
    }
  }
  Remis entree{texte_de(destination), std::nullopt, commun::maintenant(p.app)};
  // A project recorded earlier for this deposit is carried over, since the assignment below
  // replaces the whole entry; with a horodatage it is dropped.
  if (const auto it = p.remis.find(pose.id); !p.horodatage && it != p.remis.end()) entree.projet = it->second.projet;
  p.remis[pose.id] = std::move(entree);
  std::error_code ec;
  // A failed removal is ignored: the description is read again later, and the walk then finds a
  // file's content gone and just rewrites the record.
  fs::remove(description_de(p.depot, pose), ec);
  return n;
}

}  // namespace

std::optional<Pose> analyser_pose(std::string_view texte) {
  const auto j = commun::lire_json_strict(texte);
  if (!j || !j->is_object()) return std::nullopt;
  const auto parent = j->find("parent");
  const auto nom = j->find("nom");
  const auto dossier = j->find("dossier");
  if (parent == j->end() || !parent->is_string() || nom == j->end() || !nom->is_string() || dossier == j->end() ||
      !dossier->is_boolean()) {
    return std::nullopt;
  }
  return Pose{parent->get<std::string>(), nom->get<std::string>(), dossier->get<bool>()};
}

PosesLues lire_poses(Appli& app, const fs::path& depot) {
  PosesLues lus;
  std::error_code ec;
  fs::directory_iterator it(depot, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path chemin = it->path();
    const std::string nom = texte::remplacer_invalides(chemin.filename().native());
    // The length test excludes a bare ".json"; the record file shares the folder and the suffix,
    // so it is excluded by name.
    if (nom.size() <= FIN_DESCRIPTION.size() || !nom.ends_with(FIN_DESCRIPTION) || nom == NOM_REMIS) continue;
    // Only a deposit's own UUID names a description: ".json" or "..json"
    // would make the deposit folder, or the container's, a deposit's content.
    const std::string_view uuid = std::string_view(nom).substr(0, nom.size() - FIN_DESCRIPTION.size());
    if (!texte::est_uuid(uuid)) continue;
    const auto contenu = fichiers::lire_tout(chemin);
    if (!contenu) continue;
    auto pose = analyser_pose(*contenu);
    if (!pose) continue;
    std::string id = std::string(PREFIXE_ID) + std::string(uuid);
    struct stat etat {};
    // Fallback when lstat fails: the deposit is dated now, so the pass sees it as too recent and
    // waits.
    auto date = app.horloge().maintenant();
    if (::lstat(chemin.c_str(), &etat) == 0) {
      date = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(etat.st_mtim.tv_sec) + std::chrono::nanoseconds(etat.st_mtim.tv_nsec)));
    }
    lus.dates[id] = date;
    lus.poses[id] = PoseLue{id, std::move(pose->parent), std::move(pose->nom), pose->dossier};
  }
  return lus;
}

// A session directly inside makes the folder a project; one in an ordinary sub-folder makes it a
// plain folder of projects; sessions found just in technical folders make it a project again; none
// at all means plain. So "Album" holding "Song" with a set gives true, while "Song" whose sets lie
// in "Backup" gives false.
bool dossier_ordinaire(const PoseLue& pose, const Enfants& enfants) {
  if (!pose.dossier) return false;
  if (enfants.empty()) return true;
  if (a_une_session(enfants, pose.id)) return false;
  const auto directs = enfants.find(pose.id);
  if (directs == enfants.end()) return true;
  // (sub-folder, inside a side folder such as Backup)
  std::vector<std::pair<const PoseLue*, bool>> pile;
  for (const auto& e : directs->second) {
    if (e.dossier) pile.emplace_back(&e, false);
  }
  if (pile.empty()) return true;
  std::set<std::string> vus;
  bool session_technique = false;
  while (!pile.empty()) {
    const auto [dossier, marque] = pile.back();
    pile.pop_back();
    // Deposits may name each other as parent; an id seen before is skipped so that the loop ends.
    if (!vus.insert(dossier->id).second) continue;
    // The mark is inherited: a folder below a technical one is technical whatever its name.
    const bool technique = marque || miroir::est_dossier_technique(fs::path(dossier->nom));
    if (a_une_session(enfants, dossier->id)) {
      if (!technique) return true;
      session_technique = true;
    }
    if (const auto it = enfants.find(dossier->id); it != enfants.end()) {
      for (const auto& e : it->second) {
        if (e.dossier) pile.emplace_back(&e, technique);
      }
    }
  }
  return !session_technique;
}

Resultat<void> poser(Appli& app, const fs::path& depot, const PoseLue& pose, const fs::path& destination,
                     const Enfants& enfants, MapRemis& remis) {
  Placement p{app, depot, enfants, remis, std::nullopt};
  auto r = placer(p, pose, destination);
  if (!r) return Erreur(std::move(r.error()));
  return {};
}

Resultat<std::uint64_t> poser_dans_projet(Appli& app, const fs::path& depot, const PoseLue& pose,
                                          const fs::path& destination, const Enfants& enfants, MapRemis& remis,
                                          std::string_view horodatage) {
  Placement p{app, depot, enfants, remis, horodatage};
  return placer(p, pose, destination);
}

// The mark goes before the extension. With "12h", "Kick.wav" becomes "Kick (dépôt 12h).wav". A
// sole leading dot, a final dot or a space after the last dot means no extension: "Mix v1. final"
// becomes "Mix v1. final (dépôt 12h)".
std::string nom_de_depot(std::string_view nom, std::string_view horodatage) {
  const auto point = nom.rfind('.');
  if (point != std::string_view::npos && point != 0 && point + 1 != nom.size() &&
      nom.substr(point + 1).find(' ') == std::string_view::npos) {
    return fmt::format(NOM_MARQUE, nom.substr(0, point), horodatage, nom.substr(point + 1));
  }
  return fmt::format(NOM_MARQUE_SANS_EXTENSION, nom, horodatage);
}

// Scans the destination's folder without descending. Size is compared first, so a digest is
// computed just for files of equal length; a neighbour that cannot be read is passed over.
bool meme_contenu_a_cote(Appli& app, const fs::path& contenu, std::string_view empreinte,
                         const fs::path& destination) {
  std::error_code ec;
  const auto taille = fs::file_size(contenu, ec);
  // Answering false on an unreadable size keeps the deposit, since the caller sends it to the
  // Trash on true.
  if (ec) return false;
  fs::directory_iterator it(destination.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& voisin = it->path();
    if (commun::meme_chemin(voisin, destination)) continue;
    std::error_code e;
    if (!fs::is_regular_file(fs::status(voisin, e)) || e) continue;
    if (fs::file_size(voisin, e) != taille || e) continue;
    const auto d = depot::empreinte_fichier(app, voisin);
    if (d && *d == empreinte) return true;
  }
  return false;
}

// Entries come out in id order, as the map holds them. A missing project is written as null
// because lire_remis rejects an entry without the key.
std::string texte_remis(const MapRemis& remis) {
  auto objet = nlohmann::ordered_json::object();
  for (const auto& [id, r] : remis) {
    nlohmann::ordered_json entree;
    entree["chemin"] = r.chemin;
    entree["projet"] = r.projet ? nlohmann::ordered_json(*r.projet) : nlohmann::ordered_json(nullptr);
    entree["quand"] = r.quand;
    objet[id] = std::move(entree);
  }
  // Invalid UTF-8 is replaced; with the default handler dump would throw.
  return objet.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void ecrire_remis(Appli& app, const fs::path& depot, MapRemis& remis) {
  const std::uint64_t maintenant = commun::maintenant(app);
  // Guards the unsigned subtraction. With a clock at 1,000,000 the limit is 395,200: an entry
  // stamped 395,200 goes and one stamped 395,201 stays.
  const std::uint64_t limite = maintenant > GARDE_REMIS ? maintenant - GARDE_REMIS : 0;
  // The caller's map loses the expired entries too, even when the write fails.
  std::erase_if(remis, [limite](const auto& e) { return e.second.quand <= limite; });
  // The previous record stays when this one cannot be written.
  (void)fichiers::ecrire_atomique(depot / NOM_REMIS, texte_remis(remis));
}

fs::path contenu_de(const fs::path& depot, const PoseLue& pose) { return depot / uuid_de(pose); }

fs::path description_de(const fs::path& depot, const PoseLue& pose) {
  return depot / (std::string(uuid_de(pose)) + std::string(FIN_DESCRIPTION));
}

// The folder and project are taken by value, so they live in the coroutine frame and the reference
// captured below stays valid while the copy runs.
asio::awaitable<void> copier_sons(Appli& app, fs::path dossier, std::string projet) {
  std::optional<studio::SonsCopies> n;
  try {
    n = co_await app.bloquant([&app, &dossier] { return studio::copier_sons_externes(app, dossier); });
  } catch (const std::exception&) {
    // A failed copy says nothing; the project goes up all the same.
  }
  if (n && n->copies + n->au_nuage != 0) {
    const std::string nuage = n->au_nuage != 0 ? fmt::format(SUITE_NUAGE, n->au_nuage) : std::string();
    journal::ecrire(app, fmt::format(LIGNE_SONS, texte_de(dossier), n->copies, nuage));
  }
  // Comes after the copy, so the upload finds the copied sounds already in the folder.
  co_await bibliotheque::monter_le_dossier(app, std::move(projet), std::move(dossier));
}

}  // namespace vrix::depose
