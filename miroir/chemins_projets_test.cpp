/*
 * Checks how site names and project places become local folder names, and how a walk splits a
 * followed folder into project files and other entries. The first tests call functions on fixed
 * values and need no files. Those built on ParcoursProjets lay out a tree under r, may write a
 * registry, turn it into a ContexteParcours and pass that to fichiers_des_projets. The registry
 * has to be written before contexte() runs, because the context is computed from it at that
 * moment. Both returned lists are compared in order, so the order of the walk is checked too.
 */
#include "miroir/chemins_projets.hpp"

#include <gtest/gtest.h>

#include "miroir/descente.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::miroir {
namespace {

// The cases with a zero byte give an explicit length, since a plain literal would stop there:
// three bytes a, NUL, b come out as "ab". Only exact "." and ".." are refused after trimming, so
// "..." passes unchanged.
TEST(NomLocal, Table) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"a/b", "a:b"},       {"  x  ", "x"},          {"", "sans nom"},      {"   ", "sans nom"},
      {".", "sans nom"},    {"..", "sans nom"},      {" .. ", "sans nom"},  {std::string("a\0b", 3), "ab"},
      {"Démo:1", "Démo:1"}, {"\u00a0Été\u3000", "Été"}, {"a\\b", "a\\b"}, {"/", ":"},
      {std::string("\0", 1), "sans nom"}, {"...", "..."},
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(descente::nom_local(nom), attendu) << nom;
}

TEST(DossiersDuProjet, SortiEnCoursEtNomsSautes) {
  rangement::ProjetDuSite p{"Titre", {"Albums", "En Cours", "Été"}, std::nullopt, true};
  EXPECT_EQ(dossiers_du_projet(p), (std::vector<std::string>{"Sortis", "Albums", "Été"}));
  p.sorti = false;
  EXPECT_EQ(dossiers_du_projet(p), (std::vector<std::string>{"En cours", "Albums", "Été"}));
  // SORTIS is dropped although sorti is now false: both status names are skipped in any case,
  // whichever one heads the path.
  p.dossiers = {"SORTIS", "a/b", "  "};
  EXPECT_EQ(dossiers_du_projet(p), (std::vector<std::string>{"En cours", "a:b", "sans nom"}));
}

// A project with a known parent goes inside the parent's folder: "piste" takes the parent's
// status, folders and title, and its own "Ailleurs" and sorti count for nothing.
TEST(CheminDuProjet, DansSonParentQuandLArbreLeConnait) {
  rangement::ArbreDuSite arbre = {
      {"disque", {"Mon / Disque", {"Albums"}, std::nullopt, true}},
      {"piste", {"Piste", {"Ailleurs"}, std::string("disque"), false}},
      {"orphelin", {"Seul", {"Démos"}, std::string("absent"), false}},
  };
  EXPECT_EQ(chemin_du_projet(arbre, "piste"), (std::vector<std::string>{"Sortis", "Albums", "Mon : Disque"}));
  // The parent id is not in the tree, so the project falls back on its own status and folders.
  EXPECT_EQ(chemin_du_projet(arbre, "orphelin"), (std::vector<std::string>{"En cours", "Démos"}));
  EXPECT_EQ(chemin_du_projet(arbre, "disque"), (std::vector<std::string>{"Sortis", "Albums"}));
  EXPECT_FALSE(chemin_du_projet(arbre, "inconnu"));
}

TEST(NomsDeDossiers, TechniquesNormalisesComposants) {
  for (const char* d : {"/p/Audio Files", "/p/SAMPLES", "Freeze Files", "/p/backup", "Ableton Project Info"}) {
    EXPECT_TRUE(est_dossier_technique(d)) << d;
  }
  // The whole last component must match, so "Samples 2" is an ordinary folder.
  for (const char* d : {"/p/Samples 2", "/p/Beat", "/", ""}) EXPECT_FALSE(est_dossier_technique(d)) << d;
  EXPECT_EQ(nom_normalise("  Cœur d'Été \t"), "coeur d ete");
  EXPECT_EQ(nom_normalise("Électro"), nom_normalise("ELECTRO"));
  EXPECT_EQ(nom_normalise("\u00a0BEAT\n"), "beat");
  // Accents typed as separate combining marks vanish like composed ones, which lets a registered
  // path match a disk name in the other Unicode form.
  EXPECT_EQ(composants("/Users/a/En Cours/E\u0301te\u0301"),
            (std::vector<std::string>{"/", "users", "a", "en cours", "ete"}));
  EXPECT_EQ(composants("./a/../B"), (std::vector<std::string>{".", "a", "..", "b"}));
  EXPECT_TRUE(composants("").empty());
}

