/*
 * Checks which files the place pass hands back to the cloud, in what order, and what it records,
 * by running liberer_place on real files against doubles of the site and the cloud. The Place
 * fixture sets up one followed folder, and its helpers put a file on disk, in the done ledger and
 * in the site's tables; most refusals are tested by making one of these disagree or by marking the
 * project as in use. Results are read from the evictions requested, the journal and the saved
 * total. PlaceOrdre swaps in a cloud whose free space the test controls, to check order and floor,
 * also through tache_rattrapage. PlaceSansFournisseur leaves the provider out.
 */
#include "miroir/place.hpp"
#include "miroir/rendre.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/file.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/tables_montee.hpp"
#include "miroir/tache_rattrapage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"
#include "tests/double/jeton.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::miroir {
namespace {

// Used both in activites.json and in the mirror state: the pass accepts a root only when the two
// agree for the same organisation.
const std::string ORG = "0e0e0000-0000-4000-8000-0000000000a1";

using essai::double_service::sha256_hexa;
using nlohmann::json;

constexpr std::uint64_t JOUR = 86'400;

// A derived fixture that replaces completer leaves nuage null, so it must not call expulses() or
// touch nuage directly.
class Place : public essai::SessionDouble {
 protected:
  void completer(Appli::Options& o) override {
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    // The raw pointer is taken before the move: the options then own the double, and the tests
    // keep only a view of it.
    nuage = n.get();
    o.nuage = std::move(n);
  }
  void SetUp() override {
    // Comes first: the lines below already use the application and its folders.
    SessionDouble::SetUp();
    // The reset takes no application: registry state can outlast one test, so it is cleared here
    // and again in TearDown.
    registre::repartir_de_zero();
    suivi = racine / "Suivi";
    fs::create_directories(suivi);
    fs::create_directories(donnees());
    ecrire(donnees() / "activites.json", json{{ORG, suivi.string()}}.dump());
    // Same folder as the activity file above; with a different root, liberer_place would skip this
    // mirror and nothing would ever go.
    ecrire_etat(*app, Etat{.org = ORG, .racine = suivi.string(), .actif = true});
    if (nuage) nuage->repondre_expulser(true);
    // The default state lets projects be examined. An unknown one would make the pass skip them
    // all.
    installer_live(*app, [] { return live::EtatLive{}; });
    // Every file age in the tests is counted back from this one reading of the clock.
    t0 = commun::maintenant(*app);
    // The queue, as start-up registers it.
    app->etat_ou_nouveau<envois::File>();
  }
  void TearDown() override {
    // Before the base TearDown, because the clock is still needed while the registry is reset.
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  // Sets access and modification times alike, on a link itself rather than its target. The return
  // type must stay void for ASSERT_EQ, and a failure leaves only this helper, not the calling
  // test.
  static void dater(const fs::path& chemin, std::uint64_t secondes) {
    const auto s = static_cast<time_t>(secondes);
    const struct timespec t[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  // A registered project under the followed folder.
  fs::path projet(const std::string& relatif, const std::string& id) {
    const fs::path dossier = suivi / relatif;
    fs::create_directories(dossier);
    registre::relier(*app, dossier, id);
    return dossier;
  }
  // A file of `age` seconds, recorded as sent under `id` (none: never sent).
  fs::path fichier(const fs::path& chemin, const std::string& contenu, std::uint64_t age,
                   const std::string& id = "") {
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    // After the write, which would otherwise stamp the file with the current time and make it look
    // just used.
    dater(chemin, t0 - age);
    // The ledger receives the same size and time as the disk. With an empty id no entry is made,
    // and the pass finds nothing to look up.
    if (!id.empty()) noter_fait(*app, chemin, contenu.size(), t0 - age, id);
    return chemin;
  }
  // Adds a file row and its version 1, which current_version points to. `ligne` brings extra
  // columns such as deleted_at; `taille` makes the listed size differ while the digest still
  // matches the content.
  void site(const std::string& id, const std::string& contenu, json ligne = json::object(),
            std::optional<std::uint64_t> taille = std::nullopt) {
    ligne["id"] = id;
    ligne["current_version"] = 1;
    d->base().ajouter("files", ligne);
    d->base().ajouter("file_versions", {{"id", id + "-v1"},
                                        {"file_id", id},
                                        {"version_no", 1},
                                        {"size_bytes", taille.value_or(contenu.size())},
                                        {"contenu_sha256", sha256_hexa(contenu)}});
  }
  // A file examined and identical on the site.
  fs::path identique(const fs::path& chemin, const std::string& contenu, std::uint64_t age, const std::string& id) {
    site(id, contenu);
    return fichier(chemin, contenu, age, id);
  }

  // Lists requests, not successes: an eviction the double refused appears here too.
  std::vector<fs::path> expulses() const {
    std::vector<fs::path> r;
    for (const auto& [action, chemin] : nuage->demandes()) {
      if (action == "expulser") r.push_back(chemin);
    }
    return r;
  }
  // Each comparison adds 0 or 1. A result of 0 shows that the pass gave up before asking the site
  // about files.
  std::size_t lectures_files() const {
    std::size_t n = 0;
    for (const auto& v : d->journal()) n += v.chemin == "/rest/v1/files";
    return n;
  }
  PlaceLiberee liberer(std::uint64_t jours, bool plancher = false) {
    return attendre(liberer_place(*app, jours, plancher));
  }
  // Keeps the text from "place : " to the end of its line, so that whatever the journal writes
  // before it does not enter the comparisons.
  std::string lignes_place() const {
    std::string r;
    const std::string j = journal_appli();
    for (std::size_t p = j.find("place : "); p != std::string::npos; p = j.find("place : ", p + 1)) {
      r += j.substr(p, j.find('\n', p) - p) + "\n";
    }
    return r;
  }

  plateforme::essai::NuageEssai* nuage = nullptr;
  fs::path suivi;
  std::uint64_t t0 = 0;
};

TEST_F(Place, SansSessionRienNiLigne) {
  const auto p = projet("En cours/Beat", "p1");
  // Old enough and identical, so the empty result below can only come from the missing session.
  identique(p / "a.wav", "aaaa", 30 * JOUR, "fa");
  deconnecter();
  // Emptied after the disconnection, so that only requests made by the pass are counted.
  d->vider_journal();
  EXPECT_EQ(liberer(7), (PlaceLiberee{0, 0}));
  EXPECT_EQ(lectures_files(), 0u);
  EXPECT_TRUE(nuage->demandes().empty());
  EXPECT_EQ(lignes_place(), "");
  EXPECT_FALSE(fs::exists(donnees() / NOM_PLACE_LIBEREE));
}

// The order of the rules in one pass: what stays, what goes, what the
// summary and the running total say.
TEST_F(Place, SeulsLesProjetsSansUsageEtIdentiquesRetournentAuNuage) {
  // Shared by nearly all files, so sizes and digests agree and each case differs only by the rule
  // it tests.
  const std::string c = "contenu";
  // Modified one second short of seven days ago: kept.
  const auto recent = projet("En cours/Recent", "p-recent");
  // Last use is t0 - 604,799 and the limit t0 - 604,800: one second on the kept side.
  identique(recent / "a.wav", c, 7 * JOUR - 1, "f-recent");
  // Only placeholders and ignored names, however old.
  const auto vide = projet("En cours/Vide", "p-vide");
  const auto ph = identique(vide / "ph.wav", c, 30 * JOUR, "f-ph");
  // The site holds this file identical; only the mark keeps it out. With the two ignored names
  // beside it, the list of files stays empty and the project is no candidate.
  nuage->marquer(ph);
  fichier(vide / ".DS_Store", c, 30 * JOUR);
  fichier(vide / "._a.wav", c, 30 * JOUR);
  // Open in Live, waiting in the catch-up, a task still waiting: skipped.
  const auto ouvert = projet("En cours/Ouvert", "p-ouvert");
  identique(ouvert / "a.wav", c, 30 * JOUR, "f-ouvert");
  // Replaces the reader installed in SetUp. Ouvert.als is not written to disk: the pass compares
  // only its path with the project's folder.
  installer_live(*app, [ouvert] { return live::EtatLive{live::EtatLive::Genre::Ouvert, ouvert / "Ouvert.als"}; });
  const auto attend = projet("En cours/Attend", "p-attend");
  identique(attend / "a.wav", c, 30 * JOUR, "f-attend");
  // One entry is enough; the pass looks at the project key, not at the path or the reason.
  ecrire_en_attente(*app, "p-attend", {Attente{.chemin = "x", .raison = "y"}});
  const auto queue = projet("En cours/Queue", "p-queue");
  identique(queue / "a.wav", c, 30 * JOUR, "f-queue");
  // Only finished tasks: examined.
  const auto finis = projet("En cours/Finis", "p-finis");
  const auto f1 = identique(finis / "a.wav", c, 30 * JOUR, "f-finis");
  // p-finis gets both final states, which shows that neither holds a project back, while p-queue
  // has a single waiting task.
  app->etat_ou_nouveau<envois::File>().avec([](envois::File& f) {
    f.taches.push_back(envois::Tache{.id = "t1", .projet = "p-queue", .etat = envois::EtatTache::attente});
    f.taches.push_back(envois::Tache{.id = "t2", .projet = "p-finis", .etat = envois::EtatTache::fait});
    f.taches.push_back(envois::Tache{.id = "t3", .projet = "p-finis", .etat = envois::EtatTache::echec});
  });
  // Live loaded a set inside it two days ago: kept.
  const auto charge = projet("En cours/Charge", "p-charge");
  identique(charge / "a.wav", c, 30 * JOUR, "f-charge");
  // Kept on this computer by the user.
  const auto garde = projet("En cours/Garde", "p-garde");
  identique(garde / "a.wav", c, 30 * JOUR, "f-garde");
  ecrire(garde / ".garder-sur-le-mac", "");
  // An inner project judged alone: the outer one is old, the inner one recent.
  const auto dehors = projet("Sortis/Album", "p-album");
  const auto f2 = identique(dehors / "a.wav", c, 30 * JOUR, "f-album");
  const auto dedans = projet("Sortis/Album/Bonus", "p-bonus");
  // One second old. If the walk of Album entered Bonus, this date would keep Album too and f2
  // would be missing from the result.
  identique(dedans / "b.wav", c, 1, "f-bonus");
  // Without an id, another size, deleted, another digest: stay.
  const auto mixte = projet("En cours/Mixte", "p-mixte");
  const auto f3 = identique(mixte / "ok.wav", c, 30 * JOUR, "f-ok");
  fichier(mixte / "sans_id.wav", c, 30 * JOUR);
  // Listed as 8 bytes against 7 on disk, with the right digest, so the size test alone stops it.
  site("f-taille", c, json::object(), c.size() + 1);
  fichier(mixte / "taille.wav", c, 30 * JOUR, "f-taille");
  site("f-suppr", c, json{{"deleted_at", "2026-12-01T00:00:00Z"}});
  fichier(mixte / "suppr.wav", c, 30 * JOUR, "f-suppr");
  // Seven bytes like "contenu": it passes the size test and is stopped only by the digest.
  site("f-autre", "contenX");
  fichier(mixte / "autre.wav", c, 30 * JOUR, "f-autre");
  // The registry's id wins over the done ledger's.
  const auto f4 = fichier(mixte / "registre.wav", c, 30 * JOUR, "f-ancien");
  // f-ancien has no row on the site, so f4 can go back only if the pass looks it up under f-neuf.
  site("f-neuf", c);
  registre::noter_fiche(*app, f4, registre::Fiche{.fichier = "f-neuf", .projet = "p-mixte", .version = 1, .empreinte = "", .taille = 7, .modifie = t0 - 30 * JOUR, .origine = "poste"});
  registre::appliquer(*app);
  // A project of another organisation whose activity follows another folder.
  const fs::path ailleurs = racine / "Ailleurs";
  // The activity file from SetUp names only ORG, so this root is passed over although its one file
  // is old and identical.
  ecrire_etat(*app, Etat{.org = "0e0e0000-0000-4000-8000-0000000000a2", .racine = ailleurs.string(), .actif = true});
  fs::create_directories(ailleurs / "En cours/Loin");
  registre::relier(*app, ailleurs / "En cours/Loin", "p-loin");
  identique(ailleurs / "En cours/Loin/a.wav", c, 30 * JOUR, "f-loin");

  // A Live log naming a set of Charge two days ago.
  const auto journal_live = maison / "Library/Preferences/Ableton/Live 12.0/Log.txt";
  // Two days lie inside the seven, while the audio file is thirty days old: only this log line can
  // keep Charge.
  const auto local = static_cast<time_t>(t0 - 2 * JOUR);
  struct tm tm {};
  ::localtime_r(&local, &tm);
  char date[32];
  ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  ecrire(journal_live, std::string(date) + ".000000: info: Loading document \"" + (charge / "Charge.als").string() + "\"\n");
  // Checked apart: if the line were not understood, Charge would be handed back and the failure
  // would seem to come from the pass.
  ASSERT_EQ(stockage::documents_recents_de_live(*app).size(), 1u) << lire(journal_live);

  const auto avant = expulses().size();
  const auto r = liberer(7);
  const auto rendus = expulses();
  EXPECT_EQ(avant, 0u);
  // Compared as sets, since the order between projects is tested by PlaceOrdre.
  EXPECT_EQ(std::set<fs::path>(rendus.begin(), rendus.end()), (std::set<fs::path>{f1, f2, f3, f4}));
  // The four files have the same content, hence the factor. Measuring after the pass works because
  // this double leaves the file on disk.
  const std::uint64_t occupe = stockage::taille_sur_disque(f1) * 4;
  EXPECT_EQ(r, (PlaceLiberee{4, occupe}));
  EXPECT_EQ(lignes_place(),
            fmt::format("place : 4 fichier(s) de projets sans usage depuis 7 j, identiques sur VRIX, rendus au nuage "
                        "({} Mo libérés)\n",
                        occupe / 1'000'000));
  // No total existed before, so it equals what this pass freed.
  EXPECT_EQ(lire(donnees() / NOM_PLACE_LIBEREE), (json{{"octets", occupe}}.dump()));
}

TEST_F(Place, ZeroJourEtRienDeRenduNiLigneNiEcriture) {
  const std::string c = "contenu";
  // With 0 days the limit is the present moment, and a file one second old already lies before it.
  const auto p = projet("En cours/Beat", "p1");
  // An eviction refused: nothing handed back, nothing written.
  identique(p / "a.wav", c, 1, "fa");
  nuage->repondre_expulser(false);
  EXPECT_EQ(liberer(0), (PlaceLiberee{0, 0}));
  // The request was made, so every check had passed; the refusal alone keeps the counts at 0.
  EXPECT_EQ(expulses().size(), 1u) << "0 jour : un fichier d'une seconde est examiné";
  EXPECT_EQ(lignes_place(), "");
  EXPECT_FALSE(fs::exists(donnees() / NOM_PLACE_LIBEREE));
}

// Oldest first, then larger first; the floor tested before each project.
class NuagePlancher final : public plateforme::Nuage {
 public:
  bool present() const override { return true; }
  // A file handed back stays a placeholder.
  bool sans_donnees(const fs::path& chemin) override { return nuageux.contains(chemin); }
  bool telecharger(const fs::path&) override { return false; }
  bool expulser(const fs::path& chemin) override {
    rendus.push_back(chemin);
    nuageux.insert(chemin);
    return true;
  }
  // The floor is reached once something went back.
  std::uint64_t place_libre(const fs::path&) override {
    // One byte short is enough to go on; the floor itself is enough to stop, as the pass tests
    // with >=.
    return rendus.empty() || toujours_court ? PLANCHER_PLACE - 1 : PLANCHER_PLACE;
  }
  std::optional<std::uint64_t> creation(const fs::path&) override { return std::nullopt; }
  // Kept apart from nuageux so that a test can forget the order of a cycle while its files remain
  // placeholders.
  std::vector<fs::path> rendus;
  std::set<fs::path> nuageux;
  bool toujours_court = false;
};

class PlaceOrdre : public Place {
 protected:
  // Replaces the cloud of Place, so tests here read plancher->rendus instead of expulses().
  void completer(Appli::Options& o) override {
    auto n = std::make_unique<NuagePlancher>();
    plancher = n.get();
    o.nuage = std::move(n);
  }
  NuagePlancher* plancher = nullptr;
};

TEST_F(PlaceOrdre, LePlusAncienPuisLePlusGrosEtLePlancherAvantChaqueProjet) {
  // Created in the reverse of the expected order. Vieux goes first at 20 days; Gros and Petit tie
  // at 10 days, and 10 bytes go before 2.
  const auto petit = projet("En cours/Petit", "p-petit");
  const auto gros = projet("En cours/Gros", "p-gros");
  const auto vieux = projet("En cours/Vieux", "p-vieux");
  const auto a = identique(petit / "a.wav", "aa", 10 * JOUR, "f-petit");
  const auto b = identique(gros / "b.wav", "bbbbbbbbbb", 10 * JOUR, "f-gros");
  const auto v = identique(vieux / "v.wav", "v", 20 * JOUR, "f-vieux");

  // Without the flag all three go, although the double reports the floor reached after the first.
  EXPECT_EQ(liberer(7).first, 3u);
  EXPECT_EQ(plancher->rendus, (std::vector<fs::path>{v, b, a}));

  // Both are cleared: rendus so that space is short again, nuageux so that the files are examined
  // again.
  plancher->rendus.clear();
  plancher->nuageux.clear();
  // Space is one byte short before Vieux and at the floor before Gros, so the pass stops after one
  // file.
  EXPECT_EQ(liberer(7, true).first, 1u);
  EXPECT_EQ(plancher->rendus, (std::vector<fs::path>{v}));
}

// One cycle of the six-hourly task: skipped while the mirror task is
// scheduled; the later steps only while space stays short.
TEST_F(PlaceOrdre, LaTacheSautePuisSArreteAuPlancher) {
  const auto vieux = projet("En cours/Vieux", "p-vieux");
  const auto v = identique(vieux / "v.wav", "v", 20 * JOUR, "f-vieux");
  // Two days old: too recent for the 7-day step, old enough for the 1-day one.
  const auto jeune = projet("En cours/Jeune", "p-jeune");
  const auto j = identique(jeune / "j.wav", "j", 2 * JOUR, "f-jeune");

  boucle_prevue = true;
  attendre(tache_rattrapage(*app));
  boucle_prevue = false;
  EXPECT_EQ(lignes_place(), "");
  EXPECT_TRUE(plancher->rendus.empty());

  // 150 GB free once the 7-day step handed its project back: only its totals.
  attendre(tache_rattrapage(*app));
  EXPECT_EQ(plancher->rendus, (std::vector<fs::path>{v}));
  // A single step line followed by the cycle's totals shows that the shorter step did not run.
  EXPECT_EQ(lignes_place(), "place : 1 fichier(s) de projets sans usage depuis 7 j, identiques sur VRIX, rendus au nuage (0 Mo libérés)\n"
                            "place : 1 fichier(s) rendus au nuage, 0 Mo libérés (150 Go libres, plancher 150 Go)\n");

  // Space stays short: the 1-day step reaches the younger project; the
  // older one, now a placeholder, is not examined again.
  plancher->rendus.clear();
  plancher->toujours_court = true;
  // Emptied so that the lines of the previous cycle are not read again below.
  ecrire(donnees() / "journal.txt", "");
  attendre(tache_rattrapage(*app));
  EXPECT_EQ(plancher->rendus, (std::vector<fs::path>{j}));
  const std::string lignes = lignes_place();
  EXPECT_NE(lignes.find("depuis 1 j"), std::string::npos) << lignes;
  // The double reports 149,999,999,999 bytes, which in whole gigabytes reads as 149.
  EXPECT_NE(lignes.find("place : 1 fichier(s) rendus au nuage, 0 Mo libérés (149 Go libres, plancher 150 Go)\n"),
            std::string::npos)
      << lignes;
}

// A damaged total reads as 0 and is replaced whole.
TEST_F(Place, UnTotalAbimeRepartDeZero) {
  const std::string c = "contenu";
  const auto p = projet("En cours/Beat", "p1");
  const auto f = identique(p / "a.wav", c, 30 * JOUR, "fa");
  const std::uint64_t occupe = stockage::taille_sur_disque(f);
  ASSERT_GT(occupe, 0u);
  // A negative number, a fraction and plain text all restart from 0; the last entry is sound and
  // must be added to. The same file goes back in each round, because this double does not turn it
  // into a placeholder.
  for (const std::string abime : {"{\"octets\": -5}", "{\"octets\": 1.5}", "texte", "{\"octets\": 100}"}) {
    SCOPED_TRACE(abime);
    ecrire(donnees() / NOM_PLACE_LIBEREE, abime);
    const std::uint64_t avant = abime == "{\"octets\": 100}" ? 100 : 0;
    EXPECT_EQ(liberer(7).second, occupe);
    EXPECT_EQ(lire(donnees() / NOM_PLACE_LIBEREE), (json{{"octets", avant + occupe}}.dump()));
  }
}

// Without a provider nothing can be evicted: no site read, no digest.
class PlaceSansFournisseur : public Place {
 protected:
  // Sets no provider, so nuage stays null, which SetUp allows for.
  void completer(Appli::Options&) override {}
};

TEST_F(PlaceSansFournisseur, AucuneLectureDuSite) {
  // Checks the premise first: with a provider present, the zeros below would prove nothing.
  ASSERT_FALSE(app->nuage().present());
  const auto p = projet("En cours/Beat", "p1");
  identique(p / "a.wav", "aaaa", 30 * JOUR, "fa");
  d->vider_journal();
  // The session is open and the file old and identical, so only the absent provider explains an
  // empty result.
  EXPECT_EQ(liberer(0), (PlaceLiberee{0, 0}));
  EXPECT_EQ(lectures_files(), 0u);
  EXPECT_EQ(lignes_place(), "");
}

}  // namespace
}  // namespace vrix::miroir
