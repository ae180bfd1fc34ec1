// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/descente.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "base/dates.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"
#include "service/programmes.hpp"
#include "service/verrou.hpp"

namespace vrix::descente {

namespace fs = std::filesystem;

namespace {

// Rebuilds the path from its components without the last one; a path of a single component gives
// an empty path.
fs::path parent(const fs::path& chemin) {
  auto c = commun::composantes(chemin);
  if (!c.empty()) c.pop_back();
  fs::path p;
  for (const auto& x : c) p /= x;
  return p;
}

}  // namespace

// A file that logiciel_du_fichier recognises gets its copy in a Backup folder beside it:
// /p/Beat.als becomes /p/Backup/Beat [2025-03-07 14h05].als. Any other file gets it in the same
// folder: /p/kick.wav becomes /p/kick (VRIX 2025-03-07 14h05).wav. The dot is added only when
// there is an extension, so a bare name gains no trailing dot.
fs::path nom_de_copie(const fs::path& chemin, std::string_view horodatage) {
  const std::string tige = commun::tige(chemin).value_or("");
  const auto ext_brute = commun::extension_brute(chemin);
  const std::string ext = ext_brute ? "." + *ext_brute : std::string();
  if (logiciels::logiciel_du_fichier(chemin)) {
    return parent(chemin) / "Backup" / fmt::format("{} [{}]{}", tige, horodatage, ext);
  }
  return parent(chemin) / fmt::format("{} (VRIX {}){}", tige, horodatage, ext);
}

// Makes one path component out of one site name. A slash would split it in two and a zero byte
// would cut the path short in system calls, so the first becomes a colon and the second is
// dropped.
std::string nom_local(std::string_view nom) {
  std::string sortie;
  sortie.reserve(nom.size());
  for (char c : nom) {
    if (c == '/') {
      sortie += ':';
    } else if (c != '\0') {
      sortie += c;
    }
  }
  const std::string_view rogne = texte::rogner(sortie);
  // Tested after trimming and replacing, so " .. " is caught here while "../" has already become
  // the harmless name "..:".
  if (rogne.empty() || rogne == "." || rogne == "..") return std::string(SANS_NOM);
  return std::string(rogne);
}

// ---- Tree of one site project ----------------------------------------------

namespace {

using json = nlohmann::json;

// Zero is accepted; a negative number, a fraction, a text or a missing key gives none. The signed
// branch serves values that the JSON library holds as signed although they are not negative.
std::optional<std::uint64_t> entier_positif(const json& ligne, std::string_view cle) {
  if (!ligne.is_object()) return std::nullopt;
  const auto it = ligne.find(cle);
  if (it == ligne.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The name is kept as the site gives it; chemin_dans_le_projet makes it fit for the disk later.
struct DossierSite {
  std::optional<std::string> parent;
  std::string nom;
};
using TableDossiers = std::unordered_map<std::string, DossierSite>;

// Climbs from the file's folder to the top, then reverses: a file in B, itself in A, collects B, A
// and returns A, B. CHAINE_MAX ends the climb if the parents form a loop, and an unknown parent
// ends it with the names found so far.
std::vector<std::string> chaine_de(const TableDossiers& table, const json& ligne) {
  std::vector<std::string> chaine;
  std::optional<std::string> courant = dossier::champ_texte(ligne, "folder_id");
  while (courant && chaine.size() < CHAINE_MAX) {
    const auto it = table.find(*courant);
    if (it == table.end()) break;
    chaine.push_back(it->second.nom);
    courant = it->second.parent;
  }
  std::ranges::reverse(chaine);
  return chaine;
}

// A row without id or name gives no file. The current version defaults to 1, and size and hash
// come from the file_versions entry bearing that number; if none does, both keep their initial
// values.
std::optional<FichierSite> fichier_de_ligne(const json& ligne, const std::string& projet, const TableDossiers& table,
                                            const std::unordered_map<std::string, std::string>& noms_disque) {
  auto id = dossier::champ_texte(ligne, "id");
  auto nom = dossier::champ_texte(ligne, "name");
  if (!id || !nom) return std::nullopt;
  FichierSite f;
  f.version = entier_positif(ligne, "current_version").value_or(1);
  if (const auto it = ligne.find("file_versions"); it != ligne.end() && it->is_array()) {
    for (const auto& element : *it) {
      // An entry without a readable version_no compares as different from any number, so it is
      // skipped too.
      if (entier_positif(element, "version_no") != f.version) continue;
      f.taille = entier_positif(element, "size_bytes").value_or(0);
      f.empreinte = dossier::champ_texte(element, "contenu_sha256").value_or("");
      break;
    }
  }
  f.dossiers = chaine_de(table, ligne);
  // The disk name only when both names are sound files: it keeps the
  // extension the program that made the file expects.
  const auto disque = noms_disque.find(*id);
  if (disque != noms_disque.end() && importation::a_extension_audio(fs::path(*nom)) &&
      importation::a_extension_audio(fs::path(disque->second))) {
    f.nom = disque->second;
  } else {
    f.nom = std::move(*nom);
  }
  // Moved only here because the lookup in noms_disque above still reads it.
  f.id = std::move(*id);
  f.projet = projet;
  return f;
}

constexpr std::string_view COLONNES_FICHIERS =
    "id,name,folder_id,current_version,file_versions(version_no,size_bytes,contenu_sha256)";

}  // namespace

// An absent list reads the whole project, whereas an empty list still sets a filter. The project
// id and the list are taken by value so that they live in the coroutine's frame; app and acces are
// references and must outlive the wait.
asio::awaitable<Resultat<std::vector<FichierSite>>> lire_projet_du_site(
    Appli& app, const dossier::AccesDossiers& acces, std::string projet,
    std::optional<std::vector<std::string>> fichiers) {
  std::optional<std::pair<std::string, std::string>> filtre;
  if (fichiers) filtre.emplace("id", rest::liste_in(*fichiers));
  co_return co_await lire_projet_du_site_pages(app, acces, std::move(projet), std::move(filtre));
}

// Reads folders, then disk names, then files, because fichier_de_ligne needs the first two tables
// to complete each row. An error in any read ends the whole call, so a caller never gets a partial
// list.
asio::awaitable<Resultat<std::vector<FichierSite>>> lire_projet_du_site_pages(
    Appli& app, const dossier::AccesDossiers& acces, std::string projet,
    std::optional<std::pair<std::string, std::string>> filtre) {
  const std::string du_projet = "eq." + projet;

  // The filter is not applied here: it is meant for the files table, and the chains need every
  // folder of the project.
  rest::Parametres p_dossiers = {{"select", "id,parent_id,name"}, {"project_id", du_projet}};
  auto lignes_dossiers = co_await dossier::lire_pages(app, acces, "file_folders", std::move(p_dossiers));
  if (!lignes_dossiers) co_return Erreur(std::move(lignes_dossiers.error()));
  TableDossiers table;
  table.reserve(lignes_dossiers->size());
  for (const auto& l : *lignes_dossiers) {
    auto id = dossier::champ_texte(l, "id");
    auto nom = dossier::champ_texte(l, "name");
    if (id && nom) {
      table.try_emplace(std::move(*id), DossierSite{dossier::champ_texte(l, "parent_id"), std::move(*nom)});
    }
  }

  rest::Parametres p_disque = {{"select", "id,nom_disque"}, {"project_id", du_projet}, {"nom_disque", "not.is.null"}};
  // Copied, not moved, since each page request below uses the filter again.
  if (filtre) p_disque.push_back(*filtre);
  auto lignes_disque = co_await dossier::lire_pages(app, acces, "files", std::move(p_disque));
  if (!lignes_disque) co_return Erreur(std::move(lignes_disque.error()));
  std::unordered_map<std::string, std::string> noms_disque;
  noms_disque.reserve(lignes_disque->size());
  for (const auto& l : *lignes_disque) {
    auto id = dossier::champ_texte(l, "id");
    auto nom = dossier::champ_texte(l, "nom_disque");
    if (id && nom) noms_disque.try_emplace(std::move(*id), std::move(*nom));
  }

  std::vector<FichierSite> fichiers;
  // Counts rows received, not files kept: a row refused by fichier_de_ligne still takes a place in
  // the server's offset.
  std::size_t lus = 0;
  for (;;) {
    // Built anew on each turn because the call consumes it. The fixed order by id keeps pages
    // consistent; without it, successive offsets could repeat or miss rows.
    rest::Parametres p = {{"select", std::string(COLONNES_FICHIERS)},
                          {"project_id", du_projet},
                          {"deleted_at", "is.null"},
                          {"order", "id"},
                          {"limit", std::to_string(rest::TAILLE_PAGE)},
                          {"offset", std::to_string(lus)}};
    if (filtre) p.push_back(*filtre);
    auto page = co_await dossier::get_avec_reprise(app, acces, "files", std::move(p));
    if (!page) co_return Erreur(std::move(page.error()));
    for (const auto& l : *page) {
      if (auto f = fichier_de_ligne(l, projet, table, noms_disque)) fichiers.push_back(std::move(*f));
    }
    lus += page->size();
    // A short page is the last. When the total is an exact multiple of the page size, one more
    // request returns an empty page and ends the loop.
    if (page->size() < rest::TAILLE_PAGE) break;
  }
  co_return fichiers;
}

// ---- Download plan ----------------------------------------------------------

namespace {

// The path where a site file lives under its project folder: every site name
// through `nom_local`, so nothing can climb out of the folder.
fs::path chemin_dans_le_projet(const fs::path& dossier, const FichierSite& f) {
  // Slashes in a folder name become colons, but those in the file name separate subfolders: folder
  // Samples with name Kicks/a.wav gives Samples/Kicks/a.wav. Each part passes through nom_local on
  // its own, so ../x.wav gives "sans nom/x.wav".
  fs::path chemin = dossier;
  for (const auto& n : f.dossiers) chemin /= nom_local(n);
  const std::string_view nom = f.nom;
  const auto dernier = nom.rfind('/');
  if (dernier == std::string_view::npos) return chemin / nom_local(nom);
  const std::string_view avant = nom.substr(0, dernier);
  std::size_t i = 0;
  for (;;) {
    const auto fin = avant.find('/', i);
    chemin /= nom_local(avant.substr(i, fin == std::string_view::npos ? std::string_view::npos : fin - i));
    if (fin == std::string_view::npos) break;
    i = fin + 1;
  }
  const std::string_view apres = nom.substr(dernier + 1);
  // A name ending in a slash leaves nothing after it, so the whole name is used: "a/" gives the
  // file "a:" inside folder a.
  return chemin / nom_local(apres.empty() ? nom : apres);
}

}  // namespace

// Decides without changing the disk: existence, records and file states come from the arguments,
// apart from the emptiness test of registered folders. A project left without an entry in
// dossier_de has its files skipped in step 7.
PlanDescente planifier(const fs::path& racine, const std::vector<ProjetDescente>& projets,
                       const std::vector<FichierSite>& fichiers,
                       const std::map<std::string, std::string>& projets_du_registre,
                       const std::function<bool(const fs::path&)>& existe, const ContextePlan& contexte) {
  PlanDescente plan;

  // 1. Projects whose registered folder exists outside the root stay there.
  // 2. Every registered folder under the root is taken; existing ones are
  //    ranked to give each project its folder.
  std::unordered_set<std::string> ailleurs;
  std::unordered_set<std::string> pris;
  std::vector<std::pair<const std::string*, const std::string*>> existants;
  std::unordered_map<std::string, const std::string*> premier_manquant;
  for (const auto& [chemin, projet] : projets_du_registre) {
    const fs::path c(chemin);
    const bool present = existe(c);
    if (!commun::commence_par(c, racine)) {
      if (present) ailleurs.insert(projet);
      // A missing folder outside the root leaves no trace, so its project can still receive a new
      // one in step 5.
      continue;
    }
    // Missing folders are reserved as well, so that no new project is given a place that another
    // one may be restored to.
    pris.insert(commun::chemin_texte(c));
    if (present) {
      existants.emplace_back(&chemin, &projet);
    } else {
      // The registry map is sorted by path, so the first missing folder kept is the lowest path.
      premier_manquant.try_emplace(projet, &chemin);
    }
  }
  std::vector<std::tuple<bool, const std::string*, const std::string*>> rangs;
  rangs.reserve(existants.size());
  for (const auto& [chemin, projet] : existants) {
    if (!ailleurs.contains(*projet)) rangs.emplace_back(commun::dossier_vide(*chemin), chemin, projet);
  }
  // Compares the texts behind the pointers, as addresses would give an arbitrary order. False
  // sorts before true, so a folder with content wins over an empty one, then the lowest path wins.
  std::ranges::sort(rangs, [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), *std::get<1>(a), *std::get<2>(a)) <
           std::tie(std::get<0>(b), *std::get<1>(b), *std::get<2>(b));
  });
  std::unordered_map<std::string, fs::path> dossier_de;
  for (const auto& [vide, chemin, projet] : rangs) dossier_de.try_emplace(*projet, *chemin);
  // Comes after the existing folders: try_emplace then leaves a project that already has one
  // untouched.
  for (const auto& [projet, chemin] : premier_manquant) {
    // A registered folder deleted on this Mac is made again at its place.
    if (!ailleurs.contains(projet)) dossier_de.try_emplace(projet, *chemin);
  }

