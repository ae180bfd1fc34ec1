#pragma once

// The service double as the site, and the real start-up driven from a thread
// of its own once the main window shows the site's projects page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/demarrer.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/linux/sonde_gtk.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai {

// What the body of an async function resolves to in the page, as JSON; its
// error as {"__erreur": …}.
inline nlohmann::json evaluer_json(plateforme::Fenetre& f, const std::string& corps) {
  auto r = f.evaluer_attendre(corps);
  if (!r) return nlohmann::json{{"__erreur", r.error()}};
  return nlohmann::json::parse(*r, nullptr, false);
}

// A command called from a window's page as the panel calls it: {ok} or {erreur}.
inline nlohmann::json invoquer_page(plateforme::Fenetre& f, const std::string& nom,
                                    const nlohmann::json& arguments = nlohmann::json::object()) {
  return evaluer_json(f, "try { return {ok: await window.__VRIX_CADRE__.invoke(" + nlohmann::json(nom).dump() + ", " +
                             arguments.dump() + ")}; } catch (e) { return {erreur: String(e)}; }");
}

// The uploads panel as the tray's status item opens it, once its start-up has
// run to its end (the footer names the version); null when it does not come.
inline std::shared_ptr<plateforme::Fenetre> ouvrir_le_panneau(Appli& app) {
  using namespace std::chrono_literals;
  plateforme::sonde::choisir(app.bureau(), "", "etat-synchro");
  std::shared_ptr<plateforme::Fenetre> panneau;
  const bool pret = attendre(
      [&] {
        if (!(panneau = app.bureau().fenetre("envois"))) return false;
        return evaluer_json(*panneau, "return document.getElementById('version')?.textContent ?? '';") ==
               nlohmann::json("Vrix 1.6.12");
      },
      30s);
  return pret ? panneau : nullptr;
}

class AvecSiteDouble : public BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    // The registry's writer is made once per process and holds the
    // application that made it: each test's application makes its own.
    registre::repartir_de_zero();
    double_service::Options options;
    options.dossier_certificats = racine / "certificats";
    service.emplace(options);
    auto demarre = service->demarrer();
    ASSERT_TRUE(demarre) << demarre.error();
    site = service->site();
    definir("VRIX_TEST_SITE", site);
    definir("VRIX_TEST_AC", service->ac().string());
  }

  void TearDown() override {
    if (service) service->arreter();
    registre::repartir_de_zero();
    BacASable::TearDown();
  }

  // The double's test settings for the application, room enough on the disk
  // (a low-space banner would be one more in the notification server), and
  // `code` signing in `qui` at the site's callback.
  void accueillir(const std::string& code, const double_service::Utilisateur& qui) {
    for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
    definir("VRIX_TEST_PLACE_LIBRE", std::to_string(std::uint64_t{1} << 40));
    service->autoriser_code(code, qui);
  }

  // Starts the application; once "principale" shows `adresse` (by default
  // "<site>/app/projects"), `corps` drives it, then the application exits with 0.
  void piloter(const std::function<void(Appli&, plateforme::Fenetre&)>& corps,
               std::optional<std::string> adresse = std::nullopt) {
    using namespace std::chrono_literals;
    std::thread pilote;
    std::atomic<bool> termine = false;
    main::Lancement l;
    l.arguments = arguments_lancement;
    l.dossier_travail = racine.string();
    l.detruire_appli = true;
    if (preparer_lancement) preparer_lancement(l);
    l.avant_boucle = [&](Appli& app) {
      if (avant_boucle) avant_boucle(app);
      pilote = std::thread([&] {
        auto fin = [&](int code) {
          app.bureau().sortir(code);
          termine = code == 0;
        };
        std::shared_ptr<plateforme::Fenetre> p;
        if (!attendre([&] { return (p = app.bureau().fenetre(main::LIBELLE_PRINCIPALE)) != nullptr; }, 20s)) {
          ADD_FAILURE() << "« principale » n'a pas été créée";
          return fin(1);
        }
        // The opening page moves on to the site by itself first.
        const std::string attendue = adresse.value_or(site + "/app/projects");
        if (!attendre([&] { return p->adresse() == attendue; }, 40s)) {
          ADD_FAILURE() << p->adresse();
          return fin(1);
        }
        corps(app, *p);
        fin(0);
      });
    };
    const int code = main::demarrer(std::move(l));
    if (pilote.joinable()) pilote.join();
    EXPECT_TRUE(termine);
    EXPECT_EQ(code, 0);
  }

  std::optional<double_service::DoubleService> service;
  std::string site;
  // The command line of the start-up that `piloter` makes.
  std::vector<std::string> arguments_lancement;
  // More of that start-up a test replaces.
  std::function<void(main::Lancement&)> preparer_lancement;
  // Run on the main thread once the application is built, before its loop.
  std::function<void(Appli&)> avant_boucle;
};

}  // namespace vrix::essai
