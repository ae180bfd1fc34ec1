/*
 * Runs the panel's activity commands as coroutines. A handler reads its arguments from the
 * context, awaits the activity service, then hands the service's error on as its answer or encodes
 * the value as JSON. Recording and forgetting a folder are plain blocking calls, so they go
 * through the application's `bloquant` and the coroutine waits for their result. No state is kept
 * here between two commands.
 */
#include "app/commandes_activites.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "activites/arbre.hpp"
#include "activites/descente_projet.hpp"
#include "activites/dossiers_suivis.hpp"
#include "activites/montee_projet.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "pont/corps.hpp"
#include "service/activites.hpp"
#include "service/journal.hpp"
#include "service/raison.hpp"

// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrix::main {

namespace fs = std::filesystem;

asio::awaitable<Resultat<Valeur>> activites(Contexte& c) {
  auto membres = co_await activite::lister(c.app);
  if (!membres) co_return Erreur(std::move(membres.error()));
  Valeur liste = Valeur::array();
  for (const auto& m : *membres) liste.push_back(Valeur(activite::en_json(m)));
  co_return liste;
}

asio::awaitable<Resultat<Valeur>> activite_choisir(Contexte& c) {
  Appli& app = c.app;
  const std::string org = c.arguments.texte("org");
  const std::optional<fs::path> choix = co_await pont::choisir_dossier(app, std::string(activite::INVITE_DOSSIER));
  // Leaves before the service is called: a cancelled picker is a success with null, and nothing is
  // recorded.
  if (!choix) co_return Valeur(nullptr);
  const fs::path& dossier = *choix;
  // References only: g++ 12 may free a copied capture twice across the await.
  auto retenu = co_await app.bloquant([&app, &org, &dossier] { return activite::choisir_dossier(app, org, dossier); });
  if (!retenu) co_return Erreur(std::move(retenu.error()));
  // A native path is bytes and need not be UTF-8, while the JSON answer must be, so invalid bytes
  // are replaced and the text can differ from the real path.
  co_return Valeur(texte::remplacer_invalides(dossier.native()));
}

asio::awaitable<Resultat<Valeur>> activite_oublier(Contexte& c) {
  Appli& app = c.app;
  const std::string org = c.arguments.texte("org");
  // The captured references stay valid because `org` lives in this coroutine's frame, which waits
  // for the work to end.
  auto oublie = co_await app.bloquant([&app, &org] { return activite::oublier(app, org); });
  if (!oublie) co_return Erreur(std::move(oublie.error()));
  co_return Valeur(nullptr);
}

asio::awaitable<Resultat<Valeur>> activite_arbre(Contexte& c) {
  auto a = co_await activite::arbre(c.app, c.arguments.texte("org"), c.arguments.texte_facultatif("recherche"),
                                    std::nullopt);
  if (!a) co_return Erreur(std::move(a.error()));
  co_return Valeur(activite::en_json(*a));
}

asio::awaitable<Resultat<Valeur>> activite_descendre(Contexte& c) {
  auto bilan = co_await activite::descendre_projet(c.app, c.arguments.texte("org"), c.arguments.texte("projet"));
  if (!bilan) co_return Erreur(std::move(bilan.error()));
  co_return Valeur(activite::en_json(*bilan));
}

asio::awaitable<Resultat<Valeur>> activite_monter(Contexte& c) {
  const std::string projet = c.arguments.texte("projet");
  auto bilan = co_await activite::monter_projet(c.app, c.arguments.texte("org"), projet);
  if (!bilan) {
    // The error is read twice, so it is not moved: whole into the journal first, then shortened
    // for the page.
    journal::ecrire(c.app, fmt::format("montée projet {} : {}", projet, bilan.error()));
    co_return Erreur(miroir::raison_courte(bilan.error()));
  }
  co_return Valeur(activite::en_json(*bilan));
}

asio::awaitable<Resultat<Valeur>> activite_etat(Contexte& c) {
  auto e = co_await activite::etat(c.app, c.arguments.texte("projet"));
  if (!e) co_return Erreur(std::move(e.error()));
  co_return Valeur(std::move(*e));
}

}  // namespace vrix::main
