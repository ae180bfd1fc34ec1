#pragma once

// The reference for the download benchmarks: every address signed as the site
// signs it, fetched by one curl process from a config file.
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/double/double_service.hpp"

namespace vrix::banc {

// `fichiers`: (storage path, where it goes). `options` come after curl's own
// (say "--parallel"). Answers the command line; the config is written at `config`.
inline std::vector<std::string> curl_en_lot(const essai::double_service::DoubleService& d,
                                            const std::filesystem::path& config,
                                            const std::vector<std::pair<std::string, std::filesystem::path>>& fichiers,
                                            const std::vector<std::string>& options = {}) {
  {
    std::ofstream f(config);
    for (const auto& [chemin, sortie] : fichiers) {
      f << "url = \"" << d.adresse_signee("GET", chemin) << "\"\n";
      f << "output = \"" << sortie.string() << "\"\n";
    }
  }
  std::vector<std::string> a = {"curl", "-sS", "-f"};
  a.insert(a.end(), options.begin(), options.end());
  a.insert(a.end(), {"--create-dirs", "--cacert", d.ac().string()});
  for (const auto& v : d.connexions_curl()) {
    a.push_back("--connect-to");
    a.push_back(v);
  }
  a.push_back("-K");
  a.push_back(config.string());
  return a;
}

}  // namespace vrix::banc
