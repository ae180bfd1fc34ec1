#include "dossiers/adoption.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miroir/faits.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/rangement_essai.hpp"

namespace vrix::adoption {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(Ignorees, SeulUnTableauDeTextesCompte) {
  struct Cas {
    std::string texte;
    std::set<std::string> ids;
  };
  const Cas cas[] = {
      {R"(["b","a","b"])", {"a", "b"}},
      {"[]", {}},
      {"", {}},
      {"pas du json", {}},
      {R"({"a":"b"})", {}},
      {R"(["a",1])", {}},
      {R"([1,2])", {}},
      {R"(["a",null])", {}},
      {R"("a")", {}},
      {R"(["a"] ["b"])", {}},
  };
  for (const auto& c : cas) EXPECT_EQ(ignorees_du_texte(c.texte), c.ids) << c.texte;
  // Byte order: capitals, then small letters, then what is past ASCII.
  EXPECT_EQ(texte_des_ignorees({"é", "b", "Z", "a"}), R"(["Z","a","b","é"])");
  EXPECT_EQ(texte_des_ignorees({}), "[]");
}

const std::string ANCIEN = "0a000000-0000-4000-8000-00000000a000";
const std::string NOUVEAU = "0a000000-0000-4000-8000-00000000b000";
const std::string AUTRE = "0a000000-0000-4000-8000-00000000c000";

class Adopter : public essai::RangementEssai {
 protected:
  // A project row of the site; `plus` adds or replaces columns.
  void projet_site(const std::string& id, const std::string& titre, const json& plus = json::object()) {
    json l = {{"id", id},
              {"title", titre},
              {"org_id", ORG},
              {"folder_id", nullptr},
              {"parent_id", nullptr},
              {"release_date", nullptr},
              {"deleted_at", nullptr}};
    l.update(plus);
    lignes_.push_back(std::move(l));
    d->base().remplacer("projects", lignes_);
  }
  void ligne_brute(json l) {
    lignes_.push_back(std::move(l));
    d->base().remplacer("projects", lignes_);
  }
  void fichiers_site(const std::string& projet, const std::vector<std::string>& ids) {
    json lignes = json::array();
    for (const auto& id : ids) {
      lignes.push_back({{"id", id}, {"project_id", projet}, {"name", id + ".wav"}, {"deleted_at", nullptr}});
    }
    d->base().ajouter("files", lignes);
  }
  // A local file under the followed folder, recorded in the registry.
  void fichier_local(const std::string& rel, const std::string& id, const std::string& projet) {
    ecrire(suivi / rel, "x");
    registre::Fiche f;
    f.fichier = id;
    f.projet = projet;
    f.taille = 1;
    registre_.fichiers[(suivi / rel).string()] = f;
  }
  void dossier_inscrit(const std::string& rel, const std::string& id) {
    fs::create_directories(suivi / rel);
    registre_.projets[(suivi / rel).string()] = id;
  }
  // The registry as a fresh process finds it.
  void poser_registre() { ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(registre_)); }

  // A proposal the pass may lead to is declined, so no dialog outlives the pass.
  Resultat<BilanAdoption> passer(std::optional<std::vector<std::string>> projets = std::nullopt) {
    const auto avant = lignes("rangement : proposé");
    auto r = attendre(adopter(*app, ORG, suivi, std::move(projets)));
    if (lignes("rangement : proposé") > avant) {
      EXPECT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
      bureau->repondre_message(false);
      EXPECT_TRUE(essai::attendre([&] { return lignes("rangement : proposition laissée") > 0; }));
    }
    return r;
  }

  // The reads of a project's files the double answered.
  std::vector<std::string> lectures_de_fichiers(const std::string& projet) {
    std::vector<std::string> v;
    for (const auto& r : d->journal()) {
      if (r.chemin == "/rest/v1/files" && r.cible.find("project_id=eq." + projet) != std::string::npos) {
        v.push_back(r.cible);
      }
    }
    return v;
  }
  std::string ignorees() { return lire(donnees() / NOM_IGNOREES); }
  std::string k(const std::string& rel) { return (suivi / rel).string(); }

  registre::Registre registre_;

 private:
  json lignes_ = json::array();
};

