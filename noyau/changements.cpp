/*
 * Keeps the application's one source of folder changes in a shared state, made by the first read
 * if none was put there.
 */
#include "noyau/changements.hpp"

#include "noyau/appli.hpp"

namespace vrix {

namespace {

struct SourceChangements {
  std::shared_ptr<plateforme::Changements> source;
};

}  // namespace

// The state keeps ownership, so the reference lasts until the stored pointer is replaced.
plateforme::Changements& changements(Appli& app) {
  return *app.etat_ou_nouveau<SourceChangements>().avec([](SourceChangements& s) {
    if (!s.source) s.source = plateforme::changements_systeme();
    return s.source;
  });
}

void poser_changements(Appli& app, std::shared_ptr<plateforme::Changements> source) {
  app.etat_ou_nouveau<SourceChangements>().avec([&](SourceChangements& s) { s.source = std::move(source); });
}

}  // namespace vrix
