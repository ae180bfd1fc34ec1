// The watch thread over real inotify in a sandbox, the manual clock driving
// its 0.3 s waits, its 1.5 s passes and the 3 s a file must hold still.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/empreinte.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "import/veille.hpp"
#include "noyau/appli.hpp"
#include "noyau/changements.hpp"
#include "plateforme/essai/changements_essai.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::veille {
namespace {

using namespace std::chrono_literals;

// Runs the real `fil` on its own thread while the test thread moves the manual clock. A test
// changes files, advances the clock through `tour` or `tours`, then reads the state once the
// thread is asleep again, so no result hangs on real-time delays.
class FilDeVeille : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    app->gerer(Veilles{});
    app->gerer(importation::Importation{});
    app->gerer(envois::File{});
    // The zero of `secondes`, so times in the tests count from the end of the set-up.
    depart = horloge->instant();
  }
  void TearDown() override {
    // The thread works on `app`, so it must end before the base class tears down. Destroying a
    // thread still joinable would also terminate the program.
    if (fil_.joinable()) arreter();
    AppliEssai::TearDown();
  }

  // The stop flag is read after each wait, so a stop takes effect once the clock has let the
  // current wait end.
  void demarrer() {
    fil_ = std::thread([this] {
      OptionsFil o;
      o.hors_tour = [this](const std::function<void()>& attente) {
        attente();
        return !arret_.load();
      };
      fil(*app, o);
    });
    au_repos(0);
  }
  // The thread is back in its wait: asleep on the clock for a new cycle.
  virtual void au_repos(std::size_t sommeils_avant) {
    // A sleeper alone proves nothing: just after the clock moves, the thread may not have woken
    // from its old sleep yet. The count must also have passed the value taken beforehand.
    ASSERT_TRUE(essai::attendre([&] { return horloge->sommeils() > sommeils_avant && horloge->dormeurs() >= 1; }));
  }
  // The flag goes up before the clock moves. The other way round, the thread could wake, read
  // false and enter a new wait that nobody ends, and `join` would hang. One second outlasts the
  // 0.3 s wait, and lowering the flag at the end lets `demarrer` be called again.
  void arreter() {
    arret_ = true;
    horloge->avancer(1s);
    fil_.join();
    arret_ = false;
  }
  // One cycle of the thread: 0.3 s on the clock, then back to its wait.
  void tour() {
    // Read before the clock advances: taken later, the count might already include the new sleep,
    // and `au_repos` would wait for one more that does not come.
    const auto s = horloge->sommeils();
    horloge->avancer(300ms);
    au_repos(s);
  }
  // Small steps rather than one jump, so the thread gets a round every 0.3 s. 20 rounds make 6 s,
  // more than the 3 s of rest plus a 1.5 s gap between passes.
  void tours(int n) {
    for (int i = 0; i < n; ++i) tour();
  }
  double secondes() const { return std::chrono::duration<double>(horloge->instant() - depart).count(); }

  fs::path dossier(const std::string& nom) {
    fs::create_directories(racine / nom);
    return racine / nom;
  }
  // A refused watch marks the test as failed and gives back an empty `Veille`, so the test goes on
  // without reading a missing value.
  Veille veiller(const fs::path& d, bool pour_import, const std::string& titre = "Album") {
    auto v = ajouter(*app, d, "p-" + titre, titre, pour_import);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : Veille{};
  }
  std::vector<envois::Tache> taches() { return app->etat<envois::File>().copie().taches; }
  // Sorted, so that expectations do not depend on the order in which a pass queued the files. The
  // order is by bytes: capitals come before small letters.
  std::vector<std::string> chemins_des_taches() {
    std::vector<std::string> c;
    for (const auto& t : taches()) c.push_back(t.chemin);
    std::sort(c.begin(), c.end());
    return c;
  }
  std::set<std::string> vus() { return app->etat<Veilles>().copie().vus; }
  std::optional<importation::Plan> plan() { return importation::plan_courant(*app); }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  // The search resumes one byte after each match, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  static std::size_t compter(const std::string& texte, const std::string& motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
    return n;
  }

  plateforme::Horloge::instant_t depart;
  std::thread fil_;
  // Written by the test thread and read by the watch thread, hence atomic.
  std::atomic<bool> arret_{false};
};

