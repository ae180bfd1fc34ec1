#pragma once

#include <chrono>
#include <thread>

namespace vrix::essai {

// Polls until `condition` holds or `limite` has passed, for what another
// thread or process does; false when it never held. Waits only: it measures
// nothing.
template <class F>
bool attendre(F condition, std::chrono::milliseconds limite = std::chrono::seconds(10),
              std::chrono::milliseconds pas = std::chrono::milliseconds(20)) {
  const auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (condition()) return true;
    std::this_thread::sleep_for(pas);
  }
  return condition();
}

}  // namespace vrix::essai
