/*
 * Exercises the rules for files exported from a music program: which file belongs to the open
 * project, which project is open, under what name a file lands and which events the watcher acts
 * on. Most tests write the state the code reads (mirror states, registry, library links, a Live
 * log), set the process list, then compare the answer. They share the folder maison and a clock
 * that moves when a test moves it. Since the open project is cached against that clock, a change
 * of session shows once the clock has moved far enough.
 */
#include "import/exports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "miroir/etat.hpp"
#include "noyau/changements.hpp"
#include "plateforme/essai/changements_essai.hpp"
#include "service/registre.hpp"
#include "service/telechargement.hpp"
#include "tests/attendre.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::exports {
namespace {

using namespace std::chrono_literals;
using plateforme::ProcessusNomme;

// Each id also names its state file: ORG_A's is miroir-, the id, then .json, a name one test
// rebuilds by hand.
constexpr const char* ORG_A = "0e0e0000-0000-4000-8000-00000000000a";
constexpr const char* ORG_B = "0e0e0000-0000-4000-8000-00000000000b";

class Exports : public essai::RegistreEssai {
 protected:
  void SetUp() override {
    // The base must come first: it prepares maison, from which the next line builds suivi.
    RegistreEssai::SetUp();
    suivi = maison / "Suivi";
    fs::create_directories(suivi);
  }

  // Live runs with `set` loaded last, as its own log says.
  void live_ouvre(const fs::path& set) {
    const fs::path dossier = maison / "Library/Preferences/Ableton/Live 12.0";
    fs::create_directories(dossier);
    // Opening the stream truncates the log, so each call leaves one line and the set named there
    // is the last one loaded.
    std::ofstream(dossier / "Log.txt") << "2026-12-17T08:00:00: info: Loading document \"" << set.string() << "\"\n";
    // The log alone does not count as a session: with the process list emptied and the log still
    // in place, the cache test gets no open project.
    processus->poser_processus(std::vector<ProcessusNomme>{{"13", "Live"}});
  }
  // Makes dossier a followed root by writing an active mirror state for org; without it, creating
  // the folder alone does not make it followed.
  void suivre(const char* org, const fs::path& dossier) {
    miroir::ecrire_etat(*app, {.org = org, .racine = dossier.string(), .actif = true});
  }
  // Takes folder to project id, the reverse of lier, which takes project id to folder.
  void relier(std::map<std::string, std::string> projets) {
    registre::Registre r;
    r.projets = std::move(projets);
    ecrire(dossier_json(), registre::serialiser(r));
  }
  // Links to folders that exist (the reader leaves out the others).
  void lier(const std::map<std::string, std::string>& liens) {
    for (const auto& [projet, dossier] : liens) fs::create_directories(dossier);
    ecrire(donnees() / "bibliotheque-liens.json", nlohmann::json(liens).dump(2));
  }
  // Past the cache, whatever the previous call answered.
  std::optional<ProjetOuvert> projet_ouvert_neuf() {
    // An answer expires at exactly this age, so advancing by the full duration is enough to force
    // a new computation.
    horloge->avancer(FRAICHEUR_PROJET_OUVERT);
    std::optional<ProjetOuvert> p;
    pendant_que_l_horloge_avance([&] { p = projet_ouvert(*app); });
    return p;
  }

