#include "service/balayage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::importation {
namespace {

using Trouve = std::pair<std::string, std::optional<std::string>>;

class Balayage : public essai::BacASable {
 protected:
  // Each path is a file holding a few bytes; one ending in "/" is an empty folder.
  void planter(const fs::path& base, const std::vector<std::string>& chemins) {
    for (const auto& c : chemins) {
      if (c.ends_with('/')) {
        fs::create_directories(base / c);
        continue;
      }
      fs::create_directories((base / c).parent_path());
      ecrire(base / c, "son");
    }
  }

  // The found folders as paths below `base` ("" for the root itself).
  static std::vector<Trouve> relatifs(const fs::path& base, const std::vector<DossierProjet>& trouves) {
    std::vector<Trouve> r;
    for (const auto& t : trouves) {
      r.emplace_back(t.chemin == base ? "" : t.chemin.lexically_relative(base).string(), t.artiste);
    }
    return r;
  }
};

TEST_F(Balayage, LesDossiersDeProjetEtLeursArtistes) {
  struct Cas {
    std::string nom;
    std::vector<std::string> fichiers;
    std::vector<Trouve> attendus;
  };
  const std::string nfd = "Artiste\xcc\x81s";  // "Artistés" with its accent as a combining mark
  const std::vector<Cas> cas = {
      {"la racine sonore seule", {"a.wav", "Exports/b.wav", "2023-11-04/c.wav"}, {{"", std::nullopt}}},
      {"des sous-dossiers de chanson", {"Chanson/Exports/a.wav", "Chanson/2023-11-04/b.wav"}, {{"Chanson", std::nullopt}}},
      {"un sous-dossier qui n'est pas d'une chanson en fait un artiste",
       {"Chanson/Exports/a.wav", "Chanson/2023-11-04/b.wav", "Chanson/Idées/c.wav"},
       {{"Chanson/2023-11-04", "Chanson"}, {"Chanson/Exports", "Chanson"}, {"Chanson/Idées", "Chanson"}}},
      {"un set et les échantillons qu'il possède", {"Chanson/Chanson.als", "Chanson/Samples/kick.wav"},
       {{"Chanson", std::nullopt}}},
      {"un paquet de session", {"Chanson/Mix.logicx/Alternatives/000/ProjectData"}, {{"Chanson", std::nullopt}}},
      {"une session à côté de sous-dossiers sonores qui ne sont pas de chanson",
       {"Nina/Mix.logicx/x", "Nina/Chanson/a.wav"}, {{"Nina/Chanson", "Nina"}}},
      {"un dossier vide ou sans son n'est rien", {"Vide/", "Notes/texte.txt"}, {}},
      {"Artistes entre la racine et l'artiste", {"Artistes/Nina/Chanson A/a.wav", "Chanson B/b.wav"},
       {{"Artistes/Nina/Chanson A", "Nina"}, {"Chanson B", std::nullopt}}},
      {"Artistes ne nomme personne", {"Artistes/Chanson/a.wav"}, {{"Artistes/Chanson", std::nullopt}}},
      {"ARTISTES non plus", {"ARTISTES/Chanson/a.wav"}, {{"ARTISTES/Chanson", std::nullopt}}},
      {"ni Artistés décomposé", {nfd + "/Chanson/a.wav"}, {{nfd + "/Chanson", std::nullopt}}},
      // The comparison key keeps a precomposed accent: this one is a name.
      {"Artistés précomposé est un nom", {"Artistés/Chanson/a.wav"}, {{"Artistés/Chanson", "Artistés"}}},
      {"Artistes transmet l'artiste d'au-dessus", {"Label/Artistes/Chanson/a.wav"},
       {{"Label/Artistes/Chanson", "Label"}}},
      {"un son à la profondeur 7 n'est jamais lu", {"d1/d2/d3/d4/d5/d6/d7/a.wav"}, {}},
      {"un son à la profondeur 6 fait un projet", {"d1/d2/d3/d4/d5/d6/a.wav"}, {{"d1/d2/d3/d4/d5/d6", "d5"}}},
      {"les fichiers cachés et les extensions voisines ne sont pas des sons",
       {"Chanson/.kick.wav", "Chanson/kick.wave", "Autre/KICK.WAV"}, {{"Autre", std::nullopt}}},
  };
  for (const auto& c : cas) {
    const fs::path base = racine / "cas" / c.nom;
    planter(base, c.fichiers);
    EXPECT_EQ(relatifs(base, scanner(base)), c.attendus) << c.nom;
  }
}

TEST_F(Balayage, LesEntreesDUnDossier) {
  const fs::path d = racine / "d";
  planter(d, {"b.wav", "KICK.WAV", "a.flac", ".kick.wav", "kick.wave", "notes.txt", ".DS_Store", "Chanson.als",
              "samples/x.wav", "Autre/", "Mix.logicx/a", "Mix.logicx/b/c", "Backup/", "Session.ptx", "audio files/y"});
  ecrire(d / "Mix.logicx" / "b" / "c", "12345");
  // A link is followed when classifying: to a folder, an ordinary sub-folder.
  fs::create_directory_symlink(d / "Autre", d / "Lien");
  fs::create_symlink(d / "a.flac", d / "lien.wav");
  const Entrees e = entrees(d);
  EXPECT_EQ(e.sons, (std::vector<fs::path>{d / "KICK.WAV", d / "a.flac", d / "b.wav", d / "lien.wav"}));
  EXPECT_EQ(e.sous_dossiers, (std::vector<fs::path>{d / "Autre", d / "Lien"}));
  EXPECT_EQ(e.sessions, (std::vector<Session>{{d / "Backup", 0}, {d / "Mix.logicx", 8}, {d / "audio files", 3},
                                              {d / "samples", 3}}));

  // No set or session file beside them: ordinary folders.
  const fs::path seul = racine / "seul";
  planter(seul, {"Samples/x.wav", "Audio Files/y.wav"});
  EXPECT_EQ(entrees(seul).sous_dossiers, (std::vector<fs::path>{seul / "Audio Files", seul / "Samples"}));
  EXPECT_TRUE(entrees(seul).sessions.empty());

  const Entrees absent = entrees(racine / "absent");
  EXPECT_TRUE(absent.sons.empty() && absent.sous_dossiers.empty() && absent.sessions.empty());
}

TEST_F(Balayage, TailleDUnDossierSansSuivreLesLiens) {
  const fs::path p = racine / "Mix.logicx";
  planter(p, {"a", "b/c/d/e/f/g/h/i/j"});
  ecrire(racine / "gros", std::string(1000, 'x'));
  fs::create_symlink(racine / "gros", p / "lien");
  fs::create_directory_symlink(racine, p / "boucle");
  EXPECT_EQ(taille_dossier(p), 6u);
  EXPECT_EQ(taille_dossier(racine / "absent"), 0u);
}

TEST_F(Balayage, ContientDesFichiersSaufAuDelaDeLaBorneEtDansLesSessions) {
  planter(racine, {"p/d1/d2/a.wav", "s/Mix.logicx/a.wav", "s/Chanson.als", "s/Samples/b.wav"});
  EXPECT_TRUE(contient_des_fichiers(racine / "p", 0));
  EXPECT_TRUE(contient_des_fichiers(racine / "p", 4));   // the sound at 6
  EXPECT_FALSE(contient_des_fichiers(racine / "p", 5));  // the sound at 7
  EXPECT_FALSE(contient_des_fichiers(racine / "p" / "d1" / "d2", 7));
  EXPECT_FALSE(contient_des_fichiers(racine / "s", 0));
}

TEST_F(Balayage, ListageDUnProjet) {
  const fs::path p = racine / "Chanson";
  planter(p, {"b.wav", "B.wav", "notes.txt", "Chanson.als", "Samples/k.wav", "Z.logicx/x", "Sub/c.wav",
              "Sub/Deep/d.wav", "A\\B/e.wav", "1/2/3/4/5/6/six.wav", "1/2/3/4/5/6/7/sept.wav"});
  std::vector<FichierListe> fichiers;
  std::vector<Session> sessions;
  lister_fichiers(p, p, 0, fichiers, sessions);
  EXPECT_EQ(fichiers, (std::vector<FichierListe>{{p / "B.wav", std::nullopt},
                                                 {p / "b.wav", std::nullopt},
                                                 {p / "1/2/3/4/5/6/six.wav", "1/2/3/4/5/6"},
                                                 {p / "A\\B/e.wav", "A/B"},
                                                 {p / "Sub/c.wav", "Sub"},
                                                 {p / "Sub/Deep/d.wav", "Sub/Deep"}}));
  EXPECT_EQ(sessions, (std::vector<Session>{{p / "Samples", 3}, {p / "Z.logicx", 3}}));

  // A project found 6 levels down is still listed 6 levels below itself.
  const fs::path profond = racine / "r";
  planter(profond, {"d1/d2/d3/d4/d5/Chanson/x.wav", "d1/d2/d3/d4/d5/Chanson/1/2/3/4/5/6/y.wav",
                    "d1/d2/d3/d4/d5/Chanson/1/2/3/4/5/6/7/z.wav"});
  const auto trouves = scanner(profond);
  ASSERT_EQ(trouves.size(), 1u);
  fichiers.clear();
  sessions.clear();
  lister_fichiers(trouves[0].chemin, trouves[0].chemin, 0, fichiers, sessions);
  ASSERT_EQ(fichiers.size(), 2u);
  EXPECT_EQ(fichiers[1].sous_dossier, "1/2/3/4/5/6");

  // Outside the project, no sub-folder text.
  fichiers.clear();
  lister_fichiers(p, racine / "r" / "d1" / "d2" / "d3" / "d4" / "d5" / "Chanson", 0, fichiers, sessions);
  EXPECT_EQ(fichiers.front().sous_dossier, std::nullopt);
}

TEST_F(Balayage, UnLienQuiRevientSurSonParentSArreteALaBorne) {
  planter(racine, {"A/", "B/x.wav"});
  fs::create_directory_symlink("..", racine / "A" / "retour");
  // Each turn of the loop the bound lets through finds B again, under the link's name.
  EXPECT_EQ(relatifs(racine, scanner(racine)), (std::vector<Trouve>{{"A/retour/A/retour/B", "retour"},
                                                                    {"A/retour/B", "retour"},
                                                                    {"B", std::nullopt}}));
  std::vector<FichierListe> fichiers;
  std::vector<Session> sessions;
  lister_fichiers(racine / "A", racine / "A", 0, fichiers, sessions);
  EXPECT_EQ(fichiers.size(), 3u);
  EXPECT_EQ(fichiers.front().sous_dossier, "retour/A/retour/A/retour/B");
  EXPECT_EQ(fichiers.back().sous_dossier, "retour/B");
}

TEST_F(Balayage, UnDossierIlliblePourLUtilisateurNaRien) {
  planter(racine, {"Chanson/a.wav", "Chanson/Exports/b.wav"});
  fs::permissions(racine, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(racine / "Chanson", fs::perms::owner_all);
  const int code = essai::dans_un_enfant(
      [&] {
        const Entrees e = entrees(racine / "Chanson");
        if (!e.sons.empty() || !e.sous_dossiers.empty() || !e.sessions.empty()) return 1;
        if (!scanner(racine).empty()) return 2;
        if (contient_des_fichiers(racine, 0)) return 3;
        return ::access((racine / "Chanson").c_str(), R_OK) == 0 ? 4 : 0;
      },
      {.sans_privileges = true});
  EXPECT_EQ(code, 0);
}

TEST_F(Balayage, NomsDeSousProjet) {
  const std::vector<std::pair<std::string, bool>> cas = {
      {"Exports", true},          {"BOUNCED FILES", true},   {"Brouillons", true},     {"v3", true},
      {"v4", false},              {"Idées", false},          {"", false},              {"2024-05-12", true},
      {"240512_1", true},         {"12345", false},          {"2024-05-12 mix", false}, {"20240512éééé", true},
      {"20240512ééééé", false},   {"１２３４５６", false},   {"Mixes ", false},
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(nom_de_sous_projet(nom), attendu) << nom;
}

}  // namespace
}  // namespace vrix::importation
