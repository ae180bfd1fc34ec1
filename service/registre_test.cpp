/*
 * Runs the registry against a real file, with an application whose clock moves only when a test
 * moves it. A change goes into memory at once and wakes a writer, which pauses two seconds before
 * it writes. A test therefore either calls `vider` to write on the spot, or waits until the writer
 * is pausing, advances the clock and polls the file. The cache, the pending records and the writer
 * outlive a single call, so cases that must start afresh call `repartir_de_zero` first. Log lines
 * are counted as well, since some refusals show nowhere else. The last tests run in a child
 * process without privilege.
 */
#include "service/registre.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fichiers.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/fichiers.hpp"
#include "tests/attendre.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::registre {
namespace {

using namespace std::chrono_literals;
using essai::compter;

// Compared word for word with the journal: a change of wording in the registry has to be made here
// too, or the counts fall to zero.
constexpr std::string_view LIGNE_ILLISIBLE =
    "registre : dossier.json illisible, VRIX le sert vide et n'écrira rien par-dessus ; relance VRIX, et s'il "
    "reste illisible, le fichier est à regarder";
constexpr std::string_view LIGNE_VIDE_REFUSE =
    "registre : écriture d'un registre vide refusée (le registre existant est gardé)";

Fiche fiche(std::string fichier) { return Fiche{std::move(fichier), "p", 1, "", 1, 1, "poste"}; }

// Within these tests a bare `lire` takes a path and gives the file's text; the registry's own
// reader is called as `registre::lire`.
class Registres : public essai::RegistreEssai {
 protected:
  // A registry file that parses to nothing, padded with blanks to `taille` bytes.
  void ecrire_vide_de(std::size_t taille) {
    std::string t = R"({"projets":{},"fichiers":{}})";
    // Blanks after the document are accepted by the strict reader, so the file stays readable and
    // empty while its size goes to either side of the 1024-byte limit.
    t.resize(taille, ' ');
    ecrire(dossier_json(), t);
  }
  std::optional<Registre> sur_disque() const { return analyser(lire(dossier_json())); }
  ino_t inode() const {
    struct stat s {};
    return ::stat(dossier_json().c_str(), &s) == 0 ? s.st_ino : 0;
  }
  // No writer pause starts: nothing more to write. Bounded, for what must not happen.
  bool ecrivain_au_repos() const { return !horloge->attendre_en_attente(1, 300ms); }
};

TEST_F(Registres, FichierAbsentVideSansPauseEtEcritAuPremierChangement) {
  // Starts at -1 so that a counter left untouched can't pass for zero pauses.
  int pauses = -1;
  auto r = lire_en_comptant(pauses);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(*r, Registre{});
  relier(*app, "/x/P", "p1");
  vider(*app);
  EXPECT_EQ(lire(dossier_json()), "{\n  \"projets\": {\n    \"/x/P\": \"p1\"\n  },\n  \"fichiers\": {}\n}");
  // The write refreshed the key: no new load.
  EXPECT_EQ(registre::lire(*app)->projets.at("/x/P"), "p1");
}

TEST_F(Registres, DesOrduresDePlusDe1024OctetsServentVideSansJamaisEtreRecouvertes) {
  // One byte over the limit. The next test uses 1024 bytes of the same content and gets the
  // opposite outcome, so together they fix the comparison as "more than 1024".
  const std::string ordures(1025, 'x');
  ecrire(dossier_json(), ordures);
  int pauses = 0;
  auto r = lire_en_comptant(pauses);
  EXPECT_EQ(pauses, 5);
  EXPECT_TRUE(r->illisible);
  EXPECT_TRUE(r->projets.empty() && r->fichiers.empty());
  // Unchanged on disk: served from memory, no new tries.
  lire_en_comptant(pauses);
  EXPECT_EQ(pauses, 0);
  relier(*app, "/x/P", "p1");
  noter_fiche(*app, "/x/P/a.wav", fiche("f"));
  vider(*app);
  // `vider` had a link and a record to write, and still the file keeps its bytes: the mark on the
  // registry outweighs pending changes.
  EXPECT_EQ(lire(dossier_json()), ordures);
  EXPECT_EQ(registre::lire(*app)->projets.size(), 1u) << "les changements restent en mémoire";
  EXPECT_EQ(compter(journal(), LIGNE_ILLISIBLE), 1u);
}

TEST_F(Registres, LesMemesOrduresEn1024OctetsSontRemplaceesEnSilence) {
  ecrire(dossier_json(), std::string(1024, 'x'));
  int pauses = 0;
  auto r = lire_en_comptant(pauses);
  EXPECT_EQ(pauses, 5);
  // The tries are the same as for the larger file, but no mark is set, so the write that follows
  // is allowed to replace the content.
  EXPECT_FALSE(r->illisible);
  relier(*app, "/x/P", "p1");
  vider(*app);
  auto relu = sur_disque();
  ASSERT_TRUE(relu);
  EXPECT_EQ(relu->projets.at("/x/P"), "p1");
  EXPECT_EQ(compter(journal(), "illisible"), 0u);
}

TEST_F(Registres, UnRegistreVideNeRecouvrePasUnFichierDePlusDe1024Octets) {
  struct Cas {
    std::size_t taille;
    bool ecrit;
  };
  for (const Cas c : {Cas{2048, false}, Cas{1024, true}}) {
    SCOPED_TRACE(c.taille);
    // The previous case left a cache and a writer thread. That thread may be pausing on the manual
    // clock, so the clock has to move while the reset waits for it to end.
    pendant_que_l_horloge_avance([] { repartir_de_zero(); });
    ecrire_vide_de(c.taille);
    const std::string avant = lire(dossier_json());
    // Both cases share one journal, so the lines already there are subtracted from the later
    // count.
    const auto lignes = compter(journal(), LIGNE_VIDE_REFUSE);
    // Linking then forgetting leaves the registry empty but changed, which makes `vider` attempt a
    // write. Over 2048 bytes it is refused with a log line; over 1024 the empty registry is
    // written.
    relier(*app, "/x/P", "p1");
    oublier(*app, "/x/P");
    vider(*app);
    EXPECT_EQ(lire(dossier_json()), c.ecrit ? serialiser(Registre{}) : avant);
    EXPECT_EQ(compter(journal(), LIGNE_VIDE_REFUSE) - lignes, c.ecrit ? 0u : 1u);
  }
}

TEST_F(Registres, FormesEnTableauLues) {
  ecrire(dossier_json(), R"([{"/x/P":"p1"},{"/x/P/a.wav":["f","p1",2,"e",3,4,"site"]}])");
  auto r = registre::lire(*app);
  EXPECT_EQ(r->projets.at("/x/P"), "p1");
  EXPECT_EQ(r->fichiers.at("/x/P/a.wav"), (Fiche{"f", "p1", 2, "e", 3, 4, "site"}));
}

TEST_F(Registres, LesBarresFinalesDesLiensTombentALaLecture) {
  // The four links cover a single slash, a double one, the root, which must not shrink to an empty
  // key, and a path with no slash at all.
  ecrire(dossier_json(), R"({"projets":{"/x/P/":"p1","/y//":"p2","/":"p3","a":"p4"},"fichiers":{"/f/":["f","p",1,"",1,1,"site"]}})");
  auto r = registre::lire(*app);
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{"/", "p3"}, {"/x/P", "p1"}, {"/y", "p2"}, {"a", "p4"}}));
  EXPECT_TRUE(r->fichiers.contains("/f/")) << "les fiches gardent leur clé";
}

