#include "app/memoire.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "plateforme/permissions.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::main {

namespace {

using namespace std::chrono_literals;

// Files already sent must not be forgotten; but a lock held elsewhere cannot
// keep the process alive, so the flush runs on a thread left behind.
void vider_le_registre(Appli& app) {
  auto fini = std::make_shared<std::atomic<bool>>(false);
  std::thread([&app, fini] {
    try {
      registre::vider(app);
    } catch (...) {
    }
    fini->store(true);
  }).detach();
  const auto limite = app.horloge().instant() + 2s;
  while (!fini->load() && app.horloge().instant() < limite) app.horloge().dormir(20ms);
}

}  // namespace

bool au_dela_du_plafond(std::optional<std::uint64_t> empreinte, std::uint64_t plafond) {
  return empreinte && *empreinte > plafond;
}

void surveiller_memoire(Appli& app, std::uint64_t plafond) {
  const auto empreinte = plateforme::empreinte_memoire();
  if (!au_dela_du_plafond(empreinte, plafond)) return;
  journal::ecrire(app, fmt::format("mémoire : {} Mo, au-delà du plafond de {} Mo : VRIX s'arrête",
                                   *empreinte / 1048576, PLAFOND_AFFICHE_MO));
  vider_le_registre(app);
  // So that the journal line reaches the file.
  app.horloge().dormir(300ms);
  ::_exit(STATUT_PLAFOND);
}

}  // namespace vrix::main
