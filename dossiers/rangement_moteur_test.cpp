/*
 * Tests the engine from its text helpers up to real moves on disk. The first tests call pure
 * functions; ArbreSite fills a fake site and checks the tree read back; Moteur adds real folders
 * and registry entries, then compares the returned Bilan, the disk, the log and the registry. The
 * order inside a test matters, since log lines add up and each run starts from the disk and
 * registry the previous one left.
 */
#include "dossiers/rangement_moteur.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dossiers/rangement.hpp"
#include "plateforme/liste_processus.hpp"
#include "service/reseau.hpp"
#include "tests/rangement_essai.hpp"

namespace vrix::rangement {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Compares whole strings, so a change in field order, spacing or escaping fails here. Between them
// the two values fill each field at least once.
TEST(RangementDebug, ChampsDansLOrdreEtTextesEchappes) {
  Bilan b;
  b.deplaces = 1;
  b.plan = {{"/m/Vrac/Beat", "/m/En cours/Beat"}};
  EXPECT_EQ(en_debug(b),
            "Bilan { deplaces: 1, en_place: 0, jetes: 0, en_attente_de_live: [], ambigus: [], erreurs: [], plan: "
            "[(\"/m/Vrac/Beat\", \"/m/En cours/Beat\")] }");
  b = Bilan{};
  b.en_place = 2;
  b.jetes = 3;
  b.en_attente_de_live = {"/m/a"};
  b.ambigus = {"dit \"non\"", "a\\b"};
  b.erreurs = {"ligne\nsuivante\t\x01"};
  EXPECT_EQ(en_debug(b),
            "Bilan { deplaces: 0, en_place: 2, jetes: 3, en_attente_de_live: [\"/m/a\"], ambigus: [\"dit \\\"non\\\"\", "
            "\"a\\\\b\"], erreurs: [\"ligne\\nsuivante\\t\\u{1}\"], plan: [] }");
}

TEST(RangementSortie, DateDuJour) {
  struct Cas {
    json date;
    bool sorti;
  };
  // The edges around 2025-03-07: the day itself counts with or without a time, the next day does
  // not. "2025-03-0" is one byte short, and "2O25" has a letter O among its year digits.
  const Cas cas[] = {
      {"2025-03-07", true},         {"2025-03-07T23:59:00Z", true}, {"2025-03-06", true},
      {"2025-03-08", false},        {"2024-3-7", false},             {"24-03-07", false},
      {"2025/03/07", false},        {"2025-03-0", false},            {"2O25-03-07", false},
      {20250307, false},            {nullptr, false},                {"", false},
  };
  for (const auto& c : cas) EXPECT_EQ(est_sorti(c.date, "2025-03-07"), c.sorti) << c.date.dump();
  // 2025-03-07 23:30 UTC is already the 8th two hours east, still the 7th without an offset.
  EXPECT_EQ(date_du_jour(1741390200, 7200), "2025-03-08");
  EXPECT_EQ(date_du_jour(1741390200, std::nullopt), "2025-03-07");
  // A negative offset of a full day goes back to the 6th.
  EXPECT_EQ(date_du_jour(1741390200, -86400), "2025-03-06");
}

class ArbreSite : public essai::RangementEssai {
 protected:
  // The zone is set before the base fixture starts, and tzset makes the C library take it in.
  void SetUp() override {
    // Far east: the local date is rarely the UTC one.
    definir("TZ", "Pacific/Kiritimati");
    ::tzset();
    RangementEssai::SetUp();
  }
  // tzset comes after the base tear-down, so that the library reads TZ again as it stands then.
  void TearDown() override {
    RangementEssai::TearDown();
    ::tzset();
  }
};

TEST_F(ArbreSite, DatesBouclesRemplacementsEtLignesIgnorees) {
  projet("aujourdhui", jour());
  projet("demain", jour(1));
  projet("sans-zeros", "2024-3-7");
  projet("court", "24-03-07");
  // Its folder fa belongs to the loop between fa and fb built below.
  projet("boucle", "2024-03-07", "fa");
  projet("remplace", nullptr, "f1", "disque");
  projet("numero", nullptr, 12);
  projet("dossier-nombre", nullptr, "7");
  // A later row of a project replaces the earlier one.
  projet("demain", "2000-01-01");
  // Added as a raw row because its id is the number 5; an id that is not text drops the row.
  d->base().remplacer("projects", [&] {
    auto l = d->base().lire("projects");
    l.push_back({{"id", 5}, {"title", "sans id"}, {"org_id", ORG}, {"deleted_at", nullptr}});
    return l;
  }());
  dossier_du_site("fa", "fb", "A");
  dossier_du_site("fb", "fa", "B");
  // f1 appears twice and the later row, Neuf, must win. Its parent f0 comes after it, which works
  // because the folder map is complete before any chain is climbed.
  dossier_du_site("f1", "f0", "Vieux");
  dossier_du_site("f0", nullptr, "Haut");
  dossier_du_site("f1", "f0", "Neuf");
  // This id is a number, so the row is skipped and the project asking for folder "7" finds
  // nothing. The next row is skipped for want of a name.
  dossier_du_site(7, nullptr, "Nombre");
  dossier_du_site("f9", nullptr, nullptr);

  auto arbre = attendre(arbre_du_site(*app, ORG));
  ASSERT_TRUE(arbre) << arbre.error();
  // Eight distinct ids: the second "demain" row replaces the first and the row with a numeric id
  // is left out.
  EXPECT_EQ(arbre->size(), 8u);
  EXPECT_TRUE(arbre->at("aujourdhui").sorti);
  EXPECT_TRUE(arbre->at("demain").sorti);
  EXPECT_FALSE(arbre->at("sans-zeros").sorti);
  EXPECT_FALSE(arbre->at("court").sorti);
  EXPECT_EQ(arbre->at("remplace").dossiers, (std::vector<std::string>{"Haut", "Neuf"}));
  EXPECT_EQ(arbre->at("remplace").parent, "disque");
  EXPECT_EQ(arbre->at("remplace").titre, "Titre remplace");
  EXPECT_TRUE(arbre->at("numero").dossiers.empty());
  EXPECT_TRUE(arbre->at("dossier-nombre").dossiers.empty());
  const auto& boucle = arbre->at("boucle").dossiers;
  ASSERT_EQ(boucle.size(), 33u);
  // Climbed from A, cut, then reversed: A is the innermost.
  EXPECT_EQ(boucle.back(), "A");
  EXPECT_EQ(boucle.front(), "A");
  // The climb gives A at even steps and B at odd ones. After reversing 33 names, index 31 is step
  // 1, hence B, while both ends are A.
  EXPECT_EQ(boucle[31], "B");

  // Tomorrow is not released yet.
  vider_le_site();
  projet("demain", jour(1));
  arbre = attendre(arbre_du_site(*app, ORG));
  ASSERT_TRUE(arbre);
  EXPECT_FALSE(arbre->at("demain").sorti);
}

TEST_F(ArbreSite, SansReseauRienNestLu) {
  reseau::perdu(*app);
  // Emptied after the network is cut, so that the check below sees only what arbre_du_site itself
  // requests.
  d->vider_journal();
  const auto arbre = attendre(arbre_du_site(*app, ORG));
  ASSERT_FALSE(arbre);
  // The message carries LIBELLE, so changing that constant changes this text.
  EXPECT_EQ(arbre.error(), "Pas de réseau. Le rangement se refera au retour.");
  EXPECT_TRUE(d->journal().empty());
  reseau::revenu(*app);
}

class Moteur : public essai::RangementEssai {
 protected:
  // Beat (not released) sits in "Vrac", its homonyms in Z1…Zn; Solo (released)
  // sits in "Vrac" too; an empty folder of a project gone from the site; a
  // folder with a session and no project.
  void preparer(int homonymes) {
    // With no release date beat belongs in "En cours"; solo, out since 2001, belongs in "Sortis".
    projet("beat");
    projet("solo", "2001-01-01");
    std::map<std::string, std::string> inscrits = {{"Vrac/Beat", "beat"}, {"Vrac/Solo", "solo"}, {"Vide/Parti", "parti"}};
    dossier("Vrac/Beat", 2);
    dossier("Vrac/Solo", 1);
    // Created directly so that it stays empty. It is a candidate only through its registry entry,
    // since it holds no session.
    fs::create_directories(suivi / "Vide" / "Parti");
    dossier("Perso/Maquette", 0);
    // The .als file makes this unregistered folder a candidate; without it the walk would go
    // inside instead.
    ecrire(suivi / "Perso" / "Maquette" / "idee.als", "x");
    for (int i = 1; i <= homonymes; ++i) {
      const std::string rel = fmt::format("Z{}/Beat", i);
      dossier(rel, 1);
      // Every homonym is registered to the same project, so all of them want the place Vrac/Beat
      // claims first.
      inscrits[rel] = "beat";
    }
    inscrire(inscrits);
  }
  // A real run, not a plan: with fewer than six ambiguous cases it moves folders.
  Resultat<Bilan> essai(const std::string& projet) {
    return attendre(calculer_et_deplacer(*app, ORG, suivi, projet, false));
  }
};

TEST_F(Moteur, CinqAmbigusLaissentLEssaiBougerSixNon) {
  preparer(6);
  // Plan mode: the six and the plan all the same.
  auto plan = attendre(ranger(*app, ORG, suivi, true));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->ambigus.size(), 6u);
  // Vrac sorts before Z1, so Vrac/Beat takes the place and each Z folder is reported against it.
  EXPECT_EQ(plan->ambigus[0], "homonymes à la même place : Vrac/Beat et Z1/Beat");
  EXPECT_EQ(plan->plan, (std::vector<std::pair<fs::path, fs::path>>{{suivi / "Vrac/Beat", suivi / "En cours/Beat"},
                                                                     {suivi / "Vrac/Solo", suivi / "Sortis/Solo"}}));
  EXPECT_EQ(plan->deplaces, 2u);
  // The empty folder Vide/Parti, whose project the site does not have.
  EXPECT_EQ(plan->jetes, 1u);
  EXPECT_EQ(lignes("rangement : 6 cas ambigus, rien ne bouge"), 1u);
  EXPECT_EQ(lignes("rangement : cas ambigus : homonymes à la même place : Vrac/Beat et Z1/Beat ; homonymes"), 1u);

