// The storage pass against the service double: library projects whose every
// file is on the site go into quarantine, and a day later away for good.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/commandes.hpp"
#include "miroir/etat.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passe_stockage.hpp"
#include "miroir/rattrapage.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "plateforme/pages_locales.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/sessions_ouvertes.hpp"
#include "tests/attendre.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/site_descente.hpp"
#include "tests/site_montee.hpp"

namespace vrix {
namespace {

using nlohmann::json;
using plateforme::ProcessusNomme;
using namespace std::chrono_literals;

// Runs the storage pass on real folders in a temporary home, with the site played by the service
// double, then checks the disk, the registry, the links file and the log. `projet` puts the same
// content on both sides through `relier_local`; a test then disturbs one side and calls `examiner`
// for one folder or `passer` for a whole pass. Both sides have to be in place before the call,
// because a project that matches leaves the library during it. Tests follow a project through two
// files in `donnees()`, `bibliotheque-liens.json` for its link and `liberes.jsonl` for its
// quarantine. The last two tests need no app.
class PasseStockage : public essai::EnvoiEssai {
 protected:
  // Swaps the process list for the test one while the options are still being filled. The options
  // take ownership, so the raw pointer is read before the move, which empties `p`.
  void completer(Appli::Options& o) override {
    EnvoiEssai::completer(o);
    auto p = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    processus = p.get();
    o.processus = std::move(p);
  }
  void SetUp() override {
    EnvoiEssai::SetUp();
    Appli* a = app.get();
    // The lambda keeps a plain pointer to the app rather than the fixture, so it is valid as long
    // as the app is. It lets the storage pass ask whether a path is open in a running program,
    // answered from the process list the tests fill.
    stockage::installer_chemin_ouvert(*app, [a](const fs::path& p) { return logiciels::chemin_ouvert(*a, p); });
    // Active, with a delay of one day and a limit of zero. The helpers date projects to
    // 1'600'000'000, so an untouched project is old enough to go on the first real pass.
    ecrire(donnees() / "stockage.json", R"({"actif":true,"delai_jours":1,"limite_go":0,"derniers":0})");
  }

  std::uint64_t maintenant() { return commun::maintenant(*app); }
  fs::path bibliotheque() { return maison / "VRIX"; }
  fs::path quarantaine() { return donnees() / "liberes"; }

