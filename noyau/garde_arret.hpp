#pragma once

// Dedicated threads that wait on a channel must not outlive the application:
// each of their turns runs under the guard's lock, and once the runtimes stop
// the flag tells them to end at their next turn without touching it again.
#include <memory>
#include <mutex>

#include "noyau/appli.hpp"

namespace vrix {

struct GardeArret {
  std::mutex verrou;
  bool arrete = false;
};

template <class Sorte>
struct PorteurGarde {
  std::shared_ptr<GardeArret> garde;
};

// The guard shared by the threads of one kind (`Sorte` only tells kinds
// apart), made and hooked to the stop at its first use.
template <class Sorte>
std::shared_ptr<GardeArret> garde_arret(Appli& app) {
  bool nouvelle = false;
  auto garde = app.etat_ou_nouveau<PorteurGarde<Sorte>>().avec([&](PorteurGarde<Sorte>& p) {
    if (!p.garde) {
      p.garde = std::make_shared<GardeArret>();
      nouvelle = true;
    }
    return p.garde;
  });
  if (nouvelle) {
    app.a_l_arret([garde] {
      std::lock_guard l(garde->verrou);
      garde->arrete = true;
    });
  }
  return garde;
}

}  // namespace vrix
