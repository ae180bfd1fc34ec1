#include "app/icone.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/barre.hpp"
#include "app/demarrer.hpp"
#include "app/desinstaller.hpp"
#include "app/fenetre_principale.hpp"
#include "app/maj.hpp"
#include "base/adresses.hpp"
#include "envois/file.hpp"
#include "logiciels/rendus.hpp"
#include "noyau/appli.hpp"
#include "noyau/icone.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/pages_locales.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::main {

using plateforme::ElementMenu;

namespace {

// The separator that goes with the render entries.
constexpr std::string_view SEPARATEUR_RENDUS = "separateur-rendus";
constexpr std::string_view RETIRES[] = {"etat-rendus", "rendus-feu", "rendus", SEPARATEUR_RENDUS};

ElementMenu action(std::string_view id, std::string_view texte) {
  return ElementMenu::action(std::string(id), std::string(texte));
}

}  // namespace

void ajouter_entree_maj(Appli& app, std::shared_ptr<plateforme::Menu> menu, std::string id) {
  app.etat_ou_nouveau<EntreesMaj>().avec(
      [&](EntreesMaj& e) { e.entrees.push_back({.menu = std::move(menu), .id = std::move(id)}); });
}

std::string_view texte_pause(bool suspendu) { return suspendu ? TEXTE_REPRENDRE : TEXTE_SUSPENDRE; }

ElementMenu entree_rendus_auto(Appli& app) {
  auto element = ElementMenu::case_a_cocher("rendus-feu", "Rendus automatiques", rendu::charger(app).feu_vert);
  app.etat_ou_nouveau<EntreeRendusAuto>().avec([&element](EntreeRendusAuto& e) { e.element = element; });
  rendu::installer_crochet_icone(app, [&app](bool coche) {
    app.etat_ou_nouveau<EntreeRendusAuto>().avec([coche](EntreeRendusAuto& e) { e.element.coche = coche; });
  });
  return element;
}

std::vector<ElementMenu> entrees_icone(bool suspendu, ElementMenu rendus_feu) {
  auto separateur_rendus = ElementMenu::separateur();
  separateur_rendus.id = std::string(SEPARATEUR_RENDUS);
  return {
      action("etat-rendus", "Rendus : …"),
      action("etat-synchro", "Synchro : …"),
      ElementMenu::separateur(),
      action("deposer", "Importer un dossier…"),
      action("ouvrir", "Ouvrir VRIX"),
      action("suspendre", texte_pause(suspendu)),
      action("maj-chercher", "Rechercher les mises à jour…"),
      ElementMenu::separateur(),
      std::move(rendus_feu),
      action("rendus", "Rendus…"),
      std::move(separateur_rendus),
      action("desinstaller", "Désinstaller VRIX…"),
      ElementMenu::separateur(),
      action("quitter", "Quitter VRIX"),
  };
}

Resultat<void> preparer_icone(Appli& app, ElementMenu rendus_feu) {
  auto& bureau = app.bureau();
  auto menu = bureau.creer_menu(entrees_icone(envois::suspendu.load(), std::move(rendus_feu)));
  if (!menu) return std::unexpected(menu.error());
  for (auto id : RETIRES) {
    if (auto r = (*menu)->retirer(id); !r) return r;
  }
  ajouter_entree_maj(app, *menu, "maj-chercher");
  barre::brancher(app, [&app, menu = *menu](const std::string& synchro, const std::string& ligne,
                                       const std::optional<std::string>& compteur) {
    barre::afficher_etat(app, *menu, synchro, ligne, compteur);
  });
  barre::lancer(app);
  // A failure to set the text leaves the item as it was.
  poser_texte_suspendre(app, [menu = *menu](bool suspendu) {
    (void)menu->poser_texte("suspendre", std::string(texte_pause(suspendu)));
  });
  return construire_icone(app, *menu);
}

