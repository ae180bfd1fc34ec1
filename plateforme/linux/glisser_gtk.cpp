// Files dragged over a window's view: its events, not the page's.
#include <utility>
#include <vector>

#include "plateforme/bureau.hpp"
#include "plateforme/linux/bureau_gtk_interne.hpp"

namespace vrix::plateforme::gtk {

namespace {

// Dragged files come as a uri list.
const GtkTargetEntry CIBLE_FICHIERS{const_cast<gchar*>("text/uri-list"), 0, 0};

// A drag that carries files; others, and the page's own drags, stay WebKit's.
bool offre_fichiers(GtkWidget* vue, GdkDragContext* contexte) {
  if (gtk_drag_get_source_widget(contexte) == vue) return false;
  static GtkTargetList* const cibles = gtk_target_list_new(&CIBLE_FICHIERS, 1);
  return gtk_drag_dest_find_target(vue, contexte, cibles) != GDK_NONE;
}

}  // namespace

struct SignauxGlisser {
  static gboolean survol(GtkWidget* vue, GdkDragContext* c, gint, gint, guint temps, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    if (!offre_fichiers(vue, c)) return FALSE;
    f->annuler_quitte();
    const auto type = f->glisse_ ? TypeEvenementFenetre::GlisserSurvol : TypeEvenementFenetre::GlisserEntre;
    f->glisse_ = true;
    const GdkDragAction action = (gdk_drag_context_get_actions(c) & GDK_ACTION_COPY) != 0
                                     ? GDK_ACTION_COPY
                                     : gdk_drag_context_get_suggested_action(c);
    gdk_drag_status(c, action, temps);
    f->signaler_ici(type);
    return TRUE;
  }

  static void quitte(GtkWidget* vue, GdkDragContext*, guint, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    if (!f->glisse_) return;
    g_signal_stop_emission_by_name(vue, "drag-leave");
    if (f->quitte_differee_ != 0 || f->depot_attendu_) return;
    f->quitte_differee_ = g_idle_add(quitte_differee, f);
  }

  // No drop came right after the leave: the drag has really left.
  static gboolean quitte_differee(gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    f->quitte_differee_ = 0;
    f->glisse_ = false;
    f->signaler_ici(TypeEvenementFenetre::GlisserQuitte);
    return G_SOURCE_REMOVE;
  }

  static gboolean depot(GtkWidget* vue, GdkDragContext* c, gint, gint, guint temps, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    if (!offre_fichiers(vue, c)) return FALSE;
    f->annuler_quitte();
    f->glisse_ = true;
    f->depot_attendu_ = true;
    gtk_drag_get_data(vue, c, gdk_atom_intern_static_string(CIBLE_FICHIERS.target), temps);
    return TRUE;
  }

  static void donnees_recues(GtkWidget* vue, GdkDragContext* c, gint, gint, GtkSelectionData* donnees, guint,
                             guint temps, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    if (!f->depot_attendu_) return;  // WebKit's own request
    g_signal_stop_emission_by_name(vue, "drag-data-received");
    f->depot_attendu_ = false;
    f->glisse_ = false;
    std::vector<fs::path> chemins;
    if (gchar** uris = gtk_selection_data_get_uris(donnees)) {
      for (gchar** u = uris; *u != nullptr; ++u) {
        if (gchar* chemin = g_filename_from_uri(*u, nullptr, nullptr)) {
          chemins.emplace_back(chemin);
          g_free(chemin);
        }
      }
      g_strfreev(uris);
    }
    gtk_drag_finish(c, chemins.empty() ? FALSE : TRUE, FALSE, temps);
    // Nothing to deposit (no local file): the drag just ends.
    if (chemins.empty()) {
      f->signaler_ici(TypeEvenementFenetre::GlisserQuitte);
    } else {
      f->signaler_ici(TypeEvenementFenetre::GlisserDepot, std::move(chemins));
    }
  }
};

void FenetreGtk::annuler_quitte() {
  if (quitte_differee_ != 0) g_source_remove(quitte_differee_);
  quitte_differee_ = 0;
}

void brancher_glisser(FenetreGtk& fenetre) {
  // These run before WebKit's own handlers and stop them.
  GtkWidget* vue = GTK_WIDGET(fenetre.vue());
  if (gtk_drag_dest_get_target_list(vue) == nullptr) {
    gtk_drag_dest_set(vue, static_cast<GtkDestDefaults>(0), &CIBLE_FICHIERS, 1, GDK_ACTION_COPY);
  }
  g_signal_connect(vue, "drag-motion", G_CALLBACK(SignauxGlisser::survol), &fenetre);
  g_signal_connect(vue, "drag-leave", G_CALLBACK(SignauxGlisser::quitte), &fenetre);
  g_signal_connect(vue, "drag-drop", G_CALLBACK(SignauxGlisser::depot), &fenetre);
  g_signal_connect(vue, "drag-data-received", G_CALLBACK(SignauxGlisser::donnees_recues), &fenetre);
}

}  // namespace vrix::plateforme::gtk
