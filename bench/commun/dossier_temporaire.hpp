#pragma once

// A folder of the bench's own under /tmp, removed with what it holds, and a
// bare application to measure with.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "noyau/appli.hpp"

namespace vrix::banc {

struct DossierTemporaire {
  std::filesystem::path chemin;
  explicit DossierTemporaire(std::string_view nom) {
    std::string modele = "/tmp/vrix-banc-" + std::string(nom) + "-XXXXXX";
    if (::mkdtemp(modele.data()) == nullptr) throw std::runtime_error("mkdtemp");
    chemin = modele;
  }
  DossierTemporaire(const DossierTemporaire&) = delete;
  DossierTemporaire& operator=(const DossierTemporaire&) = delete;
  ~DossierTemporaire() {
    std::error_code e;
    std::filesystem::remove_all(chemin, e);
  }
};

inline std::unique_ptr<Appli> nouvelle_appli() {
  Appli::Options o;
  o.reglages = Reglages::de_construction();
  o.fils = 2;
  o.fils_bloquants = 1;
  return std::make_unique<Appli>(std::move(o));
}

}  // namespace vrix::banc
