#pragma once

// The updater: the manifest at the update address, the package it names, its
// minisign signature, the install that swaps the bundle folder, the restart.
//
// The manifest (JSON): {"version": "<SemVer>", "adresse": "<https address of
// the package>", "signature": "<the package's .minisig file, whole text>"}.
// The package: a gzip-compressed tar whose only top-level entry is "Vrix.app".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/configuration/contexte.hpp"
#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "noyau/mise_a_jour.hpp"
#include "service/minisign.hpp"

namespace vrix {
class Appli;
}

namespace vrix::maj {

namespace fs = std::filesystem;

Resultat<MiseAJour> lire_manifeste(std::string_view texte);

// The package is kept in memory until the install: its own cap, above the
// client's default.
inline constexpr std::uint64_t PLAFOND_PAQUET = 512ULL * 1024 * 1024;

// The trusted comment a release's signature carries: "VRIX <version>". The
// download refuses a package whose comment names another version.
std::string commentaire_de_version(std::string_view version);

// Precedence by Semantic Versioning 2.0.0: below zero, zero or above, build
// metadata left aside.
int comparer(const configuration::VersionSemantique& a, const configuration::VersionSemantique& b);

// Received so far, and the total when the server gives it.
using Progression = std::function<void(std::uint64_t recus, std::optional<std::uint64_t> total)>;

class Majeur {
 public:
  // From the application's settings (site, key) and the running version.
  static Resultat<Majeur> construire(Appli& app);

  // Failure, nothing newer, or the update.
  asio::awaitable<Resultat<std::optional<MiseAJour>>> chercher();
  // The package, its signature verified and its trusted comment naming the
  // manifest's version; kept in memory.
  asio::awaitable<Resultat<std::string>> telecharger(const MiseAJour& maj, Progression progression = {});

 private:
  Majeur(Appli& app, minisign::Cle cle, configuration::VersionSemantique courante)
      : app_(&app), cle_(cle), courante_(std::move(courante)) {}
  Appli* app_;
  minisign::Cle cle_;
  configuration::VersionSemantique courante_;
};

// The bundle of a program: the third ancestor of its path, when the program
// sits in "<bundle>/Contents/MacOS/".
std::optional<fs::path> paquet_de(const fs::path& programme);

// Unpacks the package beside the bundle of `programme` and swaps it in (one
// exchange, else two renames): a failure leaves the bundle as it was. Blocks.
Resultat<void> installer_paquet(const std::string& octets, const fs::path& programme);

// The running program, and the restart: this process replaced by the
// bundle's program. Tests replace both.
extern std::function<std::optional<fs::path>()> programme_courant;
extern std::function<void(const fs::path& programme)> relancer;
// The install's one-step swap of two folders (the system's error when it
// cannot: the install then renames twice). Tests replace it.
extern std::function<std::error_code(const fs::path& a, const fs::path& b)> echanger;

}  // namespace vrix::maj
