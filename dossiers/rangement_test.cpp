/*
 * Checks, on real folders in a sandbox, how folders and files are moved without overwriting, how
 * emptied folders go to the Trash, and how both are undone. A move that succeeds renames on disk,
 * carries the registry keys and the facts along, and adds a line to the gesture log; a refused one
 * must leave all of these as they were. The undo reads that log newest first and then sets it
 * aside under another name. Fakes for renames, running processes and cloud files let a test force
 * a refusal at a chosen moment. Trash moves run in a child process, so their results come back
 * through an exit code and the disk.
 */
#include "dossiers/rangement.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "miroir/faits.hpp"
#include "plateforme/essai/renommages_essai.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/enfant.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::rangement {
namespace {

class Rangement : public essai::RegistreEssai {
 protected:
  void SetUp() override {
    RegistreEssai::SetUp();
    // An edit before the first read is dropped.
    (void)registre::lire(*app);
  }
  void TearDown() override {
    // This list is global and outlives the fixture: the last case of the move test leaves
    // "p-ouvert" in it, which the next test would otherwise inherit.
    ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o.clear(); });
    RegistreEssai::TearDown();
  }

  // Every item under `dossier`: a folder ends with "/", a link gives its
  // target after "->", a file its content.
  static std::map<std::string, std::string> arbre(const fs::path& dossier) {
    // Keys are relative to `dossier`, so a tree can be compared with itself after a move. An
    // absent path gives an empty map, and a lone file gives one entry with an empty key. For a
    // folder that holds just an empty sous/x.wav, the result is "sous/" and "sous/x.wav", both
    // with empty values.
    std::map<std::string, std::string> a;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present.
    if (!fs::exists(fs::symlink_status(dossier, ec))) return a;
    if (!fs::is_directory(fs::symlink_status(dossier))) return {{"", lire(dossier)}};
    for (auto it = fs::recursive_directory_iterator(dossier); it != fs::recursive_directory_iterator(); ++it) {
      const std::string nom = it->path().lexically_relative(dossier).string();
      // Links must be tested first: is_directory follows them, and a link to a folder would be
      // noted as a plain folder, losing its target.
      if (it->is_symlink()) {
        a[nom] = "->" + fs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        a[nom + "/"] = "";
      } else {
        a[nom] = lire(it->path());
      }
    }
    return a;
  }

  fs::path journal_gestes() const { return donnees() / NOM_GESTES; }
  std::string gestes() const { return lire(journal_gestes()); }
  // ligne_de_geste gives the JSON without a line feed; the log ends each gesture with one.
  static std::string ligne(const Geste& g) { return ligne_de_geste(g) + "\n"; }
  std::string k(const fs::path& p) const { return registre::cle_du_chemin(p); }
  // The other fields keep their defaults: the tests follow a record from path to path and need no
  // date or fingerprint for that.
  static registre::Fiche fiche(std::string fichier, std::string projet, std::uint64_t taille) {
    registre::Fiche f;
    f.fichier = std::move(fichier);
    f.projet = std::move(projet);
    f.taille = taille;
    return f;
  }
};

TEST(NomNegligeable, OctetPourOctet) {
  // The match is exact and case-sensitive. The prefix "._" is enough by itself, while "Icon"
  // counts as negligible with exactly one trailing carriage return and nothing after it.
  const std::pair<const char*, bool> cas[] = {
      {".DS_Store", true}, {"._", true},           {"._x.wav", true}, {".localized", true},
      {"Icon\r", true},    {".ds_store", false},   {".DS_Store ", false}, {".", false},
      {"_", false},        {"Icon", false},        {"icon\r", false}, {"Icon\r\n", false},
      {".localized2", false}, {"x._", false},
  };
  for (const auto& [nom, attendu] : cas) EXPECT_EQ(nom_negligeable(nom), attendu) << nom;
}

