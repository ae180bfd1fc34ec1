// Dialogs and notifications of the GTK layer: GTK's file chooser and message
// dialogs, shown on the main thread for a caller that waits elsewhere; the
// notifications on libnotify.
#include <libnotify/notify.h>

#include <algorithm>
#include <thread>

#include "plateforme/linux/bureau_gtk_interne.hpp"

namespace vrix::plateforme::gtk {

namespace {

// One dialog's answer: the response, read before the dialog goes; a dialog
// destroyed unanswered (the layer goes) counts as cancelled.
template <class T>
struct Attente {
  std::function<void(Resultat<T>)> fin;
  std::function<T(GtkDialog*, int)> lire;
  BureauGtk* bureau = nullptr;
  bool fait = false;
};

template <class T>
void ouvrir(BureauGtk& bureau, GtkWidget* d, std::function<T(GtkDialog*, int)> lire, T annule,
            std::function<void(Resultat<T>)> fin, GtkWidget*& place) {
  auto* a = new Attente<T>{std::move(fin), std::move(lire), &bureau};
  place = d;
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int reponse, gpointer p) {
                     auto* at = static_cast<Attente<T>*>(p);
                     if (at->fait) return;
                     at->fait = true;
                     at->fin(at->lire(dlg, reponse));
                     gtk_widget_destroy(GTK_WIDGET(dlg));
                   }),
                   a);
  // The cancelled value travels with the destroy handler.
  struct Fin {
    Attente<T>* attente;
    T annule;
    GtkWidget** place;
  };
  g_signal_connect_data(
      d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
        auto* f = static_cast<Fin*>(p);
        *f->place = nullptr;
        if (!f->attente->fait) {
          f->attente->fait = true;
          f->attente->fin(f->annule);
        }
      }),
      new Fin{a, std::move(annule), &place},
      +[](gpointer p, GClosure*) {
        auto* f = static_cast<Fin*>(p);
        delete f->attente;
        delete f;
      },
      G_CONNECT_AFTER);
  gtk_window_present(GTK_WINDOW(d));
}

std::vector<std::string> liste_glib(GList* l) {
  std::vector<std::string> r;
  for (GList* i = l; i != nullptr; i = i->next) r.emplace_back(static_cast<char*>(i->data));
  g_list_free_full(l, g_free);
  return r;
}

}  // namespace

Resultat<std::optional<std::vector<Choisi>>> BureauGtk::choisir(OptionsChoix options) {
  using R = std::optional<std::vector<Choisi>>;
  if (auto r = hors_principal(); !r) return std::unexpected(r.error());
  return attendre_glib<R>(*this, [this, options](std::function<void(Resultat<R>)> fin) {
    if (dialogue_ != nullptr) {
      fin(std::unexpected("un autre dialogue est ouvert"));
      return;
    }
    GtkWidget* d = gtk_file_chooser_dialog_new(
        options.titre.c_str(), nullptr,
        options.dossier ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "Annuler",
        GTK_RESPONSE_CANCEL, "Choisir", GTK_RESPONSE_ACCEPT, nullptr);
    auto* c = GTK_FILE_CHOOSER(d);
    gtk_file_chooser_set_select_multiple(c, options.plusieurs && !options.dossier);
    // Items without a path (a remote place) come as their address.
    gtk_file_chooser_set_local_only(c, FALSE);
    if (options.depart) gtk_file_chooser_set_current_folder(c, options.depart->c_str());
    ouvrir<R>(
        *this, d,
        [](GtkDialog* dlg, int reponse) -> R {
          if (reponse != GTK_RESPONSE_ACCEPT) return std::nullopt;
          std::vector<Choisi> choisis;
          GSList* fichiers = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dlg));
          for (GSList* i = fichiers; i != nullptr; i = i->next) {
            auto* f = G_FILE(i->data);
            Choisi ch;
            if (char* p = g_file_get_path(f)) {
              ch.chemin = p;
              g_free(p);
            } else {
              char* u = g_file_get_uri(f);
              ch.adresse = u != nullptr ? u : "";
              g_free(u);
            }
            choisis.push_back(std::move(ch));
          }
          g_slist_free_full(fichiers, g_object_unref);
          return choisis;
        },
        R{}, std::move(fin), dialogue_);
  });
}

