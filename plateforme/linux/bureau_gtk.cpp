// The desktop layer on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plateforme/bureau.hpp"
#include "base/url.hpp"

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
// thread the loop keeps turning meanwhile. Off the main thread, `limite`
// bounds the wait for an operation whose answer may never come.
template <class T>
Resultat<T> attendre_glib(Bureau& bureau, std::function<void(std::function<void(Resultat<T>)>)> lancer,
                          std::optional<std::chrono::milliseconds> limite = std::nullopt) {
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
  if (limite && futur.wait_for(*limite) != std::future_status::ready) {
    return std::unexpected("pas de réponse dans le délai");
  }
  return futur.get();
}

// WebKit may drop the answer of a script call that a navigation overtakes
// (the page's web process can be replaced): past this the page counts as
// not answering.
constexpr std::chrono::seconds LIMITE_EVALUATION{30};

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

// Declares a scheme secure and CORS-enabled for an engine.
void declarer_sur(WebKitWebContext* contexte, const std::string& nom) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(contexte);
  webkit_security_manager_register_uri_scheme_as_secure(sm, nom.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, nom.c_str());
}

// The answer to position requests belongs to the process: the first one
// installed answers for every view that takes it. Main thread only.
std::optional<DeciderPosition>& reponse_position() {
  static std::optional<DeciderPosition> reponse;
  return reponse;
}

// Whether the switches hold "--disable-gpu" as a word of their own.
bool sans_gpu(const std::string& arguments) {
  std::istringstream mots(arguments);
  std::string mot;
  while (mots >> mot) {
    if (mot == "--disable-gpu") return true;
  }
  return false;
}

// Dragged files come as a uri list.
const GtkTargetEntry CIBLE_FICHIERS{const_cast<gchar*>("text/uri-list"), 0, 0};

// A drag that carries files; others, and the page's own drags, stay WebKit's.
bool offre_fichiers(GtkWidget* vue, GdkDragContext* contexte) {
  if (gtk_drag_get_source_widget(contexte) == vue) return false;
  static GtkTargetList* const cibles = gtk_target_list_new(&CIBLE_FICHIERS, 1);
  return gtk_drag_dest_find_target(vue, contexte, cibles) != GDK_NONE;
}

class FenetreGtk final : public Fenetre, public std::enable_shared_from_this<FenetreGtk> {
 public:
  FenetreGtk(BureauGtk& bureau, const OptionsFenetre& options)
      : bureau_(bureau),
        label_(options.label),
        sur_chargement_(options.sur_chargement),
        sur_navigation_(options.sur_navigation) {}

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
  Resultat<void> declarer_schema_sur(const std::string& nom) override;
  ReponsePosition installer_reponse_position(DeciderPosition decider) override;

  // Main thread only.
  EtatFenetre etat_ici() const;
  // The widgets are gone: nothing pending may reach this window any more.
  void oublier_widgets();
  // A drop, or the drag coming back, cancels the pending leave.
  void annuler_quitte();
  // Raises a window event; answers whether the handlers kept the window open.
  bool signaler_ici(TypeEvenementFenetre type, std::vector<fs::path> chemins = {});
  void brancher_signaux();

  BureauGtk& bureau_;
  std::string label_;
  GtkWidget* fenetre_ = nullptr;
  WebKitWebView* vue_ = nullptr;
  std::function<void(Fenetre&, const Chargement&)> sur_chargement_;
  std::function<bool(const std::string&)> sur_navigation_;
  bool position_branchee_ = false;
  // Files dragged over the view. GTK sends "drag-leave" right before
  // "drag-drop" too, so the leave waits for an idle that a drop cancels.
  bool glisse_ = false;
  bool depot_attendu_ = false;
  guint quitte_differee_ = 0;
};

