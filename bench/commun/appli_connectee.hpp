#pragma once

// An application set up as a signed-in user's against the service double:
// its settings point at the double, the double's clock is the present, and
// the main window holds the session cookies of the double's test user.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/cle.hpp"
#include "tests/cookies_session.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::banc {

inline std::unique_ptr<Appli> appli_connectee(essai::double_service::DoubleService& d,
                                              std::unique_ptr<plateforme::essai::NuageEssai> nuage) {
  auto bureau = std::make_unique<plateforme::essai::BureauEssai>();
  auto* fenetres = bureau.get();
  Appli::Options a;
  a.reglages = d.reglages();
  a.bureau = std::move(bureau);
  a.nuage = std::move(nuage);
  auto app = std::make_unique<Appli>(std::move(a));
  app->gerer(config::Cle{});
  d.regler_horloge(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (!fenetres->creer_fenetre({.label = "principale", .adresse = "", .titre = "", .largeur = 10, .hauteur = 10})) {
    throw std::runtime_error("fenêtre");
  }
  auto s = d.session({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 24 * 3600);
  essai::poser_cookies(*fenetres->fenetre("principale"), s.cookies);
  return app;
}

}  // namespace vrix::banc
