// Menus of the GTK layer: the tray icon on AppIndicator and its menu, the
// menubar of each window, and the standard items mapped onto GTK and WebKit.
#include <fmt/format.h>

#include "plateforme/linux/bureau_gtk_interne.hpp"

namespace vrix::plateforme::gtk {

namespace {

// Keys of the data attached to each menu item. One handler serves all the kinds of item and learns
// from these what was activated.
constexpr const char* CLE_ID = "vrix-id";
constexpr const char* CLE_FENETRE = "vrix-fenetre";
constexpr const char* CLE_GENRE = "vrix-genre";
constexpr const char* CLE_STANDARD = "vrix-standard";

// Null means that the item is not an editing command; standard() then treats it as a window
// action.
const char* commande_edition(Standard s) {
  switch (s) {
    case Standard::Annuler: return WEBKIT_EDITING_COMMAND_UNDO;
    case Standard::Retablir: return WEBKIT_EDITING_COMMAND_REDO;
    case Standard::Couper: return WEBKIT_EDITING_COMMAND_CUT;
    case Standard::Copier: return WEBKIT_EDITING_COMMAND_COPY;
    case Standard::Coller: return WEBKIT_EDITING_COMMAND_PASTE;
    case Standard::ToutSelectionner: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// Leaves the tick out: changement sets it separately, under pose_, because setting it emits
// "activate".
void montrer_element(GtkWidget* w, const ElementMenu& e) {
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), e.texte.c_str());
  gtk_widget_set_sensitive(w, e.actif);
}

}  // namespace

// GTK callbacks; the data pointer is the MenuGtk that filled the menu, passed when the signals
// were connected.
struct SignauxMenu {
  static void active(GtkMenuItem* item, gpointer d) {
    auto* m = static_cast<MenuGtk*>(d);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), CLE_ID));
    const auto genre = static_cast<ElementMenu::Genre>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), CLE_GENRE)));
    // System items carry a standard action and a window label instead of an id, so they are
    // handled before anything reads the id.
    if (genre == ElementMenu::Genre::Systeme) {
      const auto* fenetre = static_cast<const char*>(g_object_get_data(G_OBJECT(item), CLE_FENETRE));
      const auto s = static_cast<Standard>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), CLE_STANDARD)));
      const char* texte = gtk_menu_item_get_label(item);
      m->bureau_.standard(s, fenetre != nullptr ? fenetre : "", texte != nullptr ? texte : "");
      return;
    }
    if (genre == ElementMenu::Genre::Coche) {
      // The tick is being set by changement, not by the user, so nothing is reported.
      if (m->pose_) return;
      // GTK flips the tick before it runs this handler, so the value read is the new one. The
      // choice is then also reported through choisi below, as for a plain item.
      const bool coche = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
      m->coche_par_utilisateur(id, coche);
    }
    if (id != nullptr) m->bureau_.choisi(id);
  }

  static void detruit(GtkWidget* w, gpointer d) {
    auto* m = static_cast<MenuGtk*>(d);
    // The table is keyed by id but the signal only gives the widget, hence the search by value.
    // Without this, changement would later touch a destroyed widget.
    std::erase_if(m->widgets_, [w](const auto& p) { return p.second == w; });
  }
};

MenuGtk::~MenuGtk() {
  // Widgets in the table can outlive this menu, for instance in a window's bar when
  // menu_application replaces it. Disconnecting by data removes both "activate" and "destroy",
  // which would otherwise call back with a dead pointer.
  for (auto& [id, w] : widgets_) g_signal_handlers_disconnect_by_data(w, this);
}

// Can be called several times for one menu, once per window bar or tray icon. Each call builds new
// widgets, so one id may stand for several of them.
void MenuGtk::montrer_dans(GtkMenuShell* coquille, const std::string& fenetre, GtkAccelGroup* raccourcis) {
  remplir(coquille, elements(), fenetre, raccourcis);
}