TEST(ProjetContenant, LePlusProfond) {
  const std::map<std::string, std::string> projets = {{"/r/A", "p1"}, {"/r/A/B", "p2"}, {"/r/Été", "p3"}};
  using R = std::optional<std::pair<fs::path, std::string>>;
  EXPECT_EQ(projet_contenant(projets, "/r/A/B/c.wav"), (R{{"/r/A/B", "p2"}}));
  // Paths are compared by component, not by characters: "Bc.wav" begins with "B" but is not inside
  // /r/A/B, so the shallower /r/A answers.
  EXPECT_EQ(projet_contenant(projets, "/r/A/Bc.wav"), (R{{"/r/A", "p1"}}));
  EXPECT_EQ(projet_contenant(projets, "/r/A"), (R{{"/r/A", "p1"}}));
  // The comparison uses normalised names, while the folder returned keeps its registered spelling.
  EXPECT_EQ(projet_contenant(projets, "/r/ete/x.wav"), (R{{"/r/Été", "p3"}}));
  EXPECT_EQ(projet_contenant(projets, "/r"), R{});
  EXPECT_TRUE(est_sous("/r/A/x", "/r/A"));
  EXPECT_TRUE(est_sous("/r/A", "/r/A/"));
  EXPECT_FALSE(est_sous("/r/AB", "/r/A"));
}

class ParcoursProjets : public essai::RegistreEssai {
 protected:
  void SetUp() override {
    RegistreEssai::SetUp();
    r = racine / "Musique";
  }
  void fichier(const fs::path& relatif, std::string_view contenu = "son") { ecrire(r / relatif, contenu); }
  // Writes a whole new registry, so a second call replaces the projects of the first.
  void enregistrer(const std::map<std::string, std::string>& projets) {
    registre::Registre reg;
    reg.projets = projets;
    ecrire(dossier_json(), registre::serialiser(reg));
  }
  ContexteParcours contexte() {
    ContexteParcours c;
    pendant_que_l_horloge_avance([&] { c = projets_sous_racine(*app, r); });
    return c;
  }
  fs::path r;
};

// p3 lies outside r and p4 is r itself; neither gives a key. An ancestor is a folder strictly
// between r and a project, so the empty key of r is absent.
TEST_F(ParcoursProjets, ProjetsSousRacineClesEtAncetres) {
  enregistrer({{(r / "En cours/Projet").string(), "p1"}, {(r / "Sortis/Albums/Disque").string(), "p2"},
               {(racine / "Ailleurs/X").string(), "p3"}, {r.string(), "p4"}});
  auto c = contexte();
  EXPECT_EQ(c.projets, (std::set<Cle>{{"en cours", "projet"}, {"sortis", "albums", "disque"}}));
  EXPECT_EQ(c.ancetres, (std::set<Cle>{{"en cours"}, {"sortis"}, {"sortis", "albums"}}));
}

