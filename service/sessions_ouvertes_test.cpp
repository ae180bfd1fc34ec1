/*
 * Checks which sessions are reported open, with a fake process table, fake open-file lists and,
 * for Live, a log written under the test's home folder. Processes are set by pid and name, files
 * by pid, and the functions then run on the test's `app`. The fake also records the pids whose
 * files were asked for, so a test can check which processes were left alone as well as the result.
 */
#include "service/sessions_ouvertes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "service/live.hpp"
#include "tests/appli_essai.hpp"

namespace vrix {
namespace {

using plateforme::ProcessusNomme;
using G = live::EtatLive::Genre;

class SessionsOuvertes : public essai::AppliEssai {
 protected:
  // Live runs and its log names `set` (none: no log, so its set cannot be told).
  void live_ouvre(std::optional<std::string> set) {
    if (!set) return;
    const fs::path dossier = maison / "Library/Preferences/Ableton/Live 12.0";
    fs::create_directories(dossier);
    std::ofstream(dossier / "Log.txt") << "2026-12-17T08:00:00: info: Loading document \"" << *set << "\"\n";
  }
};

TEST_F(SessionsOuvertes, LeNomExactDuProcessusEtLeDossierDuPaquet) {
  // Names match whole and with their case: "cubase 13" is passed over, so C.cpr is missing below.
  // Of pid 10's files only A.cpr is a session; pid 12 holds it too, yet it is listed once.
  processus->poser_processus(std::vector<ProcessusNomme>{
      {"10", "Cubase 13"}, {"11", "cubase 13"}, {"12", "Logic Pro"}, {"13", "Live"}, {"14", "bash"}});
  processus->poser_fichiers("10", {"/m/A/A.cpr", "/m/A/Audio/k.wav", "/usr/lib/libc.so"});
  processus->poser_fichiers("11", {"/m/Casse/C.cpr"});
  // The same session through two files inside its package.
  processus->poser_fichiers("12", {"/m/B/B.logicx/Alternatives/000/ProjectData", "/m/B/B.logicx/Resources/x",
                                   "/m/A/A.cpr"});
  processus->poser_fichiers("13", {"/m/L/L.als"});
  EXPECT_EQ(logiciels::fichiers_ouverts(*app), (std::vector<fs::path>{"/m/A/A.cpr", "/m/B/B.logicx"}));
  // Live's process and those of no music program are never listed.
  EXPECT_EQ(processus->fichiers_demandes(), (std::vector<std::string>{"10", "12"}));
}

TEST_F(SessionsOuvertes, SansLogicielVideEtAucuneListeDeFichiersDemandee) {
  processus->poser_processus(std::vector<ProcessusNomme>{{"1", "systemd"}, {"2", "LiveX"}});
  EXPECT_EQ(logiciels::sessions_ouvertes(*app), (logiciels::SessionsOuvertes{{}, {G::Absent, {}}}));
  processus->poser_processus(std::nullopt);
  EXPECT_TRUE(logiciels::fichiers_ouverts(*app).empty());
  EXPECT_TRUE(processus->fichiers_demandes().empty());
  EXPECT_FALSE(logiciels::chemin_ouvert(*app, "/m"));
}

TEST_F(SessionsOuvertes, CheminOuvertSelonLesSessionsEtLive) {
  struct Cas {
    const char* nom;
    std::vector<ProcessusNomme> processus;
    std::optional<std::string> set_de_live;
    const char* chemin;
    bool ouvert;
  };
  // Pid 5 holds the .rpp and pid 7 is Live. The loop gives pid 5 its file in every case, but it
  // counts only where the process list has that pid.
  const std::vector<Cas> cas = {
      {"session dans le dossier", {{"5", "REAPER"}}, {}, "/m/Projets", true},
      {"la session elle-même", {{"5", "REAPER"}}, {}, "/m/Projets/Chanson/Chanson.rpp", true},
      {"casse et accents à part", {{"5", "REAPER"}}, {}, "/m/PROJETS/chanson", true},
      {"un dossier voisin", {{"5", "REAPER"}}, {}, "/m/Autres", false},
      {"Live sans journal : tout est ouvert", {{"7", "Live"}}, {}, "/ailleurs", true},
      {"Live ouvert ailleurs", {{"7", "Live"}}, "/m/Set/Set.als", "/m/Projets", false},
      {"Live ouvert dedans", {{"7", "Live"}}, "/m/Projets/Set.als", "/m/Projets", true},
      {"rien ne tourne", {}, {}, "/m/Projets", false},
  };
  for (const auto& c : cas) {
    processus->poser_processus(c.processus);
    processus->poser_fichiers("5", {"/m/Projets/Chanson/Chanson.rpp"});
    // The home folder lasts through the loop, so a log left by an earlier case must go before the
    // next one decides whether to write its own.
    fs::remove_all(maison / "Library");
    live_ouvre(c.set_de_live);
    EXPECT_EQ(logiciels::chemin_ouvert(*app, c.chemin), c.ouvert) << c.nom;
  }
}

TEST_F(SessionsOuvertes, LiveNeTourneQueSousSonNomExact) {
  live_ouvre("/m/S.als");
  // The log names a set from the start, so the process name alone decides between the two answers.
  processus->poser_processus(std::vector<ProcessusNomme>{{"3", "live"}});
  EXPECT_EQ(live::session_ouverte(*app).genre, G::Absent);
  processus->poser_processus(std::vector<ProcessusNomme>{{"3", "Live"}});
  EXPECT_EQ(live::session_ouverte(*app), (live::EtatLive{G::Ouvert, "/m/S.als"}));
}

}  // namespace
}  // namespace vrix