void MenuGtk::remplir(GtkMenuShell* coquille, const std::vector<ElementMenu>& elements, const std::string& fenetre,
                      GtkAccelGroup* raccourcis) {
  using G = ElementMenu::Genre;
  for (const auto& e : elements) {
    GtkWidget* w = nullptr;
    switch (e.genre) {
      case G::Separateur: w = gtk_separator_menu_item_new(); break;
      case G::Coche:
        w = gtk_check_menu_item_new_with_label(e.texte.c_str());
        // Set before "activate" is connected, so an item that starts ticked is not reported as a
        // user's choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.coche);
        break;
      default: w = gtk_menu_item_new_with_label(e.texte.c_str()); break;
    }
    gtk_widget_set_sensitive(w, e.actif);
    g_object_set_data(G_OBJECT(w), CLE_GENRE, GINT_TO_POINTER(static_cast<int>(e.genre)));
    if (e.genre == G::SousMenu) {
      GtkWidget* sous = gtk_menu_new();
      if (raccourcis != nullptr) gtk_menu_set_accel_group(GTK_MENU(sous), raccourcis);
      // Fills the submenu by recursion with the same window label and accelerator group, so nested
      // items act on the same window as the top ones.
      remplir(GTK_MENU_SHELL(sous), e.elements, fenetre, raccourcis);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sous);
    } else if (e.genre == G::Systeme) {
      g_object_set_data(G_OBJECT(w), CLE_STANDARD, GINT_TO_POINTER(static_cast<int>(e.standard)));
      // The item owns its copy of the label and frees it when it goes, so the handler never
      // depends on the caller's string.
      g_object_set_data_full(G_OBJECT(w), CLE_FENETRE, g_strdup(fenetre.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(SignauxMenu::active), this);
    } else if (e.genre != G::Separateur) {
      g_object_set_data_full(G_OBJECT(w), CLE_ID, g_strdup(e.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(SignauxMenu::active), this);
      g_signal_connect(w, "destroy", G_CALLBACK(SignauxMenu::detruit), this);
      widgets_.emplace(e.id, w);
    }
    // Tray menus pass no group and so get no shortcuts. A shortcut that accelerateur cannot
    // translate, or that GTK parses to key 0, is skipped and the item still works by click.
    if (raccourcis != nullptr && !e.raccourci.empty()) {
      guint touche = 0;
      GdkModifierType mods{};
      if (auto a = accelerateur(e.raccourci)) {
        gtk_accelerator_parse(a->c_str(), &touche, &mods);
        if (touche != 0) gtk_widget_add_accelerator(w, "activate", raccourcis, touche, mods, GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(coquille, w);
    gtk_widget_show(w);
  }
}

void MenuGtk::changement(const std::string& id, const std::optional<ElementMenu>& element) {
  bureau_.sur_principal([this, id, element] {
    // Destroying an item takes it out of the table.
    std::vector<GtkWidget*> cibles;
    // Copied out first: gtk_widget_destroy runs detruit, which erases from widgets_ and would
    // invalidate an iterator still walking the range.
    auto [debut, fin] = widgets_.equal_range(id);
    for (auto it = debut; it != fin; ++it) cibles.push_back(it->second);
    for (GtkWidget* w : cibles) {
      // No element means that the item was removed from the menu, so each widget showing it goes
      // too.
      if (!element) {
        gtk_widget_destroy(w);
        continue;
      }
      montrer_element(w, *element);
      if (GTK_IS_CHECK_MENU_ITEM(w)) {
        // Setting a different tick makes GTK emit "activate"; the flag lets the handler ignore it.
        // The signal runs inside the call, so the flag can drop right after.
        pose_ = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), element->coche);
        pose_ = false;
      }
    }
  });
}

Resultat<std::shared_ptr<Menu>> BureauGtk::creer_menu(std::vector<ElementMenu> elements) {
  // Checked before the list is moved into the menu; a refused list creates nothing.
  if (auto r = Menu::verifier(elements); !r) return std::unexpected(r.error());
  return std::shared_ptr<Menu>(std::make_shared<MenuGtk>(*this, std::move(elements)));
}

void BureauGtk::installer_barre(FenetreGtk& f) {
  if (!menu_application_ || f.boite_ == nullptr) return;
  // A window has one bar at most: the old one is destroyed, with its items, before the new one is
  // built.
  if (f.barre_ != nullptr) gtk_widget_destroy(f.barre_);
  GtkAccelGroup* raccourcis = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(f.fenetre_), raccourcis);
  f.barre_ = gtk_menu_bar_new();
  menu_application_->montrer_dans(GTK_MENU_SHELL(f.barre_), f.label_, raccourcis);
  // The window holds its own reference to the group, so the one from its creation is given back
  // here.
  g_object_unref(raccourcis);
  gtk_box_pack_start(GTK_BOX(f.boite_), f.barre_, FALSE, FALSE, 0);
  gtk_widget_show(f.barre_);
}

Resultat<void> BureauGtk::menu_application(std::shared_ptr<Menu> menu) {
  // The cast also fails on a null pointer, so a missing menu gets the same error as one from
  // another implementation.
  auto m = std::dynamic_pointer_cast<MenuGtk>(menu);
  if (!m) return std::unexpected("ce menu n'est pas de ce bureau");
  executer_sur_principal([this, m] {
    // Set before the loop because installer_barre reads menu_application_ to fill each bar.
    menu_application_ = m;
    for (const auto& f : fenetres()) installer_barre(static_cast<FenetreGtk&>(*f));
  });
  return {};
}

void BureauGtk::standard(Standard s, const std::string& label, const std::string& texte) {
  // Quitting and the about dialog need no window, so both are handled before the label is looked
  // up.
  if (s == Standard::Quitter) {
    quitter_par_menu();
    return;
  }
  if (s == Standard::APropos) {
    if (a_propos_ == nullptr) {
      a_propos_ = gtk_about_dialog_new();
      if (const char* nom = g_get_application_name()) gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(a_propos_), nom);
      // After the name, which titles the dialog "About <name>" otherwise.
      gtk_window_set_title(GTK_WINDOW(a_propos_), texte.c_str());
      g_signal_connect(a_propos_, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      // Clears the pointer however the dialog is closed, so the next request builds a new one;
      // while it is open, a request only brings it forward.
      g_signal_connect(a_propos_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         static_cast<BureauGtk*>(d)->a_propos_ = nullptr;
                       }),
                       this);
    }
    gtk_window_present(GTK_WINDOW(a_propos_));
    return;
  }
  auto f = std::static_pointer_cast<FenetreGtk>(fenetre(label));
  if (!f || f->fenetre_ == nullptr) return;
  GtkWindow* w = GTK_WINDOW(f->fenetre_);
  if (const char* commande = commande_edition(s)) {
    webkit_web_view_execute_editing_command(f->vue_, commande);
    return;
  }
  GdkWindow* g = gtk_widget_get_window(f->fenetre_);
  // A window not yet realized has no GdkWindow; its state then counts as empty, and full screen is
  // switched on rather than off.
  const auto etat = g != nullptr ? gdk_window_get_state(g) : GdkWindowState{};
  switch (s) {
    // Asks for closing as the title bar button does, through "delete-event", so a handler there
    // can still refuse.
    case Standard::FermerFenetre: gtk_window_close(w); break;
    case Standard::Reduire: gtk_window_iconify(w); break;
    case Standard::Zoom:
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      break;
    case Standard::PleinEcran:
      if ((etat & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        gtk_window_unfullscreen(w);
      } else {
        gtk_window_fullscreen(w);
      }
      break;
    default: break;
  }
}