TEST(Gestes, LesDeuxFormesEtRienDAutre) {
  EXPECT_EQ(ligne_de_geste(Deplacement{"/a/É", "/b"}), R"({"de":"/a/É","vers":"/b"})");
  EXPECT_EQ(ligne_de_geste(Corbeille{"/c"}), R"({"corbeille":"/c"})");
  // A "corbeille" that is not a string is ignored and the de/vers pair is tried instead, but one
  // that is a relative path rejects the whole line, even with a valid pair beside it. Unknown keys
  // do no harm; text after the object does.
  const std::pair<const char*, std::optional<Geste>> cas[] = {
      {R"({"de":"/a","vers":"/b"})", Deplacement{"/a", "/b"}},
      {R"({"vers":"/b","de":"/a","autre":3})", Deplacement{"/a", "/b"}},
      {R"({"corbeille":"/c"})", Corbeille{"/c"}},
      // A Trash line is read as such whatever else it carries.
      {R"({"corbeille":"/c","de":"/a","vers":"/b"})", Corbeille{"/c"}},
      {R"({"corbeille":1,"de":"/a","vers":"/b"})", Deplacement{"/a", "/b"}},
      {R"({"de":"/a"})", std::nullopt},
      {R"({"de":"/a","vers":null})", std::nullopt},
      {R"({"corbeille":["/c"]})", std::nullopt},
      {R"(["/a","/b"])", std::nullopt},
      {R"("corbeille")", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"de":"/a","vers":"/b"} x)", std::nullopt},
      // Never written: a relative path would land wherever the process stands.
      {R"({"de":"a","vers":"/b"})", std::nullopt},
      {R"({"de":"/a","vers":""})", std::nullopt},
      {R"({"corbeille":"c","de":"/a","vers":"/b"})", std::nullopt},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(lire_geste(texte), attendu) << texte;
  // A whole log: newest first, the last line without its line feed included.
  EXPECT_EQ(lire_gestes("{\"corbeille\":\"/1\"}\r\n\n[]\n{\"de\":\"/2\",\"vers\":\"/3\"}\n{\"corbeille\":\"/4\"}"),
            (std::vector<Geste>{Corbeille{"/4"}, Deplacement{"/2", "/3"}, Corbeille{"/1"}}));
  EXPECT_TRUE(lire_gestes("").empty());
}

