#include "app/preparer.hpp"

#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/demarrer.hpp"
#include "app/fenetre_principale.hpp"
#include "app/icone.hpp"
#include "app/maj.hpp"
#include "app/menus.hpp"
#include "app/taches_lancement.hpp"
#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "dossiers/rattrapage.hpp"
#include "dossiers/suivi_mac_veille.hpp"
#include "envois/file.hpp"
#include "import/exports.hpp"
#include "import/importation.hpp"
#include "import/veille.hpp"
#include "noyau/appli.hpp"
#include "pont/alertes.hpp"
#include "pont/bannieres.hpp"
#include "reglages_construction.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/connexion.hpp"
#include "service/fond.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::main {

namespace {

// What `lire` makes of the file, or none: no path, missing, or set aside.
template <class Lire>
auto charger(Appli& app, const std::optional<fs::path>& chemin, Lire lire) -> decltype(lire(std::string_view{})) {
  if (!chemin) return std::nullopt;
  return fichiers::lire_ou_mettre_de_cote(app, *chemin, std::move(lire));
}

std::optional<nlohmann::json> json_de(std::string_view texte) {
  auto json = nlohmann::json::parse(texte, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

// The launch arguments that name an existing file or folder (links followed).
std::vector<fs::path> arguments_existants(Appli& app) {
  auto* etat = app.essayer_etat<ArgumentsLancement>();
  if (etat == nullptr) return {};
  const auto lancement = etat->copie();
  std::vector<fs::path> chemins;
  for (const auto& a : lancement.arguments) {
    if (a.empty()) continue;
    fs::path p(a);
    if (p.is_relative() && !lancement.dossier_travail.empty()) p = fs::path(lancement.dossier_travail) / p;
    std::error_code ec;
    if (fs::exists(fs::status(p, ec))) chemins.push_back(std::move(p));
  }
  return chemins;
}

void poser_suspension(Appli& app) {
  const auto marqueur = envois::chemin_suspendus(app);
  std::error_code ec;
  envois::suspendu.store(marqueur && fs::exists(fs::status(*marqueur, ec)));
}

}  // namespace

void noter_donnees_reprises(Appli& app, const std::vector<std::string>& lignes) {
  if (lignes.empty()) return;
  journal::ecrire(app, fmt::format("données reprises depuis {} : {}", ANCIEN_IDENTIFIANT, fmt::join(lignes, ", ")));
}

void charger_envois(Appli& app) {
  // A file that is JSON but not a list of tasks is set aside too: the next
  // change would otherwise overwrite the user's queue for good.
  auto taches = charger(app, envois::chemin_fichier(app), [](std::string_view texte) {
    auto json = json_de(texte);
    return json ? envois::lire_taches(*json) : std::nullopt;
  });
  if (!taches) return;
  envois::reprendre(app, *taches);
  app.etat<envois::File>().avec([&](envois::File& f) { f.taches = std::move(*taches); });
}

void charger_imports(Appli& app) {
  if (importation::charger_imports(app) != importation::Chargement::non_conforme) return;
  if (auto chemin = importation::chemin_imports(app)) fichiers::mettre_de_cote(app, *chemin);
}

void charger_alertes(Appli& app) {
  auto d = charger(app, alertes::chemin(app), alertes::lire_sur_disque);
  if (!d) return;
  auto& etat = app.etat<alertes::Alertes>();
  etat.avec([&](alertes::Alertes& a) { a.dernier_vu = std::move(d->dernier_vu); });
  etat.avec([&](alertes::Alertes& a) { a.annonces = std::move(d->annonces); });
  etat.avec([&](alertes::Alertes& a) { a.question_posee = d->question_posee; });
}

void charger_veilles(Appli& app) {
  auto d = charger(app, veille::chemin_veilles(app), veille::lire_sur_disque);
  if (!d) return;
  std::erase_if(d->veilles, [](const veille::Veille& v) { return texte::rogner(v.dossier).empty(); });
  auto& etat = app.etat<veille::Veilles>();
  etat.avec([&](veille::Veilles& v) { v.veilles = std::move(d->veilles); });
  etat.avec([&](veille::Veilles& v) { v.vus = std::set<std::string>(d->vus.begin(), d->vus.end()); });
}

namespace {

// The same path: the same bytes, or the same components.
bool meme_chemin(const std::string& a, const fs::path& b) { return a == b.string() || fs::path(a) == b; }

// A folder that can no longer be examined is gone; one that cannot be
// looked at for another reason is not.
bool examinable(const fs::path& chemin) {
  std::error_code ec;
  const auto s = fs::status(chemin, ec);
  return !ec && s.type() != fs::file_type::not_found;
}

std::string entre_guillemets(std::string_view t) { return "\"" + std::string(t) + "\""; }

std::string liste(const std::vector<std::string>& elements) {
  return "[" + fmt::format("{}", fmt::join(elements, ", ")) + "]";
}

}  // namespace

std::vector<LienBibliotheque> reprendre_liens_bibliotheque(Appli& app) {
  std::vector<LienBibliotheque> gardes;
  for (const auto& [projet, dossier_texte] : bibliotheque::lire_liens(app)) {
    const fs::path dossier(dossier_texte);
    bool garde = false;
    const auto registre = registre::lire(app);
    for (const auto& [lie, p] : registre->projets) {
      if (p != projet || meme_chemin(lie, dossier) || examinable(lie)) continue;
      registre::renommer(app, lie, dossier);
      journal::ecrire(app, fmt::format("bibliothèque : fiches de « {} » reprises par « {} »", lie, dossier_texte));
      garde = true;
      break;
    }
    if (!garde) {
      garde = std::ranges::any_of(registre->projets,
                                  [&](const auto& l) { return l.second == projet && meme_chemin(l.first, dossier); });
    }
    if (!garde) {
      journal::ecrire(app, fmt::format("bibliothèque : « {} » sans fiches au registre, pas suivi", dossier_texte));
      continue;
    }
    gardes.push_back({projet, dossier});
  }
  return gardes;
}

std::optional<std::string> ligne_a_blanc(const std::map<std::string, std::string>& projets) {
  std::vector<std::string> morts;
  std::map<std::string, std::vector<std::string>> dossiers;
  for (const auto& [dossier, projet] : projets) {
    if (!examinable(dossier)) {
      morts.push_back(dossier);
    } else {
      dossiers[projet].push_back(dossier);
    }
  }
  std::ranges::sort(morts);
  std::vector<std::string> morts_ecrits;
  for (const auto& m : morts) morts_ecrits.push_back(entre_guillemets(m));
  // The map is already in identifier order.
  std::vector<std::string> paires;
  for (auto& [projet, ds] : dossiers) {
    if (ds.size() < 2) continue;
    std::ranges::sort(ds);
    std::vector<std::string> ecrits;
    for (const auto& d : ds) ecrits.push_back(entre_guillemets(d));
    paires.push_back("(" + entre_guillemets(projet) + ", " + liste(ecrits) + ")");
  }
  if (morts.empty() && paires.empty()) return std::nullopt;
  return fmt::format("registre, à blanc : {} lien(s) mort(s) {} ; {} projet(s) à plusieurs dossiers {} ; rien n'est corrigé",
                     morts.size(), liste(morts_ecrits), paires.size(), liste(paires));
}

void verifier_registre(Appli& app) {
  const auto instantane = registre::lire(app);
  if (auto ligne = ligne_a_blanc(instantane->projets)) journal::ecrire(app, *ligne);
  const auto parasite = [](const auto& lien) { return commun::chemin_exclu(lien.first); };
  // The modification path starts the writer: only when there is something to remove.
  if (!std::ranges::any_of(instantane->projets, parasite)) return;
  if (!fichiers::chemin(app, registre::NOM_FICHIER)) return;
  std::size_t retires = 0;
  registre::modifier(app, [&retires, &parasite](registre::Registre& r) {
    retires = std::erase_if(r.projets, parasite);
    return retires > 0;
  });
  if (retires > 0) {
    journal::ecrire(app, fmt::format("registre : {} lien(s) parasite(s) retiré(s) (exports, rendus)", retires));
  }
}

namespace {

// An export's banner undoes or publishes through the exports code, which
// opens the site in the main window; the Mac watch leaves fresh exports to it.
void installer_exports(Appli& app) {
  exports::installer_actions(app);
  exports::installer_ouverture(app, [](Appli& a, const std::string& adresse) { ouvrir_sur_site(a, adresse); });
  suivi_mac::installer_filtre_export(app, exports::a_laisser_au_guet);
}

}  // namespace

Resultat<void> preparer(Appli& app) {
  noter_donnees_reprises(app, DONNEES_REPRISES.lire().value_or(std::vector<std::string>{}));
  charger_envois(app);

  auto fenetre = creer_fenetre_principale(app);
  if (!fenetre) {
    journal::ecrire(app, fmt::format("erreur affichage : fenêtre principale non créée ({})", fenetre.error()));
    return std::unexpected(fenetre.error());
  }
  attacher_gestionnaires(app, **fenetre);

  auto deposes = arguments_existants(app);
  // Before the tray chooses its pause text.
  poser_suspension(app);
  if (!deposes.empty()) ouvrir_urls(app, std::move(deposes));
  journal::ecrire(app, fmt::format("VRIX {} démarre", construction::version));
  bannieres::action_clic(app).remplir([&app](const std::string& lien) {
    journal::ecrire(app, fmt::format("bannière cliquée : {}", lien));
    ouvrir_sur_site(app, lien);
  });
  bannieres::installer(app);
  installer_exports(app);

  maj::installer_routes(app);
  lancer_rangees(app, 1, 7);
  // Row 8: one catch-up per link kept, each waiting for the session on its own.
  for (auto& lien : reprendre_liens_bibliotheque(app)) {
    fond::lancer(app, "bibliotheque::rattraper",
                 bibliotheque::rattraper(app, std::move(lien.dossier), std::move(lien.projet)));
  }
  lancer_rangees(app, 9, 10);
  lancer_rangees(app, 11, 16);
  verifier_registre(app);
  lancer_rangees(app, 17, 26);
  // The shared-session writer or the library follow-up: each row's condition
  // asks whether the bundle holds the Finder extension.
  lancer_rangees(app, 27, 28);
  // From here a crash or an escaped exception leaves its line in the journal.
  journal::installer_panique(app);
  lancer_rangees(app, 29, 30);
  if (auto r = menu_application(app); !r) return r;

  // The sign-in answers the launch was given, then those later launches hand over.
  auto* lancement = app.essayer_etat<ArgumentsLancement>();
  connexion::suivre_liens(app, lancement ? lancement->copie().arguments : std::vector<std::string>{});
  // After the pause flag was read: the tray's pause item offers its opposite.
  if (auto r = preparer_icone(app, entree_rendus_auto(app)); !r) return r;

  // Each state is filled before the task that works on it starts.
  charger_imports(app);
  charger_alertes(app);
  lancer_rangees(app, 32, 33);
  charger_veilles(app);
  lancer_rangees(app, 34, 34);
  lancer_rangees(app, 35, 36);
  return {};
}

}  // namespace vrix::main
