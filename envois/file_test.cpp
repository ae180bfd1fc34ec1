/*
 * Checks the upload queue in three groups: plain conversions (JSON records, content types, the
 * snapshot, mount points), queue operations run on a test application, and the start-up reload.
 * The fixture registers an empty queue; an operation then changes the list in memory, emits events
 * and writes envois.json, and the tests compare these views with one another. Their order matters
 * too: the events must leave before the file is written. The pause flag is shared by the whole
 * process, so the fixture clears it after each of its tests.
 */
#include "envois/file.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "noyau/drapeaux.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::envois {
namespace {

// A valid record with its nine plain keys and no optional one. The refusal cases alter one key of
// a fresh copy, so a refusal can come only from that key.
nlohmann::json base() {
  return nlohmann::json::parse(R"({"id": "t", "chemin": "/a.wav", "nom": "a.wav", "taille": 3, "projet": "p",
    "projet_titre": "Album", "etat": "repere", "envoye": 0, "essais": 0})");
}

TEST(LireTaches, ChampsFacultatifsAbsentsEtRefusDeLaListe) {
  auto lues = lire_taches(nlohmann::json::array({base()}));
  ASSERT_TRUE(lues);
  ASSERT_EQ(lues->size(), 1u);
  EXPECT_EQ((*lues)[0].etat, EtatTache::repere);
  EXPECT_EQ((*lues)[0].message, std::nullopt);
  EXPECT_EQ((*lues)[0].envoi, std::nullopt);
  EXPECT_EQ((*lues)[0].depuis, std::nullopt);
  EXPECT_TRUE(lire_taches(nlohmann::json::array()));
  // An unknown key is ignored, whatever its type, and does not cost the user the list.
  auto inconnue = base();
  inconnue["autre"] = {1, 2};
  EXPECT_TRUE(lire_taches(nlohmann::json::array({inconnue})));

  // One bad value per row. 4294967296 is 2^32, one more than the 32-bit `essais` can hold; the
  // object given for `envoi` lacks `modifie`; "Attente" fails because state names are matched with
  // their case.
  const std::vector<std::pair<std::string, nlohmann::json>> changements = {
      {"etat", "perdu"}, {"taille", -1}, {"envoye", "0"}, {"essais", 4294967296}, {"message", 1},
      {"depuis", "hier"}, {"id", nullptr}, {"nom", 3}, {"projet", nullptr}, {"dossier_id", false},
      {"envoi", "x"}, {"envoi", {{"chemin", "c"}, {"envoi_id", "e"}, {"taille_morceau", 1}, {"taille", 2}}},
      {"etat", "Attente"}};
  for (const auto& [cle, valeur] : changements) {
    auto t = base();
    t[cle] = valeur;
    // A good record stands before the bad one: a single bad task must refuse the whole list, not
    // just be skipped.
    EXPECT_FALSE(lire_taches(nlohmann::json::array({base(), t}))) << cle << " " << valeur;
  }
  // Absence is tested apart from a wrong value: these keys have no default to fall back on.
  for (const char* requis : {"chemin", "projet_titre", "nom", "essais", "envoye", "etat"}) {
    auto t = base();
    t.erase(requis);
    EXPECT_FALSE(lire_taches(nlohmann::json::array({t}))) << requis;
  }
  // The array must be the top level itself; the same array wrapped in an object is refused.
  EXPECT_FALSE(lire_taches(nlohmann::json::object({{"taches", nlohmann::json::array({base()})}})));
}

