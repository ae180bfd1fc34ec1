#pragma once

// The pieces of the desktop layer on GTK 3 and WebKitGTK 4.1, shared by its
// files: the layer and its engine (bureau_gtk.cpp), windows (fenetre_gtk.cpp),
// scheme bridging (schemas_gtk.cpp), drag and drop (glisser_gtk.cpp), cookies
// (cookies_gtk.cpp), the test authority (autorite_essai_gtk.cpp), menus and
// the tray icon (menus_gtk.cpp), dialogs and notifications (dialogues_gtk.cpp).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plateforme/bureau.hpp"

namespace vrix::plateforme::gtk {

class BureauGtk;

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

// The error's text; frees it.
std::string message_erreur(GError* e);

// Declares a scheme secure and CORS-enabled for an engine.
void declarer_sur(WebKitWebContext* contexte, const std::string& nom);

class FenetreGtk final : public Fenetre, public std::enable_shared_from_this<FenetreGtk> {
 public:
  FenetreGtk(BureauGtk& bureau, const OptionsFenetre& options)
      : bureau_(bureau),
        label_(options.label),
        sur_chargement_(options.sur_chargement),
        sur_navigation_(options.sur_navigation),
        hotes_gardes_(options.sur_navigation ? options.hotes_gardes : std::vector<std::string>{}) {}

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
  Resultat<void> zoomer(double facteur) override;
  double zoom() override;

  BureauGtk& bureau() const { return bureau_; }
  // Main thread only; none once the widgets are gone.
  GtkWidget* fenetre_gtk() const { return fenetre_; }
  GtkWidget* barre() const { return barre_; }
  // Main thread only; none once the widgets are gone.
  WebKitWebView* vue() const { return vue_; }

 private:
  // The layer makes and destroys the widgets; the handlers of their signals
  // (fenetre_gtk.cpp, glisser_gtk.cpp) keep the window's state.
  friend class BureauGtk;
  friend struct SignauxFenetre;
  friend struct SignauxGlisser;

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
  GtkWidget* boite_ = nullptr;  // the menubar above the view
  GtkWidget* barre_ = nullptr;
  WebKitWebView* vue_ = nullptr;
  std::function<void(Fenetre&, const Chargement&)> sur_chargement_;
  std::function<bool(const std::string&, bool)> sur_navigation_;
  // Hosts the policy may keep; the web process stops main-frame loads elsewhere.
  std::vector<std::string> hotes_gardes_;
  bool position_branchee_ = false;
  // Files dragged over the view. GTK sends "drag-leave" right before
  // "drag-drop" too, so the leave waits for an idle that a drop cancels.
  bool glisse_ = false;
  bool depot_attendu_ = false;
  guint quitte_differee_ = 0;
};

// Files dragged over the view become the window's events (glisser_gtk.cpp).
void brancher_glisser(FenetreGtk& fenetre);

#ifdef VRIX_TEST_SETTINGS
// The state of reaching the site to allow its certificate (autorite_essai_gtk.cpp).
struct Preapprobation;
// A failed load of the site is retried when the test authority vouches for it.
void brancher_erreur_tls(FenetreGtk& fenetre);
#endif

// A menu shown by GTK: each showing (the tray's menu, a window's menubar)
// follows the model (menus_gtk.cpp).
class MenuGtk final : public Menu {
 public:
  MenuGtk(BureauGtk& bureau, std::vector<ElementMenu> elements) : Menu(std::move(elements)), bureau_(bureau) {}
  ~MenuGtk() override;
  // Main thread: one more showing, in `coquille`; the standard items act on
  // window `fenetre` (none for the tray); shortcuts go to `raccourcis`.
  void montrer_dans(GtkMenuShell* coquille, const std::string& fenetre, GtkAccelGroup* raccourcis);

 protected:
  void changement(const std::string& id, const std::optional<ElementMenu>& element) override;

 private:
  friend struct SignauxMenu;
  void remplir(GtkMenuShell* coquille, const std::vector<ElementMenu>& elements, const std::string& fenetre,
               GtkAccelGroup* raccourcis);

  BureauGtk& bureau_;
  // Main thread only: the items of every showing, by identifier.
  std::multimap<std::string, GtkWidget*> widgets_;
  // Set while the layer itself ticks a check item.
  bool pose_ = false;
};

// The tray icon on AppIndicator: hosts with a StatusNotifier watcher show it
// with its label; others (an XEmbed tray) get AppIndicator's fallback icon.
class IconeGtk final : public IconeBarre {
 public:
  // Main thread.
  IconeGtk(BureauGtk& bureau, OptionsIcone options);
  ~IconeGtk() override;
  const std::string& id() const override { return id_; }
  void poser_titre(std::string titre) override;
  void poser_etiquette(std::optional<std::string> etiquette) override;
  std::string titre() override;
  std::optional<std::string> etiquette() override;
  // Main thread only.
  AppIndicator* indicateur() const { return indicateur_; }
  GtkWidget* menu_gtk() const { return menu_gtk_; }