// Only the menu is moved out of options, as the body still reads the image. The menu must be a
// MenuGtk, which creer_icone checks, because the cast below does not.
IconeGtk::IconeGtk(BureauGtk& bureau, OptionsIcone options)
    : bureau_(bureau), id_(options.id), titre_(options.titre), menu_(std::move(options.menu)) {
  indicateur_ = app_indicator_new(id_.c_str(), options.image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicateur_, titre_.c_str());
  menu_gtk_ = gtk_menu_new();
  // Takes ownership of the floating reference, so the menu stays valid until the destructor gives
  // it back.
  g_object_ref_sink(menu_gtk_);
  std::static_pointer_cast<MenuGtk>(menu_)->montrer_dans(GTK_MENU_SHELL(menu_gtk_), "", nullptr);
  app_indicator_set_menu(indicateur_, GTK_MENU(menu_gtk_));
  app_indicator_set_status(indicateur_, APP_INDICATOR_STATUS_ACTIVE);
}

// The widgets are destroyed while menu_ is still held: their "destroy" handlers erase entries from
// that MenuGtk, which members release only after this body.
IconeGtk::~IconeGtk() {
  // The menu's items go with it; the indicator leaves its hosts.
  gtk_widget_destroy(menu_gtk_);
  g_object_unref(menu_gtk_);
  g_object_unref(indicateur_);
}