TEST(TexteFichier, OctetsAttendusEtRelecture) {
  EXPECT_EQ(texte_fichier({}), "[]");
  Tache t{.id = "i", .chemin = "/s/a.wav", .nom = "a.wav", .taille = 10, .projet = "p", .projet_titre = "Album",
          .etat = EtatTache::encours, .envoye = 4, .message = "raté", .essais = 2, .depuis = 1700000000,
          .envoi = EnvoiOuvert{"r2/x", "u1", 8388608, 10, 1699999999}, .fichier_id = std::nullopt,
          .chemin_r2 = std::nullopt, .empreinte = "e", .dossier_id = std::nullopt};
  // Compared byte for byte: two-space indent, keys in record order, accents kept as UTF-8, null
  // for absent values and no final newline.
  const std::string attendu = R"([
  {
    "id": "i",
    "chemin": "/s/a.wav",
    "nom": "a.wav",
    "taille": 10,
    "projet": "p",
    "projet_titre": "Album",
    "etat": "encours",
    "envoye": 4,
    "message": "raté",
    "essais": 2,
    "depuis": 1700000000,
    "envoi": {
      "chemin": "r2/x",
      "envoi_id": "u1",
      "taille_morceau": 8388608,
      "taille": 10,
      "modifie": 1699999999
    },
    "fichier_id": null,
    "chemin_r2": null,
    "empreinte": "e",
    "dossier_id": null
  }
])";
  EXPECT_EQ(texte_fichier({t}), attendu);
  // Read back, the nulls must become absent optionals again, or the comparison of whole tasks
  // fails.
  auto relues = lire_taches(nlohmann::json::parse(attendu));
  ASSERT_TRUE(relues);
  EXPECT_EQ(*relues, std::vector<Tache>{t});
}

TEST(TypeMime, ParExtension) {
  // Case is ignored and only the last extension counts, so "a.b.Flac" is FLAC. ".wav" is a name
  // without extension for std::filesystem, and the lone byte 0xFF, which is not valid UTF-8, must
  // give the default type rather than throw.
  const std::vector<std::pair<const char*, const char*>> cas = {
      {"/s/Son.WAV", "audio/wav"}, {"son.aifc", "audio/aiff"}, {"son.mid", "application/octet-stream"},
      {"son", "application/octet-stream"}, {".wav", "application/octet-stream"}, {"a.b.Flac", "audio/flac"},
      {"x.caf", "audio/x-caf"}, {"x.\xff", "application/octet-stream"}};
  for (const auto& [chemin, type] : cas) EXPECT_EQ(type_mime(chemin), type) << chemin;
}

Tache tache(std::string id, EtatTache etat, std::uint64_t taille, std::uint64_t envoye,
            std::optional<std::string> message = std::nullopt) {
  return {.id = std::move(id), .nom = "n", .taille = taille, .etat = etat, .envoye = envoye, .message = message};
}

TEST(Instantane, ComptesOctetsEtMessages) {
  // The rate is shared by the process and shows in the snapshot; it is zeroed so that the exact
  // comparison below does not depend on earlier tests.
  barre::debit.store(0);
  // Tasks still in `repere` or `aiguillage` enter neither the counters, nor the remaining bytes,
  // nor the list.
  const auto reperes = instantane({tache("a", EtatTache::repere, 5, 0), tache("b", EtatTache::aiguillage, 7, 0)}, false);
  EXPECT_EQ(reperes, nlohmann::json::parse(R"({"suspendu": false, "en_cours": 0, "en_attente": 0, "erreurs": 0,
    "faits": 0, "octets_restants": 0, "octets_par_seconde": 0, "taches": []})"));

  // Remaining bytes: "a" has sent 120 of 100 and counts for 0 instead of wrapping below zero, "b"
  // leaves 50 - 10 = 40, and the others add nothing, even the failed "d" with 9 unsent bytes. The
  // total is 40.
  const auto s = instantane({tache("a", EtatTache::encours, 100, 120, "Échec [POST /x] : error y"),
                             tache("b", EtatTache::attente, 50, 10, "Refus : error sending [PUT x]"),
                             tache("c", EtatTache::fait, 9, 9), tache("d", EtatTache::echec, 9, 0, "a [PUT b] c"),
                             tache("e", EtatTache::repere, 9, 0)},
                            true);
  EXPECT_EQ(s["suspendu"], true);
  EXPECT_EQ(s["en_cours"], 1);
  EXPECT_EQ(s["en_attente"], 1);
  EXPECT_EQ(s["faits"], 1);
  EXPECT_EQ(s["erreurs"], 1);
  EXPECT_EQ(s["octets_restants"], 40);
  ASSERT_EQ(s["taches"].size(), 4u);
  // The technical tail is cut from the message, whether it starts at the bracketed request or at "
  // : error".
  EXPECT_EQ(s["taches"][0]["message"], "Échec");
  EXPECT_EQ(s["taches"][1]["message"], "Refus");
  EXPECT_EQ(s["taches"][2]["message"], nullptr);
  EXPECT_EQ(s["taches"][3]["message"], "a");
  EXPECT_EQ(s["taches"][3]["etat"], "echec");
}