TEST_F(Registres, UnFichierRemplaceParUnAutreProcessusEstReluAuProchainAcces) {
  ecrire(dossier_json(), R"([{"/x/P":"p1"},{}])");
  EXPECT_EQ(registre::lire(*app)->projets.at("/x/P"), "p1");
  relier(*app, "/x/Q", "p2");
  // The clock has not moved, so the link to `/x/Q` exists only in memory. The file put in place
  // from outside wins as a whole: neither `/x/P` nor `/x/Q` is left, as nothing is merged.
  ecrire(dossier_json(), R"([{"/x/R":"p3","/x/S":"p4"},{}])");
  auto r = registre::lire(*app);
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{"/x/R", "p3"}, {"/x/S", "p4"}}));
}

TEST_F(Registres, RenommerEtOublierSuiventLesComposantes) {
  // `/x/AB` begins with the text `/x/A` without lying under it, so a plain prefix test would
  // wrongly take it along. The last record has the very path that is renamed, and another ends
  // with a slash.
  auto remplir = [this] {
    relier(*app, "/x/A", "pa");
    relier(*app, "/x/AB", "pb");
    relier(*app, "/x/A/sous", "pc");
    noter_fiche(*app, "/x/A/s/f.wav", fiche("f1"));
    noter_fiche(*app, "/x/A/t.wav/", fiche("f2"));
    noter_fiche(*app, "/x/AB/g.wav", fiche("f3"));
    noter_fiche(*app, "/x/A", fiche("f4"));
  };
  remplir();
  // Four records are far below the 200 that trigger an apply, so they are still pending here. The
  // rename must reach them all the same, or they would turn up later under the old path.
  renommer(*app, "/x/A", "/y/B");
  auto r = registre::lire(*app);
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{"/x/AB", "pb"}, {"/y/B", "pa"}, {"/y/B/sous", "pc"}}));
  std::vector<std::pair<std::string, std::string>> fichiers;
  for (const auto& [c, f] : r->fichiers) fichiers.emplace_back(c, f.fichier);
  // `/x/A/t.wav/` comes out as `/y/B/t.wav`: the path is rebuilt from its components, and the
  // final slash is lost on the way.
  EXPECT_EQ(fichiers, (std::vector<std::pair<std::string, std::string>>{
                          {"/x/AB/g.wav", "f3"}, {"/y/B", "f4"}, {"/y/B/s/f.wav", "f1"}, {"/y/B/t.wav", "f2"}}));

  // The reset comes before the removal: once its thread has ended, the writer can't put the file
  // back. With the file gone, the second half starts from an empty registry.
  pendant_que_l_horloge_avance([] { repartir_de_zero(); });
  fs::remove(dossier_json());
  remplir();
  oublier(*app, "/x/A");
  r = registre::lire(*app);
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{"/x/AB", "pb"}}));
  ASSERT_EQ(r->fichiers.size(), 1u);
  EXPECT_TRUE(r->fichiers.contains("/x/AB/g.wav"));
}