// Registered folders take precedence over session files: Albums.als does not make Albums a
// project, because Albums holds the registered Disque, and Piste stays a subfolder of Disque
// despite its own session. The .DS_Store files and the empty vide.wav appear in neither list.
TEST_F(ParcoursProjets, ArbreReel) {
  const std::string ete_nfd = "E\u0301te\u0301";
  fichier("lone.txt");
  fichier(".DS_Store");
  fichier("En cours/.DS_Store");
  fichier("En cours/note.txt");
  fichier("En cours/Beat/Beat.als");
  fichier("En cours/Beat/kick.wav", "kick!");
  fichier("En cours/Beat/vide.wav", "");
  fichier("En cours/Beat/.DS_Store");
  fichier("En cours/Beat/Samples/s1.wav");
  fichier("En cours/" + ete_nfd + "/x.wav");
  fichier("Sortis/Albums/Albums.als");
  fichier("Sortis/Albums/Disque/d.wav");
  fichier("Sortis/Albums/Disque/Piste/Piste.als");
  fichier("Sortis/Albums/Disque/Piste/p.wav");
  fichier("Sortis/Backup/x.als");
  // Both links point back to r, so following either would make the walk go round in circles. The
  // one outside a project is listed among the other entries, the one inside Beat is left out.
  fs::create_directory_symlink(r, r / "lien");
  fs::create_directory_symlink(r, r / "En cours/Beat/boucle");
  fs::last_write_time(r / "En cours/Beat/kick.wav", fs::file_time_type::clock::from_sys(
                                                          std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  nuage->marquer(r / "En cours/Beat/kick.wav");
  // Registered in composed form, named on the disk in decomposed form.
  enregistrer({{(r / "En cours/Été").string(), "p1"}, {(r / "Sortis/Albums/Disque").string(), "p2"}});

  auto [fichiers, autres] = fichiers_des_projets(*app, r, contexte());
  std::vector<std::string> chemins;
  for (const auto& f : fichiers) chemins.push_back(fs::path(f.chemin).lexically_relative(r).string());
  EXPECT_EQ(chemins, (std::vector<std::string>{"En cours/Beat/Beat.als", "En cours/Beat/Samples/s1.wav",
                                                "En cours/Beat/kick.wav", "En cours/" + ete_nfd + "/x.wav",
                                                "Sortis/Albums/Disque/Piste/Piste.als",
                                                "Sortis/Albums/Disque/Piste/p.wav", "Sortis/Albums/Disque/d.wav"}));
  std::vector<std::string> reste;
  for (const auto& a : autres) reste.push_back(a.lexically_relative(r).string());
  EXPECT_EQ(reste, (std::vector<std::string>{"En cours/note.txt", "Sortis/Albums/Albums.als", "Sortis/Backup/x.als",
                                             "lien", "lone.txt"}));

  // An assertion that stops the test, since the checks below index up to fichiers[4].
  ASSERT_EQ(fichiers.size(), 7u);
  EXPECT_EQ(fichiers[2], (FichierLocal{r / "En cours/Beat/kick.wav", "En cours", "Beat", {}, "kick.wav", "piste", 5,
                                       1700000000, true}));
  EXPECT_EQ(fichiers[0].nature, "session");
  EXPECT_FALSE(fichiers[0].sans_donnees);
  EXPECT_EQ(fichiers[1].sous_dossiers, (std::vector<std::string>{"Samples"}));
  EXPECT_EQ(fichiers[3].nom_du_projet, ete_nfd);
  EXPECT_EQ(fichiers[4].place, "Sortis/Albums");
  EXPECT_EQ(fichiers[4].nom_du_projet, "Disque");
  EXPECT_EQ(fichiers[4].sous_dossiers, (std::vector<std::string>{"Piste"}));
}

// With an empty context, a folder directly holding a session is a project, except a technical
// folder such as Backup or a folder placed directly under the root, such as Racine. Inside Beat,
// Backup is just a subfolder and its session belongs to Beat.
TEST_F(ParcoursProjets, SansRegistreLeSetSeulFaitLeProjet) {
  fichier("En cours/Beat/Beat.als");
  fichier("En cours/Beat/Backup/Beat [2025-03-07 14h05].als");
  fichier("En cours/Backup/Vieux.als");
  fichier("En cours/Idées/Brouillon/b.wav");
  fichier("Beat.als");
  fichier("Racine/Racine.als");
  auto [fichiers, autres] = fichiers_des_projets(*app, r, {});
  std::vector<std::string> chemins;
  for (const auto& f : fichiers) chemins.push_back(fs::path(f.chemin).lexically_relative(r).string());
  EXPECT_EQ(chemins, (std::vector<std::string>{"En cours/Beat/Backup/Beat [2025-03-07 14h05].als",
                                                "En cours/Beat/Beat.als"}));
  std::vector<std::string> reste;
  for (const auto& a : autres) reste.push_back(a.lexically_relative(r).string());
  EXPECT_EQ(reste, (std::vector<std::string>{"Beat.als", "En cours/Backup/Vieux.als", "En cours/Idées/Brouillon/b.wav",
                                             "Racine/Racine.als"}));
  // A root that does not exist gives two empty lists rather than an error.
  EXPECT_EQ(fichiers_des_projets(*app, racine / "absent", {}), (decltype(fichiers_des_projets(*app, r, {})){}));
}

}  // namespace
}  // namespace vrix::miroir
