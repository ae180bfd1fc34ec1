#include "app/preparer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/permissions.hpp"
#include "envois/depots.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "import/veille.hpp"
#include "noyau/appli.hpp"
#include "pont/alertes.hpp"
#include "service/registre.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/demarrage.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;

nlohmann::json tache(std::string id, const fs::path& chemin, std::string etat, std::uint64_t taille,
                     std::uint64_t envoye) {
  return {{"id", id},       {"chemin", chemin.string()}, {"nom", chemin.filename().string()},
          {"taille", taille}, {"projet", "p"},             {"projet_titre", "Album"},
          {"etat", etat},     {"envoye", envoye},          {"essais", 1},
          {"message", nullptr}, {"depuis", 1700000000}};
}

class Preparation : public essai::Demarrage {
 protected:
  // The last accessibility answer is the process's: each launch here starts
  // as a fresh process would, so that its first check logs.
  void SetUp() override {
    permissions::ACCESSIBILITE = 0;
    Demarrage::SetUp();
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }
  bool au_journal(std::string_view texte) { return journal().find(texte) != std::string::npos; }
};

TEST_F(Preparation, LaFileDEnvoisReprendSesTaches) {
  ecrire(racine / "a.wav", "0123456789");
  ecrire(racine / "repere.wav", "0123456789ABCDEF");
  auto en_cours = tache("a", racine / "a.wav", "encours", 900000, 500000);
  en_cours["message"] = "coupé";
  en_cours["envoi"] = {{"chemin", "r2/a"}, {"envoi_id", "u"}, {"taille_morceau", 8}, {"taille", 900000}, {"modifie", 1}};
  const nlohmann::json taches = {en_cours,
                                 tache("parti", racine / "parti.wav", "attente", 5, 0),
                                 tache("r", racine / "repere.wav", "repere", 3, 0),
                                 tache("f", racine / "a.wav", "fait", 10, 10)};
  ecrire(donnees() / "envois.json", taches.dump(2));
  lancer();
  // Nothing is written back, and no event tells the pages.
  EXPECT_EQ(lire(donnees() / "envois.json"), taches.dump(2));
  for (const auto& [nom, charge] : bureau->evenements_emis()) {
    EXPECT_NE(nom, "file-changee");
    EXPECT_NE(nom, "vrix-bureau-envois");
  }
  auto file = app->etat<envois::File>().copie();
  ASSERT_EQ(file.taches.size(), 3u);
  EXPECT_EQ(file.taches[0].id, "a");
  EXPECT_EQ(file.taches[0].etat, envois::EtatTache::attente);
  EXPECT_EQ(file.taches[0].envoye, 0u);
  EXPECT_EQ(file.taches[0].taille, 900000u);
  EXPECT_EQ(file.taches[0].depuis, 1700000000u);
  EXPECT_EQ(file.taches[0].essais, 1u);
  EXPECT_EQ(file.taches[0].message, "coupé");
  ASSERT_TRUE(file.taches[0].envoi);
  EXPECT_EQ(file.taches[0].envoi->envoi_id, "u");
  EXPECT_EQ(file.taches[1].id, "r");
  EXPECT_EQ(file.taches[1].taille, 16u);
  EXPECT_EQ(file.taches[2].id, "f");
  EXPECT_EQ(file.taches[2].etat, envois::EtatTache::fait);
  EXPECT_EQ(file.taches[2].envoye, 10u);
  EXPECT_FALSE(envois::suspendu.load());
  EXPECT_TRUE(au_journal("VRIX 1.6.12 démarre"));
  // The update look waits its 5 s, the daily check its 60 s, the error
  // sender its 20 s, the montée reports their 30 s, the network probe its
  // 15 s, the memory watcher its 10 s, the disk access check its 8 s; the
  // session watcher its 2 s, the menu-bar status its 5 s, the accessibility
  // check its 60 s after a first round at once, the upload queue its 3 s
  // without a session, the settings task its 10 s before any read, the
  // catch-up task its 180 s, the library freeing its 180 s, the library
  // follow-up its 120 s, the title repair its 240 s, the Live project repair
  // its 90 s, the program guess its 300 s, the storage pass and the studio's
  // duplicates their 600 s, the studio task its 60 s,
  // the site follow-up its 45 s, the lock keeper its 30 s, the Live watch its
  // 3 s, the notification task its 5 s without a session, the library
  // integration its next minute, the export clean-up its 20 s between
  // session tries, the site-trash dry run its 240 s, the watched folders'
  // thread its next look, and the exports thread its next second of events.
  EXPECT_TRUE(essai::attendre([&] { return horloge->en_attente() == 30; })) << horloge->en_attente();
  EXPECT_FALSE(au_journal("illisible"));
}

