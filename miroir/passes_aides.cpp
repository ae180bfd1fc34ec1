/*
 * Answers whether a local file is already recorded as sent, ties progress lines to site projects,
 * and picks the next usable entry from a list. A file counts as held when its path is a key of the
 * index and both its size and its modification time match the recorded pair, so a changed file
 * counts as new again. Paths are turned into keys through the registry's key functions before
 * lookups, as the maps use those same keys. The list pickers shrink the caller's span, so a
 * repeated call resumes after the last result.
 */
#include "miroir/passes_aides.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/echecs.hpp"
#include "plateforme/nuage.hpp"

namespace vrix::miroir {

namespace {

using json = nlohmann::json;

// Both halves of the pair must match: with {10, 100} recorded, a file of 10 bytes dated 101 is not
// held.
bool tient(const IndexDesFaits& index, std::string_view cle, std::uint64_t taille, std::uint64_t modifie) {
  auto it = index.find(cle);
  return it != index.end() && it->second == std::pair{taille, modifie};
}

// `tient` on the key of a path's text (`registre::cle_du_texte`), which is
// the text itself when it is valid UTF-8: no copy is made then.
bool tient_chemin(const IndexDesFaits& index, std::string_view chemin, std::uint64_t taille, std::uint64_t modifie) {
  if (texte::utf8_valide(chemin)) return tient(index, chemin, taille, modifie);
  return tient(index, registre::cle_du_texte(chemin), taille, modifie);
}

// A date before 1970 becomes 0, because casting a negative count to unsigned would give a huge
// number. Fractions of a second are dropped.
std::uint64_t secondes(const struct stat& s) {
  return s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
}

// The project folder of a file found under a followed root: the root and the
// first two components below it (place and project).
std::optional<fs::path> dossier_sous_racine(const std::vector<fs::path>& racines, const fs::path& chemin) {
  // The first root in list order that contains the path decides, so order matters when roots are
  // nested. Under `/m/Musique`, the file `/m/Musique/En cours/Beat/Stems/s.wav` gives
  // `/m/Musique/En cours/Beat`; a shallower path stops at its own last component.
  for (const auto& racine : racines) {
    if (!commun::chemin_sous(racine, chemin)) continue;
    const auto r = commun::composantes(racine).size();
    const auto c = commun::composantes(chemin);
    fs::path dossier = racine;
    for (std::size_t i = r; i < c.size() && i < r + 2; ++i) dossier /= c[i];
    return dossier;
  }
  return std::nullopt;
}

// A member of a row when the row is an object and the member a string.
std::optional<std::string> texte_du_membre(const json& ligne, const std::string& cle) {
  if (!ligne.is_object()) return std::nullopt;
  const auto& objet = ligne.get_ref<const json::object_t&>();
  auto it = objet.find(cle);
  if (it == objet.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

}  // namespace

std::vector<ResumeDeFichier> resume_des_fichiers(std::span<const FichierLocal> fichiers, const IndexDesFaits& faits) {
  std::vector<ResumeDeFichier> sortie;
  sortie.reserve(fichiers.size());
  for (const auto& f : fichiers) {
    sortie.push_back({cle_de_projet(f), f.taille,
                      tient_chemin(faits, f.chemin, f.taille, f.modifie)});
  }
  return sortie;
}

void relier_attentes_au_site(Partage<TableMontee>& table, const fs::path& racine,
                             const std::map<std::string, std::string>& projets,
                             const std::vector<commun::Entree>& site,
                             const std::map<std::string, std::size_t>& homonymes) {
  // Scans the whole site list for an id; it runs only for untied lines that have a registered
  // project.
  auto sur_le_site = [&](const std::string& id) {
    return std::ranges::any_of(site, [&](const commun::Entree& e) { return e.first == id; });
  };
  table.avec([&](TableMontee& t) {
    for (auto& [cle, ligne] : t.lignes) {
      // A line that already has a project keeps it, so calling this again leaves earlier ties
      // alone.
      if (ligne.projet) continue;
      // The key splits at its first slash: `C/D/Profond` gives place `C` and name `D/Profond`.
      // Without a slash there is no place, and the line is left as it is.
      const std::size_t barre = cle.find('/');
      if (barre == std::string::npos) continue;
      const std::string place = cle.substr(0, barre);
      const std::string nom = cle.substr(barre + 1);
      std::optional<std::string> id;
      const auto enregistre = projets.find(registre::cle_du_chemin(racine / place / nom));
      // A registered id that the site no longer lists is not used; the line then gets a second
      // chance through its title.
      if (enregistre != projets.end() && sur_le_site(enregistre->second)) {
        id = enregistre->second;
      } else {
        const std::string titre(texte::rogner(nom));
        const auto n = homonymes.find(commun::nom_comparable(nom));
        const bool homonyme = n != homonymes.end() && n->second >= 2;
        // With two folders named `Démo`, the one in `En cours` is sought as `Démo (En cours)`. A
        // name missing from `homonymes` counts as single.
        if (auto trouve = commun::trouver_par_nom(homonyme ? fmt::format("{} ({})", titre, place) : titre, site)) {
          id = trouve->first;
        }
      }
      if (!id) continue;
      // Only lines tied in this call enter `changees`, so it tells which ones differ from before.
      ligne.projet = std::move(id);
      t.changees.insert(cle);
    }
  });
}

std::map<std::string, std::optional<std::string>> dossier_site_par_projet(const nlohmann::json& lignes) {
  std::map<std::string, std::optional<std::string>> sortie;
  if (!lignes.is_array()) return sortie;
  for (const json& ligne : lignes.get_ref<const json::array_t&>()) {
    auto id = texte_du_membre(ligne, "id");
    // The assignment replaces even a known folder: `d6` followed by a row whose `folder_id` is
    // `false` ends as none.
    if (id) sortie.insert_or_assign(std::move(*id), texte_du_membre(ligne, "folder_id"));
  }
  return sortie;
}

std::optional<commun::Entree> projet_id_titre(const nlohmann::json& ligne) {
  auto id = texte_du_membre(ligne, "id");
  auto titre = texte_du_membre(ligne, "title");
  if (!id || !titre) return std::nullopt;
  return commun::Entree{std::move(*id), std::move(*titre)};
}

bool reste_a_monter(const IndexDesFaits& faits, const IndexDesFaits& registre, std::string_view chemin,
                    std::uint64_t taille, std::uint64_t modifie) {
  // Either index is enough to hold the file, so a stale entry in one cannot hide a current entry
  // in the other.
  return !tient_chemin(faits, chemin, taille, modifie) && !tient_chemin(registre, chemin, taille, modifie);
}

std::optional<std::pair<std::string, std::string>> raison_du_manque(plateforme::Nuage& nuage,
                                                                    const IndexDesFaits& faits,
                                                                    const std::map<std::string, registre::Fiche>& fichiers,
                                                                    const fs::path& chemin) {
  struct stat s{};
  // `stat` follows links, so the size and date are those of the target; a dangling link counts as
  // gone.
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  const auto taille = static_cast<std::uint64_t>(s.st_size);
  const auto modifie = secondes(s);
  std::string cle = registre::cle_du_chemin(chemin);
  if (tient(faits, cle, taille, modifie)) return std::nullopt;
  if (auto it = fichiers.find(cle); it != fichiers.end() && it->second.taille == taille && it->second.modifie == modifie) {
    return std::nullopt;
  }
  // The cloud is asked only after both records have missed, so a placeholder already recorded at
  // this size and time gives no reason.
  return std::pair{std::move(cle), std::string(nuage.sans_donnees(chemin) ? RAISON_DANS_LE_NUAGE : RAISON_PAS_MONTE)};
}

bool peut_rendre(const live::EtatLive& live, const std::map<std::string, std::string>& projets,
                 const std::vector<fs::path>& racines, plateforme::Nuage& nuage, const fs::path& chemin) {
  using Genre = live::EtatLive::Genre;
  // An unknown state refuses every file, since the open project cannot be compared with the
  // file's.
  if (live.genre == Genre::Inconnu) return false;
  if (live.genre == Genre::Ouvert) {
    std::optional<fs::path> dossier;
    // The registered projects are asked first, and the followed roots only if none contains the
    // file. When neither gives a folder, an open set does not block the file.
    if (auto projet = projet_contenant(projets, chemin)) {
      dossier = std::move(projet->first);
    } else {
      dossier = dossier_sous_racine(racines, chemin);
    }
    if (dossier && commun::est_dans(live.chemin, *dossier)) return false;
  }
  struct stat s{};
  // `lstat` reads the link itself, so a link whose target is missing can still pass. It comes
  // first, so the cloud is not asked about a path that does not exist.
  return ::lstat(chemin.c_str(), &s) == 0 && !nuage.sans_donnees(chemin);
}

std::vector<std::pair<fs::path, std::string>> dossiers_enregistres_sous(const std::map<std::string, std::string>& projets,
                                                                        const fs::path& racine) {
  std::vector<std::pair<fs::path, std::string>> sortie;
  for (const auto& [dossier, id] : projets) {
    const fs::path d(dossier);
    std::error_code ec;
    // The prefix test comes first and spares a disk access for folders elsewhere. With `ec`, a
    // folder whose status cannot be read is left out instead of throwing.
    if (commun::commence_par(d, racine) && fs::is_directory(d, ec)) sortie.emplace_back(d, id);
  }
  return sortie;
}

std::optional<fs::path> premier_dedans(std::span<const fs::path>& reste, const fs::path& dossier) {
  while (!reste.empty()) {
    // The reference points into the caller's array, not into the span, so it stays valid after
    // `reste` shrinks on the next line.
    const fs::path& candidat = reste.front();
    reste = reste.subspan(1);
    if (!commun::meme_chemin(candidat, dossier) && commun::commence_par(candidat, dossier)) return candidat;
  }
  return std::nullopt;
}

std::optional<std::tuple<fs::path, std::uint64_t, std::string>> avec_identifiant(
    std::span<const std::pair<fs::path, std::uint64_t>>& reste, const std::unordered_map<std::string, std::string>& ids) {
  while (!reste.empty()) {
    // The bindings refer to the caller's array too, so advancing `reste` before using them is
    // sound. The entry leaves `reste` whether or not its key is found.
    const auto& [chemin, nombre] = reste.front();
    reste = reste.subspan(1);
    if (auto it = ids.find(registre::cle_du_chemin(chemin)); it != ids.end()) {
      return std::tuple{chemin, nombre, it->second};
    }
  }
  return std::nullopt;
}

}  // namespace vrix::miroir