fs::path image_icone() {
  auto paquet = fichiers::racine_paquet();
  if (!paquet) return {};
  return *paquet / "Contents" / "Resources" / "barre-36.png";
}

Resultat<void> construire_icone(Appli& app, std::shared_ptr<plateforme::Menu> menu) {
  auto& bureau = app.bureau();
  auto icone = bureau.creer_icone(
      {.id = std::string(ID_ICONE), .image = image_icone(), .titre = "VRIX", .menu = std::move(menu)});
  if (!icone) return std::unexpected(icone.error());
  bureau.sur_menu([&app](const std::string& id) { sur_menu_icone(app, id); });
  return {};
}

void sur_menu_icone(Appli& app, const std::string& id) {
  if (id == "etat-synchro") {
    ouvrir_fenetre_envois(app);
  } else if (id == "deposer") {
    deposer_fichiers(app);
  } else if (id == "ouvrir") {
    if (auto f = app.bureau().fenetre(LIBELLE_PRINCIPALE)) montrer_fenetre(app, std::move(f));
  } else if (id == "suspendre") {
    envois::suspendre(app, !envois::suspendu.load());
    texte_suspendre(app, envois::suspendu.load());
  } else if (id == "rendus-feu") {
    rendu::basculer_feu_vert(app);
  } else if (id == "maj-chercher") {
    maj::chercher_depuis_le_menu(app);
  } else if (id == "desinstaller") {
    desinstaller::lancer(app);
  } else if (id == "quitter") {
    quitter(app);
  }
}

void ouvrir_fenetre_envois(Appli& app) {
  auto& bureau = app.bureau();
  if (auto f = bureau.fenetre(LIBELLE_ENVOIS)) {
    f->montrer();
    f->focaliser();
    return;
  }
  plateforme::OptionsFenetre o;
  o.label = std::string(LIBELLE_ENVOIS);
  o.adresse = std::string(plateforme::ORIGINE_LOCALE) + "/index.html";
  o.titre = fmt::format("VRIX, {}", "ce Mac");
  o.largeur = 520;
  o.hauteur = 620;
  o.largeur_min = 420;
  o.hauteur_min = 380;
  o.sombre = true;
  auto f = bureau.creer_fenetre(std::move(o));
  if (!f) return;
  auto fenetre = *f;
  auto materiau = bureau.executer_sur_principal([&fenetre] { return fenetre->poser_materiau(); });
  if (materiau) {
    fenetre->evaluer("document.documentElement.classList.add('verre')");
    journal::ecrire(app, fmt::format("fenêtre « {} » : matériau macOS posé", fenetre->label()));
  } else {
    journal::ecrire(app, fmt::format("fenêtre « {} » : matériau macOS refusé ({}), fond opaque gardé",
                                     fenetre->label(), materiau.error()));
  }
}

std::vector<fs::path> fichiers_choisis(const std::vector<plateforme::Choisi>& choisis) {
  std::vector<fs::path> chemins;
  for (const auto& c : choisis) {
    if (!c.chemin.empty()) {
      chemins.push_back(c.chemin);
    } else if (auto p = adresses::chemin_local(c.adresse)) {
      chemins.push_back(std::move(*p));
    }
  }
  return chemins;
}

void deposer_fichiers(Appli& app) {
  app.lancer_bloquant("deposer", [&app] {
    auto choix = app.bureau().choisir({.titre = std::string(TITRE_DEPOT), .dossier = false, .plusieurs = true});
    if (!choix || !*choix) return;
    auto chemins = fichiers_choisis(**choix);
    if (chemins.empty()) return;
    if (auto f = app.bureau().fenetre(LIBELLE_PRINCIPALE)) {
      f->montrer();
      f->focaliser();
    }
    ouvrir_urls(app, std::move(chemins));
  });
}

void quitter(Appli& app) {
  // The loop's end flushes the registry; this layer's request is never refused.
  app.bureau().sortir(0);
}

}  // namespace vrix::main