TEST_F(Preparation, LesPermissionsEtLaMemoireSurveilleesDesLeLancement) {
  lancer();
  // Accessibility at once, full disk access 8 s later; the memory stays below its ceiling.
  EXPECT_TRUE(essai::attendre([&] { return au_journal("accessibilité : accordée (VRIX 1.6.12, cdhash ?)"); }));
  EXPECT_FALSE(au_journal("accès complet au disque"));
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 30; }));
  horloge->avancer(8s);
  EXPECT_TRUE(essai::attendre([&] { return au_journal("accès complet au disque : accordé (VRIX 1.6.12, exigence : ?)"); }));
  horloge->avancer(2s);
  // The disk access check is done; the daily check still waits its 60 s, the
  // montée reports their 30 s, the catch-up task and the library freeing
  // their 180 s, the library follow-up its 120 s, the title repair its 240 s,
  // the Live project repair its 90 s, the program guess its 300 s, the storage pass and the studio's
  // duplicates their 600 s, the site follow-up its 45 s, the lock keeper its
  // 30 s, the Live watch its next 3 s, the notification task its next 5 s,
  // the library integration, the export clean-up, the site-trash dry run,
  // the watched folders' thread and the exports thread.
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 29; }));
  EXPECT_FALSE(au_journal("mémoire"));
}

TEST_F(Preparation, LeMarqueurDePauseSuspendLesEnvois) {
  ecrire(donnees() / "envois-suspendus", "");
  lancer();
  EXPECT_TRUE(envois::suspendu.load());
}

TEST_F(Preparation, UnArgumentExistantDevientUnDepotUnAbsentEstIgnore) {
  ecrire(racine / "sons/b.wav", "RIFFDATA");
  lancer({(racine / "sons/b.wav").string(), (racine / "absent.wav").string(), "vrix-bureau://auth/retour", ""});
  horloge->avancer(8s);
  auto depot = attendre_evenement("principale", std::string(depots::EVENEMENT));
  ASSERT_TRUE(depot);
  ASSERT_EQ((*depot)["fichiers"].size(), 1u);
  EXPECT_EQ((*depot)["fichiers"][0]["nom"], "b.wav");
}

TEST_F(Preparation, LesFichiersIllisiblesSontMisDeCoteEtLeursEtatsPartentVides) {
  ecrire(donnees() / "envois.json", "[{\"id\": ");
  ecrire(donnees() / "envois.json.illisible", "plus ancien");
  ecrire(donnees() / "imports.json", "{\"a\": 1,");
  ecrire(donnees() / "veilles.json", R"({"veilles": []})");
  ecrire(donnees() / "alertes.json", R"({"dernier_vu": "2024", "annonces": ["n1"]})");
  lancer();
  EXPECT_EQ(lire(donnees() / "envois.json.illisible"), "plus ancien");
  EXPECT_EQ(lire(donnees() / "envois.json.illisible.1"), "[{\"id\": ");
  EXPECT_EQ(lire(donnees() / "imports.json.illisible"), "{\"a\": 1,");
  EXPECT_EQ(lire(donnees() / "veilles.json.illisible"), R"({"veilles": []})");
  EXPECT_EQ(lire(donnees() / "alertes.json.illisible"), R"({"dernier_vu": "2024", "annonces": ["n1"]})");
  for (const auto* nom : {"envois.json", "imports.json", "veilles.json", "alertes.json"}) {
    EXPECT_FALSE(fs::exists(donnees() / nom)) << nom;
  }
  const auto d = donnees().string();
  EXPECT_TRUE(au_journal("« " + d + "/envois.json » illisible, mis de côté sous « " + d + "/envois.json.illisible.1 »"));
  EXPECT_TRUE(au_journal("« " + d + "/veilles.json » illisible, mis de côté sous « " + d + "/veilles.json.illisible »"));
  EXPECT_TRUE(au_journal("« " + d + "/alertes.json » illisible, mis de côté sous « " + d + "/alertes.json.illisible »"));
  EXPECT_TRUE(app->etat<envois::File>().copie().taches.empty());
  EXPECT_TRUE(app->etat<importation::Importation>().copie().envoyes.empty());
  EXPECT_TRUE(app->etat<veille::Veilles>().copie().veilles.empty());
  auto alertes = app->etat<alertes::Alertes>().copie();
  EXPECT_EQ(alertes.dernier_vu, std::nullopt);
  EXPECT_TRUE(alertes.annonces.empty());
}

