#include "miroir/projet_montee.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/registre.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/site_montee.hpp"

namespace vrix::miroir {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using nlohmann::json;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string P = "0b000000-0000-4000-8000-000000000001";

// A followed folder outside the library, the site's folder procedures
// writing their rows, and one pass's picture of the site.
class ProjetMontee : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
    suivi = maison / "Musique";
    arbre.org_dossiers = ORG;
    essai::brancher_dossiers_du_site(*d);
    d->base().remplacer("projects", json::array({{{"id", P},
                                                   {"title", "Beat"},
                                                   {"org_id", ORG},
                                                   {"folder_id", nullptr},
                                                   {"deleted_at", nullptr}}}));
    d->base().remplacer("files", json::array());
    site = {{P, "Beat"}};
    acces = attendre(miroir::acces(*app)).value();
  }

  void TearDown() override {
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  // Before the first read of the registry.
  void lier(const fs::path& dossier, const std::string& projet) {
    registre::Registre r;
    r.projets[registre::cle_du_chemin(dossier)] = projet;
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  }

  FichierLocal fichier(std::string place, std::string projet, std::vector<std::string> sous, std::string nom) {
    FichierLocal f;
    fs::path chemin = suivi / place / projet;
    for (const auto& s : sous) chemin /= s;
    f.chemin = chemin / nom;
    f.place = std::move(place);
    f.nom_du_projet = std::move(projet);
    f.sous_dossiers = std::move(sous);
    f.nom = std::move(nom);
    f.nature = "piste";
    f.taille = 10;
    return f;
  }

  Resultat<Destination> monter(const FichierLocal& f) {
    return attendre(monter_projet(*app, ORG, site, acces, arbre, dossiers_des_projets, homonymes, etat, f));
  }

  // The requests of the double since the last `vider_journal`, "METHOD /path".
  std::vector<std::string> requetes() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) r.push_back(v.methode + " " + v.chemin);
    return r;
  }
  std::string titre_du_projet(const std::string& id) const {
    for (const auto& p : d->base().lire("projects")) {
      if (p["id"] == id) return p["title"];
    }
    return {};
  }
  std::optional<std::string> lien(const fs::path& dossier) const {
    const auto r = registre::lire(*app);
    const auto it = r->projets.find(registre::cle_du_chemin(dossier));
    if (it == r->projets.end()) return std::nullopt;
    return it->second;
  }

  fs::path suivi;
  std::vector<commun::Entree> site;
  Acces acces;
  ArbreDuSite arbre;
  std::map<std::string, std::optional<std::string>> dossiers_des_projets;
  std::map<std::string, std::size_t> homonymes;
  Etat etat;
};

// Two levels below "En cours": created, linked, left unfiled; its sub-folder
// is made once, and the next file of the project asks nothing.
TEST_F(ProjetMontee, ProjetProfondDansUnSousDossier) {
  const auto f = fichier("En cours/Albums", "Nuit", {"Stems"}, "basse.wav");
  d->vider_journal();
  auto dest = monter(f);
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_NE(dest->projet, P);
  EXPECT_EQ(titre_du_projet(dest->projet), "Nuit");
  const auto dossiers = d->base().lire("file_folders");
  ASSERT_EQ(dossiers.size(), 1u);
  EXPECT_EQ(dossiers[0]["name"], "Stems");
  EXPECT_EQ(dossiers[0]["parent_id"], nullptr);
  EXPECT_EQ(dest->dossier, dossiers[0]["id"]);
  EXPECT_EQ(dest->fichier, std::nullopt);
  EXPECT_EQ(requetes(), (std::vector<std::string>{"POST /api/projet", "GET /rest/v1/files",
                                                  "POST /rest/v1/rpc/creer_dossier_fichiers"}));
  EXPECT_EQ(arbre.projets_par_cle.at("En cours/Albums/Nuit"), dest->projet);
  EXPECT_EQ(lien(suivi / "En cours/Albums/Nuit"), dest->projet);
  EXPECT_NE(journal_appli().find("miroir : projet créé « Nuit » (" + dest->projet + ")"), std::string::npos);
  // Outside the library: registered to move in later.
  EXPECT_EQ(json::parse(lire(donnees() / "integrer.json")),
            (json{{dest->projet, (suivi / "En cours/Albums/Nuit").string()}}));

  d->vider_journal();
  auto encore = monter(fichier("En cours/Albums", "Nuit", {"Stems"}, "kick.wav"));
  ASSERT_TRUE(encore) << encore.error();
  EXPECT_EQ(*encore, (Destination{dest->projet, dest->dossier, std::nullopt}));
  EXPECT_TRUE(requetes().empty());

  // One level deeper: only the new level is asked for, under its parent.
  auto profond = monter(fichier("En cours/Albums", "Nuit", {"Stems", "Drums"}, "snare.wav"));
  ASSERT_TRUE(profond) << profond.error();
  EXPECT_EQ(requetes(), std::vector<std::string>{"POST /rest/v1/rpc/creer_dossier_fichiers"});
  EXPECT_EQ(d->appels("creer_dossier_fichiers").back(),
            (json{{"p_projet", dest->projet}, {"p_nom", "Drums"}, {"p_parent", *dest->dossier}}));
  EXPECT_NE(profond->dossier, dest->dossier);
}

