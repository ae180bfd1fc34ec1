/*
 * Works out which folder name each site project takes in the library, records which folder belongs
 * to which project, and filters names and paths. places first collects the folders and natural
 * titles, then numbers the titles that clash. relier changes the links file under verrou_fichiers,
 * and places Live's information only once that write has succeeded. The filters keep no state.
 */
#include "dossiers/bibliotheque.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/resultat.hpp"
#include "base/texte.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/descente.hpp"
#include "plateforme/corbeille.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::bibliotheque {

namespace {

// Components never hold a NUL, so it keeps keys of different depths apart.
std::string cle(const std::vector<std::string>& place, std::string_view titre) {
  std::string k;
  for (const auto& c : place) {
    k += commun::sans_accents(c);
    k += '\0';
  }
  k += commun::sans_accents(titre);
  return k;
}

Resultat<void> ecrire_lien(Appli& app, std::string_view projet, const std::string& dossier) {
  // The lock spans the read, the change and the write: two threads that both started from the old
  // content would lose one of the links.
  std::lock_guard tenu(verrou_fichiers);
  auto chemin = fichiers::chemin(app, NOM_LIENS);
  if (!chemin) return Erreur("pas de dossier de données");
  auto liens = lire_pour_ecrire(*chemin, NOM_LIENS);
  // An unreadable file ends the call before the write, so its content stays as it was.
  if (!liens) return Erreur(std::move(liens.error()));
  (*liens)[std::string(projet)] = dossier;
  return ecrire_objet(*chemin, *liens);
}

}  // namespace

std::vector<PlaceProjet> places(const rangement::ArbreDuSite& arbre, bool studio) {
  std::vector<PlaceProjet> projets;
  for (const auto& [id, projet] : arbre) {
    auto chemin = miroir::chemin_du_projet(arbre, id);
    if (!chemin) continue;
    projets.push_back({id, descente::nom_local(projet.titre), commun::place_de_projet(*chemin, studio)});
  }
  // Numbers are handed out in this order, which compares ids as text: "10" comes before "2".
  std::ranges::sort(projets, {}, &PlaceProjet::id);

  std::set<std::vector<std::string>> dossiers;
  std::unordered_set<std::string> cles;
  for (const auto& p : projets) {
    // A place {"En cours", "Maquettes"} adds both {"En cours"} and {"En cours", "Maquettes"}.
    for (auto fin = p.place.begin(); fin != p.place.end(); ++fin) dossiers.emplace(p.place.begin(), fin + 1);
    cles.insert(cle(p.place, p.titre));
  }

  std::unordered_set<std::string> notees;
  // The next number to try for a key, so that many equal titles stay linear.
  std::unordered_map<std::string, unsigned> prochain;
  for (auto& p : projets) {
    auto complet = p.place;
    complet.push_back(p.titre);
    // A title that is exactly a folder of the library stays unnumbered, even when two projects
    // share it.
    if (dossiers.contains(complet)) continue;
    const std::string k = cle(p.place, p.titre);
    if (notees.insert(k).second) continue;
    unsigned& n = prochain.try_emplace(k, 2).first->second;
    std::string titre = fmt::format("{} ({})", p.titre, n);
    while (cles.contains(cle(p.place, titre))) titre = fmt::format("{} ({})", p.titre, ++n);
    ++n;
    const std::string pris = cle(p.place, titre);
    cles.insert(pris);
    notees.insert(pris);
    p.titre = std::move(titre);
  }
  return projets;
}

void relier(Appli& app, std::string_view projet, const fs::path& dossier) {
  // Invalid bytes are replaced in the text for the file and the journal only; the path handed on
  // below keeps them.
  const std::string texte = texte::remplacer_invalides(dossier.native());
  if (auto fait = ecrire_lien(app, projet, texte); !fait) {
    journal::ecrire(app, fmt::format("bibliothèque : « {} » pas relié ({})", texte, fait.error()));
    return;
  }
  journal::ecrire(app, fmt::format("bibliothèque : « {} » gardé sur ce Mac", texte));
  ableton::poser_infos_bibliotheque(app, dossier);
}

bool a_ecarter(std::string_view dossier) {
  return commun::chemin_exclu(fs::path(dossier)) || dossier.find("/.Trash/") != std::string_view::npos ||
         dossier.find("/Library/CloudStorage/") != std::string_view::npos ||
         plateforme::dans_la_corbeille(fs::path(dossier));
}

bool set_renommable(std::string_view nom) {
  if (commun::est_variante(fs::path(nom)) || commun::nom_exclu(nom) ||
      nom.find("(plugins à jour)") != std::string_view::npos) {
    return false;
  }
  std::string_view tige = nom;
  // Only the lower-case suffix comes off, so "Song live.ALS" does not end in the plain word and
  // stays renamable.
  if (tige.ends_with(".als")) tige.remove_suffix(4);
  const std::string cle_tige = commun::nom_comparable(texte::rogner(tige));
  const auto morceaux = texte::mots(cle_tige);
  if (morceaux.empty()) return true;
  const auto dernier = morceaux.back();
  return dernier != "live" && dernier != "reel" && dernier != "reels" && dernier != "old";
}

bool est_fichier_finder(std::string_view nom) { return nom == ".DS_Store" || nom == "Icon\r"; }

std::optional<std::pair<std::string, std::string>> lien_de_ligne(const std::map<std::string, std::string>& liens,
                                                                 const nlohmann::json& ligne) {
  if (!ligne.is_object()) return std::nullopt;
  const auto id = ligne.find("id");
  // A numeric id never matches, even when its digits are a key of the map.
  if (id == ligne.end() || !id->is_string()) return std::nullopt;
  const auto lien = liens.find(id->get<std::string>());
  if (lien == liens.end()) return std::nullopt;
  return *lien;
}

std::vector<std::string> sets_du_dossier(const fs::path& dossier) {
  std::vector<std::string> sets;
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  // A folder that cannot be opened gives an empty list; an error on the way ends the list with the
  // names found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string nom = it->path().filename().native();
    if (!nom.starts_with(".") && texte::minuscules(nom).ends_with(".als")) sets.push_back(nom);
  }
  return sets;
}

}  // namespace vrix::bibliotheque