  // A plain folder after SetUp; it counts as a followed root once suivre has been called on it.
  fs::path suivi;
};

TEST_F(Exports, RefusDansLOrdreProjetBallade) {
  // No file of the table is created, so the verdicts rest on the paths and on the arguments, not
  // on what the disk holds.
  const fs::path projet = suivi / "Ballade";
  const fs::path ecran = maison / "Desktop";
  // Roots are handed over directly, so this test needs no mirror state.
  const std::vector<fs::path> racines = {suivi, maison / "VRIX"};
  struct Cas {
    fs::path chemin;
    std::optional<std::string_view> refus;
  };
  // An empty refusal means the file is taken. In an export folder the name must begin with the
  // title, whatever the case: "BALLADE 2.WAV" passes, "mix ballade.wav" does not. Where two rules
  // are broken the earlier one answers: Exports/.x.wav is both hidden and in a set-aside folder,
  // and gets REFUS_CACHE. Case is ignored for the project folder (BALLADE/Backup is still inside
  // it) but not for the export folders (DESKTOP is outside them).
  const Cas cas[] = {
      {ecran / "ballade-mix.wav", std::nullopt},
      {ecran / "BALLADE 2.WAV", std::nullopt},
      {maison / "Downloads" / "Ballade (final).mp3", std::nullopt},
      {maison / "Music" / "ballade.mov", std::nullopt},
      {ecran / "mix ballade.wav", REFUS_SANS_TITRE},
      {ecran / "balad.wav", REFUS_SANS_TITRE},
      {ecran / "ballade.m4a", REFUS_NI_AUDIO_NI_VIDEO},
      {ecran / "ballade", REFUS_NI_AUDIO_NI_VIDEO},
      {ecran / "ballade.asd", REFUS_NI_AUDIO_NI_VIDEO},
      {ecran / ".ballade.wav", REFUS_CACHE},
      {ecran / "AbletonTmp-ballade.wav", REFUS_CACHE},
      {ecran / "ballade.wav.vrixpart", REFUS_CACHE},
      // Only direct entries of the export folders, their names as written.
      {ecran / "Exports" / "ballade.wav", REFUS_HORS_EXPORTS},
      {ecran / "Mixes" / "ballade.wav", REFUS_HORS_EXPORTS},
      {maison / "DESKTOP" / "ballade.wav", REFUS_HORS_EXPORTS},
      {maison / "Public" / "ballade.wav", REFUS_HORS_EXPORTS},
      {"ballade.wav", REFUS_HORS_EXPORTS},
      {maison / "Desktop/./" / "ballade.wav", std::nullopt},
      // Inside the project any name goes, below its own folders none.
      {projet / "ballade.wav", std::nullopt},
      {projet / "Bounces" / "x.wav", std::nullopt},
      {projet / "x.wav", std::nullopt},
      {projet / "Exports" / "x.wav", REFUS_DOSSIER_ECARTE},
      {projet / "EXPORTS" / "Vieux" / "x.wav", REFUS_DOSSIER_ECARTE},
      {projet / "Samples" / "Processed" / "x.wav", REFUS_DOSSIER_ECARTE},
      {suivi / "BALLADE" / "Backup" / "x.wav", REFUS_DOSSIER_ECARTE},
      {projet / "Exports" / ".x.wav", REFUS_CACHE},
      // Other projects of a followed folder or of the library.
      {suivi / "Autre" / "ballade.wav", REFUS_AUTRE_PROJET},
      {suivi / "ballade.wav", REFUS_AUTRE_PROJET},
      {maison / "VRIX" / "Autre" / "ballade.wav", REFUS_AUTRE_PROJET},
      {suivi / "Ballade 2" / "ballade.wav", REFUS_AUTRE_PROJET},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(refus(c.chemin, projet, dossiers_guettes(), racines), c.refus) << c.chemin;
  }
  // A project whose title has no letter takes no file of the export folders.
  EXPECT_EQ(refus(ecran / "x.wav", "/m/✅", {ecran}, {}), REFUS_SANS_TITRE);
  // A matching title is not enough: with no export folder given, the same Desktop path is outside
  // them.
  EXPECT_EQ(refus(ecran / "ballade.wav", projet, {}, racines), REFUS_HORS_EXPORTS);
}

TEST_F(Exports, TitreDossiersEtRacines) {
  // The title is the last named component, so a trailing slash must not yield an empty one.
  EXPECT_EQ(titre_du_chemin("/m/Ballade/"), "Ballade");
  // Trailing symbols and spaces are dropped, so a marked folder still matches files named after
  // the bare title.
  EXPECT_EQ(titre_du_chemin("/m/Ballade ✅ "), "Ballade");
  // The invalid byte FF becomes U+FFFD, three bytes in UTF-8, which keeps the title valid text.
  EXPECT_EQ(titre_du_chemin("/m/Bal\xff"), "Bal\xEF\xBF\xBD");
  for (const char* sans_nom : {"/", "..", "/m/..", ""}) EXPECT_EQ(titre_du_chemin(sans_nom), "") << sans_nom;

  for (const char* nom : {"exports", "samples", "backup", "media", "audio files"}) {
    EXPECT_TRUE(dossier_a_ecarter(nom)) << nom;
  }
  // The match is on the whole name: "export" without its final s is an ordinary folder.
  for (const char* nom : {"bounces", "export", "mixes", ""}) EXPECT_FALSE(dossier_a_ecarter(nom)) << nom;

  EXPECT_EQ(dossiers_guettes(), (std::vector<fs::path>{maison / "Desktop", maison / "Music", maison / "Documents",
                                                       maison / "Downloads"}));
  // The export folders hang from HOME, so without it the list is empty rather than made of
  // relative paths.
  definir("HOME", std::nullopt);
  EXPECT_TRUE(dossiers_guettes().empty());
  // Put back before the roots are asked for, as the last check expects the library under maison.
  definir("HOME", maison.string());

  // Sorted, one of each, then the library only once it exists.
  suivre(ORG_B, "/m/b");
  suivre(ORG_A, "/m/a");
  // This third state repeats the root /m/a, so three states must give two roots.
  miroir::ecrire_etat_fichier(donnees() / "miroir-0e0e0000-0000-4000-8000-00000000000c.json",
                              {.org = "0e0e0000-0000-4000-8000-00000000000c", .racine = "/m/a", .actif = false});
  EXPECT_EQ(racines_guettees(*app), (std::vector<fs::path>{"/m/a", "/m/b"}));
  fs::create_directories(maison / "VRIX");
  // The library is appended after the sorted roots, not sorted among them.
  EXPECT_EQ(racines_guettees(*app), (std::vector<fs::path>{"/m/a", "/m/b", maison / "VRIX"}));
}

TEST_F(Exports, ProjetOuvertSelonLesSessions) {
  suivre(ORG_A, suivi);
  // Ballade and its subfolder Sous are both projects, so a set inside Sous has two candidates;
  // Hors lies outside suivi.
  relier({{(suivi / "Ballade").string(), "p-ballade"},
          {(maison / "Ailleurs" / "Hors").string(), "p-hors"},
          {(suivi / "Ballade" / "Sous").string(), "p-sous"}});
  // The followed folder itself linked: shallower, it never beats a project inside it.
  lier({{"p-lien", (maison / "VRIX" / "Idées" / "Lien").string()}, {"p-suivi", suivi.string()}});

  // Nothing runs.
  EXPECT_EQ(projet_ouvert_neuf(), std::nullopt);

  live_ouvre(suivi / "BALLADE" / "Ballade.als");
  // The set's path says BALLADE, yet the answer carries the folder as the registry spells it.
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{suivi / "Ballade", "p-ballade"}));
  // The deepest folder holding the set.
  live_ouvre(suivi / "Ballade" / "Sous" / "Set" / "s.als");
  // Three folders hold this set: suivi, Ballade and Sous. Sous has the most components and wins.
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{suivi / "Ballade" / "Sous", "p-sous"}));
  // A registry project outside every followed folder is no candidate.
  live_ouvre(maison / "Ailleurs" / "Hors" / "h.als");
  EXPECT_EQ(projet_ouvert_neuf(), std::nullopt);

  // Without Live, or with Live whose set cannot be told, another program's session.
  processus->poser_processus(std::vector<ProcessusNomme>{{"20", "REAPER"}});
  // The second file lies under no candidate folder, so it must not disturb the answer the first
  // one gives.
  processus->poser_fichiers("20", {maison / "VRIX/Idées/Lien/l.rpp", "/zz/Autre/autre.rpp"});
  // Unlike Hors, this folder is found outside suivi: it is a link, and it sits in the library.
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{maison / "VRIX" / "Idées" / "Lien", "p-lien"}));
  // Removes Log.txt with the folder, which leaves Live running with no way to tell its set.
  fs::remove_all(maison / "Library");
  processus->poser_processus(std::vector<ProcessusNomme>{{"13", "Live"}, {"20", "REAPER"}});
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{maison / "VRIX" / "Idées" / "Lien", "p-lien"}));
  // A process list that cannot be read: no session.
  processus->poser_processus(std::nullopt);
  EXPECT_EQ(projet_ouvert_neuf(), std::nullopt);
}