void IconeGtk::poser_titre(std::string titre) {
  // The closure takes titre by reference, which is sound because executer_sur_principal finishes
  // it before returning, as its use for return values shows.
  bureau_.executer_sur_principal([this, &titre] {
    titre_ = std::move(titre);
    app_indicator_set_title(indicateur_, titre_.c_str());
  });
}

void IconeGtk::poser_etiquette(std::optional<std::string> etiquette) {
  bureau_.executer_sur_principal([this, &etiquette] {
    etiquette_ = std::move(etiquette);
    app_indicator_set_label(indicateur_, etiquette_ ? etiquette_->c_str() : "", "");
  });
}

std::string IconeGtk::titre() {
  return bureau_.executer_sur_principal([this] { return titre_; });
}

std::optional<std::string> IconeGtk::etiquette() {
  return bureau_.executer_sur_principal([this] { return etiquette_; });
}

Resultat<std::shared_ptr<IconeBarre>> BureauGtk::creer_icone(OptionsIcone options) {
  if (!std::dynamic_pointer_cast<MenuGtk>(options.menu)) return std::unexpected("ce menu n'est pas de ce bureau");
  return executer_sur_principal([this, &options]() -> Resultat<std::shared_ptr<IconeBarre>> {
    {
      // The lock covers only the map lookup and is released while the icon is built, then taken
      // again to store it.
      std::lock_guard l(verrou_fenetres_);
      if (icones_.contains(options.id)) return std::unexpected(fmt::format("une icône « {} » existe déjà", options.id));
    }
    auto i = std::make_shared<IconeGtk>(*this, std::move(options));
    std::lock_guard l(verrou_fenetres_);
    // The key comes from the icon, since options has been moved from by now.
    icones_[i->id()] = i;
    return std::shared_ptr<IconeBarre>(i);
  });
}

std::shared_ptr<IconeBarre> BureauGtk::icone(std::string_view id) { return icone_gtk(id); }

std::shared_ptr<IconeGtk> BureauGtk::icone_gtk(std::string_view id) {
  std::lock_guard l(verrou_fenetres_);
  auto it = icones_.find(std::string(id));
  return it == icones_.end() ? nullptr : it->second;
}

// Returns a copy taken under the lock, so callers can walk the icons without holding it, and each
// stays alive while they do.
std::vector<std::shared_ptr<IconeGtk>> BureauGtk::icones_gtk() {
  std::lock_guard l(verrou_fenetres_);
  std::vector<std::shared_ptr<IconeGtk>> r;
  for (auto& [id, i] : icones_) r.push_back(i);
  return r;
}

}  // namespace vrix::plateforme::gtk
