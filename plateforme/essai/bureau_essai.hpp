#pragma once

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
  // A page load of window `label` reaches `etape`.
  void charger(const std::string& label, EtapeChargement etape, const std::string& adresse);
  // The page asks to navigate (or, with `nouvelle`, to open a window); answers
  // whether the window keeps the navigation.
  bool demander_navigation(const std::string& label, const std::string& adresse, bool nouvelle = false);
  // A page asks for the position: the installed answer, or none.
  std::optional<bool> demander_position(const std::string& label, const std::optional<OriginePosition>& origine);
  // The engine lacks what declares a scheme secure; or the step fails for a view.
  void sans_schema_sur();
  void echouer_schema_sur(std::string message);
  // Showing or focusing a window no longer gives it the focus.
  void refuser_focus(bool refuser);
  // Reading the whole cookie store fails with this text; none: it answers again.
  void echouer_cookies(std::optional<std::string> message);

  // ---- What tests read.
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

  std::thread::id principal_;
  mutable std::mutex verrou_;
  std::condition_variable reveil_;
  std::deque<std::function<void()>> file_;
  bool quitter_ = false;
  bool reveille_ = false;
  bool en_boucle_ = false;
  int code_ = 0;
  std::optional<std::string> echec_construction_;
  std::vector<std::string> schemas_surs_;
  bool schema_sur_possible_ = true;
  std::optional<std::string> echec_schema_sur_;
  bool reponse_position_installee_ = false;
  bool focus_refuse_ = false;
  std::vector<std::string> creees_;
  std::map<std::string, std::shared_ptr<FenetreEssai>> fenetres_;
  std::vector<Cookie> cookies_;
  std::optional<std::string> echec_cookies_;
  std::function<Resultat<std::string>(const std::string&, const std::string&)> scripts_;
  std::vector<std::pair<std::string, std::string>> emis_;
};

}  // namespace vrix::plateforme::essai