  // 3 and 4. Projects with files, and those with a file already on this Mac.
  std::unordered_set<std::string> avec_fichiers;
  std::unordered_set<std::string> deja_presents;
  for (const auto& f : fichiers) {
    avec_fichiers.insert(f.projet);
    if (contexte.presents.contains(f.id)) deja_presents.insert(f.projet);
  }

  // 5. A new folder for each project that has none, under its site folder.
  for (const auto& p : projets) {
    // A project with a file already on this Mac but no registered folder gets no new one, since
    // its files have been placed elsewhere.
    if (dossier_de.contains(p.id) || ailleurs.contains(p.id) || !avec_fichiers.contains(p.id) ||
        deja_presents.contains(p.id)) {
      continue;
    }
    const fs::path parent = racine / (p.dossier ? nom_local(*p.dossier) : std::string(SUR_VRIX));
    const std::string titre = nom_local(p.titre);
    fs::path candidat = parent / titre;
    // If Beat is taken, tries Beat (2), then Beat (3). The chosen path joins the set at once, so
    // two projects with the same title and site folder in one plan end up apart.
    for (std::uint64_t n = 2; pris.contains(commun::chemin_texte(candidat)); ++n) {
      candidat = parent / fmt::format("{} ({})", titre, n);
    }
    pris.insert(commun::chemin_texte(candidat));
    dossier_de.emplace(p.id, candidat);
    plan.nouveaux.push_back({candidat, p.id});
  }

