// The mirror's state files, the studio settings and its list of attached
// duplicates, the done ledger's lines, the disk-versus-site record and the
// montée reports kept for the service are read from disk: each input goes to
// the six readers, and a state, a settings record or a line read is written
// back and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "activites/studio_freres.hpp"
#include "miroir/canari.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/rapport_montee.hpp"
#include "service/studio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto etat = vrix::miroir::analyser_etat(texte)) {
    auto ecrit = vrix::miroir::serialiser_etat(*etat);
    if (ecrit && vrix::miroir::analyser_etat(*ecrit) != etat) std::abort();
  }
  if (auto config = vrix::studio::analyser_config(texte)) {
    if (vrix::studio::analyser_config(vrix::studio::texte_config(*config)) != config) std::abort();
  }
  (void)vrix::studio::lire_freres(texte);
  if (auto fait = vrix::miroir::lire_ligne_de_fait(texte)) {
    if (vrix::miroir::lire_ligne_de_fait(vrix::miroir::ligne_de_fait(*fait)) != fait) std::abort();
  }
  if (auto bilan = vrix::canari::analyser_bilan(texte)) (void)vrix::canari::phrase(*bilan);
  if (auto ligne = vrix::etat_montee::lire_ligne(texte)) {
    if (vrix::etat_montee::lire_ligne(vrix::etat_montee::en_json(*ligne).dump()) != ligne) std::abort();
    (void)vrix::etat_montee::element_rapport(*ligne);
  }
  return 0;
}
