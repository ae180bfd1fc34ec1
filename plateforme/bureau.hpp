#pragma once

// The desktop layer as the application sees it: the application and its event
// loop, windows with web views, the custom schemes, events to pages, commands
// from local pages, single instance and window state. `linux/` is the real one
// (GTK and WebKitGTK), `essai/` the in-memory double; the logic that does not
// depend on the toolkit lives here, once, for both.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/resultat.hpp"
#include "plateforme/menus.hpp"
#include "plateforme/pages_locales.hpp"

namespace vrix::plateforme {

namespace fs = std::filesystem;

class InstanceUnique;

using Entetes = std::vector<std::pair<std::string, std::string>>;

// Commands from pages arrive as POSTs under this path of the local origin.
inline constexpr std::string_view CHEMIN_APPEL = "/__invoke/";
// The header that every command call carries: no form or plain tag can set it,
// so a call from another origin is always a CORS request with its Origin.
inline constexpr std::string_view ENTETE_APPEL = "X-Vrix-Appel";
// The key whose grant lets a page subscribe to events, and so receive them.
inline constexpr std::string_view CLE_ECOUTE = "plugin:event|listen";
// The event that carries deep links handed over by a second launch.
inline constexpr std::string_view EVENEMENT_LIEN_PROFOND = "deep-link://new-url";

// One request of a custom scheme.
struct RequeteSchema {
  std::string methode;
  std::string adresse;
  Entetes entetes;
  std::string corps;
  std::string fenetre;  // label of the calling web view

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> entete(std::string_view nom) const;
};

struct ReponseSchema {
  int statut = 200;
  Entetes entetes;
  std::string corps;
};

// Takes exactly one response, from any thread; later ones are dropped. A
// request whose every copy of its responder goes away unanswered gets a 500,
// so a page never waits forever.
class Repondeur {
 public:
  explicit Repondeur(std::function<void(ReponseSchema)> envoyer);
  void operator()(ReponseSchema reponse) const;
  bool deja_repondu() const;

 private:
  struct Etat;
  std::shared_ptr<Etat> etat_;
};

using GestionnaireSchema = std::function<void(RequeteSchema, Repondeur)>;

// The embedded page store, looked up by path ("/ouverture.html").
struct PageLocale {
  std::string contenu;
  std::string type;
};
using SourcePages = std::function<std::optional<PageLocale>(std::string_view chemin)>;

// The capability table's access check: none when the call may run, else the
// refusal text. `origine` is the calling frame's serialized origin as the web
// engine reports it.
using ControleAcces = std::function<std::optional<std::string>(
    std::string_view cle, std::string_view fenetre, std::string_view origine)>;

// A command of the application called by a local page.
struct Appel {
  std::string fenetre;
  std::string origine;
  std::string nom;
  std::string arguments;  // JSON object
};
// The JSON reply, or the error text the page's promise is rejected with.
using RepondreAppel = std::function<void(Resultat<std::string>)>;
using GestionnaireCommande = std::function<void(Appel, RepondreAppel)>;

struct Cookie {
  std::string nom;
  std::string valeur;
  std::string domaine;
  std::string chemin = "/";
  std::optional<std::int64_t> expire;  // Unix seconds; none: session cookie
  bool securise = false;
  bool http_seulement = false;
};

class Fenetre;

// An opaque colour, painted before the first page does.
struct Couleur {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

enum class EtapeChargement { Commence, Fini };
struct Chargement {
  EtapeChargement etape = EtapeChargement::Commence;
  std::string adresse;
};

// The page that asks for the position: scheme and host as the engine gives them.
struct OriginePosition {
  std::string protocole;
  std::string hote;
};
// Answers a page's position request: true grants it.
using DeciderPosition = std::function<bool(const std::optional<OriginePosition>&)>;
// What installing the answer found.
enum class ReponsePosition {
  Ajoutee,      // installed now
  DejaLa,       // an earlier window of the process installed it already
  SansDelegue,  // the view takes no answer: requests stay refused
  Invisible,    // installed, but the engine does not see it
};

struct OptionsFenetre {
  std::string label{};
  std::string adresse{};
  std::string titre{};
  int largeur = 1200;
  int hauteur = 800;
  int largeur_min = 0;
  int hauteur_min = 0;
  bool visible = true;
  // Focus when first shown (window and web view).
  bool focus = true;
  // The dark appearance, whatever the system's.
  bool sombre = false;
  std::optional<Couleur> fond{};
  // Empty: the engine's own.
  std::string agent_utilisateur{};
  // Switches for engines that take them; this one has none, but "--disable-gpu"
  // turns hardware acceleration off.
  std::string arguments_navigateur{};
  // This window's document-start scripts, main frame only, after the common ones.
  std::vector<std::string> scripts{};
  // Each stage of a page load of the main frame.
  std::function<void(Fenetre&, const Chargement&)> sur_chargement{};
  // Asked for every navigation of the main frame and (`nouvelle`) every request
  // of the page to open a window: true keeps it in this window. No second
  // window is ever created; a request to open one that is kept loads in this
  // window. Navigations of inner frames are not asked. Empty: everything stays.
  std::function<bool(const std::string& adresse, bool nouvelle)> sur_navigation{};
  // With `sur_navigation`: the hosts of the web addresses it may keep, a host
  // starting with "." standing for that domain and its sub-domains. A
  // main-frame load of a web address elsewhere is stopped before its request
  // leaves, and its address goes to `sur_navigation`. Empty: none is stopped.
  std::vector<std::string> hotes_gardes{};
};

// What happens to a window: a close request, files dragged over it, or its
// focus gained or lost.
enum class TypeEvenementFenetre {
  DemandeFermeture,
  GlisserEntre,
  GlisserSurvol,
  GlisserDepot,
  GlisserQuitte,
  FocusGagne,
  FocusPerdu,
};
struct EvenementFenetre {
  TypeEvenementFenetre type = TypeEvenementFenetre::DemandeFermeture;
  std::vector<fs::path> chemins{};  // the dragged files, on entering and on the drop
  bool fermeture_empechee = false;