TEST_F(FilDeVeille, UnFichierEcritPeuAPeuEstPrisUneFoisTroisSecondesApresSonDernierChangement) {
  const auto d = dossier("Sons");
  const auto v = veiller(d, false);
  demarrer();
  // An empty file beside the real one: the single task expected further down shows that it is not
  // proposed.
  ecrire(d / "vide.wav", "");
  std::string contenu;
  // A chunk every 1.2 s over 4 s.
  for (int i = 0; i < 4; ++i) {
    contenu += std::string(1000, 'a' + i);
    ecrire(d / "lent.wav", contenu);
    tours(4);
  }
  // The last write came before the last four rounds, 4 x 0.3 = 1.2 s ago. Four chunks bring the
  // clock to 4.8 s, so this is 3.6.
  const double dernier = secondes() - 1.2;
  std::optional<double> pris;
  for (int i = 0; i < 30; ++i) {
    tour();
    // Keeps the first moment a task shows. The loop runs its full 9 s all the same, so that a
    // second proposal of the same file would be caught.
    if (!pris && !taches().empty()) pris = secondes();
  }
  ASSERT_TRUE(pris);
  EXPECT_GE(*pris, dernier + 3.0);
  // 3 s of rest, up to 1.5 s until the next pass, one round to notice the change and one for the
  // grain of the measurement: from 3.6 s, the file must be taken between 6.6 and 8.7 s.
  EXPECT_LE(*pris, dernier + 3.0 + 1.5 + 0.3 + 0.3);
  ASSERT_EQ(taches().size(), 1u);
  const auto t = taches().front();
  EXPECT_EQ(t.chemin, (d / "lent.wav").string());
  EXPECT_EQ(t.etat, envois::EtatTache::repere);
  EXPECT_EQ(t.projet, v.projet);
  EXPECT_EQ(t.projet_titre, "Album");
  EXPECT_EQ(t.taille, 4000u);
  struct stat st {};
  ASSERT_EQ(::stat((d / "lent.wav").c_str(), &st), 0);
  // The key of a plain watch, path|size|modification time, with the time in whole seconds.
  EXPECT_TRUE(vus().contains(fmt::format("{}|4000|{}", (d / "lent.wav").string(), st.st_mtime)));
  EXPECT_EQ(compter(journal(), "veille : 1 fichier(s) repéré(s), en attente de ton accord"), 1u);
  EXPECT_EQ(compter(journal(), "veille active sur « " + d.string() + " »"), 1u);
  // envois.json went with it.
  EXPECT_NE(lire(donnees() / "envois.json").find("lent.wav"), std::string::npos);
}

TEST_F(FilDeVeille, LesNomsEtDossiersEcartesNeSontJamaisPris) {
  const auto d = dossier("Sons");
  veiller(d, false);
  demarrer();
  // The first four are left out by their name, their folder or their extension. "garde.wav" is the
  // control: without it, a thread that did nothing would pass as well.
  for (const char* c : {"._x.wav", "_Corbeille VRIX/a.wav", "VRIX Rendu 1/a.wav", "note.txt", "garde.wav"}) {
    fs::create_directories((d / c).parent_path());
    ecrire(d / c, "RIFF");
  }
  tours(20);
  EXPECT_EQ(chemins_des_taches(), std::vector<std::string>{(d / "garde.wav").string()});
}

TEST_F(FilDeVeille, EffaceAvantDEtreCompletNeLaisseRienDeplaceEstVuSousSonNouveauNom) {
  const auto d = dossier("Sons");
  veiller(d, true);
  veiller(dossier("Autre"), false, "Simple");
  demarrer();
  ecrire(d / "parti.wav", "RIFF");
  ecrire(racine / "Autre/parti.wav", "RIFF");
  ecrire(d / "avant.wav", "RIFF....");
  // 1.8 s: time for the files to be noticed, but short of the 3 s of rest, so all three are still
  // candidates when they are removed or renamed.
  tours(6);
  fs::remove(d / "parti.wav");
  fs::remove(racine / "Autre/parti.wav");
  fs::rename(d / "avant.wav", d / "apres.wav");
  tours(20);
  EXPECT_TRUE(taches().empty());
  ASSERT_TRUE(plan());
  ASSERT_EQ(plan()->lots.size(), 1u);
  ASSERT_EQ(plan()->lots[0].fichiers.size(), 1u);
  EXPECT_EQ(plan()->lots[0].fichiers[0].chemin, (d / "apres.wav").string());
  // An import watch keys on the path alone. Neither the old name nor the erased files leave a
  // trace among the seen.
  EXPECT_EQ(vus(), std::set<std::string>{(d / "apres.wav").string()});
}

