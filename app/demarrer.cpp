#include "app/demarrer.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "activites/arbre.hpp"
#include "app/commandes.hpp"
#include "app/configuration/capacites.hpp"
#include "app/fenetre_principale.hpp"
#include "app/maj.hpp"
#include "app/preparer.hpp"
#include "app/reglages_pont.hpp"
#include "app/taches_lancement.hpp"
#include "app/voisins_depot.hpp"
#include "base/adresses.hpp"
#include "base/fichiers.hpp"
#include "dossiers/adoption.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/rangement_accord.hpp"
#include "dossiers/suivi_mac_veille.hpp"
#include "miroir/etat.hpp"
#include "envois/depots.hpp"
#include "envois/file.hpp"
#include "envois/routes.hpp"
#include "envois/tache.hpp"
#include "import/importation.hpp"
#include "import/veille.hpp"
#include "logiciels/ouvrir.hpp"
#include "logiciels/routes.hpp"
#include "logiciels/suivi_projet.hpp"
#include "miroir/monter_projet.hpp"
#include "miroir/place.hpp"
#include "miroir/rendre.hpp"
#include "miroir/passe_stockage.hpp"
#include "miroir/routes.hpp"
#include "plateforme/instance_unique.hpp"
#include "plateforme/processus.hpp"
#include "pont/alertes.hpp"
#include "pont/pont.hpp"
#include "service/cle.hpp"
#include "service/commun.hpp"
#include "service/connexion.hpp"
#include "service/journal.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::main {

namespace {

// Window state is kept for every window but these.
const std::vector<std::string> FENETRES_SANS_ETAT = {"rendus", "envois"};

// One way for every start that fails: on standard error, in the journal once
// the application exists, and in a dialog once the desktop layer does (a user
// who started VRIX from the menu sees no terminal).
int echec_construction(const std::string& erreur, Appli* app = nullptr) {
  const std::string texte = "VRIX n'a pas pu démarrer : " + erreur;
  if (app != nullptr) {
    journal::ecrire(*app, texte);
  } else {
    std::fprintf(stderr, "%s\n", texte.c_str());
    std::fflush(stderr);
  }
  if (app != nullptr) app->bureau().echec_demarrage(texte);
  return 1;
}

}  // namespace

std::error_code renommer_systeme(const fs::path& ancien, const fs::path& nouveau) {
  std::error_code ec;
  fs::rename(ancien, nouveau, ec);
  return ec;
}

std::vector<std::string> reprendre_donnees(const fs::path& maison, const Renommer& renommer) {
  std::vector<std::string> lignes;
  for (const auto& e : EMPLACEMENTS_REPRIS) {
    auto ancien = plateforme::lieu(e.lieu, ANCIEN_IDENTIFIANT, maison);
    auto nouveau = plateforme::lieu(e.lieu, IDENTIFIANT, maison);
    if (!ancien || !nouveau) continue;
    std::error_code ec;
    if (!fs::exists(fs::status(*ancien, ec)) || ec) continue;
    std::error_code ec_nouveau;
    if (fs::exists(fs::status(*nouveau, ec_nouveau)) && !ec_nouveau) continue;
    std::string ligne = fmt::format("{}/{}{}", e.dossier, ANCIEN_IDENTIFIANT, e.suffixe);
    if (auto erreur = renommer(*ancien, *nouveau)) ligne += fmt::format(" : ÉCHEC ({})", erreur.message());
    lignes.push_back(std::move(ligne));
  }
  return lignes;
}

int demarrer() {
  Lancement l;
  l.arguments = plateforme::arguments_lancement();
  std::error_code ec;
  l.dossier_travail = fs::current_path(ec).string();
  return demarrer(std::move(l));
}