  // 6. Folders of listed projects that are not on disk.
  std::unordered_set<std::string> vus;
  for (const auto& p : projets) {
    const auto it = dossier_de.find(p.id);
    // An id listed twice has its folder considered once.
    if (it == dossier_de.end() || !vus.insert(p.id).second) continue;
    if (!existe(it->second)) plan.dossiers.push_back(it->second);
  }

  // 7. Files.
  for (const auto& f : fichiers) {
    const auto it = dossier_de.find(f.projet);
    if (it == dossier_de.end()) continue;
    fs::path chemin = chemin_dans_le_projet(it->second, f);
    const bool present = existe(chemin);
    if (!present) {
      // Kept elsewhere by the user: not brought down a second time.
      if (!contexte.presents.contains(f.id)) plan.manquants.push_back({f.id, std::move(chemin), f.taille});
      continue;
    }
    // Only a copy recorded as this site file and older than the site is touched.
    const auto fiche = contexte.fiche_de ? contexte.fiche_de(chemin) : std::nullopt;
    // With version 2 recorded, version 3 on the site goes on and version 2 stops here. A file
    // without a record, or recorded under another id, is left alone.
    if (!fiche || fiche->fichier != f.id || fiche->version >= f.version) continue;
    const auto etat = contexte.etat_de ? contexte.etat_de(chemin) : std::nullopt;
    // Same size and time as recorded means the file was not touched since, so it may be replaced.
    // Otherwise, or when its state is unknown, the site version is planned under a copy name and
    // the local file stays.
    if (etat && etat->taille == fiche->taille && etat->modifie == fiche->modifie) {
      plan.a_remplacer.push_back({f.id, std::move(chemin), f.taille, fiche});
    } else {
      plan.en_conflit.push_back({f.id, nom_de_copie(chemin, contexte.horodatage), f.taille});
    }
  }
  return plan;
}

// ---- Small operations of the pass ---------------------------------------------

std::string horodatage(Appli& app) {
  using namespace std::chrono;
  const auto maintenant = floor<seconds>(app.horloge().maintenant()).time_since_epoch();
  // The offset is added before the split into day and hour: 23:30 with an offset of one hour falls
  // at 00:30 the next day. When it is unknown, the clock's time is used unshifted.
  const auto decalage = verrou::decalage_local(app).value_or(seconds(0));
  return date::jour_et_heure(date::civile((maintenant + decalage).count()));
}

// Follows links, so the size and time are those of the target. On failure errno is saved first,
// before the formatting calls can change it.
Resultat<EtatSurDisque> etat_sur_disque(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) {
    const std::error_code erreur(errno, std::generic_category());
    return Erreur(fmt::format("{} : {}", commun::chemin_texte(chemin), erreur.message()));
  }
  using namespace std::chrono;
  EtatSurDisque e;
  e.taille = static_cast<std::uint64_t>(s.st_size);
  // Converting to the system clock's own unit may cut off nanoseconds; a time compared with this
  // one by equality must be cut the same way.
  e.modifie = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(s.st_mtim.tv_sec) + nanoseconds(s.st_mtim.tv_nsec)));
  return e;
}