  // A linked project of the library whose files the site holds identical;
  // the site ids are "<id>-0", "<id>-1"…
  fs::path projet(const std::string& id, const std::vector<std::pair<std::string, std::string>>& fichiers) {
    const fs::path dossier = bibliotheque() / "Musique" / ("Projet " + id);
    std::vector<Local> locaux;
    // The index gives the site id: for `projet("p1", {{"Samples/k.wav", "kick"}})` the site
    // receives file `p1-0` with version 1, 4 bytes and the digest of "kick". The local side is
    // built afterwards from the same strings, so the two agree until a test changes one.
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
      const auto& [nom, contenu] = fichiers[i];
      const std::string fid = id + "-" + std::to_string(i);
      d->base().ajouter("files", json::array({{{"id", fid}, {"project_id", id}, {"current_version", 1}, {"deleted_at", nullptr}}}));
      d->base().ajouter("file_versions", json::array({{{"file_id", fid}, {"version_no", 1},
                                                       {"size_bytes", contenu.size()},
                                                       {"contenu_sha256", depot::empreinte_octets(contenu)}}}));
      locaux.push_back({nom, contenu, fid});
    }
    relier_local(id, dossier, locaux);
    return dossier;
  }
  struct Local {
    std::string nom, contenu, fichier;
  };
  // A project folder of the library, linked, each file registered under its site id.
  void relier_local(const std::string& id, const fs::path& dossier, const std::vector<Local>& fichiers) {
    // The order matters: the folder exists before it is linked, and each file is written and dated
    // before its record is noted, so that the size, digest and time in the record are those on
    // disk.
    fs::create_directories(dossier);
    registre::relier(*app, dossier, id);
    for (const auto& f : fichiers) {
      const fs::path chemin = dossier / f.nom;
      ecrire(chemin, f.contenu);
      // Writing sets the modification time to now; this brings it back to the value stored in
      // `.modifie` just below. Without it the file would look changed since its record.
      dater(chemin, 1'600'000'000);
      registre::noter_fiche(*app, chemin,
                            {.fichier = f.fichier, .projet = id, .version = 1, .empreinte = depot::empreinte_octets(f.contenu),
                             .taille = f.contenu.size(), .modifie = 1'600'000'000, .origine = "poste"});
    }
    registre::appliquer(*app);
    registre::vider(*app);
    // Reads the links before adding one, so that a test may link several projects. A missing file
    // counts as an empty object.
    auto liens = json::parse(fichiers::lire_tout(donnees() / "bibliotheque-liens.json").value_or("{}"));
    liens[id] = dossier.string();
    ecrire(donnees() / "bibliotheque-liens.json", liens.dump(2));
    // Comes last because creating files directly in the folder moves the folder's own modification
    // time.
    dater(dossier, 1'600'000'000);
  }
  // An existing marker, even an empty list, means the dry first pass is behind. Without it
  // `passer(false)` would report what it would free and move nothing.
  void deja_passe() { ecrire(donnees() / "stockage-premier-passage.json", "[]"); }

  // Waits for the coroutine to finish. Success means the project has already been moved to
  // quarantine, not merely approved; a refusal comes back as the exact French reason.
  Resultat<stockage::Examen> examiner(const std::string& id, const fs::path& dossier) {
    return mener(stockage::examiner_projet(*app, id, dossier));
  }
  // With `immediat` true the pass acts at once, with or without the marker, and leaves the marker
  // unwritten. The result is the number of projects freed, then their bytes.
  stockage::Bilan passer(bool immediat) { return mener(stockage::passe(*app, immediat)); }

  // Counts requests to the `files` table in the double's journal since it was last emptied. Tests
  // compare it to prove that a step asked the site nothing, or asked once.
  std::size_t lectures_files() {
    const auto j = d->journal();
    return static_cast<std::size_t>(std::ranges::count_if(j, [](const auto& r) { return r.chemin == "/rest/v1/files"; }));
  }
  std::string journal_q() { return fichiers::lire_tout(donnees() / "liberes.jsonl").value_or(""); }
  // A missing file reads as no links, but malformed JSON throws here. The test that corrupts the
  // file therefore compares its raw text instead.
  json liens() { return json::parse(fichiers::lire_tout(donnees() / "bibliotheque-liens.json").value_or("{}")); }

  // Not owned: the object belongs to the options handed to the app. It is set in `completer`,
  // before the app is built.
  plateforme::essai::ListeProcessusEssai* processus = nullptr;
};

TEST_F(PasseStockage, LeProjetPartEnQuarantaineAvecSaLigne) {
  // The `.DS_Store` is on the site too, yet it is left out of the count: one file is reported, and
  // the quarantine line below lists `p1-0` without `p1-1`.
  const auto dossier = projet("p1", {{"Samples/k.wav", "kick"}, {".DS_Store", "x"}});
  const auto avant = maintenant();
  auto r = examiner("p1", dossier);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 1u);
  // The clock moves while the examination waits on it: the move's own time names the folder.
  std::vector<fs::path> entrees(fs::directory_iterator(quarantaine()), fs::directory_iterator{});
  ASSERT_EQ(entrees.size(), 1u);
  const fs::path vers = entrees[0];
  // `stoull` stops at the first character that is not a digit, so a name such as "1700000000-p1"
  // gives 1700000000. Rebuilding the name from that number below proves there is nothing else in
  // it.
  const auto quand = std::stoull(vers.filename().string());
  EXPECT_GE(quand, avant);
  EXPECT_EQ(vers.filename().string(), std::to_string(quand) + "-p1");
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_EQ(lire(vers / "Samples/k.wav"), "kick");
  EXPECT_FALSE(liens().contains("p1"));
  const auto reg = registre::lire(*app);
  EXPECT_TRUE(reg->projets.empty());
  EXPECT_TRUE(reg->fichiers.empty());
  // The whole file is compared, final newline included. The keys stand in alphabetical order
  // because that is how the JSON library writes its objects, so a key added to the line has to be
  // placed here accordingly.
  const std::string attendu = R"({"de":")" + dossier.string() + R"(","fichiers":["p1-0"],"octets":)" +
                              std::to_string(r->octets) + R"(,"projet":"p1","quand":)" + std::to_string(quand) +
                              R"(,"tailles":{"Samples/k.wav":4},"vers":")" + vers.string() + "\"}\n";
  EXPECT_EQ(journal_q(), attendu);
  EXPECT_EQ(r->octets, stockage::taille_du_dossier(vers));
}

TEST_F(PasseStockage, ChaqueRefusAvecSonTexteEtRienNeBouge) {
  // `preparer` runs once the project is in place and identical on both sides, so its change is the
  // one thing that can explain the refusal. `raison` is compared in full, not searched for.
  struct Cas {
    std::string nom;
    std::function<void(const fs::path&)> preparer;
    std::string raison;
  };
  const std::vector<Cas> cas = {
      {"session d'un autre logiciel",
       [this](const fs::path& dos) {
         processus->poser_processus(std::vector<ProcessusNomme>{{"9", "REAPER"}});
         processus->poser_fichiers("9", {dos / "a.als" / "x.rpp"});
       },
       "ouvert dans un logiciel"},
      {"Live dont le set ne se dit pas",
       [this](const fs::path&) {
         // No open file is given for this process. The program running without saying which set it
         // has open is enough to refuse, since the project could be that set.
         processus->poser_processus(std::vector<ProcessusNomme>{{"7", "Live"}});
       },
       "ouvert dans un logiciel"},
      {"un envoi en attente",
       [this](const fs::path& dos) {
         // The queued task points at a file of the project and names the project, in the waiting
         // state: an upload not yet started holds the folder as well.
         envois::Tache tache;
         tache.id = "t";
         tache.chemin = (dos / "a.als").string();
         tache.projet = "p";
         tache.etat = envois::EtatTache::attente;
         app->etat<envois::File>().avec([&](envois::File& f) { f.taches.push_back(tache); });
       },
       "un envoi est en cours"},
      {"registre illisible",
       [this](const fs::path&) {
         registre::modifier(*app, [](registre::Registre& r) {
           r.illisible = true;
           return false;
         });
       },
       "registre illisible"},
      {"un projet rangé dedans",
       [this](const fs::path& dos) { fs::create_directories(dos / "Sous");
         registre::relier(*app, dos / "Sous", "autre"); }, "un autre projet est rangé dedans"},
      {"gardé", [](const fs::path& dos) { ecrire(dos / ".garder-sur-le-mac", ""); }, "gardé sur ce poste"},
      {"un lien dedans", [](const fs::path& dos) { fs::create_symlink("/etc", dos / "lien"); }, "un raccourci dedans"},
      {"un fichier resté dans le nuage",
       [this](const fs::path& dos) { nuage->marquer(dos / "b.wav"); },
       "un fichier n'est pas entier sur ce poste"},
      {"un fichier sans fiche",
       [](const fs::path& dos) { ecrire(dos / "nouveau.wav", "n"); },
       "un fichier n'est pas identique sur VRIX"},
      {"un fichier changé sur le site",
       [this](const fs::path&) {
         // The size stays 3, that of "set", so the sizes agree and the digest has to tell the two
         // apart.
         d->base().remplacer("file_versions", json::array({{{"file_id", "p-0"}, {"version_no", 1}, {"size_bytes", 3},
                                                               {"contenu_sha256", std::string(64, '0')}}}));
       },
       "un fichier n'est pas identique sur VRIX"},
      {"touché pendant la lecture du site",
       [this](const fs::path& dos) {
         // The hook runs while the double handles the read of `files`, after the examination has
         // begun. The new text is 18 bytes against 3 for "son", so the change shows in the size
         // even if the file time is too coarse. The path is captured by value because the hook
         // runs after this function has returned.
         essai::double_service::Panne p;
         p.service = essai::double_service::Service::Rest;
         p.chemin = "/rest/v1/files";
         p.pendant = [f = dos / "b.wav"] { ecrire(f, "beaucoup plus long"); };
         d->ajouter_panne(p);
       },
       "un fichier a changé pendant la vérification"},
  };
  // One app serves every case, so whatever an earlier case left is undone first: folders, site
  // rows, planned faults, processes, queued uploads, and the registry with its unreadable flag and
  // its inner project.
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(bibliotheque());
    d->base().remplacer("files", json::array());
    d->base().remplacer("file_versions", json::array());
    d->vider_pannes();
    processus->poser_processus(std::vector<ProcessusNomme>{});
    app->etat<envois::File>().avec([](envois::File& f) { f.taches.clear(); });
    registre::modifier(*app, [](registre::Registre& r) {
      r = {};
      return true;
    });
    const auto dossier = projet("p", {{"a.als", "set"}, {"b.wav", "son"}});
    // The project has the same path in each case, so the cloud mark set on `b.wav` by an earlier
    // one would still apply to the new file.
    nuage->effacer(dossier / "b.wav");
    c.preparer(dossier);
    auto r = examiner("p", dossier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.raison);
    // Checks that the file is there and not empty rather than its exact text, because the last
    // case rewrites it during the examination.
    EXPECT_EQ(lire(dossier / "b.wav").empty(), false);
    EXPECT_TRUE(liens().contains("p"));
    EXPECT_FALSE(fs::exists(quarantaine()) && !fs::is_empty(quarantaine()));
  }
}

// A recording program keeps its audio file open, not its session: whatever
// is written into the project while the site is read keeps the whole
// project on this computer, and nothing of it goes into quarantine.
TEST_F(PasseStockage, CeQuiSEcritPendantLExamenGardeLeProjetSurCePoste) {
  struct Cas {
    std::string nom;
    fs::path ecrit;  // below the project folder
    std::function<void(const fs::path&)> ecrire_pendant;
  };
  const std::vector<Cas> cas = {
      {"une prise nouvelle", "Enregistrement du jour.wav",
       [](const fs::path& f) { ecrire(f, "prise unique"); }},
      {"dans un dossier nouveau", "Prises/Prise 2.wav", [](const fs::path& f) { ecrire(f, "prise"); }},
      {"un raccourci", "lien", [](const fs::path& f) { fs::create_symlink("/etc", f); }},
  };
  // The project has the same path in each case and the log is not emptied, so the same line piles
  // up: one is expected after the first case, two after the second, three after the third.
  std::size_t refus = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(bibliotheque());
    d->base().remplacer("files", json::array());
    d->base().remplacer("file_versions", json::array());
    d->vider_pannes();
    const auto dossier = projet("p", {{"a.als", "set"}, {"b.wav", "son"}});
    essai::double_service::Panne p;
    p.service = essai::double_service::Service::Rest;
    p.chemin = "/rest/v1/files";
    // `c` is held by reference, which is enough because the pass ends within this turn of the
    // loop; the target path is computed now and kept by value.
    p.pendant = [&c, f = dossier / c.ecrit] { c.ecrire_pendant(f); };
    d->ajouter_panne(p);
    // An immediate pass, so that the zero count comes from the refusal and not from a dry first
    // pass.
    EXPECT_EQ(passer(true), (stockage::Bilan{0, 0}));
    const std::string ligne = "stockage : « " + dossier.string() + " » reste sur ce poste (modifié pendant l'examen)";
    EXPECT_EQ(essai::occurrences(journal_appli(), ligne), ++refus) << journal_appli();
    // `symlink_status` looks at the link itself. A plain `exists` would follow it and answer for
    // `/etc`.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dossier / c.ecrit)));
    EXPECT_EQ(lire(dossier / "a.als"), "set");
    EXPECT_EQ(lire(dossier / "b.wav"), "son");
    EXPECT_EQ(liens()["p"], dossier.string());
    EXPECT_FALSE(registre::lire(*app)->projets.empty());
    EXPECT_TRUE(!fs::exists(quarantaine()) || fs::is_empty(quarantaine()));
  }
}

// Just after the move, a copy written to through a descriptor that followed
// the folder goes back to its place with its link; otherwise it stays.
TEST_F(PasseStockage, UneCopieEcriteApresLeDeplacementRevientASaPlace) {
  const fs::path dossier = bibliotheque() / "Musique" / "Projet p";
  const fs::path vers = quarantaine() / "1600000000-p";
  // What the examination would have kept of `a.als`: 3 bytes, and its time in nanoseconds, which
  // is 1'600'000'000 seconds times 10^9. It matches the date `deplace` gives the copy.
  const stockage::Retenus retenus = {{"a.als", {3, 1'600'000'000'000'000'000}}};
  // Sets the disk as it stands just after a move, without running one: the copy in quarantine,
  // nothing at the old place, no link. The copies carry the retained date, so a difference can
  // come only from a size or an unexpected name.
  const auto deplace = [&](const std::map<std::string, std::string>& contenu) {
    fs::remove_all(vers);
    fs::remove_all(dossier);
    for (const auto& [relatif, octets] : contenu) {
      ecrire(vers / relatif, octets);
      dater(vers / relatif, 1'600'000'000);
    }
    ecrire(donnees() / "bibliotheque-liens.json", "{}");
  };
  deplace({{"a.als", "set"}, {".DS_Store", "x"}});
  // No value means the copy stays in quarantine. The `.DS_Store` is not among the retained files
  // either, but it does not count as something written.
  EXPECT_EQ(stockage::renvoyer_si_ecrit(*app, "p", dossier, vers, retenus), std::nullopt);
  EXPECT_EQ(lire(vers / "a.als"), "set");
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_FALSE(liens().contains("p"));

  struct Cas {
    std::string nom;
    std::map<std::string, std::string> contenu;
    std::string ecart;
  };
  const std::vector<Cas> cas = {
      {"une prise écrite", {{"a.als", "set"}, {"Enregistrement du jour.wav", "prise"}},
       "« Enregistrement du jour.wav » n'y était pas à l'examen"},
      {"la session allongée", {{"a.als", "set et plus"}}, "« a.als » a changé depuis l'examen"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    deplace(c.contenu);
    // The returned text is the reason for the return. "set et plus" has 11 bytes against the 3
    // retained, which is enough although its date is the same.
    EXPECT_EQ(stockage::renvoyer_si_ecrit(*app, "p", dossier, vers, retenus), c.ecart);
    EXPECT_FALSE(fs::exists(vers));
    for (const auto& [relatif, octets] : c.contenu) EXPECT_EQ(lire(dossier / relatif), octets);
    EXPECT_EQ(liens()["p"], dossier.string());
    EXPECT_NE(journal_appli().find("stockage : « " + vers.string() + " » revient à « " + dossier.string() + " » (" +
                                   c.ecart + ")"),
              std::string::npos)
        << journal_appli();
  }

  // Its place taken meanwhile: nothing is written over, the copy stays and says so.
  deplace({{"a.als", "set"}, {"Enregistrement du jour.wav", "prise"}});
  ecrire(dossier / "nouveau.als", "autre");
  // A value comes back here as well although the copy does not move: it says that a difference was
  // found, not that the return succeeded. A caller cannot infer from it where the folder is.
  EXPECT_TRUE(stockage::renvoyer_si_ecrit(*app, "p", dossier, vers, retenus));
  EXPECT_EQ(lire(vers / "Enregistrement du jour.wav"), "prise");
  EXPECT_EQ(lire(dossier / "nouveau.als"), "autre");
  // The two folders are not merged: even a file with no namesake at the old place stays in
  // quarantine.
  EXPECT_FALSE(fs::exists(dossier / "a.als"));
  EXPECT_NE(journal_appli().find("stockage : « " + vers.string() + " » ne peut pas revenir à « " + dossier.string() +
                                 " » ("),
            std::string::npos)
      << journal_appli();
}

// With `.DS_Store` set aside no file is left to compare, and an empty list counts as not
// identical. Otherwise a folder would go with nothing on the site vouching for it.
TEST_F(PasseStockage, SeulementUnDSStoreNEstPasIdentique) {
  const auto dossier = projet("p", {{".DS_Store", "x"}});
  auto r = examiner("p", dossier);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "un fichier n'est pas identique sur VRIX");
}

// The line in `liberes.jsonl` is there although the project is still in its place, so a line alone
// does not prove that a quarantine exists. The unreadable links file is kept byte for byte instead
// of being replaced by a fresh one, which would lose the other links.
TEST_F(PasseStockage, LiensIllisiblesLeDossierResteEtLaLigneAussi) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  ecrire(donnees() / "bibliotheque-liens.json", "{pas du json");
  auto r = examiner("p", dossier);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bibliotheque-liens.json illisible, rien n'est récrit (")) << r.error();
  EXPECT_TRUE(fs::exists(dossier / "a.als"));
  EXPECT_NE(journal_q().find(R"("projet":"p")"), std::string::npos);
  EXPECT_EQ(lire(donnees() / "bibliotheque-liens.json"), "{pas du json");
  EXPECT_FALSE(registre::lire(*app)->projets.empty());
}

// The rename never replaces an entry: one already at the target makes it fail.
TEST_F(PasseStockage, UnDeplacementRateLaisseLienFichesEtDossier) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  // A copy, not the shared pointer's target: the comparison at the end needs the registry as it
  // was before the attempt.
  const auto avant = *registre::lire(*app);
  // Whatever second the move comes at, its target is taken.
  const auto t = maintenant();
  // The clock moves during the examination, so the names for 120 seconds, from t to t + 119, are
  // taken. All but the first stay empty, which matters: a plain POSIX rename would replace an
  // empty directory without an error.
  for (std::uint64_t s = t; s < t + 120; ++s) fs::create_directories(quarantaine() / (std::to_string(s) + "-p"));
  const fs::path occupe = quarantaine() / (std::to_string(t) + "-p");
  ecrire(occupe / "autre", "à garder");
  auto r = examiner("p", dossier);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("déplacement : ")) << r.error();
  EXPECT_EQ(lire(dossier / "a.als"), "set");
  EXPECT_EQ(lire(occupe / "autre"), "à garder");
  EXPECT_EQ(liens()["p"], dossier.string());
  EXPECT_EQ(registre::lire(*app)->projets, avant.projets);
  EXPECT_EQ(registre::lire(*app)->fichiers, avant.fichiers);
}