Resultat<bool> BureauGtk::demander(OptionsMessage options) {
  if (auto r = hors_principal(); !r) return std::unexpected(r.error());
  return attendre_glib<bool>(*this, [this, options](std::function<void(Resultat<bool>)> fin) {
    if (dialogue_ != nullptr) {
      fin(std::unexpected("un autre dialogue est ouvert"));
      return;
    }
    GtkWidget* d = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL,
        options.genre == GenreMessage::Avertissement ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        options.texte.c_str());
    gtk_window_set_title(GTK_WINDOW(d), options.titre.c_str());
    if (options.annuler) gtk_dialog_add_button(GTK_DIALOG(d), options.annuler->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), options.accepter.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    ouvrir<bool>(
        *this, d, [](GtkDialog*, int reponse) { return reponse == GTK_RESPONSE_ACCEPT; }, false, std::move(fin),
        dialogue_);
  });
}

Resultat<void> BureauGtk::demarrer_notifications(const std::string& application) {
  if (notify_is_initted() || notify_init(application.c_str())) return {};
  return std::unexpected("les notifications ne démarrent pas");
}

Resultat<ServeurNotifications> BureauGtk::serveur_notifications() {
  if (!notify_is_initted()) return std::unexpected("les notifications ne sont pas démarrées");
  char* nom = nullptr;
  char* fabricant = nullptr;
  char* version = nullptr;
  char* norme = nullptr;
  if (!notify_get_server_info(&nom, &fabricant, &version, &norme)) {
    return std::unexpected("le serveur de notifications ne répond pas");
  }
  ServeurNotifications s{nom != nullptr ? nom : "", fabricant != nullptr ? fabricant : "",
                         version != nullptr ? version : "", liste_glib(notify_get_server_caps())};
  for (char* t : {nom, fabricant, version, norme}) g_free(t);
  return s;
}

Resultat<void> BureauGtk::notifier(Notification notification, SurReponseNotification reponse) {
  if (!notify_is_initted()) return std::unexpected("les notifications ne sont pas démarrées");
  // The server's calls block: never on the main thread, never for the caller.
  std::thread([notification = std::move(notification), reponse = std::move(reponse)] {
    const auto capacites = liste_glib(notify_get_server_caps());
    const bool actions = std::find(capacites.begin(), capacites.end(), "actions") != capacites.end();
    NotifyNotification* n = notify_notification_new(
        notification.titre.c_str(), notification.corps.empty() ? nullptr : notification.corps.c_str(), nullptr);
    if (actions) {
      auto rappel = [](NotifyNotification*, char* action, gpointer d) {
        auto* r = static_cast<SurReponseNotification*>(d);
        if (*r && action != nullptr) (*r)(action);
      };
      auto liberer = [](gpointer d) { delete static_cast<SurReponseNotification*>(d); };
      // libnotify refuses an action without a label, the default one too.
      notify_notification_add_action(n, std::string(ACTION_DEFAUT).c_str(), "Ouvrir", rappel,
                                     new SurReponseNotification(reponse), liberer);
      for (const auto& [id, texte] : notification.actions) {
        notify_notification_add_action(n, id.c_str(), texte.c_str(), rappel, new SurReponseNotification(reponse),
                                       liberer);
      }
    }
    // Kept until the server closes it: its actions are answered through it.
    g_signal_connect(n, "closed", G_CALLBACK(+[](NotifyNotification* x, gpointer) { g_object_unref(x); }), nullptr);
    GError* e = nullptr;
    if (!notify_notification_show(n, &e)) {
      g_clear_error(&e);
      g_object_unref(n);
    }
  }).detach();
  return {};
}

}  // namespace vrix::plateforme::gtk