class FileEnvois : public essai::AppliEssai {
 protected:
  // The base class creates the application first; the queue can be registered only after that.
  void SetUp() override {
    AppliEssai::SetUp();
    app->gerer(File{});
  }
  // The flag outlives the application, so a test that leaves it set would pause the next one.
  void TearDown() override {
    suspendu.store(false);
    AppliEssai::TearDown();
  }
  std::vector<Tache> taches() { return app->etat<File>().copie().taches; }
  // A file that parses but holds no valid list gives an empty vector, which then differs from any
  // non-empty queue it is compared with. Text that is not JSON throws and fails the test.
  std::vector<Tache> sur_disque() {
    auto t = lire_taches(nlohmann::json::parse(lire(donnees() / "envois.json")));
    return t.value_or(std::vector<Tache>{});
  }
  std::size_t emis(std::string_view nom) {
    std::size_t n = 0;
    for (const auto& [e, c] : bureau->evenements_emis()) n += e == nom;
    return n;
  }
};

TEST_F(FileEnvois, LeMarqueurSuitLeDrapeauEtLeJournalLeDit) {
  const auto marqueur = donnees() / "envois-suspendus";
  suspendre(*app, true);
  EXPECT_TRUE(suspendu.load());
  EXPECT_EQ(lire(marqueur), "1");
  // The pause reaches the page and the file.
  EXPECT_EQ(nlohmann::json::parse(bureau->evenements_emis().at(0).second)["suspendu"], true);
  // Changing the pause saves the queue even when it is empty.
  EXPECT_EQ(lire(donnees() / "envois.json"), "[]");
  // Pausing twice and resuming twice must both be harmless: the second resume finds no marker to
  // remove.
  suspendre(*app, true);
  EXPECT_EQ(lire(marqueur), "1");
  suspendre(*app, false);
  EXPECT_FALSE(suspendu.load());
  EXPECT_FALSE(fs::exists(marqueur));
  suspendre(*app, false);
  EXPECT_FALSE(suspendu.load());
  const std::string journal = lire(donnees() / "journal.txt");
  const auto p = journal.find("envois suspendus\n");
  const auto r = journal.find("envois repris\n");
  ASSERT_NE(p, std::string::npos) << journal;
  ASSERT_NE(r, std::string::npos) << journal;
  EXPECT_LT(p, r);
}