TEST_F(Registres, RelierDeuxFoisJournaliseEtReveilleUneFois) {
  relier(*app, "/x/P", "A");
  // `exchange` checks the flag and lowers it in one step, so that a later rise can only come from
  // the second call.
  EXPECT_TRUE(fichiers::bibliotheque_a_refaire.exchange(false));
  // Waiting for the writer's pause fixes the order: the repeated link arrives while a write is
  // already due, and must add neither a log line nor another write.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  relier(*app, "/x/P", "A");
  EXPECT_FALSE(fichiers::bibliotheque_a_refaire.load());
  horloge->avancer(2s);
  ASSERT_TRUE(essai::attendre([&] { return sur_disque().has_value(); }));
  EXPECT_TRUE(ecrivain_au_repos());
  EXPECT_EQ(compter(journal(), "registre : « /x/P » relié au projet A"), 1u);

  // The same folder with another project is a real change: it is logged, raises the flag again and
  // replaces the old link.
  relier(*app, "/x/P", "B");
  EXPECT_TRUE(fichiers::bibliotheque_a_refaire.load());
  EXPECT_EQ(compter(journal(), "registre : « /x/P » relié au projet B"), 1u);
  EXPECT_EQ(registre::lire(*app)->projets.at("/x/P"), "B");
}

TEST_F(Registres, UnDossierDExportsOuDeRenduNEstJamaisRelie) {
  // The second path has the refused name on a parent and not on its last component, so each
  // component has to be looked at.
  for (const char* d : {"/x/P/_Exports 2024", "/x/VRIX Rendu 2/a"}) {
    relier(*app, d, "A");
    EXPECT_EQ(compter(journal(), std::string("registre : « ") + d + " » refusé comme dossier de projet (exports ou rendu)"), 1u);
  }
  EXPECT_TRUE(registre::lire(*app)->projets.empty());
  EXPECT_FALSE(fichiers::bibliotheque_a_refaire.load());
}

