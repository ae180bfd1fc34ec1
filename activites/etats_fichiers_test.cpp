#include "activites/etats_fichiers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vrix::activite {
namespace {

TEST(FichierAMonter, SelonLEtatEtLeFichierDuSite) {
  struct Cas {
    EtatFichier etat;
    bool chemin;
    bool fichier;
    std::optional<FichierAMonter> attendu;
  };
  const FichierAMonter neuf{"/p/Voix.wav", "Voix.wav", std::nullopt};
  const FichierAMonter version{"/p/Voix.wav", "Voix.wav", "f1"};
  const std::vector<Cas> cas = {
      {EtatFichier::a_envoyer, true, false, neuf},
      // A new file even when the line names a site file.
      {EtatFichier::a_envoyer, true, true, neuf},
      {EtatFichier::a_envoyer, false, false, std::nullopt},
      {EtatFichier::modifie, true, true, version},
      {EtatFichier::modifie, true, false, std::nullopt},
      {EtatFichier::conflit, true, true, version},
      {EtatFichier::conflit, true, false, std::nullopt},
      {EtatFichier::conflit, false, true, std::nullopt},
      {EtatFichier::suivi, true, true, std::nullopt},
      {EtatFichier::envoye, true, true, std::nullopt},
      {EtatFichier::a_recevoir, true, true, std::nullopt},
      {EtatFichier::a_recevoir, false, true, std::nullopt},
      {EtatFichier::hors_site, true, true, std::nullopt},
  };
  for (const auto& k : cas) {
    LigneFichier l{.nom = "Voix.wav", .taille = 12, .etat = k.etat};
    if (k.chemin) l.chemin = "/p/Voix.wav";
    if (k.fichier) l.fichier = "f1";
    const auto r = fichier_a_monter(l);
    ASSERT_EQ(r.has_value(), k.attendu.has_value()) << static_cast<int>(k.etat) << k.chemin << k.fichier;
    if (r) {
      EXPECT_EQ(r->chemin, k.attendu->chemin);
      EXPECT_EQ(r->nom, k.attendu->nom);
      EXPECT_EQ(r->fichier, k.attendu->fichier);
    }
  }
}

}  // namespace
}  // namespace vrix::activite
