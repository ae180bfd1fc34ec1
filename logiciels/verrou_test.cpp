/*
 * Checks how a project's lock is taken, renewed, given back and lost, against a service double and
 * a clock the tests move themselves. The first group calls the functions one at a time; the second
 * lets the loop run turn after turn while REAPER or Live opens and closes. Both judge the outcome
 * by three traces: the requests the double received, the lines in the application's journal, and
 * the shared marks that say which projects are held or lost. Those marks outlive a call, so a test
 * that reuses them has to reset them first.
 */
#include "logiciels/verrou.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "envois/file.hpp"
#include "tests/fuseau_horaire.hpp"
#include "tests/garde_verrous.hpp"

namespace vrix::verrou {
namespace {

using namespace std::chrono_literals;
using essai::PROJET_ENVOI;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;
using essai::oublier_les_verrous;

const std::string& ROUTE = essai::ROUTE_VERROU;

class Verrou : public essai::VerrouEssai {};
class GardeDesVerrous : public essai::GardeVerrousEssai {};

TEST_F(Verrou, LesPrisesCommeLeSiteLesDit) {
  essai::FuseauHoraire utc("UTC0");
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
    std::optional<Prise> attendue;  // none: unavailable, with the transport's text
    std::string ligne;
  };
  // Only builds the step: the answer is installed when the case runs, so one case's answer cannot
  // replace another's. The status and body are captured by copy because the lambda outlives this
  // call.
  const auto canne = [this](int statut, std::string corps) {
    return [this, statut, corps] { d->reponse_site(ROUTE, statut, "application/json", corps); };
  };
  const std::vector<Cas> cas = {
      {"200 {}", canne(200, "{}"), Pris{}, "verrou : pris pour " + PROJET_ENVOI},
      {"200 sans corps", canne(200, ""), Pris{}, "verrou : pris pour " + PROJET_ENVOI},
      {"200 pris faux", canne(200, R"({"pris":false,"par":"Studio B"})"),
       Occupe{"Studio B", "son logiciel", ""}, "verrou : " + PROJET_ENVOI + " Ouvert par Studio B dans son logiciel\n"},
      {"409 complet", canne(409, R"({"par":"Studio B","logiciel":"Reaper","depuis":"2026-03-01T09:05:00Z"})"),
       Occupe{"Studio B", "Reaper", "2026-03-01T09:05:00Z"},
       "verrou : " + PROJET_ENVOI + " Ouvert par Studio B dans Reaper depuis 09 h 05\n"},
      {"409 sans corps", canne(409, ""), Occupe{"quelqu'un", "son logiciel", ""},
       "verrou : " + PROJET_ENVOI + " Ouvert par quelqu'un dans son logiciel\n"},
      {"409 aux textes d'autres types", canne(409, R"({"par":3,"logiciel":null,"depuis":false})"),
       Occupe{"quelqu'un", "son logiciel", ""}, "Ouvert par quelqu'un dans son logiciel\n"},
      {"500", canne(500, R"({"pris":true})"), Indisponible{"réponse 500"},
       "verrou : indisponible pour " + PROJET_ENVOI + " (réponse 500), rien n'est bloqué"},
      {"connexion coupée",
       [this] {
         Panne p;
         p.service = Service::Site;
         p.chemin = ROUTE;
         p.couper_reponse_apres = 0;
         d->ajouter_panne(p);
       },
       std::nullopt, "verrou : indisponible pour " + PROJET_ENVOI + " ("},
      {"sans session", [this] { deconnecter(); }, Indisponible{"session"},
       "verrou : indisponible pour " + PROJET_ENVOI + " (session), rien n'est bloqué"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    oublier_les_verrous();
    // Starting from a lost lock gives the check on est_perdu below its meaning: a take has to
    // clear the mark, and a refusal or an unavailable service has to leave it.
    noter_perdu(PROJET_ENVOI, true);
    d->vider_journal();
    // The application's journal is not emptied between cases, and the first two expect the same
    // line. Only the difference from this count shows that the case wrote it once.
    const auto lignes_avant = fois(c.ligne);
    c.preparer();
    const Prise prise = mener(prendre(*app, PROJET_ENVOI, "Reaper"), 10ms);
    d->oublier_reponse_site(ROUTE);
    d->vider_pannes();
    // Restores the session that "sans session" drops, so a case added after it would start
    // connected.
    connecter(3600);
    if (c.attendue) {
      EXPECT_EQ(prise, *c.attendue);
    } else {
      // The transport's wording is not fixed, so the test only requires a reason that is neither
      // empty nor one of the two known ones, a missing session or an HTTP status.
      const auto* i = std::get_if<Indisponible>(&prise);
      ASSERT_NE(i, nullptr);
      EXPECT_FALSE(i->raison.empty());
      EXPECT_NE(i->raison, "session");
      EXPECT_FALSE(i->raison.starts_with("réponse"));
    }
    EXPECT_EQ(fois(c.ligne), lignes_avant + 1) << journal_appli();
    // Only a take marks the lock held and no longer lost.
    const bool pris = std::holds_alternative<Pris>(prise);
    EXPECT_EQ(tenus().contains(PROJET_ENVOI), pris);
    EXPECT_EQ(est_perdu(PROJET_ENVOI), !pris);
    const auto vues = au_verrou();
    // Without a session the take gives up before sending anything, so there is no request to
    // examine.
    if (c.nom == "sans session") {
      EXPECT_TRUE(vues.empty());
      continue;
    }
    ASSERT_EQ(vues.size(), 1u);
    EXPECT_EQ(vues[0].methode, "POST");
    EXPECT_EQ(vues[0].entetes.at("content-type"), "application/json");
    EXPECT_TRUE(vues[0].entetes.at("authorization").starts_with("Bearer ey"));
    EXPECT_EQ(json::parse(vues[0].corps), json({{"appareil", "Studio A"}, {"logiciel", "Reaper"}}));
  }
}

// A renewal and a release are told apart by the method alone: passing no body must also leave out
// the content type. The outer optional is asserted before each status is read, since it is empty
// when no answer came.
TEST_F(Verrou, RenouvelerEtRendreSansCorpsNiTypeDeContenu) {
  d->vider_journal();
  const auto renouvele = mener(appeler(*app, "PUT", PROJET_ENVOI, std::nullopt), 10ms);
  ASSERT_TRUE(renouvele);
  // Nobody holds it on the double.
  EXPECT_EQ(renouvele->first, 404);
  // The same renewal now meets another device's lock: the answer goes from 404 to 409 and names
  // the holder.
  d->tenir_verrou(PROJET_ENVOI, "Studio B", "Reaper");
  const auto refuse = mener(appeler(*app, "PUT", PROJET_ENVOI, std::nullopt), 10ms);
  ASSERT_TRUE(refuse);
  EXPECT_EQ(refuse->first, 409);
  EXPECT_EQ(refuse->second.value("par", ""), "Studio B");
  const auto rendu = mener(appeler(*app, "DELETE", PROJET_ENVOI, std::nullopt), 10ms);
  ASSERT_TRUE(rendu);
  // Another's lock stays where it is.
  EXPECT_EQ(d->verrou(PROJET_ENVOI)->appareil, "Studio B");
  const auto vues = au_verrou();
  ASSERT_EQ(vues.size(), 3u);
  for (const auto& v : vues) {
    EXPECT_FALSE(v.entetes.contains("content-type")) << v.methode;
    EXPECT_TRUE(v.corps.empty()) << v.methode;
    EXPECT_TRUE(v.entetes.at("authorization").starts_with("Bearer ")) << v.methode;
  }
}

// A lock is due for release when its project is not in the open list and at least 300 s have
// passed since the take, here t0. At 299 s it is kept, at 300 s it is due; an open project keeps
// its lock even at 3000 s.
TEST_F(Verrou, ARendreApresTroisCentsSecondesFermeSeulement) {
  const Instant t0{std::chrono::seconds(1000)};
  const std::vector<std::string> ouverts = {"ouvert"};
  struct Cas {
    std::string projet;
    Instant maintenant;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {"ferme", t0 + 299s, false},
      {"ferme", t0 + 300s, true},
      {"ferme", t0 + 3000s, true},
      {"ouvert", t0 + 3000s, false},
      // Taken after now: a clock that went back.
      {"ferme", t0 - 1s, false},
  };
  for (const auto& c : cas)
    EXPECT_EQ(a_rendre(ouverts, c.maintenant, c.projet, t0), c.attendu)
        << c.projet << " " << (c.maintenant - t0).count();
}

TEST_F(Verrou, LeTexteDuDetenteurALHeureDIci) {
  struct Cas {
    const char* fuseau;
    std::string depuis;
    std::string attendu;
  };
  const std::string debut = "Ouvert par Studio B dans Reaper";
  // POSIX zones count the other way round: CET-1 is ahead of UTC and 9:30 is behind it. So 09:05
  // UTC reads 23:35 the day before at 9:30 behind, and 23:30 at -02:00 reads 01:30 in UTC. A date
  // that is empty, has no time or does not exist, such as 30 February, drops the whole "depuis"
  // part.
  const std::vector<Cas> cas = {
      {"UTC0", "2026-03-01T09:05:00Z", debut + " depuis 09 h 05"},
      {"UTC0", "2026-03-01T09:05:00z", debut + " depuis 09 h 05"},
      // The offset of now (the clock is in April: summer time), not that of the date.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-03-01T09:05:00Z", debut + " depuis 11 h 05"},
      {"UTC0", "2026-03-01T23:30:00-02:00", debut + " depuis 01 h 30"},
      {"<-0930>9:30", "2026-03-01T09:05:00Z", debut + " depuis 23 h 35"},
      // A leap second stays in its minute.
      {"UTC0", "2026-12-31T23:59:60Z", debut + " depuis 23 h 59"},
      {"UTC0", "2026-03-01T09:05:07.123+00:00", debut + " depuis 09 h 05"},
      {"UTC0", "", debut},
      {"UTC0", "hier soir", debut},
      {"UTC0", "2026-03-01", debut},
      {"UTC0", "2026-02-30T09:05:00Z", debut},
  };
  for (const auto& c : cas) {
    essai::FuseauHoraire fuseau(c.fuseau);
    EXPECT_EQ(texte_du_detenteur(*app, "Studio B", "Reaper", c.depuis), c.attendu) << c.fuseau << " " << c.depuis;
  }
}

TEST_F(GardeDesVerrous, PrisAOuvertureRenouveleRenduTroisCentsSecondesApresSaFermeture) {
  ouvrir_dans_reaper();
  tour();
  ASSERT_EQ(methodes(), std::vector<std::string>{"POST"});
  EXPECT_EQ(json::parse(au_verrou()[0].corps), json({{"appareil", "Studio A"}, {"logiciel", "Reaper"}}));
  EXPECT_EQ(d->verrou(PROJET_ENVOI)->appareil, "Studio A");
  const auto note = ouverture();
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, maintenant_unix());
  // The 300 s are counted from this take, not from the closing that follows.
  const auto pris = secondes();