TEST_F(FileEnvois, AjouterSuitLaRegleDesDoublons) {
  ecrire(racine / "a.wav", "0123456789");
  ecrire(racine / "vide.wav", "");
  const auto a = racine / "a.wav";
  struct Cas {
    const char* quoi;
    std::string projet;
    std::optional<EtatTache> fin_du_premier;
    std::size_t attendu;
  };
  // Each row adds the same file twice. `fin_du_premier` is the state forced on the first task in
  // between, and `attendu` is how many tasks the second call adds: 0 only for the same project
  // while the first still waits.
  const std::vector<Cas> cas = {{"même projet, en attente", "p1", std::nullopt, 0},
                                {"second projet", "p2", std::nullopt, 1},
                                {"après fait", "p1", EtatTache::fait, 1},
                                {"après echec", "p1", EtatTache::echec, 1}};
  for (const auto& c : cas) {
    // The list is emptied for each row, or the task left by the previous row would count as a
    // duplicate.
    app->etat<File>().avec([](File& f) { f.taches.clear(); });
    ASSERT_EQ(ajouter_fichiers(*app, {a}, "p1", "Un"), 1u) << c.quoi;
    if (c.fin_du_premier) app->etat<File>().avec([&](File& f) { f.taches[0].etat = *c.fin_du_premier; });
    EXPECT_EQ(ajouter_fichiers(*app, {a}, c.projet, "Deux"), c.attendu) << c.quoi;
  }
  // The task added second in the last row, hence the title "Deux". The 36 characters are the
  // length of a UUID in text form.
  const auto t = taches().back();
  EXPECT_EQ(t.chemin, a.string());
  EXPECT_EQ(t.nom, "a.wav");
  EXPECT_EQ(t.taille, 10u);
  EXPECT_EQ(t.projet_titre, "Deux");
  EXPECT_EQ(t.etat, EtatTache::attente);
  EXPECT_EQ(t.id.size(), 36u);
  EXPECT_TRUE(t.depuis);

  // An empty file adds nothing, but both events go and the file is written.
  const auto avant_envois = emis(EVENEMENT_ENVOIS);
  const auto avant_liste = emis(EVENEMENT_FILE_CHANGEE);
  // With the file removed first, its return proves that a call adding nothing still writes it.
  fs::remove(donnees() / "envois.json");
  // An empty file, a missing one and a path without a file name are all passed over without an
  // error.
  EXPECT_EQ(ajouter_fichiers(*app, {racine / "vide.wav", racine / "absent.wav", "/"}, "p9", "T"), 0u);
  EXPECT_EQ(emis(EVENEMENT_ENVOIS), avant_envois + 1);
  EXPECT_EQ(emis(EVENEMENT_FILE_CHANGEE), avant_liste + 1);
  EXPECT_EQ(sur_disque(), taches());
}

TEST_F(FileEnvois, LInstantanePartAvantLaListeEtLaListeAvantLeFichier) {
  ecrire(racine / "a.wav", "0123456789");
  std::vector<std::string> vus;
  std::string lu_par_l_ecouteur;
  app->bureau().ecouter(std::string(EVENEMENT_ENVOIS), [&](const std::string&) { vus.push_back("envois"); });
  app->bureau().ecouter(std::string(EVENEMENT_FILE_CHANGEE), [&](const std::string& charge) {
    vus.push_back("file");
    // The file is read from inside the event: finding the old "[]" there shows that the write
    // comes after it.
    lu_par_l_ecouteur = lire(donnees() / "envois.json");
    EXPECT_EQ(nlohmann::json::parse(charge).size(), 1u);
  });
  // Gives the listener a known earlier content to find.
  ecrire(donnees() / "envois.json", "[]");
  ajouter_fichiers(*app, {racine / "a.wav"}, "p", "T");
  EXPECT_EQ(vus, (std::vector<std::string>{"envois", "file"}));
  EXPECT_EQ(lu_par_l_ecouteur, "[]");
  EXPECT_EQ(sur_disque().size(), 1u);
}

TEST_F(FileEnvois, ReessayerEtEnvoiOuvert) {
  ecrire(racine / "a.wav", "0123456789");
  ajouter_fichiers(*app, {racine / "a.wav"}, "p", "T");
  const auto id = taches()[0].id;
  // Leaves a finished task with tries, progress and a message, set directly in the list, so that
  // every field reset by the retry is seen to change.
  app->etat<File>().avec([](File& f) {
    auto& t = f.taches[0];
    t.etat = EtatTache::fait;
    t.essais = 3;
    t.envoye = 10;
    t.message = "raté";
  });
  EXPECT_FALSE(reessayer(*app, "inconnue"));
  EXPECT_TRUE(reessayer(*app, id));
  auto t = taches()[0];
  EXPECT_EQ(t.etat, EtatTache::attente);
  EXPECT_EQ(t.essais, 0u);
  EXPECT_EQ(t.envoye, 0u);
  EXPECT_EQ(t.message, std::nullopt);
  EXPECT_EQ(sur_disque(), taches());

  // Counted before the two calls below: recording an open upload saves the file but must emit no
  // event.
  const auto evenements = bureau->evenements_emis().size();
  const EnvoiOuvert e{"r2/x", "u", 5, 10, 7};
  noter_envoi_ouvert(*app, id, e);
  EXPECT_EQ(taches()[0].envoi, e);
  EXPECT_EQ(sur_disque()[0].envoi, e);
  // Clearing under an unknown id must leave the upload of the other task in place.
  noter_envoi_ouvert(*app, "autre", std::nullopt);
  EXPECT_EQ(taches()[0].envoi, e);
  EXPECT_EQ(bureau->evenements_emis().size(), evenements);
}

