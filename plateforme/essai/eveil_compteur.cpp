/*
 * Counts activities under one mutex: commencer waits while answers are held back, then hands out a
 * Tenue whose destruction lowers the held count. A Tenue refers to the double, which must outlive
 * it.
 */
#include "plateforme/essai/eveil_compteur.hpp"

namespace vrix::plateforme::essai {

class EveilCompteur::Tenue final : public Activite {
 public:
  explicit Tenue(EveilCompteur& e) : e_(e) {}
  ~Tenue() override {
    std::lock_guard l(e_.verrou_);
    --e_.tenues_;
    e_.change_.notify_all();
  }

 private:
  EveilCompteur& e_;
};

std::unique_ptr<Activite> EveilCompteur::commencer(std::string_view raison) {
  std::unique_lock l(verrou_);
  // Counted before the wait, so that a test can see the request while it is blocked.
  ++en_attente_;
  change_.notify_all();
  change_.wait(l, [this] { return !retenir_; });
  --en_attente_;
  ++commencees_;
  raisons_.emplace_back(raison);
  change_.notify_all();
  // Read after the wait: a refusal set while the request was held back applies to it.
  if (refuser_) return nullptr;
  ++tenues_;
  return std::make_unique<Tenue>(*this);
}

int EveilCompteur::commencees() const {
  std::lock_guard l(verrou_);
  return commencees_;
}

int EveilCompteur::tenues() const {
  std::lock_guard l(verrou_);
  return tenues_;
}

std::vector<std::string> EveilCompteur::raisons() const {
  std::lock_guard l(verrou_);
  return raisons_;
}

void EveilCompteur::refuser(bool oui) {
  std::lock_guard l(verrou_);
  refuser_ = oui;
}

void EveilCompteur::retenir() {
  std::lock_guard l(verrou_);
  retenir_ = true;
}

void EveilCompteur::liberer() {
  std::lock_guard l(verrou_);
  retenir_ = false;
  change_.notify_all();
}

int EveilCompteur::demandes_en_attente() const {
  std::lock_guard l(verrou_);
  return en_attente_;
}

}  // namespace vrix::plateforme::essai