// The new project's files sit in "Ancien/Nouveau", a session folder inside
// the old project's: that folder is linked and its records follow; the old
// project, which still has a file on the site, keeps its folder.
TEST_F(Adopter, LeSousDossierDUneSessionEstRelie) {
  projet_site(ANCIEN, "Ancien");
  projet_site(NOUVEAU, "Nouveau");
  fichiers_site(ANCIEN, {"fa1"});
  fichiers_site(NOUVEAU, {"fn1", "fn2"});
  dossier_inscrit("Ancien", ANCIEN);
  fichier_local("Ancien/a.wav", "fa1", ANCIEN);
  fichier_local("Ancien/Nouveau/Nouveau.als", "fn1", ANCIEN);
  fichier_local("Ancien/Nouveau/Samples/n.wav", "fn2", ANCIEN);
  fichier_local("Ancien/Nouveau/sans-id.wav", "", ANCIEN);
  poser_registre();

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->adoptes, std::set<std::string>{NOUVEAU});
  EXPECT_EQ(r->dissous, 0u);
  EXPECT_EQ(r->remontes, 0u);
  const auto reg = registre::lire(*app);
  EXPECT_EQ(reg->projets, (std::map<std::string, std::string>{{k("Ancien"), ANCIEN}, {k("Ancien/Nouveau"), NOUVEAU}}));
  EXPECT_EQ(reg->fichiers.at(k("Ancien/Nouveau/Nouveau.als")).projet, NOUVEAU);
  EXPECT_EQ(reg->fichiers.at(k("Ancien/Nouveau/Samples/n.wav")).projet, NOUVEAU);
  EXPECT_EQ(reg->fichiers.at(k("Ancien/Nouveau/sans-id.wav")).projet, NOUVEAU);
  EXPECT_EQ(reg->fichiers.at(k("Ancien/a.wav")).projet, ANCIEN);
  EXPECT_EQ(lignes("adoption : « Nouveau » relié à « " + k("Ancien/Nouveau") + " » (par ses fichiers)\n"), 1u);
  EXPECT_TRUE(fs::exists(suivi / "Ancien/Nouveau/Nouveau.als"));
  EXPECT_FALSE(fs::exists(donnees() / NOM_IGNOREES));

  // Linked now: never read again.
  d->vider_journal();
  r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->adoptes.empty());
  EXPECT_TRUE(lectures_de_fichiers(NOUVEAU).empty());
}

// The done ledger knows files the registry lacks; the registry's entry of the
// same id wins; a path gone from disk counts for nothing.
TEST_F(Adopter, LeRegistreLEmporteSurLeGrandLivre) {
  dossier_inscrit("A", "pa");
  dossier_inscrit("B", "pb");
  fichier_local("A/Sous/s.als", "f1", "pa");
  ecrire(suivi / "B/Sous/s.als", "x");
  ecrire(suivi / "B/Sous/t.wav", "x");
  poser_registre();
  miroir::noter_fait(*app, suivi / "B/Sous/s.als", 1, 0, "f1");
  miroir::noter_fait(*app, suivi / "B/Sous/t.wav", 1, 0, "f2");
  miroir::noter_fait(*app, suivi / "B/Parti.wav", 1, 0, "f3");
  miroir::noter_fait(*app, racine / "Ailleurs/x.wav", 1, 0, "f4");
  ecrire(racine / "Ailleurs/x.wav", "x");
  const auto carte = attendre(app->bloquant([&] { return carte_des_fichiers(*app, suivi); }));
  EXPECT_EQ(carte, (CarteFichiers{{"f1", suivi / "A/Sous/s.als"}, {"f2", suivi / "B/Sous/t.wav"}}));
}