TEST_F(Rangement, DeplacerSansEcraserSurDeVraisDossiers) {
  const fs::path r = racine / "m";
  struct Cas {
    const char* nom;
    fs::path de;
    fs::path vers;
    std::function<void()> preparer;
    std::optional<std::string> refus;  // none: the move happens
  };
  // A change of letter case alone is a move like another: Song to song passes, and Beat to beat is
  // refused because a separate folder beat is there. The paths are built here, but each tree is
  // made by `preparer` when its turn comes in the loop.
  const std::vector<Cas> cas = {
      {"destination prise", r / "A", r / "B",
       [&] {
         ecrire(r / "A/a.wav", "a");
         ecrire(r / "B/b.wav", "b");
       },
       "« " + (r / "B").string() + " » existe déjà : rien n'est écrasé"},
      // Not a change of letter case: another folder whose name only composes its accent otherwise.
      {"accent décomposé contre composé", r / "De\u0301mo", r / "Démo",
       [&] {
         ecrire(r / "De\u0301mo/d.wav", "decompose");
         ecrire(r / "Démo/d.wav", "compose");
       },
       "« " + (r / "Démo").string() + " » existe déjà : rien n'est écrasé"},
      {"la casse seule, sur un volume qui la garde", r / "Song", r / "song", [&] { ecrire(r / "Song/s.als", "s"); },
       std::nullopt},
      {"la casse seule, l'autre dossier existe", r / "Beat", r / "beat",
       [&] {
         ecrire(r / "Beat/x", "1");
         ecrire(r / "beat/x", "2");
       },
       "« " + (r / "beat").string() + " » existe déjà : rien n'est écrasé"},
      {"parents créés", r / "C", r / "neuf/sous/C", [&] { ecrire(r / "C/c.wav", "c"); }, std::nullopt},
      {"un fichier seul sans données sur ce poste", r / "nuage.wav", r / "rangés/nuage.wav",
       [&] {
         // A lone file without local data may move, whereas a folder that holds such a file, in
         // the next case, is refused as a whole.
         ecrire(r / "nuage.wav", "");
         nuage->marquer(r / "nuage.wav");
       },
       std::nullopt},
      {"un dossier qui en tient un", r / "D", r / "D2",
       [&] {
         ecrire(r / "D/sous/x.wav", "");
         nuage->marquer(r / "D/sous/x.wav");
       },
       "« " + (r / "D").string() + " » a des fichiers pas entièrement téléchargés d'iCloud : rien ne bouge"},
      // A link is neither followed nor walked.
      {"un lien vers un dossier qui en tient un", r / "G", r / "G2",
       [&] {
         // The marked file lies outside G and is reached through the link alone. The link's target
         // is absolute, so it reads the same after the move.
         ecrire(r / "ailleurs/y.wav", "");
         nuage->marquer(r / "ailleurs/y.wav");
         fs::create_directories(r / "G");
         fs::create_directory_symlink(r / "ailleurs", r / "G/lien");
       },
       std::nullopt},
      {"ouvert dans un logiciel", r / "E", r / "E2",
       [&] {
         // The open file is inside E, yet the refusal names E: a program holding something below
         // the folder is enough to block it.
         ecrire(r / "E/E.cpr", "session");
         processus->poser_processus(std::vector<plateforme::ProcessusNomme>{{"10", "Cubase 13"}});
         processus->poser_fichiers("10", {r / "E/E.cpr"});
       },
       "« " + (r / "E").string() + " » est ouvert dans un logiciel : rien ne bouge"},
      {"en cours d'ouverture", r / "F", r / "F2",
       [&] {
         // The list of openings holds project ids, not paths, so the folder must be linked to
         // "p-ouvert" for the refusal to find it.
         ecrire(r / "F/f.als", "f");
         registre::relier(*app, r / "F", "p-ouvert");
         ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o.push_back("p-ouvert"); });
       },
       "« " + (r / "F").string() + " » est en cours d'ouverture : rien ne bouge"},
  };
  for (const auto& c : cas) {
    fs::remove_all(r);
    // Processes and openings left by an earlier case would refuse the next move for the wrong
    // reason. Cloud marks are not reset, which works because the cases use different paths.
    processus->poser_processus(std::vector<plateforme::ProcessusNomme>{});
    ouvrir::OUVERTURES_EN_COURS.avec([](auto& o) { o.clear(); });
    c.preparer();
    // Both pictures are taken after `preparer` and before the move: `avant` covers the whole of
    // `r`, so that even a parent folder created by a refused move would show, and `origine` covers
    // what should arrive at the target.
    const auto avant = arbre(r);
    const auto origine = arbre(c.de);
    const auto fait = deplacer_sans_ecraser(*app, c.de, c.vers);
    if (c.refus) {
      ASSERT_FALSE(fait) << c.nom;
      EXPECT_EQ(fait.error(), *c.refus) << c.nom;
      EXPECT_EQ(arbre(r), avant) << c.nom;
    } else {
      ASSERT_TRUE(fait) << c.nom << " : " << fait.error();
      // Looks at the link itself, so a dangling link left at the source would be caught too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.de))) << c.nom;
      EXPECT_EQ(arbre(c.vers), origine) << c.nom;
    }
  }
  EXPECT_FALSE(fs::exists(journal_gestes())) << "ce déplacement ne note aucun geste";
}

