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

  // ---- What tests do.
  // A page of window `label` requests `requete.adresse` on a custom scheme or
  // the local one; waits for the response.
  ReponseSchema requete(const std::string& label, RequeteSchema requete);
  // A page of origin `origine` in window `label` calls a command.
  Resultat<std::string> invoquer(const std::string& label, const std::string& origine, const std::string& nom,
                                 const std::string& arguments = "{}");
  // The user closes a window (as with its close button).
  void fermer_par_utilisateur(const std::string& label);
  // Makes building the engine fail.
  void echouer_construction(std::string message);
  // Answers `evaluer_attendre` of every window.
  void repondre_scripts(std::function<Resultat<std::string>(const std::string& label, const std::string& corps)> f);

  // ---- What tests read.
  std::vector<std::string> schemas_surs() const;
  std::vector<std::string> scripts_evalues(const std::string& label) const;
  // Events a window received, as (name, JSON payload).
  std::vector<std::pair<std::string, std::string>> evenements_recus(const std::string& label) const;
  // Labels of every window ever created, in order.
  std::vector<std::string> fenetres_creees() const;
  bool en_boucle() const;

 protected:
  Resultat<void> preparer_moteur() override;
  int boucle() override;
  void quitter_boucle(int code) override;

 private:
  class FenetreEssai;
  friend class FenetreEssai;

  std::thread::id principal_;
  mutable std::mutex verrou_;
  std::condition_variable reveil_;
  std::deque<std::function<void()>> file_;
  bool quitter_ = false;
  bool en_boucle_ = false;
  int code_ = 0;
  std::optional<std::string> echec_construction_;
  std::vector<std::string> schemas_surs_;
  std::vector<std::string> creees_;
  std::map<std::string, std::shared_ptr<FenetreEssai>> fenetres_;
  std::vector<Cookie> cookies_;
  std::function<Resultat<std::string>(const std::string&, const std::string&)> scripts_;
};

}  // namespace vrix::plateforme::essai
