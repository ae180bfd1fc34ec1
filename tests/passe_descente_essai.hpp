#pragma once

// A followed folder "VRIX" in the sandbox home, against the service double: the
// download pass of one organisation run on the manual clock, the registry
// started afresh, and no worker held at the end.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "miroir/descente.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/registre.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/tenues.hpp"

namespace vrix::essai {

class PasseDescenteEssai : public SessionDouble {
 protected:
  void completer(Appli::Options& o) override { o.nuage = std::make_unique<plateforme::essai::NuageEssai>(); }
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
    suivi = maison / "VRIX";
    std::filesystem::create_directories(suivi);
  }
  void TearDown() override {
    EXPECT_EQ(tenues(journal_appli()), std::vector<std::string>{});
    pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  Resultat<descente::BilanPasse> passer(const std::string& org) {
    using namespace std::chrono_literals;
    auto f = asio::co_spawn(app->executeur(), descente::passe(*app, org, suivi, std::nullopt), asio::use_future);
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (f.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("passe sans fin");
      if (horloge->en_attente() > 0) horloge->avancer(1s);
    }
    return f.get();
  }

  std::filesystem::path suivi;
};

}  // namespace vrix::essai