// A local folder matching a site folder only once trimmed and folded for
// case (accented capitals included): the linked project moves into it,
// nothing is created.
TEST_F(ProjetMontee, RangeDansLeDossierDuSiteDeMemeNom) {
  ASSERT_EQ(nom_normalise(" ÉLECTRO "), nom_normalise("électro"));
  arbre.dossiers_racine[nom_normalise(" ÉLECTRO ")] = "pf-site";
  dossiers_des_projets[P] = std::nullopt;
  lier(suivi / "électro/Beat", P);
  d->vider_journal();
  auto dest = monter(fichier("électro", "Beat", {}, "a.wav"));
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(dest->projet, P);
  EXPECT_EQ(requetes(), (std::vector<std::string>{"POST /rest/v1/rpc/move_project", "GET /rest/v1/files"}));
  EXPECT_EQ(d->appels("move_project"), std::vector<json>{json({{"p_project", P}, {"p_folder", "pf-site"}})});
  EXPECT_EQ(d->base().lire("projects")[0]["folder_id"], "pf-site");
  // Linked already: no project made, no library registration.
  EXPECT_EQ(journal_appli().find("projet créé"), std::string::npos);
  EXPECT_FALSE(fs::exists(donnees() / "integrer.json"));
  // Considered once per pass.
  d->vider_journal();
  ASSERT_TRUE(monter(fichier("électro", "Beat", {}, "b.wav")));
  EXPECT_TRUE(requetes().empty());
}

// The site's "Électro" is the local "Electro": folded for accents too, no
// second folder of that name is made on the site.
TEST_F(ProjetMontee, RangeDansLeDossierDuSiteSansSesAccents) {
  arbre.dossiers_racine[nom_normalise("Électro")] = "pf-site";
  dossiers_des_projets[P] = std::nullopt;
  lier(suivi / "Electro/Beat", P);
  d->vider_journal();
  auto dest = monter(fichier("Electro", "Beat", {}, "a.wav"));
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(d->appels("move_project"), std::vector<json>{json({{"p_project", P}, {"p_folder", "pf-site"}})});
  EXPECT_TRUE(d->appels("creer_dossier_activite").empty());
  EXPECT_TRUE(d->appels("create_folder").empty());
}

// A "solo" organisation without that folder: created at the top, then the move.
TEST_F(ProjetMontee, OrganisationSoloCreeLeDossier) {
  arbre.org_dossiers = std::nullopt;
  dossiers_des_projets[P] = std::nullopt;
  lier(suivi / "Électro/Beat", P);
  d->vider_journal();
  auto dest = monter(fichier("Électro", "Beat", {}, "a.wav"));
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(requetes(), (std::vector<std::string>{"POST /rest/v1/rpc/create_folder", "POST /rest/v1/rpc/move_project",
                                                  "GET /rest/v1/files"}));
  EXPECT_EQ(d->appels("create_folder"), std::vector<json>{json({{"p_name", "Électro"}, {"p_parent", nullptr}})});
  const std::string dossier = d->base().lire("project_folders")[0]["id"];
  EXPECT_EQ(d->appels("move_project"), std::vector<json>{json({{"p_project", P}, {"p_folder", dossier}})});
  EXPECT_EQ(arbre.dossiers_racine.at(nom_normalise("Électro")), dossier);
  EXPECT_TRUE(d->appels("creer_dossier_activite").empty());
}

