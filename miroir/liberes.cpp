/*
 * Replays the storage pass's journal, one JSON object per line, into the map of projects still
 * freed, and adds the line that takes a project out of it. The replay works on a text and a folder
 * test passed in; projets_liberes gives it the real file and looks at the real disk. Line order
 * decides between a departure and a request: a "redemande" line cancels only the departures above
 * it.
 */
#include "miroir/liberes.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "miroir/faits.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passe_stockage.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::stockage {

namespace {

using json = nlohmann::json;

std::optional<std::string> texte_de(const json& j, const char* cle) {
  const auto it = j.find(cle);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::map<std::string, fs::path> liberes_du_texte(std::string_view texte,
                                                const std::function<bool(const fs::path&)>& en_quarantaine) {
  struct Depart {
    fs::path de;
    std::string vers;
  };
  std::map<std::string, Depart> derniers;
  std::set<std::string> effaces;
  while (!texte.empty()) {
    const auto fin = texte.find('\n');
    const std::string_view ligne = texte.substr(0, fin);
    texte = fin == std::string_view::npos ? std::string_view{} : texte.substr(fin + 1);
    // Exceptions are off: a broken or cut line gives a discarded value, which is not an object, so
    // it is skipped and the reading goes on.
    const auto j = json::parse(ligne, nullptr, false);
    if (!j.is_object()) continue;
    if (auto efface = texte_de(j, "efface")) {
      effaces.insert(std::move(*efface));
      continue;
    }
    auto projet = texte_de(j, "projet");
    if (!projet) continue;
    if (j.contains("redemande")) {
      derniers.erase(*projet);
      continue;
    }
    auto vers = texte_de(j, "vers");
    if (!vers) continue;
    // The last departure replaces the earlier ones even if its own move failed: after /q/5-e then
    // /q/7-f for one project, only /q/7-f is tested below.
    derniers.insert_or_assign(std::move(*projet), Depart{fs::path(texte_de(j, "de").value_or("")), std::move(*vers)});
  }
  std::map<std::string, fs::path> liberes;
  for (auto& [projet, depart] : derniers) {
    // Deletion lines name a quarantine folder and no project, so they are matched once the whole
    // text is read.
    if (effaces.contains(depart.vers) || en_quarantaine(fs::path(depart.vers))) liberes.emplace(projet, std::move(depart.de));
  }
  return liberes;
}

std::map<std::string, fs::path> projets_liberes(Appli& app) {
  const auto journal_q = fichiers::chemin(app, NOM_JOURNAL_QUARANTAINE);
  if (!journal_q) return {};
  const std::string texte = fichiers::lire_tout(*journal_q).value_or("");
  return liberes_du_texte(texte, [](const fs::path& vers) {
    std::error_code ec;
    // Links are not followed, so a link to a folder does not count; with the error code, a missing
    // folder gives false instead of throwing.
    return fs::is_directory(fs::symlink_status(vers, ec));
  });
}

Resultat<void> redemander(Appli& app, std::string_view projet, std::string_view comment) {
  const auto journal_q = fichiers::chemin(app, NOM_JOURNAL_QUARANTAINE);
  if (!journal_q) return Erreur("pas de dossier de données");
  const json ligne{{"projet", projet}, {"quand", commun::maintenant(app)}, {"redemande", comment}};
  // Invalid UTF-8 becomes a replacement character here; the strict default would throw.
  if (!miroir::ajouter_au_registre(*journal_q, ligne.dump(-1, ' ', false, json::error_handler_t::replace) + "\n")) {
    return Erreur(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

void dire_laisses(Appli& app, std::string_view passe, const std::vector<std::string>& projets) {
  if (projets.empty()) return;
  journal::ecrire(app, fmt::format("{} : {} projet(s) libéré(s) par la règle de place, laissé(s) en ligne jusqu'à ce "
                                   "qu'on les redemande : {}",
                                   passe, projets.size(), fmt::join(projets, ", ")));
}

}  // namespace vrix::stockage