  // Six in a trial: nothing moves; the same list is not logged twice.
  auto six = essai("beat");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->ambigus.size(), 6u);
  EXPECT_TRUE(fs::exists(suivi / "Vrac/Beat"));
  EXPECT_FALSE(fs::exists(suivi / "En cours"));
  // The count is logged by both runs. The list is the same in both, because only beat has
  // homonyms, so it appears once.
  EXPECT_EQ(lignes("rangement : 6 cas ambigus, rien ne bouge"), 2u);
  EXPECT_EQ(lignes("rangement : cas ambigus : "), 1u);

  // Five: the trial's own folder moves, nothing else.
  fs::remove_all(suivi / "Z6");
  auto cinq = essai("beat");
  ASSERT_TRUE(cinq) << cinq.error();
  EXPECT_EQ(cinq->deplaces, 1u);
  // Vide/Parti is still there and empty, but a trial run reports no thrown folders.
  EXPECT_EQ(cinq->jetes, 0u);
  // Z1 to Z5 stay ambiguous. One case under the limit is enough for the trial to go ahead.
  EXPECT_EQ(cinq->ambigus.size(), 5u);
  EXPECT_TRUE(cinq->plan.empty());
  EXPECT_TRUE(fs::exists(suivi / "En cours/Beat/piste 1.wav"));
  EXPECT_FALSE(fs::exists(suivi / "Vrac/Beat"));
  EXPECT_TRUE(fs::exists(suivi / "Vrac/Solo"));
  EXPECT_TRUE(fs::exists(suivi / "Vide/Parti"));
  EXPECT_EQ(lignes(fmt::format("rangement : « {} » → « {} »", (suivi / "Vrac/Beat").string(),
                               (suivi / "En cours/Beat").string())),
            1u);
  EXPECT_EQ(lignes("rangement : 1 déplacés, 0 en place, 0 dossiers vides à la Corbeille, 0 en attente de Live, 5 "
                   "ambigus"),
            1u);
  // The registry follows; the homonyms keep theirs.
  const auto reg = registre::lire(*app);
  // The entry has moved with the folder: the new path is registered and the old one is gone.
  EXPECT_EQ(reg->projets.count((suivi / "En cours/Beat").string()), 1u);
  EXPECT_EQ(reg->projets.count((suivi / "Vrac/Beat").string()), 0u);
  EXPECT_EQ(reg->projets.count((suivi / "Z1/Beat").string()), 1u);
  // The undo log holds the one move.
  const auto gestes = lire_gestes(lire(*chemin_des_gestes(*app)));
  EXPECT_EQ(gestes.size(), 1u);
}