int demarrer(Lancement l) {
  // Without a usable home folder nothing is written, least of all beside the working folder.
  if (!plateforme::lieu(plateforme::Lieu::DonneesAppli, IDENTIFIANT, plateforme::maison_bureau())) {
    return echec_construction("aucun dossier personnel utilisable");
  }
  // 1. The start-up context, on its own 8 MiB-stack thread.
  configuration::Constructeur construire =
      l.contexte ? l.contexte : []() -> Resultat<configuration::ContexteDemarrage> { return contexte_genere(); };
  auto contexte = std::make_shared<const configuration::ContexteDemarrage>(contexte_ou_sortie(construire));

  // 2. The former identifier's data, before any web view exists.
  if (auto maison = commun::dossier_personnel()) DONNEES_REPRISES.remplir(reprendre_donnees(*maison));

  // The desktop layer: its build failing ends start-up.
  auto bureau = l.bureau ? l.bureau() : plateforme::bureau_reel();
  if (!bureau) return echec_construction(bureau.error());
  l.options.bureau = std::move(*bureau);
  auto appli = std::make_unique<Appli>(std::move(l.options));
  Appli& app = *appli;

  // 3. The launch instant.
  LANCEMENT.remplir(app.horloge().instant());
  // What writers killed between create and rename left in the data folder.
  if (auto dossier = app.dossier_donnees()) fichiers::balayer_dossier(*dossier);

  auto& b = app.bureau();
  b.pages_locales([contexte, site = app.reglages().site](std::string_view chemin) -> std::optional<plateforme::PageLocale> {
    auto c = contexte->magasin.servir(chemin);
    if (!c) return std::nullopt;
    return plateforme::PageLocale{configuration::remplir_site(*c, site), std::string(c->type)};
  });
  b.controle([contexte](std::string_view cle, std::string_view fenetre,
                        std::string_view origine) -> std::optional<std::string> {
    auto r = configuration::verifier_acces(contexte->capacites, cle, fenetre, origine);
    if (r) return std::nullopt;
    return r.error();
  });
  std::vector<std::string> scripts;
  for (const auto& s : contexte->scripts) scripts.emplace_back(s.texte);
  b.scripts_debut(std::move(scripts));
  b.site(app.reglages().site, app.reglages().ac_essai);
  if (auto maison = plateforme::maison_bureau()) {
    auto donnees = plateforme::lieu(plateforme::Lieu::DonneesWeb, IDENTIFIANT, maison);
    auto cache = plateforme::lieu(plateforme::Lieu::CacheReseauWeb, IDENTIFIANT, maison);
    auto cookies = plateforme::lieu(plateforme::Lieu::CookiesWeb, IDENTIFIANT, maison);
    if (donnees && cache && cookies) b.stockage(plateforme::Bureau::Stockage{*donnees, *cache, *cookies});
  }

  // 4. Plug-in slots; 5. shared states; 6. command handler.
  bool seconde_instance = false;
  enregistrer_greffons(app, l, seconde_instance);
  enregistrer_etats(app);
  // The login return reaches the main window through this.
  connexion::installer(app, {principale_ou_erreur, montrer_fenetre});
  app.gerer(ArgumentsLancement{l.arguments, l.dossier_travail});
  auto commandes = l.commandes ? l.commandes : repartir_commande;
  b.commandes([&app, commandes](plateforme::Appel appel, plateforme::RepondreAppel repondre) {
    const std::string nom = appel.nom;
    if (!commandes(app, std::move(appel), repondre)) repondre(std::unexpected(plateforme::commande_indisponible(nom)));
  });

  // 7. Build: the plug-ins start in order.
  if (auto r = b.construire(); !r) {
    // A second launch handed its arguments to the first and leaves.
    if (seconde_instance) return 0;
    return echec_construction(r.error(), &app);
  }
  if (l.avant_boucle) l.avant_boucle(app);

  // 8. The run loop.
  auto code = b.executer([&app] { return preparer(app); },
                         [&app](plateforme::EvenementApp& e) { sur_evenement_app(app, e); });
  if (!code) {
    journal::ecrire(app, code.error());
    std::fprintf(stderr, "%s\n", code.error().c_str());
    std::fflush(stderr);
  }
  // The application lives until the process exits, under whatever still runs.
  if (!l.detruire_appli) {
    (void)appli.release();
  } else {
    // Tasks still running may wait on the main thread: it answers them until they stop.
    b.servir_pendant([&app] {
      arreter_fils(app);
      app.arreter();
    });
  }
  return code ? *code : 1;
}

void enregistrer_greffons(Appli& app, const Lancement& l, bool& seconde_instance) {
  auto& b = app.bureau();
  b.greffon("instance-unique", [&app, &l, &seconde_instance](plateforme::Bureau& bureau) -> Resultat<void> {
    auto dossier = app.dossier_donnees();
    if (!dossier) return {};
    const auto socket = plateforme::socket_instance(*dossier);
    // Whatever keeps this launch from being the one instance or from handing
    // over to it (a folder others could enter, a holder that does not answer)
    // ends the start: never two processes on one data folder.
    auto premier = bureau.instance_unique(
        socket, l.arguments, l.dossier_travail,
        [&app](const std::vector<std::string>& arguments, const std::string& d) { instance_unique(app, arguments, d); });
    // An instance that runs but takes nothing, or a listener of another user:
    // this launch starts no second instance, and says why.
    if (!premier) return std::unexpected(premier.error());
    if (!*premier) {
      seconde_instance = true;
      return std::unexpected("une autre instance tourne");
    }
    return {};
  }, true);
  Pont pont = l.pont ? l.pont : Pont(pont::repondre);
  b.schema(std::string(SCHEMA_PONT), [&app, pont](plateforme::RequeteSchema r, plateforme::Repondeur rep) {
    recevoir_pont(app, std::move(r), std::move(rep), pont);
  });
  b.greffon("maj");
  // Deep links arrive through the single instance (the desktop file hands them to a launch).
  b.greffon("liens-profonds");
  b.greffon("lancement-session");
  b.greffon("dialogues");
  b.greffon("ouvreur");
  b.greffon("notifications");
  b.greffon("etat-fenetres", [&app](plateforme::Bureau& bureau) -> Resultat<void> {
    if (auto dossier = app.dossier_donnees()) bureau.etat_fenetres(*dossier / ".window-state.json", FENETRES_SANS_ETAT);
    return {};
  });
}