TEST_F(Exports, UnLienBatUnProjetDuRegistreDeMemeProfondeur) {
  suivre(ORG_A, suivi);
  const fs::path dossier = suivi / "Ballade";
  relier({{dossier.string(), "p-registre"}});
  lier({{"p-lien", dossier.string()}});
  live_ouvre(dossier / "Ballade.als");
  // Both sources name the same folder, so depth cannot decide and the link's id is the one
  // returned.
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{dossier, "p-lien"}));
  // The folder as each source records it.
  relier({{dossier.string() + "/", "p-registre"}});
  // The registry now has a trailing slash and the link another case. Neither may change the depth,
  // or the tie would break; the folder returned is spelled as in the link.
  lier({{"p-lien", (suivi / "ballade").string()}});
  live_ouvre(suivi / "ballade" / "Ballade.als");
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{suivi / "ballade", "p-lien"}));
}

TEST_F(Exports, ReponseGardeeQuatreSecondesRecalculeeACinq) {
  suivre(ORG_A, suivi);
  relier({{(suivi / "A").string(), "p-a"}, {(suivi / "B").string(), "p-b"}});
  live_ouvre(suivi / "A" / "a.als");
  // Fills the cache. The calls here are direct because projet_ouvert_neuf would move the clock and
  // spoil the measured ages.
  EXPECT_EQ(projet_ouvert(*app), (ProjetOuvert{suivi / "A", "p-a"}));
  live_ouvre(suivi / "B" / "b.als");
  // The session is already B, but at 4.999 s the stored A still answers.
  horloge->avancer(4s + 999ms);
  EXPECT_EQ(projet_ouvert(*app), (ProjetOuvert{suivi / "A", "p-a"}));
  // Brings the age to 5.000 s, counted from the first call: the read in between did not renew it.
  horloge->avancer(1ms);
  EXPECT_EQ(projet_ouvert(*app), (ProjetOuvert{suivi / "B", "p-b"}));

  // "Nothing open" is kept as long.
  processus->poser_processus(std::vector<ProcessusNomme>{});
  // Expires B, so that the next call computes and stores the empty answer.
  horloge->avancer(5s);
  EXPECT_EQ(projet_ouvert(*app), std::nullopt);
  live_ouvre(suivi / "A" / "a.als");
  horloge->avancer(4s);
  EXPECT_EQ(projet_ouvert(*app), std::nullopt);
  horloge->avancer(1s);
  EXPECT_EQ(projet_ouvert(*app), (ProjetOuvert{suivi / "A", "p-a"}));
}

