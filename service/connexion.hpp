#pragma once

// The sign-in that left for the browser and waits for its return.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::connexion {

// A sign-in under way since `depuis` (whole seconds since 1970, UTC).
struct Attente {
  std::uint64_t depuis = 0;
};

// {"depuis":<n>}, compact.
std::string en_json(const Attente& attente);

// `connexion.json` in the data folder (created when missing); none without one.
std::optional<std::filesystem::path> chemin_attente(Appli& app);

// Notes a sign-in leaving now, on the application's clock; replaces the file
// whole, so a crash never leaves half a record.
Resultat<void> noter_attente(Appli& app);

}  // namespace vrix::connexion