TEST_F(FileEnvois, UnEnvoiDirectSeMontreLeTempsDeSaGarde) {
  // This text is not a task list. Finding it unchanged at the end proves that a direct upload
  // never writes the file.
  ecrire(donnees() / "envois.json", "intact");
  {
    auto garde = ouvrir_envoi_direct(*app, "p", "Album", "/s/b.wav", 300);
    EXPECT_TRUE(garde.id().starts_with("direct-"));
    const auto s = instantane(taches_et_directs(*app), false);
    EXPECT_EQ(s["en_cours"], 1);
    EXPECT_EQ(s["octets_restants"], 300);
    EXPECT_EQ(s["taches"][0]["nom"], "b.wav");
    EXPECT_EQ(s["taches"][0]["essais"], 1);
    EXPECT_EQ(nlohmann::json::parse(bureau->evenements_emis().back().second)["en_cours"], 1);
  }
  // The guard died at the brace above, which removed the entry and sent a last snapshot with
  // nothing running.
  EXPECT_TRUE(taches_et_directs(*app).empty());
  EXPECT_EQ(nlohmann::json::parse(bureau->evenements_emis().back().second)["en_cours"], 0);
  EXPECT_EQ(emis(EVENEMENT_FILE_CHANGEE), 0u);
  EXPECT_EQ(lire(donnees() / "envois.json"), "intact");
}

// Writers on every side: the file always parses and ends equal to the list.
TEST_F(FileEnvois, EcrivainsConcurrents) {
  for (int i = 0; i < 8; ++i) ecrire(racine / ("s" + std::to_string(i) + ".wav"), "data");
  std::atomic<bool> fin{false};
  std::atomic<int> illisibles{0};
  std::thread lecteur([&] {
    while (!fin.load()) {
      (void)instantane(taches_et_directs(*app), suspendu.load());
      std::error_code ec;
      if (!fs::exists(donnees() / "envois.json", ec)) continue;
      const auto texte = lire(donnees() / "envois.json");
      // Parsing without exceptions turns a half-written text into a discarded value, which
      // `lire_taches` refuses, so a torn file is counted rather than thrown in this thread.
      if (!lire_taches(nlohmann::json::parse(texte, nullptr, false))) ++illisibles;
    }
  });
  std::vector<std::thread> ecrivains;
  for (int i = 0; i < 8; ++i) {
    ecrivains.emplace_back([&, i] {
      // Eight threads with 20 projects each and one file per thread make 160 distinct pairs of
      // file and project, so no addition is skipped as a duplicate.
      for (int n = 0; n < 20; ++n) {
        ajouter_fichiers(*app, {racine / ("s" + std::to_string(i) + ".wav")}, "p" + std::to_string(n), "T");
        if (i % 3 == 0) suspendre(*app, n % 2 == 0);
        // Index 0 exists here, since this thread has just added a task and nothing removes any.
        if (i % 3 == 1) (void)reessayer(*app, taches().at(0).id);
      }
    });
  }
  for (auto& t : ecrivains) t.join();
  fin.store(true);
  lecteur.join();
  EXPECT_EQ(illisibles.load(), 0);
  EXPECT_EQ(taches().size(), 160u);
  // Saves from several threads overlap, yet the last one on disk must hold the final list and not
  // an older copy.
  EXPECT_EQ(sur_disque(), taches());
}

