// Test builds only: the site's certificate may come from the test authority,
// for the site's host alone. The shipped build has none of this.
#include <memory>
#include <string>

#include "base/url.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/linux/bureau_gtk_interne.hpp"

#ifdef VRIX_TEST_SETTINGS

namespace vrix::plateforme::gtk {

// The site's certificate comes from the test authority, which WebKit does
// not know: a failed page load is retried by `erreur_tls`, but a page's fetch
// to the site fails silently. So we reach the site ourselves, verify its
// chain and name against the authority, and allow that certificate for the
// host before any page needs it. The site may start after us: tried again
// every second until it works once.
struct Preapprobation {
  BureauGtk* bureau = nullptr;  // none once the layer is gone
  GCancellable* annulation = nullptr;
  guint minuterie = 0;
  std::string hote;
  guint16 port = 443;
  std::string autorite;  // the authority's file, which may appear later too

  Preapprobation() = default;
  Preapprobation(const Preapprobation&) = delete;
  Preapprobation& operator=(const Preapprobation&) = delete;
  // Last owner gone: no attempt is in flight any more.
  ~Preapprobation() {
    if (annulation != nullptr) g_object_unref(annulation);
  }
};

namespace {

void essayer_preapprobation(const std::shared_ptr<Preapprobation>& p);

gboolean reessayer_maintenant(gpointer d) {
  auto* q = static_cast<std::shared_ptr<Preapprobation>*>(d);
  (*q)->minuterie = 0;
  essayer_preapprobation(*q);
  return G_SOURCE_REMOVE;
}

void reessayer_preapprobation(const std::shared_ptr<Preapprobation>& etat) {
  etat->minuterie = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 1, reessayer_maintenant, new std::shared_ptr<Preapprobation>(etat),
      [](gpointer d) { delete static_cast<std::shared_ptr<Preapprobation>*>(d); });
}

// The handshake checks the chain against the test authority alone.
void sur_evenement_client(GSocketClient*, GSocketClientEvent e, GSocketConnectable*, GIOStream* flux, gpointer d) {
  if (e == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(flux)) {
    g_tls_connection_set_database(G_TLS_CONNECTION(flux), static_cast<GTlsDatabase*>(d));
  }
}

void fin_fermeture(GObject* s, GAsyncResult* r, gpointer) {
  g_io_stream_close_finish(G_IO_STREAM(s), r, nullptr);
  g_object_unref(s);
}

void fin_connexion(GObject* source, GAsyncResult* res, gpointer d) {
  std::unique_ptr<std::shared_ptr<Preapprobation>> boite(static_cast<std::shared_ptr<Preapprobation>*>(d));
  auto etat = *boite;
  GError* err = nullptr;
  GSocketConnection* c = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), res, &err);
  g_object_unref(source);
  if (etat->bureau == nullptr) {
    if (c != nullptr) g_object_unref(c);
    g_clear_error(&err);
    return;
  }
  GTlsCertificate* certificat = nullptr;
  if (c != nullptr && G_IS_TCP_WRAPPER_CONNECTION(c)) {
    GIOStream* base = g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(c));
    if (G_IS_TLS_CONNECTION(base)) certificat = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(base));
  }
  if (certificat != nullptr) {
    webkit_web_context_allow_tls_certificate_for_host(etat->bureau->contexte(), certificat, etat->hote.c_str());
  } else {
    reessayer_preapprobation(etat);
  }
  g_clear_error(&err);
  if (c != nullptr) g_io_stream_close_async(G_IO_STREAM(c), G_PRIORITY_DEFAULT, nullptr, fin_fermeture, nullptr);
}

void essayer_preapprobation(const std::shared_ptr<Preapprobation>& p) {
  GError* erreur_base = nullptr;
  GTlsDatabase* bd = g_tls_file_database_new(p->autorite.c_str(), &erreur_base);
  if (bd == nullptr) {
    g_clear_error(&erreur_base);
    reessayer_preapprobation(p);
    return;
  }
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  g_signal_connect_data(client, "event", G_CALLBACK(sur_evenement_client), bd,
                        [](gpointer d, GClosure*) { g_object_unref(d); }, GConnectFlags{});
  g_socket_client_connect_to_host_async(client, p->hote.c_str(), p->port, p->annulation, fin_connexion,
                                        new std::shared_ptr<Preapprobation>(p));
}

gboolean echec_tls(WebKitWebView* vue, gchar* uri, GTlsCertificate* c, GTlsCertificateFlags, gpointer d) {
  return static_cast<FenetreGtk*>(d)->bureau().erreur_tls(vue, uri, c);
}

}  // namespace

void brancher_erreur_tls(FenetreGtk& fenetre) {
  g_signal_connect(fenetre.vue(), "load-failed-with-tls-errors", G_CALLBACK(echec_tls), &fenetre);
}

gboolean BureauGtk::erreur_tls(WebKitWebView* vue, const char* uri, GTlsCertificate* certificat) {
  auto ac = autorite();
  auto site = url::analyser(origine_site());
  auto cible = url::analyser(uri);
  if (!ac || !site || !cible || cible->hote != site->hote) return FALSE;
  GError* err = nullptr;
  GTlsCertificate* autorite_essai = g_tls_certificate_new_from_file(ac->c_str(), &err);
  if (autorite_essai == nullptr) {
    g_clear_error(&err);
    return FALSE;
  }
  GSocketConnectable* identite =
      g_network_address_new(cible->hote.c_str(), static_cast<guint16>(cible->port.value_or(443)));
  const GTlsCertificateFlags drapeaux = g_tls_certificate_verify(certificat, identite, autorite_essai);
  g_object_unref(identite);
  g_object_unref(autorite_essai);
  if (drapeaux != 0) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(contexte_, certificat, cible->hote.c_str());
  webkit_web_view_load_uri(vue, uri);
  return TRUE;
}

void BureauGtk::lancer_preapprobation() {
  auto ac = autorite();
  auto site = url::analyser(origine_site());
  if (!ac || !site || site->hote.empty() || preapprobation_) return;
  preapprobation_ = std::make_shared<Preapprobation>();
  preapprobation_->bureau = this;
  preapprobation_->annulation = g_cancellable_new();
  preapprobation_->hote = site->hote;
  preapprobation_->port = static_cast<guint16>(site->port.value_or(443));
  preapprobation_->autorite = ac->string();
  essayer_preapprobation(preapprobation_);
}

void BureauGtk::arreter_preapprobation() {
  if (!preapprobation_) return;
  auto& p = *preapprobation_;
  p.bureau = nullptr;
  g_cancellable_cancel(p.annulation);
  if (p.minuterie != 0) g_source_remove(p.minuterie);
  p.minuterie = 0;
  preapprobation_.reset();
}

}  // namespace vrix::plateforme::gtk

#endif