// Every refusal once, written sorted to the ignored file, never read again;
// the first of two projects for one folder is linked.
TEST_F(Adopter, LesRefusSontNotesUneFoisPourToutes) {
  const std::string DEUX = "p2", HORS = "p0", HAUT = "p-haut", POSES = "p-poses", PREMIER = "p-premier",
                    SECOND = "p-second";
  for (const auto& [id, titre] : std::vector<std::pair<std::string, std::string>>{
           {DEUX, "Deux"}, {HORS, "Hors"}, {HAUT, "Haut"}, {POSES, "Posés"}, {PREMIER, "Premier"}, {SECOND, "Second"}})
    projet_site(id, titre);
  fichiers_site(ANCIEN, {"fa"});
  projet_site(ANCIEN, "Ancien");
  dossier_inscrit("Ancien", ANCIEN);
  dossier_inscrit("Autre", AUTRE);
  fichiers_site(DEUX, {"d1", "d2"});
  fichier_local("Ancien/S/d1.als", "d1", ANCIEN);
  fichier_local("Autre/d2.wav", "d2", AUTRE);
  fichiers_site(HORS, {"h1"});
  fichier_local("Vrac/h1.wav", "h1", "");
  // One file in a project folder, the other outside: one folder, still refused.
  projet_site("p1", "Moitié");
  fichiers_site("p1", {"u1", "u2"});
  fichier_local("Ancien/Moitie/u1.als", "u1", ANCIEN);
  fichier_local("Vrac/u2.wav", "u2", "");
  fichiers_site(HAUT, {"t1", "t2"});
  fichier_local("Ancien/t1.wav", "t1", ANCIEN);
  fichier_local("Ancien/S/t2.wav", "t2", ANCIEN);
  fichiers_site(POSES, {"o1"});
  fichier_local("Ancien/Sons/Kicks/o1.wav", "o1", ANCIEN);
  fichiers_site(PREMIER, {"m1"});
  fichier_local("Ancien/Maquette/m.als", "m1", ANCIEN);
  fichiers_site(SECOND, {"m2"});
  fichier_local("Ancien/Maquette/Audio/m2.wav", "m2", ANCIEN);
  poser_registre();

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->adoptes, std::set<std::string>{PREMIER});
  const auto refus = [](const std::string& texte) {
    return "adoption : " + texte + " (laissé tel quel, ignoré désormais)\n";
  };
  EXPECT_EQ(lignes(refus("« Deux » : ses fichiers sont dans 2 projets du Mac")), 1u);
  EXPECT_EQ(lignes(refus("« Hors » : ses fichiers sont dans 0 projets du Mac")), 1u);
  EXPECT_EQ(lignes(refus("« Moitié » : ses fichiers sont dans 1 projets du Mac")), 1u);
  EXPECT_EQ(lignes(refus("« Haut » : ses fichiers sont à la racine de l'ancien projet, hors d'un dossier de projet")),
            1u);
  EXPECT_EQ(lignes(refus("« Posés » : ses fichiers sont posés dans le dossier « Sons/Kicks », hors d'un dossier de "
                         "projet")),
            1u);
  EXPECT_EQ(lignes(refus("« Second » : le dossier « " + k("Ancien/Maquette") + " » est déjà celui d'un autre projet")),
            1u);
  EXPECT_EQ(ignorees(), R"(["p-haut","p-poses","p-second","p0","p1","p2"])");

  d->vider_journal();
  r = passer();
  ASSERT_TRUE(r) << r.error();
  for (const auto& id : {DEUX, HORS, HAUT, POSES, SECOND, std::string("p1")})
    EXPECT_TRUE(lectures_de_fichiers(id).empty()) << id;
  EXPECT_EQ(lignes("(laissé tel quel, ignoré désormais)"), 6u);
}

// A damaged file reads as empty and, at the next refusal, holds the refused ids alone.
TEST_F(Adopter, UnFichierDIgnoresAbimeEstRemplace) {
  projet_site("p2", "Deux");
  fichiers_site("p2", {"d1", "d2"});
  dossier_inscrit("A", "pa");
  dossier_inscrit("B", "pb");
  fichier_local("A/d1.wav", "d1", "pa");
  fichier_local("B/d2.wav", "d2", "pb");
  poser_registre();
  for (const char* abime : {"pas du json", R"({"p2":true})", "[1,2]"}) {
    ecrire(donnees() / NOM_IGNOREES, abime);
    EXPECT_TRUE(attendre(app->bloquant([&] { return lire_ignorees(*app); })).empty()) << abime;
  }
  ASSERT_TRUE(passer());
  EXPECT_EQ(ignorees(), R"(["p2"])");
}

// Marked, linked or malformed rows are never read; "true" as a text is no mark.
TEST_F(Adopter, CeQuiNEstPasCandidatNEstJamaisLu) {
  projet_site("bac", "Bac", {{"bac", true}});
  projet_site("instrus", "Instrus", {{"instrus", true}});
  projet_site("texte", "Texte", {{"bac", "true"}, {"instrus", false}});
  projet_site("lie", "Lié");
  projet_site("ailleurs", "Lié ailleurs");
  ligne_brute({{"id", 12}, {"title", "Nombre"}, {"org_id", ORG}, {"deleted_at", nullptr}});
  ligne_brute({{"id", "sans-titre"}, {"title", nullptr}, {"org_id", ORG}, {"deleted_at", nullptr}});
  projet_site("hors-liste", "Hors liste");
  for (const char* id : {"bac", "instrus", "texte", "lie", "ailleurs", "12", "sans-titre", "hors-liste"})
    fichiers_site(id, {std::string("f-") + id});
  dossier_inscrit("Lie", "lie");
  registre_.projets[(racine / "Ailleurs/Lie").string()] = "ailleurs";
  poser_registre();

  ASSERT_TRUE(passer(std::vector<std::string>{"bac", "instrus", "texte", "lie", "ailleurs", "12", "sans-titre"}));
  std::vector<std::string> lus;
  for (const char* id : {"bac", "instrus", "texte", "lie", "ailleurs", "12", "sans-titre", "hors-liste"}) {
    if (!lectures_de_fichiers(id).empty()) lus.push_back(id);
  }
  EXPECT_EQ(lus, std::vector<std::string>{"texte"});
  // No local file: nothing to decide, nothing logged or written.
  EXPECT_EQ(lignes("adoption : "), 0u);
  EXPECT_FALSE(fs::exists(donnees() / NOM_IGNOREES));

  // An empty list considers none.
  d->vider_journal();
  ASSERT_TRUE(passer(std::vector<std::string>{}));
  EXPECT_TRUE(lectures_de_fichiers("texte").empty());
}

