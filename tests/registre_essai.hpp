#pragma once

// An application on the manual clock with the file registry as a fresh
// process has it; its writer's thread ends with the test.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::essai {

// The registry's writer sleeps on the manual clock: it moves until `f` is done.
template <class F>
void pendant_que_l_horloge_avance(plateforme::essai::HorlogeManuelle& horloge, F f) {
  std::atomic<bool> fini = false;
  std::thread avance([&] {
    while (!fini) {
      horloge.avancer(std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  f();
  fini = true;
  avance.join();
}

// How many times `motif` appears in `texte`.
inline std::size_t compter(std::string_view texte, std::string_view motif) {
  std::size_t n = 0;
  for (auto i = texte.find(motif); i != std::string_view::npos; i = texte.find(motif, i + 1)) ++n;
  return n;
}

class RegistreEssai : public AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    registre::repartir_de_zero();
    fichiers::bibliotheque_a_refaire = false;
  }

  void TearDown() override {
    pendant_que_l_horloge_avance([] { registre::repartir_de_zero(); });
    AppliEssai::TearDown();
  }

  template <class F>
  void pendant_que_l_horloge_avance(F f) {
    essai::pendant_que_l_horloge_avance(*horloge, std::move(f));
  }

  // Reads the registry, moving the clock through each pause of the load;
  // `pauses` counts them (each one 60 ms long). Nothing else may sleep meanwhile.
  registre::Instantane lire_en_comptant(int& pauses) {
    using namespace std::chrono_literals;
    pauses = 0;
    const std::size_t avant = horloge->sommeils();
    auto lu = std::async(std::launch::async, [this] { return registre::lire(*app); });
    auto pret = [&lu] { return lu.wait_for(0s) == std::future_status::ready; };
    for (;;) {
      const auto n = static_cast<std::size_t>(pauses);
      EXPECT_TRUE(attendre([&] { return pret() || horloge->sommeils() > avant + n; }));
      if (horloge->sommeils() == avant + n) break;
      EXPECT_TRUE(horloge->attendre_en_attente(1, 10s));
      horloge->avancer(59ms);
      EXPECT_EQ(horloge->en_attente(), 1u) << "une pause plus courte que 60 ms";
      horloge->avancer(1ms);
      ++pauses;
    }
    return lu.get();
  }

  fs::path dossier_json() const { return donnees() / registre::NOM_FICHIER; }
  std::string journal() const { return lire(donnees() / "journal.txt"); }
};

}  // namespace vrix::essai