  // Keeps the window open after a close request.
  void empecher_fermeture() { fermeture_empechee = true; }
};
using GestionnaireFenetre = std::function<void(Fenetre&, EvenementFenetre&)>;

// Window state kept across launches.
struct EtatFenetre {
  int x = 0;
  int y = 0;
  int largeur = 0;
  int hauteur = 0;
  bool maximisee = false;
  bool visible = true;
  bool decoree = true;
  bool plein_ecran = false;
};

// A window and its web view. Every operation may be called from any thread;
// it runs on the main thread.
class Fenetre {
 public:
  virtual ~Fenetre() = default;
  virtual const std::string& label() const = 0;
  virtual std::string adresse() = 0;
  virtual void naviguer(const std::string& adresse) = 0;
  virtual void recharger() = 0;
  // Shown, un-minimised and given the focus.
  virtual void montrer() = 0;
  virtual void cacher() = 0;
  virtual void focaliser() = 0;
  virtual bool visible() = 0;
  virtual bool a_le_focus() = 0;
  virtual void fermer() = 0;
  // Runs a script in the main frame; its result is dropped.
  virtual void evaluer(const std::string& script) = 0;
  // Runs the body of an async function in the main frame and answers the
  // JSON form of what it resolves to, or the text it was rejected with; off
  // the main thread, an error when the page has not answered in 30 s.
  virtual Resultat<std::string> evaluer_attendre(const std::string& corps) = 0;
  virtual EtatFenetre etat() = 0;
  // Writes what the web view shows as a PNG file.
  virtual Resultat<void> capturer(const fs::path& png) = 0;
  // The web view's cookie store (the persistent cookie file). These wait for
  // the store; on the main thread they keep the loop turning meanwhile.
  virtual Resultat<std::vector<Cookie>> cookies() = 0;
  virtual Resultat<std::vector<Cookie>> cookies_de(const std::string& adresse) = 0;
  virtual Resultat<void> supprimer_cookie(const Cookie& cookie) = 0;
  virtual Resultat<void> poser_cookie(const Cookie& cookie) = 0;
  // Declares a scheme secure and CORS-enabled for this view's engine; fails
  // when the step cannot be handed to the view.
  virtual Resultat<void> declarer_schema_sur(const std::string& nom) = 0;
  // Installs the answer to the pages' position requests of this view.
  virtual ReponsePosition installer_reponse_position(DeciderPosition decider) = 0;
  // The web view's zoom factor (1: none).
  virtual Resultat<void> zoomer(double facteur) = 0;
  virtual double zoom() = 0;
  // The material behind the window: this system has none to give.
  Resultat<void> poser_materiau() { return std::unexpected(std::string(MATERIAU_REFUSE)); }

