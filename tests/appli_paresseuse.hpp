#pragma once

// A sandbox whose application (real clock, one worker) is made on first use,
// after the test has laid out the home folder it reads.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {

class AppliParesseuse : public BacASable {
 protected:
  Appli& app() {
    if (!app_) {
      app_.emplace(Appli::Options{.horloge = {},
                                  .reglages = Reglages::de_construction(),
                                  .fils = 1,
                                  .eveil = std::make_unique<plateforme::essai::EveilCompteur>(),
                                  .processus = std::make_unique<plateforme::essai::ListeProcessusEssai>()});
    }
    return *app_;
  }
  std::string journal() const {
    return std::filesystem::exists(donnees() / "journal.txt") ? lire(donnees() / "journal.txt") : std::string();
  }

 private:
  std::optional<Appli> app_;
};

}  // namespace vrix::essai