// A session open in the old folder holds its group back until the next pass.
TEST_F(Adopter, UneSessionOuverteFaitAttendre) {
  projet_site(ANCIEN, "Ancien");
  projet_site(NOUVEAU, "Nouveau");
  fichiers_site(ANCIEN, {"fa1"});
  fichiers_site(NOUVEAU, {"fn1"});
  dossier_inscrit("Ancien", ANCIEN);
  fichier_local("Ancien/Nouveau/Nouveau.rpp", "fn1", ANCIEN);
  poser_registre();
  espion->liste.poser_processus(std::vector<plateforme::ProcessusNomme>{{"9", "REAPER"}});
  espion->liste.poser_fichiers("9", {suivi / "Ancien/Autre/a.rpp"});

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->adoptes.empty());
  EXPECT_EQ(lignes("adoption : « " + k("Ancien") + " » attend, une session de ce dossier est ouverte\n"), 1u);
  EXPECT_FALSE(registre::lire(*app)->projets.contains(k("Ancien/Nouveau")));
  EXPECT_FALSE(fs::exists(donnees() / NOM_IGNOREES));

  espion->liste.poser_processus(std::vector<plateforme::ProcessusNomme>{});
  r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->adoptes, std::set<std::string>{NOUVEAU});
  EXPECT_EQ(registre::lire(*app)->projets.at(k("Ancien/Nouveau")), NOUVEAU);
}

// The old project is empty on the site, but a name beside its folder is taken:
// nothing moves, the clash is named, the link is made all the same.
TEST_F(Adopter, UneDissolutionQuiHeurteUnNomNeBougeRien) {
  projet_site(ANCIEN, "Ancien");
  projet_site(NOUVEAU, "Nouveau");
  fichiers_site(NOUVEAU, {"fn1"});
  dossier_inscrit("Ancien", ANCIEN);
  fichier_local("Ancien/Nouveau/Nouveau.als", "fn1", ANCIEN);
  ecrire(suivi / "Ancien/notes.txt", "n");
  ecrire(suivi / "Ancien/.DS_Store", "");
  ecrire(suivi / "notes.txt", "déjà là");
  poser_registre();

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->adoptes, std::set<std::string>{NOUVEAU});
  EXPECT_EQ(r->dissous, 0u);
  EXPECT_EQ(r->remontes, 0u);
  EXPECT_EQ(lignes("adoption : dissolution de « " + k("Ancien") + " » refusée, « notes.txt » existe déjà dans « " +
                   suivi.string() + " » : rien ne bouge\n"),
            1u);
  EXPECT_EQ(lire(suivi / "Ancien/notes.txt"), "n");
  EXPECT_EQ(lire(suivi / "notes.txt"), "déjà là");
  EXPECT_TRUE(fs::exists(suivi / "Ancien/Nouveau/Nouveau.als"));
  const auto reg = registre::lire(*app);
  EXPECT_EQ(reg->projets.at(k("Ancien")), ANCIEN);
  EXPECT_EQ(reg->projets.at(k("Ancien/Nouveau")), NOUVEAU);
}

// A full page asks for the next one, from the ids held so far.
TEST_F(Adopter, MilleEtUnFichiersDeuxPages) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1001; ++i) ids.push_back(fmt::format("f{:04}", i));
  fichiers_site(NOUVEAU, ids);
  auto acces = attendre(dossier::acces(*app, std::string(LIBELLE)));
  ASSERT_TRUE(acces) << acces.error();
  auto lus = attendre(fichiers_du_projet(*app, *acces, NOUVEAU, PLAFOND_CANDIDAT));
  ASSERT_TRUE(lus) << lus.error();
  EXPECT_EQ(*lus, ids);
  const auto lectures = lectures_de_fichiers(NOUVEAU);
  ASSERT_EQ(lectures.size(), 2u);
  EXPECT_NE(lectures[0].find("offset=0"), std::string::npos) << lectures[0];
  EXPECT_NE(lectures[1].find("offset=1000"), std::string::npos) << lectures[1];

  // One id is enough to know the project is not empty.
  d->vider_journal();
  lus = attendre(fichiers_du_projet(*app, *acces, NOUVEAU, 1));
  ASSERT_TRUE(lus);
  EXPECT_EQ(lus->size(), 1000u);
  EXPECT_EQ(lectures_de_fichiers(NOUVEAU).size(), 1u);
}

}  // namespace
}  // namespace vrix::adoption