class BureauGtk final : public Bureau {
 public:
  BureauGtk() : principal_(std::this_thread::get_id()) {}
  ~BureauGtk() override {
#ifdef VRIX_TEST_SETTINGS
    arreter_preapprobation();
#endif
    for (auto& [label, f] : fenetres_) {
      if (f->fenetre_ != nullptr) {
        g_signal_handlers_disconnect_by_data(f->fenetre_, f.get());
        g_signal_handlers_disconnect_by_data(f->vue_, f.get());
        gtk_widget_destroy(f->fenetre_);
      }
      f->oublier_widgets();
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
  void tourner_une_fois() override { g_main_context_iteration(nullptr, TRUE); }
  void reveiller() override { g_main_context_wakeup(nullptr); }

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
      if (contexte_ != nullptr) declarer_sur(contexte_, nom);
    });
  }
  bool schema_sur_possible() const override { return true; }

  WebKitWebContext* contexte() const { return contexte_; }

  void fenetre_detruite(FenetreGtk* f) {
    // The table may hold the last owner: the window lives until this returns.
    std::shared_ptr<FenetreGtk> garde;
    bool derniere = false;
    {
      std::lock_guard l(verrou_fenetres_);
      auto it = fenetres_.find(f->label_);
      if (it != fenetres_.end() && it->second.get() == f) {
        garde = std::move(it->second);
        fenetres_.erase(it);
      }
      derniere = fenetres_.empty();
    }
    // Nothing the widgets still emit while they go may reach this window.
    if (f->fenetre_ != nullptr) g_signal_handlers_disconnect_by_data(f->fenetre_, f);
    if (f->vue_ != nullptr) g_signal_handlers_disconnect_by_data(f->vue_, f);
    f->oublier_widgets();
    page_quittee(f->label_);
    if (derniere && en_boucle_) demander_sortie(std::nullopt);
  }

  void quitter_page(FenetreGtk* f) { page_quittee(f->label_); }

  void garder_etat(FenetreGtk* f) {
    if (f->fenetre_ != nullptr && etat_garde(f->label_)) enregistrer_etat(f->label_, f->etat_ici());
  }

#ifdef VRIX_TEST_SETTINGS
  // Test builds only: the site's certificate may come from the test authority.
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
#endif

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
      declarer_sur(contexte_, std::string(SCHEMA_LOCAL));
      for (auto& [nom, g] : schemas()) enregistrer_schema(nom, g);
      for (const auto& nom : schemas_surs_) declarer_sur(contexte_, nom);
#ifdef VRIX_TEST_SETTINGS
      lancer_preapprobation();
#endif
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
    auto f = std::make_shared<FenetreGtk>(*this, options);
    WebKitUserContentManager* contenu = webkit_user_content_manager_new();
    auto scripts = scripts_fenetre();
    scripts.insert(scripts.end(), options.scripts.begin(), options.scripts.end());
    scripts.push_back(script_gel());
    // Only our pages and the site's get the interface and the window's scripts.
    const auto motifs = motifs_scripts();
    std::vector<const gchar*> permis;
    for (const auto& m : motifs) permis.push_back(m.c_str());
    permis.push_back(nullptr);
    for (const auto& s : scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(s.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, permis.data(), nullptr);
      webkit_user_content_manager_add_script(contenu, script);
      webkit_user_script_unref(script);
    }
    // The view's own settings: the agent and the acceleration are this window's.
    WebKitSettings* reglages = webkit_settings_new();
    if (!options.agent_utilisateur.empty()) {
      webkit_settings_set_user_agent(reglages, options.agent_utilisateur.c_str());
    }
    if (sans_gpu(options.arguments_navigateur)) {
      webkit_settings_set_hardware_acceleration_policy(reglages, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    f->vue_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexte_, "user-content-manager",
                                           contenu, "settings", reglages, nullptr));
    g_object_unref(reglages);
    g_object_unref(contenu);
    g_object_set_data_full(G_OBJECT(f->vue_), "vrix-label", g_strdup(options.label.c_str()), g_free);
    f->fenetre_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* fenetre = GTK_WINDOW(f->fenetre_);
    gtk_window_set_title(fenetre, options.titre.c_str());
    gtk_window_set_default_size(fenetre, options.largeur, options.hauteur);
    if (options.largeur_min > 0 || options.hauteur_min > 0) {
      GdkGeometry g{};
      g.min_width = options.largeur_min > 0 ? options.largeur_min : -1;
      g.min_height = options.hauteur_min > 0 ? options.hauteur_min : -1;
      gtk_window_set_geometry_hints(fenetre, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (options.fond) {
      // Both painted before the first page is: no white flash.
      const Couleur& c = *options.fond;
      const GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
      webkit_web_view_set_background_color(f->vue_, &rgba);
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string regle = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); background-image: none; }}",
                                            c.r, c.g, c.b, c.a / 255.0);
      gtk_css_provider_load_from_data(css, regle.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(f->fenetre_), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    if (options.sombre) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
    if (!options.focus) gtk_window_set_focus_on_map(fenetre, FALSE);
    gtk_container_add(GTK_CONTAINER(f->fenetre_), GTK_WIDGET(f->vue_));
    f->brancher_signaux();
    gtk_widget_show(GTK_WIDGET(f->vue_));
    const bool visible = options.visible;
    if (auto e = etat_enregistre(options.label)) {
      gtk_window_resize(fenetre, e->largeur, e->hauteur);
      gtk_window_move(fenetre, e->x, e->y);
      gtk_window_set_decorated(fenetre, e->decoree);
      if (e->maximisee) gtk_window_maximize(fenetre);
      if (e->plein_ecran) gtk_window_fullscreen(fenetre);
      // The saved visibility is not restored: with no tray yet, a window
      // hidden at quit could never be shown again.
    }
    {
      std::lock_guard l(verrou_fenetres_);
      fenetres_[options.label] = f;
    }
    if (options.focus) gtk_widget_grab_focus(GTK_WIDGET(f->vue_));
    if (visible) gtk_widget_show(f->fenetre_);
    if (!options.adresse.empty()) webkit_web_view_load_uri(f->vue_, options.adresse.c_str());
    return std::shared_ptr<Fenetre>(f);
  }