TEST_F(PasseStockage, LePremierPassageEstABlancPuisLesSuivantsSontReels) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  EXPECT_EQ(passer(false), (stockage::Bilan{0, 0}));
  EXPECT_TRUE(fs::exists(dossier));
  // The dry pass leaves the folders it would have freed in the marker. Its presence makes the next
  // timed pass, a few lines below, a real one.
  const auto marque = json::parse(lire(donnees() / "stockage-premier-passage.json"));
  ASSERT_EQ(marque.size(), 1u);
  EXPECT_EQ(marque[0]["dossier"], dossier.string());
  EXPECT_TRUE(journal_appli().find("stockage, à blanc : 1 projet(s) sur 1 repasseraient en ligne seulement (0 Mo), "
                                   "rien ne bouge ce coup-ci : " + dossier.string()) != std::string::npos)
      << journal_appli();
  const auto [projets, octets] = passer(false);
  EXPECT_EQ(projets, 1u);
  EXPECT_GT(octets, 0u);
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_NE(journal_appli().find("stockage : « " + dossier.string() + " » repasse en ligne seulement (1 fichiers "
                                 "identiques sur VRIX, 0 Mo, en quarantaine un jour)"),
            std::string::npos);
  EXPECT_NE(journal_appli().find("stockage : 1 projet(s) en ligne seulement (0 Mo), 0 Mo rendus au disque"),
            std::string::npos);
}

