#ifdef VRIX_TEST_SETTINGS

#include "plateforme/linux/sonde_gtk.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "plateforme/linux/bureau_gtk_interne.hpp"

namespace vrix::plateforme::sonde {

using namespace gtk;

namespace {

BureauGtk& vrai(Bureau& b) { return static_cast<BureauGtk&>(b); }

// Main thread: the shell that shows that menu.
GtkWidget* coquille(BureauGtk& b, const std::string& fenetre) {
  if (fenetre.empty()) {
    auto icones = b.icones_gtk();
    return icones.empty() ? nullptr : icones.front()->menu_gtk();
  }
  auto f = std::static_pointer_cast<FenetreGtk>(b.fenetre(fenetre));
  return f ? f->barre() : nullptr;
}

std::vector<GtkWidget*> enfants(GtkWidget* coquille) {
  std::vector<GtkWidget*> r;
  GList* l = gtk_container_get_children(GTK_CONTAINER(coquille));
  for (GList* i = l; i != nullptr; i = i->next) r.push_back(GTK_WIDGET(i->data));
  g_list_free(l);
  return r;
}

std::vector<ElementMenu> lire(GtkWidget* coquille) {
  using G = ElementMenu::Genre;
  std::vector<ElementMenu> r;
  for (GtkWidget* w : enfants(coquille)) {
    ElementMenu e;
    e.genre = static_cast<G>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "vrix-genre")));
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      r.push_back(ElementMenu::separateur());
      continue;
    }
    if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vrix-id"))) e.id = id;
    if (const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(w))) e.texte = t;
    e.actif = gtk_widget_get_sensitive(w);
    if (GTK_IS_CHECK_MENU_ITEM(w)) e.coche = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    if (e.genre == G::Systeme) {
      e.standard = static_cast<Standard>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "vrix-standard")));
    }
    if (GtkWidget* sous = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) e.elements = lire(sous);
    r.push_back(std::move(e));
  }
  return r;
}

GtkWidget* trouver(GtkWidget* coquille, const std::function<bool(GtkWidget*)>& critere) {
  for (GtkWidget* w : enfants(coquille)) {
    if (critere(w)) return w;
    if (GtkWidget* sous = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) {
      if (GtkWidget* t = trouver(sous, critere)) return t;
    }
  }
  return nullptr;
}

void activer(GtkWidget* w) {
  if (w != nullptr && gtk_widget_is_sensitive(w)) gtk_menu_item_activate(GTK_MENU_ITEM(w));
}

}  // namespace

std::vector<ElementMenu> menu_vu(Bureau& bureau, const std::string& fenetre) {
  return bureau.executer_sur_principal([&] {
    GtkWidget* c = coquille(vrai(bureau), fenetre);
    return c != nullptr ? lire(c) : std::vector<ElementMenu>{};
  });
}

void choisir(Bureau& bureau, const std::string& fenetre, const std::string& id) {
  bureau.executer_sur_principal([&] {
    GtkWidget* c = coquille(vrai(bureau), fenetre);
    if (c == nullptr) return;
    activer(trouver(c, [&](GtkWidget* w) {
      const char* i = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vrix-id"));
      return i != nullptr && id == i;
    }));
  });
}

void choisir_standard(Bureau& bureau, const std::string& fenetre, Standard standard) {
  bureau.executer_sur_principal([&] {
    GtkWidget* c = coquille(vrai(bureau), fenetre);
    if (c == nullptr) return;
    activer(trouver(c, [&](GtkWidget* w) {
      return g_object_get_data(G_OBJECT(w), "vrix-genre") ==
                 GINT_TO_POINTER(static_cast<int>(ElementMenu::Genre::Systeme)) &&
             g_object_get_data(G_OBJECT(w), "vrix-standard") == GINT_TO_POINTER(static_cast<int>(standard));
    }));
  });
}

std::optional<IconeVue> icone(Bureau& bureau, const std::string& id) {
  return bureau.executer_sur_principal([&]() -> std::optional<IconeVue> {
    auto i = vrai(bureau).icone_gtk(id);
    if (!i) return std::nullopt;
    AppIndicator* a = i->indicateur();
    IconeVue v;
    if (const char* t = app_indicator_get_title(a)) v.titre = t;
    if (const char* l = app_indicator_get_label(a); l != nullptr && *l != '\0') v.etiquette = l;
    if (const char* img = app_indicator_get_icon(a)) v.image = img;
    return v;
  });
}

std::optional<DialogueVu> dialogue(Bureau& bureau) {
  return bureau.executer_sur_principal([&]() -> std::optional<DialogueVu> {
    GtkWidget* d = vrai(bureau).dialogue();
    if (d == nullptr || !gtk_widget_get_visible(d)) return std::nullopt;
    DialogueVu v;
    if (const char* t = gtk_window_get_title(GTK_WINDOW(d))) v.titre = t;
    if (GTK_IS_FILE_CHOOSER(d)) {
      v.choix = true;
      v.dossier = gtk_file_chooser_get_action(GTK_FILE_CHOOSER(d)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      v.plusieurs = gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(d));
      if (gchar* depart = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(d))) {
        v.depart = depart;
        g_free(depart);
      }
      return v;
    }
    gchar* texte = nullptr;
    GtkMessageType genre{};
    g_object_get(d, "text", &texte, "message-type", &genre, nullptr);
    v.texte = texte != nullptr ? texte : "";
    g_free(texte);
    v.avertissement = genre == GTK_MESSAGE_WARNING;
    for (int r : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
      if (GtkWidget* bouton = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), r)) {
        v.boutons.emplace_back(gtk_button_get_label(GTK_BUTTON(bouton)));
      }
    }
    return v;
  });
}