TEST_F(FilDeVeille, UnDossierDeTroisSonsEntreDonneTrois) {
  const auto d = dossier("Sons");
  veiller(d, false);
  demarrer();
  fs::create_directories(racine / "Dehors/Sous");
  for (const char* c : {"Dehors/1.wav", "Dehors/2.flac", "Dehors/Sous/3.aif"}) ecrire(racine / c, "RIFF");
  // The folder is filled outside the watch and enters by a single rename, so its files raise no
  // event of their own: they are found only if the thread looks inside the folder.
  fs::rename(racine / "Dehors", d / "Dedans");
  tours(20);
  EXPECT_EQ(chemins_des_taches(), (std::vector<std::string>{(d / "Dedans/1.wav").string(), (d / "Dedans/2.flac").string(),
                                                            (d / "Dedans/Sous/3.aif").string()}));
}

TEST_F(FilDeVeille, UneVeilleSimpleProposeLExistantPuisUneReecritureSaufTacheEnCours) {
  const auto d = dossier("Sons");
  ecrire(d / "deja.wav", "RIFF");
  veiller(d, false);
  demarrer();
  tours(20);
  ASSERT_EQ(chemins_des_taches(), std::vector<std::string>{(d / "deja.wav").string()});
  // Another size while the task waits: not proposed again.
  ecrire(d / "deja.wav", "RIFF plus long");
  tours(20);
  EXPECT_EQ(taches().size(), 1u);
  // Once that task failed, a rewrite is proposed again.
  app->etat<envois::File>().avec([](envois::File& f) { f.taches[0].etat = envois::EtatTache::echec; });
  // The sizes go 4, 14, then 21 bytes, so the key changes even when the rewrites fall within the
  // same second of modification time.
  ecrire(d / "deja.wav", "RIFF plus long encore");
  tours(20);
  ASSERT_EQ(taches().size(), 2u);
  EXPECT_EQ(taches()[1].etat, envois::EtatTache::repere);
  EXPECT_EQ(taches()[1].taille, 21u);

  // A restart: the state read back from veilles.json, the queue emptied.
  arreter();
  // Read once the thread has stopped, so that nothing rewrites the file or the state during the
  // swap.
  auto relu = lire_sur_disque(lire(donnees() / "veilles.json"));
  ASSERT_TRUE(relu);
  app->etat<Veilles>().avec([&](Veilles& e) {
    e.veilles = relu->veilles;
    e.vus = std::set<std::string>(relu->vus.begin(), relu->vus.end());
  });
  app->etat_ou_nouveau<Candidats>().avec([](Candidats& c) { c.fichiers.clear(); });
  // With the queue empty, no waiting task can hold the file back any more: only the seen keys read
  // from disk can.
  app->etat<envois::File>().avec([](envois::File& f) { f.taches.clear(); });
  const auto avant = journal();
  demarrer();
  tours(20);
  EXPECT_TRUE(taches().empty());
  // Only what was logged since the restart, as the earlier proposals are in the same journal.
  const auto apres = journal().substr(avant.size());
  EXPECT_EQ(apres.find("repéré"), std::string::npos) << apres;
}

