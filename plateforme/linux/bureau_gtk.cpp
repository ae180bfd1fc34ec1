// The desktop layer on GTK 3 and WebKitGTK 4.1: the engine, the loop and the
// table of windows.
#include <glib-unix.h>
#include <signal.h>

#include <mutex>
#include <optional>
#include <thread>

#include "plateforme/bureau.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/linux/bureau_gtk_interne.hpp"
#include "plateforme/linux/extension_web/extension_web.hpp"

namespace vrix::plateforme {

namespace gtk {

namespace {

// GTK belongs to the first thread that opens it, for the whole process.
Resultat<void> ouvrir_gtk() {
  // These statics are shared by the whole process, so two layers agree on one owner. The owner is
  // recorded only after gtk_init_check succeeds: a failed attempt leaves it empty and a later
  // call, from whatever thread, may try again.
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

// The folder of the web process extension: in the bundle, beside the executable.
std::optional<fs::path> dossier_extension_web() {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path count as "not here" instead of
  // throwing, so the search moves on to the next place.
  auto dans = [&ec](const fs::path& dossier) -> std::optional<fs::path> {
    if (fs::is_regular_file(dossier / FICHIER_EXTENSION_WEB, ec)) return dossier;
    return std::nullopt;
  };
  if (auto executable = chemin_executable()) {
    if (auto paquet = racine_paquet_de(*executable)) {
      if (auto d = dans(*paquet / "Contents" / "PlugIns" / DOSSIER_EXTENSION_WEB)) return d;
    }
  }
#ifdef VRIX_EXTENSION_WEB_CONSTRUITE
  // Tests run the application inside their own executable, outside the bundle.
  return dans(VRIX_EXTENSION_WEB_CONSTRUITE);
#else
  return std::nullopt;
#endif
}

gboolean executer_tache(gpointer d) {
  (*static_cast<std::function<void()>*>(d))();
  // Removing the source makes the task run once, and also triggers the destroy notify given in
  // sur_principal, which frees the boxed function.
  return G_SOURCE_REMOVE;
}

}  // namespace

// Takes ownership of the error: the text is copied before the free, and the caller must not use
// `e` afterwards. A null error or a null message gives the generic text.
std::string message_erreur(GError* e) {
  std::string m = e != nullptr && e->message != nullptr ? e->message : "erreur inconnue";
  if (e != nullptr) g_error_free(e);
  return m;
}

BureauGtk::~BureauGtk() {
#ifdef VRIX_TEST_SETTINGS
  arreter_preapprobation();
#endif
  icones_.clear();
  for (GtkWidget* d : {dialogue_, a_propos_}) {
    if (d != nullptr) gtk_widget_destroy(d);
  }
  for (auto& [label, f] : fenetres_) {
    if (f->fenetre_ != nullptr) {
      // Handlers go before the widget does: a signal emitted during the destroy must not run on
      // this window while the loop is walking the table.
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

void BureauGtk::sur_principal(std::function<void()> f) {
  auto* boite = new std::function<void()>(std::move(f));
  // GLib carries only a pointer, hence the heap box; its destroy notify frees it even if the
  // source is dropped without running. Default priority, higher than the usual idle one, keeps
  // tasks from waiting behind redraws.
  g_idle_add_full(G_PRIORITY_DEFAULT, executer_tache, boite,
                  [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

Resultat<std::shared_ptr<Fenetre>> BureauGtk::creer_fenetre(OptionsFenetre options) {
  return executer_sur_principal([this, options = std::move(options)]() { return creer_ici(options); });
}

std::shared_ptr<Fenetre> BureauGtk::fenetre(std::string_view label) {
  // The lock covers only the lookup. The returned shared pointer keeps the window object alive
  // even if it leaves the table right after.
  std::lock_guard l(verrou_fenetres_);
  auto it = fenetres_.find(std::string(label));
  return it == fenetres_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Fenetre>> BureauGtk::fenetres() {
  std::lock_guard l(verrou_fenetres_);
  // Callers get a copy, in label order, so they can walk it without the lock while windows come
  // and go.
  std::vector<std::shared_ptr<Fenetre>> r;
  for (auto& [label, f] : fenetres_) r.push_back(f);
  return r;
}

void BureauGtk::declarer_schema_sur(const std::string& nom) {
  executer_sur_principal([this, nom] {
    // The name is kept even when the engine exists already or not yet: preparer_moteur replays
    // this list on the context it creates. Both touch the list on the main thread, so it has no
    // lock.
    schemas_surs_.push_back(nom);
    if (contexte_ != nullptr) declarer_sur(contexte_, nom);
  });
}

// Builds a dictionary from page id to kept hosts and hands it to the web processes about to start.
// A window with page 7 that keeps a.example and b.example gives {7: ['a.example', 'b.example']}; a
// window without a view or without hosts has no entry.
void BureauGtk::initialiser_extensions(WebKitWebContext* contexte, gpointer d) {
  auto* b = static_cast<BureauGtk*>(d);
  GVariantBuilder pages;
  g_variant_builder_init(&pages, G_VARIANT_TYPE("a{tas}"));
  auto ajouter = [&pages](const FenetreGtk* f) {
    if (f == nullptr || f->vue_ == nullptr || f->hotes_gardes_.empty()) return;
    GVariantBuilder hotes;
    g_variant_builder_init(&hotes, G_VARIANT_TYPE("as"));
    for (const auto& h : f->hotes_gardes_) g_variant_builder_add(&hotes, "s", h.c_str());
    // Adding `hotes` through the "as" format consumes that builder, so it needs no clearing.
    g_variant_builder_add(&pages, "{tas}", static_cast<guint64>(webkit_web_view_get_page_id(f->vue_)), &hotes);
  };
  // The window being made is added by hand because its view can start a web process before the
  // table knows it. The loop skips the same pointer so that its page never appears twice.
  ajouter(b->en_creation_);
  {
    std::lock_guard l(b->verrou_fenetres_);
    for (const auto& [label, f] : b->fenetres_) {
      if (f.get() != b->en_creation_) ajouter(f.get());
    }
  }
  webkit_web_context_set_web_extensions_initialization_user_data(contexte, g_variant_builder_end(&pages));
}

void BureauGtk::fenetre_detruite(FenetreGtk* f) {
  // The table may hold the last owner: the window lives until this returns.
  std::shared_ptr<FenetreGtk> garde;
  bool derniere = false;
  {
    std::lock_guard l(verrou_fenetres_);
    auto it = fenetres_.find(f->label_);
    // The pointer is compared as well as the label, so a different window registered under the
    // same label is not removed by mistake.
    if (it != fenetres_.end() && it->second.get() == f) {
      garde = std::move(it->second);
      fenetres_.erase(it);
    }
    // Read under the lock but acted on after its release: the mutex is not recursive, and code
    // reached from page_quittee or demander_sortie may look windows up.
    derniere = fenetres_.empty();
  }
  // Nothing the widgets still emit while they go may reach this window.
  if (f->fenetre_ != nullptr) g_signal_handlers_disconnect_by_data(f->fenetre_, f);
  if (f->vue_ != nullptr) g_signal_handlers_disconnect_by_data(f->vue_, f);
  f->oublier_widgets();
  page_quittee(f->label_);
  // Losing the last window asks for an exit only while boucle is running, so a window destroyed
  // during the start does not.
  if (derniere && en_boucle_) demander_sortie(std::nullopt);
}

void BureauGtk::garder_etat(FenetreGtk* f) {
  // Needs the widgets, so it has to be called before fenetre_detruite forgets them; afterwards it
  // saves nothing.
  if (f->fenetre_ != nullptr && etat_garde(f->label_)) enregistrer_etat(f->label_, f->etat_ici());
}

void BureauGtk::echec_demarrage(const std::string& texte) {
  if (!ouvrir_gtk()) return;
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                        texte.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "VRIX n'a pas pu démarrer");
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  // A logout or a Ctrl-C closes it: the start still ends its own way.
  auto fermer = +[](gpointer dialogue) -> gboolean {
    gtk_dialog_response(GTK_DIALOG(dialogue), GTK_RESPONSE_CLOSE);
    // The source stays installed after a signal, so that the g_source_remove calls below still
    // find their identifiers. They run before the destroy because both sources hold the dialog's
    // pointer.
    return G_SOURCE_CONTINUE;
  };
  const guint terme = g_unix_signal_add(SIGTERM, fermer, d);
  const guint interruption = g_unix_signal_add(SIGINT, fermer, d);
  gtk_dialog_run(GTK_DIALOG(d));
  g_source_remove(terme);
  g_source_remove(interruption);
  gtk_widget_destroy(d);
  // No loop runs after this, so pending events are handled here for the dialog to really leave the
  // screen.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Resultat<void> BureauGtk::preparer_moteur() {
  if (!est_principal()) return std::unexpected("le bureau se construit sur son propre fil");
  if (auto r = ouvrir_gtk(); !r) return r;
  return executer_sur_principal([this]() -> Resultat<void> {
    // A second call keeps the existing engine and registers nothing twice.
    if (contexte_ != nullptr) return {};
    WebKitWebsiteDataManager* donnees = nullptr;
    auto s = stockage_choisi();
    if (s) {
      donnees = webkit_website_data_manager_new("base-data-directory", s->donnees.c_str(), "base-cache-directory",
                                                s->cache.c_str(), nullptr);
    } else {
      // Without a chosen storage, the session lives in memory only, and the cookie file below is
      // not set up either.
      donnees = webkit_website_data_manager_new_ephemeral();
    }
    contexte_ = webkit_web_context_new_with_website_data_manager(donnees);
    WebKitCookieManager* cm = webkit_website_data_manager_get_cookie_manager(donnees);
    // The context holds its own reference to the data manager, which in turn owns `cm`; the cookie
    // manager therefore stays valid after this release.
    g_object_unref(donnees);
    if (s) {
      std::error_code ec;
      fs::create_directories(s->cookies.parent_path(), ec);
      webkit_cookie_manager_set_persistent_storage(cm, s->cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    enregistrer_schema(std::string(SCHEMA_LOCAL), [this](RequeteSchema r, Repondeur rep) {
      servir_local(std::move(r), std::move(rep));
    });
    declarer_sur(contexte_, std::string(SCHEMA_LOCAL));
    if (auto dossier = dossier_extension_web()) {
      webkit_web_context_set_web_extensions_directory(contexte_, dossier->c_str());
      // Connected before a view exists, so that the first web process already receives its pages
      // and hosts.
      g_signal_connect(contexte_, "initialize-web-extensions", G_CALLBACK(initialiser_extensions), this);
    }
    // Catches up on schemes registered, and names declared secure, before there was a context to
    // receive them.
    for (auto& [nom, g] : schemas()) enregistrer_schema(nom, g);
    for (const auto& nom : schemas_surs_) declarer_sur(contexte_, nom);
#ifdef VRIX_TEST_SETTINGS
    lancer_preapprobation();
#endif
    return {};
  });
}

int BureauGtk::boucle() {
  en_boucle_ = true;
  code_ = 0;
  gtk_main();
  en_boucle_ = false;
  return code_;
}

void BureauGtk::quitter_boucle(int code) {
  // The code is stored first because boucle returns it once gtk_main unwinds: quitter_boucle(3)
  // makes boucle return 3. The level test avoids GTK's complaint about quitting when no loop runs.
  code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace gtk

Resultat<std::unique_ptr<Bureau>> bureau_reel() {
  // The constructor only records the calling thread as the main one; the display is opened later,
  // by preparer_moteur, which refuses to run on another thread.
  return std::unique_ptr<Bureau>(std::make_unique<gtk::BureauGtk>());
}

}  // namespace vrix::plateforme
