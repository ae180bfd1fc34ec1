/*
 * Checks one studio project's upload from the bottom up: the roots and files a walk gives, how
 * metadata alone judges a file, then what traiter_projet hands over, counts and logs. The project
 * tests run the real coroutine with a test server, clock, desktop and cloud, its batch step
 * replaced by a recorder that notes each lot before sending or emptying it. A known file must
 * match in size and time together, so sizes and dates are fixed. Config, session and artist lines
 * live in the fixture and carry over between runs inside one test, hence the resets by hand.
 */
#include "activites/studio_projet.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/reglages_projets.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/enfant.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/tenues.hpp"

namespace vrix::studio {
namespace {

using namespace std::chrono_literals;
using essai::PROJET_ENVOI;
using nlohmann::json;

// Sets access and modification time to the same whole second, with no nanoseconds, so comparisons
// in seconds are exact. A negative value gives a date before 1970. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void dater_a(const fs::path& chemin, std::int64_t secondes) {
  const struct timespec t[2] = {{secondes, 0}, {secondes, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, 0), 0);
}

registre::Fiche fiche(std::string id, std::uint64_t taille, std::uint64_t modifie) {
  registre::Fiche f;
  f.fichier = std::move(id);
  f.taille = taille;
  f.modifie = modifie;
  return f;
}

// Each name is taken from the file's own base, so files of several roots fit in one list. The
// order is kept, since the tests check it.
std::vector<std::string> noms_relatifs(const std::vector<FichierTrouve>& fichiers) {
  std::vector<std::string> r;
  for (const auto& f : fichiers) r.push_back(f.chemin.lexically_relative(f.base).string());
  return r;
}

// ---- Roots and walk --------------------------------------------------------------------

class FichiersDuProjet : public essai::AppliEssai {
 protected:
  // The default content is one byte because an empty file would be judged `a_part`.
  fs::path fichier(const fs::path& chemin, const std::string& contenu = "x") {
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    return chemin;
  }
};

TEST_F(FichiersDuProjet, LesFreresDuDossierLiveSontDesRacines) {
  const fs::path exterieur = racine / "Ana" / "Song Project";
  const fs::path p = exterieur / "Song Project";
  fichier(p / "Song.als");
  fichier(exterieur / "Mix.wav");
  fichier(exterieur / "Stems" / "kick.wav");
  fichier(exterieur / ".cache" / "x.wav");

  // The inner folder comes first with itself as base. Its siblings take the outer folder as base,
  // so `kick.wav` keeps `Stems/` in its place. The hidden `.cache` gives no root, and the inner
  // folder is not listed a second time among the siblings.
  EXPECT_EQ(racines_du_projet(p),
            (std::vector<Racine>{{p, p}, {exterieur, exterieur / "Mix.wav"}, {exterieur, exterieur / "Stems"}}));
  const Parcours vu = parcourir_projet(racines_du_projet(p));
  EXPECT_TRUE(vu.erreurs.empty());
  EXPECT_EQ(noms_relatifs(vu.fichiers), (std::vector<std::string>{"Song.als", "Mix.wav", "Stems/kick.wav"}));

  // A plain project folder, or the outer folder itself, is its only root.
  EXPECT_EQ(racines_du_projet(exterieur), (std::vector<Racine>{{exterieur, exterieur}}));
  // A lone project must not draw in its neighbours: `voisin.wav` sits beside it in the artist's
  // folder, just as `Mix.wav` sat beside the inner project above.
  const fs::path simple = racine / "Ana" / "Autre";
  fichier(simple / "Autre.als");
  fichier(racine / "Ana" / "voisin.wav");
  EXPECT_EQ(racines_du_projet(simple), (std::vector<Racine>{{simple, simple}}));
}

TEST_F(FichiersDuProjet, SessionsInternesEnDernierLiensJamaisSuivis) {
  const fs::path p = racine / "Song";
  fichier(p / "a.wav");
  // The upper-case extension checks that an inner session is recognised whatever its case.
  fichier(p / "Backup" / "Song [old].ALS");
  fichier(p / "Song.als");
  fichier(p / "b.wav");
  fichier(p / "Samples" / "c.wav");
  // A walk that followed this link would go through the whole disk; the file link would give
  // `a.wav` twice.
  fs::create_directory_symlink("/", p / "racine");
  fs::create_symlink(p / "a.wav", p / "lien.wav");
  ::mkfifo((p / "tube").c_str(), 0600);

  const Parcours vu = parcourir_projet({{p, p}});
  EXPECT_TRUE(vu.erreurs.empty());
  // Names come in byte order, so `Samples` precedes `Song.als` and capitals precede `a.wav`.
  // `Song.als` lies directly in its base and keeps its turn; only the set under `Backup` moves to
  // the end. Links and the pipe give neither a file nor an error.
  EXPECT_EQ(noms_relatifs(vu.fichiers),
            (std::vector<std::string>{"Samples/c.wav", "Song.als", "a.wav", "b.wav", "Backup/Song [old].ALS"}));
  // `Samples/c.wav` is two steps below its root. A root that is itself a file counts 0, as the
  // last check of this test shows.
  EXPECT_EQ(vu.fichiers.front().profondeur, 2u);

  // A root that is a file gives itself; a missing root is an error, the walk goes on.
  const Parcours seul = parcourir_projet({{p, racine / "absent"}, {p, p / "a.wav"}});
  ASSERT_EQ(seul.erreurs.size(), 1u);
  EXPECT_NE(seul.erreurs[0].find("absent"), std::string::npos);
  EXPECT_EQ(seul.fichiers, (std::vector<FichierTrouve>{{p, p / "a.wav", 0}}));
}

// What an unprivileged user meets: a folder it cannot list is one error, the rest is walked.
TEST_F(FichiersDuProjet, UnDossierIlllisibleEstUneErreurLeResteEstParcouru) {
  const fs::path p = racine / "Song";
  fichier(p / "a.wav");
  fichier(p / "Prive" / "b.wav");
  fichier(p / "z.wav");
  // Other users may pass through the test root and do anything in the project, but only the owner
  // may enter `Prive`. That leaves a single folder for the child process to fail on.
  fs::permissions(racine, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(p, fs::perms::all);
  fs::permissions(p / "Prive", fs::perms::owner_all);
  // The walk needs a process without privileges, because root would list `Prive` regardless. Only
  // text comes back from the child, so the error count, the names and the first error are joined
  // into one string.
  const auto vu = essai::texte_d_un_enfant(
      [&] {
        const Parcours r = parcourir_projet({{p, p}});
        std::string t = std::to_string(r.erreurs.size());
        for (const auto& n : noms_relatifs(r.fichiers)) t += " " + n;
        return t + (r.erreurs.empty() ? "" : " | " + r.erreurs[0]);
      },
      {.sans_privileges = true});
  EXPECT_EQ(vu, "1 a.wav z.wav | " + (p / "Prive").string() + " : Permission denied");
}

TEST_F(FichiersDuProjet, EtatDUnFichierSansLOuvrir) {
  using Genre = EtatFichier::Genre;
  const fs::path p = racine / "Song";
  const auto a = fichier(p / "a.wav", "12345");
  const auto b = fichier(p / "b.wav", "123");
  const auto c = fichier(p / "c.wav", "1234");
  const auto vide = fichier(p / "vide.wav", "");
  const auto ds = fichier(p / ".DS_Store", "xx");
  dater_a(a, 1'600'000'000);
  dater_a(b, 1'600'000'000);
  dater_a(c, 1'600'000'000);

  registre::Registre reg;
  // `b` is known to the registry alone, `a` to the ledger alone. For `c`, the registry has the
  // right size, 4, but a time one second late, and the ledger has the right time but size 5: two
  // half matches must not add up to one.
  reg.fichiers[registre::cle_du_chemin(b)] = fiche("f-b", 3, 1'600'000'000);
  reg.fichiers[registre::cle_du_chemin(c)] = fiche("f-c", 4, 1'600'000'001);
  const miroir::IndexDesFaits faits{{registre::cle_du_chemin(a), {5, 1'600'000'000}},
                                    {registre::cle_du_chemin(c), {5, 1'600'000'000}}};
  struct Cas {
    fs::path chemin;
    EtatFichier attendu;
  };
  const std::vector<Cas> cas = {
      {a, {Genre::deja_monte, 5, 1'600'000'000}},  // the ledger
      {b, {Genre::deja_monte, 3, 1'600'000'000}},  // the registry
      {c, {Genre::a_monter, 4, 1'600'000'000}},    // both know another size or time
      {vide, {}},
      {ds, {}},
      {p / "parti.wav", {}},
      {p, {}},
  };
  for (const auto& k : cas) {
    SCOPED_TRACE(k.chemin.string());
    EXPECT_EQ(etat_fichier(k.chemin, reg, faits), k.attendu);
  }
  // Before 1970 the time is not expressible.
  dater_a(c, -5);
  // The file still goes up with its size; only the time falls back to 0.
  EXPECT_EQ(etat_fichier(c, reg, faits), (EtatFichier{Genre::a_monter, 4, 0}));
}

// ---- One project ---------------------------------------------------------------------

class ProjetStudio : public essai::EnvoiEssai {
 protected:
  // `sans_attendre` spares most tests the wait for an idle user and makes files leave one by one;
  // tests about batches or waiting turn it off. The registry is empty but not null, so by default
  // no file is known.
  void SetUp() override {
    EnvoiEssai::SetUp();
    config.racine = (racine / "projets").string();
    config.actif = true;
    config.sans_attendre = true;
    ecrire(donnees() / "studio-artists.json", texte_config(config));
    auto a = mener(miroir::acces(*app));
    ASSERT_TRUE(a) << a.error();
    acces = *a;
    connus.registre = std::make_shared<const registre::Registre>();
    artiste.nom = "Ana";
    dossier = racine / "projets" / "Ana" / "Song Project";
    fs::create_directories(dossier);
    // Names and entries are copied first, because the lot is changed afterwards. `avant_lot` then
    // runs at the moment of the hand-over, which lets a test alter the disk between the walk and a
    // later file's turn. With `reel` off, the lot is emptied as if taken, but nothing is sent and
    // no counter moves.
    outils.monter = [this](std::string projet, Appli& appli, std::vector<FichierAMonter>& lot, Config& c,
                           miroir::Acces& ac, etat_montee::Ligne& l) -> asio::awaitable<void> {
      std::vector<std::string> noms;
      for (const auto& e : lot) noms.push_back(e.fichier.nom);
      lots.push_back(noms);
      entrees.insert(entrees.end(), lot.begin(), lot.end());
      if (avant_lot) avant_lot();
      if (reel) {
        co_await monter_lot(std::move(projet), appli, lot, c, ac, l);
      } else {
        lot.clear();
      }
    };
  }
  // The suspension flag outlives the fixture, so it is put back for the next test. The log is
  // checked before the base class takes its own parts down.
  void TearDown() override {
    envois::suspendu = false;
    EXPECT_TRUE(essai::tenues(journal_appli()).empty());
    EnvoiEssai::TearDown();
  }

  // Files made here are dated 1'600'000'000, the time that the registry and ledger entries below
  // must repeat to match.
  fs::path ici(const std::string& relatif, const std::string& contenu) {
    return fichier("Ana/Song Project/" + relatif, contenu);
  }
  // Runs the coroutine to its end, `pas` being the step given to `mener`. `acces`, `config` and
  // `artiste` go by reference, so their changes stay in the fixture; `outils` is copied for each
  // run, so a test may replace a step between two runs.
  IssueProjet traiter(std::chrono::milliseconds pas = 1s) {
    return mener(traiter_projet(*app, dossier, PROJET_ENVOI, artiste, acces, config, connus, outils), pas);
  }
  const etat_montee::Ligne& ligne() const { return artiste.lignes.at(0); }
  std::size_t fois(std::string_view morceau) const { return essai::occurrences(journal_appli(), morceau); }
  // Counts the upload requests the test server received, which shows whether bytes were really
  // offered, unlike `lots`, which only shows hand-overs.
  std::size_t depots() const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.starts_with("/api/depot/") && v.methode == "POST") ++n;
    return n;
  }

  Config config;
  miroir::Acces acces;
  Connus connus;
  Artiste artiste;
  fs::path dossier;
  OutilsProjet outils = outils_reels();
  bool reel = true;
  std::function<void()> avant_lot;
  std::vector<std::vector<std::string>> lots;
  std::vector<FichierAMonter> entrees;
};

using Lots = std::vector<std::vector<std::string>>;

TEST_F(ProjetStudio, LesSessionsInternesPartentApresTousLesAutres) {
  config.sans_attendre = false;
  bureau->poser_inactivite(600s);
  ici("a.wav", "aa");
  ici("b.wav", "bbb");
  ici("Backup/x.als", "set");
  ici("c.wav", "cccc");
  EXPECT_EQ(traiter(), IssueProjet{});
  // The three ordinary files do not fill a lot of four, yet they leave before the inner set: the
  // waiting lot is handed over first so that the set never travels with the sounds. The byte total
  // below is 2 + 3 + 4 + 3 = 12.
  EXPECT_EQ(lots, (Lots{{"a.wav", "b.wav", "c.wav"}, {"x.als"}}));
  EXPECT_EQ(artiste.projets, 1u);
  ASSERT_EQ(artiste.lignes.size(), 1u);
  EXPECT_EQ(ligne().dossier, dossier.string());
  EXPECT_EQ(ligne().projet, PROJET_ENVOI);
  EXPECT_EQ(ligne().fichiers, 4u);
  EXPECT_EQ(ligne().octets, 12u);
  EXPECT_EQ(ligne().montes, 4u);
  EXPECT_EQ(ligne().etat, "fini");
  EXPECT_EQ(config.fichiers_montes, 4u);
  EXPECT_EQ(miroir::index_des_faits(*app).size(), 4u);

  // The entry as the batch gets it.
  const auto& x = entrees.back();
  EXPECT_EQ(x.fichier.chemin, (dossier / "Backup" / "x.als").string());
  EXPECT_EQ(x.fichier.place, "Ana");
  EXPECT_EQ(x.fichier.nom_du_projet, "Song Project");
  EXPECT_EQ(x.fichier.sous_dossiers, std::vector<std::string>{"Backup"});
  EXPECT_EQ(x.fichier.nature, "session");
  EXPECT_EQ(x.fichier.taille, 3u);
  EXPECT_EQ(x.fichier.modifie, 1'600'000'000u);
  EXPECT_FALSE(x.fichier.sans_donnees);
  EXPECT_EQ(x.projet, PROJET_ENVOI);
  EXPECT_TRUE(x.dossier_du_site);
  // `a.wav` lies at the top of the project and needs no site folder, while `x.als` carries the one
  // made for `Backup`.
  EXPECT_FALSE(entrees.front().dossier_du_site);
}

TEST_F(ProjetStudio, TaillesDesLots) {
  reel = false;
  struct Cas {
    std::string nom;
    bool sans_attendre;
    std::vector<std::string> fichiers;
    Lots attendus;
  };
  // Without waiting, each file is its own lot, and the hand-overs before the inner sets and at the
  // end still happen with nothing in them, hence the two empty lots. With waiting, the fourth file
  // fills a lot and the last hand-over takes the remaining two.
  const std::vector<Cas> cas = {
      {"sans attendre, un par un", true, {"a.wav", "b.wav", "Backup/x.als", "c.wav"},
       {{"a.wav"}, {"b.wav"}, {"c.wav"}, {}, {"x.als"}, {}}},
      {"six fichiers: 4 puis 2", false, {"1.wav", "2.wav", "3.wav", "4.wav", "5.wav", "6.wav"},
       {{"1.wav", "2.wav", "3.wav", "4.wav"}, {"5.wav", "6.wav"}}},
  };
  bureau->poser_inactivite(600s);
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(dossier);
    for (const auto& f : c.fichiers) ici(f, "contenu");
    lots.clear();
    config.sans_attendre = c.sans_attendre;
    EXPECT_EQ(traiter(), IssueProjet{});
    EXPECT_EQ(lots, c.attendus);
  }
}

TEST_F(ProjetStudio, ToutEstDejaMonteOuMisDeCote) {
  const auto a = ici("a.wav", "aaaa");
  const auto b = ici("Audio/b.wav", "bb");
  ici(".DS_Store", "mac");
  ici("vide.wav", "");
  const auto parti = ici("Backup/y.als", "set");
  registre::Registre reg;
  reg.fichiers[registre::cle_du_chemin(b)] = fiche("f-b", 2, 1'600'000'000);
  connus.registre = std::make_shared<const registre::Registre>(reg);
  // Four bytes known to the ledger and two to the registry make the 6 bytes counted as already
  // sent below.
  connus.faits = {{registre::cle_du_chemin(a), {4, 1'600'000'000}}};
  // Deleted between the walk and its turn, at the hand-over before the inner sets.
  avant_lot = [&] { fs::remove(parti); };

  EXPECT_EQ(traiter(), IssueProjet{});
  // Both lots are empty and still go through the real `monter_lot`, which must send nothing. The
  // ignored, empty and vanished files count neither as files nor as failures, and no site folder
  // is made for `Audio`, since nothing in it has to go.
  EXPECT_EQ(lots, (Lots{{}, {}}));
  EXPECT_EQ(ligne().fichiers, 2u);
  EXPECT_EQ(ligne().montes, 2u);
  EXPECT_EQ(ligne().octets_montes, 6u);
  EXPECT_EQ(ligne().etat, "fini");
  EXPECT_EQ(depots(), 0u);
  EXPECT_TRUE(d->appels("creer_dossier_fichiers").empty());
}

TEST_F(ProjetStudio, UnNouveauFichierEstUneNouvelleVersionDuFichierDuSite) {
  reel = false;
  const auto a = ici("a.wav", "nouveau");
  registre::Registre reg;
  // Same path but another size and time: the file must go again, under the id the registry holds,
  // so the site gets a version instead of a second file.
  reg.fichiers[registre::cle_du_chemin(a)] = fiche("f-a", 2, 1'500'000'000);
  connus.registre = std::make_shared<const registre::Registre>(reg);
  EXPECT_EQ(traiter(), IssueProjet{});
  ASSERT_EQ(entrees.size(), 1u);
  EXPECT_EQ(entrees[0].fichier_du_site, "f-a");
  // The recorder emptied the lot without sending, so the line cannot reach `fini`.
  EXPECT_EQ(ligne().etat, "en_attente");
}

TEST_F(ProjetStudio, LePlafondDuVolumeArreteLaPasse) {
  // Adding 1'000'000 bytes gives 666'000'000'000, one below PLAFOND_MENSUEL, so the file passes.
  config.octets_montes = 665'999'000'000;
  ici("a.wav", std::string(1'000'000, 'a'));
  EXPECT_EQ(traiter(), IssueProjet{});
  EXPECT_EQ(lots, (Lots{{"a.wav"}, {}}));
  EXPECT_EQ(config.octets_montes, 666'000'000'000u);
  EXPECT_TRUE(config.actif);

  // One byte more: nothing of the batch waiting is sent.
  config.octets_montes = 665'999'000'000;
  // Waiting mode keeps `a.wav` in an unfilled lot while `b.wav` is judged. `b.wav` alone brings
  // the total to 666'000'000'001, the ceiling itself, and the waiting file must be dropped with
  // it.
  config.sans_attendre = false;
  bureau->poser_inactivite(600s);
  fs::remove_all(dossier);
  ici("a.wav", "petit");
  ici("b.wav", std::string(1'000'001, 'b'));
  lots.clear();
  artiste.lignes.clear();
  d->vider_journal();
  EXPECT_EQ(traiter(), (IssueProjet{IssueProjet::Genre::arret}));
  EXPECT_TRUE(lots.empty());
  EXPECT_TRUE(artiste.lignes.empty());
  EXPECT_FALSE(config.actif);
  // The switch-off is also written to disk, so the next pass reads it too.
  EXPECT_EQ(lire_config(*app), config);
  EXPECT_EQ(fois("studio : le volume monté dépasserait 10 $ par mois : montée arrêtée, Alvio décide"), 1u);
  EXPECT_EQ(depots(), 0u);
}

TEST_F(ProjetStudio, LeReposEtLaSession) {
  reel = false;
  config.sans_attendre = false;
  ici("a.wav", "aa");
  struct Cas {
    std::string nom;
    std::chrono::seconds attente;  // before the user leaves the computer alone
    std::int64_t reste;            // on the token
    bool connecte;
    bool renouvele;
    IssueProjet issue;
  };
  // The token is renewed after a wait of more than 300 s, even with most of an hour left, or when
  // fewer than 300 s remain on it. Each limit is tried on both sides: 300 and 301 s of waiting,
  // 300 and 299 s left. The refused case comes last because the disconnection is never undone.
  const std::vector<Cas> cas = {
      {"300 s d'attente, une heure de jeton", 300s, 3600, true, false, {}},
      {"301 s d'attente renouvelle", 301s, 3600, true, true, {}},
      {"300 s de jeton sans attente", 0s, 300, true, false, {}},
      {"299 s de jeton sans attente renouvelle", 0s, 299, true, true, {}},
      {"renouvellement refusé", 0s, 299, false, true,
       {IssueProjet::Genre::erreur, std::string(miroir::SESSION_EXPIREE)}},
  };
  // Other timers may already be waiting on the test clock; the loop below looks for one more than
  // these.
  const std::size_t attente_avant = horloge->en_attente();
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    if (!c.connecte) deconnecter();
    acces.jeton = "ancien";
    acces.expire = commun::maintenant(*app) + static_cast<std::uint64_t>(c.reste);
    bureau->poser_inactivite(c.attente > 0s ? 0s : 600s);
    lots.clear();
    artiste.lignes.clear();
    // The coroutine runs on the application's executor so that this thread stays free to move the
    // clock.
    auto f = asio::co_spawn(app->executeur(),
                            traiter_projet(*app, dossier, PROJET_ENVOI, artiste, acces, config, connus, outils),
                            asio::use_future);
    // The gate looks again each minute: steps of a minute, the first one
    // longer by what is left over, the user leaving just before the last.
    const auto minutes = c.attente.count() / 60;
    for (std::int64_t i = 0; i < minutes; ++i) {
      // The gate must have set its timer before the clock moves, or that minute would be lost to
      // it. For 301 s the steps are 61, 60, 60, 60 and 60, and the user is made idle just before
      // the fifth.
      ASSERT_TRUE(horloge->attendre_en_attente(attente_avant + 1, 5000ms));
      if (i + 1 == minutes) bureau->poser_inactivite(600s);
      horloge->avancer(i == 0 ? 60s + c.attente % 60 : 60s);
    }
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.issue);
    EXPECT_EQ(acces.jeton != "ancien", c.renouvele && c.connecte);
    EXPECT_EQ(lots.size(), c.issue == IssueProjet{} ? 1u : 0u);
  }
}

TEST_F(ProjetStudio, PlaceBasseAvecUnFichierAuNuage) {
  reel = false;
  const auto a = ici("a.wav", "");
  // Growing the file gives it 2 GB without writing them. It changes the modification time, so the
  // date is set afterwards.
  fs::resize_file(a, 2'000'000'000);
  dater(a, 1'600'000'000);
  nuage->fixer_place_libre(16'000'000'000);
  std::vector<std::string> appels;
  outils.rendre = [&](Appli&, const miroir::Acces&) -> asio::awaitable<std::uint64_t> {
    appels.push_back("rendre");
    co_return 0;
  };
  outils.liberer = [&](Appli&, std::uint64_t jours) -> asio::awaitable<miroir::PlaceLiberee> {
    appels.push_back("liberer " + std::to_string(jours));
    co_return miroir::PlaceLiberee{3, 45'600'000};
  };

  // Present on the disk: the space is not even asked.
  EXPECT_EQ(traiter(), IssueProjet{});
  EXPECT_TRUE(appels.empty());
  EXPECT_TRUE(nuage->places_demandees().empty());
  EXPECT_EQ(lots, (Lots{{"a.wav"}, {}}));

  // As a placeholder the file would need 2 GB of disk: 16 GB free would leave 14, under the 15 GB
  // reserve. Handing back the site's files comes first; as that frees nothing, unused projects
  // follow, with a limit of 3 days since free space is under 20 GB.
  nuage->marquer(a);
  lots.clear();
  EXPECT_EQ(traiter(), (IssueProjet{IssueProjet::Genre::erreur, "place basse"}));
  EXPECT_EQ(appels, (std::vector<std::string>{"rendre", "liberer 3"}));
  EXPECT_TRUE(lots.empty());
  // 45'600'000 bytes are shown as 45 Mo: cut, not rounded.
  EXPECT_EQ(fois("studio : place basse, 3 fichier(s) de projets sans usage rendus au nuage (45 Mo)"), 1u);
  EXPECT_EQ(fois("studio : place basse (16 Go libres), montée en pause"), 1u);
  EXPECT_EQ(lire_config(*app), config);

  // Room enough once handed back: the file goes, as a placeholder.
  appels.clear();
  outils.rendre = [&](Appli&, const miroir::Acces&) -> asio::awaitable<std::uint64_t> {
    appels.push_back("rendre");
    // With 17 GB free, 2 GB for the file leave exactly the reserve, which is enough, so `liberer`
    // is not called.
    nuage->fixer_place_libre(17'000'000'000);
    co_return 1;
  };
  EXPECT_EQ(traiter(), IssueProjet{});
  EXPECT_EQ(appels, std::vector<std::string>{"rendre"});
  ASSERT_EQ(lots, (Lots{{"a.wav"}, {}}));
  EXPECT_TRUE(entrees.back().fichier.sans_donnees);
}

TEST_F(ProjetStudio, DossiersDuSiteUneFoisParChemin) {
  ici("Samples/Imported/Drums/kick.wav", "kick");
  ici("Samples/Imported/snare.wav", "snare");
  ici("z.wav", "z");
  EXPECT_EQ(traiter(), IssueProjet{});
  const auto appels = d->appels("creer_dossier_fichiers");
  // Parents are made before children, and `Imported`, needed by both sounds, is made once: three
  // calls for two nested files. `z.wav` needs none.
  ASSERT_EQ(appels.size(), 3u);
  EXPECT_EQ(appels[0], json({{"p_projet", PROJET_ENVOI}, {"p_nom", "Samples"}, {"p_parent", nullptr}}));
  EXPECT_EQ(appels[1]["p_nom"], "Imported");
  EXPECT_EQ(appels[2]["p_nom"], "Drums");
  ASSERT_EQ(entrees.size(), 3u);
  const auto drums = entrees[0].dossier_du_site;
  const auto imported = entrees[1].dossier_du_site;
  ASSERT_TRUE(drums && imported);
  EXPECT_TRUE(appels[1]["p_parent"].is_string());
  // The id carried by `snare.wav` must be the parent given for `Drums`, which proves the
  // remembered folder is reused.
  EXPECT_EQ(appels[2]["p_parent"], *imported);
  EXPECT_NE(drums, imported);
  EXPECT_EQ(ligne().etat, "fini");
}

TEST_F(ProjetStudio, UnDossierRefuseNArretePasLesAutres) {
  d->reponse_procedure("creer_dossier_fichiers", 403, json{{"message", "non"}});
  ici("Audio/a.wav", "a");
  ici("z.wav", "z");
  EXPECT_EQ(traiter(), IssueProjet{});
  // `Audio/a.wav` never enters a lot and counts as one failure, while `z.wav` needs no folder and
  // goes on.
  EXPECT_EQ(lots, (Lots{{"z.wav"}, {}}));
  EXPECT_EQ(ligne().echecs, 1u);
  EXPECT_EQ(config.erreurs, 1u);
  EXPECT_EQ(ligne().etat, "en_attente");
  EXPECT_EQ(fois("studio : « " + (dossier / "Audio" / "a.wav").string() + " » pas monté, dossier « Audio » refusé ("), 1u)
      << journal_appli();
}

TEST_F(ProjetStudio, ImportAutomatiqueCoupe) {
  app->etat_ou_nouveau<reglages::Reglages>().avec([](reglages::Reglages& r) {
    r.projets = std::map<std::string, reglages::ReglageProjet>{{PROJET_ENVOI, {.import_auto = false}}};
  });
  ici("a.wav", "a");
  EXPECT_EQ(traiter(), IssueProjet{});
  // The project is left out before any line or lot exists, and the flag is the only trace kept for
  // the artist.
  EXPECT_TRUE(artiste.import_auto_coupe);
  EXPECT_EQ(artiste.projets, 0u);
  EXPECT_TRUE(artiste.lignes.empty());
  EXPECT_TRUE(lots.empty());
}

TEST_F(ProjetStudio, LesSonsDuDehorsSontCopiesAvecDepuis) {
  reel = false;
  const fs::path dehors = racine / "ailleurs" / "loop.wav";
  fs::create_directories(dehors.parent_path());
  ecrire(dehors, "loop");
  ecrire(dossier / "Song.als",
         essai::gzip("<Ableton><LiveSet><FileRef><Path Value=\"" + dehors.string() + "\" /></FileRef></LiveSet></Ableton>"));
  dater(dossier / "Song.als", 1'600'000'000);

  // Without `depuis`, nothing is copied.
  EXPECT_EQ(traiter(), IssueProjet{});
  EXPECT_FALSE(fs::exists(dossier / "Samples" / "Imported" / "loop.wav"));
  EXPECT_EQ(fois("son(s) pris hors du projet"), 0u);

  // Any nonzero `depuis` turns the copying on; the first run had shown it off.
  config.depuis = 1;
  lots.clear();
  EXPECT_EQ(traiter(), IssueProjet{});
  EXPECT_TRUE(fs::exists(dossier / "Samples" / "Imported" / "loop.wav"));
  EXPECT_EQ(fois("studio : « " + dossier.string() +
                 " » : 1 son(s) pris hors du projet copiés dans Samples/Imported, 0 au nuage laissés"),
            1u);
  // `loop.wav` leaves in the same run, so the copy is made before the walk. It precedes the set
  // because `Samples` sorts before `Song.als`.
  EXPECT_EQ(lots, (Lots{{"loop.wav"}, {"Song.als"}, {}}));
}

TEST_F(ProjetStudio, UneErreurDeParcoursNEmpechePasLesAutresFichiers) {
  reel = false;
  ici("a.wav", "a");
  outils.parcourir = [](const fs::path& p) {
    Parcours r = parcourir_projet(racines_du_projet(p));
    // The error is added to a real walk, so the same result holds both a failure and a file that
    // must still go.
    r.erreurs.push_back("Prive : Permission denied");
    return r;
  };
  EXPECT_EQ(traiter(), IssueProjet{});
  EXPECT_EQ(lots, (Lots{{"a.wav"}, {}}));
  EXPECT_EQ(ligne().echecs, 1u);
  EXPECT_EQ(config.erreurs, 1u);
  EXPECT_EQ(ligne().etat, "en_attente");
  EXPECT_EQ(fois("studio : « Ana » : illisible, rien n'en monte (Prive : Permission denied)"), 1u);
}

}  // namespace
}  // namespace vrix::studio
