// Names come from disks and from the site: any bytes. The cleaned names and
// the joined folders must never leave their parent.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/dates.hpp"
#include "base/texte.hpp"
#include "import/importation.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "dossiers/dossier.hpp"
#include "service/dossier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (!texte::utf8_valide(commun::nom_comparable(texte))) std::abort();
  if (!texte::utf8_valide(commun::sans_accents(texte))) std::abort();
  (void)commun::differe_par_la_casse(texte, "Démo");
  (void)commun::titre_sans_variantes(texte);
  (void)commun::titre_propre(texte);
  (void)commun::classer_erreur(texte);
  (void)ableton::sans_crochets(texte);
  (void)commun::nom_ignore(texte);

  const std::string nom = commun::nettoyer_nom(texte);
  if (nom.empty() || nom == "." || nom == ".." || nom.find('/') != std::string::npos ||
      nom.find('\0') != std::string::npos) {
    std::abort();
  }

  // Site titles and session starts become folder names.
  for (const std::string& n : {dossier::nom_de_dossier(texte), dossier::nom_de_seance(texte, std::nullopt),
                               dossier::nom_de_seance(texte, std::chrono::seconds(-43200))}) {
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos || !texte::utf8_valide(n)) {
      std::abort();
    }
  }
  if (const auto d = date::lire_iso8601(texte)) {
    if (date::secondes_de(date::civile(d->secondes)) != d->secondes) std::abort();
  }

  const std::filesystem::path projet = "/u/VRIX/En cours/Beat";
  const std::filesystem::path chemin{std::string(texte)};
  (void)commun::est_dans(chemin, projet);
  (void)commun::chemin_sous(projet, chemin);
  (void)importation::extension(chemin);
  for (const auto& relatif : dossier::chemins_relatifs({chemin}, projet)) {
    if (auto joint = dossier::sous_le_projet(projet, relatif)) {
      const auto c = commun::composantes(*joint);
      const auto p = commun::composantes(projet);
      if (c.size() < p.size() || !std::equal(p.begin(), p.end(), c.begin())) std::abort();
      for (const auto& x : c) {
        if (x == "..") std::abort();
      }
    }
  }
  return 0;
}