#ifdef VRIX_TEST_SETTINGS
  // Test builds only. The site's certificate comes from the test authority,
  // which WebKit does not know: a failed page load is retried by `erreur_tls`,
  // but a page's fetch to the site fails silently. So we reach the site
  // ourselves, verify its chain and name against the authority, and allow
  // that certificate for the host before any page needs it. The site may
  // start after us: tried again every second until it works once.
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

  void lancer_preapprobation() {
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

  static void reessayer_preapprobation(const std::shared_ptr<Preapprobation>& etat) {
    etat->minuterie = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 1,
        [](gpointer d) -> gboolean {
          auto* q = static_cast<std::shared_ptr<Preapprobation>*>(d);
          (*q)->minuterie = 0;
          essayer_preapprobation(*q);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Preapprobation>(etat), [](gpointer d) { delete static_cast<std::shared_ptr<Preapprobation>*>(d); });
  }

  static void essayer_preapprobation(const std::shared_ptr<Preapprobation>& p) {
    GError* erreur_base = nullptr;
    GTlsDatabase* bd = g_tls_file_database_new(p->autorite.c_str(), &erreur_base);
    if (bd == nullptr) {
      g_clear_error(&erreur_base);
      reessayer_preapprobation(p);
      return;
    }
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_tls(client, TRUE);
    g_signal_connect_data(client, "event",
                          G_CALLBACK(+[](GSocketClient*, GSocketClientEvent e, GSocketConnectable*, GIOStream* flux,
                                         gpointer d) {
                            if (e == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(flux)) {
                              g_tls_connection_set_database(G_TLS_CONNECTION(flux), static_cast<GTlsDatabase*>(d));
                            }
                          }),
                          bd, [](gpointer d, GClosure*) { g_object_unref(d); }, GConnectFlags{});
    g_socket_client_connect_to_host_async(
        client, p->hote.c_str(), p->port, p->annulation,
        [](GObject* source, GAsyncResult* res, gpointer d) {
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
            webkit_web_context_allow_tls_certificate_for_host(etat->bureau->contexte_, certificat, etat->hote.c_str());
          } else {
            reessayer_preapprobation(etat);
          }
          g_clear_error(&err);
          if (c != nullptr) {
            g_io_stream_close_async(G_IO_STREAM(c), G_PRIORITY_DEFAULT, nullptr,
                                    [](GObject* s, GAsyncResult* r, gpointer) {
                                      g_io_stream_close_finish(G_IO_STREAM(s), r, nullptr);
                                      g_object_unref(s);
                                    },
                                    nullptr);
          }
        },
        new std::shared_ptr<Preapprobation>(p));
  }

  void arreter_preapprobation() {
    if (!preapprobation_) return;
    auto& p = *preapprobation_;
    p.bureau = nullptr;
    g_cancellable_cancel(p.annulation);
    if (p.minuterie != 0) g_source_remove(p.minuterie);
    p.minuterie = 0;
    preapprobation_.reset();
  }
