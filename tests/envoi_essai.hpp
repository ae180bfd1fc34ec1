#pragma once

// The direct engine's jobs against the service double: the application with
// the manual clock, counting keep-awake and cloud doubles, signed in as Ana.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "envois/depot.hpp"
#include "envois/depot_controles.hpp"
#include "envois/depot_version.hpp"
#include "envois/file.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/registre.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::essai {

inline const std::string PROJET_ENVOI = "7d3e9a10-4b2c-4f6e-8a1d-2c3b4a5f6e70";

class EnvoiEssai : public SessionDouble {
 protected:
  void completer(Appli::Options& o) override {
    auto e = std::make_unique<plateforme::essai::EveilCompteur>();
    eveil = e.get();
    o.eveil = std::move(e);
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    nuage = n.get();
    o.nuage = std::move(n);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
    app->gerer(envois::File{});
  }
  // The registry's writer ends with the test, never logging through a gone application.
  void TearDown() override {
    pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  // A file under <racine>/projets/<projet>/…, old enough that nobody writes it.
  fs::path fichier(const std::string& relatif, const std::string& contenu) {
    const auto chemin = racine / "projets" / relatif;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    dater(chemin, 1'600'000'000);
    return chemin;
  }
  static void dater(const fs::path& chemin, std::int64_t secondes) {
    const struct timespec t[2] = {{secondes, 0}, {secondes, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, 0), 0);
  }

  // Moves the clock by `pas` each time something waits on it, until `fini`
  // holds; false after a minute of real time. A sleeping thread counts as
  // waiting until it has woken: it gets a moment to leave before the next
  // step, or the clock would race past it.
  bool derouler(const std::function<bool()>& fini, std::chrono::milliseconds pas = std::chrono::seconds(1)) {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fini()) {
      if (std::chrono::steady_clock::now() > limite) return false;
      if (!horloge->attendre_en_attente(1, std::chrono::milliseconds(2))) continue;
      const auto avant = horloge->dormeurs();
      horloge->avancer(pas);
      for (int i = 0; i < 50 && avant > 0 && horloge->dormeurs() >= avant; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Runs `a` on the application's runtime, moving the clock by `pas` each
  // time something waits on it, until the outcome.
  template <class T>
  T mener(asio::awaitable<T> a, std::chrono::milliseconds pas = std::chrono::seconds(1)) {
    auto f = asio::co_spawn(app->executeur(), std::move(a), asio::use_future);
    if (!derouler([&f] { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, pas))
      throw std::runtime_error("appel sans fin");
    return f.get();
  }

  // Seconds of the application's clock since it started.
  std::int64_t secondes() const {
    return std::chrono::duration_cast<std::chrono::seconds>(horloge->instant().time_since_epoch()).count();
  }

  // Nothing of a job is left: counter, keep-awake, uploads list, both locks.
  void rien_ne_reste(const fs::path& chemin, const std::string& sha256) {
    EXPECT_EQ(depot::TRANSFERTS_EN_COURS.load(), 0u);
    EXPECT_EQ(eveil->tenues(), 0);
    EXPECT_TRUE(envois::taches_et_directs(*app).empty());
    auto libres = asio::co_spawn(app->executeur(), prendre_les_tours(chemin, sha256), asio::use_future);
    EXPECT_EQ(libres.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  static asio::awaitable<bool> prendre_les_tours(fs::path chemin, std::string cle) {
    auto tour = co_await depot::attendre_son_tour(chemin);
    auto tour_cle = co_await depot::attendre_son_tour_cle(cle);
    co_return true;
  }

  plateforme::essai::EveilCompteur* eveil = nullptr;
  plateforme::essai::NuageEssai* nuage = nullptr;
};

}  // namespace vrix::essai
