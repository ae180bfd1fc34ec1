#pragma once

// A whole start-up on the desktop double and the manual clock, its loop on a
// thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/demarrer.hpp"
#include "app/taches_lancement.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/lancement_session_essai.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "plateforme/essai/permissions_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::essai {

using namespace std::chrono_literals;
using main::Lancement;
using plateforme::essai::BureauEssai;
using plateforme::essai::HorlogeManuelle;

class Demarrage : public BacASable {
 protected:
  void lancer(std::vector<std::string> arguments = {}) {
    auto h = std::make_unique<HorlogeManuelle>();
    horloge = h.get();
    Lancement l;
    l.arguments = std::move(arguments);
    l.dossier_travail = racine.string();
    l.options.horloge = std::move(h);
    l.options.reglages = reglages ? *reglages : Reglages::de_construction();
    // Never a real browser from a test.
    auto o = std::make_unique<plateforme::essai::OuvreurEssai>();
    ouvreur = o.get();
    l.options.ouvreur = std::move(o);
    if (!lancement_session_du_systeme) {
      auto ls = std::make_unique<plateforme::essai::LancementSessionEssai>();
      lancement_session = ls.get();
      l.options.lancement_session = std::move(ls);
    }
    auto pe = std::make_unique<plateforme::essai::PermissionsEssai>();
    permissions = pe.get();
    if (regler_permissions) regler_permissions(*pe);
    l.options.permissions = std::move(pe);
    // No process of the machine: another test's child named "Live" would
    // send this launch's Live watch onto the machine's OSC ports.
    l.options.processus = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    l.bureau = [this]() -> Resultat<std::unique_ptr<plateforme::Bureau>> {
      auto b = std::make_unique<BureauEssai>();
      bureau = b.get();
      if (regler_bureau) regler_bureau(*b);
      return std::unique_ptr<plateforme::Bureau>(std::move(b));
    };
    l.avant_boucle = [this](Appli& a) {
      app = &a;
      pret.set_value();
    };
    if (commandes) l.commandes = commandes;
    l.detruire_appli = true;
    fil = std::thread([this, l = std::move(l)]() mutable { code = main::demarrer(std::move(l)); });
    ASSERT_EQ(pret.get_future().wait_for(20s), std::future_status::ready);
    // The setup hook is queued before the loop turns; once it turns, a task
    // queued now runs after the hook.
    for (int i = 0; i < 2000 && !bureau->en_boucle(); ++i) std::this_thread::sleep_for(1ms);
    bureau->executer_sur_principal([] {});
  }

  void TearDown() override {
    if (fil.joinable()) {
      if (horloge != nullptr) horloge->abandonner();
      bureau->sortir(0);
      fil.join();
    }
    BacASable::TearDown();
  }

  // Waits (in real time, bounded) until a thread sleeps on the clock besides
  // the launch table's plain-thread rows, which all sleep while it stands still:
  // advancing it before would leave that sleeper a full delay short.
  bool attendre_un_dormeur_de_plus() {
    const auto& table = main::taches_lancement();
    const auto rangees = static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [&](const main::Rangee& r) {
      return r.lieu == main::Lieu::Fil && (!r.condition || r.condition(*app));
    }));
    return attendre([&] { return horloge->dormeurs() > rangees; });
  }

  // Waits (in real time, bounded) for an event handed to the pages; which
  // page may take it is the desktop layer's contract.
  std::optional<nlohmann::json> attendre_evenement(const std::string&, const std::string& nom) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& [n, charge] : bureau->evenements_emis()) {
        if (n == nom) return nlohmann::json::parse(charge);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // The desktop's own autostart entry, in the sandbox's XDG_CONFIG_HOME, instead of the double.
  bool lancement_session_du_systeme = false;
  // The build's settings when empty (a test pointing at the service double sets them).
  std::optional<Reglages> reglages;
  // Run on the double before the setup hook builds the main window.
  std::function<void(BureauEssai&)> regler_bureau;
  // The command handler; the application's when empty.
  std::function<bool(Appli&, plateforme::Appel, plateforme::RepondreAppel)> commandes;
  // Run on the permissions double before the launch.
  std::function<void(plateforme::essai::PermissionsEssai&)> regler_permissions;
  plateforme::essai::OuvreurEssai* ouvreur = nullptr;
  plateforme::essai::LancementSessionEssai* lancement_session = nullptr;
  plateforme::essai::PermissionsEssai* permissions = nullptr;
  HorlogeManuelle* horloge = nullptr;
  BureauEssai* bureau = nullptr;
  Appli* app = nullptr;
  std::promise<void> pret;
  std::thread fil;
  int code = -1;
};

}  // namespace vrix::essai
