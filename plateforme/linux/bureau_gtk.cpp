// The desktop layer on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plateforme/bureau.hpp"
#include "service/url.hpp"

namespace vrix::plateforme {

namespace {

class BureauGtk;

// GTK belongs to the first thread that opens it, for the whole process.
Resultat<void> ouvrir_gtk() {
  static std::mutex verrou;
  static std::optional<std::thread::id> proprietaire;
  std::lock_guard l(verrou);
  if (!proprietaire) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("aucun affichage ne peut être ouvert");
    proprietaire = std::this_thread::get_id();
  } else if (*proprietaire != std::this_thread::get_id()) {
    return std::unexpected("le bureau appartient à un autre fil");
  }
  return {};
}

// Runs a GLib asynchronous operation and waits for its result; on the main
// thread the loop keeps turning meanwhile.
template <class T>
Resultat<T> attendre_glib(Bureau& bureau, std::function<void(std::function<void(Resultat<T>)>)> lancer) {
  if (bureau.est_principal()) {
    std::optional<Resultat<T>> resultat;
    lancer([&resultat](Resultat<T> r) { resultat = std::move(r); });
    while (!resultat) g_main_context_iteration(nullptr, TRUE);
    return std::move(*resultat);
  }
  auto promesse = std::make_shared<std::promise<Resultat<T>>>();
  auto futur = promesse->get_future();
  bureau.sur_principal([promesse, lancer = std::move(lancer)] {
    lancer([promesse](Resultat<T> r) { promesse->set_value(std::move(r)); });
  });
  return futur.get();
}

std::string message_erreur(GError* e) {
  std::string m = e != nullptr && e->message != nullptr ? e->message : "erreur inconnue";
  if (e != nullptr) g_error_free(e);
  return m;
}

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

class FenetreGtk final : public Fenetre {
 public:
  FenetreGtk(BureauGtk& bureau, std::string label) : bureau_(bureau), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  std::string adresse() override;
  void naviguer(const std::string& adresse) override;
  void recharger() override;
  void montrer() override;
  void cacher() override;
  void focaliser() override;
  bool visible() override;
  bool a_le_focus() override;
  void fermer() override;
  void evaluer(const std::string& script) override;
  Resultat<std::string> evaluer_attendre(const std::string& corps) override;
  EtatFenetre etat() override;
  Resultat<void> capturer(const fs::path& png) override;
  Resultat<std::vector<Cookie>> cookies() override;
  Resultat<std::vector<Cookie>> cookies_de(const std::string& adresse) override;
  Resultat<void> supprimer_cookie(const Cookie& cookie) override;
  Resultat<void> poser_cookie(const Cookie& cookie) override;

  // Main thread only.
  EtatFenetre etat_ici() const;

  BureauGtk& bureau_;
  std::string label_;
  GtkWidget* fenetre_ = nullptr;
  WebKitWebView* vue_ = nullptr;
};

class BureauGtk final : public Bureau {
 public:
  BureauGtk() : principal_(std::this_thread::get_id()) {}
  ~BureauGtk() override {
    for (auto& [label, f] : fenetres_) {
      if (f->fenetre_ != nullptr) {
        g_signal_handlers_disconnect_by_data(f->fenetre_, f.get());
        gtk_widget_destroy(f->fenetre_);
        f->fenetre_ = nullptr;
        f->vue_ = nullptr;
      }
    }
    // Let the destroyed widgets go before the context does.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (contexte_ != nullptr) g_object_unref(contexte_);
  }

  void sur_principal(std::function<void()> f) override {
    auto* boite = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          return G_SOURCE_REMOVE;
        },
        boite, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }
  bool est_principal() const override { return std::this_thread::get_id() == principal_; }

  Resultat<std::shared_ptr<Fenetre>> creer_fenetre(OptionsFenetre options) override {
    return executer_sur_principal([this, options = std::move(options)]() { return creer_ici(options); });
  }

  std::shared_ptr<Fenetre> fenetre(std::string_view label) override {
    std::lock_guard l(verrou_fenetres_);
    auto it = fenetres_.find(std::string(label));
    return it == fenetres_.end() ? nullptr : it->second;
  }

  std::vector<std::shared_ptr<Fenetre>> fenetres() override {
    std::lock_guard l(verrou_fenetres_);
    std::vector<std::shared_ptr<Fenetre>> r;
    for (auto& [label, f] : fenetres_) r.push_back(f);
    return r;
  }

  void declarer_schema_sur(const std::string& nom) override {
    executer_sur_principal([this, nom] {
      schemas_surs_.push_back(nom);
      if (contexte_ != nullptr) declarer_ici(nom);
    });
  }

  WebKitWebContext* contexte() const { return contexte_; }

