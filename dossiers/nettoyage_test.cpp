#include "dossiers/nettoyage.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/bac_a_sable.hpp"

namespace vrix::bibliotheque {
namespace {

TEST(NomDExportDate, SeulLaDateEcriteEnEntier) {
  for (const char* oui : {"_Exports 2024-03-07", "_Exports 0000-00-00"}) EXPECT_TRUE(nom_d_export_date(oui)) << oui;
  for (const char* non : {"_Exports 2024-3-7", "_Exports du jour", "Exports 2024-03-07", "_Exports 2024-03-07 ",
                          "_exports 2024-03-07", "_Exports 2024/03/07", "_Exports 2024-03-0x", "_Exports 20240-3-07",
                          "_Exports ２024-03-07", ""}) {
    EXPECT_FALSE(nom_d_export_date(non)) << non;
  }
}

TEST(ListeEntreCrochets, GuillemetsEtBarresEchappes) {
  EXPECT_EQ(liste_entre_crochets({}), "[]");
  EXPECT_EQ(liste_entre_crochets({"/m/VRIX/Nord/Vieux"}), R"(["/m/VRIX/Nord/Vieux"])");
  EXPECT_EQ(liste_entre_crochets({R"(/a "b")", R"(c\d)"}), R"(["/a \"b\"", "c\\d"])");
}

class FichiersEnPropre : public essai::BacASable {};

// What the library folder, the registry or the site account for is not the
// copy's own; hidden and ignored names are passed over with what they hold.
TEST_F(FichiersEnPropre, CeQuiNEstNulleParAilleurs) {
  const fs::path c = racine / "Copie";
  ecrire(c / "Set.als", "set");                 // known elsewhere (the test says so)
  ecrire(c / "Samples/kick.wav", "kick");       // on the site, same place, other case and accents
  ecrire(c / "Samples/Ide\u0301e.wav", "idee");  // on the site, a combining accent the site lacks
  ecrire(c / "Samples/snare.wav", "snare");     // on the site, but another size
  ecrire(c / "Prises/voix.wav", "voix");        // on the site, in another folder
  ecrire(c / "Nouveau.als", "neuf");            // nowhere: own
  ecrire(c / ".cache/x.wav", "x");              // hidden folder
  ecrire(c / "Ableton Project Info/._y", "y");  // ignored name
  ecrire(c / "._Set.als", "z");
  ecrire(c / ".DS_Store", "");
  const std::vector<descente::FichierSite> site = {
      {.id = "1", .projet = "p", .dossiers = {"SAMPLES"}, .nom = "Kick.wav", .taille = 4},
      {.id = "2", .projet = "p", .dossiers = {"Samples"}, .nom = "snare.wav", .taille = 9},
      {.id = "4", .projet = "p", .dossiers = {"samples"}, .nom = "idee.WAV", .taille = 4},
      {.id = "3", .projet = "p", .dossiers = {}, .nom = "voix.wav", .taille = 4},
  };
  std::set<fs::path> demandes;
  const Connu connu = [&](const fs::path& r, std::uint64_t taille) {
    demandes.insert(r);
    return r == "Set.als" && taille == 3;
  };
  std::vector<fs::path> propres = fichiers_en_propre(c, connu, site);
  std::ranges::sort(propres);
  EXPECT_EQ(propres, (std::vector<fs::path>{"Nouveau.als", "Prises/voix.wav", "Samples/snare.wav"}));
  EXPECT_EQ(demandes, (std::set<fs::path>{"Nouveau.als", "Prises/voix.wav", "Samples/Ide\u0301e.wav", "Samples/kick.wav",
                                          "Samples/snare.wav", "Set.als"}));
}

}  // namespace
}  // namespace vrix::bibliotheque
