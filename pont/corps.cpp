/*
 * Turns a request body into a project and a title, ignoring fields of the wrong type unless the
 * project is required, and asks the desktop for a folder on a blocking thread.
 */
#include "pont/corps.hpp"

#include <nlohmann/json.hpp>

#include "base/adresses.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"

namespace vrix::pont {

Resultat<CorpsLu> lire_corps(std::string_view corps, bool projet_requis) {
  // Without exceptions, bad JSON gives a discarded value. Empty text would be discarded too, hence
  // the explicit object.
  auto json = corps.empty() ? nlohmann::json::object() : nlohmann::json::parse(corps, nullptr, false);
  if (json.is_discarded()) return std::unexpected(std::string(TEXTE_CORPS_ILLISIBLE));
  CorpsLu lu;
  if (json.is_object()) {
    if (auto it = json.find("projet"); it != json.end() && it->is_string() && texte::est_uuid(it->get<std::string>())) {
      lu.projet = it->get<std::string>();
    }
    if (auto it = json.find("titre"); it != json.end() && it->is_string()) {
      // Counts characters, not bytes: 200 "é" keep 400 bytes.
      lu.titre = std::string(texte::debut(it->get<std::string>(), 200));
    }
  }
  if (projet_requis && !lu.projet) return std::unexpected(std::string(TEXTE_PROJET_REQUIS));
  return lu;
}

asio::awaitable<std::optional<std::filesystem::path>> choisir_dossier(Appli& app, std::string invite) {
  // By reference: g++ 12 destroys a lambda's owned captures twice inside co_await.
  co_return co_await app.bloquant([&app, &invite]() -> std::optional<std::filesystem::path> {
    auto choix = app.bureau().choisir({.titre = invite, .dossier = true, .plusieurs = false});
    // A picker error, a closed picker and an empty choice all come back as none.
    if (!choix || !*choix || (*choix)->empty()) return std::nullopt;
    const auto& c = (**choix).front();
    if (!c.chemin.empty()) return c.chemin;
    // An address that names no local file is no folder.
    return adresses::chemin_local(c.adresse);
  });
}

}  // namespace vrix::pont
