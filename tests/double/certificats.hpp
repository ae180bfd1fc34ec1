#pragma once

// A throw-away certificate authority and one server certificate signed by it,
// made at start so that tests speak TLS as the real service does.
#include <filesystem>
#include <string>
#include <vector>

#include "base/resultat.hpp"

namespace vrix::essai::double_service {

struct Certificats {
  std::filesystem::path ac;          // the authority's certificate (PEM), what clients trust
  std::filesystem::path certificat;  // the server certificate (PEM)
  std::filesystem::path cle;         // the server key (PEM)
  std::string certificat_pem;
  std::string cle_pem;
};

// Writes ac.pem, serveur.pem and serveur-cle.pem into `dossier` (created when
// missing). `noms` may hold wildcards ("*.example.test"); `adresses` are IPs.
Resultat<Certificats> generer_certificats(const std::filesystem::path& dossier,
                                          const std::vector<std::string>& noms,
                                          const std::vector<std::string>& adresses);

}  // namespace vrix::essai::double_service
