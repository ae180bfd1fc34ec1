#pragma once

// An application on the desktop double and the manual clock, in a sandbox.
#include <memory>

#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/lancement_session_essai.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "plateforme/essai/permissions_essai.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {

class AppliEssai : public BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
    horloge = h.get();
    auto b = std::make_unique<plateforme::essai::BureauEssai>();
    bureau = b.get();
    auto ov = std::make_unique<plateforme::essai::OuvreurEssai>();
    ouvreur = ov.get();
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    nuage = n.get();
    auto ls = std::make_unique<plateforme::essai::LancementSessionEssai>();
    lancement_session = ls.get();
    auto pe = std::make_unique<plateforme::essai::PermissionsEssai>();
    permissions = pe.get();
    auto lp = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    processus = lp.get();
    Appli::Options o;
    o.horloge = std::move(h);
    o.reglages = reglages();
    o.bureau = std::move(b);
    o.ouvreur = std::move(ov);
    o.nuage = std::move(n);
    o.lancement_session = std::move(ls);
    o.permissions = std::move(pe);
    o.processus = std::move(lp);
    app = std::make_unique<Appli>(std::move(o));
  }

  // Waits still pending on the clock end before the application goes.
  void TearDown() override {
    horloge->abandonner();
    app.reset();
    BacASable::TearDown();
  }

  // The settings the application starts with.
  virtual Reglages reglages() const { return Reglages::de_construction(); }

  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  plateforme::essai::BureauEssai* bureau = nullptr;
  plateforme::essai::OuvreurEssai* ouvreur = nullptr;
  plateforme::essai::NuageEssai* nuage = nullptr;
  plateforme::essai::LancementSessionEssai* lancement_session = nullptr;
  plateforme::essai::PermissionsEssai* permissions = nullptr;
  plateforme::essai::ListeProcessusEssai* processus = nullptr;
  std::unique_ptr<Appli> app;
};

}  // namespace vrix::essai
