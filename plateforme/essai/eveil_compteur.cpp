#include "plateforme/essai/eveil_compteur.hpp"

namespace vrix::plateforme::essai {

class EveilCompteur::Tenue final : public Activite {
 public:
  explicit Tenue(EveilCompteur& e) : e_(e) {}
  ~Tenue() override {
    std::lock_guard l(e_.verrou_);
    --e_.tenues_;
  }

 private:
  EveilCompteur& e_;
};

std::unique_ptr<Activite> EveilCompteur::commencer(std::string_view raison) {
  std::lock_guard l(verrou_);
  ++commencees_;
  ++tenues_;
  raisons_.emplace_back(raison);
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

}  // namespace vrix::plateforme::essai
