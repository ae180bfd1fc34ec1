#pragma once

// The locations mounted with FUSE: a program of its own links this.
#include <filesystem>
#include <memory>

#include "plateforme/linux/fournisseur/montages.hpp"
#include "plateforme/linux/fournisseur/replique.hpp"

namespace vrix::plateforme::fournisseur {

// `appareil` is the FUSE device, checked before each mount so that its
// absence reads plainly.
std::shared_ptr<Montages> montages_fuse(Journal journal, std::filesystem::path appareil = "/dev/fuse");

}  // namespace vrix::plateforme::fournisseur