// JSON that is not the record is set aside like a torn file, for each of them.
TEST_F(Preparation, DuJsonQuiNEstPasLEnregistrement) {
  ecrire(donnees() / "envois.json", R"({"taches": []})");
  ecrire(donnees() / "imports.json", R"(["a"])");
  lancer();
  EXPECT_EQ(lire(donnees() / "envois.json.illisible"), R"({"taches": []})");
  EXPECT_EQ(lire(donnees() / "imports.json.illisible"), R"(["a"])");
  const auto d = donnees().string();
  EXPECT_TRUE(au_journal("« " + d + "/envois.json » illisible, mis de côté sous « " + d + "/envois.json.illisible »"));
  EXPECT_TRUE(au_journal("« " + d + "/imports.json » illisible, mis de côté sous « " + d + "/imports.json.illisible »"));
  EXPECT_TRUE(app->etat<importation::Importation>().copie().envoyes.empty());
  EXPECT_TRUE(app->etat<envois::File>().copie().taches.empty());
}

// One task without its project title: the user's bytes stay, set aside, and
// the first change writes a fresh queue beside them.
TEST_F(Preparation, UneTacheSansTitreMetLaFileDeCote) {
  ecrire(racine / "a.wav", "0123456789");
  auto incomplete = tache("b", racine / "a.wav", "attente", 10, 0);
  incomplete.erase("projet_titre");
  const auto texte = nlohmann::json::array({tache("a", racine / "a.wav", "attente", 10, 0), incomplete}).dump(2);
  ecrire(donnees() / "envois.json", texte);
  lancer();
  EXPECT_TRUE(app->etat<envois::File>().copie().taches.empty());
  EXPECT_EQ(lire(donnees() / "envois.json.illisible"), texte);
  envois::enregistrer(*app);
  EXPECT_EQ(lire(donnees() / "envois.json"), "[]");
  EXPECT_EQ(lire(donnees() / "envois.json.illisible"), texte);
}

TEST_F(Preparation, VeillesAlertesEtImportsChargesUneVeilleBlancheEcartee) {
  ecrire(donnees() / "veilles.json", R"({
  "veilles": [
    {"id": "v1", "dossier": "   ", "projet": "p1", "projet_titre": "Vide", "pour_import": true},
    {"id": "v2", "dossier": "/musique/bounces", "projet": "p2", "projet_titre": "Album"}
  ],
  "vus": ["/musique/bounces/a.wav|3|4", "/x.wav"]
})");
  ecrire(donnees() / "alertes.json", R"({"dernier_vu": null, "annonces": ["n1", "n2"], "question_posee": true, "autre": 1})");
  ecrire(donnees() / "imports.json", R"({"e1": "f1", "e2": "f2"})");
  lancer();
  auto veilles = app->etat<veille::Veilles>().copie();
  EXPECT_EQ(veilles.veilles, (std::vector<veille::Veille>{{"v2", "/musique/bounces", "p2", "Album", false}}));
  EXPECT_EQ(veilles.vus, (std::set<std::string>{"/musique/bounces/a.wav|3|4", "/x.wav"}));
  auto alertes = app->etat<alertes::Alertes>().copie();
  EXPECT_EQ(alertes.dernier_vu, std::nullopt);
  EXPECT_EQ(alertes.annonces, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_TRUE(alertes.question_posee);
  EXPECT_EQ(app->etat<importation::Importation>().copie().envoyes,
            (importation::Envoyes{{"e1", "f1"}, {"e2", "f2"}}));
  EXPECT_FALSE(au_journal("illisible"));
}

class MiseDeCote : public essai::AppliEssai {};

TEST_F(MiseDeCote, UnDossierALaPlaceDuFichierEstMisDeCote) {
  fs::create_directories(donnees() / "alertes.json" / "x");
  charger_alertes(*app);
  EXPECT_TRUE(fs::is_directory(donnees() / "alertes.json.illisible" / "x"));
}

TEST_F(MiseDeCote, DonneesReprisesEnUneLigne) {
  noter_donnees_reprises(*app, {});
  noter_donnees_reprises(*app, {"Application Support/app.vrix.desktop", "Caches/app.vrix.desktop : ÉCHEC (refusé)"});
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find(" données reprises depuis app.vrix.desktop : Application Support/app.vrix.desktop, "
                         "Caches/app.vrix.desktop : ÉCHEC (refusé)\n"),
            std::string::npos);
  EXPECT_EQ(std::ranges::count(journal, '\n'), 1);
}