// An unknown or absent folder is no reason to refuse the project: dossier stays empty and
// planifier then uses SUR_VRIX as its parent folder.
std::optional<ProjetDescente> projet_de_ligne(const nlohmann::json& ligne, const NomsDeDossiers& dossiers) {
  auto id = dossier::champ_texte(ligne, "id");
  auto titre = dossier::champ_texte(ligne, "title");
  if (!id || !titre) return std::nullopt;
  ProjetDescente p{std::move(*id), std::move(*titre), std::nullopt};
  if (const auto dossier = dossier::champ_texte(ligne, "folder_id")) {
    if (const auto it = dossiers.find(*dossier); it != dossiers.end()) p.dossier = it->second;
  }
  return p;
}

// Keeps the order of the rows, which matters to planifier: of two new projects wanting the same
// folder, the first gets the plain title.
std::vector<ProjetDescente> projets_du_site(const rest::Lignes& lignes, const NomsDeDossiers& dossiers) {
  std::vector<ProjetDescente> projets;
  projets.reserve(lignes.size());
  for (const auto& l : lignes) {
    if (auto p = projet_de_ligne(l, dossiers)) projets.push_back(std::move(*p));
  }
  return projets;
}

asio::awaitable<Resultat<rest::Lignes>> lire_table(Appli& app, const dossier::AccesDossiers& acces, std::string table,
                                                   rest::Parametres parametres) {
  co_return co_await dossier::lire_pages(app, acces, std::move(table), std::move(parametres));
}

std::optional<std::string> noter_refus(Refus& refus, std::string_view nom, std::string_view raison) {
  // Stops at the largest value instead of wrapping to zero, which would make the limit below look
  // unreached again.
  if (refus.nombre < std::numeric_limits<std::uint32_t>::max()) ++refus.nombre;
  refus.textes.push_back(fmt::format("« {} » ({})", nom, raison));
  // Gives nothing below REFUS_MAX; the refusal that reaches it, and each later one, returns its
  // own reason.
  if (refus.nombre < REFUS_MAX) return std::nullopt;
  return std::string(raison);
}

}  // namespace vrix::descente
