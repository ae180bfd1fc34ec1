// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/studio_tache.hpp"

#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activites/studio_passe.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"
#include "service/studio.hpp"

namespace vrix::studio {

// Collects the ids of the studio's own folders in a set, then looks up the folder of each filed,
// undeleted project in it. With folders {f1} and projects A in f1 and B in f2, only B gets an
// alert line. If the access or either read fails, its text is returned before any project is
// judged.
asio::awaitable<std::optional<std::string>> controle_dossiers(Appli& app) {
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return std::move(acces.error());
  const std::string org = app.reglages().organisation_studio;

  // Named first: g++ 12 rejects braced lists of literals inside a co_await.
  rest::Parametres p_dossiers = {{"select", "id"}, {"org_id", "eq." + org}};
  auto dossiers = co_await miroir::lire_pages(app, *acces, "project_folders", std::move(p_dossiers));
  if (!dossiers) co_return std::move(dossiers.error());
  std::set<std::string> du_studio;
  for (const auto& l : *dossiers)
    if (l.is_object() && l.contains("id") && l["id"].is_string()) du_studio.insert(l["id"].get<std::string>());

  rest::Parametres p_projets = {
      {"select", "title,folder_id"}, {"org_id", "eq." + org}, {"deleted_at", "is.null"}, {"folder_id", "not.is.null"}};
  auto projets = co_await miroir::lire_pages(app, *acces, "projects", std::move(p_projets));
  if (!projets) co_return std::move(projets.error());

  std::vector<std::pair<std::string, std::string>> dehors;
  for (const auto& l : *projets) {
    if (!l.is_object()) continue;
    // On a const json, operator[] with an absent key is undefined behaviour, so contains must come
    // first.
    const auto titre = l.contains("title") && l["title"].is_string() ? l["title"].get<std::string>() : std::string("?");
    if (!l.contains("folder_id") || !l["folder_id"].is_string()) continue;
    auto dossier = l["folder_id"].get<std::string>();
    if (!du_studio.contains(dossier)) dehors.emplace_back(titre, std::move(dossier));
  }
  for (const auto& [titre, dossier] : dehors) journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ALERTE), titre, dossier));
  if (dehors.empty()) journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_CONTROLE), projets->size()));
  co_return std::nullopt;
}

asio::awaitable<void> boucle(Appli& app) {
  // Read again at every round, so a settings file added, removed or switched off takes effect at
  // the next one. The lambda is a named local because a coroutine lambda's captures live in the
  // lambda object, which must outlast the await.
  const auto config = [&app]() -> asio::awaitable<std::optional<Config>> {
    co_return co_await app.bloquant([&app] { return lire_config(app); });
  };
  co_await app.horloge().attendre(ATTENTE_CONTROLE);
  // A settings file that is present is enough for the control; the passes below also need `actif`.
  if (co_await config()) {
    if (auto echec = co_await controle_dossiers(app))
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_CONTROLE_IMPOSSIBLE), *echec));
  }
  co_await app.horloge().attendre(ATTENTE_PREMIERE_PASSE);
  for (;;) {
    // One round that throws must not end the studio's schedule.
    try {
      const auto c = co_await config();
      if (c && c->actif) {
        if (auto pause = co_await passage_complet(app))
          journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_PAUSE_PASSE), *pause));
      }
    } catch (...) {
      app.panique("studio::boucle", std::current_exception());
    }
    // Counted from the end of a round, thrown or not: a pass of 4 minutes puts the starts 14
    // minutes apart. It stands after the handler because co_await is not allowed inside one.
    co_await app.horloge().attendre(PERIODE_PASSE);
  }
}

}  // namespace vrix::studio
