#pragma once

// An application on the desktop double and the manual clock, against a
// running service double, signed in as Ana through the main window's cookies.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/cle.hpp"
#include "tests/cookies_session.hpp"
#include "tests/double/double_en_marche.hpp"

namespace vrix::essai {

inline const double_service::Utilisateur ANA{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"};

// A child process's session: the parent hands its cookies over in the environment.
inline constexpr const char* COOKIES_DE_L_ENFANT = "VRIX_ESSAI_COOKIES";

// In the child: the main window of `bureau`, holding the session the parent handed over.
inline ::testing::AssertionResult poser_session_de_l_enfant(plateforme::essai::BureauEssai& bureau) {
  const char* cookies = std::getenv(COOKIES_DE_L_ENFANT);
  if (cookies == nullptr) return ::testing::AssertionFailure() << COOKIES_DE_L_ENFANT << " absent";
  auto f = bureau.creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10});
  if (!f) return ::testing::AssertionFailure() << f.error();
  if (!poser_cookies(**f, nlohmann::json::parse(cookies).get<PairesDeCookies>()))
    return ::testing::AssertionFailure() << "cookie refusé";
  return ::testing::AssertionSuccess();
}

// In a child started through exec: the application's options on the manual
// clock, the desktop double and no process of the machine, with the
// parent's settings; the caller keeps the clock and the desktop.
inline Appli::Options options_de_l_enfant(plateforme::essai::HorlogeManuelle*& horloge,
                                          plateforme::essai::BureauEssai*& bureau) {
  auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
  horloge = h.get();
  auto b = std::make_unique<plateforme::essai::BureauEssai>();
  bureau = b.get();
  Appli::Options o;
  o.horloge = std::move(h);
  o.reglages = Reglages::lire();
  o.bureau = std::move(b);
  o.processus = std::make_unique<plateforme::essai::ListeProcessusEssai>();
  o.fils = 2;
  o.fils_bloquants = 2;
  return o;
}

// The double's clock agrees with the application's.
class SessionDouble : public double_service::DoubleEnMarche {
 protected:
  void SetUp() override {
    DoubleEnMarche::SetUp();
    auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
    horloge = h.get();
    auto b = std::make_unique<plateforme::essai::BureauEssai>();
    bureau = b.get();
    Appli::Options o;
    o.horloge = std::move(h);
    o.reglages = d->reglages();
    o.bureau = std::move(b);
    o.fils = 2;
    o.fils_bloquants = 2;
    // No process of the machine: another test's child named "Live" would
    // make every folder look held by Live.
    auto p = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    liste_processus = p.get();
    o.processus = std::move(p);
    completer(o);
    // A fixture's own list replaces this one.
    if (o.processus.get() != liste_processus) liste_processus = nullptr;
    app = std::make_unique<Appli>(std::move(o));
    app->gerer(config::Cle{});
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    ASSERT_TRUE(
        bureau->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10}));
    connecter(3600);
  }
  void TearDown() override {
    horloge->abandonner();
    app.reset();
    DoubleEnMarche::TearDown();
  }

  // More doubles for the application, before it is built.
  virtual void completer(Appli::Options&) {}

  // Replaces the session in the main window's store; gives its token.
  std::string connecter(std::int64_t duree) {
    deconnecter();
    auto s = d->session(ANA, duree);
    poser_cookies(*bureau->fenetre("principale"), s.cookies);
    return s.jeton;
  }
  // A session of `duree` seconds for the child processes started from now on,
  // with the settings that point them at the double.
  void transmettre_aux_enfants(std::int64_t duree) {
    for (const auto& [k, v] : d->variables_essai()) definir(k, v);
    nlohmann::json paires = nlohmann::json::array();
    for (const auto& [n, v] : d->session(ANA, duree).cookies) paires.push_back({n, v});
    definir(COOKIES_DE_L_ENFANT, paires.dump());
  }
  void deconnecter() {
    auto f = bureau->fenetre("principale");
    const auto presents = f->cookies();
    ASSERT_TRUE(presents);
    for (const auto& c : *presents) f->supprimer_cookie(c);
  }

  // Runs `a` on the application's runtime and waits for its outcome.
  template <class T>
  T attendre(asio::awaitable<T> a) {
    auto f = asio::co_spawn(app->executeur(), std::move(a), asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("appel sans fin");
    return f.get();
  }

  std::string journal_appli() const { return lire(donnees() / "journal.txt"); }

  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  plateforme::essai::BureauEssai* bureau = nullptr;
  plateforme::essai::ListeProcessusEssai* liste_processus = nullptr;  // the application's, unless replaced
  std::unique_ptr<Appli> app;
};

}  // namespace vrix::essai