 private:
  BureauGtk& bureau_;
  std::string id_;
  std::string titre_;
  std::optional<std::string> etiquette_;
  std::shared_ptr<Menu> menu_;
  AppIndicator* indicateur_ = nullptr;
  GtkWidget* menu_gtk_ = nullptr;
};

class BureauGtk final : public Bureau {
 public:
  BureauGtk() : principal_(std::this_thread::get_id()) {}
  ~BureauGtk() override;

  void sur_principal(std::function<void()> f) override;
  bool est_principal() const override { return std::this_thread::get_id() == principal_; }
  void tourner_une_fois() override { g_main_context_iteration(nullptr, TRUE); }
  void reveiller() override { g_main_context_wakeup(nullptr); }

  Resultat<std::shared_ptr<Fenetre>> creer_fenetre(OptionsFenetre options) override;
  std::shared_ptr<Fenetre> fenetre(std::string_view label) override;
  std::vector<std::shared_ptr<Fenetre>> fenetres() override;
  void declarer_schema_sur(const std::string& nom) override;
  bool schema_sur_possible() const override { return true; }
  Resultat<std::shared_ptr<Menu>> creer_menu(std::vector<ElementMenu> elements) override;
  Resultat<void> menu_application(std::shared_ptr<Menu> menu) override;
  Resultat<std::shared_ptr<IconeBarre>> creer_icone(OptionsIcone options) override;
  std::shared_ptr<IconeBarre> icone(std::string_view id) override;
  Resultat<std::optional<std::vector<Choisi>>> choisir(OptionsChoix options) override;
  Resultat<bool> demander(OptionsMessage options) override;
  void echec_demarrage(const std::string& texte) override;
  Resultat<void> demarrer_notifications(const std::string& application) override;
  Resultat<ServeurNotifications> serveur_notifications() override;
  Resultat<void> notifier(Notification notification, SurReponseNotification reponse) override;
  std::optional<std::chrono::seconds> inactivite() override;

  // Main thread: what the menus' items do.
  void choisi(const std::string& id) { menu_choisi(id); }
  void quitter_par_menu() { quitter_standard(); }
  void standard(Standard s, const std::string& fenetre, const std::string& texte);
  // Main thread: the menubar of a new window.
  void installer_barre(FenetreGtk& f);
  // Main thread: the open dialog (one at a time), the about dialog.
  GtkWidget* dialogue() const { return dialogue_; }
  GtkWidget* a_propos() const { return a_propos_; }
  std::shared_ptr<IconeGtk> icone_gtk(std::string_view id);
  std::vector<std::shared_ptr<IconeGtk>> icones_gtk();

  WebKitWebContext* contexte() const { return contexte_; }

  void fenetre_detruite(FenetreGtk* f);
  void quitter_page(FenetreGtk* f) { page_quittee(f->label_); }
  void garder_etat(FenetreGtk* f);

#ifdef VRIX_TEST_SETTINGS
  // Test builds only: the site's certificate may come from the test authority.
  gboolean erreur_tls(WebKitWebView* vue, const char* uri, GTlsCertificate* certificat);
#endif

 protected:
  Resultat<void> preparer_moteur() override;
  int boucle() override;
  void quitter_boucle(int code) override;

 private:
  // Answers the scheme's requests on this layer's engine (schemas_gtk.cpp).
  void enregistrer_schema(const std::string& nom, GestionnaireSchema g);
  // A web process starts: the pages its extension checks, and the hosts their windows keep.
  static void initialiser_extensions(WebKitWebContext* contexte, gpointer d);
  Resultat<std::shared_ptr<Fenetre>> creer_ici(const OptionsFenetre& options);

#ifdef VRIX_TEST_SETTINGS
  void lancer_preapprobation();
  void arreter_preapprobation();
#endif

  std::thread::id principal_;
  WebKitWebContext* contexte_ = nullptr;
  std::shared_ptr<MenuGtk> menu_application_;
  std::map<std::string, std::shared_ptr<IconeGtk>> icones_;
  GtkWidget* dialogue_ = nullptr;
  GtkWidget* a_propos_ = nullptr;
  std::vector<std::string> schemas_surs_;
  std::mutex verrou_fenetres_;
  std::map<std::string, std::shared_ptr<FenetreGtk>> fenetres_;
  // Main thread: the window whose view is being made, not yet in the table.
  FenetreGtk* en_creation_ = nullptr;
#ifdef VRIX_TEST_SETTINGS
  std::shared_ptr<Preapprobation> preapprobation_;
#endif
  bool en_boucle_ = false;
  int code_ = 0;
};

}  // namespace vrix::plateforme::gtk
