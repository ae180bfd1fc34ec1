/*
 * Answers the settings page's requests: a handler checks the request body where there is one, has
 * the owning module do the work, then replies in JSON. A rejected body gives 400, a change or
 * folder that its owner refuses gives 409, and an activity list or project state that cannot be
 * obtained gives 502. Work that touches the disk goes through app.bloquant. After a write, the
 * reply is built by the same function as a read, so the page receives the settings as they now
 * stand.
 */
#include "app/reglages_pont.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "activites/arbre.hpp"
#include "activites/dossiers_suivis.hpp"
#include "base/texte.hpp"
#include "envois/file.hpp"
#include "import/veille.hpp"
#include "noyau/appli.hpp"
#include "pont/bannieres.hpp"
#include "pont/corps.hpp"
#include "pont/pont.hpp"
#include "reglages_construction.hpp"
#include "service/activites.hpp"
#include "service/journal.hpp"
#include "service/projets.hpp"

namespace vrix::pont {

namespace {

namespace fs = std::filesystem;
using Reponse = plateforme::ReponseSchema;

nlohmann::json activites_du_site(const std::vector<activite::Membre>& membres) {
  // Started as an array because a default json value is null: with no member the page still
  // receives [].
  nlohmann::json liste = nlohmann::json::array();
  for (const auto& m : membres) liste.push_back(nlohmann::json(activite::en_json(m)));
  return liste;
}

// Only what this computer knows: the organisation and its folder.
nlohmann::json activites_suivies(const std::map<std::string, std::string>& suivies) {
  nlohmann::json liste = nlohmann::json::array();
  for (const auto& [org, dossier] : suivies) liste.push_back({{"org", org}, {"dossier", dossier}});
  return liste;
}

// Sends the whole list as it stands at the call, so callers make their change first.
void emettre_veilles(Appli& app) { (void)veille::emettre(app, EVENEMENT_VEILLES, veille::lister(app)); }

asio::awaitable<Reponse> lire_reglages(Appli& app, const Demande&) {
  co_return reponse_json(app, 200, co_await reglages(app));
}

asio::awaitable<Reponse> ecrire_reglages(Appli& app, const Demande& d) {
  // The whole body is checked before anything is applied: one bad field leaves the valid ones
  // unapplied too.
  auto changements = verifier_reglages(d.corps);
  if (!changements) co_return reponse_erreur(app, 400, changements.error());
  auto applique = co_await app.bloquant([&app, &changements] { return appliquer_reglages(app, *changements); });
  if (!applique) co_return reponse_erreur(app, 409, applique.error());
  co_return reponse_json(app, 200, co_await reglages(app));
}

asio::awaitable<Reponse> choisir(Appli& app, const Demande& d) {
  auto choix = lire_choix_dossier(d.corps);
  if (!choix) co_return reponse_erreur(app, 400, choix.error());
  // This bool shares its name with the namespace; lookup before `::` ignores variables, so
  // activite::INVITE_DOSSIER still resolves.
  const bool activite = choix->pour == ChoixDossier::Pour::Activite;
  std::optional<fs::path> dossier =
      co_await choisir_dossier(app, std::string(activite ? activite::INVITE_DOSSIER : INVITE_VEILLE));
  // Closing the picker is an ordinary answer, not an error: 200, with no path and nothing
  // recorded.
  if (!dossier) co_return reponse_json(app, 200, nlohmann::json{{"annule", true}});
  const fs::path& choisi = *dossier;
  // Both owners check the folder on the disk and save a file.
  auto retenu = co_await app.bloquant([&app, &choix, &choisi, activite]() -> Resultat<void> {
    if (activite) return activite::choisir_dossier(app, choix->org, choisi);
    auto v = veille::ajouter(app, choisi, choix->projet, choix->titre, false);
    if (!v) return Erreur(std::move(v.error()));
    // Reached once the watch is added: a refused folder sends no event, and the activity branch
    // has already returned.
    emettre_veilles(app);
    return {};
  });
  if (!retenu) co_return reponse_erreur(app, 409, retenu.error());
  // A path's bytes need not be valid UTF-8, and json's dump throws on invalid UTF-8 by default.
  // The replacement affects the reply alone: the folder was recorded from the path itself.
  co_return reponse_json(app, 200,
                         nlohmann::json{{"annule", false}, {"chemin", texte::remplacer_invalides(choisi.native())}});
}

asio::awaitable<Reponse> lire_activites(Appli& app, const Demande&) {
  auto membres = co_await activite::lister(app);
  // No fallback here, unlike the settings object: the page gets the error's text.
  if (!membres) co_return reponse_erreur(app, 502, membres.error());
  co_return reponse_json(app, 200, activites_du_site(*membres));
}

// The owner's object passes through unchanged.
asio::awaitable<Reponse> lire_etat(Appli& app, const Demande& d) {
  auto etat = co_await activite::etat(app, d.identifiant);
  if (!etat) co_return reponse_erreur(app, 502, etat.error());
  co_return reponse_json(app, 200, nlohmann::json(std::move(*etat)));
}

}  // namespace

asio::awaitable<nlohmann::json> reglages(Appli& app) {
  // Groups both disk reads so that one trip to the blocking pool brings them back.
  struct SurCePoste {
    std::map<std::string, std::string> suivies;
    bool demarrage = false;
  };
  // The followed folders and the autostart entry are files: off the runtime's workers.
  const SurCePoste poste = co_await app.bloquant([&app] {
    // A launch state that cannot be read is shown as off.
    return SurCePoste{activite::lire_activites(app), app.lancement_session().actif().value_or(false)};
  });
  auto membres = co_await activite::lister(app);
  const std::string autorisation = co_await bannieres::etat_autorisation(app);
  nlohmann::json veilles = nlohmann::json::array();
  for (const auto& v : veille::lister(app)) veilles.push_back(nlohmann::json(veille::en_json(v)));
  // json keeps an object's keys sorted, so the order written here does not decide the order sent.
  co_return nlohmann::json{
      {"activites", membres ? activites_du_site(*membres) : activites_suivies(poste.suivies)},
      {"demarrage_session", poste.demarrage},
      {"envois_suspendus", envois::suspendu.load()},
      {"notifications", notifications(autorisation)},
      {"veilles", std::move(veilles)},
      {"version", construction::version},
  };
}

Resultat<void> appliquer_reglages(Appli& app, const std::vector<Changement>& changements) {
  for (const auto& c : changements) {
    switch (c.quoi) {
      case Changement::Quoi::DemarrageSession: {
        auto& lancement = app.lancement_session();
        auto fait = c.actif ? lancement.activer() : lancement.desactiver();
        // The raw cause goes to the log while the page gets a readable sentence: "AccessDenied" is
        // logged, the reply says the Mac did not accept the change.
        if (!fait) return Erreur(main::noter_refus_demarrage(app, fait.error()));
        journal::ecrire(app, fmt::format("lancement à l'ouverture de session (pont) : {}", c.actif ? "oui" : "non"));
        break;
      }
      case Changement::Quoi::OublierActivite:
        if (auto oublie = activite::oublier(app, c.identifiant); !oublie) return oublie;
        break;
      case Changement::Quoi::RetirerVeille:
        // No outcome is checked: an identifier that matches no watch still counts as applied, and
        // the list is sent again.
        veille::cesser(app, c.identifiant);
        emettre_veilles(app);
        break;
    }
  }
  return {};
}

void installer_routes(Appli& app) {
  installer(app, Route::LireReglages, lire_reglages);
  installer(app, Route::EcrireReglages, ecrire_reglages);
  installer(app, Route::ChoisirDossier, choisir);
  installer(app, Route::Activites, lire_activites);
  installer(app, Route::Etat, lire_etat);
}

}  // namespace vrix::pont