TEST_F(Exports, FichiersIllisiblesCommeVides) {
  const fs::path dossier = suivi / "Ballade";
  live_ouvre(dossier / "Ballade.als");
  const std::string etat_a = "miroir-" + std::string(ORG_A) + ".json";
  struct Cas {
    const char* nom;
    const char* registre;
    const char* etat;
    const char* liens;
  };
  // Held in named strings that outlive the table, since its rows keep bare pointers into them.
  const std::string bon_registre = registre::serialiser({.projets = {{dossier.string(), "p"}}, .fichiers = {}});
  const std::string bon_etat = *miroir::serialiser_etat({.org = ORG_A, .racine = suivi.string(), .actif = true});
  // A null entry means the file is absent. A registry project needs both the registry and a state,
  // so each of the first two rows damages one and keeps the other good; otherwise the empty answer
  // would prove nothing.
  const Cas cas[] = {
      {"registre", "\x01{[\xff garbage", bon_etat.c_str(), nullptr},
      {"état du miroir", bon_registre.c_str(), "{\"org\": 3", nullptr},
      {"liens", nullptr, nullptr, "[\"p\", 1"},
      {"liens d'un autre type", nullptr, nullptr, "{\"p\": 7}"},
  };
  for (const auto& c : cas) {
    // Restarting the registry and removing the files keeps one row's content from answering for
    // the next.
    registre::repartir_de_zero();
    // Removing a file that is not there is no error, so the first row passes here too.
    for (const char* f : {"dossier.json", etat_a.c_str(), "bibliotheque-liens.json"}) fs::remove(donnees() / f);
    // The folder must exist, or a link would be left out for that reason instead of for its
    // damaged file.
    fs::create_directories(dossier);
    if (c.registre) ecrire(dossier_json(), c.registre);
    if (c.etat) ecrire(donnees() / etat_a, c.etat);
    if (c.liens) ecrire(donnees() / "bibliotheque-liens.json", c.liens);
    EXPECT_EQ(projet_ouvert_neuf(), std::nullopt) << c.nom;
  }
  // The same files, readable, do answer.
  registre::repartir_de_zero();
  ecrire(dossier_json(), bon_registre);
  ecrire(donnees() / etat_a, bon_etat);
  // Shows that the session and the folder were fit to answer, so the empty answers above came from
  // the damaged files.
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{dossier, "p"}));
  // With the registry gone, the link alone has to give the answer.
  fs::remove(dossier_json());
  lier({{"p-lien", dossier.string()}});
  EXPECT_EQ(projet_ouvert_neuf(), (ProjetOuvert{dossier, "p-lien"}));
}