// An organisation's folder is made with the organisation's procedure; an
// answer without an id fails the file and the project is not filed again.
TEST_F(ProjetMontee, DossierSansIdentifiant) {
  dossiers_des_projets[P] = std::nullopt;
  lier(suivi / "Maquettes/Beat", P);
  d->procedure("creer_dossier_activite", {"p_org", "p_name", "p_parent"},
               [](const AppelProcedure&) { return ReponseRest{200, R"({"nom":"Maquettes"})", {}}; });
  auto rate = monter(fichier("Maquettes", "Beat", {}, "a.wav"));
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error(), "création de dossier sans id");
  EXPECT_EQ(d->appels("creer_dossier_activite"),
            std::vector<json>{json({{"p_org", ORG}, {"p_name", "Maquettes"}, {"p_parent", nullptr}})});
  // Linked all the same; the next file goes on without filing.
  EXPECT_EQ(arbre.projets_par_cle.at("Maquettes/Beat"), P);
  d->vider_journal();
  auto suivant = monter(fichier("Maquettes", "Beat", {}, "b.wav"));
  ASSERT_TRUE(suivant) << suivant.error();
  EXPECT_EQ(requetes(), std::vector<std::string>{"GET /rest/v1/files"});
  EXPECT_TRUE(d->appels("move_project").empty());
}

// Already in a site folder: left there, and said once in the state however
// many passes meet it.
TEST_F(ProjetMontee, RangeAilleursNoteUneFois) {
  dossiers_des_projets[P] = "pf-ailleurs";
  lier(suivi / "Électro/Beat", P);
  etat.ranges_ailleurs = {"Autre/Projet (rangé ailleurs sur le site, laissé tel quel)"};
  for (int passe = 0; passe < 2; ++passe) {
    arbre = ArbreDuSite{};
    arbre.org_dossiers = ORG;
    ASSERT_TRUE(monter(fichier("Électro", "Beat", {}, "a.wav")));
    ASSERT_TRUE(monter(fichier("Électro", "Beat", {}, "b.wav")));
  }
  EXPECT_EQ(etat.ranges_ailleurs,
            (std::vector<std::string>{"Autre/Projet (rangé ailleurs sur le site, laissé tel quel)",
                                      "Électro/Beat (rangé ailleurs sur le site, laissé tel quel)"}));
  EXPECT_TRUE(d->appels("move_project").empty());
  EXPECT_TRUE(d->base().lire("project_folders").empty());
}

// Two folders of one name in different places make two projects, each
// titled with the last name of its own place.
TEST_F(ProjetMontee, HomonymesNommesParLeurPlace) {
  homonymes[commun::nom_comparable("Démo")] = 2;
  auto en_cours = monter(fichier("En cours", "Démo", {}, "a.wav"));
  auto sortis = monter(fichier("Sortis/Albums", "Démo", {}, "a.wav"));
  ASSERT_TRUE(en_cours) << en_cours.error();
  ASSERT_TRUE(sortis) << sortis.error();
  EXPECT_NE(en_cours->projet, sortis->projet);
  EXPECT_EQ(titre_du_projet(en_cours->projet), "Démo (En cours)");
  EXPECT_EQ(titre_du_projet(sortis->projet), "Démo (Albums)");
  // Without homonyms the title is the folder's name without its backup marks.
  homonymes.clear();
  auto seul = monter(fichier("En cours", "Solo Project", {}, "a.wav"));
  ASSERT_TRUE(seul) << seul.error();
  EXPECT_EQ(titre_du_projet(seul->projet), "Solo");
}

// A folder linked to a project deleted on the site gets a new one, linked and
// registered for the library; a refused creation records nothing.
TEST_F(ProjetMontee, ProjetSupprimeSurLeSiteRemplace) {
  const fs::path beat = suivi / "En cours/Beat";
  lier(beat, "0b000000-0000-4000-8000-0000000000ff");
  site.push_back({"0b000000-0000-4000-8000-0000000000fe", "Autre"});
  // A project of that title exists already: the site refuses, nothing is kept.
  auto refuse = monter(fichier("En cours", "Beat", {}, "a.wav"));
  ASSERT_FALSE(refuse);
  EXPECT_NE(refuse.error().find("« Beat » existe déjà sur VRIX"), std::string::npos);
  EXPECT_TRUE(arbre.projets_par_cle.empty());
  EXPECT_EQ(lien(beat), "0b000000-0000-4000-8000-0000000000ff");

  d->base().remplacer("projects", json::array());
  auto dest = monter(fichier("En cours", "Beat", {}, "a.wav"));
  ASSERT_TRUE(dest) << dest.error();
  EXPECT_EQ(titre_du_projet(dest->projet), "Beat");
  EXPECT_EQ(lien(beat), dest->projet);
  EXPECT_EQ(json::parse(lire(donnees() / "integrer.json")), (json{{dest->projet, beat.string()}}));
  EXPECT_NE(journal_appli().find("bibliothèque : « " + beat.string() + " » y passera quand Live l'aura fermé"),
            std::string::npos);
}