#endif

  std::thread::id principal_;
  WebKitWebContext* contexte_ = nullptr;
  std::vector<std::string> schemas_surs_;
  std::mutex verrou_fenetres_;
  std::map<std::string, std::shared_ptr<FenetreGtk>> fenetres_;
#ifdef VRIX_TEST_SETTINGS
  std::shared_ptr<Preapprobation> preapprobation_;
#endif
  bool en_boucle_ = false;
  int code_ = 0;
};

void FenetreGtk::annuler_quitte() {
  if (quitte_differee_ != 0) g_source_remove(quitte_differee_);
  quitte_differee_ = 0;
}

void FenetreGtk::oublier_widgets() {
  annuler_quitte();
  glisse_ = false;
  depot_attendu_ = false;
  fenetre_ = nullptr;
  vue_ = nullptr;
}

bool FenetreGtk::signaler_ici(TypeEvenementFenetre type, std::vector<fs::path> chemins) {
  auto garde = shared_from_this();  // a handler may drop the last other owner
  EvenementFenetre e;
  e.type = type;
  e.chemins = std::move(chemins);
  signaler(e);
  return e.fermeture_empechee;
}

void FenetreGtk::brancher_signaux() {
  g_signal_connect(fenetre_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     auto* f = static_cast<FenetreGtk*>(d);
                     if (f->signaler_ici(TypeEvenementFenetre::DemandeFermeture)) return TRUE;
                     f->bureau_.garder_etat(f);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(fenetre_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* f = static_cast<FenetreGtk*>(d);
                     f->bureau_.fenetre_detruite(f);
                   }),
                   this);
#ifdef VRIX_TEST_SETTINGS
  g_signal_connect(vue_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView* vue, gchar* uri, GTlsCertificate* c, GTlsCertificateFlags,
                                  gpointer d) -> gboolean {
                     return static_cast<FenetreGtk*>(d)->bureau_.erreur_tls(vue, uri, c);
                   }),
                   this);
