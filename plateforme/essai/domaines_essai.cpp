/*
 * Keeps a list of locations in memory and answers requests about it through the handlers they
 * bring. Such a request registers itself with Entree, records its name and works out its outcome
 * under verrou_, then passes the answer to repondre once the lock is free. There the answer runs
 * inside the call, or is queued for the double's own thread. One mutex guards the changing state,
 * and one condition variable serves the waits for calls in progress, recorded requests and queued
 * answers.
 */
#include "plateforme/essai/domaines_essai.hpp"

#include <algorithm>

namespace vrix::plateforme::essai {

// Holds only a reference to the double, so it must not outlive it. Signals go back through
// signaler, where refusals and muting are looked up at the time of the signal, not when the
// manager was handed out.
class DomainesEssai::Gestionnaire final : public GestionnaireDomaine {
 public:
  Gestionnaire(DomainesEssai& domaines, std::string identifiant) : domaines_(domaines), id_(std::move(identifiant)) {}
  std::expected<std::filesystem::path, ErreurFournisseur> temporaryDirectory() const override {
    return domaines_.temporaires_ / id_;
  }
  void signaler_ensemble_de_travail(RappelRefus fin) override { domaines_.signaler(id_, std::move(fin)); }

 private:
  DomainesEssai& domaines_;
  std::string id_;
};

namespace {

// A call of the double in progress: the destructor waits until none is left,
// so a caller's thread never runs in a double that is gone.
class Entree {
 public:
  Entree(std::mutex& verrou, std::condition_variable& cv, std::size_t& en_cours)
      : verrou_(verrou), cv_(cv), en_cours_(en_cours) {
    // The constructor and the destructor lock verrou_ themselves, and the mutex is not recursive:
    // build an Entree before taking the lock.
    std::lock_guard l(verrou_);
    ++en_cours_;
  }
  ~Entree() {
    std::lock_guard l(verrou_);
    --en_cours_;
    // Notified with the lock held, so the double's destructor cannot see zero and destroy cv_
    // before this call is done.
    cv_.notify_all();
  }
  Entree(const Entree&) = delete;
  Entree& operator=(const Entree&) = delete;

