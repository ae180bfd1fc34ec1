/*
 * Follows files dropped in the Finder from the deposit folder to their place on disk. Descriptions
 * are read into poses, a pose and the index of its children are placed at a destination or merged
 * into an existing project, and the outcome is kept in a map of records written to remis.json.
 * Placing moves the content, records the deposit, then leaves no description behind; a failure
 * must leave the deposit as it was, so these tests look at the destination, the deposit folder and
 * the map together. Time comes from the test clock, which makes the recorded seconds exact.
 */
#include "import/depose.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "envois/depot.hpp"
#include "miroir/descente.hpp"
#include "plateforme/essai/renommages_essai.hpp"
#include "service/commun.hpp"
#include "tests/appli_essai.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/enfant.hpp"

namespace vrix::depose {
namespace {

using namespace std::chrono_literals;

const std::string U1 = "0A1B2C3D-0000-4000-8000-000000000001";
const std::string U2 = "0A1B2C3D-0000-4000-8000-000000000002";
const std::string U3 = "0A1B2C3D-0000-4000-8000-000000000003";
const std::string U4 = "0A1B2C3D-0000-4000-8000-000000000004";
const std::string HORODATAGE = "2024-03-05 14h07";

// Identifiers in poses, indexes and records carry the "n:" prefix, while files in the deposit
// folder are named by the bare UUID. Tests therefore use the UUID for paths and this form for
// keys.
std::string n(const std::string& uuid) { return "n:" + uuid; }

// The values go in unescaped, so callers must pass names without quotes or backslashes. The
// doubled braces are literal ones for fmt, and the bool prints as true or false, which is the JSON
// type the parser requires.
std::string json_de(const Pose& p) {
  return fmt::format(R"({{"parent":"{}","nom":"{}","dossier":{}}})", p.parent, p.nom, p.dossier);
}

// Gives a test a deposit folder inside the sandbox, with helpers that fill it the way the
// extension does and look at what is left. Deposits are made first, then joined by hand into an
// Enfants index, since deposer writes files but links no parent to its children.
class DepotsDuFinder : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    depot = racine / "conteneur/depot/org";
    fs::create_directories(depot);
  }
  // A deposit as the extension leaves it: its content (for a file), then its description.
  PoseLue deposer(const std::string& uuid, const std::string& parent, const std::string& nom,
                  std::optional<std::string> contenu) {
    // Having no content is what makes a folder: nullopt writes the description alone and sets
    // dossier, while an empty string would still be a file of zero bytes.
    if (contenu) ecrire(depot / uuid, *contenu);
    ecrire(depot / (uuid + ".json"), json_de({parent, nom, !contenu}));
    return {n(uuid), parent, nom, !contenu};
  }
  // A project already on this computer that holds a take of the same name.
  fs::path projet_avec_une_prise() {
    const fs::path projet = racine / "Morceau";
    ecrire(projet / "take.wav", "ancienne prise");
    return projet;
  }
  bool description(const std::string& uuid) const { return fs::exists(depot / (uuid + ".json")); }
  // Whole seconds of the test clock, the unit of quand in the records. It moves when a test moves
  // it, so a value taken after placing can be compared for equality.
  std::uint64_t maintenant() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
  }

  fs::path depot;
};