// The registry is the process's: each test starts from nothing and stops its writer.
class PreparationRegistre : public Preparation {
 protected:
  void SetUp() override {
    Preparation::SetUp();
    registre::repartir_de_zero();
  }
  void TearDown() override {
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    Preparation::TearDown();
  }
  void semer(const std::map<std::string, std::string>& projets) {
    registre::Registre r;
    r.projets = projets;
    ecrire(donnees() / "dossier.json", registre::serialiser(r));
  }
  std::map<std::string, std::string> liens_au_disque() {
    return registre::analyser(lire(donnees() / "dossier.json"))->projets;
  }
};

TEST_F(PreparationRegistre, AuditABlancPuisLiensParasitesRetires) {
  const std::string m = (racine / "musique").string();
  for (const auto* d : {"A", "B", "C", "_Exports A"}) fs::create_directories(racine / "musique" / d);
  semer({{m + "/B", "p1"},
         {m + "/A", "p1"},
         {m + "/C", "p2"},
         {m + "/disparu", "p3"},
         {m + "/_Exports A", "p1"},
         {m + "/autre disparu", "p0"}});
  lancer();
  const std::string a_blanc = "registre, à blanc : 2 lien(s) mort(s) [\"" + m + "/autre disparu\", \"" + m +
                              "/disparu\"] ; 1 projet(s) à plusieurs dossiers [(\"p1\", [\"" + m + "/A\", \"" + m +
                              "/B\", \"" + m + "/_Exports A\"])] ; rien n'est corrigé";
  EXPECT_TRUE(au_journal(a_blanc)) << journal();
  EXPECT_TRUE(au_journal("registre : 1 lien(s) parasite(s) retiré(s) (exports, rendus)"));
  EXPECT_FALSE(registre::lire(*app)->projets.contains(m + "/_Exports A"));
  essai::pendant_que_l_horloge_avance(*horloge, [&] {
    ASSERT_TRUE(essai::attendre([&] { return !liens_au_disque().contains(m + "/_Exports A"); }));
  });
  EXPECT_EQ(liens_au_disque().size(), 5u);

  // The next audit has nothing more to remove.
  ecrire(donnees() / "journal.txt", "");
  verifier_registre(*app);
  EXPECT_FALSE(au_journal("parasite"));
  EXPECT_TRUE(au_journal("registre, à blanc : 2 lien(s) mort(s)"));
}

TEST_F(PreparationRegistre, RienADireRienAEcrire) {
  fs::create_directories(racine / "A");
  semer({{(racine / "A").string(), "p1"}});
  lancer();
  EXPECT_FALSE(au_journal("registre"));
}

TEST_F(PreparationRegistre, LiensDeLaBibliothequeRepris) {
  for (const auto* d : {"ici", "suivi", "orphelin"}) fs::create_directories(racine / d);
  const std::string ici = (racine / "ici").string();
  const std::string suivi = (racine / "suivi").string();
  const std::string orphelin = (racine / "orphelin").string();
  const std::string parti = (racine / "parti").string();
  semer({{parti, "p1"}, {suivi, "p2"}});
  ecrire(donnees() / "bibliotheque-liens.json",
         nlohmann::json{{"p1", ici}, {"p2", suivi}, {"p3", orphelin}}.dump());
  lancer();
  EXPECT_TRUE(au_journal("bibliothèque : fiches de « " + parti + " » reprises par « " + ici + " »")) << journal();
  EXPECT_TRUE(au_journal("bibliothèque : « " + orphelin + " » sans fiches au registre, pas suivi"));
  EXPECT_FALSE(au_journal("« " + suivi + " » sans fiches"));
  const auto projets = registre::lire(*app)->projets;
  EXPECT_EQ(projets.at(ici), "p1");
  EXPECT_FALSE(projets.contains(parti));
  EXPECT_EQ(main::reprendre_liens_bibliotheque(*app),
            (std::vector<LienBibliotheque>{{"p1", ici}, {"p2", suivi}}));
  // The two links kept each start a catch-up that waits for the session on
  // the clock, beside the launch's 29 waiters and the registry writer's; the
  // orphan starts none.
  EXPECT_TRUE(essai::attendre([&] { return horloge->en_attente() == 33; })) << horloge->en_attente();
}

}  // namespace
}  // namespace vrix::main