 private:
  std::mutex& verrou_;
  std::condition_variable& cv_;
  std::size_t& en_cours_;
};

}  // namespace

DomainesEssai::DomainesEssai(std::vector<DomaineFournisseur> depart, std::filesystem::path temporaires)
    : domaines_(std::move(depart)), temporaires_(std::move(temporaires)) {}

DomainesEssai::~DomainesEssai() {
  std::vector<RappelRefus> jamais;
  {
    std::unique_lock l(verrou_);
    // Calls in progress may still queue an answer, so they must end before arret_ tells the thread
    // to leave.
    cv_.wait(l, [this] { return en_cours_ == 0; });
    arret_ = true;
    cv_.notify_all();
  }
  // Joined without the lock, which the thread needs to empty the queue and return.
  if (fil_.joinable()) fil_.join();
  {
    std::lock_guard l(verrou_);
    // Swapped into a local declared outside the block, so the handlers are destroyed after the
    // lock is released.
    jamais.swap(jamais_repondus_);
  }
}

void DomainesEssai::refuser(std::string operation, std::string identifiant, std::string description) {
  std::lock_guard l(verrou_);
  refus_[{std::move(operation), std::move(identifiant)}] = std::move(description);
}

void DomainesEssai::sans_gestionnaire(std::string identifiant) {
  std::lock_guard l(verrou_);
  sans_gestionnaire_.insert(std::move(identifiant));
}

void DomainesEssai::gestionnaire_muet(std::string identifiant) {
  std::lock_guard l(verrou_);
  muets_.insert(std::move(identifiant));
}

void DomainesEssai::repondre_d_ailleurs() {
  std::lock_guard l(verrou_);
  // A second call must stop here: assigning to a joinable std::thread ends the program.
  if (d_ailleurs_) return;
  d_ailleurs_ = true;
  fil_ = std::thread([this] {
    std::unique_lock attente(verrou_);
    for (;;) {
      cv_.wait(attente, [this] { return arret_ || !reponses_.empty(); });
      // An empty queue after the wait means arret_ is set; answers still queued at that point are
      // delivered before the thread leaves.
      if (reponses_.empty()) return;
      auto reponse = std::move(reponses_.front());
      reponses_.pop_front();
      // The handler runs unlocked, so it can make new requests to the double.
      attente.unlock();
      reponse();
      attente.lock();
    }
  });
}

std::vector<DomaineFournisseur> DomainesEssai::etat() const {
  std::lock_guard l(verrou_);
  return domaines_;
}

std::vector<std::string> DomainesEssai::appels() const {
  std::lock_guard l(verrou_);
  return appels_;
}

bool DomainesEssai::attendre_appels(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(verrou_);
  return cv_.wait_for(l, limite, [&] { return appels_.size() >= n; });
}

std::optional<RefusDomaines> DomainesEssai::refus(const std::string& operation, const std::string& identifiant) const {
  // Takes no lock: the caller already holds verrou_, as for noter.
  auto it = refus_.find({operation, identifiant});
  if (it == refus_.end()) return std::nullopt;
  return RefusDomaines{it->second};
}

void DomainesEssai::noter(std::string appel) {
  appels_.push_back(std::move(appel));
  cv_.notify_all();
}

void DomainesEssai::repondre(std::function<void()> reponse) {
  {
    // Locks by itself, so callers must have released verrou_ first.
    std::lock_guard l(verrou_);
    if (d_ailleurs_) {
      reponses_.push_back(std::move(reponse));
      cv_.notify_all();
      return;
    }
  }
  reponse();
}

void DomainesEssai::domaines(RappelDomaines fin) {
  Entree e(verrou_, cv_, en_cours_);
  std::vector<DomaineFournisseur> liste;
  std::optional<RefusDomaines> r;
  {
    std::lock_guard l(verrou_);
    noter("domaines");
    // Copied at the time of the request: an answer delivered later by the thread still shows this
    // state.
    liste = domaines_;
    r = refus("domaines", "");
  }
  repondre([fin = std::move(fin), liste = std::move(liste), r] { fin(liste, r); });
}

void DomainesEssai::ajouter(DomaineFournisseur domaine, RappelRefus fin) {
  Entree e(verrou_, cv_, en_cours_);
  std::optional<RefusDomaines> r;
  {
    std::lock_guard l(verrou_);
    noter("ajouter " + domaine.identifiant + " " + domaine.nom);
    r = refus("ajouter", domaine.identifiant);
    if (!r) {
      // The identifier is the key: adding "a" named "X" and then "a" named "Y" leaves one entry,
      // at its first place, named "Y".
      auto it = std::ranges::find(domaines_, domaine.identifiant, &DomaineFournisseur::identifiant);
      if (it != domaines_.end())
        it->nom = domaine.nom;
      else
        domaines_.push_back(domaine);
    }
  }
  repondre([fin = std::move(fin), r] { fin(r); });
}

void DomainesEssai::retirer(DomaineFournisseur domaine, RappelRefus fin) {
  Entree e(verrou_, cv_, en_cours_);
  std::optional<RefusDomaines> r;
  {
    std::lock_guard l(verrou_);
    noter("retirer " + domaine.identifiant);
    r = refus("retirer", domaine.identifiant);
    auto it = std::ranges::find(domaines_, domaine.identifiant, &DomaineFournisseur::identifiant);
    // A scripted refusal wins over the unknown location, and the erase below is reached only with
    // a valid iterator.
    if (!r && it == domaines_.end()) r = RefusDomaines{"emplacement inconnu"};
    if (!r) domaines_.erase(it);
  }
  repondre([fin = std::move(fin), r] { fin(r); });
}

std::shared_ptr<GestionnaireDomaine> DomainesEssai::gestionnaire(const DomaineFournisseur& domaine) {
  Entree e(verrou_, cv_, en_cours_);
  // Declared after the Entree, so it is released first and the Entree's destructor can lock again.
  std::lock_guard l(verrou_);
  noter("gestionnaire " + domaine.identifiant);
  const bool connu = std::ranges::find(domaines_, domaine.identifiant, &DomaineFournisseur::identifiant) !=
                     domaines_.end();
  if (!connu || sans_gestionnaire_.contains(domaine.identifiant)) return nullptr;
  return std::make_shared<Gestionnaire>(*this, domaine.identifiant);
}

void DomainesEssai::signaler(const std::string& identifiant, RappelRefus fin) {
  Entree e(verrou_, cv_, en_cours_);
  std::optional<RefusDomaines> r;
  {
    std::lock_guard l(verrou_);
    noter("signaler " + identifiant);
    if (muets_.contains(identifiant)) {
      jamais_repondus_.push_back(std::move(fin));
      return;
    }
    r = refus("signaler", identifiant);
  }
  repondre([fin = std::move(fin), r] { fin(r); });
}

}  // namespace vrix::plateforme::essai