TEST_F(Moteur, LEssaiMetLeSuiviEnPauseAutourDesDeplacements) {
  preparer(0);
  auto r = essai("solo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->deplaces, 1u);
  EXPECT_EQ(r->jetes, 0u);
  EXPECT_TRUE(fs::exists(suivi / "Sortis/Solo"));
  // Only Solo's folder: Beat stays, the empty folder too.
  EXPECT_TRUE(fs::exists(suivi / "Vrac/Beat"));
  EXPECT_TRUE(fs::exists(suivi / "Vide/Parti"));
  const auto maintenant = horloge->instant();
  const auto vues = espion->vues();
  ASSERT_FALSE(vues.empty());
  // The clock stands still during the run, so each pause end the spy recorded is exactly one hour
  // ahead; once the run is over, ten seconds remain.
  for (const auto& v : vues) EXPECT_EQ(v, maintenant + 3600s);
  EXPECT_EQ(suivi_mac::pause(*app), maintenant + 10s);
  // Perso/Maquette has files and no project, yet a trial passes over folders that are not its own
  // project's.
  EXPECT_EQ(lignes("rangement : laissés dans leur dossier (sans projet sur le site) : "), 0u);

  // A trial of a project without folder here: no move, the pause all the same.
  horloge->avancer(1min);
  r = essai("absent");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deplaces, 0u);
  EXPECT_EQ(suivi_mac::pause(*app), horloge->instant() + 10s);
}