// The site file of the same exact name in the same folder, live only.
TEST_F(ProjetMontee, FichierDuSiteDeMemeNom) {
  lier(suivi / "En cours/Beat", P);
  arbre.dossiers_fichiers[CleAChaine(P, {"Stems"})] = "ff-stems";
  d->base().remplacer("files", json::array({
                                   {{"id", "f-efface"}, {"project_id", P}, {"folder_id", nullptr},
                                    {"name", "a.wav"}, {"deleted_at", "2026-01-01T00:00:00Z"}},
                                   {{"id", "f-haut"}, {"project_id", P}, {"folder_id", nullptr}, {"name", "a.wav"},
                                    {"deleted_at", nullptr}},
                                   {{"id", "f-stems"}, {"project_id", P}, {"folder_id", "ff-stems"},
                                    {"name", "a.wav"}, {"deleted_at", nullptr}},
                                   {{"id", "f-casse"}, {"project_id", P}, {"folder_id", nullptr},
                                    {"name", "B.wav"}, {"deleted_at", nullptr}},
                                   {{"id", "f-autre"}, {"project_id", "autre"}, {"folder_id", nullptr},
                                    {"name", "c.wav"}, {"deleted_at", nullptr}},
                               }));
  d->vider_journal();
  auto haut = monter(fichier("En cours", "Beat", {}, "a.wav"));
  ASSERT_TRUE(haut) << haut.error();
  EXPECT_EQ(*haut, (Destination{P, std::nullopt, "f-haut"}));
  EXPECT_TRUE(d->appels("creer_dossier_fichiers").empty());
  bool liste = false;
  for (const auto& v : d->journal()) {
    if (v.chemin != "/rest/v1/files") continue;
    liste = true;
    EXPECT_NE(v.cible.find("select=id%2Cname%2Cfolder_id&project_id=eq." + P + "&deleted_at=is.null"),
              std::string::npos)
        << v.cible;
    EXPECT_NE(v.cible.find("limit=1000"), std::string::npos) << v.cible;
  }
  EXPECT_TRUE(liste);
  EXPECT_EQ(monter(fichier("En cours", "Beat", {"Stems"}, "a.wav"))->fichier, "f-stems");
  // Names are compared exactly.
  EXPECT_EQ(monter(fichier("En cours", "Beat", {}, "b.wav"))->fichier, std::nullopt);
  EXPECT_EQ(monter(fichier("En cours", "Beat", {}, "c.wav"))->fichier, std::nullopt);
}

// A failed read of the project's files fails that file only; the project is
// not read again in the pass.
TEST_F(ProjetMontee, ListeRateeUneSeuleFois) {
  lier(suivi / "En cours/Beat", P);
  d->base().remplacer("files", json::array({{{"id", "f-haut"}, {"project_id", P}, {"folder_id", nullptr},
                                             {"name", "a.wav"}, {"deleted_at", nullptr}}}));
  Panne panne;
  panne.methode = "GET";
  panne.service = Service::Rest;
  panne.chemin = "/rest/v1/files";
  panne.statuts = {500};
  d->ajouter_panne(panne);
  auto rate = monter(fichier("En cours", "Beat", {}, "a.wav"));
  ASSERT_FALSE(rate);
  EXPECT_NE(rate.error().find("files (500"), std::string::npos) << rate.error();
  d->vider_journal();
  auto suivant = monter(fichier("En cours", "Beat", {}, "a.wav"));
  ASSERT_TRUE(suivant) << suivant.error();
  EXPECT_EQ(*suivant, (Destination{P, std::nullopt, std::nullopt}));
  EXPECT_TRUE(requetes().empty());
}

}  // namespace
}  // namespace vrix::miroir
