// Custom schemes on WebKitGTK: a request becomes a `RequeteSchema`, and the
// one answer of its `Repondeur` finishes it on the main thread.
#include <cstddef>
#include <string>
#include <utility>

#include "plateforme/bureau.hpp"
#include "plateforme/linux/bureau_gtk_interne.hpp"

namespace vrix::plateforme::gtk {

namespace {

struct Schema {
  BureauGtk* bureau;
  GestionnaireSchema gestionnaire;
};

void recevoir(BureauGtk& bureau, WebKitURISchemeRequest* requete, const Schema& schema) {
  RequeteSchema r;
  r.adresse = webkit_uri_scheme_request_get_uri(requete);
  const char* methode = webkit_uri_scheme_request_get_http_method(requete);
  r.methode = methode != nullptr ? methode : "GET";
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(requete)) {
    SoupMessageHeadersIter it;
    const char* nom = nullptr;
    const char* valeur = nullptr;
    soup_message_headers_iter_init(&it, h);
    while (soup_message_headers_iter_next(&it, &nom, &valeur)) r.entetes.emplace_back(nom, valeur);
  }
  if (GInputStream* corps = webkit_uri_scheme_request_get_http_body(requete)) {
    char tampon[16384];
    for (;;) {
      gssize n = g_input_stream_read(corps, tampon, sizeof(tampon), nullptr, nullptr);
      if (n <= 0) break;
      r.corps.append(tampon, static_cast<std::size_t>(n));
    }
    g_object_unref(corps);
  }
  if (WebKitWebView* vue = webkit_uri_scheme_request_get_web_view(requete)) {
    if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(vue), "vrix-label"))) r.fenetre = label;
  }
  g_object_ref(requete);
  Repondeur repondeur([&bureau, requete](ReponseSchema reponse) {
    auto finir = [requete, reponse = std::move(reponse)]() mutable {
      auto* octets = new std::string(std::move(reponse.corps));
      GInputStream* flux =
          g_memory_input_stream_new_from_data(octets->data(), static_cast<gssize>(octets->size()), nullptr);
      g_object_set_data_full(G_OBJECT(flux), "vrix-octets", octets,
                             [](gpointer d) { delete static_cast<std::string*>(d); });
      WebKitURISchemeResponse* rep = webkit_uri_scheme_response_new(flux, static_cast<gint64>(octets->size()));
      webkit_uri_scheme_response_set_status(rep, static_cast<guint>(reponse.statut), nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [nom, valeur] : reponse.entetes) {
        if (g_ascii_strcasecmp(nom.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(rep, valeur.c_str());
        }
        soup_message_headers_append(h, nom.c_str(), valeur.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(rep, h);
      webkit_uri_scheme_request_finish_with_response(requete, rep);
      g_object_unref(rep);
      g_object_unref(flux);
      g_object_unref(requete);
    };
    if (bureau.est_principal()) {
      finir();
    } else {
      bureau.sur_principal(std::move(finir));
    }
  });
  schema.gestionnaire(std::move(r), std::move(repondeur));
}

void sur_requete(WebKitURISchemeRequest* requete, gpointer d) {
  const auto* schema = static_cast<Schema*>(d);
  recevoir(*schema->bureau, requete, *schema);
}

}  // namespace

void declarer_sur(WebKitWebContext* contexte, const std::string& nom) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(contexte);
  webkit_security_manager_register_uri_scheme_as_secure(sm, nom.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, nom.c_str());
}

void BureauGtk::enregistrer_schema(const std::string& nom, GestionnaireSchema g) {
  auto* s = new Schema{this, std::move(g)};
  webkit_web_context_register_uri_scheme(contexte_, nom.c_str(), sur_requete, s,
                                         [](gpointer d) { delete static_cast<Schema*>(d); });
}

}  // namespace vrix::plateforme::gtk
