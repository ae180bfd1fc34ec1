#pragma once

// Opening a project: the upload of its files, which the opening reaches
// through a function installed at start-up.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::ouvrir {

// The upload of a project's files lives with the mirror, above this folder:
// `app/` installs it at start-up.
using MonteurDeProjet =
    std::function<asio::awaitable<std::uint64_t>(Appli&, std::string, std::filesystem::path,
                                                  std::vector<std::filesystem::path>)>;
void installer_monteur(Appli& app, MonteurDeProjet monteur);
// How many of `fichiers` are on the site afterwards; 0 before the installation.
asio::awaitable<std::uint64_t> faire_monter(Appli& app, std::string projet, std::filesystem::path dossier,
                                            std::vector<std::filesystem::path> fichiers);

}  // namespace vrix::ouvrir
