// The Finder extension reads what the application left in the shared
// container (session.json, garder.json, bibliotheque.json, deposit records)
// and the service's REST answers; any bytes may be there.
#include <cstdint>
#include <string_view>

#include "base/texte.hpp"
#include "fichiers/extension/bibliotheque.hpp"
#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/element.hpp"
#include "fichiers/extension/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix::extension;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  (void)lire_session(texte);
  (void)gardes_du_document(texte);
  if (auto b = lire_biblio(texte)) {
    for (const auto& a : b->activites) {
      for (const auto& p : a.projets) {
        (void)date(p.modifie);
        // Composition is stable: composing twice changes nothing.
        const auto titre = vrix::texte::composee(p.titre);
        if (vrix::texte::composee(titre) != titre) __builtin_trap();
      }
    }
  }
  if (auto lignes = lignes_de_reponse(texte)) {
    for (const auto& l : *lignes) {
      if (!l.is_object()) __builtin_trap();
    }
  }
  // A record read back is the same record once written again.
  if (auto pose = lire_pose_du_document(texte)) {
    if (auto octets = document_pose(*pose); octets && lire_pose_du_document(*octets) != pose) __builtin_trap();
  }
  const auto id = lire_identifiant(texte);
  if (id.sorte == Sorte::Dossier) {
    if (auto d = lire_dossier_du_site(id.charge); d && (d->projet.empty() || d->dossier.empty())) __builtin_trap();
  }
  (void)iso(texte);
  return 0;
}
