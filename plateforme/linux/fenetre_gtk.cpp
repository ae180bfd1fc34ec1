// Windows of the GTK layer: a top-level window holding one web view, made on
// the main thread, and the handlers of their signals.
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/url.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/linux/bureau_gtk_interne.hpp"
#include "plateforme/linux/extension_web/extension_web.hpp"

namespace vrix::plateforme::gtk {

namespace {

// WebKit may drop the answer of a script call that a navigation overtakes
// (the page's web process can be replaced): past this the page counts as
// not answering.
constexpr std::chrono::seconds LIMITE_EVALUATION{30};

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

// WebKitGTK does not say which frame a navigation action is for. The main
// document notes the link it follows and the form it sends in a world of
// its own, which its scripts can neither see nor fake; the action that
// matches the note is the main frame's and is decided before its request
// leaves. A page that cancels the click or the sending drops its note.
constexpr const char* MONDE_SUIVIS = "vrix-suivis";
constexpr const char* SCRIPT_SUIVIS = R"js((() => {
  const noter = (adresse) => { window.__suivi = String(adresse); };
  addEventListener('click', (e) => {
    const lien = e.target instanceof Element ? e.target.closest('a[href], area[href]') : null;
    if (lien) noter(lien.href);
  }, true);
  addEventListener('submit', (e) => {
    const b = e.submitter;
    noter(b && b.hasAttribute('formaction') ? b.formAction : e.target.action);
  }, true);
  for (const type of ['click', 'submit']) {
    addEventListener(type, (e) => { if (e.defaultPrevented) window.__suivi = undefined; });
  }
})();)js";
// Read once: the next action of another frame never matches an old note.
constexpr const char* QUESTION_SUIVI = "const s = window.__suivi; window.__suivi = undefined; return s ?? null;";

// An address without its query and fragment: a form sent with GET replaces the query.
std::string_view sans_requete(std::string_view adresse) { return adresse.substr(0, adresse.find_first_of("?#")); }

// Never a second window: the policy decides what a request to open one loads here.
GtkWidget* refuser_nouvelle_vue(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean demande_permission(WebKitWebView* vue, WebKitPermissionRequest* demande, gpointer) {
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
}

void fin_evaluation(GObject* source, GAsyncResult* res, gpointer d) {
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
}

struct Capture {
  fs::path png;
  std::function<void(Resultat<void>)> fin;
};

void fin_capture(GObject* source, GAsyncResult* res, gpointer d) {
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
}

}  // namespace

// The handlers of the window's and the view's own signals.
struct SignauxFenetre {
  static gboolean demande_fermeture(GtkWidget*, GdkEvent*, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    if (f->signaler_ici(TypeEvenementFenetre::DemandeFermeture)) return TRUE;
    f->bureau_.garder_etat(f);
    return FALSE;
  }

  static void actif(GObject* objet, GParamSpec*, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    const bool gagne = gtk_window_is_active(GTK_WINDOW(objet));
    f->signaler_ici(gagne ? TypeEvenementFenetre::FocusGagne : TypeEvenementFenetre::FocusPerdu);
  }

  static void detruite(GtkWidget*, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    f->bureau_.fenetre_detruite(f);
  }

  static void chargement(WebKitWebView* vue, WebKitLoadEvent etape, gpointer d) {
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
  }

  // The response of a document says whether it is the main frame's: web
  // addresses that no note of the main document names (a script's
  // navigation, a redirect) are decided there, or when a main-frame load
  // fails before any response (a host that does not resolve). Those to a host
  // the window never keeps are stopped before, in the web process
  // (extension_web.cpp): what reaches the response is on a kept host. Other
  // schemes never get a response and are decided at the action, whatever the frame.
  static bool adresse_web(const std::string& a) {
    return g_ascii_strncasecmp(a.c_str(), "http:", 5) == 0 || g_ascii_strncasecmp(a.c_str(), "https:", 6) == 0;
  }

  // One aimed at a named frame is a subframe's.
  static bool vers_cadre_nomme(WebKitNavigationAction* action) {
    const char* cadre = webkit_navigation_action_get_frame_name(action);
    return cadre != nullptr && *cadre != '\0' && std::strcmp(cadre, "_self") != 0 && std::strcmp(cadre, "_top") != 0 &&
           std::strcmp(cadre, "_parent") != 0;
  }

  struct Suivi {
    std::weak_ptr<FenetreGtk> fenetre;
    WebKitPolicyDecision* decision;  // held until decided
    std::string adresse;
  };