// Something that comes to the target after the check is never replaced, on
// the way there or on the way back.
TEST_F(Rangement, UneCibleVenueEntreLaVerificationEtLeRenommageEstGardee) {
  const fs::path m = racine / "m";
  ecrire(m / "Projet/p.als", "projet");
  ecrire(m / "piste.wav", "piste");
  registre::relier(*app, m / "Projet", "p1");
  // An edit made while a snapshot is held works on a copy, so `avant` still has the old content
  // when it is compared at the end.
  const auto avant = registre::lire(*app);
  // What arrives: an empty folder (a plain rename would take its place
  // without a word) or a file with its bytes.
  struct Cas {
    fs::path de;
    fs::path vers;
    std::function<void(const fs::path&)> arrivee;
  };
  const Cas cas[] = {
      {m / "Projet", m / "Rangé/Projet", [](const fs::path& c) { fs::create_directory(c); }},
      {m / "piste.wav", m / "Rangé/piste.wav", [](const fs::path& c) { ecrire(c, "autre"); }},
  };
  for (const auto& c : cas) {
    const auto origine = arbre(c.de);
    plateforme::essai::RenommagesEssai renommages;
    // The hook runs between the check of the target and the rename. create_directory makes no
    // parents, so the first case also relies on "Rangé" having been created by then.
    renommages.avant([&](const fs::path&, const fs::path& cible) { c.arrivee(cible); });
    const auto fait = deplacer(*app, c.de, c.vers);
    ASSERT_FALSE(fait) << c.de;
    // This is the system's own message, not the "existe déjà" sentence of the earlier check: the
    // refusal comes from the rename itself.
    EXPECT_EQ(fait.error(), std::make_error_code(std::errc::file_exists).message());
    EXPECT_EQ(arbre(c.de), origine);
  }
  EXPECT_TRUE(fs::is_empty(m / "Rangé/Projet"));
  EXPECT_EQ(lire(m / "Rangé/piste.wav"), "autre");
  EXPECT_EQ(*registre::lire(*app), *avant);
  EXPECT_FALSE(fs::exists(journal_gestes()));

  // The undo finds `de` free, then a folder lands there before the rename back.
  fs::remove(m / "Rangé/Projet");
  // No hook may be active here: the one above lived in the loop body. This move writes the single
  // gesture that the undo then reads.
  ASSERT_TRUE(deplacer(*app, m / "Projet", m / "Rangé/Projet"));
  {
    plateforme::essai::RenommagesEssai renommages;
    renommages.avant([&](const fs::path&, const fs::path& cible) { fs::create_directory(cible); });
    // A log whose gestures all fail to undo gives 0, not an error; the error is for when there is
    // nothing to undo.
    EXPECT_EQ(annuler(*app), 0u);
  }
  EXPECT_TRUE(fs::is_empty(m / "Projet"));
  EXPECT_EQ(lire(m / "Rangé/Projet/p.als"), "projet");
  // The folder stayed where the first move put it, so the registry must go on pointing there.
  EXPECT_EQ(registre::lire(*app)->projets.at(k(m / "Rangé/Projet")), "p1");
}

TEST_F(Rangement, UnRenommageRefuseParLeSystemeNeToucheARien) {
  const fs::path de = racine / "m/Projet";
  // This is an ordinary folder of the sandbox; the fake rename supplies the error that a second
  // volume would give.
  const fs::path vers = racine / "autre-volume/Projet";
  ecrire(de / "son.wav", "son");
  registre::relier(*app, de, "p1");
  registre::noter_fiche(*app, de / "son.wav", fiche("f1", "p1", 3));
  // The noted record is applied before the copies below are taken, so they cover the project link,
  // the record and the fact together.
  registre::appliquer(*app);
  miroir::noter_fait(*app, de / "son.wav", 3, 1, "f1");
  const auto registre_avant = *registre::lire(*app);
  const auto faits_avant = *miroir::lire_faits(*app);
  // Both errors come back as the plain system message. A move between volumes is thus refused,
  // with no fallback to copying and deleting.
  for (const auto erreur : {std::errc::cross_device_link, std::errc::permission_denied}) {
    plateforme::essai::RenommagesEssai renommages;
    renommages.echouer(de, erreur);
    const auto fait = deplacer(*app, de, vers);
    ASSERT_FALSE(fait);
    EXPECT_EQ(fait.error(), std::make_error_code(erreur).message());
  }
  EXPECT_EQ(lire(de / "son.wav"), "son");
  EXPECT_EQ(*registre::lire(*app), registre_avant);
  EXPECT_EQ(*miroir::lire_faits(*app), faits_avant);
  EXPECT_FALSE(fs::exists(journal_gestes()));
}