TEST_F(Registres, LesFichesAttendentDeuxCentsEnregistrements) {
  // 199 records stay invisible to readers, as `lire` does not apply the pending list; the 200th
  // makes the whole batch appear at once.
  for (int i = 0; i < 199; ++i) noter_fiche(*app, "/x/" + std::to_string(i), fiche("f"));
  EXPECT_TRUE(registre::lire(*app)->fichiers.empty());
  noter_fiche(*app, "/x/199", fiche("f"));
  EXPECT_EQ(registre::lire(*app)->fichiers.size(), 200u);
  // A later record of one path replaces the earlier one.
  noter_fiche(*app, "/x/1", fiche("g"));
  noter_fiche(*app, "/x/1", fiche("h"));
  // Two records are well short of a batch, so they need this explicit call to become visible.
  appliquer(*app);
  EXPECT_EQ(registre::lire(*app)->fichiers.at("/x/1").fichier, "h");
}

TEST_F(Registres, FusionnerGardeLeNouveauQuiExisteSurLeDisque) {
  const fs::path p = racine / "P";
  const fs::path q = racine / "Q";
  const fs::path exports = racine / "P" / "_Exports 2024";
  fs::create_directories(exports);
  fs::create_directories(q);
  ecrire(p / "a.wav", "a");
  ecrire(p / "b.wav", "b");
  ecrire(p / "c.wav", "c");
  // The link's target does not exist. The existence test has to look at the link itself, since
  // following it would drop the record.
  fs::create_symlink(racine / "nulle-part", p / "lien.wav");
  relier(*app, q, "q");
  noter_fiche(*app, p / "b.wav", fiche("b"));
  noter_fiche(*app, p / "c.wav", fiche("c"));
  appliquer(*app);

  // `instantane` is the base and `copie` the edited version: the merge takes their differences, so
  // what the copy leaves alone, such as `c.wav`, stays as the registry has it.
  auto instantane = registre::lire(*app);
  Registre copie = *instantane;
  copie.projets[cle_du_chemin(p)] = "p";                 // new, exists
  copie.projets[cle_du_chemin(racine / "absent")] = "x";  // does not exist
  copie.projets[cle_du_chemin(exports)] = "p";            // exports folder
  copie.projets.erase(cle_du_chemin(q));                  // removed: stays
  copie.fichiers[cle_du_chemin(p / "a.wav")] = fiche("a");  // new
  copie.fichiers[cle_du_chemin(p / "b.wav")].version = 2;   // changed
  copie.fichiers[cle_du_chemin(p / "absent.wav")] = fiche("x");
  copie.fichiers[cle_du_chemin(p / "lien.wav")] = fiche("l");  // a dangling link is there
  fusionner(*app, std::move(instantane), copie);

  auto r = registre::lire(*app);
  // `q` was erased from the copy and is still here, because a merge adds and changes but never
  // removes. The exports folder is refused although it exists on disk.
  EXPECT_EQ(r->projets, (std::map<std::string, std::string>{{cle_du_chemin(p), "p"}, {cle_du_chemin(q), "q"}}));
  std::vector<std::string> cles;
  for (const auto& [c, f] : r->fichiers) cles.push_back(c);
  EXPECT_EQ(cles, (std::vector<std::string>{cle_du_chemin(p / "a.wav"), cle_du_chemin(p / "b.wav"),
                                            cle_du_chemin(p / "c.wav"), cle_du_chemin(p / "lien.wav")}));
  EXPECT_EQ(r->fichiers.at(cle_du_chemin(p / "b.wav")).version, 2u);
}

TEST_F(Registres, DixChangementsEnUneSecondeDonnentUneEcritureDeuxSecondesApres) {
  // The delay counts from this first change. Nine steps of 100 ms bring the clock to 0.9 s, one
  // second more to 1.9 s, still without a file, and the last 100 ms to 2 s. If each change
  // restarted the delay, the write would come only at 2.9 s.
  relier(*app, "/x/0", "p");
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  for (int i = 1; i < 10; ++i) {
    horloge->avancer(100ms);
    relier(*app, "/x/" + std::to_string(i), "p");
  }
  horloge->avancer(1s);
  EXPECT_FALSE(fs::exists(dossier_json())) << "écrit avant les 2 s";
  horloge->avancer(100ms);
  ASSERT_TRUE(essai::attendre([&] { return sur_disque().has_value(); }));
  // All ten links are in the one write, including those made while the writer was already pausing.
  EXPECT_EQ(sur_disque()->projets.size(), 10u);
  EXPECT_TRUE(ecrivain_au_repos());
}