  void fenetre_detruite(FenetreGtk* f) {
    bool derniere = false;
    {
      std::lock_guard l(verrou_fenetres_);
      auto it = fenetres_.find(f->label_);
      if (it != fenetres_.end() && it->second.get() == f) fenetres_.erase(it);
      derniere = fenetres_.empty();
    }
    f->fenetre_ = nullptr;
    f->vue_ = nullptr;
    if (derniere && en_boucle_) demander_sortie(std::nullopt);
  }

  void garder_etat(FenetreGtk* f) {
    if (f->fenetre_ != nullptr && etat_garde(f->label_)) enregistrer_etat(f->label_, f->etat_ici());
  }

  gboolean erreur_tls(WebKitWebView* vue, const char* uri, GTlsCertificate* certificat) {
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

 protected:
  Resultat<void> preparer_moteur() override {
    if (!est_principal()) return std::unexpected("le bureau se construit sur son propre fil");
    if (auto r = ouvrir_gtk(); !r) return r;
    return executer_sur_principal([this]() -> Resultat<void> {
      if (contexte_ != nullptr) return {};
      WebKitWebsiteDataManager* donnees = nullptr;
      auto s = stockage_choisi();
      if (s) {
        donnees = webkit_website_data_manager_new("base-data-directory", s->donnees.c_str(), "base-cache-directory",
                                                  s->cache.c_str(), nullptr);
      } else {
        donnees = webkit_website_data_manager_new_ephemeral();
      }
      contexte_ = webkit_web_context_new_with_website_data_manager(donnees);
      WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(donnees);
      g_object_unref(donnees);
      if (s) {
        std::error_code ec;
        fs::create_directories(s->cookies.parent_path(), ec);
        webkit_cookie_manager_set_persistent_storage(cm, s->cookies.c_str(),
                                                     WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      }
      enregistrer_schema(std::string(SCHEMA_LOCAL), [this](RequeteSchema r, Repondeur rep) {
        servir_local(std::move(r), std::move(rep));
      });
      declarer_ici(std::string(SCHEMA_LOCAL));
      for (auto& [nom, g] : schemas()) enregistrer_schema(nom, g);
      for (const auto& nom : schemas_surs_) declarer_ici(nom);
      return {};
    });
  }

  int boucle() override {
    en_boucle_ = true;
    code_ = 0;
    gtk_main();
    en_boucle_ = false;
    return code_;
  }

  void quitter_boucle(int code) override {
    code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  struct Schema {
    BureauGtk* bureau;
    GestionnaireSchema gestionnaire;
  };

  void declarer_ici(const std::string& nom) {
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(contexte_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, nom.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, nom.c_str());
  }

  void enregistrer_schema(const std::string& nom, GestionnaireSchema g) {
    auto* s = new Schema{this, std::move(g)};
    webkit_web_context_register_uri_scheme(
        contexte_, nom.c_str(),
        [](WebKitURISchemeRequest* requete, gpointer d) { static_cast<Schema*>(d)->bureau->recevoir(requete, *static_cast<Schema*>(d)); },
        s, [](gpointer d) { delete static_cast<Schema*>(d); });
  }

  void recevoir(WebKitURISchemeRequest* requete, const Schema& schema) {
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
    Repondeur repondeur([this, requete](ReponseSchema reponse) {
      auto finir = [requete, reponse = std::move(reponse)]() mutable {
        auto* octets = new std::string(std::move(reponse.corps));
        GInputStream* flux = g_memory_input_stream_new_from_data(
            octets->data(), static_cast<gssize>(octets->size()), nullptr);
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
      if (est_principal()) {
        finir();
      } else {
        sur_principal(std::move(finir));
      }
    });
    schema.gestionnaire(std::move(r), std::move(repondeur));
  }

  Resultat<std::shared_ptr<Fenetre>> creer_ici(const OptionsFenetre& options) {
    if (contexte_ == nullptr) return std::unexpected("le bureau n'est pas construit");
    {
      std::lock_guard l(verrou_fenetres_);
      if (fenetres_.contains(options.label)) {
        return std::unexpected(fmt::format("une fenêtre « {} » existe déjà", options.label));
      }
    }
    auto f = std::make_shared<FenetreGtk>(*this, options.label);
    WebKitUserContentManager* contenu = webkit_user_content_manager_new();
    for (const auto& s : scripts_fenetre()) {
      WebKitUserScript* script = webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(contenu, script);
      webkit_user_script_unref(script);
    }
    f->vue_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte_, "user-content-manager",
                                           contenu, nullptr));
    g_object_unref(contenu);
    g_object_set_data_full(G_OBJECT(f->vue_), "vrix-label", g_strdup(options.label.c_str()), g_free);
    f->fenetre_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(f->fenetre_), options.titre.c_str());
    gtk_window_set_default_size(GTK_WINDOW(f->fenetre_), options.largeur, options.hauteur);
    gtk_container_add(GTK_CONTAINER(f->fenetre_), GTK_WIDGET(f->vue_));
    FenetreGtk* brut = f.get();
    g_signal_connect(f->vue_, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView* vue, gchar* uri, GTlsCertificate* c, GTlsCertificateFlags,
                                    gpointer d) -> gboolean {
                       return static_cast<FenetreGtk*>(d)->bureau_.erreur_tls(vue, uri, c);
                     }),
                     brut);
    g_signal_connect(f->fenetre_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       auto* fg = static_cast<FenetreGtk*>(d);
                       fg->bureau_.garder_etat(fg);
                       return FALSE;
                     }),
                     brut);
    g_signal_connect(f->fenetre_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                       auto* fg = static_cast<FenetreGtk*>(d);
                       fg->bureau_.fenetre_detruite(fg);
                     }),
                     brut);
    gtk_widget_show(GTK_WIDGET(f->vue_));
    bool visible = options.visible;
    if (auto e = etat_enregistre(options.label)) {
      gtk_window_resize(GTK_WINDOW(f->fenetre_), e->largeur, e->hauteur);
      gtk_window_move(GTK_WINDOW(f->fenetre_), e->x, e->y);
      gtk_window_set_decorated(GTK_WINDOW(f->fenetre_), e->decoree);
      if (e->maximisee) gtk_window_maximize(GTK_WINDOW(f->fenetre_));
      if (e->plein_ecran) gtk_window_fullscreen(GTK_WINDOW(f->fenetre_));
      visible = e->visible;
    }
    {
      std::lock_guard l(verrou_fenetres_);
      fenetres_[options.label] = f;
    }
    if (visible) gtk_widget_show(f->fenetre_);
    if (!options.adresse.empty()) webkit_web_view_load_uri(f->vue_, options.adresse.c_str());
    return std::shared_ptr<Fenetre>(f);
  }

  std::thread::id principal_;
  WebKitWebContext* contexte_ = nullptr;
  std::vector<std::string> schemas_surs_;
  std::mutex verrou_fenetres_;
  std::map<std::string, std::shared_ptr<FenetreGtk>> fenetres_;
  bool en_boucle_ = false;
  int code_ = 0;
};