Resultat<void> repondre_choix(Bureau& bureau, const std::optional<std::vector<std::filesystem::path>>& chemins) {
  auto repondre = [&](int reponse) {
    bureau.executer_sur_principal([&] {
      if (GtkWidget* d = vrai(bureau).dialogue()) gtk_dialog_response(GTK_DIALOG(d), reponse);
    });
  };
  if (!chemins) {
    repondre(GTK_RESPONSE_CANCEL);
    return {};
  }
  auto selection = [&] {
    return bureau.executer_sur_principal([&] {
      std::vector<std::filesystem::path> r;
      GtkWidget* d = vrai(bureau).dialogue();
      if (d == nullptr) return r;
      GSList* l = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* i = l; i != nullptr; i = i->next) r.emplace_back(static_cast<char*>(i->data));
      g_slist_free_full(l, g_free);
      std::sort(r.begin(), r.end());
      return r;
    });
  };
  auto attendus = *chemins;
  std::sort(attendus.begin(), attendus.end());
  // The chooser loads its folder in the background: the selection holds once it has.
  for (int essai = 0; essai < 500; ++essai) {
    bureau.executer_sur_principal([&] {
      GtkWidget* d = vrai(bureau).dialogue();
      if (d == nullptr || attendus.empty()) return;
      auto* c = GTK_FILE_CHOOSER(d);
      if (gtk_file_chooser_get_action(c) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        gtk_file_chooser_set_filename(c, attendus.front().c_str());
        return;
      }
      // Set once: setting it again starts its loading over.
      if (essai == 0) gtk_file_chooser_set_filename(c, attendus.front().c_str());
      for (const auto& p : attendus) gtk_file_chooser_select_filename(c, p.c_str());
    });
    if (selection() == attendus) {
      repondre(GTK_RESPONSE_ACCEPT);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Closed all the same: the caller does not wait for ever.
  repondre(GTK_RESPONSE_CANCEL);
  return std::unexpected("le sélecteur ne prend pas ces chemins");
}

void repondre_message(Bureau& bureau, bool accepter) {
  bureau.executer_sur_principal([&] {
    if (GtkWidget* d = vrai(bureau).dialogue()) {
      gtk_dialog_response(GTK_DIALOG(d), accepter ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
  });
}

void echap(Bureau& bureau) {
  bureau.executer_sur_principal([&] {
    if (GtkWidget* d = vrai(bureau).dialogue()) {
      gtk_bindings_activate(G_OBJECT(d), GDK_KEY_Escape, static_cast<GdkModifierType>(0));
    }
  });
}

std::optional<std::string> a_propos(Bureau& bureau) {
  return bureau.executer_sur_principal([&]() -> std::optional<std::string> {
    GtkWidget* d = vrai(bureau).a_propos();
    if (d == nullptr) return std::nullopt;
    const char* t = gtk_window_get_title(GTK_WINDOW(d));
    return std::string(t != nullptr ? t : "");
  });
}

namespace {

// Main thread: every tree view under `w`, internal children included.
void vues_arbre(GtkWidget* w, std::vector<GtkTreeView*>& r) {
  if (GTK_IS_TREE_VIEW(w)) r.push_back(GTK_TREE_VIEW(w));
  if (!GTK_IS_CONTAINER(w)) return;
  gtk_container_forall(
      GTK_CONTAINER(w), [](GtkWidget* e, gpointer d) { vues_arbre(e, *static_cast<std::vector<GtkTreeView*>*>(d)); },
      &r);
}

}  // namespace

std::vector<std::string> noms_du_choix(Bureau& bureau) {
  return bureau.executer_sur_principal([&]() -> std::vector<std::string> {
    std::vector<std::string> r;
    GtkWidget* d = vrai(bureau).dialogue();
    if (d == nullptr || !GTK_IS_FILE_CHOOSER(d)) return r;
    std::vector<GtkTreeView*> vues;
    vues_arbre(d, vues);
    for (GtkTreeView* v : vues) {
      GtkTreeModel* m = gtk_tree_view_get_model(v);
      if (m == nullptr) continue;
      // The shown name: the row's first text column.
      int colonne = -1;
      for (int c = 0; c < gtk_tree_model_get_n_columns(m) && colonne < 0; ++c)
        if (gtk_tree_model_get_column_type(m, c) == G_TYPE_STRING) colonne = c;
      if (colonne < 0) continue;
      GtkTreeIter it;
      for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar* nom = nullptr;
        gtk_tree_model_get(m, &it, colonne, &nom, -1);
        if (nom != nullptr) r.emplace_back(nom);
        g_free(nom);
      }
    }
    return r;
  });
}

}  // namespace vrix::plateforme::sonde

#endif