TEST_F(Rangement, FichiersRestants) {
  const fs::path r = racine / "m";
  struct Cas {
    const char* nom;
    std::function<void(const fs::path&)> remplir;
    std::uint64_t restants;
  };
  const std::vector<Cas> cas = {
      {"vide", [](const fs::path& d) { fs::create_directories(d); }, 0},
      {"les fichiers du Finder et des dossiers vides",
       [](const fs::path& d) {
         ecrire(d / ".DS_Store", "x");
         ecrire(d / "Icon\r", "");
         ecrire(d / "._x", "");
         ecrire(d / ".localized", "");
         ecrire(d / "a/b/.DS_Store", "x");
         fs::create_directories(d / "c");
       },
       0},
      // A negligible name is skipped whatever it is.
      {"un dossier au nom du Finder", [](const fs::path& d) { ecrire(d / "._dossier/son.wav", "x"); }, 0},
      {"Icon sans retour chariot", [](const fs::path& d) { ecrire(d / "Icon", ""); }, 1},
      {"un fichier au fond", [](const fs::path& d) { ecrire(d / "a/b/c/son.wav", ""); }, 1},
      {"un lien vers un dossier vide",
       [&](const fs::path& d) {
         // The link's target is empty and outside the counted folder, so the expected 1 is the
         // link itself.
         fs::create_directories(r / "vide-ailleurs");
         fs::create_directories(d);
         fs::create_directory_symlink(r / "vide-ailleurs", d / "lien");
       },
       1},
      {"trois fichiers", [](const fs::path& d) {
         // Here .DS_Store is a folder, and it is skipped with all it holds: 1, a/2 and a/b/4
         // count, a/b/.DS_Store/3 does not, which makes 3.
         ecrire(d / "1", "");
         ecrire(d / "a/2", "");
         ecrire(d / "a/b/.DS_Store/3", "");
         ecrire(d / "a/b/4", "");
       },
       3},
      {"absent", [](const fs::path&) {}, 1},
  };
  for (const auto& c : cas) {
    // The "absent" case creates nothing and depends on this removal. It expects 1, not 0: a
    // missing folder must not pass for an empty one.
    fs::remove_all(r);
    c.remplir(r / "d");
    EXPECT_EQ(fichiers_restants(r / "d"), c.restants) << c.nom;
  }
}