TEST_F(Registres, UnChangementPendantUneEcritureEnDonneUneDePlus) {
  // The refused empty write logs from inside the write: the change that
  // follows the line comes after the writer took its wake-ups.
  ecrire_vide_de(2048);
  relier(*app, "/x/P", "p");
  oublier(*app, "/x/P");
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s));
  horloge->avancer(2s);
  ASSERT_TRUE(essai::attendre([&] { return compter(journal(), LIGNE_VIDE_REFUSE) == 1; }));
  relier(*app, "/x/Q", "p");
  // The new change must start a pause of its own. If wake-ups were cleared after the write instead
  // of before it, this one would be lost and `/x/Q` would stay in memory only.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 10s)) << "pas de seconde écriture en vue";
  horloge->avancer(2s);
  ASSERT_TRUE(essai::attendre([&] { return sur_disque() && sur_disque()->projets.contains("/x/Q"); }));
}

TEST_F(Registres, LeFilDEcritureEstNommeEtSeulAbaisse) {
  relier(*app, "/x/P", "p");
  auto nice_de = [](const fs::path& tache) {
    const std::string stat = lire(tache / "stat");
    // The thread's name stands in parentheses and may itself hold spaces or parentheses, so the
    // split starts after the last one. The first word read is then field 3, and seventeen reads
    // end on field 19, the nice value.
    std::istringstream champs(stat.substr(stat.rfind(')') + 2));
    std::string champ;
    for (int i = 0; i <= 16; ++i) champs >> champ;  // the 19th field
    return std::stoi(champ);
  };
  std::optional<int> nice_ecrivain;
  int nice_ici = nice_de(fs::path("/proc/self/task") / std::to_string(::gettid()));
  // The thread can be listed before it has its name, or with its name but not yet its lower
  // priority, so the search is repeated until both are seen.
  ASSERT_TRUE(essai::attendre([&] {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      if (lire(t.path() / "comm") == "vrix-registre\n") nice_ecrivain = nice_de(t.path());
    }
    return nice_ecrivain && *nice_ecrivain != nice_ici;
  }));
  // Linux caps the nice value at 19, hence the minimum when the tests themselves run at a low
  // priority. The value is per thread there, which is why this thread's own can serve as
  // reference.
  EXPECT_EQ(*nice_ecrivain, std::min(nice_ici + 10, 19));
}

