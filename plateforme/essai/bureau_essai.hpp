#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "plateforme/bureau.hpp"

namespace vrix::plateforme::essai {

// The desktop layer in memory. Its main thread is the one that created it and
// runs `executer`; windows record what is done to them; tests play the pages'
// part (scheme requests, command calls) and the user's (closing a window).
class BureauEssai final : public Bureau {
 public:
  BureauEssai();
  ~BureauEssai() override;

  void sur_principal(std::function<void()> f) override;
  bool est_principal() const override;
  Resultat<std::shared_ptr<Fenetre>> creer_fenetre(OptionsFenetre options) override;
  std::shared_ptr<Fenetre> fenetre(std::string_view label) override;
  std::vector<std::shared_ptr<Fenetre>> fenetres() override;
  void declarer_schema_sur(const std::string& nom) override;
  bool schema_sur_possible() const override;
  Resultat<std::shared_ptr<Menu>> creer_menu(std::vector<ElementMenu> elements) override;
  Resultat<void> menu_application(std::shared_ptr<Menu> menu) override;
  Resultat<std::shared_ptr<IconeBarre>> creer_icone(OptionsIcone options) override;
  std::shared_ptr<IconeBarre> icone(std::string_view id) override;
  Resultat<std::optional<std::vector<Choisi>>> choisir(OptionsChoix options) override;
  Resultat<bool> demander(OptionsMessage options) override;
  // Recorded, and handed to the observer: the double may be gone when the test reads.
  void echec_demarrage(const std::string& texte) override;
  Resultat<void> demarrer_notifications(const std::string& application) override;
  Resultat<ServeurNotifications> serveur_notifications() override;
  Resultat<void> notifier(Notification notification, SurReponseNotification reponse) override;
  std::optional<std::chrono::seconds> inactivite() override;

  // ---- What tests do.
  // A page of window `label` requests `requete.adresse` on a custom scheme or
  // the local one; waits for the response.
  ReponseSchema requete(const std::string& label, RequeteSchema requete);
  // A page of origin `origine` in window `label` calls a command.
  Resultat<std::string> invoquer(const std::string& label, const std::string& origine, const std::string& nom,
                                 const std::string& arguments = "{}");
  // The user closes a window (as with its close button): a close request its
  // handlers may refuse.
  void fermer_par_utilisateur(const std::string& label);
  // The window goes without a close request (the system destroyed it).
  void detruire(const std::string& label);
  // A window event raised on the main thread; answers it as the handlers left it.
  EvenementFenetre signaler(const std::string& label, EvenementFenetre evenement);
  // A page load of window `label` reaches `etape`; the window shows `adresse` from then on.
  void charger(const std::string& label, EtapeChargement etape, const std::string& adresse);
  // The page asks to navigate (or, with `nouvelle`, to open a window); answers
  // whether the window keeps the navigation.
  bool demander_navigation(const std::string& label, const std::string& adresse, bool nouvelle = false);
  // A page asks for the position: the installed answer, or none.
  std::optional<bool> demander_position(const std::string& label, const std::optional<OriginePosition>& origine);
  // The engine lacks what declares a scheme secure; or the step fails for a view.
  void sans_schema_sur();
  void echouer_schema_sur(std::string message);
  // The user's idle time the system reports; none: it reports none.
  void poser_inactivite(std::optional<std::chrono::seconds> duree);
  // Showing or focusing a window no longer gives it the focus.
  void refuser_focus(bool refuser);
  // Reading the whole cookie store fails with this text; none: it answers again.
  void echouer_cookies(std::optional<std::string> message);

  // The user chooses an item of the tray's menu (`fenetre` empty) or of a
  // window's menubar: only an enabled item there gives an event; a check item
  // toggles first.
  void choisir_menu(const std::string& fenetre, const std::string& id);
  // The user chooses a standard item of a window's menubar.
  void choisir_standard(const std::string& fenetre, Standard standard);
  // The open dialog; the user answers it (a picker: none cancels; a message:
  // true accepts).
  struct Dialogue {
    std::optional<OptionsChoix> choix;
    std::optional<OptionsMessage> message;
  };
  std::optional<Dialogue> dialogue_ouvert() const;
  void repondre_choix(std::optional<std::vector<Choisi>> choisis);
  void repondre_message(bool accepter);
  // The notification server: what it says it can do; silent, it never
  // answers its information call (until it speaks again); starting fails.
  void capacites_notifications(std::vector<std::string> capacites);
  void serveur_muet(bool muet);
  void echouer_notifications(std::optional<std::string> message);
  // The user clicks a posted notification (the default action) or picks one
  // of its actions: answered on the main thread, as the server would.
  void repondre_notification(std::size_t index, const std::string& action);

