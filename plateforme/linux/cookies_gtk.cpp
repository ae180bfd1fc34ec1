// The web views' cookie store, through the engine's cookie manager.
#include <string>
#include <utility>
#include <vector>

#include "plateforme/bureau.hpp"
#include "plateforme/linux/bureau_gtk_interne.hpp"

namespace vrix::plateforme::gtk {

namespace {

Cookie de_soup(SoupCookie* c) {
  Cookie r;
  r.nom = soup_cookie_get_name(c);
  r.valeur = soup_cookie_get_value(c);
  r.domaine = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
  r.chemin = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "/";
  if (GDateTime* e = soup_cookie_get_expires(c)) r.expire = g_date_time_to_unix(e);
  r.securise = soup_cookie_get_secure(c);
  r.http_seulement = soup_cookie_get_http_only(c);
  return r;
}

SoupCookie* vers_soup(const Cookie& c) {
  SoupCookie* s = soup_cookie_new(c.nom.c_str(), c.valeur.c_str(), c.domaine.c_str(), c.chemin.c_str(), -1);
  if (c.expire) {
    GDateTime* e = g_date_time_new_from_unix_utc(*c.expire);
    soup_cookie_set_expires(s, e);
    g_date_time_unref(e);
  }
  soup_cookie_set_secure(s, c.securise);
  soup_cookie_set_http_only(s, c.http_seulement);
  return s;
}

void liste_cookies(GObject* source, GAsyncResult* res, gpointer donnee, bool toutes) {
  auto* rappel = static_cast<std::function<void(Resultat<std::vector<Cookie>>)>*>(donnee);
  GError* err = nullptr;
  auto* cm = WEBKIT_COOKIE_MANAGER(source);
  GList* liste = toutes ? webkit_cookie_manager_get_all_cookies_finish(cm, res, &err)
                        : webkit_cookie_manager_get_cookies_finish(cm, res, &err);
  if (err != nullptr) {
    (*rappel)(std::unexpected(message_erreur(err)));
  } else {
    std::vector<Cookie> cookies;
    for (GList* l = liste; l != nullptr; l = l->next) cookies.push_back(de_soup(static_cast<SoupCookie*>(l->data)));
    g_list_free_full(liste, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*rappel)(std::move(cookies));
  }
  delete rappel;
}

void fin_tous_cookies(GObject* source, GAsyncResult* res, gpointer d) { liste_cookies(source, res, d, true); }
void fin_cookies_adresse(GObject* source, GAsyncResult* res, gpointer d) { liste_cookies(source, res, d, false); }

WebKitCookieManager* gestionnaire_cookies(BureauGtk& bureau) {
  return webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(bureau.contexte()));
}

// One change of the cookie store: `lancer` starts it, `finir` reads its outcome.
using LancerCookie = void (*)(WebKitCookieManager*, SoupCookie*, GCancellable*, GAsyncReadyCallback, gpointer);
using FinirCookie = gboolean (*)(WebKitCookieManager*, GAsyncResult*, GError**);

template <FinirCookie finir>
void fin_changement_cookie(GObject* source, GAsyncResult* res, gpointer d) {
  auto* r = static_cast<std::function<void(Resultat<void>)>*>(d);
  GError* err = nullptr;
  if (finir(WEBKIT_COOKIE_MANAGER(source), res, &err)) {
    (*r)({});
  } else {
    (*r)(std::unexpected(message_erreur(err)));
  }
  delete r;
}

template <FinirCookie finir>
Resultat<void> changer_cookie(BureauGtk& bureau, const Cookie& cookie, LancerCookie lancer) {
  return attendre_glib<void>(bureau, [&bureau, cookie, lancer](std::function<void(Resultat<void>)> fin) {
    SoupCookie* s = vers_soup(cookie);
    lancer(gestionnaire_cookies(bureau), s, nullptr, fin_changement_cookie<finir>,
           new std::function<void(Resultat<void>)>(std::move(fin)));
    soup_cookie_free(s);
  });
}

}  // namespace

Resultat<std::vector<Cookie>> FenetreGtk::cookies() {
  return attendre_glib<std::vector<Cookie>>(bureau_, [this](auto fin) {
    webkit_cookie_manager_get_all_cookies(gestionnaire_cookies(bureau_), nullptr, fin_tous_cookies,
                                          new std::function<void(Resultat<std::vector<Cookie>>)>(std::move(fin)));
  });
}

Resultat<std::vector<Cookie>> FenetreGtk::cookies_de(const std::string& adresse) {
  return attendre_glib<std::vector<Cookie>>(bureau_, [this, adresse](auto fin) {
    webkit_cookie_manager_get_cookies(gestionnaire_cookies(bureau_), adresse.c_str(), nullptr, fin_cookies_adresse,
                                      new std::function<void(Resultat<std::vector<Cookie>>)>(std::move(fin)));
  });
}

Resultat<void> FenetreGtk::supprimer_cookie(const Cookie& cookie) {
  return changer_cookie<webkit_cookie_manager_delete_cookie_finish>(bureau_, cookie,
                                                                    webkit_cookie_manager_delete_cookie);
}

Resultat<void> FenetreGtk::poser_cookie(const Cookie& cookie) {
  return changer_cookie<webkit_cookie_manager_add_cookie_finish>(bureau_, cookie, webkit_cookie_manager_add_cookie);
}

}  // namespace vrix::plateforme::gtk