std::string FenetreGtk::adresse() {
  return bureau_.executer_sur_principal([this] {
    const char* u = vue_ != nullptr ? webkit_web_view_get_uri(vue_) : nullptr;
    return std::string(u != nullptr ? u : "");
  });
}

void FenetreGtk::naviguer(const std::string& adresse) {
  bureau_.executer_sur_principal([this, adresse] {
    if (vue_ != nullptr) webkit_web_view_load_uri(vue_, adresse.c_str());
  });
}

void FenetreGtk::recharger() {
  bureau_.executer_sur_principal([this] {
    if (vue_ != nullptr) webkit_web_view_reload(vue_);
  });
}

void FenetreGtk::montrer() {
  bureau_.executer_sur_principal([this] {
    if (fenetre_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(fenetre_));
    gtk_widget_show(fenetre_);
    gtk_window_present(GTK_WINDOW(fenetre_));
  });
}

void FenetreGtk::cacher() {
  bureau_.executer_sur_principal([this] {
    if (fenetre_ == nullptr) return;
    bureau_.garder_etat(this);
    gtk_widget_hide(fenetre_);
  });
}

void FenetreGtk::focaliser() {
  bureau_.executer_sur_principal([this] {
    if (fenetre_ != nullptr) gtk_window_present(GTK_WINDOW(fenetre_));
  });
}

bool FenetreGtk::visible() {
  return bureau_.executer_sur_principal([this] { return fenetre_ != nullptr && gtk_widget_get_visible(fenetre_); });
}

bool FenetreGtk::a_le_focus() {
  return bureau_.executer_sur_principal(
      [this] { return fenetre_ != nullptr && gtk_window_is_active(GTK_WINDOW(fenetre_)); });
}

void FenetreGtk::fermer() {
  bureau_.executer_sur_principal([this] {
    if (fenetre_ != nullptr) gtk_window_close(GTK_WINDOW(fenetre_));
  });
}