#endif
  g_signal_connect(vue_, "load-changed", G_CALLBACK((+[](WebKitWebView* vue, WebKitLoadEvent etape, gpointer d) {
                     auto* f = static_cast<FenetreGtk*>(d);
                     // A new document: what the last one subscribed to ends,
                     // once when it starts and again when it replaces the old one.
                     if (etape == WEBKIT_LOAD_STARTED || etape == WEBKIT_LOAD_COMMITTED) f->bureau_.quitter_page(f);
                     if (!f->sur_chargement_) return;
                     if (etape != WEBKIT_LOAD_STARTED && etape != WEBKIT_LOAD_FINISHED) return;
                     const char* u = webkit_web_view_get_uri(vue);
                     const Chargement c{etape == WEBKIT_LOAD_STARTED ? EtapeChargement::Commence : EtapeChargement::Fini,
                                        u != nullptr ? u : ""};
                     auto garde = f->shared_from_this();
                     f->sur_chargement_(*f, c);
                   })),
                   this);
  g_signal_connect(vue_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer d) -> gboolean {
                     auto* f = static_cast<FenetreGtk*>(d);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string adresse = u != nullptr ? u : "";
                     auto garde = f->shared_from_this();
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       // Never a second window: what the policy keeps loads here.
                       webkit_policy_decision_ignore(decision);
                       const bool garder = !f->sur_navigation_ || f->sur_navigation_(adresse);
                       if (garder && !adresse.empty() && f->vue_ != nullptr) {
                         webkit_web_view_load_uri(f->vue_, adresse.c_str());
                       }
                       return TRUE;
                     }
                     if (!f->sur_navigation_) return FALSE;
                     // WebKitGTK does not say which frame a navigation is for;
                     // one aimed at a named frame is a subframe's.
                     const char* cadre = webkit_navigation_action_get_frame_name(action);
                     if (cadre != nullptr && *cadre != '\0' && std::strcmp(cadre, "_self") != 0 &&
                         std::strcmp(cadre, "_top") != 0 && std::strcmp(cadre, "_parent") != 0) {
                       return FALSE;
                     }
                     if (f->sur_navigation_(adresse)) {
                       webkit_policy_decision_use(decision);
                     } else {
                       webkit_policy_decision_ignore(decision);
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(vue_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   this);

  // Files dragged over the view are the window's events, not the page's:
  // these run before WebKit's own handlers and stop them.
  if (gtk_drag_dest_get_target_list(GTK_WIDGET(vue_)) == nullptr) {
    gtk_drag_dest_set(GTK_WIDGET(vue_), static_cast<GtkDestDefaults>(0), &CIBLE_FICHIERS, 1, GDK_ACTION_COPY);
  }
  g_signal_connect(vue_, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* vue, GdkDragContext* c, gint, gint, guint temps, gpointer d) -> gboolean {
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
                   }),
                   this);
  g_signal_connect(vue_, "drag-leave", G_CALLBACK(+[](GtkWidget* vue, GdkDragContext*, guint, gpointer d) {
                     auto* f = static_cast<FenetreGtk*>(d);
                     if (!f->glisse_) return;
                     g_signal_stop_emission_by_name(vue, "drag-leave");
                     if (f->quitte_differee_ != 0 || f->depot_attendu_) return;
                     f->quitte_differee_ = g_idle_add(
                         [](gpointer d2) -> gboolean {
                           auto* f2 = static_cast<FenetreGtk*>(d2);
                           f2->quitte_differee_ = 0;
                           f2->glisse_ = false;
                           f2->signaler_ici(TypeEvenementFenetre::GlisserQuitte);
                           return G_SOURCE_REMOVE;
                         },
                         f);
                   }),
                   this);
  g_signal_connect(vue_, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* vue, GdkDragContext* c, gint, gint, guint temps, gpointer d) -> gboolean {
                     auto* f = static_cast<FenetreGtk*>(d);
                     if (!offre_fichiers(vue, c)) return FALSE;
                     f->annuler_quitte();
                     f->glisse_ = true;
                     f->depot_attendu_ = true;
                     gtk_drag_get_data(vue, c, gdk_atom_intern_static_string(CIBLE_FICHIERS.target), temps);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(vue_, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* vue, GdkDragContext* c, gint, gint, GtkSelectionData* donnees, guint,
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
                   }),
                   this);
}

Resultat<void> FenetreGtk::declarer_schema_sur(const std::string& nom) {
  return bureau_.executer_sur_principal([this, nom]() -> Resultat<void> {
    if (vue_ == nullptr) return std::unexpected("la vue de la fenêtre n'existe plus");
    declarer_sur(webkit_web_view_get_context(vue_), nom);
    return {};
  });
}

ReponsePosition FenetreGtk::installer_reponse_position(DeciderPosition decider) {
  return bureau_.executer_sur_principal([this, &decider] {
    if (vue_ == nullptr) return ReponsePosition::SansDelegue;
    auto& reponse = reponse_position();
    const bool premiere = !reponse.has_value();
    if (premiere) reponse = std::move(decider);
    if (!position_branchee_) {
      position_branchee_ = true;
      g_signal_connect(vue_, "permission-request",
                       G_CALLBACK((+[](WebKitWebView* vue, WebKitPermissionRequest* demande, gpointer) -> gboolean {
                         if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(demande)) return FALSE;
                         std::optional<OriginePosition> origine;
                         if (const char* u = webkit_web_view_get_uri(vue)) {
                           if (auto a = url::analyser(u)) origine = OriginePosition{a->schema, a->hote};
                         }
                         const auto& r = reponse_position();
                         if (r && (*r)(origine)) {
                           webkit_permission_request_allow(demande);
                         } else {
                           webkit_permission_request_deny(demande);
                         }
                         return TRUE;
                       })),
                       this);
    }
    return premiere ? ReponsePosition::Ajoutee : ReponsePosition::DejaLa;
  });
}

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
  }, LIMITE_EVALUATION);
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