// Run as a user without privileges: what cannot be listed may hold anything.
TEST_F(Rangement, UnDossierQuOnNePeutPasListerNEstJamaisVideNiTelecharge) {
  const fs::path r = racine / "m";
  ecrire(r / "ferme/x", "");
  fs::create_directories(r / "ouvert/ferme");
  // The child needs execute rights on each parent to reach the folders; the loop opens `r` and
  // then `racine`, and stops above the sandbox.
  for (fs::path p = r; p != racine.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  fs::permissions(r / "ouvert", fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  // Rights are taken away last, once the content exists. ouvert/ferme is really empty, yet must
  // count as 1 because nobody without rights can tell.
  fs::permissions(r / "ferme", fs::perms::none);
  fs::permissions(r / "ouvert/ferme", fs::perms::none);
  const int code = essai::dans_un_enfant(
      [&] {
        // Each failed check sets its own bit, so the exit code tells which ones: 5 would mean the
        // first and the third.
        int fautes = 0;
        if (fichiers_restants(r / "ferme") != 1) fautes |= 1;
        if (fichiers_restants(r / "ouvert") != 1) fautes |= 2;
        if (!pas_telecharge(*app, r / "ferme")) fautes |= 4;
        if (!pas_telecharge(*app, r / "ouvert")) fautes |= 8;
        return fautes;
      },
      {.sans_privileges = true});
  // Rights come back before the result is checked, since whatever deletes the tree afterwards has
  // to list these folders.
  fs::permissions(r / "ferme", fs::perms::owner_all);
  fs::permissions(r / "ouvert/ferme", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
}

// The Trash of GLib reads the home folder once per process: each Trash move
// runs in a child over this sandbox.
TEST_F(Rangement, UnDossierVideVaALaCorbeilleEtSesEntreesSontOubliees) {
  const fs::path vide = racine / "m/Vide";
  const fs::path plein = racine / "m/Plein";
  ecrire(vide / ".DS_Store", "x");
  ecrire(vide / "Icon\r", "");
  ecrire(vide / "._x", "");
  fs::create_directories(vide / "a/b");
  ecrire(plein / "a/son.wav", "son");
  registre::relier(*app, vide, "p-vide");
  registre::relier(*app, plein, "p-plein");
  // This record has no file on disk: the folder still counts as empty, and throwing it away must
  // drop the record along with the project link.
  registre::noter_fiche(*app, vide / "a/parti.wav", fiche("f1", "p-vide", 0));
  registre::appliquer(*app);
  const int code = essai::dans_un_enfant([&] {
    int fautes = 0;
    if (!jeter_dossier_vide(*app, vide)) fautes |= 1;
    if (jeter_dossier_vide(*app, plein)) fautes |= 2;
    // The registry is read inside the child, where the edit was made; the parent then checks what
    // reached the disk: the folders, the Trash and the log.
    const auto r = registre::lire(*app);
    if (r->projets.contains(k(vide)) || !r->fichiers.empty()) fautes |= 4;
    if (!r->projets.contains(k(plein))) fautes |= 8;
    return fautes;
  });
  ASSERT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(vide));
  EXPECT_EQ(lire(plein / "a/son.wav"), "son");
  const auto notes = essai::notes_de_corbeille(maison / ".local/share/Trash");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes.begin()->second, vide.string());
  // One line alone: the refusal to throw away the full folder notes no gesture.
  EXPECT_EQ(gestes(), ligne(Corbeille{vide.string()}));
}

// Two folders filed into a third, an emptied folder thrown away, then the
// third moved: the undo takes it all back, newest first.
TEST_F(Rangement, AnnulerRemetToutEnPlace) {
  const fs::path m = racine / "m";
  ecrire(m / "A/son.wav", "son");
  ecrire(m / "B/b.als", "b");
  ecrire(m / "E/.DS_Store", "x");
  registre::relier(*app, m / "A", "p1");
  registre::relier(*app, m / "B", "p2");
  registre::relier(*app, m / "E", "p3");
  registre::noter_fiche(*app, m / "A/son.wav", fiche("f1", "p1", 3));
  registre::appliquer(*app);
  miroir::noter_fait(*app, m / "A/son.wav", 3, 1, "f1");

  ASSERT_TRUE(deplacer(*app, m / "A", m / "Rangé/A"));
  ASSERT_TRUE(deplacer(*app, m / "B", m / "Rangé/B"));
  ASSERT_EQ(essai::dans_un_enfant([&] {
              if (!jeter_dossier_vide(*app, m / "E")) return 1;
              // The child's memory is lost when it exits, and the parent later expects p3 to be
              // gone from the registry, so the edit has to leave the child before that.
              registre::vider(*app);
              return 0;
            }),
            0);
  ASSERT_TRUE(deplacer(*app, m / "Rangé", racine / "Archives/Rangé"));
  // The keys below a moved folder follow it: A/son.wav became Rangé/A/son.wav with the first move,
  // then went under Archives with the last one, although that move named Rangé alone.
  const fs::path loin = racine / "Archives/Rangé/A";
  EXPECT_EQ(lire(loin / "son.wav"), "son");
  EXPECT_EQ(registre::lire(*app)->projets.at(k(loin)), "p1");
  EXPECT_EQ(registre::lire(*app)->fichiers.at(k(loin / "son.wav")).fichier, "f1");
  EXPECT_EQ(miroir::lire_faits(*app)->back().chemin, k(loin / "son.wav"));
  // The log keeps the order of the gestures, oldest first, and writes paths as registry keys.
  EXPECT_EQ(gestes(), ligne(Deplacement{k(m / "A"), k(m / "Rangé/A")}) +
                          ligne(Deplacement{k(m / "B"), k(m / "Rangé/B")}) + ligne(Corbeille{k(m / "E")}) +
                          ligne(Deplacement{k(m / "Rangé"), k(racine / "Archives/Rangé")}));
  const std::string journal_avant = gestes();

  // Order matters: Rangé must be back in m before B and A can be found at the places their own
  // lines name. E is remade in between.
  EXPECT_EQ(annuler(*app), 4u);
  EXPECT_EQ(lire(m / "A/son.wav"), "son");
  EXPECT_EQ(lire(m / "B/b.als"), "b");
  EXPECT_TRUE(fs::is_directory(m / "E"));
  // Undoing a Trash gesture makes the folder again but not its content: the .DS_Store it held does
  // not come back.
  EXPECT_TRUE(fs::is_empty(m / "E"));
  // A parent created by a move stays behind, empty, after the undo.
  EXPECT_TRUE(fs::is_empty(m / "Rangé"));
  EXPECT_FALSE(fs::exists(racine / "Archives/Rangé"));
  const auto r = registre::lire(*app);
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{k(m / "A"), "p1"}, {k(m / "B"), "p2"}}))
      << "ce qui est oublié le reste";
  ASSERT_EQ(r->fichiers.size(), 1u);
  EXPECT_EQ(r->fichiers.at(k(m / "A/son.wav")).fichier, "f1");
  const auto faits = miroir::lire_faits(*app);
  EXPECT_EQ(faits->back(), (miroir::Fait{k(m / "A/son.wav"), 3, 1, "f1"}));
  EXPECT_FALSE(fs::exists(journal_gestes()));
  // The log is kept under the other name with the same content, so a second undo finds no log and
  // reports an error.
  EXPECT_EQ(lire(donnees() / NOM_GESTES_ANNULES), journal_avant);
  EXPECT_EQ(essai::compter(journal(), "rangement annulé : 4 gestes défaits\n"), 1u);

  const auto encore = annuler(*app);
  ASSERT_FALSE(encore);
  EXPECT_EQ(encore.error(), "Rien à annuler.");
}