TEST(AnalyserPose, TroisClesDeLeurType) {
  struct Cas {
    std::string texte;
    std::optional<Pose> pose;
  };
  // Key order, spacing and unknown keys do not matter. A missing key, a value of another type, a
  // repeated key, an array or anything after the object makes the whole description unreadable;
  // nothing is converted, so neither 0 nor "false" stands for false.
  const std::vector<Cas> cas = {
      {R"({"parent":"r:A","nom":"x.wav","dossier":false})", Pose{"r:A", "x.wav", false}},
      {R"({ "dossier" : true, "nom" : "D", "parent" : "n:1", "autre" : [1] })", Pose{"n:1", "D", true}},
      {R"({"parent":"r:A","nom":"x.wav"})", std::nullopt},
      {R"({"parent":"r:A","nom":"x.wav","dossier":"false"})", std::nullopt},
      {R"({"parent":"r:A","nom":"x.wav","dossier":0})", std::nullopt},
      {R"({"parent":1,"nom":"x.wav","dossier":false})", std::nullopt},
      {R"({"parent":"r:A","nom":"x.wav","dossier":false,"nom":"y.wav"})", std::nullopt},
      {R"(["r:A","x.wav",false])", std::nullopt},
      {R"({"parent":"r:A","nom":"x.wav","dossier":false} {})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(analyser_pose(c.texte), c.pose) << c.texte;
}

TEST_F(DepotsDuFinder, LirePosesNePrendQueLesDescriptionsNommeesParUnUuid) {
  const std::string valide = json_de({"r:A", "x.wav", false});
  const std::string minuscule = "0a1b2c3d-0000-4000-8000-0000000000ff";
  struct Cas {
    std::string nom;
    std::string texte;
    bool lu;
  };
  // Each refused name carries a valid description, so the name alone explains the refusal: the
  // stem must be a UUID, in upper or lower case, and the ending exactly ".json". The last four
  // rows turn this round, with a good name and a text that does not parse as a pose.
  const std::vector<Cas> cas = {
      {std::string(NOM_REMIS), valide, false},
      {".json", valide, false},
      {"..json", valide, false},
      {"...json", valide, false},
      {"ZZZZZZZZ-0000-4000-8000-000000000001.json", valide, false},
      {U1 + ".JSON", valide, false},
      {U1 + ".json.ecriture.1.2", valide, false},
      {U1, valide, false},
      {U1 + ".json", valide, true},
      {minuscule + ".json", json_de({"n:" + U1, "D", true}), true},
      {U2 + ".json", R"({"parent":"r:A","nom":"x.wav"})", false},
      {U3 + ".json", R"({"parent":"r:A","nom":"x.wav","dossier":"true"})", false},
      {U4 + ".json", R"({"parent":"r:A","nom":"x.wav","dossier":true,"dossier":false})", false},
      {"0A1B2C3D-0000-4000-8000-000000000005.json", "{pas du json", false},
  };
  for (const auto& c : cas) ecrire(depot / c.nom, c.texte);
  // A folder whose name passes the filter must be passed over as well, without spoiling the
  // reading of the others.
  fs::create_directories(depot / "0A1B2C3D-0000-4000-8000-000000000006.json");

  const auto lus = lire_poses(*app, depot);
  std::vector<std::string> ids;
  for (const auto& [id, p] : lus.poses) ids.push_back(id);
  // The identifiers keep the case of the file name and come out in byte order, where "A" sorts
  // before "a".
  EXPECT_EQ(ids, (std::vector<std::string>{n(U1), n(minuscule)}));
  EXPECT_EQ(lus.poses.at(n(U1)), (PoseLue{n(U1), "r:A", "x.wav", false}));
  EXPECT_EQ(lus.poses.at(n(minuscule)), (PoseLue{n(minuscule), n(U1), "D", true}));
  // The dates cover the same two deposits as the poses; refused files leave no date behind.
  EXPECT_EQ(lus.dates.size(), 2u);
  EXPECT_TRUE(lire_poses(*app, racine / "absent").poses.empty());
}

// The description's own time: a link's, not its target's.
TEST_F(DepotsDuFinder, LaDateEstCelleDeLaDescriptionSansSuivreLesLiens) {
  ecrire(depot / (U1 + ".json"), json_de({"r:A", "a.wav", false}));
  ecrire(racine / "ailleurs.json", json_de({"r:A", "b.wav", false}));
  fs::create_symlink(racine / "ailleurs.json", depot / (U2 + ".json"));
  // Sets access and modification times alike. ASSERT_EQ returns from the enclosing function
  // without a value, so this lambda has to return void, and a failure inside it does not stop the
  // test itself.
  const auto dater = [](const fs::path& p, std::int64_t s, int drapeaux) {
    const struct timespec t[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, drapeaux), 0);
  };
  // Three different times tell the files apart: 1,600,000,000 for U2 would mean the link had been
  // followed to its target, 1,650,000,000 that the link itself was asked. AT_SYMLINK_NOFOLLOW is
  // needed to stamp the link rather than ailleurs.json a second time.
  dater(depot / (U1 + ".json"), 1'700'000'000, 0);
  dater(racine / "ailleurs.json", 1'600'000'000, 0);
  dater(depot / (U2 + ".json"), 1'650'000'000, AT_SYMLINK_NOFOLLOW);
  const auto lus = lire_poses(*app, depot);
  ASSERT_EQ(lus.dates.size(), 2u);
  EXPECT_EQ(lus.dates.at(n(U1)), std::chrono::system_clock::time_point(1'700'000'000s));
  EXPECT_EQ(lus.dates.at(n(U2)), std::chrono::system_clock::time_point(1'650'000'000s));
  // The content, unlike the date, is read through the link.
  EXPECT_EQ(lus.poses.at(n(U2)).nom, "b.wav");
}

TEST(DossierOrdinaire, UnProjetOuUnDossierDeFichiers) {
  const PoseLue f{"n:F", "r:A", "Morceau", true};
  const auto d = [](std::string id, std::string parent, std::string nom) {
    return PoseLue{std::move(id), std::move(parent), std::move(nom), true};
  };
  const auto fichier = [](std::string id, std::string parent, std::string nom) {
    return PoseLue{std::move(id), std::move(parent), std::move(nom), false};
  };
  struct Cas {
    std::string quoi;
    Enfants enfants;
    bool ordinaire;
  };
  // The folder stops being ordinary when a set is its own: directly among its children, or at any
  // depth under Backup while no other subfolder holds one. With "Projet A" beside Backup, the
  // folder merely contains projects and stays ordinary. The extension matches in any case, and
  // "._M.als" is not a set. The last row lists a folder under itself, so the walk must end on a
  // cycle.
  const std::vector<Cas> cas = {
      {"aucun enfant nulle part", {}, true},
      {"sans enfant", {{"n:X", {fichier("n:1", "n:X", "a.als")}}}, true},
      {"un set parmi les enfants directs", {{"n:F", {fichier("n:1", "n:F", "a.wav"), fichier("n:2", "n:F", "M.ALS")}}},
       false},
      {"un set ignoré seulement", {{"n:F", {fichier("n:1", "n:F", "._M.als")}}}, true},
      {"des fichiers sans sous-dossier", {{"n:F", {fichier("n:1", "n:F", "a.wav")}}}, true},
      {"le seul set dans Backup",
       {{"n:F", {fichier("n:1", "n:F", "a.wav"), d("n:B", "n:F", "Backup")}},
        {"n:B", {fichier("n:2", "n:B", "M [2024].als")}}},
       false},
      {"un set plus bas sous Backup",
       {{"n:F", {d("n:B", "n:F", "Backup")}}, {"n:B", {d("n:S", "n:B", "Vieux")}}, {"n:S", {fichier("n:2", "n:S", "M.als")}}},
       false},
      {"un sous-dossier qui tient un set",
       {{"n:F", {d("n:P", "n:F", "Projet A")}}, {"n:P", {fichier("n:2", "n:P", "A.als")}}},
       true},
      {"un set sous Backup et un projet à côté",
       {{"n:F", {d("n:P", "n:F", "Projet A"), d("n:B", "n:F", "backup")}},
        {"n:B", {fichier("n:3", "n:B", "M.als")}},
        {"n:P", {fichier("n:2", "n:P", "A.als")}}},
       true},
      {"aucun set", {{"n:F", {d("n:P", "n:F", "Sons")}}, {"n:P", {fichier("n:2", "n:P", "a.wav")}}}, true},
      {"un dossier listé sous lui-même", {{"n:F", {d("n:P", "n:F", "P")}}, {"n:P", {d("n:P", "n:P", "P")}}}, true},
  };
  for (const auto& c : cas) EXPECT_EQ(dossier_ordinaire(f, c.enfants), c.ordinaire) << c.quoi;
  // A file is not an ordinary folder, even with no children and a set's name.
  EXPECT_FALSE(dossier_ordinaire({"n:G", "r:A", "M.als", false}, {}));
}

// A taken destination fails and leaves both deposit files; so does a file
// written there between the check and the move, which keeps its bytes.
TEST_F(DepotsDuFinder, UneDestinationPriseEchoueEtLeDepotReste) {
  // Each pass has its own destination, because the first leaves a file at "Avant/x.wav" that would
  // spoil the second. Both must end in the same error text, whichever step noticed the file.
  for (const bool pendant : {false, true}) {
    const auto pose = deposer(U1, "r:A", "x.wav", "déposé");
    const fs::path dest = racine / (pendant ? "Pendant/x.wav" : "Avant/x.wav");
    plateforme::essai::RenommagesEssai renommages;
    if (pendant) {
      // The test on the target keeps the hook to the move into dest. Writing there at that moment
      // means the earlier check found the place free, so the move itself has to refuse to
      // overwrite.
      renommages.avant([&](const fs::path&, const fs::path& vers) {
        if (vers == dest) ecrire(dest, "déjà là");
      });
    } else {
      ecrire(dest, "déjà là");
    }
    MapRemis remis;
    const auto r = poser(*app, depot, pose, dest, {}, remis);
    EXPECT_EQ(r, Resultat<void>(Erreur(fmt::format("« {} » existe déjà", dest.string())))) << pendant;
    EXPECT_EQ(lire(dest), "déjà là");
    EXPECT_EQ(lire(depot / U1), "déposé");
    EXPECT_TRUE(description(U1));
    EXPECT_TRUE(remis.empty());
  }
}

TEST_F(DepotsDuFinder, UnContenuDejaPartiEstNoteEtSaDescriptionEffacee) {
  const auto pose = deposer(U1, "r:A", "x.wav", std::nullopt);
  // The deposit was written without content, which described it as a folder; rebuilding the pose
  // as a file gives a file whose bytes are missing from the deposit. Placing it succeeds, creates
  // nothing at the destination, and still records it and removes its description, so it does not
  // come back at the next reading.
  const PoseLue fichier{pose.id, pose.parent, pose.nom, false};
  const fs::path dest = racine / "Bib/x.wav";
  MapRemis remis;
  ASSERT_TRUE(poser(*app, depot, fichier, dest, {}, remis));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(description(U1));
  EXPECT_EQ(remis, (MapRemis{{n(U1), {dest.string(), std::nullopt, maintenant()}}}));
}

// A folder and what was dropped inside it, under local names that never
// leave it; the project already recorded for the folder survives.
TEST_F(DepotsDuFinder, UnArbrePoseSousDesNomsLocaux) {
  const auto f = deposer(U1, "r:A", "Dossier", std::nullopt);
  const auto a = deposer(U2, n(U1), "a.wav", "a");
  // Both this name and "b/c.wav" hold a slash. Joined to the destination as they are, the first
  // would climb out of it and the second would add a level.
  const auto x = deposer(U3, n(U1), "../x", std::nullopt);
  const auto b = deposer(U4, n(U3), "b/c.wav", "b");
  const Enfants enfants = {{n(U1), {a, x}}, {n(U3), {b}}};
  const fs::path dest = racine / "Bib/Dossier";
  // The path and time of this old record are replaced and its project "p1" is kept; the clock then
  // moves 5 seconds so that the new quand must come from the placing.
  MapRemis remis{{n(U1), {"/ancien", "p1", 1}}};
  horloge->avancer(5s);
  ASSERT_TRUE(poser(*app, depot, f, dest, enfants, remis));

  // Each name is made local by itself before it is joined to its parent's path, so a child's path
  // builds on the local name of its folder.
  const fs::path sous_x = dest / descente::nom_local("../x");
  const fs::path fichier_b = sous_x / descente::nom_local("b/c.wav");
  EXPECT_TRUE(commun::commence_par(fichier_b, dest));
  EXPECT_EQ(lire(dest / "a.wav"), "a");
  EXPECT_EQ(lire(fichier_b), "b");
  const auto t = maintenant();
  EXPECT_EQ(remis, (MapRemis{{n(U1), {dest.string(), "p1", t}},
                             {n(U2), {(dest / "a.wav").string(), std::nullopt, t}},
                             {n(U3), {sous_x.string(), std::nullopt, t}},
                             {n(U4), {fichier_b.string(), std::nullopt, t}}}));
  for (const auto& u : {U1, U2, U3, U4}) EXPECT_FALSE(description(u)) << u;
  EXPECT_FALSE(fs::exists(depot / U2));
}

// The first child that fails stops the walk: what was placed stays recorded,
// the rest and the folder itself stay deposited.
TEST_F(DepotsDuFinder, LePremierEnfantEnEchecArreteTout) {
  const auto f = deposer(U1, "r:A", "Dossier", std::nullopt);
  const auto a = deposer(U2, n(U1), "a.wav", "a");
  const auto pris = deposer(U3, n(U1), "pris.wav", "p");
  const auto c = deposer(U4, n(U1), "c.wav", "c");
  const fs::path dest = racine / "Bib/Dossier";
  // This also makes the destination folder exist beforehand. An existing folder is no error when a
  // folder is placed; the taken name of a child is.
  ecrire(dest / "pris.wav", "là");
  MapRemis remis;
  const auto r = poser(*app, depot, f, dest, {{n(U1), {a, pris, c}}}, remis);
  // The child's error comes back unchanged, naming the child's path and not the folder's.
  EXPECT_EQ(r, Resultat<void>(Erreur(fmt::format("« {} » existe déjà", (dest / "pris.wav").string()))));
  // The children go in index order: a.wav is placed, pris.wav fails, c.wav is not tried. The
  // folder itself is recorded after its children, so it is missing here and its description stays.
  EXPECT_EQ(std::vector<std::string>{n(U2)}, [&] {
    std::vector<std::string> ids;
    for (const auto& [id, e] : remis) ids.push_back(id);
    return ids;
  }());
  EXPECT_FALSE(description(U2));
  for (const auto& u : {U1, U3, U4}) EXPECT_TRUE(description(u)) << u;
  EXPECT_EQ(lire(depot / U4), "c");
}

// The two texts of a folder that cannot be made: with its path for the
// folder itself, the system's text alone for a file's parent.
TEST_F(DepotsDuFinder, LesDossiersQuiNeSeCreentPas) {
  // With a plain file standing where the parent folder should be, creating anything under Bib
  // fails with "not a directory", whose text is asked of the system so that the test does not
  // depend on its wording.
  ecrire(racine / "Bib", "un fichier");
  const auto dossier = deposer(U1, "r:A", "D", std::nullopt);
  const auto fichier = deposer(U2, "r:A", "x.wav", "x");
  const std::string texte = std::make_error_code(std::errc::not_a_directory).message();
  MapRemis remis;
  EXPECT_EQ(poser(*app, depot, dossier, racine / "Bib/D", {}, remis),
            Resultat<void>(Erreur(fmt::format("« {} » : {}", (racine / "Bib/D").string(), texte))));
  EXPECT_EQ(poser(*app, depot, fichier, racine / "Bib/Sous/x.wav", {}, remis), Resultat<void>(Erreur(texte)));
  EXPECT_TRUE(remis.empty());
  EXPECT_TRUE(description(U1));
  EXPECT_TRUE(description(U2));
}

TEST(NomDeDepot, LesNomsMarques) {
  // The mark goes before the last extension: "kick.final.wav" keeps ".wav" at the end. A leading
  // dot, an ending with a space such as ".b c" and a final dot do not count as extensions, so
  // there the mark is added after the whole name.
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"take.wav", "take (dépôt 2024-03-05 14h07).wav"},
      {"notes", "notes (dépôt 2024-03-05 14h07)"},
      {".hidden", ".hidden (dépôt 2024-03-05 14h07)"},
      {"a.b c", "a.b c (dépôt 2024-03-05 14h07)"},
      {"archive.", "archive. (dépôt 2024-03-05 14h07)"},
      {"kick.final.wav", "kick.final (dépôt 2024-03-05 14h07).wav"},
  };
  for (const auto& [nom, marque] : cas) EXPECT_EQ(nom_de_depot(nom, HORODATAGE), marque) << nom;
}

// Into a project: a different file of a taken name keeps a marked name; the
// project recorded before is forgotten.
TEST_F(DepotsDuFinder, DansUnProjetUnNomPrisDonneUnNomMarque) {
  const auto f = deposer(U1, "r:A", "Morceau", std::nullopt);
  const auto take = deposer(U2, n(U1), "take.wav", "nouvelle prise");
  const auto neuf = deposer(U3, n(U1), "neuf.wav", "neuf");
  const fs::path projet = projet_avec_une_prise();
  MapRemis remis{{n(U1), {"/ancien", "p1", 1}}};
  const auto r = poser_dans_projet(*app, depot, f, projet, {{n(U1), {take, neuf}}}, remis, HORODATAGE);
  // The count is of files kept: take.wav under its marked name and neuf.wav under its own. The
  // folder adds nothing.
  ASSERT_EQ(r, Resultat<std::uint64_t>(2u));
  EXPECT_EQ(lire(projet / "take.wav"), "ancienne prise");
  EXPECT_EQ(lire(projet / "take (dépôt 2024-03-05 14h07).wav"), "nouvelle prise");
  EXPECT_EQ(lire(projet / "neuf.wav"), "neuf");
  EXPECT_EQ(remis.at(n(U1)), (Remis{projet.string(), std::nullopt, maintenant()}));
  // Recorded under the destination it was given, not the marked one.
  EXPECT_EQ(remis.at(n(U2)).chemin, (projet / "take.wav").string());
}

TEST_F(DepotsDuFinder, DansUnProjetUnNomMarqueDejaPrisEchoue) {
  const auto take = deposer(U2, "r:A", "take.wav", "nouvelle prise");
  const fs::path projet = projet_avec_une_prise();
  const fs::path marque = projet / "take (dépôt 2024-03-05 14h07).wav";
  ecrire(marque, "une autre");
  MapRemis remis;
  // Here the pose is a lone file, so the destination is its full path in the project and not the
  // project folder. take.wav is taken by other content, and so is the marked name; no third name
  // is tried, and the error gives the marked path.
  const auto r = poser_dans_projet(*app, depot, take, projet / "take.wav", {}, remis, HORODATAGE);
  EXPECT_EQ(r, Resultat<std::uint64_t>(Erreur(fmt::format("« {} » existe déjà", marque.string()))));
  EXPECT_EQ(lire(marque), "une autre");
  EXPECT_EQ(lire(depot / U2), "nouvelle prise");
  EXPECT_TRUE(description(U2));
}

// The Trash of GLib reads the sandbox's home once per process: the placing
// runs in a child. Identical content, or content already beside under
// another name, goes to the Trash and counts nothing.
TEST_F(DepotsDuFinder, DansUnProjetLeMemeContenuVaALaCorbeille) {
  const auto f = deposer(U1, "r:A", "Morceau", std::nullopt);
  const auto pareil = deposer(U2, n(U1), "pareil.wav", "même");
  const auto a_cote = deposer(U3, n(U1), "a cote.wav", "copie");
  const fs::path projet = racine / "Morceau";
  // Two ways to be a duplicate: pareil.wav equals the file of its own name, while "a cote.wav"
  // differs from its namesake but equals Copie.wav beside it.
  ecrire(projet / "pareil.wav", "même");
  ecrire(projet / "a cote.wav", "autre");
  ecrire(projet / "Copie.wav", "copie");
  const std::string issue = essai::texte_d_un_enfant([&] {
    MapRemis remis;
    const auto r = poser_dans_projet(*app, depot, f, projet, {{n(U1), {pareil, a_cote}}}, remis, HORODATAGE);
    if (!r) return r.error();
    return fmt::format("{} {}", *r, remis.size());
  });
  // No file was kept, yet three deposits are recorded: the folder and both duplicates. The map
  // lives in the child process, so its size has to come back as text.
  EXPECT_EQ(issue, "0 3");
  EXPECT_FALSE(fs::exists(depot / U2));
  EXPECT_FALSE(fs::exists(depot / U3));
  for (const auto& u : {U1, U2, U3}) EXPECT_FALSE(description(u)) << u;
  EXPECT_EQ(lire(projet / "pareil.wav"), "même");
  EXPECT_EQ(lire(projet / "a cote.wav"), "autre");
  // The files reach the Trash under their deposit names, the bare UUIDs. They are sorted because
  // the notes may come in another order.
  std::vector<std::string> jetes;
  for (const auto& [nom, chemin] : essai::notes_de_corbeille(maison / ".local/share/Trash")) jetes.push_back(nom);
  std::ranges::sort(jetes);
  EXPECT_EQ(jetes, (std::vector<std::string>{U2, U3}));
}

TEST_F(DepotsDuFinder, MemeContenuACote) {
  const fs::path projet = racine / "Morceau";
  ecrire(depot / U1, "contenu");
  ecrire(projet / "take.wav", "contenu");
  // The same seven bytes in length as "contenu", so equal size is not enough to count as the same
  // content.
  ecrire(projet / "autre.wav", "autre!!");
  fs::create_directories(projet / "dossier");
  const auto empreinte = vrix::depot::empreinte_fichier(*app, depot / U1);
  ASSERT_TRUE(empreinte);
  // The destination itself never counts, however it is written.
  EXPECT_FALSE(meme_contenu_a_cote(*app, depot / U1, *empreinte, projet / "take.wav"));
  EXPECT_FALSE(meme_contenu_a_cote(*app, depot / U1, *empreinte, projet / "./take.wav"));
  // A link under another name does count, since the content compared is that of its target.
  fs::create_symlink(projet / "take.wav", projet / "lien.wav");
  EXPECT_TRUE(meme_contenu_a_cote(*app, depot / U1, *empreinte, projet / "take.wav"));
  // A missing deposit file or a missing folder answers false instead of failing.
  EXPECT_FALSE(meme_contenu_a_cote(*app, depot / "absent", *empreinte, projet / "take.wav"));
  EXPECT_FALSE(meme_contenu_a_cote(*app, depot / U1, *empreinte, racine / "absent/take.wav"));
}

TEST_F(DepotsDuFinder, EcrireRemisGardeSeptJoursEnCompact) {
  const std::uint64_t t = maintenant();
  // The limit is strict: a record one second younger than GARDE_REMIS stays, one of exactly that
  // age goes. The accented path is written as plain UTF-8, not escaped.
  MapRemis remis{{"n:A", {"/Bib/é", std::nullopt, t - GARDE_REMIS + 1}},
                 {"n:B", {"/Bib/b", "p", t}},
                 {"n:C", {"/Bib/c", "p", t - GARDE_REMIS}},
                 {"n:D", {"/Bib/d", std::nullopt, 0}}};
  ecrire_remis(*app, depot, remis);
  EXPECT_EQ(lire(depot / "remis.json"),
            fmt::format(R"({{"n:A":{{"chemin":"/Bib/é","projet":null,"quand":{}}},)"
                        R"("n:B":{{"chemin":"/Bib/b","projet":"p","quand":{}}}}})",
                        t - GARDE_REMIS + 1, t));
  // The old records leave the caller's map too, not just the file.
  EXPECT_EQ(remis.size(), 2u);

  // An empty map is still written, as "{}", so it replaces the earlier records. The listing then
  // shows that no temporary file stays beside remis.json.
  MapRemis vide;
  ecrire_remis(*app, depot, vide);
  EXPECT_EQ(lire(depot / "remis.json"), "{}");
  std::vector<fs::path> restes;
  for (const auto& e : fs::directory_iterator(depot)) restes.push_back(e.path().filename());
  EXPECT_EQ(restes, std::vector<fs::path>{"remis.json"});
}

// A clock below seven days since 1970: the limit is 0, only `quand` 0 goes.
TEST_F(DepotsDuFinder, EcrireRemisAvantSeptJours) {
  // Leaves the clock at 1000 seconds, less than the time records are kept. Subtracting that in
  // unsigned arithmetic would wrap to a huge limit and drop both records; with the limit held at
  // 0, quand 1 is above it and stays.
  horloge->reculer_date(horloge->maintenant().time_since_epoch() - 1000s);
  ASSERT_EQ(maintenant(), 1000u);
  MapRemis remis{{"n:A", {"/a", std::nullopt, 0}}, {"n:B", {"/b", std::nullopt, 1}}};
  ecrire_remis(*app, depot, remis);
  EXPECT_EQ(lire(depot / "remis.json"), R"({"n:B":{"chemin":"/b","projet":null,"quand":1}})");
}

TEST_F(DepotsDuFinder, EcrireRemisQuiEchoueNeDitRien) {
  // A folder holding the file's name makes the write fail. The caller gets no error, and the map
  // is pruned all the same, from two records to one.
  fs::create_directories(depot / "remis.json");
  MapRemis remis{{"n:A", {"/a", std::nullopt, 0}}, {"n:B", {"/b", std::nullopt, maintenant()}}};
  ecrire_remis(*app, depot, remis);
  EXPECT_TRUE(fs::is_directory(depot / "remis.json"));
  EXPECT_EQ(remis.size(), 1u);
}

// The site folders of a place: one leading "En cours" or "Sortis" dropped
// (after the client for a studio), compared exactly.
TEST(DossiersDuSiteDUnePlace, UneRubriqueDeTeteTombe) {
  using V = std::vector<std::string>;
  struct Cas {
    V place;
    bool studio;
    V attendu;
  };
  // At most one name falls: {"En cours", "Sortis"} gives {"Sortis"}. For a studio the first name
  // is the client and is kept whatever it says, so {"Nina", "Sortis", "Album"} gives {"Nina",
  // "Album"} while {"En cours", "Nina"} stays whole. Further down the place, or in another case,
  // the same words are ordinary folder names.
  const std::vector<Cas> cas = {
      {{}, false, {}},
      {{"En cours"}, false, {}},
      {{"Sortis"}, false, {}},
      {{"En cours", "Album"}, false, {"Album"}},
      {{"Idées"}, false, {"Idées"}},
      {{"en cours", "Album"}, false, {"en cours", "Album"}},
      {{"En cours", "Sortis"}, false, {"Sortis"}},
      {{"Album", "En cours"}, false, {"Album", "En cours"}},
      {{}, true, {}},
      {{"Nina"}, true, {"Nina"}},
      {{"Nina", "En cours"}, true, {"Nina"}},
      {{"Nina", "Sortis", "Album"}, true, {"Nina", "Album"}},
      {{"Nina", "Album", "En cours"}, true, {"Nina", "Album", "En cours"}},
      {{"En cours", "Nina"}, true, {"En cours", "Nina"}},
  };
  for (const auto& c : cas) EXPECT_EQ(dossiers_du_site(c.place, c.studio), c.attendu) << c.place.size() << c.studio;
}

// Depth first through the index; only ".als" files whose content is there.
TEST_F(DepotsDuFinder, LesSetsDUnDepotEnProfondeurDAbord) {
  const auto haut = deposer(U1, "r:A", "Projet", std::nullopt);
  const auto sous = deposer(U2, haut.id, "Backup", std::nullopt);
  const auto vieux = deposer(U3, sous.id, "vieux.ALS", "12345");
  const auto neuf = deposer(U4, haut.id, "neuf.als", "123");
  // Described but with no content in the deposit folder, so it must be left out; kick.wav is the
  // opposite, present but not a set.
  const PoseLue parti{n("0A1B2C3D-0000-4000-8000-000000000005"), haut.id, "parti.als", false};
  const PoseLue son{n("0A1B2C3D-0000-4000-8000-000000000006"), haut.id, "kick.wav", false};
  ecrire(depot / "0A1B2C3D-0000-4000-8000-000000000006", "boum");
  // The index also lists the top folder under the file vieux.ALS. Children of a file are not to be
  // walked, or the search would go round again.
  const Enfants enfants = {{haut.id, {sous, parti, son, neuf}}, {sous.id, {vieux}}, {vieux.id, {haut}}};
  using P = std::pair<fs::path, std::uint64_t>;
  // Backup comes first among the children, so its set precedes neuf.als. Each pair holds the path
  // in the deposit folder and the size in bytes: "12345" gives 5, "123" gives 3.
  EXPECT_EQ(sets_du_depot(depot, haut, enfants), (std::vector<P>{{depot / U3, 5}, {depot / U4, 3}}));
  // Starting from a file, the answer is that file alone.
  EXPECT_EQ(sets_du_depot(depot, neuf, enfants), (std::vector<P>{{depot / U4, 3}}));
}

}  // namespace
}  // namespace vrix::depose