TEST_F(Exports, DescenduRecemmentAvantSixCentsSecondes) {
  const fs::path ecrit = maison / "VRIX" / "Été" / "mix.wav";
  activite::noter_descendu(*app, ecrit);
  // One second short of the limit, so the rows expected true are tested at the edge.
  horloge->avancer(599s);
  // Case and accents are ignored, composed or not: "Ete" and E followed by U+0301 both match
  // "Été". A "." component is dropped, but ".." is not resolved. The whole path must match, so
  // neither the parent folder nor a path below the file counts.
  const std::pair<fs::path, bool> cas[] = {
      {ecrit, true},
      {maison / "VRIX" / "ÉTÉ" / "MIX.WAV", true},
      {maison / "VRIX" / "Ete" / "mix.wav", true},
      {maison / "VRIX" / "E\xCC\x81te\xCC\x81" / "mix.wav", true},
      {maison / "VRIX/Été/./mix.wav", true},
      {maison / "VRIX" / "Été", false},
      {maison / "VRIX" / "Été" / "mix.wav" / "x", false},
      {maison / "VRIX" / "Été" / "mix2.wav", false},
      {maison / "VRIX" / "Été" / ".." / "Été" / "mix.wav", false},
  };
  for (const auto& [chemin, attendu] : cas) EXPECT_EQ(descendu_recemment(*app, chemin), attendu) << chemin;
  // The age is now 600 s exactly, which is already too old.
  horloge->avancer(1s);
  EXPECT_FALSE(descendu_recemment(*app, ecrit));
  // A later download of the same path counts from its own time.
  activite::noter_descendu(*app, ecrit);
  EXPECT_TRUE(descendu_recemment(*app, ecrit));
}

TEST_F(Exports, NomLibreEtDestination) {
  const fs::path projet = suivi / "Ballade";
  fs::create_directories(projet);
  // A free name comes back unchanged, and nothing is created to reserve it.
  EXPECT_EQ(nom_libre(projet / "take.wav"), projet / "take.wav");
  ecrire(projet / "take.wav", "1");
  EXPECT_EQ(nom_libre(projet / "take.wav"), projet / "take (2).wav");
  ecrire(projet / "take (2).wav", "2");
  // Numbering starts at 2 and goes on past each taken name: take.wav and take (2).wav exist, so 3
  // is next.
  EXPECT_EQ(nom_libre(projet / "take.wav"), projet / "take (3).wav");
  ecrire(projet / "take", "3");
  // Without an extension the number goes at the very end.
  EXPECT_EQ(nom_libre(projet / "take"), projet / "take (2)");
  // A broken link holds its name; so does a folder.
  fs::create_symlink(projet / "nulle part", projet / "lien.wav");
  EXPECT_EQ(nom_libre(projet / "lien.wav"), projet / "lien (2).wav");
  fs::create_directories(projet / "Mix.aif");
  EXPECT_EQ(nom_libre(projet / "Mix.aif"), projet / "Mix (2).aif");
  EXPECT_EQ(nom_libre(projet / "mix.tar.gz"), projet / "mix.tar.gz");
  ecrire(projet / "mix.tar.gz", "4");
  // Only the last extension is split off, so the number lands between "mix.tar" and ".gz".
  EXPECT_EQ(nom_libre(projet / "mix.tar.gz"), projet / "mix.tar (2).gz");

  // Inside the project a file stays where it is; from elsewhere it takes the first free name.
  EXPECT_EQ(destination(projet, projet / "Bounces" / "x.wav"), projet / "Bounces" / "x.wav");
  // take.wav exists, yet no number is added: it is the file itself, already in place.
  EXPECT_EQ(destination(projet, projet / "take.wav"), projet / "take.wav");
  // Coming from the Desktop, the same name must avoid the two takes present and becomes take
  // (3).wav.
  EXPECT_EQ(destination(projet, maison / "Desktop" / "take.wav"), projet / "take (3).wav");
  EXPECT_EQ(destination(projet, maison / "Desktop" / "neuf.wav"), projet / "neuf.wav");
}

