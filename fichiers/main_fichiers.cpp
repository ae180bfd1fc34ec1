// Vrix Fichiers: the host of the Finder locations on Linux, one per user,
// running the extension of each location.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "fichiers/extension/extension.hpp"
#include "noyau/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/fournisseur.hpp"
#include "plateforme/linux/fournisseur/fuse/montages_fuse.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"
#include "service/journal.hpp"

namespace {

namespace fs = std::filesystem;

// The host's own journal beside its registry: the application's journal
// belongs to another process.
vrix::plateforme::fournisseur::Journal journal_de(fs::path dossier) {
  auto verrou = std::make_shared<std::mutex>();
  return [dossier = std::move(dossier), verrou](std::string_view message) {
    const std::string ligne =
        fmt::format("{} {}\n", vrix::journal::horodatage(), vrix::journal::masquer_secrets(message));
    std::lock_guard l(*verrou);
    std::fputs(ligne.c_str(), stderr);
    const fs::path chemin = dossier / vrix::journal::NOM_JOURNAL;
    std::error_code ec;
    if (fs::file_size(chemin, ec) > vrix::journal::TAILLE_ROTATION && !ec)
      fs::rename(chemin, dossier / vrix::journal::NOM_JOURNAL_PRECEDENT, ec);
    std::ofstream(chemin, std::ios::app | std::ios::binary) << ligne;
  };
}

}  // namespace

int main() {
  using namespace vrix;
  // Lives until the process exits: its runtime serves the extensions' tasks.
  auto* app = new Appli();
  static const auto types = plateforme::types_contenu_systeme();
  const fs::path dossier = plateforme::dossier_hote_fournisseur();
  if (dossier.empty()) {
    std::fputs("le service des emplacements n'a pas démarré (pas de dossier personnel)\n", stderr);
    return 1;
  }
  std::error_code ec;
  fs::create_directories(dossier, ec);
  auto journal = journal_de(dossier);

  plateforme::fournisseur::OptionsHote o;
  o.dossier = dossier;
  o.socket = plateforme::socket_fournisseur();
  o.fabrique = [app](const plateforme::DomaineFournisseur& d, const plateforme::GestionnaireFournisseur& g) {
    return std::make_unique<extension::Extension>(*app, *types, d.identifiant, &g);
  };
  o.horloge = app->horloge_partagee();
  o.journal = journal;
  o.maison = plateforme::maison_bureau();
  o.montages = plateforme::fournisseur::montages_fuse(journal);
  auto hote = plateforme::fournisseur::Hote::demarrer(std::move(o));
  if (!hote) {
    journal(fmt::format(fmt::runtime(plateforme::fournisseur::REFUS_DEMARRAGE), hote.error()));
    return 1;
  }
  // Another host serves this user.
  if (!*hote) return 0;
  (*hote)->attendre_fin();
  // The socket and its lock go first; the runtimes end with the process.
  hote->reset();
  std::exit(0);
}
