/*
 * Runs the panel's import: a folder is picked, read into a plan, adjusted batch by batch, then
 * validated into uploads. The current plan is shared state held by the application. Reading
 * replaces it, while showing, adjusting and validating go through the import module, which works
 * on that same plan. Reading the folder blocks, so it is awaited through `bloquant`, and the new
 * plan is stored before it is announced.
 */
#include "app/commandes_import.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "import/importation.hpp"
#include "import/validation.hpp"
#include "noyau/appli.hpp"
#include "pont/corps.hpp"
#include "service/journal.hpp"
#include "service/projets.hpp"

namespace vrix::main {

namespace fs = std::filesystem;

asio::awaitable<Resultat<Valeur>> dossier_choisi(Appli& app, std::string titre) {
  auto choix = co_await pont::choisir_dossier(app, std::move(titre));
  if (!choix) co_return Valeur(nullptr);
  co_return Valeur(texte::remplacer_invalides(choix->native()));
}

asio::awaitable<Resultat<Valeur>> import_choisir(Contexte& c) {
  // Not a coroutine itself: it returns the one it starts. The title is taken by value there, so it
  // lives in that coroutine's frame and not in a temporary that ends with this call.
  return dossier_choisi(c.app, "Quel dossier importer dans VRIX ?");
}

asio::awaitable<Resultat<Valeur>> import_lire(Contexte& c) {
  Appli& app = c.app;
  const fs::path racine = c.arguments.texte("racine");
  // References only: g++ 12 may free a copied capture twice across the await.
  const bool dossier = co_await app.bloquant([&racine] {
    std::error_code ec;
    // With the error code, a missing path or a link that loops gives false instead of throwing.
    return fs::is_directory(racine, ec);
  });
  if (!dossier) co_return Erreur("Ce n'est pas un dossier.");
  // Signed out or offline, the plan is still read: no batch finds its project.
  std::vector<commun::Entree> projets;
  if (auto site = co_await lister_projets(app)) {
    for (auto& p : *site) projets.emplace_back(std::move(p.id), std::move(p.titre));
  }
  journal::ecrire(app,
                  fmt::format("lecture de « {} » pour un plan d'import", texte::remplacer_invalides(racine.native())));
  importation::Plan plan;
  try {
    plan = co_await app.bloquant([&app, &racine, &projets] { return importation::lire_dossier(app, racine, projets); });
  } catch (const std::exception& e) {
    // An exception thrown while reading becomes the command's error, and the plan held before
    // stays in place.
    co_return Erreur(fmt::format("Lecture interrompue : {}", e.what()));
  }
  journal::ecrire(
      app,
      fmt::format(
          "plan : {} lot(s), {} fichier(s) à envoyer, {} déjà envoyé(s), {} doublon(s), {} session(s), {} sans projet",
          plan.lots.size(), plan.total_fichiers, plan.deja_envoyes, plan.doublons, plan.sessions, plan.sans_projet));
  // Stored before the event goes out, so a page that asks for the plan on hearing it gets this
  // one.
  app.etat<importation::Importation>().avec([&](importation::Importation& i) { i.plan = plan; });
  importation::emettre_plan(app, plan);
  co_return Valeur(importation::plan_json(plan));
}

Resultat<Valeur> import_plan(Contexte& c) {
  auto plan = importation::plan_courant(c.app);
  return plan ? Valeur(importation::plan_json(*plan)) : Valeur(nullptr);
}

Resultat<Valeur> import_ajuster(Contexte& c) {
  const auto& a = c.arguments;
  // An optional left empty means the page did not give the field, which differs from false or an
  // empty text; only `creer` takes false when absent.
  importation::ajuster_plan(c.app, {.lot = a.texte("lot"),
                                    .retenu = a.booleen_facultatif("retenu"),
                                    .projet = a.texte_facultatif("projet"),
                                    .projet_titre = a.texte_facultatif("projetTitre"),
                                    .creer = a.booleen_facultatif("creer").value_or(false)});
  return Valeur(nullptr);
}

// The window is passed on: validation refuses the site's page itself.
asio::awaitable<Resultat<Valeur>> import_valider(Contexte& c) {
  auto comptes = co_await importation::valider_plan(c.app, c.fenetre);
  if (!comptes) co_return Erreur(std::move(comptes.error()));
  Valeur v = Valeur::object();
  v["mis"] = comptes->mis;
  v["deja"] = comptes->deja;
  v["crees"] = comptes->crees;
  co_return v;
}

}  // namespace vrix::main