TEST_F(Registres, HuitFilsChangentPendantQueDAutresGardentLeurInstantane) {
  constexpr int FILS = 8;
  constexpr int PAR_FIL = 300;
  std::atomic<bool> fini = false;
  std::atomic<int> instantanes_changes = 0;
  std::atomic<int> fichiers_illisibles = 0;
  std::vector<std::thread> lecteurs;
  for (int i = 0; i < 3; ++i) {
    lecteurs.emplace_back([&] {
      while (!fini) {
        // The snapshot is held while other threads make changes. It must still equal the copy
        // taken from it, which fails if a change is made in place on a registry that readers
        // share.
        auto s = registre::lire(*app);
        const Registre copie = *s;
        std::this_thread::yield();
        if (!(*s == copie)) ++instantanes_changes;
      }
    });
  }
  lecteurs.emplace_back([&] {
    while (!fini) {
      // Reads the file while it is being replaced: each text found must parse, so a half-written
      // file would be counted here.
      auto contenu = fichiers::lire_entier(dossier_json());
      if (contenu && !analyser(*contenu)) ++fichiers_illisibles;
    }
  });
  lecteurs.emplace_back([&] {
    while (!fini) {
      // Without this thread the manual clock would stand still, the writer would stay in its
      // pause, and no write would overlap with the changes.
      horloge->avancer(2s);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> ecrivains;
  for (int f = 0; f < FILS; ++f) {
    ecrivains.emplace_back([&, f] {
      const std::string base = "/x/" + std::to_string(f);
      for (int i = 0; i < PAR_FIL; ++i) {
        noter_fiche(*app, base + "/" + std::to_string(i), fiche(std::to_string(i)));
        // At `i` = 0 the link `d0` is made and the next line renames it to `e0`, so these two
        // lines must keep their order. Later renames of `d0` find nothing to move. Each thread
        // ends with 300 / 25 = 12 links, 96 in all.
        if (i % 25 == 0) relier(*app, base + "/d" + std::to_string(i), "p");
        if (i % 60 == 0) renommer(*app, base + "/d0", base + "/e0");
        if (i % 40 == 0) appliquer(*app);
      }
    });
  }
  for (auto& t : ecrivains) t.join();
  // The pending list is shared by the threads and may still hold an incomplete batch; it goes in
  // before the final counts.
  appliquer(*app);
  fini = true;
  for (auto& t : lecteurs) t.join();
  vider(*app);

  EXPECT_EQ(instantanes_changes, 0);
  EXPECT_EQ(fichiers_illisibles, 0);
  auto disque = sur_disque();
  ASSERT_TRUE(disque);
  // The same checks run on memory and on the file: 8 × 300 = 2400 records must have survived in
  // both, with no change lost between threads.
  for (const auto& r : {registre::lire(*app), std::make_shared<const Registre>(*disque)}) {
    EXPECT_EQ(r->fichiers.size(), std::size_t{FILS * PAR_FIL});
    EXPECT_EQ(r->projets.size(), std::size_t{FILS * (PAR_FIL / 25)});
    for (int f = 0; f < FILS; ++f) {
      EXPECT_TRUE(r->projets.contains("/x/" + std::to_string(f) + "/e0"));
      EXPECT_EQ(r->fichiers.at("/x/" + std::to_string(f) + "/7").fichier, "7");
    }
  }
}

TEST(RegistreDossierDuProjet, LesDossiersPleinsDAbordPuisLOrdreDesOctets) {
  const fs::path racine = fs::temp_directory_path() / ("vrix-dossier-du-projet-" + std::to_string(::getpid()));
  for (const char* d : {"a", "b", "c"}) fs::create_directories(racine / d);
  fichiers::ecrire_atomique(racine / "c" / "x", "x").value();
  fichiers::ecrire_atomique(racine / "b" / "x", "x").value();
  // A folder holding only `.DS_Store` counts as empty. So `a`, first in byte order, loses to `b`
  // and `c`, which hold a real file, and `b` comes before `c`.
  fichiers::ecrire_atomique(racine / "a" / ".DS_Store", "x").value();
  Registre r;
  for (const char* d : {"c", "a", "b"}) r.projets[cle_du_chemin(racine / d)] = "p";
  r.projets["/autre"] = "q";
  EXPECT_EQ(dossier_du_projet(r, "p"), racine / "b");
  EXPECT_EQ(dossier_du_projet(r, "q"), fs::path("/autre")) << "un dossier absent compte pour vide";
  EXPECT_EQ(dossier_du_projet(r, "z"), std::nullopt);
  r.projets.erase(cle_du_chemin(racine / "b"));
  r.projets.erase(cle_du_chemin(racine / "c"));
  EXPECT_EQ(dossier_du_projet(r, "p"), racine / "a") << "seul, un dossier vide sert quand même";
  fs::remove_all(racine);
}

// ---- Unprivileged children ---------------------------------------------------

// A user with no account, so that no other process counts against its limits.
constexpr uid_t SANS_COMPTE = 59997;

// Prepares a data folder that another user can reach, then runs the registry in a child process
// under that user. Results come back as an exit code and through the files the child leaves.
class RegistreSansPrivilege : public essai::BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    // Done before the fork: only the calling thread exists in the child, so an inherited writer
    // would have no thread behind it.
    repartir_de_zero();
    // The child goes down to the data folder and writes its journal there.
    fs::create_directories(donnees());
    // Opening a file needs the execute right on each folder along its path, so it is added from
    // the data folder up to `racine` included.
    for (fs::path p = donnees(); p != racine.parent_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    fs::permissions(donnees(), fs::perms::all);
  }

  // Runs `corps` with an application in a child process as a user without
  // privilege (root reads everything and is never short of threads); its exit code.
  template <class F>
  static int dans_un_enfant(F corps) {
    pid_t enfant = ::fork();
    if (enfant == 0) {
      // The group is changed first, because the process no longer has the right to do so once it
      // has given up root. Exit code 120 tells a failed setup from the codes returned by the
      // tests.
      if (::getuid() == 0 && (::setgid(SANS_COMPTE) != 0 || ::setuid(SANS_COMPTE) != 0)) ::_exit(120);
      Appli::Options o;
      o.reglages = Reglages::de_construction();
      auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
      // The application takes ownership of the clock, so the plain pointer is taken before the
      // move and is valid as long as `app` lives.
      auto* horloge = h.get();
      o.horloge = std::move(h);
      o.fils = 1;
      o.fils_bloquants = 1;
      // `_exit` ends the child right after `corps`, without destroying the application or running
      // the exit handlers and test reporting inherited from the parent.
      Appli app(std::move(o));
      ::_exit(corps(app, *horloge));
    }
    int statut = 0;
    if (::waitpid(enfant, &statut, 0) != enfant) return -1;
    // A child killed by a signal gives 128 plus the signal's number, as in a shell, so a crash
    // can't be taken for success.
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : 128 + WTERMSIG(statut);
  }
};

TEST_F(RegistreSansPrivilege, UnPetitFichierQuOnNePeutPasLireEstMarqueEtGarde) {
  std::string contenu = R"({"projets":{"/x/A":"p0"},"fichiers":{}})";
  // 200 bytes is far below the 1024 limit, so here the mark must come from the failed read and not
  // from the size.
  contenu.resize(200, ' ');
  ecrire(donnees() / "dossier.json", contenu);
  fs::permissions(donnees() / "dossier.json", fs::perms::none);
  const int code = dans_un_enfant([](Appli& app, plateforme::essai::HorlogeManuelle& horloge) {
    int retour = 0;
    // The load pauses on the clock between its tries and blocks this thread, so something else has
    // to move the clock meanwhile.
    essai::pendant_que_l_horloge_avance(horloge, [&] {
      retour = registre::lire(app)->illisible ? 0 : 2;
      relier(app, "/x/P", "p1");
      vider(app);
    });
    return retour;
  });
  EXPECT_EQ(code, 0) << "le registre servi n'est pas marqué illisible";
  EXPECT_EQ(lire(donnees() / "dossier.json"), contenu);
  EXPECT_EQ(compter(lire(donnees() / "journal.txt"), LIGNE_ILLISIBLE), 1u);
}

TEST_F(RegistreSansPrivilege, SansFilDEcritureLeRegistreNEstEcritQuALaSortie) {
  const int code = dans_un_enfant([](Appli& app, plateforme::essai::HorlogeManuelle&) {
    // No thread more for this user: the writer's cannot start.
    const rlimit limite{3, 3};
    // Set once the application has started its own threads, which already count against the limit;
    // earlier, they could not have started either. Codes 3 and 4 tell which step failed.
    if (::setrlimit(RLIMIT_NPROC, &limite) != 0) return 3;
    relier(app, "/x/P", "p1");
    relier(app, "/x/Q", "p2");
    // With no writer thread, both links stay in memory until `vider` writes them on this thread.
    if (fs::exists(fs::path(*app.dossier_donnees()) / "dossier.json")) return 4;
    vider(app);
    return 0;
  });
  EXPECT_EQ(code, 0);
  auto ecrit = analyser(lire(donnees() / "dossier.json"));
  ASSERT_TRUE(ecrit);
  EXPECT_EQ(ecrit->projets.size(), 2u);
  const std::string journal = lire(donnees() / "journal.txt");
  // One line for two changes: the failed start is not logged again at the second link.
  EXPECT_EQ(compter(journal, "registre : pas de fil d'écriture ("), 1u) << journal;
  EXPECT_NE(journal.find("), le registre ne sera écrit qu'à la sortie"), std::string::npos);
}

}  // namespace
}  // namespace vrix::registre
