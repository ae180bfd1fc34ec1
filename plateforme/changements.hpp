#pragma once

// Change notifications on a folder tree: a notifier posts, for each change
// under the folders it watches, an event carrying absolute paths (or an
// error) to its channel, which its owner reads with a time-out.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/resultat.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::plateforme {

// One read of the channel.
struct Message {
  enum class Sorte {
    Evenement,  // `chemins` changed
    Erreur,     // the source reports `erreur`; it keeps watching
    Delai,      // nothing came in time
    Ferme,      // the source is gone: nothing will come any more
  };
  // What happened to the paths of an event.
  enum class Nature {
    Creation,      // a new entry, or one found by the walk of a new folder
    Modification,  // a write or an attribute change
    Renommage,     // either half of a rename
    Suppression,   // the entry is gone
    Autre,         // anything else, a lost queue's watched folder included
  };
  Sorte sorte = Sorte::Delai;
  std::vector<std::filesystem::path> chemins{};
  std::string erreur{};
  Nature nature = Nature::Autre;
};

class Notificateur {
 public:
  virtual ~Notificateur() = default;
  // Watches `dossier` and every folder below it, those that appear later
  // included; links are neither followed nor descended. Without
  // `sous_dossiers`, only the entries directly in `dossier`.
  virtual Resultat<void> guetter(const std::filesystem::path& dossier, bool sous_dossiers) = 0;
  Resultat<void> guetter(const std::filesystem::path& dossier) { return guetter(dossier, true); }
  // Ends the watch of `dossier` (as it was watched) and of its tree; a folder
  // not watched is no error.
  virtual void cesser(const std::filesystem::path& dossier) = 0;
  // The next message, waiting at most `delai` for one.
  virtual Message recevoir(Horloge::duree delai) = 0;
};

class Changements {
 public:
  virtual ~Changements() = default;
  // A notifier with its own channel; the waits of `recevoir` on `horloge`.
  virtual Resultat<std::unique_ptr<Notificateur>> creer(std::shared_ptr<Horloge> horloge) = 0;
};

std::unique_ptr<Changements> changements_systeme();

// For tests: every system notifier of the process acts, at its next read, as
// if the system's queue had overflowed.
void simuler_debordement();

}  // namespace vrix::plateforme