TEST(PointDeMontage, SousLesRacinesDesVolumes) {
  const Volumes v;
  // The mount point needs something below it, so "/mnt/nas" alone gives none. Dots are resolved
  // first, which takes "/mnt/../home" out of the root, and names are compared whole, so "/mntx" is
  // not under "/mnt". Relative and empty paths give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"/media/alice/Disque/Sons/a.wav", "/media/alice/Disque"},
      {"/run/media/alice/SON/a.wav", "/run/media/alice/SON"},
      {"/mnt/nas/projets/a.wav", "/mnt/nas"},
      {"/Volumes/Son/a.wav", "/Volumes/Son"},
      {"/mnt/./nas//a.wav", "/mnt/nas"},
      {"/mnt/nas", std::nullopt},  // the mount point itself
      {"/media/alice/a.wav", std::nullopt},
      {"/mnt/../home/a/a.wav", std::nullopt},
      {"/mntx/nas/a.wav", std::nullopt},
      {"/home/alice/mnt/nas/a.wav", std::nullopt},
      {"mnt/nas/a.wav", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [chemin, point] : cas) {
    const auto trouve = point_de_montage(chemin, v);
    EXPECT_EQ(trouve ? std::optional(trouve->string()) : std::nullopt, point) << chemin;
  }
}

// At start-up a file gone from a volume that is not mounted (mount point
// missing, or an empty folder) keeps its task; a file gone from a mounted
// volume or from the home folder loses it, and the journal names it.
TEST_F(FileEnvois, AuDemarrageUnVolumeAbsentGardeSesTaches) {
  // Replaces the system roots with folders of the test, at depth 2 and depth 1.
  app->gerer(Volumes{{{racine / "media", 2}, {racine / "mnt", 1}}});
  // "Vide" exists but is empty and so passes for unmounted, "Branche" holds a file and passes for
  // mounted, and "Disque" is never created.
  fs::create_directories(racine / "media" / "alice" / "Vide");
  fs::create_directories(racine / "mnt" / "Branche");
  ecrire(racine / "mnt" / "Branche" / "la.wav", "la");
  auto tache = [](std::string id, const fs::path& chemin, EtatTache etat) {
    return Tache{.id = std::move(id), .chemin = chemin.string(), .nom = chemin.filename().string(), .taille = 9,
                 .projet = "p", .projet_titre = "Album", .etat = etat};
  };
  std::vector<Tache> lues = {
      tache("debranche", racine / "mnt" / "Disque" / "a.wav", EtatTache::encours),
      tache("vide", racine / "media" / "alice" / "Vide" / "b.wav", EtatTache::attente),
      tache("branche-parti", racine / "mnt" / "Branche" / "parti.wav", EtatTache::attente),
      tache("branche", racine / "mnt" / "Branche" / "la.wav", EtatTache::repere),
      tache("maison", racine / "sons" / "c.wav", EtatTache::echec),
  };
  reprendre(*app, lues);
  std::vector<std::string> gardees;
  for (const auto& t : lues) gardees.push_back(t.id);
  EXPECT_EQ(gardees, (std::vector<std::string>{"debranche", "vide", "branche"}));
  // A task that was uploading comes back as waiting.
  EXPECT_EQ(lues[0].etat, EtatTache::attente);
  // The record said 9 bytes; the size is read again from the file, whose content "la" has 2.
  EXPECT_EQ(lues[2].taille, 2u);
  const std::string journal = lire(donnees() / "journal.txt");
  for (const auto& parti : {racine / "mnt" / "Branche" / "parti.wav", racine / "sons" / "c.wav"})
    EXPECT_NE(journal.find(fmt::format("envois : « {} » n'existe plus, retiré de la file", parti.string())),
              std::string::npos)
        << journal;
  EXPECT_NE(journal.find(fmt::format("envois : « {} » sur un volume absent, gardé jusqu'à son retour",
                                     (racine / "mnt" / "Disque" / "a.wav").string())),
            std::string::npos);
}

}  // namespace
}  // namespace vrix::envois