// The filter the follow thread and the Mac watch ask, path by path.
TEST_F(Exports, ALaisserAuGuet) {
  suivre(ORG_A, suivi);
  const fs::path projet = suivi / "Ballade";
  fs::create_directories(projet / "Exports");
  relier({{projet.string(), "p-ballade"}});
  live_ouvre(projet / "Ballade.als");
  const fs::path mix = projet / "Mix.wav";
  struct Cas {
    fs::path chemin;
    bool attendu;
  };
  // The accepted rows pass by two routes: in the project folder under whatever name, or on the
  // Desktop with a name that begins with "Ballade".
  const Cas cas[] = {
      {mix, true},
      {projet / "Bounces" / "MIX.FLAC", true},
      {projet / "Exports" / "Mix.wav", false},
      {projet / "notes.txt", false},
      {projet / "Samples" / "Processed" / "Mix.wav", false},
      {suivi / "Autre" / "Ballade.wav", false},
      {maison / "Desktop" / "Ballade 2.wav", true},
      {maison / "Desktop" / "Chanson.wav", false},
  };
  for (const auto& c : cas) EXPECT_EQ(a_laisser_au_guet(*app, c.chemin), c.attendu) << c.chemin;

  // A download 599 s ago makes it the follow-up's; 600 s ago no more.
  activite::noter_descendu(*app, mix);
  // This also outlives the cached project, but Live still runs with the same set, so a new
  // computation finds Ballade again.
  horloge->avancer(599s);
  EXPECT_FALSE(a_laisser_au_guet(*app, mix));
  horloge->avancer(1s);
  EXPECT_TRUE(a_laisser_au_guet(*app, mix));

  // A path just moved back by an undo, whatever the rules, until it is forgotten.
  const fs::path revenu = maison / "Desktop" / "Chanson.wav";
  // "Chanson" does not begin with "Ballade", so the file was refused in the table above; this
  // entry alone lets it through.
  app->etat_ou_nouveau<ExportsEnCours>().avec([&](ExportsEnCours& e) { e.chemins.push_back(revenu); });
  // The "./" spelling must match the stored path, so paths are compared once normalised.
  EXPECT_TRUE(a_laisser_au_guet(*app, maison / "Desktop" / "./Chanson.wav"));
  EXPECT_FALSE(a_laisser_au_guet(*app, maison / "Desktop" / "Chanson.txt"));
  // Once the entry is gone the ordinary rules apply again and refuse the name.
  retirer_en_cours(*app, revenu);
  EXPECT_FALSE(a_laisser_au_guet(*app, revenu));

  // Nothing open in Live: nothing is left to the exports.
  processus->poser_processus(std::vector<ProcessusNomme>{});
  // Without this step the cached Ballade would still answer and hide that the session has ended.
  horloge->avancer(FRAICHEUR_PROJET_OUVERT);
  EXPECT_FALSE(a_laisser_au_guet(*app, mix));
}

