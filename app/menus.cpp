/*
 * Builds the menubar, installs it with its handlers and carries out what its items ask. A chosen
 * item arrives as an id, which the handler turns into a page of the site, a script run in a
 * window, a zoom step or a window brought forward. Page actions and zoom go to the window found at
 * that moment, and do nothing if there is none. Zoom factors are kept in the application's shared
 * state under each window's label, and are read and written under its lock.
 */
#include "app/menus.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/fenetre_principale.hpp"
#include "app/icone.hpp"
#include "app/maj.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/bureau.hpp"

namespace vrix::main {

using plateforme::ElementMenu;
using plateforme::Standard;

namespace {

// An empty shortcut means the item has none.
ElementMenu action(std::string id, std::string texte, std::string raccourci = {}) {
  return ElementMenu::action(std::move(id), std::move(texte), std::move(raccourci));
}

// The script is dropped without an error when no window can take it.
void dans_la_page(Appli& app, const std::string& script) {
  if (auto f = fenetre_visee(app)) f->evaluer(script);
}

// `sens` is +1, -1 or 0 for a reset. The step starts from the factor kept here, not from one asked
// of the window.
void zoomer(Appli& app, int sens) {
  auto f = fenetre_visee(app);
  if (!f) return;
  app.etat_ou_nouveau<Zooms>().avec([&](Zooms& z) {
    // A window never zoomed has no entry and starts from 1.
    double actuel = ZOOM_NORMAL;
    for (const auto& [label, facteur] : z.facteurs) {
      if (label == f->label()) actuel = facteur;
    }
    const double nouveau = zoom_apres(actuel, sens);
    // The old entry is erased before the new one is added, so a label has one entry at most.
    // Nothing here removes it when the window closes.
    std::erase_if(z.facteurs, [&](const auto& p) { return p.first == f->label(); });
    z.facteurs.emplace_back(f->label(), nouveau);
    // Under the lock, so two quick steps apply in order.
    (void)f->zoomer(nouveau);
  });
}

}  // namespace

// Each id given to `action` must match a branch of `sur_menu_barre`, or the item does nothing
// there. "maj-chercher" is the exception: it is handed to `ajouter_entree_maj` instead. The
// standard items carry no id of ours and need no branch.
std::vector<ElementMenu> entrees_barre() {
  return {
      ElementMenu::sous_menu("VRIX", {
                                         ElementMenu::systeme(Standard::APropos, "À propos de VRIX"),
                                         action("maj-chercher", "Rechercher les mises à jour…"),
                                         ElementMenu::separateur(),
                                         action("reglages", "Réglages…", "CmdOrCtrl+,"),
                                         ElementMenu::separateur(),
                                         ElementMenu::systeme(Standard::Quitter, "Quitter VRIX"),
                                     }),
      ElementMenu::sous_menu("Fichier", {
                                            action("importer", "Déposer des fichiers dans VRIX…", "CmdOrCtrl+O"),
                                            ElementMenu::separateur(),
                                            ElementMenu::systeme(Standard::FermerFenetre, "Fermer la fenêtre"),
                                        }),
      ElementMenu::sous_menu("Édition", {
                                            ElementMenu::systeme(Standard::Annuler, "Annuler"),
                                            ElementMenu::systeme(Standard::Retablir, "Rétablir"),
                                            ElementMenu::separateur(),
                                            ElementMenu::systeme(Standard::Couper, "Couper"),
                                            ElementMenu::systeme(Standard::Copier, "Copier"),
                                            ElementMenu::systeme(Standard::Coller, "Coller"),
                                            ElementMenu::systeme(Standard::ToutSelectionner, "Tout sélectionner"),
                                        }),
      ElementMenu::sous_menu("Présentation", {
                                                 action("precedent", "Précédent", "CmdOrCtrl+["),
                                                 action("suivant", "Suivant", "CmdOrCtrl+]"),
                                                 action("recharger", "Recharger la page", "CmdOrCtrl+R"),
                                                 ElementMenu::separateur(),
                                                 action("zoom-normal", "Taille réelle", "CmdOrCtrl+0"),
                                                 action("zoom-plus", "Agrandir", "CmdOrCtrl+Plus"),
                                                 action("zoom-moins", "Réduire le texte", "CmdOrCtrl+-"),
                                                 ElementMenu::separateur(),
                                                 ElementMenu::systeme(Standard::PleinEcran, "Plein écran"),
                                             }),
      ElementMenu::sous_menu("Fenêtre", {
                                            ElementMenu::systeme(Standard::Reduire, "Réduire"),
                                            ElementMenu::systeme(Standard::Zoom, "Zoom"),
                                            ElementMenu::separateur(),
                                            action("fenetre-principale", "VRIX", "CmdOrCtrl+1"),
                                            action("ancien-panneau", "Ce Mac"),
                                        }),
      ElementMenu::sous_menu("Aide", {action("aide", "Aide de VRIX")}),
  };
}

// The menu is created, then installed, and only then are the handlers connected: on an error the
// function returns with none of them registered.
Resultat<void> menu_application(Appli& app) {
  auto& bureau = app.bureau();
  auto menu = bureau.creer_menu(entrees_barre());
  if (!menu) return std::unexpected(menu.error());
  if (auto r = bureau.menu_application(*menu); !r) return r;
  ajouter_entree_maj(app, *menu, "maj-chercher");
  // Both handlers keep a reference to `app`, which must outlive them.
  bureau.action_quitter([&app] { quitter(app); });
  bureau.sur_menu([&app](const std::string& id) { sur_menu_barre(app, id); });
  return {};
}

// An id that matches no branch is ignored on purpose, since ids of other menus arrive here too,
// such as the tray's "suspendre".
void sur_menu_barre(Appli& app, const std::string& id) {
  if (id == "aide") {
    ouvrir_sur_site(app, "/desktop");
  } else if (id == "reglages") {
    ouvrir_sur_site(app, "/app/account#app-de-bureau");
  } else if (id == "importer") {
    deposer_fichiers(app);
  } else if (id == "precedent") {
    dans_la_page(app, "history.back()");
  } else if (id == "suivant") {
    dans_la_page(app, "history.forward()");
  } else if (id == "recharger") {
    dans_la_page(app, "location.reload()");
  } else if (id == "zoom-plus") {
    zoomer(app, 1);
  } else if (id == "zoom-moins") {
    zoomer(app, -1);
  } else if (id == "zoom-normal") {
    zoomer(app, 0);
  } else if (id == "ancien-panneau") {
    ouvrir_fenetre_envois(app);
  } else if (id == "fenetre-principale") {
    // Shows the main window if it exists; it is not created anew here.
    if (auto f = app.bureau().fenetre(LIBELLE_PRINCIPALE)) montrer_fenetre(app, std::move(f));
  }
}

// The window is looked up afresh at each call, because the focus may have moved since the last
// one. The result can be null and callers must test it.
std::shared_ptr<plateforme::Fenetre> fenetre_visee(Appli& app) {
  auto& bureau = app.bureau();
  for (auto& f : bureau.fenetres()) {
    if (f->a_le_focus()) return f;
  }
  return bureau.fenetre(LIBELLE_PRINCIPALE);
}

double zoom_apres(double actuel, int sens) {
  double nouveau = ZOOM_NORMAL;
  if (sens != 0) nouveau = std::round((actuel + sens * PAS_ZOOM) * 10) / 10;
  // Applied last, so a step past a bound stays on it: from 3, one step up gives 3.1, brought back
  // to 3.
  return std::clamp(nouveau, ZOOM_MIN, ZOOM_MAX);
}

}  // namespace vrix::main