TEST_F(FilDeVeille, UneVeilleDImportRemplitLeLotDeSonDossier) {
  const auto d = dossier("Import");
  // Present before the watch was added: unlike a plain watch, an import watch leaves it out of the
  // batch.
  ecrire(d / "ancien.wav", "ancien");
  veiller(d, true, "Disque");
  demarrer();
  fs::create_directories(d / "B");
  ecrire(d / "B/neuf.wav", "même");
  ecrire(d / "a.wav", "même");
  ecrire(d / "envoye.wav", "déjà là");
  // Marks this content as already sent, which keeps "envoye.wav" out of the batch although it
  // arrives like the other two.
  importation::noter_envoye(*app, *importation::empreinte(*app, d / "envoye.wav", fs::file_size(d / "envoye.wav")), "f-1");
  tours(20);
  ASSERT_TRUE(plan());
  const auto p = *plan();
  EXPECT_EQ(p.racine, d.string());
  ASSERT_EQ(p.lots.size(), 1u);
  const auto& lot = p.lots[0];
  EXPECT_EQ(lot.dossier, d.string());
  EXPECT_EQ(lot.titre, "Import");
  EXPECT_EQ(lot.projet, "p-Disque");
  EXPECT_EQ(lot.projet_titre, "Disque");
  EXPECT_FALSE(lot.a_creer);
  EXPECT_TRUE(lot.retenu);
  EXPECT_EQ(lot.id.size(), 36u);
  // Identical contents are both new; the batch is in (sub-folder, name) order.
  using F = importation::FichierDuLot;
  const auto mtime = [](const fs::path& f) {
    struct stat st {};
    ::stat(f.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_mtime);
  };
  // "même" takes 5 bytes in UTF-8, the ê counting for two, hence a total of 10. A file at the root
  // has no sub-folder and comes before those of "B".
  EXPECT_EQ(lot.fichiers, (std::vector<F>{{(d / "a.wav").string(), "a.wav", std::nullopt, 5, mtime(d / "a.wav"), importation::Sort::neuf},
                                          {(d / "B/neuf.wav").string(), "neuf.wav", "B", 5, mtime(d / "B/neuf.wav"), importation::Sort::neuf}}));
  EXPECT_EQ(p.total_fichiers, 2u);
  EXPECT_EQ(p.total_octets, 10u);
  // "plan-import" comes before each "import-repere".
  std::vector<std::string> suite;
  for (const auto& [nom, charge] : bureau->evenements_emis()) {
    if (nom == "plan-import" || nom == "import-repere") suite.push_back(nom);
    if (nom == "import-repere") {
      const auto j = nlohmann::json::parse(charge);
      EXPECT_EQ(j["projet_titre"], "Disque");
    }
  }
  EXPECT_EQ(suite, (std::vector<std::string>{"plan-import", "import-repere", "plan-import", "import-repere"}));
  EXPECT_EQ(compter(journal(), "surveillance : « a.wav » repéré pour « Disque », en attente de validation"), 1u);
  EXPECT_EQ(compter(journal(), "veille : 2 fichier(s) repéré(s), en attente de ton accord"), 1u);
  EXPECT_TRUE(taches().empty());

  // A second import watch: a second batch of the same plan.
  const auto e = dossier("Autre");
  veiller(e, true, "Second");
  // Leaves the thread time to follow the new folder before the file is written, since an import
  // watch does not take what was already there.
  tours(2);
  ecrire(e / "x.wav", "x");
  tours(20);
  ASSERT_EQ(plan()->lots.size(), 2u);
  EXPECT_EQ(plan()->lots[1].dossier, e.string());
  // The plan keeps the root of the first watch; the second one only adds its batch and its file to
  // the total.
  EXPECT_EQ(plan()->racine, d.string());
  EXPECT_EQ(plan()->total_fichiers, 3u);
}

TEST_F(FilDeVeille, UnDossierVeilleAbsentSeDitUneFoisPuisEstPrisQuandIlParait) {
  const auto d = dossier("Viendra");
  veiller(d, false);
  // `ajouter` demands an existing folder, so it is created, recorded, then removed before the
  // thread starts.
  fs::remove(d);
  demarrer();
  tours(10);
  EXPECT_EQ(compter(journal(), "veille en attente sur « " + d.string() + " » : "), 1u);
  EXPECT_EQ(compter(journal(), "veille active"), 0u);
  fs::create_directories(d);
  ecrire(d / "a.wav", "RIFF");
  tours(20);
  EXPECT_EQ(compter(journal(), "veille active sur « " + d.string() + " »"), 1u);
  EXPECT_EQ(chemins_des_taches(), std::vector<std::string>{(d / "a.wav").string()});
  // Replaced by a file: the watch falls, is said once more, and nothing breaks.
  fs::remove_all(d);
  ecrire(d, "plus un dossier");
  tours(10);
  EXPECT_EQ(compter(journal(), "veille en attente sur « " + d.string() + " » : "), 2u);
}