  // Window events go to every handler, in order, on the main thread.
  void ecouter(GestionnaireFenetre gestionnaire);

 protected:
  void signaler(EvenementFenetre& evenement);

 private:
  std::mutex verrou_gestionnaires_;
  std::vector<GestionnaireFenetre> gestionnaires_;
};

enum class TypeEvenement {
  Pret,              // the loop is ready (after the setup hook)
  SortieDemandee,    // `code` none: the layer's own request (last window gone)
  Rouvrir,           // the application was activated again
  DocumentsOuverts,  // `adresses`: file addresses opened with the application
  FinBoucle,         // the loop has ended
};

struct EvenementApp {
  TypeEvenement type = TypeEvenement::Pret;
  std::optional<int> code{};
  std::vector<std::string> adresses{};
  bool fenetre_visible = false;
  bool sortie_refusee = false;

  void refuser_sortie() { sortie_refusee = true; }
};

using SurEvenement = std::function<void(EvenementApp&)>;
// The second launch's arguments and its working folder.
using SurSecondeInstance = std::function<void(const std::vector<std::string>&, const std::string&)>;

class Bureau {
 public:
  virtual ~Bureau();
  Bureau(const Bureau&) = delete;
  Bureau& operator=(const Bureau&) = delete;

  // ---- Registration, before `construire`.
  // An ordered plug-in slot; an empty `init` keeps the slot's place. A slot
  // marked `avant_moteur` starts before the engine opens the display (the
  // single instance: a second launch hands over without paying for it).
  void greffon(std::string nom, std::function<Resultat<void>(Bureau&)> init = {}, bool avant_moteur = false);
  // A custom scheme answered asynchronously.
  void schema(std::string nom, GestionnaireSchema gestionnaire);
  void pages_locales(SourcePages magasin);
  void controle(ControleAcces controle);
  void commandes(GestionnaireCommande gestionnaire);
  // Scripts injected at document start in the main frame of every window, in
  // order; the page-side interface `window.__VRIX_CADRE__` comes first.
  void scripts_debut(std::vector<std::string> scripts);
  // Window state kept in `fichier` for every window but those of `exclus`.
  void etat_fenetres(fs::path fichier, std::vector<std::string> exclus);
  // Window state is no longer written, from any thread (its folder went away).
  void oublier_etat_fenetres();
  // The service's site and the test authority accepted for its host only.
  void site(std::string origine, std::optional<fs::path> autorite);
  // Where the web views keep their data and cookies; none: in memory.
  struct Stockage {
    fs::path donnees;
    fs::path cache;
    fs::path cookies;
  };
  void stockage(std::optional<Stockage> s);

  // Builds the engine, then initialises the plug-in slots in order.
  Resultat<void> construire();
  // What was registered, in order: "greffon:<nom>" and "schema:<nom>".
  std::vector<std::string> enregistrements() const;

  // ---- Single instance. Answers true when this process is the first; a
  // second one has handed its arguments and working folder to the first.
  Resultat<bool> instance_unique(const fs::path& socket, std::vector<std::string> arguments,
                                 std::string dossier, SurSecondeInstance rappel);

  // ---- Run loop, on the calling thread (the main thread). Runs `preparer`
  // once when the loop is ready, then the events; answers the exit code, or
  // the error of `preparer` ("Failed to setup app: …").
  Resultat<int> executer(std::function<Resultat<void>()> preparer, SurEvenement sur_evenement);
  // Asks the loop to end with a code (the request goes through the run events).
  void sortir(int code);
  // What the loop does when the application is activated again.
  void rouvrir();