void FenetreGtk::evaluer(const std::string& script) {
  bureau_.executer_sur_principal([this, script] {
    if (vue_ != nullptr) {
      webkit_web_view_evaluate_javascript(vue_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

Resultat<std::string> FenetreGtk::evaluer_attendre(const std::string& corps) {
  return attendre_glib<std::string>(bureau_, [this, corps](std::function<void(Resultat<std::string>)> fin) {
    if (vue_ == nullptr) {
      fin(std::unexpected("fenêtre fermée"));
      return;
    }
    auto* rappel = new std::function<void(Resultat<std::string>)>(std::move(fin));
    webkit_web_view_call_async_javascript_function(
        vue_, corps.c_str(), static_cast<gssize>(corps.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer d) {
          auto* r = static_cast<std::function<void(Resultat<std::string>)>*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (v == nullptr) {
            (*r)(std::unexpected(message_erreur(err)));
          } else {
            char* json = jsc_value_to_json(v, 0);
            (*r)(std::string(json != nullptr ? json : "null"));
            g_free(json);
            g_object_unref(v);
          }
          delete r;
        },
        rappel);
  });
}

EtatFenetre FenetreGtk::etat_ici() const {
  EtatFenetre e;
  if (fenetre_ == nullptr) return e;
  GtkWindow* w = GTK_WINDOW(fenetre_);
  gtk_window_get_position(w, &e.x, &e.y);
  gtk_window_get_size(w, &e.largeur, &e.hauteur);
  e.maximisee = gtk_window_is_maximized(w);
  e.visible = gtk_widget_get_visible(fenetre_);
  e.decoree = gtk_window_get_decorated(w);
  GdkWindow* g = gtk_widget_get_window(fenetre_);
  e.plein_ecran = g != nullptr && (gdk_window_get_state(g) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return e;
}

Resultat<void> FenetreGtk::capturer(const fs::path& png) {
  return attendre_glib<void>(bureau_, [this, png](std::function<void(Resultat<void>)> fin) {
    if (vue_ == nullptr) {
      fin(std::unexpected("fenêtre fermée"));
      return;
    }
    struct Capture {
      fs::path png;
      std::function<void(Resultat<void>)> fin;
    };
    webkit_web_view_get_snapshot(
        vue_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer d) {
          std::unique_ptr<Capture> c(static_cast<Capture*>(d));
          GError* err = nullptr;
          cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (image == nullptr) {
            c->fin(std::unexpected(message_erreur(err)));
            return;
          }
          const cairo_status_t statut = cairo_surface_write_to_png(image, c->png.c_str());
          cairo_surface_destroy(image);
          if (statut != CAIRO_STATUS_SUCCESS) {
            c->fin(std::unexpected(cairo_status_to_string(statut)));
          } else {
            c->fin({});
          }
        },
        new Capture{png, std::move(fin)});
  });
}

EtatFenetre FenetreGtk::etat() {
  return bureau_.executer_sur_principal([this] { return etat_ici(); });
}

Resultat<std::vector<Cookie>> FenetreGtk::cookies() {
  return attendre_glib<std::vector<Cookie>>(bureau_, [this](auto fin) {
    auto* cm = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(bureau_.contexte()));
    webkit_cookie_manager_get_all_cookies(
        cm, nullptr, [](GObject* s, GAsyncResult* r, gpointer d) { liste_cookies(s, r, d, true); },
        new std::function<void(Resultat<std::vector<Cookie>>)>(std::move(fin)));
  });
}

Resultat<std::vector<Cookie>> FenetreGtk::cookies_de(const std::string& adresse) {
  return attendre_glib<std::vector<Cookie>>(bureau_, [this, adresse](auto fin) {
    auto* cm = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(bureau_.contexte()));
    webkit_cookie_manager_get_cookies(
        cm, adresse.c_str(), nullptr, [](GObject* s, GAsyncResult* r, gpointer d) { liste_cookies(s, r, d, false); },
        new std::function<void(Resultat<std::vector<Cookie>>)>(std::move(fin)));
  });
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
    auto* cm = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(bureau.contexte()));
    SoupCookie* s = vers_soup(cookie);
    lancer(cm, s, nullptr, fin_changement_cookie<finir>, new std::function<void(Resultat<void>)>(std::move(fin)));
    soup_cookie_free(s);
  });
}

Resultat<void> FenetreGtk::supprimer_cookie(const Cookie& cookie) {
  return changer_cookie<webkit_cookie_manager_delete_cookie_finish>(bureau_, cookie,
                                                                    webkit_cookie_manager_delete_cookie);
}

Resultat<void> FenetreGtk::poser_cookie(const Cookie& cookie) {
  return changer_cookie<webkit_cookie_manager_add_cookie_finish>(bureau_, cookie, webkit_cookie_manager_add_cookie);
}

}  // namespace

Resultat<std::unique_ptr<Bureau>> bureau_reel() {
  return std::unique_ptr<Bureau>(std::make_unique<BureauGtk>());
}

}  // namespace vrix::plateforme