TEST_F(PasseStockage, ABlancAvecUnChoixVideEtImmediatToutDeSuite) {
  // With the setting off the dry pass picks nothing out of the one project it sees, and still
  // writes its marker, as an empty list.
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto dossier = projet("p", {{"a.als", "set"}});
  EXPECT_EQ(passer(false), (stockage::Bilan{0, 0}));
  EXPECT_EQ(lire(donnees() / "stockage-premier-passage.json"), "[]");
  EXPECT_NE(journal_appli().find("stockage, à blanc : 0 projet(s) sur 1 repasseraient en ligne seulement (0 Mo), "
                                 "rien ne bouge ce coup-ci : "),
            std::string::npos);
  // Without the marker a timed pass would be dry again, so the move that follows is owed to
  // `immediat` alone.
  fs::remove(donnees() / "stockage-premier-passage.json");
  ecrire(donnees() / "stockage.json", R"({"actif":true,"delai_jours":1,"limite_go":0,"derniers":0})");
  EXPECT_EQ(passer(true).first, 1u);
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_FALSE(fs::exists(donnees() / "stockage-premier-passage.json"));
}

TEST_F(PasseStockage, LesQuarantainesEchuesEtCellesQuiRestent) {
  // The marker makes the pass real and the setting turned off keeps it from freeing projects,
  // which leaves the quarantines as its only work.
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto t = maintenant();
  const fs::path dehors = racine / "dehors";
  fs::create_directories(dehors / "Musique");
  ecrire(dehors / "Musique/garde.wav", "x");
  fs::create_directories(quarantaine());
  fs::create_symlink(dehors, quarantaine() / "lien-dehors");
  struct Ligne {
    std::string nom;
    std::uint64_t age;
    std::vector<std::string> ids;
    bool efface;
  };
  // `v1` has a null deletion date and `v2` has none at all: both count as held by the site. `mort`
  // has a date and does not.
  d->base().ajouter("files", json::array({{{"id", "v1"}, {"deleted_at", nullptr}},
                                          {{"id", "v2"}},
                                          {{"id", "mort"}, {"deleted_at", "2026-01-01T00:00:00Z"}}}));
  // The limit is 86'400 seconds: one second less stays, exactly that goes. One dead file among
  // several keeps the whole folder, and `v1` listed twice does not make the site look short of a
  // file.
  const std::vector<Ligne> lignes = {
      {"jeune", 86'399, {"v1"}, false},          {"echue", 86'400, {"v1", "v2"}, true},
      {"sans-fichiers", 90'000, {}, true},        {"un-mort", 90'000, {"v1", "mort"}, false},
      {"en-double", 90'000, {"v1", "v2", "v1"}, true},
  };
  std::string texte;
  for (const auto& l : lignes) {
    fs::create_directories(quarantaine() / l.nom);
    ecrire(quarantaine() / l.nom / "f", "contenu");
    texte += json{{"de", "/x"}, {"fichiers", l.ids}, {"octets", 1}, {"projet", "p"}, {"quand", t - l.age},
                  {"vers", (quarantaine() / l.nom).string()}}
                 .dump() +
             "\n";
  }
  // Old lines with no files, so nothing but their path protects them: one climbs out through "..",
  // one is plainly outside, one is a link in the quarantine that leads outside. The file behind
  // them and the link itself have to survive.
  for (const std::string& vers : {(quarantaine() / ".." / "dehors").string(), (dehors / "Musique").string(),
                                 (quarantaine() / "lien-dehors").string()}) {
    texte += json{{"fichiers", json::array()}, {"quand", 0}, {"vers", vers}}.dump() + "\n";
  }
  // A line cut by a crash: the next project line is not glued to it.
  texte += R"({"de":"/coupee","fichiers":[)";
  ecrire(donnees() / "liberes.jsonl", texte);

  passer(false);
  for (const auto& l : lignes) EXPECT_EQ(fs::exists(quarantaine() / l.nom), !l.efface) << l.nom;
  EXPECT_EQ(lire(dehors / "Musique/garde.wav"), "x");
  EXPECT_TRUE(fs::is_symlink(quarantaine() / "lien-dehors"));
  const auto q = journal_q();
  EXPECT_NE(q.find(R"({"efface":")" + (quarantaine() / "echue").string() + R"(","octets":)"), std::string::npos);
  // The cut line gets its newline before the deletion is recorded. Glued to it, the record would
  // be unreadable and the deletion forgotten.
  EXPECT_NE(q.find("\"fichiers\":[\n{\"efface\""), std::string::npos) << "la ligne coupée est terminée d'abord";
  const std::string reste = "stockage : « " + (quarantaine() / "un-mort").string() +
                            " » reste en quarantaine (le site ne tient plus tous ses fichiers, ou n'a pas répondu)";
  EXPECT_NE(journal_appli().find(reste), std::string::npos);
  passer(false);
  const auto j = journal_appli();
  // Searching again one character after the first match finds a second line: the folder that stays
  // is reported on both passes.
  EXPECT_NE(j.find(reste, j.find(reste) + 1), std::string::npos) << "à chaque passage";

  // Without access nothing is deleted; the rest of the pass goes on.
  fs::remove_all(quarantaine() / "un-mort");
  fs::create_directories(quarantaine() / "sans-fichiers");
  // Rewriting the journal also drops the record of the earlier deletion, so the recreated folder
  // is due again and only the lost session can keep it.
  ecrire(donnees() / "liberes.jsonl", json{{"fichiers", json::array()}, {"quand", 0},
                                           {"vers", (quarantaine() / "sans-fichiers").string()}}
                                          .dump() +
                                          "\n");
  deconnecter();
  // An order for a project that is not here: its file disappearing shows that the pass went on
  // past the quarantines.
  ecrire(donnees() / "stockage-commande.json", R"({"projets":["absent"]})");
  passer(false);
  EXPECT_TRUE(fs::exists(quarantaine() / "sans-fichiers"));
  EXPECT_FALSE(fs::exists(donnees() / "stockage-commande.json"));
}

// At the end of its day a quarantine is deleted only when it holds what the
// examination read: a file written into it since, or grown, keeps it.
TEST_F(PasseStockage, UneQuarantaineNEstEffaceeQueTelleQuExaminee) {
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  // The site holds `v1` throughout, so a folder that stays does so because of what is on disk.
  d->base().ajouter("files", json::array({{{"id", "v1"}, {"deleted_at", nullptr}}}));
  // `tailles` left out gives a line without that key, which is different from one with an empty
  // object.
  struct Cas {
    std::string nom;
    std::map<std::string, std::string> contenu;
    std::optional<json> tailles;
    std::string reste;  // why it stays; empty when it goes
  };
  // Extra or grown files keep the folder, a missing one does not. A size written as the string "3"
  // is ignored, so its file counts as unknown and the folder stays. A line without sizes has
  // nothing to compare with, and the folder goes even with other files in it.
  const std::vector<Cas> cas = {
      {"telle-quelle", {{"a.als", "set"}, {"Sons/b.wav", "son"}, {".DS_Store", "x"}},
       json{{"a.als", 3}, {"Sons/b.wav", 3}}, ""},
      {"un-fichier-en-moins", {{"a.als", "set"}}, json{{"a.als", 3}, {"b.wav", 3}}, ""},
      {"une-prise-ajoutee", {{"a.als", "set"}, {"Enregistrement du jour.wav", "prise"}}, json{{"a.als", 3}},
       "« Enregistrement du jour.wav » n'y était pas à l'examen"},
      {"un-fichier-allonge", {{"a.als", "set et plus"}}, json{{"a.als", 3}}, "« a.als » a changé depuis l'examen"},
      {"une-taille-illisible", {{"a.als", "set"}}, json{{"a.als", "3"}}, "« a.als » n'y était pas à l'examen"},
      {"ligne-d-avant", {{"a.als", "set"}, {"autre.wav", "x"}}, std::nullopt, ""},
  };
  std::string texte;
  for (const auto& c : cas) {
    for (const auto& [relatif, octets] : c.contenu) ecrire(quarantaine() / c.nom / relatif, octets);
    // 90'000 seconds is past the 86'400 of the limit, so age does not hold back a case.
    json ligne{{"de", "/x"}, {"fichiers", {"v1"}}, {"octets", 1}, {"projet", "p"}, {"quand", maintenant() - 90'000},
               {"vers", (quarantaine() / c.nom).string()}};
    if (c.tailles) ligne["tailles"] = *c.tailles;
    texte += ligne.dump() + "\n";
  }
  ecrire(donnees() / "liberes.jsonl", texte);
  passer(false);
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(fs::exists(quarantaine() / c.nom), !c.reste.empty());
    if (c.reste.empty()) continue;
    for (const auto& [relatif, octets] : c.contenu) EXPECT_EQ(lire(quarantaine() / c.nom / relatif), octets);
    EXPECT_NE(journal_appli().find("stockage : « " + (quarantaine() / c.nom).string() + " » reste en quarantaine (" +
                                   c.reste + ")"),
              std::string::npos)
        << journal_appli();
  }
}

TEST_F(PasseStockage, UneQuarantaineSansFichiersSEffaceSansLecture) {
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  fs::create_directories(quarantaine() / "vide");
  ecrire(donnees() / "liberes.jsonl",
         json{{"fichiers", json::array()}, {"quand", 0}, {"vers", (quarantaine() / "vide").string()}}.dump() + "\n");
  // Counted just before the pass and compared after it: with no file to check on the site, the
  // deletion goes ahead without asking.
  const auto avant = lectures_files();
  passer(false);
  EXPECT_FALSE(fs::exists(quarantaine() / "vide"));
  EXPECT_EQ(lectures_files(), avant);
}

TEST_F(PasseStockage, LesDemandesGardeesRetireesOuIllisibles) {
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto garde = projet("g", {{"a.als", "set"}});
  ecrire(garde / ".garder-sur-le-mac", "");
  const auto part = projet("q", {{"a.als", "set"}});
  // The setting is off, yet the order is carried out. Of its four entries only `g`, kept on this
  // computer, remains in the file for a later pass; the unknown project, the number and the
  // project freed are dropped.
  ecrire(donnees() / "stockage-commande.json", R"({"projets":["g","inconnu",7,"q"]})");
  EXPECT_EQ(passer(false).first, 1u);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(lire(donnees() / "stockage-commande.json"), R"({"projets":["g"]})");
  const auto j = journal_appli();
  EXPECT_NE(j.find("stockage, demande : inconnu sans dossier sur ce poste"), std::string::npos);
  EXPECT_NE(j.find("stockage, demande : « " + garde.string() + " » reste sur ce poste (gardé sur ce poste)"),
            std::string::npos);
  EXPECT_NE(j.find("stockage, demande : « " + part.string() + " » repasse en ligne seulement (1 fichiers"),
            std::string::npos);

  // An order that cannot be parsed is removed too, so it does not come back at each pass.
  ecrire(donnees() / "stockage-commande.json", "{pas lisible");
  passer(false);
  EXPECT_FALSE(fs::exists(donnees() / "stockage-commande.json"));
}

// The command during the timed pass: it waits, then answers its own counts,
// and the two never examine at once.
TEST_F(PasseStockage, DeuxPassagesNeSExaminentJamaisEnMemeTemps) {
  deja_passe();
  const auto dossier = projet("p", {{"a.als", "set"}});
  // `tenue` tells the test that the first pass is inside its site read, and `lachee` lets it go
  // on. The second is shared so that the hook can hold its own copy of the future.
  std::promise<void> tenue, lachee;
  auto lacher = lachee.get_future().share();
  essai::double_service::Panne p;
  p.service = essai::double_service::Service::Rest;
  p.chemin = "/rest/v1/files";
  // `set_value` throws if called twice, so this hook supports a single read; the count at the end
  // confirms there was one.
  p.pendant = [&tenue, lacher] {
    tenue.set_value();
    lacher.wait();
  };
  d->ajouter_panne(p);
  auto premiere = asio::co_spawn(app->executeur(), stockage::passe(*app, false), asio::use_future);
  ASSERT_EQ(tenue.get_future().wait_for(30s), std::future_status::ready);
  auto seconde = asio::co_spawn(app->executeur(), stockage::passe(*app, true), asio::use_future);
  // The second pass is still pending after 200 ms while the first is held, where one free to run
  // would have found its answer.
  EXPECT_EQ(seconde.wait_for(200ms), std::future_status::timeout);
  lachee.set_value();
  ASSERT_EQ(premiere.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(premiere.get().first, 1u);
  ASSERT_EQ(seconde.wait_for(30s), std::future_status::ready);
  // By its turn the project is gone, so it counts zero instead of repeating the first pass's
  // result, and it has no reason to read `files`.
  EXPECT_EQ(seconde.get(), (stockage::Bilan{0, 0}));
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_EQ(lectures_files(), 1u);
}

// Space freed stays free: the mirror's passes over the library leave a freed
// project online until the user keeps it on this computer again.
TEST_F(PasseStockage, UnProjetLibereNeRedescendQuApresGarderSurCePoste) {
  const std::string org = "0e000000-0000-4000-8000-0000000000c1";
  const std::string beat = "0e000000-0000-4000-8000-0000000000c2";
  // This flag is global to the process, so it is lowered before the test and again at its end,
  // lest one test's planned loop reach another.
  miroir::boucle_prevue.store(false);
  // 2^50 bytes free: lack of room cannot be the reason the project stays online.
  nuage->fixer_place_libre(std::uint64_t{1} << 50);
  essai::brancher_dossiers_du_site(*d);
  d->base().remplacer("organizations", json::array({{{"id", org}, {"name", "Label"}, {"kind", "label"}}}));
  ecrire(donnees() / "activites.json", json{{org, bibliotheque().string()}}.dump());
  essai::projet_du_site(*d, org, beat, "Beat", "Musique");
  essai::fichier_du_site(*d, beat, "f1", "Beat.als", "set");
  essai::fichier_du_site(*d, beat, "f2", "kick.wav", "kick");
  const fs::path dossier = bibliotheque() / "Musique" / "Beat";
  relier_local(beat, dossier, {{"Beat.als", "set", "f1"}, {"kick.wav", "kick", "f2"}});
  ASSERT_EQ(passer(true).first, 1u);
  ASSERT_FALSE(fs::exists(dossier));

  // Starts the mirror and waits until it is at rest. Both flags have to be down twice, 30 ms
  // apart, because one may drop just before the other rises, and a single look could fall in that
  // gap.
  const auto suivre = [&] {
    miroir::activer(*app, org, bibliotheque().string());
    const auto au_repos = [] { return !miroir::boucle_prevue.load() && !miroir::rattrapage_en_cours.load(); };
    EXPECT_TRUE(derouler([&] {
      if (!au_repos()) return false;
      std::this_thread::sleep_for(30ms);
      return au_repos();
    }));
  };
  suivre();
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_NE(journal_appli().find("descente : 1 projet(s) libéré(s) par la règle de place, laissé(s) en ligne "
                                 "jusqu'à ce qu'on les redemande : " + beat),
            std::string::npos)
      << journal_appli();

  std::promise<Resultat<std::string>> reponse;
  // Goes through the command dispatcher with the local page's origin, as a request from the page
  // would. The answer comes through the callback, and the promise makes the test wait for it
  // before the mirror runs again.
  ASSERT_TRUE(main::repartir(
      *app, {"envois", std::string(plateforme::ORIGINE_LOCALE), "garder_sur_le_mac", json{{"projet", beat}, {"oui", true}}.dump()},
      [&reponse](Resultat<std::string> r) { reponse.set_value(std::move(r)); }, main::commandes()));
  EXPECT_EQ(reponse.get_future().get(), "null");
  suivre();
  EXPECT_EQ(lire(dossier / "Beat.als"), "set");
  EXPECT_EQ(lire(dossier / "kick.wav"), "kick");
  miroir::boucle_prevue.store(false);
}

TEST(QuarantainesEchues, UnJourPlusUneSecondeEtLesLignesEcartees) {
  // With t at 1'000'000 a line is due from 1'000'000 − 86'400 = 913'600 downwards, so 913'601 is
  // left out. A time ahead of t is left out as well; an unsigned subtraction would turn it into a
  // huge age.
  const std::uint64_t t = 1'000'000;
  const std::string texte = std::string(R"({"quand":913600,"vers":"/q/a","fichiers":["x",3,"y"]})") + "\n" +
                            R"({"quand":913601,"vers":"/q/a-jeune","fichiers":[]})" + "\n" +
                            R"({"quand":1,"efface":"/q/b","vers":"/q/b","fichiers":[]})" + "\n" +
                            R"({"quand":1,"efface":null,"vers":"/q/c","fichiers":[]})" + "\n" +
                            R"({"quand":-1,"vers":"/q/d","fichiers":[]})" + "\n" +
                            R"({"quand":1,"vers":7,"fichiers":[]})" + "\n" + R"({"quand":1,"vers":"/q/e"})" + "\n" +
                            R"({"quand":2000000,"vers":"/q/futur","fichiers":[]})" + "\npas du json\n" +
                            R"({"quand":1,"vers":"/q/t","fichiers":[],"tailles":{"a":3,"b/c":-1,"d":"4","e":0}})" +
                            "\n" + R"({"quand":1,"vers":"/q/u","fichiers":[],"tailles":[1]})" + "\n" +
                            R"({"quand":1,"vers":"/q/fin","fichiers":[]})";
  // A null `efface` counts as not deleted, and the last line is read without its newline. Entries
  // that are not strings leave `fichiers`, and sizes other than whole numbers from zero up leave
  // `tailles`. `/q/u` gets an empty set where `/q/c` gets none: the first makes every file found
  // unknown, the second skips the comparison.
  EXPECT_EQ(stockage::quarantaines_echues(texte, t),
            (std::vector<stockage::QuarantaineEchue>{{"/q/a", {"x", "y"}},
                                                     {"/q/c", {}},
                                                     {"/q/t", {}, stockage::Retenus{{"a", {3}}, {"e", {0}}}},
                                                     {"/q/u", {}, stockage::Retenus{}},
                                                     {"/q/fin", {}}}));
}

TEST(TousIdentiques, ChaqueFichierASonJumeau) {
  // The cases below each break one condition against this table: no file at all, no site id, an id
  // the site lacks, another size, a digest in capitals. Digests are compared as text, so "AA" is
  // not "aa".
  const std::unordered_map<std::string, miroir::VersionSite> site = {{"a", {3, "aa"}}, {"b", {4, "bb"}}};
  struct Cas {
    std::vector<stockage::FichierLocal> locaux;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {{}, false},
      {{{"a", 3, "aa"}, {"b", 4, "bb"}}, true},
      {{{"a", 3, "aa"}, {std::nullopt, 4, "bb"}}, false},
      {{{"c", 3, "aa"}}, false},
      {{{"a", 4, "aa"}}, false},
      {{{"a", 3, "AA"}}, false},
  };
  for (std::size_t i = 0; i < cas.size(); ++i) EXPECT_EQ(stockage::tous_identiques(cas[i].locaux, site), cas[i].attendu) << i;
}

}  // namespace
}  // namespace vrix