  // ---- Main thread.
  virtual void sur_principal(std::function<void()> f) = 0;
  virtual bool est_principal() const = 0;
  // Runs `f` on a thread of its own while this (main) thread keeps answering
  // main-thread requests, also once the loop has ended; returns after `f`.
  void servir_pendant(std::function<void()> f);
  // Runs `f` on the main thread and waits for its result (at once when called there).
  template <class F>
  auto executer_sur_principal(F f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (est_principal()) return f();
    auto promesse = std::make_shared<std::promise<R>>();
    auto futur = promesse->get_future();
    sur_principal([promesse, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promesse->set_value();
        } else {
          promesse->set_value(f());
        }
      } catch (...) {
        promesse->set_exception(std::current_exception());
      }
    });
    return futur.get();
  }

  // ---- Windows.
  virtual Resultat<std::shared_ptr<Fenetre>> creer_fenetre(OptionsFenetre options) = 0;
  virtual std::shared_ptr<Fenetre> fenetre(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Fenetre>> fenetres() = 0;
  // Declares a scheme secure and CORS-enabled for the web views.
  virtual void declarer_schema_sur(const std::string& nom) = 0;
  // Whether a window's view can declare a scheme secure.
  virtual bool schema_sur_possible() const = 0;

  // ---- Menus and the tray icon.
  virtual Resultat<std::shared_ptr<Menu>> creer_menu(std::vector<ElementMenu> elements) = 0;
  // The menubar of every application window, those to come too.
  virtual Resultat<void> menu_application(std::shared_ptr<Menu> menu) = 0;
  virtual Resultat<std::shared_ptr<IconeBarre>> creer_icone(OptionsIcone options) = 0;
  virtual std::shared_ptr<IconeBarre> icone(std::string_view id) = 0;
  // Every menu event (the chosen item's identifier), from the tray or a
  // menubar, goes to every handler, in order, on the main thread.
  void sur_menu(std::function<void(const std::string& id)> gestionnaire);
  // What the standard Quit item does; none: `sortir(0)`.
  void action_quitter(std::function<void()> action);

  // ---- Dialogs, shown on the main thread: these wait for the user, so they
  // are called from another thread (an error on the main one).
  // None: cancelled.
  virtual Resultat<std::optional<std::vector<Choisi>>> choisir(OptionsChoix options) = 0;
  // True: accepted.
  virtual Resultat<bool> demander(OptionsMessage options) = 0;
  // The start failed: `texte` in a dialog, on the calling (start-up) thread,
  // with no loop running; returns once the user closed it, or a SIGTERM or
  // SIGINT did. Without a display, nothing.
  virtual void echec_demarrage(const std::string& texte) = 0;

  // ---- Notifications.
  virtual Resultat<void> demarrer_notifications(const std::string& application) = 0;
  // Waits for the server's answer to its information call.
  virtual Resultat<ServeurNotifications> serveur_notifications() = 0;
  // Posts without waiting for the server: the actions only when it lists
  // "actions", the default action (the click) too; `reponse` gets the chosen one.
  virtual Resultat<void> notifier(Notification notification, SurReponseNotification reponse) = 0;

  // ---- The user's idle time: since the last input of any device; none
  // when the system gives none.
  virtual std::optional<std::chrono::seconds> inactivite() = 0;

  // ---- Events: to native listeners, and to the page of each window that
  // subscribed to it through a `listen` the access check allowed, while that
  // window's current origin still holds the grant. Pages get it on the main thread.
  void emettre(const std::string& nom, const std::string& charge_json);
  std::size_t ecouter(std::string nom, std::function<void(const std::string&)> rappel);
  void cesser_ecoute(std::size_t id);

  static std::string script_evenement(const std::string& nom, const std::string& charge_json);
  // Run after the page-interface scripts: the interface can no longer be
  // replaced or hooked by the page.
  static std::string script_gel();

 protected:
  Bureau();

  virtual Resultat<void> preparer_moteur() = 0;
  // Runs the loop until `quitter_boucle`; answers its code.
  virtual int boucle() = 0;
  virtual void quitter_boucle(int code) = 0;
  // Main thread: runs the queued main-thread work, waiting for some or for `reveiller`.
  virtual void tourner_une_fois() = 0;
  // Any thread: ends the wait of `tourner_une_fois`.
  virtual void reveiller() = 0;

  // Raises a run event on the main thread's handler.
  void evenement(EvenementApp& e);
  // Main thread: an item of ours was chosen; the standard Quit item was.
  void menu_choisi(const std::string& id);
  void quitter_standard();
  // The dialogs' refusal on the main thread.
  Resultat<void> hors_principal() const;
  // The layer's own exit request (the last window went): code none.
  void demander_sortie(std::optional<int> code);
  // What a second launch handed over, on the main thread.
  void recevoir_seconde_instance(const std::vector<std::string>& arguments, const std::string& dossier);

  // One request on the local scheme: a page of the store, or a command call.
  void servir_local(RequeteSchema requete, Repondeur repondeur);
  // The web engine's word on the calling frame: its Origin header, or the
  // local origin for a same-origin request (which carries none).
  static std::string origine_appelante(const RequeteSchema& requete);
  // A framework command that passed the check, run for the calling window.
  virtual void commande_cadre(const std::string& cle, const std::string& fenetre, const std::string& origine,
                              const std::string& arguments, RepondreAppel repondre);
  // The main frame of a window begins or commits a load, or the window goes:
  // the subscriptions of its page end.
  void page_quittee(const std::string& fenetre);
  // Every event handed to the pages, before the subscriptions and grants sort it.
  virtual void evenement_emis(const std::string& nom, const std::string& charge_json);
  // The document-start scripts' allow-list: the local origin and the site.
  std::vector<std::string> motifs_scripts() const;

  GestionnaireSchema gestionnaire_schema(const std::string& nom) const;
  std::vector<std::pair<std::string, GestionnaireSchema>> schemas() const;
  std::vector<std::string> scripts_fenetre() const;
  std::optional<fs::path> fichier_etat() const;
  bool etat_garde(std::string_view label) const;
  std::optional<EtatFenetre> etat_enregistre(std::string_view label) const;
  void enregistrer_etat(const std::string& label, const EtatFenetre& etat);
  std::string origine_site() const;
  std::optional<fs::path> autorite() const;
  std::optional<Stockage> stockage_choisi() const;

 private:
  void emettre_natif(const std::string& nom, const std::string& charge_json);
  // While the loop runs, SIGTERM and SIGINT (a logout, a shutdown, Ctrl-C)
  // do what the standard Quit item does; before and after, what they did.
  void armer_signaux_de_fin(bool armer);
  // Main thread: the script to the windows whose page may receive it.
  void livrer(const std::string& nom, const std::string& script);

  mutable std::mutex verrou_;
  struct Greffon {
    std::string nom;
    std::function<Resultat<void>(Bureau&)> init;
    bool avant_moteur = false;
  };
  std::vector<Greffon> greffons_;
  std::vector<std::string> enregistrements_;
  std::vector<std::pair<std::string, GestionnaireSchema>> schemas_;
  SourcePages magasin_;
  ControleAcces controle_;
  GestionnaireCommande commandes_;
  std::vector<std::string> scripts_;
  std::optional<fs::path> fichier_etat_;
  std::vector<std::string> exclus_;
  std::string site_;
  std::optional<fs::path> autorite_;
  std::optional<Stockage> stockage_;
  SurEvenement sur_evenement_;
  SurSecondeInstance sur_seconde_;
  std::vector<std::function<void(const std::string&)>> gestionnaires_menu_;
  std::function<void()> action_quitter_;
  std::unique_ptr<InstanceUnique> instance_;
  std::size_t prochain_ecouteur_ = 1;
  bool sortie_en_cours_ = false;  // main thread only
  // Second launches that came before the setup hook ran (main thread only).
  bool prepare_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> remises_retenues_;
  std::map<std::size_t, std::pair<std::string, std::function<void(const std::string&)>>> ecouteurs_;
  // Per window: (origin of the subscribing page, event) -> live subscriptions.
  std::map<std::string, std::map<std::pair<std::string, std::string>, int>> abonnements_;
};

// The real layer on this system; building it fails when no display can be opened.
Resultat<std::unique_ptr<Bureau>> bureau_reel();

// The single-instance socket of a data folder: under XDG_RUNTIME_DIR when set,
// else in the data folder.
fs::path socket_instance(const fs::path& dossier_donnees);

}  // namespace vrix::plateforme
