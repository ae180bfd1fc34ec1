// Update manifests, minisign signatures and keys come from the network and
// from the build settings. Input: any text, read as each of the three.
#include <cstdint>
#include <string_view>

#include "app/majeur.hpp"
#include "service/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto m = vrix::maj::lire_manifeste(texte)) {
    // What the reader took, it took whole: a version that parses and a signature that reads.
    if (!vrix::configuration::VersionSemantique::lire(m->version)) __builtin_trap();
    if (!vrix::minisign::lire_signature(m->signature)) __builtin_trap();
    if (!m->adresse.starts_with("https://")) __builtin_trap();
  }
  auto cle = vrix::minisign::lire_cle(texte);
  auto signature = vrix::minisign::lire_signature(texte);
  if (cle && signature) (void)vrix::minisign::verifier(*cle, *signature, texte);
  return 0;
}