  // Closed 10 s later; a file of it still waits in the queue.
  horloge->avancer(10s);
  reaper->arreter();
  horloge->avancer(20s);
  // The queue is shared application state that the loop consults: a waiting file of the project
  // keeps the lock although REAPER is closed.
  app->etat_ou_nouveau<envois::File>().avec([](envois::File& f) {
    f.taches.push_back(envois::Tache{.id = "t1", .projet = PROJET_ENVOI, .etat = envois::EtatTache::attente});
  });
  // The clock has already been moved by hand, so the loop runs directly here. The turns then go on
  // to 330 s, past the release limit: two renewal periods of 120 s fit in, a third would need 360
  // s.
  mener(boucle(*app), 10ms);
  while (secondes() < pris + 330) tour();
  // Renewed at 120 s and more, kept for the queued file.
  EXPECT_EQ(methodes(), (std::vector<std::string>{"POST", "PUT", "PUT"}));
  EXPECT_TRUE(tenus().contains(PROJET_ENVOI));
  EXPECT_EQ(fois("verrou : rendu pour"), 0u);

  // The 300 s are long over, so the queued file was the last thing holding the lock: once it is
  // done, the very next turn gives it back.
  app->etat_ou_nouveau<envois::File>().avec([](envois::File& f) { f.taches.front().etat = envois::EtatTache::fait; });
  tour();
  EXPECT_EQ(methodes().back(), "DELETE");
  EXPECT_EQ(fois("verrou : rendu pour " + PROJET_ENVOI), 1u);
  EXPECT_FALSE(tenus().contains(PROJET_ENVOI));
  EXPECT_FALSE(d->verrou(PROJET_ENVOI));
  // Opened within 600 s of the first note: written once.
  EXPECT_EQ(ouverture(), note);
}

TEST_F(GardeDesVerrous, FermeDixSecondesApresLaPriseRenduAuPremierTourTroisCentsSecondesApres) {
  ouvrir_dans_reaper();
  tour();
  const auto pris = secondes();
  horloge->avancer(10s);
  reaper->arreter();
  horloge->avancer(20s);
  // Runs the loop without moving the clock again, as the 10 s and 20 s steps above already did.
  mener(boucle(*app), 10ms);
  while (secondes() + 30 < pris + 300) tour();
  EXPECT_EQ(fois("verrou : rendu pour"), 0u);
  // The turns above stop short of 300 s with nothing released; this one crosses the limit.
  // Counting from the closing at 10 s would put the release at 310 s instead.
  tour();
  EXPECT_GE(secondes() - pris, 300);
  EXPECT_LT(secondes() - pris, 330);
  EXPECT_EQ(fois("verrou : rendu pour " + PROJET_ENVOI), 1u);
  EXPECT_EQ(methodes().back(), "DELETE");
}

TEST_F(GardeDesVerrous, UneOuvertureNoteeToutesLesDixMinutesAuPlus) {
  ouvrir_dans_reaper();
  tour();
  const auto premiere = ouverture();
  ASSERT_TRUE(premiere);
  while (maintenant_unix() + 30 < *premiere + 600) tour();
  // The project has stayed open and 600 s have not yet passed since the first note, so it is
  // unchanged. The next turn reaches them and writes the current time.
  EXPECT_EQ(ouverture(), premiere);
  tour();
  EXPECT_EQ(ouverture(), maintenant_unix());
}

TEST_F(GardeDesVerrous, PerduAuRenouvellementPuisReprisApresUneNouvelleOuverture) {
  ouvrir_dans_reaper();
  tour();
  ASSERT_TRUE(tenus().contains(PROJET_ENVOI));
  // Taken over elsewhere.
  d->tenir_verrou(PROJET_ENVOI, "Studio B", "Live");
  while (fois("verrou : perdu pour") == 0 && secondes() < debut + 400) tour();
  // The refused renewal moves the project from held to lost. The 400 s bound on the wait makes a
  // loss that never comes fail here instead of looping forever.
  EXPECT_EQ(fois("verrou : perdu pour " + PROJET_ENVOI + " (repris ailleurs) ; la suite monte en copie"), 1u);
  EXPECT_TRUE(est_perdu(PROJET_ENVOI));
  EXPECT_FALSE(tenus().contains(PROJET_ENVOI));
  const auto requetes = au_verrou().size();
  for (int i = 0; i < 6; ++i) tour();
  // Open all along: no new take, nothing to renew.
  EXPECT_EQ(au_verrou().size(), requetes);

  // Closing the project is what clears the lost mark, so the next opening counts as a new one and
  // tries a take again.
  reaper->arreter();
  tour();
  EXPECT_FALSE(est_perdu(PROJET_ENVOI));
  d->vider_journal();
  ouvrir_dans_reaper();
  tour();
  EXPECT_EQ(methodes(), std::vector<std::string>{"POST"});
  // Studio B still holds the lock on the double, so the new take is refused and the project is
  // marked lost once more.
  EXPECT_TRUE(est_perdu(PROJET_ENVOI));
  EXPECT_EQ(fois("verrou : " + PROJET_ENVOI + " Ouvert par Studio B dans Live depuis "), 1u);
}

// When Live runs with an unknown set, any project could be open in it. The loop then postpones
// whatever depends on a project being closed, both the release and the clearing of lost marks, but
// goes on renewing what it holds.
TEST_F(GardeDesVerrous, LiveAuSetInconnuNiPriseNiRenduNiOubliLeRenouvellementContinue) {
  ouvrir_dans_reaper();
  tour();
  noter_perdu("autre", true);
  reaper->arreter();
  ouvrir_live(std::nullopt);
  // Drops the first POST from the record, leaving only renewals to count: three periods of 120 s
  // end at 360 s, within the 400 s, and a fourth would end at 480 s.
  d->vider_journal();
  const auto pris = secondes();
  while (secondes() < pris + 400) tour();
  // Closed in REAPER, but Live may hold it: neither released nor forgotten.
  EXPECT_EQ(methodes(), (std::vector<std::string>{"PUT", "PUT", "PUT"}));
  EXPECT_TRUE(tenus().contains(PROJET_ENVOI));
  EXPECT_TRUE(est_perdu("autre"));
  EXPECT_EQ(fois("verrou : rendu pour"), 0u);
  // With Live gone nothing is in doubt any more, and a single turn does both postponed jobs: it
  // forgets "autre" and releases the lock.
  live_enfant.reset();
  tour();
  EXPECT_FALSE(est_perdu("autre"));
  EXPECT_EQ(methodes().back(), "DELETE");
}

TEST_F(GardeDesVerrous, OuvertDansReaperEtDansLiveUnePriseAvecReaper) {
  const auto set = fichier("Chanson/Chanson.als", "set");
  ouvrir_live(set);
  ouvrir_dans_reaper();
  // The second turn shows that having both programs open does not lead to another take under
  // Live's name.
  tour();
  tour();
  ASSERT_EQ(methodes(), std::vector<std::string>{"POST"});
  EXPECT_EQ(json::parse(au_verrou()[0].corps).value("logiciel", ""), "Reaper");
}

}  // namespace
}  // namespace vrix::verrou
