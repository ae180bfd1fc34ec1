/*
 * Checks the name given to a throwaway mixdown, using real folders built for each case. The
 * fixture creates a project with chosen entries, and the function lists it along with its
 * "Exports" to find the number to continue. A table covers the numbering rules and the names that
 * are kept, then separate tests cover unreadable folders and names shaped like paths. Folders
 * without rights are read from a child process without privileges.
 */
#include "import/nom_d_export.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::rendu {
namespace {

namespace fs = std::filesystem;

class NomDExport : public essai::BacASable {
 protected:
  // A fresh project folder holding `dedans`, with `exports` in its "Exports".
  fs::path projet(const std::string& nom, std::initializer_list<const char*> dedans,
                  std::initializer_list<const char*> exports = {}) {
    // The counter gives each project a parent of its own, so many can be called "Song" without
    // sharing entries, while the last part of the path stays the title.
    const fs::path dossier = racine / "projets" / std::to_string(++compte_) / nom;
    fs::create_directories(dossier);
    for (const char* n : dedans) ecrire(dossier / n, "");
    for (const char* n : exports) ecrire(dossier / "Exports" / n, "");
    return dossier;
  }

  int compte_ = 0;
};

using O = std::optional<std::string>;

TEST_F(NomDExport, LaNumerotationDuProjet) {
  // An `attendu` of none means that the mixdown keeps its name.
  struct Cas {
    const char* nom;
    fs::path projet;
    const char* mixage;
    O attendu;
  };
  // The project's own entries are read before those of "Exports", which decides ties: "Demo v3" is
  // met first, "Titre v3" replaces it, and the answer is "Titre v4". A name ending in " map"
  // counts as 1, but only while there is no candidate, so "Song map" gives "Song map2". Leading
  // zeros are lost in the conversion: "v0003" is read as 3 and gives "v4". Five digits exceed the
  // limit of four, so "v12345" is skipped and "v2" leads to "v3".
  const Cas cas[] = {
      {"sans nom numéroté", projet("Song", {"Song.als"}), "Song (1).wav", "Song map.wav"},
      {"un map sans chiffres", projet("Song", {}, {"Song map.wav"}), "Song (1).wav", "Song map2.wav"},
      {"le plus grand numéro, quel que soit le suffixe", projet("Song", {}, {"Song map 3.aif", "Song v7.wav"}),
       "Song 2024-03-01.aif", "Song v8.aif"},
      {"une autre base l'emporte", projet("Song", {"Demo_v12.wav"}, {"Song map 3.wav"}), "Mix [2].flac",
       "Demo_v13.flac"},
      {"zéros en tête", projet("Song", {"Song v0003.wav"}), "copie.mp3", "Song v4.mp3"},
      {"cinq chiffres ignorés", projet("Song", {"Song v12345.wav", "Song v2.wav"}), "Song 12h30.wav", "Song v3.wav"},
      {"l'extension du mixage telle qu'écrite", projet("Song", {}), "Bounce 2024-03-01.WAV", "Song map.WAV"},
      {"à égalité le dernier rencontré", projet("Song", {"Demo v3.wav"}, {"Titre v3.wav"}), "x (1).wav",
       "Titre v4.wav"},
      {"un map après un numéro ne compte pas", projet("Song", {"Song v2.wav"}, {"Autre map.wav"}), "x (1).wav",
       "Song v3.wav"},
      {"un numéro égal passe devant un map", projet("Song", {"Autre map.wav"}, {"Song v1.wav"}), "x (1).wav",
       "Song v2.wav"},
      {"map avec blanc, casse de la base gardée", projet("Song", {"SONG MAP 4.wav"}), "x (1).aiff",
       "SONG map 5.aiff"},
      {"map collé au numéro", projet("Song", {"Song map9.wav"}), "x (1).wav", "Song map10.wav"},
      {"blancs rognés", projet("Song", {" Song v9 .wav"}), "x (1).wav", "Song v10.wav"},
      {"le suffixe seul n'a pas de base", projet("Song", {"_v2.wav"}), "x (1).wav", "Sans titre_v3.wav"},
      {"un titre avec deux-points", projet("Face A: B", {}), "export essai.wav", "Face A- B map.wav"},
      {"une base avec deux-points", projet("Song", {"Live: v2.wav"}), "x (1).wav", "Live- v3.wav"},
      {"titre sans décoration", projet("Song ✅", {}), "x (1).wav", "Song map.wav"},
      // Names kept.
      {"rien de jetable", projet("Song", {"Song v2.wav"}), "Final.wav", std::nullopt},
      {"m4a n'est pas un mixage", projet("Song", {}), "Mix (2).m4a", std::nullopt},
      {"mov n'est pas un mixage", projet("Song", {}), "Mix (2).mov", std::nullopt},
      {"sans extension", projet("Song", {}), "Mix (2)", std::nullopt},
      {"extension vide", projet("Song", {}), "Mix (2).", std::nullopt},
      {"seulement un point en tête", projet("Song", {}), ".wav", std::nullopt},
      {"le nom d'un dossier", projet("Song", {}), "..", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_d_export(c.mixage, c.projet), c.attendu) << c.nom;
  EXPECT_EQ(nom_d_export(std::nullopt, projet("Song", {})), std::nullopt);
  // Folders are names too.
  const fs::path avec_dossier = projet("Song", {"Song v2.wav"});
  // Entries are taken by name whatever their type: the folder's 9 beats the file's 2, hence 10.
  fs::create_directories(avec_dossier / "Exports" / "Song v9");
  EXPECT_EQ(nom_d_export("x (1).wav", avec_dossier), O("Song v10.wav"));
}

TEST_F(NomDExport, UnDossierExportsIllisibleNAjouteRien) {
  // A file where the folder should be.
  const fs::path fichier = projet("Song", {"Song map.wav", "Exports"});
  // Listing a regular file fails and adds nothing. The entry "Exports" itself has no suffix or
  // number, so "Song map" counts as 1 and gives 2.
  EXPECT_EQ(nom_d_export("x (1).wav", fichier), O("Song map2.wav"));
  // A folder the user may not list, met as a user without privileges.
  const fs::path ferme = projet("Song", {"Song map.wav"}, {"Song v7.wav"});
  // The child runs as another user, who needs the execute right on the root to reach the project
  // below it.
  fs::permissions(racine, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(ferme / "Exports", fs::perms::none);
  // "aucun" stands for an empty answer, so the child can hand back plain text in either case.
  const std::string vu = essai::texte_d_un_enfant([&] { return nom_d_export("x (1).wav", ferme).value_or("aucun"); },
                                                  {.sans_privileges = true});
  fs::permissions(ferme / "Exports", fs::perms::owner_all);
  // Had "Song v7" been read, the answer would be "Song v8.wav".
  EXPECT_EQ(vu, "Song map2.wav");
  // The whole project unreadable: the title alone.
  fs::permissions(ferme, fs::perms::none);
  // Neither listing works now, but the title comes from the path itself and needs no reading.
  const std::string seul = essai::texte_d_un_enfant([&] { return nom_d_export("x (1).wav", ferme).value_or("aucun"); },
                                                    {.sans_privileges = true});
  fs::permissions(ferme, fs::perms::owner_all);
  EXPECT_EQ(seul, "Song map.wav");
}

TEST_F(NomDExport, LaReponseResteUnNom) {
  // ".." as the project: no title; a path as the mixdown: only its name counts.
  const fs::path haut = projet("Song", {});
  EXPECT_EQ(nom_d_export("x (1).wav", haut / ".."), O("Sans titre map.wav"));
  // Only the extension of the mixdown's name enters the answer; the rest comes from the project.
  EXPECT_EQ(nom_d_export("../../etc/x (1).wav", haut), O("Song map.wav"));
  // Existing names that would climb out give a plain name too.
  const fs::path hostile = projet("Song", {".. v3.wav", "..map.wav"});
  // ".. v3" gives the number 3 and the base "..", which cleaning turns into "Sans titre". "..map"
  // lacks the blank before "map" and has no digits, so it is no candidate.
  const auto nom = nom_d_export("x (1).wav", hostile);
  // Stops the test here if there is no name, since the next lines dereference it.
  ASSERT_TRUE(nom);
  EXPECT_EQ(nom->find('/'), std::string::npos);
  EXPECT_EQ(*nom, "Sans titre v4.wav");
}

}  // namespace
}  // namespace vrix::rendu