void enregistrer_etats(Appli& app) {
  app.gerer(envois::File{});
  app.gerer(config::Cle{});
  app.gerer(veille::Veilles{});
  app.gerer(alertes::Alertes{});
  app.gerer(reseau::Reseau{});
  app.gerer(importation::Importation{});
  app.gerer(maj::Maj{});
  // The bridge routes, ready before the first page loads.
  envois::installer_routes(app);
  miroir::installer_routes(app);
  logiciels::installer_routes(app);
  pont::installer_routes(app);
  // A registered upload records its fingerprint among the files already sent.
  envois::installer(app, {importation::noter_envoye});
  // The activity tree tells files this computer sent by their fingerprints.
  activite::installer_deja_envoye(app, [&app](const std::string& e) { return importation::deja_envoye(app, e); });
  depot::installer_voisins(app, voisins_depot());
  ouvrir::installer_monteur(app, ouvrir::monter_projet);
  // A folder the library uploads or catches up is followed afterwards.
  bibliotheque::installer_suivi(app, ouvrir::lancer_suivi);
  // The hand-back to the cloud leaves the project open in Live alone.
  miroir::installer_live(app, [&app] { return live::session_ouverte(app); });
  // The storage pass leaves alone what a music program may have open.
  stockage::installer_chemin_ouvert(app, [&app](const fs::path& p) { return logiciels::chemin_ouvert(app, p); });
  // The download pass and the daily check propose arrangements.
  rangement::installer_dans_le_miroir(app);
  // The download pass first links folders already here to new site projects.
  adoption::installer_dans_le_miroir(app);
  // A folder chosen while running is watched at once.
  miroir::installer_veille(app, suivi_mac::veiller);
}

void sur_evenement_app(Appli& app, plateforme::EvenementApp& e) {
  using plateforme::TypeEvenement;
  switch (e.type) {
    case TypeEvenement::FinBoucle:
      // Pending registry changes are written before the process ends.
      registre::vider(app);
      break;
    case TypeEvenement::SortieDemandee:
      // The last window gone: the application stays running.
      if (!e.code) e.refuser_sortie();
      break;
    case TypeEvenement::DocumentsOuverts: {
      std::vector<fs::path> chemins;
      for (const auto& a : e.adresses) {
        if (auto p = adresses::chemin_local(a)) chemins.push_back(std::move(*p));
      }
      if (!chemins.empty()) ouvrir_urls(app, std::move(chemins));
      break;
    }
    case TypeEvenement::Rouvrir:
      if (!e.fenetre_visible) {
        if (auto f = app.bureau().fenetre(LIBELLE_PRINCIPALE)) montrer_fenetre(app, std::move(f));
      }
      break;
    case TypeEvenement::Pret:
      break;
  }
}

void instance_unique(Appli& app, const std::vector<std::string>&, const std::string&) {
  if (auto f = principale(app)) montrer_fenetre(app, std::move(f));
}

void recevoir_pont(Appli& app, plateforme::RequeteSchema requete, plateforme::Repondeur repondeur,
                   const Pont& pont) {
  app.lancer("pont", servir_pont(app, std::move(requete), std::move(repondeur), pont));
}

asio::awaitable<void> servir_pont(Appli& app, plateforme::RequeteSchema requete, plateforme::Repondeur repondeur,
                                  Pont pont) {
  auto reponse = co_await pont(app, std::move(requete));
  repondeur(std::move(reponse));
}

void ouvrir_urls(Appli& app, std::vector<fs::path> chemins) {
  app.lancer("depots", [&app, chemins = std::move(chemins)]() -> asio::awaitable<void> {
    co_await app.bloquant([&app, &chemins] { depots::recevoir(app, chemins, LANCEMENT.lire()); });
  });
}

}  // namespace vrix::main