TEST_F(FilDeVeille, UnCandidatDevenuTubeNestJamaisOuvert) {
  const auto d = dossier("Sons");
  veiller(d, false);
  demarrer();
  ecrire(d / "tube.wav", "RIFF");
  // One round, enough for the regular file to be noticed before a pipe takes its name.
  tour();
  fs::remove(d / "tube.wav");
  ASSERT_EQ(::mkfifo((d / "tube.wav").c_str(), 0600), 0);
  // Opening a pipe for reading blocks until a writer comes. Had the thread done so, it would not
  // return to its wait and these rounds would fail.
  tours(20);
  EXPECT_TRUE(taches().empty());
  EXPECT_TRUE(app->etat_ou_nouveau<Candidats>().copie().fichiers.empty());
}

// Through the notifier double: what inotify cannot be made to do on demand.
class FilDeVeilleDouble : public FilDeVeille {
 protected:
  void SetUp() override {
    FilDeVeille::SetUp();
    source = std::make_shared<plateforme::essai::ChangementsEssai>();
    // Must be set before `demarrer`, so that the thread finds the double when it makes its
    // notifier.
    poser_changements(*app, source);
  }
  // The double's reader waits in real time, its time-out on the clock.
  void au_repos(std::size_t) override {
    // `front` needs a non-empty list, so tests on this fixture record a watch before starting the
    // thread.
    ASSERT_TRUE(source->attendre_guettes(1, 10s));
    ASSERT_TRUE(source->attendre_repos(source->guettes().front(), 10s));
  }
  std::shared_ptr<plateforme::essai::ChangementsEssai> source;
};

TEST_F(FilDeVeilleDouble, UnDebordementNePerdAucunFichier) {
  const auto d = dossier("Sons");
  veiller(d, false);
  demarrer();
  tours(8);
  // Files whose events were lost: only the folder comes.
  ecrire(d / "perdu.wav", "RIFF");
  fs::create_directories(d / "S");
  ecrire(d / "S/perdu2.wav", "RIFF");
  tours(8);
  // The files are on disk, yet without an event nothing is proposed: the passes do not search the
  // folders by themselves.
  EXPECT_TRUE(taches().empty());
  source->deborder(d);
  tours(20);
  EXPECT_EQ(chemins_des_taches(), (std::vector<std::string>{(d / "S/perdu2.wav").string(), (d / "perdu.wav").string()}));
  EXPECT_EQ(source->sous_dossiers(d), true);
}

TEST_F(FilDeVeilleDouble, LesSuppressionsSontEcarteesUneVeilleBlancheJamaisGuetteeUneVeilleRetireeCesse) {
  const auto d = dossier("Sons");
  const auto v = veiller(d, false);
  // Put straight into the state, because `ajouter` would refuse a folder that does not exist.
  app->etat<Veilles>().avec([](Veilles& e) { e.veilles.push_back({"blanc", "   ", "p", "T", false}); });
  demarrer();
  tours(8);
  ecrire(d / "a.wav", "RIFF");
  // The file does exist, so it is the nature of the message that sets it aside. The same path sent
  // as a creation is then taken.
  source->poster(d, {d / "a.wav"}, plateforme::Message::Nature::Suppression);
  tours(20);
  EXPECT_TRUE(taches().empty());
  source->poster(d, {d / "a.wav"}, plateforme::Message::Nature::Creation);
  tours(20);
  EXPECT_EQ(taches().size(), 1u);
  EXPECT_EQ(source->guettes(), std::vector<fs::path>{d});
  // The last watch gone, its watch stops and the notifier is released.
  cesser(*app, v.id);
  // Not `tour`: with the notifier released, there is no reader left for `au_repos` to wait on.
  horloge->avancer(300ms);
  EXPECT_TRUE(essai::attendre([&] { return source->liberes() == 1; }));
  EXPECT_EQ(source->cesses(), std::vector<fs::path>{d});
}

TEST_F(FilDeVeilleDouble, SansNotificateurRienNEstVeille) {
  source->refuser_creation(true);
  veiller(dossier("Sons"), false);
  // Called on the test's own thread and without `hors_tour`: it has to return by itself, or the
  // test would hang.
  fil(*app);
  EXPECT_EQ(compter(journal(), "veille impossible : notifications indisponibles"), 1u);
}

}  // namespace
}  // namespace vrix::veille
