/*
 * Carries the panel's requests on watched folders to the watch list, and sets one project's
 * automatic import. Both adding commands go through one helper, which adds first and then sends
 * the whole list as an event, so a refused addition announces nothing. The import switch is
 * settled on the site before the local settings follow, and turning it on also starts a catch-up.
 * The function that starts it is held in the application's shared state.
 */
#include "app/commandes_veilles.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/commandes_import.hpp"
#include "base/texte.hpp"
#include "import/veille.hpp"
#include "miroir/routes.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::main {

namespace {

// `relancer` stays empty until `installer_rattrapage` fills it; while empty, the mirror's own
// catch-up is used.
struct Rattrapage {
  std::function<void(Appli&)> relancer{};
};

Resultat<veille::Veille> ajouter_et_annoncer(Contexte& c, bool pour_import) {
  auto v = veille::ajouter(c.app, std::filesystem::path(c.arguments.texte("dossier")), c.arguments.texte("projet"),
                           c.arguments.texte("titre"), pour_import);
  // What the send returns is dropped: the watch exists by then, so the caller still gets it.
  if (v) (void)veille::emettre(c.app, veille::EVENEMENT_VEILLES, veille::lister(c.app));
  return v;
}

}  // namespace

void installer_rattrapage(Appli& app, std::function<void(Appli&)> relancer) {
  app.etat_ou_nouveau<Rattrapage>().avec([&](Rattrapage& r) { r.relancer = std::move(relancer); });
}

Resultat<Valeur> veilles(Contexte& c) {
  Valeur liste = Valeur::array();
  for (const auto& v : veille::lister(c.app)) liste.push_back(veille::en_json(v));
  return liste;
}

Resultat<Valeur> veiller(Contexte& c) {
  // Spaces alone count as blank, but a name that passes goes on untrimmed.
  if (texte::rogner(c.arguments.texte("projet")).empty()) return Erreur("Choisis d'abord le projet à nourrir.");
  auto v = ajouter_et_annoncer(c, false);
  if (!v) return Erreur(v.error());
  return veille::en_json(*v);
}

Resultat<Valeur> surveiller_import(Contexte& c) {
  auto v = ajouter_et_annoncer(c, true);
  if (!v) return Erreur(v.error());
  return Valeur(nullptr);
}

Resultat<Valeur> cesser_veille(Contexte& c) {
  // No event is sent from here, unlike the additions: `veille::cesser` announces the change
  // itself.
  veille::cesser(c.app, c.arguments.texte("id"));
  return Valeur(nullptr);
}

asio::awaitable<Resultat<Valeur>> choisir_dossier(Contexte& c) {
  return dossier_choisi(c.app, "Quel dossier VRIX doit-il veiller ?");
}

asio::awaitable<Resultat<Valeur>> regler_import(Contexte& c) {
  Appli& app = c.app;
  const std::string projet = c.arguments.texte("projet");
  const bool oui = c.arguments.booleen("oui");
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(acces.error());
  nlohmann::json corps = {{"p_project", projet}, {"p_oui", oui}};
  auto r = co_await miroir::rpc(app, *acces, "regler_import_auto", std::move(corps));
  if (!r) co_return Erreur(r.error());
  // Reached only once the site has agreed, so a refusal leaves the local settings as they were.
  app.etat_ou_nouveau<reglages::Reglages>().avec([&](reglages::Reglages& rg) {
    if (!rg.projets) rg.projets.emplace();
    // An entry already there keeps its other fields; a new one starts at false, and both then take
    // `oui`.
    rg.projets->try_emplace(projet, reglages::ReglageProjet{.import_auto = false}).first->second.import_auto = oui;
  });
  journal::ecrire(app, fmt::format("réglages : importation automatique {} pour le projet {} (depuis le bureau)",
                                   oui ? "rétablie" : "coupée", projet));
  if (oui) {
    // Copied out so that the call is made outside `avec`.
    auto relancer = app.etat_ou_nouveau<Rattrapage>().copie().relancer;
    relancer ? relancer(app) : pont::relancer_rattrapage(app);
  }
  co_return Valeur(nullptr);
}

}  // namespace vrix::main