  // The main document's note, read for a held link or form action.
  static void fin_suivi(GObject* source, GAsyncResult* res, gpointer d) {
    std::unique_ptr<Suivi> s(static_cast<Suivi*>(d));
    std::string note;
    GError* err = nullptr;
    if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err)) {
      if (jsc_value_is_string(v)) {
        char* t = jsc_value_to_string(v);
        note = t != nullptr ? t : "";
        g_free(t);
      }
      g_object_unref(v);
    }
    g_clear_error(&err);
    bool garder = true;
    if (auto f = s->fenetre.lock(); f && f->sur_navigation_ && !note.empty() &&
                                    sans_requete(note) == sans_requete(s->adresse)) {
      garder = f->sur_navigation_(s->adresse, false);
    }
    // Not the main frame's, or not known: it goes on, and the response decides.
    if (garder) {
      webkit_policy_decision_use(s->decision);
    } else {
      webkit_policy_decision_ignore(s->decision);
    }
    g_object_unref(s->decision);
  }

  static gboolean decider_politique(WebKitWebView* vue, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    auto garde = f->shared_from_this();
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* reponse = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!f->sur_navigation_ || !webkit_response_policy_decision_is_main_frame_main_resource(reponse)) return FALSE;
      const char* u = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(reponse));
      const std::string adresse = u != nullptr ? u : "";
      if (!adresse_web(adresse) || f->sur_navigation_(adresse, false)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* u = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string adresse = u != nullptr ? u : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Never a second window: what the policy keeps loads here.
      webkit_policy_decision_ignore(decision);
      const bool garder = !f->sur_navigation_ || f->sur_navigation_(adresse, true);
      if (garder && !adresse.empty() && f->vue_ != nullptr) {
        webkit_web_view_load_uri(f->vue_, adresse.c_str());
      }
      return TRUE;
    }
    if (!f->sur_navigation_ || vers_cadre_nomme(action)) return FALSE;
    if (adresse_web(adresse)) {
      const auto genre = webkit_navigation_action_get_navigation_type(action);
      if (genre != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && genre != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
          genre != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
        return FALSE;
      }
      auto* suivi = new Suivi{f->weak_from_this(), WEBKIT_POLICY_DECISION(g_object_ref(decision)), adresse};
      webkit_web_view_call_async_javascript_function(vue, QUESTION_SUIVI, -1, nullptr, MONDE_SUIVIS, nullptr,
                                                     nullptr, fin_suivi, suivi);
      return TRUE;
    }
    if (f->sur_navigation_(adresse, false)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // The web process stopped a main-frame load before its request left: the
  // address goes through the policy, which hands it on.
  static gboolean message_page(WebKitWebView*, WebKitUserMessage* message, gpointer d) {
    if (g_strcmp0(webkit_user_message_get_name(message), MESSAGE_DEHORS) != 0) return FALSE;
    auto* f = static_cast<FenetreGtk*>(d);
    GVariant* p = webkit_user_message_get_parameters(message);
    if (f->sur_navigation_ && p != nullptr && g_variant_is_of_type(p, G_VARIANT_TYPE_STRING)) {
      auto garde = f->shared_from_this();
      (void)f->sur_navigation_(g_variant_get_string(p, nullptr), false);
    }
    return TRUE;
  }

  // Only the main frame's loads fail here. A refused address shows no error page.
  static gboolean echec_chargement(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* erreur, gpointer d) {
    auto* f = static_cast<FenetreGtk*>(d);
    // A load the web process stopped: the page stays, with no error page.
    if (g_strcmp0(uri, ADRESSE_ARRETEE) == 0) return TRUE;
    if (!f->sur_navigation_ || uri == nullptr || erreur == nullptr) return FALSE;
    // Stopped on purpose: by the policy itself, or by a newer load.
    if (erreur->domain == WEBKIT_POLICY_ERROR ||
        g_error_matches(erreur, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      return FALSE;
    }
    const std::string adresse = uri;
    if (!adresse_web(adresse)) return FALSE;
    auto garde = f->shared_from_this();
    return f->sur_navigation_(adresse, false) ? FALSE : TRUE;
  }
};

Resultat<std::shared_ptr<Fenetre>> BureauGtk::creer_ici(const OptionsFenetre& options) {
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
  if (options.sur_navigation) {
    WebKitUserScript* suivis =
        webkit_user_script_new_for_world(SCRIPT_SUIVIS, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, MONDE_SUIVIS, nullptr, nullptr);
    webkit_user_content_manager_add_script(contenu, suivis);
    webkit_user_script_unref(suivis);
  }
  // The view's own settings: the agent and the acceleration are this window's.
  WebKitSettings* reglages = webkit_settings_new();
  if (!options.agent_utilisateur.empty()) {
    webkit_settings_set_user_agent(reglages, options.agent_utilisateur.c_str());
  }
  if (sans_gpu(options.arguments_navigateur)) {
    webkit_settings_set_hardware_acceleration_policy(reglages, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // Its web process may start with the view: the window's hosts are known then.
  en_creation_ = f.get();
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
    const std::string regle = fmt::format(
        "window {{ background-color: rgba({}, {}, {}, {:.4f}); background-image: none; }}", c.r, c.g, c.b,
        c.a / 255.0);
    gtk_css_provider_load_from_data(css, regle.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(f->fenetre_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (options.sombre) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  if (!options.focus) gtk_window_set_focus_on_map(fenetre, FALSE);
  f->boite_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(f->fenetre_), f->boite_);
  gtk_box_pack_end(GTK_BOX(f->boite_), GTK_WIDGET(f->vue_), TRUE, TRUE, 0);
  f->brancher_signaux();
  gtk_widget_show(GTK_WIDGET(f->vue_));
  gtk_widget_show(f->boite_);
  installer_barre(*f);
  bool visible = options.visible;
  if (auto e = etat_enregistre(options.label)) {
    gtk_window_resize(fenetre, e->largeur, e->hauteur);
    gtk_window_move(fenetre, e->x, e->y);
    gtk_window_set_decorated(fenetre, e->decoree);
    if (e->maximisee) gtk_window_maximize(fenetre);
    if (e->plein_ecran) gtk_window_fullscreen(fenetre);
    // Hidden at quit stays hidden: the tray shows it again.
    visible = e->visible;
  }
  {
    std::lock_guard l(verrou_fenetres_);
    fenetres_[options.label] = f;
  }
  en_creation_ = nullptr;
  if (options.focus) gtk_widget_grab_focus(GTK_WIDGET(f->vue_));
  if (visible) gtk_widget_show(f->fenetre_);
  if (!options.adresse.empty()) webkit_web_view_load_uri(f->vue_, options.adresse.c_str());
  return std::shared_ptr<Fenetre>(f);
}

void FenetreGtk::oublier_widgets() {
  annuler_quitte();
  glisse_ = false;
  depot_attendu_ = false;
  fenetre_ = nullptr;
  boite_ = nullptr;
  barre_ = nullptr;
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
  g_signal_connect(fenetre_, "delete-event", G_CALLBACK(SignauxFenetre::demande_fermeture), this);
  g_signal_connect(fenetre_, "destroy", G_CALLBACK(SignauxFenetre::detruite), this);
  g_signal_connect(fenetre_, "notify::is-active", G_CALLBACK(SignauxFenetre::actif), this);
#ifdef VRIX_TEST_SETTINGS
  brancher_erreur_tls(*this);
#endif
  g_signal_connect(vue_, "load-changed", G_CALLBACK(SignauxFenetre::chargement), this);
  g_signal_connect(vue_, "decide-policy", G_CALLBACK(SignauxFenetre::decider_politique), this);
  g_signal_connect(vue_, "load-failed", G_CALLBACK(SignauxFenetre::echec_chargement), this);
  g_signal_connect(vue_, "user-message-received", G_CALLBACK(SignauxFenetre::message_page), this);
  g_signal_connect(vue_, "create", G_CALLBACK(refuser_nouvelle_vue), this);
  brancher_glisser(*this);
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
      g_signal_connect(vue_, "permission-request", G_CALLBACK(demande_permission), this);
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
  return attendre_glib<std::string>(
      bureau_,
      [this, corps](std::function<void(Resultat<std::string>)> fin) {
        if (vue_ == nullptr) {
          fin(std::unexpected("fenêtre fermée"));
          return;
        }
        auto* rappel = new std::function<void(Resultat<std::string>)>(std::move(fin));
        webkit_web_view_call_async_javascript_function(vue_, corps.c_str(), static_cast<gssize>(corps.size()),
                                                       nullptr, nullptr, nullptr, nullptr, fin_evaluation, rappel);
      },
      LIMITE_EVALUATION);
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
    webkit_web_view_get_snapshot(vue_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 fin_capture, new Capture{png, std::move(fin)});
  });
}

Resultat<void> FenetreGtk::zoomer(double facteur) {
  if (!(facteur > 0)) return std::unexpected(fmt::format("facteur de zoom invalide : {}", facteur));
  return bureau_.executer_sur_principal([this, facteur]() -> Resultat<void> {
    if (vue_ == nullptr) return std::unexpected("la vue de la fenêtre n'existe plus");
    webkit_web_view_set_zoom_level(vue_, facteur);
    return {};
  });
}

double FenetreGtk::zoom() {
  return bureau_.executer_sur_principal([this] { return vue_ != nullptr ? webkit_web_view_get_zoom_level(vue_) : 1.0; });
}

EtatFenetre FenetreGtk::etat() {
  return bureau_.executer_sur_principal([this] { return etat_ici(); });
}

}  // namespace vrix::plateforme::gtk