TEST_F(Rangement, AnnulerSauteCeQuiNePeutPlusSeDefaire) {
  const fs::path m = racine / "m";
  ecrire(m / "repris/ici", "1");  // its `de` taken again
  ecrire(m / "rangé/repris/ici", "2");
  ecrire(m / "rangé/bon/b", "bon");
  // An older undone log is in the way; the comparison with `lignes` alone at the end shows that it
  // is replaced, not extended.
  ecrire(donnees() / NOM_GESTES_ANNULES, "ancien\n");
  // Blank lines, carriage returns, broken JSON and a last line cut short are mixed with three
  // readable gestures: bon, parti and repris.
  const std::string lignes =
      ligne_de_geste(Deplacement{k(m / "bon"), k(m / "rangé/bon")}) + "\r\n\n" + "{\n" + "[1,2]\n" + R"({"autre":"x"})" +
      // Moved on since: nothing at its `vers`.
      "\n" + ligne(Deplacement{k(m / "parti"), k(m / "rangé/parti")}) + "   \r\n" +
      ligne_de_geste(Deplacement{k(m / "repris"), k(m / "rangé/repris")}) + "\r\n" + R"({"de":"/a","vers":)";
  ecrire(journal_gestes(), lignes);
  // repris and parti come first, being newest, and are skipped without stopping the undo: the
  // first has its old place taken, the second has nothing to bring back. That leaves bon, hence 1.
  EXPECT_EQ(annuler(*app), 1u);
  EXPECT_EQ(lire(m / "bon/b"), "bon");
  EXPECT_EQ(lire(m / "repris/ici"), "1");
  EXPECT_EQ(lire(m / "rangé/repris/ici"), "2");
  // The set-aside log is the same byte for byte, with the unreadable lines and the gestures that
  // could not be undone.
  EXPECT_EQ(lire(donnees() / NOM_GESTES_ANNULES), lignes);
  EXPECT_EQ(essai::compter(journal(), "rangement annulé : 1 gestes défaits\n"), 1u);
}

}  // namespace
}  // namespace vrix::rangement
