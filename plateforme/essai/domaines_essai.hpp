#pragma once

// The system's list of locations, in memory: scripted refusals, locations
// without a manager, a manager that never answers, and every request recorded.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plateforme/fournisseur.hpp"

namespace vrix::plateforme::essai {

class DomainesEssai final : public Domaines {
 public:
  // Temporary folders are `temporaires`/<identifier>.
  explicit DomainesEssai(std::vector<DomaineFournisseur> depart = {}, std::filesystem::path temporaires = {});
  // Waits for the calls in progress and the answering thread; handlers kept
  // unanswered are dropped here.
  ~DomainesEssai() override;
  DomainesEssai(const DomainesEssai&) = delete;
  DomainesEssai& operator=(const DomainesEssai&) = delete;

  void domaines(RappelDomaines fin) override;
  void ajouter(DomaineFournisseur domaine, RappelRefus fin) override;
  void retirer(DomaineFournisseur domaine, RappelRefus fin) override;
  std::shared_ptr<GestionnaireDomaine> gestionnaire(const DomaineFournisseur& domaine) override;

  // `operation` ("domaines", "ajouter", "retirer", "signaler") about
  // `identifiant` (empty for "domaines") is refused with `description`; a
  // refused listing still gives the list.
  void refuser(std::string operation, std::string identifiant, std::string description);
  void sans_gestionnaire(std::string identifiant);
  // Signals of this location's manager are taken and never answered.
  void gestionnaire_muet(std::string identifiant);
  // Answers come from a thread of the double instead of inside the call.
  void repondre_d_ailleurs();

  std::vector<DomaineFournisseur> etat() const;
  // "domaines", "ajouter <id> <nom>", "retirer <id>", "gestionnaire <id>",
  // "signaler <id>", in the order asked.
  std::vector<std::string> appels() const;
  // Blocks (in real time, at most `limite`) until `n` requests were made.
  bool attendre_appels(std::size_t n, std::chrono::milliseconds limite) const;

 private:
  class Gestionnaire;
  std::optional<RefusDomaines> refus(const std::string& operation, const std::string& identifiant) const;
  void noter(std::string appel);
  void repondre(std::function<void()> reponse);
  void signaler(const std::string& identifiant, RappelRefus fin);

  mutable std::mutex verrou_;
  mutable std::condition_variable cv_;
  std::vector<DomaineFournisseur> domaines_;
  std::filesystem::path temporaires_;
  std::map<std::pair<std::string, std::string>, std::string> refus_;
  std::set<std::string> sans_gestionnaire_;
  std::set<std::string> muets_;
  std::vector<RappelRefus> jamais_repondus_;
  std::vector<std::string> appels_;
  std::size_t en_cours_ = 0;
  bool d_ailleurs_ = false;
  bool arret_ = false;
  std::deque<std::function<void()>> reponses_;
  std::thread fil_;
};

}  // namespace vrix::plateforme::essai
