// The mirror's state files, the studio settings, the done ledger's lines and
// the disk-versus-site record are read from disk: each input goes to the four
// readers, and a state read is written back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "miroir/canari.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "service/studio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto etat = vrix::miroir::analyser_etat(texte)) {
    auto ecrit = vrix::miroir::serialiser_etat(*etat);
    if (ecrit && vrix::miroir::analyser_etat(*ecrit) != etat) std::abort();
  }
  (void)vrix::studio::analyser_config(texte);
  if (auto fait = vrix::miroir::lire_ligne_de_fait(texte)) {
    if (vrix::miroir::lire_ligne_de_fait(vrix::miroir::ligne_de_fait(*fait)) != fait) std::abort();
  }
  if (auto bilan = vrix::canari::analyser_bilan(texte)) (void)vrix::canari::phrase(*bilan);
  return 0;
}