TEST_F(Exports, SansNotificateurLeFilSeTaitEtFinit) {
  auto source = std::make_shared<plateforme::essai::ChangementsEssai>();
  source->refuser_creation(true);
  // Must come before guetter, which asks this source for its notifier.
  poser_changements(*app, source);
  // Runs on the test's own thread: the call has to return by itself when no notifier can be made.
  guetter(*app);
  // One request means that a refusal is final here, with no second try.
  EXPECT_EQ(source->demandes(), 1u);
  EXPECT_EQ(journal().find("export :"), std::string::npos);
}

// Over the notifier double: what is watched and how, and which events count.
TEST_F(Exports, GuetteLesRacinesEnProfondeurLesDossiersDExportEnSurface) {
  auto source = std::make_shared<plateforme::essai::ChangementsEssai>();
  poser_changements(*app, source);
  suivre(ORG_A, suivi);
  // A second state on the same root: the list below must still hold suivi once.
  suivre(ORG_B, suivi);
  const fs::path projet = suivi / "Ballade";
  fs::create_directories(projet);
  // The library is watched as a root only if it exists.
  fs::create_directories(maison / "VRIX");
  relier({{projet.string(), "p-ballade"}});
  live_ouvre(projet / "Ballade.als");
  std::atomic<bool> arret{false};
  std::thread fil([&] {
    OptionsGuet o;
    // Stands in for the pause between rounds: it runs the wait it is given, then its result says
    // whether to go on, false ending the loop.
    o.hors_tour = [&](const std::function<void()>& attente) {
      attente();
      return !arret.load();
    };
    guetter(*app, o);
  });
  const fs::path ecran = maison / "Desktop";
  // Two roots and four export folders make the six watches.
  ASSERT_TRUE(source->attendre_guettes(6, 10s));
  EXPECT_EQ(source->guettes(), (std::vector<fs::path>{suivi, maison / "VRIX", ecran, maison / "Music",
                                                      maison / "Documents", maison / "Downloads"}));
  EXPECT_EQ(source->sous_dossiers(suivi), true);
  EXPECT_EQ(source->sous_dossiers(maison / "VRIX"), true);
  // Export folders are watched without their subfolders, which fits the rule that only their
  // direct entries are taken.
  EXPECT_EQ(source->sous_dossiers(ecran), false);
  EXPECT_TRUE(essai::attendre([&] { return journal().find("export : guet des exports de Live\n") != std::string::npos; }));

  fs::create_directories(ecran);
  const fs::path mix = ecran / "Ballade 1.wav";
  ecrire(mix, "RIFF");
  using Nature = plateforme::Message::Nature;
  // The file exists and its name fits the project, so the nature of the event is the one thing
  // left to keep it out.
  for (auto nature : {Nature::Modification, Nature::Suppression, Nature::Autre}) {
    source->poster(ecran, {mix}, nature);
    // Waits until the posted event has been dealt with; checked sooner, the absence below would
    // prove nothing.
    ASSERT_TRUE(source->attendre_repos(ecran, 10s));
    EXPECT_FALSE(en_cours(*app, mix));
  }
  // The same file and folder again, now as a rename, which is what puts it in progress.
  source->poster(ecran, {mix}, Nature::Renommage);
  EXPECT_TRUE(essai::attendre([&] { return en_cours(*app, mix); }));

  // Set before the clock moves, so that the wait it ends is followed by a stop and not by another
  // round.
  arret = true;
  horloge->avancer(ATTENTE_GUET);
  fil.join();
}

TEST_F(Exports, AdresseDePublicationEncodee) {
  const std::string uuid = "0e0e0000-0000-4000-8000-00000000000a";
  // Letters, digits and hyphens pass unchanged through the encoding.
  EXPECT_EQ(adresse_publication("https://vrix.test", uuid, "p-1"),
            "https://vrix.test/app/posts/new?file=" + uuid + "&project=p-1");
  // Left raw, "&" would start another parameter and "#" would end the query. The port in the base
  // address is kept.
  EXPECT_EQ(adresse_publication("https://vrix.test:8443", "a&b#c", "x/y?z=1"),
            "https://vrix.test:8443/app/posts/new?file=a%26b%23c&project=x%2Fy%3Fz%3D1");
}

}  // namespace
}  // namespace vrix::exports
