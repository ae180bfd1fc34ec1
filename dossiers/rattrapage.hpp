#pragma once

// At launch, each linked library folder is brought up to date with the
// registry: records whose file is gone are forgotten, unchanged files whose
// time moved are re-dated rather than sent again, then what changed goes up.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "dossiers/integration.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

struct Examen {
  std::vector<std::string> sans_fichier;         // record keys to forget
  std::map<std::string, std::uint64_t> redates;  // record key → new time, whole seconds
  bool operator==(const Examen&) const = default;
};
// Blocking: the records under `dossier` against the disk, as the walk `vus`
// saw it (a record it did not see is looked at itself). A fingerprint is
// read only for a file whose size matches and whose time moved.
Examen examiner(Appli& app, const registre::Registre& registre, const fs::path& dossier,
               const std::vector<FichierVu>& vus);

struct Compte {
  std::uint64_t fichiers = 0;
  std::uint64_t octets = 0;
  bool operator==(const Compte&) const = default;
};
// Blocking: the files a finished line counts (visible, kept, not a cloud
// placeholder, not empty).
Compte compter(Appli& app, const fs::path& dossier, const std::vector<FichierVu>& vus);

// One run for one linked folder; nothing waits for it.
asio::awaitable<void> rattraper(Appli& app, fs::path dossier, std::string projet);

}  // namespace vrix::bibliotheque
