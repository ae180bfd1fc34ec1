#include "bench/commun/fenetre_nue.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vrix::banc {

namespace {

struct Etat {
  std::string html;
  std::function<void()> signal;
};

void servir(WebKitURISchemeRequest* requete, gpointer donnee) {
  auto* e = static_cast<Etat*>(donnee);
  GInputStream* flux = g_memory_input_stream_new_from_data(e->html.data(), static_cast<gssize>(e->html.size()), nullptr);
  webkit_uri_scheme_request_finish(requete, flux, static_cast<gint64>(e->html.size()), "text/html");
  g_object_unref(flux);
}

void signaler(WebKitURISchemeRequest* requete, gpointer donnee) {
  static_cast<Etat*>(donnee)->signal();
  GInputStream* flux = g_memory_input_stream_new();
  webkit_uri_scheme_request_finish(requete, flux, 0, "text/plain");
  g_object_unref(flux);
}

}  // namespace

bool fenetre_nue(const std::string& html, std::function<void()> signal) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  auto* etat = new Etat{html, std::move(signal)};
  WebKitWebContext* contexte = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(contexte, "nu", servir, etat, nullptr);
  webkit_web_context_register_uri_scheme(contexte, "signal", signaler, etat, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(contexte);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "signal");
  GtkWidget* fenetre = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(fenetre), 1280, 820);
  GtkWidget* vue = webkit_web_view_new_with_context(contexte);
  gtk_container_add(GTK_CONTAINER(fenetre), vue);
  gtk_widget_show_all(fenetre);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(vue), "nu://localhost/index.html");
  gtk_main();
  return true;
}

}  // namespace vrix::banc