TEST_F(Moteur, UnDossierOuvertAttendLive) {
  preparer(0);
  espion->liste.poser_processus(std::vector<plateforme::ProcessusNomme>{{"9", "REAPER"}});
  // One open file anywhere under the folder is enough to hold the move back.
  espion->liste.poser_fichiers("9", {suivi / "Vrac/Beat/mix.rpp"});
  auto r = essai("beat");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->deplaces, 0u);
  // A waiting folder is neither an error nor an ambiguous case; it is listed by its full path.
  EXPECT_EQ(r->en_attente_de_live, std::vector<std::string>{(suivi / "Vrac/Beat").string()});
  EXPECT_TRUE(fs::exists(suivi / "Vrac/Beat"));
  EXPECT_EQ(lignes("rangement : 0 déplacés, 0 en place, 0 dossiers vides à la Corbeille, 1 en attente de Live, 0 "
                   "ambigus"),
            1u);
}

TEST_F(Moteur, DisquesEnPlaceLaissesEtVides) {
  projet("disque-plein");
  projet("disque-vide");
  // The two tracks exist only on the site. Their parent ids are what turn the other two projects
  // into discs.
  projet("piste-a", nullptr, nullptr, "disque-plein");
  projet("piste-b", nullptr, nullptr, "disque-vide");
  projet("range", nullptr, "fs");
  dossier_du_site("fs", nullptr, "Singles");
  dossier("Disques/Plein", 3);
  fs::create_directories(suivi / "Disques" / "Vide");
  // Already where the site files it, under En cours then Singles. The accent in its name must not
  // keep it from matching its registry entry.
  dossier("En cours/Singles/Rangé", 1);
  dossier("Perso/Maquette", 2);
  ecrire(suivi / "Perso" / "Maquette" / "idee.als", "x");
  // A technical folder is walked through; a session inside it is a candidate.
  dossier("Vrac/Samples/Boucle", 0);
  ecrire(suivi / "Vrac" / "Samples" / "Boucle" / "b.als", "x");
  inscrire({{"Disques/Plein", "disque-plein"}, {"Disques/Vide", "disque-vide"}, {"En cours/Singles/Rangé", "range"}});
  auto r = attendre(ranger(*app, ORG, suivi, true));
  ASSERT_TRUE(r) << r.error();
  // Perso/Maquette and the session under Samples have no project. They are left where they are and
  // show up in no field of the Bilan.
  EXPECT_EQ(r->ambigus, std::vector<std::string>{"dossier d'un disque avec 3 fichiers : Disques/Plein"});
  EXPECT_EQ(r->jetes, 1u);
  EXPECT_EQ(r->en_place, 1u);
  EXPECT_TRUE(r->plan.empty());

  auto e = attendre(calculer_et_deplacer(*app, ORG, suivi, std::string("range"), false));
  // A trial of a folder already in place succeeds with nothing to move.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->en_place, 1u);
}

TEST_F(Moteur, LaissesNommesUneFoisTantQueLaListeDure) {
  projet("beat");
  dossier("Vrac/Beat", 1);
  dossier("Perso/Maquette", 2);
  ecrire(suivi / "Perso" / "Maquette" / "idee.als", "x");
  // Registered to a project the site no longer has.
  dossier("Perso/Ancien", 1);
  // Perso/Maquette is not registered, so the trial of "disparu" skips it and the logged list names
  // Perso/Ancien alone.
  inscrire({{"Vrac/Beat", "beat"}, {"Perso/Ancien", "disparu"}});
  ASSERT_TRUE(attendre(calculer_et_deplacer(*app, ORG, suivi, std::string("disparu"), false)));
  EXPECT_EQ(lignes("rangement : laissés dans leur dossier (sans projet sur le site) : Perso/Ancien (1 fichiers)"), 1u);
  // The same trial again finds the same list, so the count below stays at one.
  ASSERT_TRUE(attendre(calculer_et_deplacer(*app, ORG, suivi, std::string("disparu"), false)));
  EXPECT_EQ(lignes("rangement : laissés dans leur dossier"), 1u);
}

}  // namespace
}  // namespace vrix::rangement