  // ---- What tests read.
  // The tray's menu, or the menubar of a window; empty without one.
  std::vector<ElementMenu> menu_vu(const std::string& fenetre) const;
  // The image given to the tray icon of that identifier.
  std::optional<fs::path> image_icone(const std::string& id) const;
  // What the standard items did in a window, in order.
  std::vector<Standard> actions_standard(const std::string& fenetre) const;
  // The notifications posted, as the server got them.
  std::vector<Notification> notifications() const;
  // A window's options as given at its creation.
  std::optional<OptionsFenetre> options(const std::string& label) const;
  // What was asked of a window.
  struct Compteurs {
    int montrer = 0;
    int cacher = 0;
    int focaliser = 0;
    int questions_visible = 0;
    int questions_focus = 0;
    int rechargements = 0;
  };
  Compteurs compteurs(const std::string& label) const;
  // Makes building the engine fail.
  void echouer_construction(std::string message);
  // The start-failure dialogs shown, in order; `observer` gets each one as it comes.
  std::vector<std::string> echecs_demarrage() const;
  void observer_echecs_demarrage(std::function<void(const std::string&)> observer);
  // Answers `evaluer_attendre` of every window.
  void repondre_scripts(std::function<Resultat<std::string>(const std::string& label, const std::string& corps)> f);

  std::vector<std::string> schemas_surs() const;
  std::vector<std::string> scripts_evalues(const std::string& label) const;
  // Events a window's page received, as (name, JSON payload): those it
  // subscribed to while its origin held the grant.
  std::vector<std::pair<std::string, std::string>> evenements_recus(const std::string& label) const;
  // Every event the application handed to the pages, before the layer sorts
  // them by subscription and grant.
  std::vector<std::pair<std::string, std::string>> evenements_emis() const;
  // Labels of every window ever created, in order.
  std::vector<std::string> fenetres_creees() const;
  bool en_boucle() const;

 protected:
  Resultat<void> preparer_moteur() override;
  int boucle() override;
  void quitter_boucle(int code) override;
  void tourner_une_fois() override;
  void reveiller() override;
  void evenement_emis(const std::string& nom, const std::string& charge_json) override;

 private:
  class FenetreEssai;
  friend class FenetreEssai;

  // Main thread: the window goes; the last one asks the loop to end.
  void retirer(const std::string& label);
  std::shared_ptr<FenetreEssai> trouver(const std::string& label) const;

  class MenuEssai;
  class IconeEssai;
  // Waits for the test's answer to the open dialog.
  template <class R>
  Resultat<R> dialogue(Dialogue d, std::optional<R>& reponse);

  std::thread::id principal_;
  mutable std::mutex verrou_;
  std::condition_variable dialogues_;
  std::optional<Dialogue> dialogue_;
  std::optional<std::optional<std::vector<Choisi>>> reponse_choix_;
  std::optional<bool> reponse_message_;
  std::shared_ptr<MenuEssai> menu_application_;
  std::map<std::string, std::shared_ptr<IconeEssai>> icones_;
  std::map<std::string, std::vector<Standard>> standards_;
  std::vector<std::string> capacites_{"actions", "body"};
  bool muet_ = false;
  bool fin_ = false;
  std::optional<std::string> echec_notifications_;
  std::vector<std::pair<Notification, SurReponseNotification>> notifications_;
  std::condition_variable reveil_;
  std::deque<std::function<void()>> file_;
  bool quitter_ = false;
  bool reveille_ = false;
  bool en_boucle_ = false;
  int code_ = 0;
  std::optional<std::string> echec_construction_;
  std::vector<std::string> echecs_demarrage_;
  std::function<void(const std::string&)> observer_echecs_;
  std::vector<std::string> schemas_surs_;
  bool schema_sur_possible_ = true;
  std::optional<std::string> echec_schema_sur_;
  bool reponse_position_installee_ = false;
  bool focus_refuse_ = false;
  std::optional<std::chrono::seconds> inactivite_{};
  std::vector<std::string> creees_;
  std::map<std::string, std::shared_ptr<FenetreEssai>> fenetres_;
  std::vector<Cookie> cookies_;
  std::optional<std::string> echec_cookies_;
  std::function<Resultat<std::string>(const std::string&, const std::string&)> scripts_;
  std::vector<std::pair<std::string, std::string>> emis_;
};

}  // namespace vrix::plateforme::essai
