// The exports thread, and the filter the other watches ask so that they
// leave fresh exports to it.
#include <algorithm>
#include <system_error>
#include <utility>

#include "base/texte.hpp"
#include "import/exports.hpp"
#include "noyau/appli.hpp"
#include "noyau/changements.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"

namespace vrix::exports {

namespace {

using Message = plateforme::Message;

bool regulier(const fs::path& chemin) {
  std::error_code ec;
  return fs::is_regular_file(chemin, ec);
}

// One path of a counted event; a filing starts when it is a new export.
void examiner(Appli& app, fs::path chemin, const std::vector<fs::path>& racines) {
  for (const auto& r : racines) {
    if (auto sous = commun::chemin_sous(r, chemin)) {
      chemin = std::move(*sous);
      break;
    }
  }
  // Links followed; a pipe or a device is never opened.
  if (!regulier(chemin)) return;
  const auto projet = projet_ouvert(app);
  if (!projet) return;
  if (refus(chemin, projet->dossier, dossiers_guettes(), racines)) return;
  if (ouvrir::est_dans_exports(chemin) || descendu_recemment(app, chemin)) return;
  app.lancer("exports::ranger", ranger(app, std::move(chemin)));
}

}  // namespace

bool a_laisser_au_guet(Appli& app, const fs::path& chemin) {
  const auto ext = commun::extension_brute(chemin);
  const std::string extension = ext ? texte::minuscules(*ext) : std::string();
  if (std::ranges::find(EXTENSIONS_D_EXPORT, extension) == EXTENSIONS_D_EXPORT.end()) return false;
  if (en_cours(app, chemin)) return true;
  if (descendu_recemment(app, chemin)) return false;
  const auto projet = projet_ouvert(app);
  if (!projet) return false;
  if (refus(chemin, projet->dossier, dossiers_guettes(), racines_suivies(app))) return false;
  return !ouvrir::est_dans_exports(chemin);
}

void guetter(Appli& app, OptionsGuet options) {
  const auto horloge = app.horloge_partagee();
  auto cree = changements(app).creer(horloge);
  if (!cree) return;
  auto notificateur = std::move(*cree);
  const auto racines = racines_guettees(app);
  for (const auto& r : racines) (void)notificateur->guetter(r, true);
  for (const auto& d : dossiers_guettes()) (void)notificateur->guetter(d, false);
  journal::ecrire(app, "export : guet des exports de Live");

  for (;;) {
    // Only the notifier while waiting: the application may stop meanwhile.
    Message message;
    auto attendre = [&] { message = notificateur->recevoir(ATTENTE_GUET); };
    if (options.hors_tour) {
      if (!options.hors_tour(attendre)) return;
    } else {
      attendre();
    }
    if (message.sorte == Message::Sorte::Ferme) return;
    if (message.sorte != Message::Sorte::Evenement) continue;
    if (message.nature != Message::Nature::Creation && message.nature != Message::Nature::Renommage) continue;
    try {
      for (auto& chemin : message.chemins) examiner(app, std::move(chemin), racines);
    } catch (...) {
      app.panique("exports::guetter", std::current_exception());
    }
  }
}

}  // namespace vrix::exports
