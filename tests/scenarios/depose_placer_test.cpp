// Items dropped into the Finder location find their place: a music project
// becomes a site project filed like the folder it was dropped in, with its
// folder in the library; a sound goes to the idea box, then to the Trash;
// any other file to the gallery and the local "Visuels".
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "dossiers/bibliotheque.hpp"
#include "dossiers/integration.hpp"
#include "envois/empreinte.hpp"
#include "import/depose.hpp"
#include "plateforme/essai/renommages_essai.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/tenues.hpp"

namespace vrix::depose {
namespace {

using nlohmann::json;

const std::string ORG = "0d5e0000-0000-4000-8000-00000000000b";
const std::string U1 = "0A1B2C3D-0000-4000-8000-000000000011";
const std::string U2 = "0A1B2C3D-0000-4000-8000-000000000012";
const std::string U3 = "0A1B2C3D-0000-4000-8000-000000000013";
const std::string GALERIE = "6a1e0000-0000-4000-8000-0000000000c1";
const std::string SET = "<Ableton/> un set";

std::string n(const std::string& uuid) { return "n:" + uuid; }

class PlacerDepots : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
    depot = racine / "conteneur/depot" / ORG;
    fs::create_directories(depot);
    bib = maison / "VRIX";
    // The last step of a new project's follow-up: after it, nothing of it touches the registry.
    bibliotheque::installer_suivi(*app, [this](Appli&, std::string, fs::path) { ++suivis; });
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  // A deposit as the extension leaves it: its content (for a file), then its description.
  PoseLue deposer(const std::string& uuid, const std::string& parent, const std::string& nom,
                  std::optional<std::string> contenu) {
    if (contenu) ecrire(depot / uuid, *contenu);
    ecrire(depot / (uuid + ".json"),
           json{{"parent", parent}, {"nom", nom}, {"dossier", !contenu.has_value()}}.dump());
    return {n(uuid), parent, nom, !contenu};
  }
  // The folder "Ma Chanson [prise 2]" holding its Live set.
  PoseLue chanson(const std::string& set = SET) {
    const auto dossier = deposer(U1, "r:" + ORG, "Ma Chanson [prise 2]", std::nullopt);
    enfants[dossier.id] = {deposer(U2, dossier.id, "Ma Chanson.als", set)};
    return dossier;
  }

  Resultat<void> projet(const PoseLue& pose, std::vector<std::string> place, bool studio = false,
                        std::string nom = "Nord") {
    return mener(placer_projet(*app, pose, std::move(place), Activite{ORG, std::move(nom), studio}, depot, enfants,
                               remis));
  }
  Resultat<void> son(const PoseLue& pose) { return mener(placer_son(*app, pose, Activite{ORG, "Nord"}, depot, remis)); }
  Resultat<void> visuel(const PoseLue& pose, std::vector<std::string> sous_chemin) {
    return mener(placer_visuel(*app, pose, std::move(sous_chemin), Activite{ORG, "Nord"}, depot, remis));
  }
  // The follow-up of a new project has sent its set and ended: nothing of it runs on after the test.
  void suivi_fini(const std::string& set) {
    const int attendus = ++suivis_attendus;
    EXPECT_TRUE(derouler([&] { return suivis.load() >= attendus; })) << journal_appli();
    EXPECT_GE(fois(fmt::format("ouvrir : « {} » enregistré", set)), 1u) << journal_appli();
  }
  std::vector<json> projets_nommes(const std::string& titre) {
    std::vector<json> l;
    for (const auto& p : d->base().lire("projects"))
      if (p.value("title", "") == titre) l.push_back(p);
    return l;
  }
  std::optional<json> ligne(const std::string& table, const std::string& nom) {
    for (const auto& l : d->base().lire(table))
      if (l.value("name", "") == nom) return l;
    return std::nullopt;
  }
  void galerie() {
    d->base().ajouter("projects", json::array({{{"id", GALERIE},
                                                {"title", "Galerie"},
                                                {"org_id", ORG},
                                                {"bac", true},
                                                {"deleted_at", nullptr}}}));
  }
  // Every entry under the home folder lies in the library, the data folders or the Trash.
  void rien_hors_de_la_bibliotheque() {
    for (const auto& e : fs::recursive_directory_iterator(maison)) {
      if (commun::est_dans(e.path(), maison / ".local") || commun::est_dans(e.path(), maison / ".cache") ||
          commun::est_dans(e.path(), maison / ".config") || e.path() == bib)
        continue;
      EXPECT_TRUE(commun::est_dans(e.path(), bib)) << e.path();
    }
  }

  fs::path depot;
  fs::path bib;
  std::atomic<int> suivis{0};
  int suivis_attendus = 0;
  Enfants enfants;
  MapRemis remis;
};

// Where the same song lands, by the place it was dropped in and the kind of activity.
TEST_F(PlacerDepots, LeProjetSuitLaPlaceDuDepot) {
  struct Cas {
    std::vector<std::string> place;
    bool studio;
    std::string local;                     // under the activity's folder
    std::optional<std::string> site;       // the site folder it is filed in
  };
  const std::vector<Cas> cas = {
      {{"En cours"}, false, "En cours/Ma Chanson", std::nullopt},
      {{"Sortis"}, false, "En cours/Ma Chanson", std::nullopt},
      {{"En cours", "Album"}, false, "En cours/Album/Ma Chanson", "Album"},
      {{"Idées"}, false, "Idées/Ma Chanson", "Idées"},
      {{"Nina", "En cours"}, true, "Nina/En cours/Ma Chanson", "Nina"},
  };
  int i = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.local);
    const std::string activite = "Nord " + std::to_string(++i);
    d->base().remplacer("projects", json::array());
    d->base().remplacer("project_folders", json::array());
    d->vider_journal();
    enfants.clear();
    remis.clear();
    // A set of its own: the registry knows the earlier ones.
    const auto r = projet(chanson(SET + activite), c.place, c.studio, activite);
    ASSERT_TRUE(r) << r.error();
    suivi_fini("Ma Chanson.als");

    const auto lignes = projets_nommes("Ma Chanson");
    ASSERT_EQ(lignes.size(), 1u);
    const std::string id = lignes[0]["id"];
    EXPECT_EQ(lignes[0]["org_id"], ORG);
    const fs::path dossier = bib / activite / c.local;
    EXPECT_EQ(lire(dossier / "Ma Chanson.als"), SET + activite);
    EXPECT_FALSE(fs::exists(depot / U2));
    EXPECT_EQ(remis[n(U1)].chemin, dossier.string());
    EXPECT_EQ(remis[n(U1)].projet, id);
    EXPECT_EQ(remis[n(U2)].chemin, (dossier / "Ma Chanson.als").string());
    EXPECT_EQ(registre::lire(*app)->projets.at(registre::cle_du_chemin(dossier)), id);
    EXPECT_EQ(bibliotheque::lire_liens(*app).at(id), dossier.string());
    EXPECT_EQ(fois(fmt::format("dépôt du Finder : projet créé « Ma Chanson » ({})", id)), 1u);

    if (!c.site) {
      EXPECT_EQ(requetes("/rest/v1/project_folders"), 0u);
      EXPECT_EQ(d->appels("move_project").size(), 0u);
      EXPECT_TRUE(lignes[0].value("folder_id", json()).is_null());
      continue;
    }
    const auto dossier_site = ligne("project_folders", *c.site);
    ASSERT_TRUE(dossier_site);
    EXPECT_EQ((*dossier_site)["org_id"], c.studio ? json(ORG) : json(nullptr));
    EXPECT_EQ(lignes[0]["folder_id"], (*dossier_site)["id"]);
  }
}

TEST_F(PlacerDepots, UnSetSeulDevientSonProjet) {
  const auto set = deposer(U1, "r:" + ORG, "Song.als", SET);
  const auto r = projet(set, {"En cours"});
  ASSERT_TRUE(r) << r.error();
  suivi_fini("Song.als");
  ASSERT_EQ(projets_nommes("Song").size(), 1u);
  EXPECT_EQ(lire(bib / "Nord/En cours/Song/Song.als"), SET);
  EXPECT_EQ(remis[n(U1)].chemin, (bib / "Nord/En cours/Song/Song.als").string());
  EXPECT_EQ(remis[n(U1)].projet, projets_nommes("Song")[0]["id"].get<std::string>());
}

// Into the project folder already linked here: merged, nothing overwritten,
// and not a single request to the site.
TEST_F(PlacerDepots, DansUnDossierLieRienNEstDemandeAuSite) {
  const fs::path dossier = bib / "Nord/En cours/Ma Chanson";
  ecrire(dossier / "Ma Chanson.als", "le set d'avant");
  bibliotheque::relier(*app, "p-deja", dossier);
  const auto pose = chanson();
  enfants[pose.id].push_back(deposer(U3, pose.id, "prise.wav", "prise"));
  d->vider_journal();

  const auto r = projet(pose, {"En cours"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(lire(dossier / "Ma Chanson.als"), "le set d'avant");
  EXPECT_EQ(lire(dossier / "prise.wav"), "prise");
  EXPECT_EQ(fois(fmt::format("dépôt du Finder : « {} » entre dans le projet déjà sur ce poste (2 fichier(s) posé(s), "
                             "rien d'écrasé)",
                             dossier.string())),
            1u)
      << journal_appli();
  EXPECT_TRUE(projets_nommes("Ma Chanson").empty());
}

TEST_F(PlacerDepots, UnDossierNonLieDejaLaEstRefuse) {
  const fs::path dossier = bib / "Nord/En cours/Ma Chanson";
  ecrire(dossier / "notes.txt", "à moi");
  d->vider_journal();
  const auto r = projet(chanson(), {"En cours"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("« {} » existe déjà sur ce Mac : renomme-le dans le Finder.", dossier.string()));
  EXPECT_TRUE(d->journal().empty());
  EXPECT_TRUE(fs::exists(depot / U2));
  EXPECT_TRUE(remis.empty());
}

// A set the registry knows, still on the disk: already a project.
TEST_F(PlacerDepots, UnSetDejaConnuEstRefuse) {
  const fs::path ancien = bib / "Nord/En cours/Beat/Beat.als";
  ecrire(ancien, SET);
  const auto empreinte = importation::empreinte(*app, ancien, SET.size());
  ASSERT_TRUE(empreinte);
  registre::noter_fiche(*app, ancien,
                        registre::Fiche{"Beat.als", "p-beat", 1, *empreinte, SET.size(), 1'600'000'000, "poste"});
  registre::appliquer(*app);
  d->vider_journal();
  const auto r = projet(chanson(), {"En cours"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "C'est déjà un projet VRIX (« Beat »). Pour le ranger dans un dossier, déplace-le sur le site.");
  EXPECT_TRUE(d->journal().empty());

  // Gone from the disk, it no longer counts.
  fs::remove(ancien);
  const auto encore = projet(chanson(), {"En cours"});
  ASSERT_TRUE(encore) << encore.error();
  suivi_fini("Ma Chanson.als");
}

// The content's move refused once: the next call makes no second project and finishes the move.
TEST_F(PlacerDepots, UnDeplacementRateReprendSansSecondProjet) {
  plateforme::essai::RenommagesEssai renommages;
  const fs::path cible = bib / "Nord/En cours/Ma Chanson/Ma Chanson.als";
  renommages.echouer(cible, std::errc::permission_denied);
  const auto pose = chanson();
  const auto r = projet(pose, {"En cours"});
  ASSERT_FALSE(r);
  ASSERT_EQ(projets_nommes("Ma Chanson").size(), 1u);
  const std::string id = projets_nommes("Ma Chanson")[0]["id"];
  EXPECT_EQ(remis[n(U1)].projet, id);
  // Written at once, so a pass that ends here still finds it.
  EXPECT_NE(lire(depot / "remis.json").find(id), std::string::npos);
  EXPECT_TRUE(fs::exists(depot / U2));

  renommages.retablir(cible);
  const auto encore = projet(pose, {"En cours"});
  ASSERT_TRUE(encore) << encore.error();
  suivi_fini("Ma Chanson.als");
  EXPECT_EQ(projets_nommes("Ma Chanson").size(), 1u);
  EXPECT_EQ(lire(cible), SET);
  EXPECT_EQ(remis[n(U1)].projet, id);
  EXPECT_EQ(registre::lire(*app)->projets.at(registre::cle_du_chemin(cible.parent_path())), id);
}

// A record naming a folder outside the library is not followed: the content
// goes where the deposit itself leads, into the recorded project.
TEST_F(PlacerDepots, UnEnregistrementHorsDeLaBibliothequeNEstPasSuivi) {
  const fs::path ailleurs = racine / "ailleurs";
  const auto pose = chanson();
  const std::string id = "7e000000-0000-4000-8000-000000000077";
  d->base().ajouter("projects", json::array({{{"id", id}, {"title", "Ma Chanson"}, {"org_id", ORG},
                                              {"deleted_at", nullptr}}}));
  remis[pose.id] = Remis{ailleurs.string(), id, 1};
  const auto r = projet(pose, {"En cours"});
  ASSERT_TRUE(r) << r.error();
  suivi_fini("Ma Chanson.als");
  EXPECT_FALSE(fs::exists(ailleurs));
  const fs::path dossier = bib / "Nord/En cours/Ma Chanson";
  EXPECT_EQ(lire(dossier / "Ma Chanson.als"), SET);
  EXPECT_EQ(projets_nommes("Ma Chanson").size(), 1u);
  EXPECT_EQ(registre::lire(*app)->projets.at(registre::cle_du_chemin(dossier)), id);
}

TEST_F(PlacerDepots, UnSonVaALaBoiteAIdeesPuisALaCorbeille) {
  const auto pose = deposer(U1, "r:" + ORG, "kick.wav", "boum");
  const auto r = son(pose);
  ASSERT_TRUE(r) << r.error();
  const auto boite = d->appels("boite_a_idees");
  ASSERT_EQ(boite.size(), 1u);
  EXPECT_EQ(boite[0], (json{{"p_org", ORG}}));
  const auto fichier = ligne("files", "kick.wav");
  ASSERT_TRUE(fichier);
  EXPECT_TRUE((*fichier)["folder_id"].is_null());
  const std::string projet_boite = (*fichier)["project_id"];
  EXPECT_EQ(projets_nommes("Boîte à idées").at(0)["id"], projet_boite);
  EXPECT_EQ(fois("dépôt du Finder : « kick.wav » dans la boîte à idées"), 1u);

  const auto corbeille = essai::notes_de_corbeille(maison / ".local/share/Trash");
  ASSERT_EQ(corbeille.count("kick.wav"), 1u) << journal_appli();
  EXPECT_EQ(corbeille.at("kick.wav"), (depot / "kick.wav").string());
  EXPECT_FALSE(fs::exists(depot / U1));
  EXPECT_FALSE(fs::exists(depot / (U1 + ".json")));
  EXPECT_EQ(remis[n(U1)], (Remis{"", projet_boite, remis[n(U1)].quand}));
}

// A Trash that cannot be made refuses the sound: the placing fails, the sound
// stays in the deposit folder under its own name.
TEST_F(PlacerDepots, LaCorbeilleRefuseLeSonResteSousSonNom) {
  ecrire(maison / ".local/share/Trash", "pas un dossier");
  const auto r = son(deposer(U1, "r:" + ORG, "kick.wav", "boum"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  ASSERT_TRUE(ligne("files", "kick.wav"));
  EXPECT_EQ(lire(depot / "kick.wav"), "boum");
  EXPECT_FALSE(fs::exists(depot / U1));
  EXPECT_TRUE(remis.empty());
  EXPECT_TRUE(fs::exists(depot / (U1 + ".json")));
}

// The rename to its own name refused: nothing moved, the placing goes on.
TEST_F(PlacerDepots, UnSonQuiNePeutEtreRenommeResteLa) {
  plateforme::essai::RenommagesEssai renommages;
  renommages.echouer(depot / "kick.wav", std::errc::permission_denied);
  const auto r = son(deposer(U1, "r:" + ORG, "kick.wav", "boum"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(depot / U1), "boum");
  EXPECT_TRUE(essai::notes_de_corbeille(maison / ".local/share/Trash").empty());
  ASSERT_TRUE(remis.contains(n(U1)));
  EXPECT_EQ(remis[n(U1)].chemin, "");
  EXPECT_FALSE(fs::exists(depot / (U1 + ".json")));
}

TEST_F(PlacerDepots, UnPdfVaALaGalerieEtDansLesVisuels) {
  galerie();
  const auto pdf = deposer(U1, "n:" + U3, "plan.pdf", "%PDF-1");
  const auto r = visuel(pdf, {"Photos"});
  ASSERT_TRUE(r) << r.error();
  const auto haut = ligne("file_folders", "Galerie");
  const auto photos = ligne("file_folders", "Photos");
  ASSERT_TRUE(haut && photos);
  EXPECT_TRUE((*haut)["parent_id"].is_null());
  EXPECT_EQ((*haut)["project_id"], GALERIE);
  EXPECT_EQ((*photos)["parent_id"], (*haut)["id"]);
  const auto fichier = ligne("files", "plan.pdf");
  ASSERT_TRUE(fichier);
  EXPECT_EQ((*fichier)["project_id"], GALERIE);
  EXPECT_EQ((*fichier)["folder_id"], (*photos)["id"]);
  const fs::path local = bib / "Nord/Visuels/Photos/plan.pdf";
  EXPECT_EQ(lire(local), "%PDF-1");
  EXPECT_EQ(fois(fmt::format("dépôt du Finder : « plan.pdf » dans les Visuels ({})", local.string())), 1u);
  EXPECT_EQ(remis[n(U1)].chemin, local.string());

  // A second one of that name stops before anything is sent.
  d->vider_journal();
  const auto second = deposer(U2, "n:" + U3, "plan.pdf", "%PDF-2");
  const auto refuse = visuel(second, {"Photos"});
  ASSERT_FALSE(refuse);
  EXPECT_EQ(refuse.error(),
            fmt::format("« {} » existe déjà sur ce Mac : renomme-le dans le Finder.", local.string()));
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(lire(depot / U2), "%PDF-2");
}

TEST_F(PlacerDepots, LesEchecsDisentPourquoi) {
  // No session: the access's own text, nothing asked.
  deconnecter();
  const auto sans_session = mener(miroir::acces(*app));
  ASSERT_FALSE(sans_session);
  auto r = projet(chanson(), {"En cours"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sans_session.error());
  r = son(deposer(U3, "r:" + ORG, "kick.wav", "boum"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sans_session.error());
  connecter(3600);

  // A project of that title already on the site: the creation's sentence, nothing recorded.
  d->base().ajouter("projects", json::array({{{"id", "p-la"}, {"title", "Ma Chanson"}, {"org_id", ORG},
                                              {"deleted_at", nullptr}}}));
  r = projet(chanson(), {"En cours"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "« Ma Chanson » existe déjà sur VRIX : relie ce dossier au projet, ou renomme-le pour en "
                       "faire un autre.");
  EXPECT_TRUE(remis.empty());
  EXPECT_TRUE(fs::exists(depot / U2));

  // No gallery.
  r = visuel(deposer(U1, "r:" + ORG, "plan.pdf", "%PDF"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cette activité n'a pas de Galerie sur VRIX.");

  // An idea box answered as a number.
  d->reponse_procedure("boite_a_idees", 200, 5);
  r = son(deposer(U3, "r:" + ORG, "kick.wav", "boum"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pas de boîte à idées");
  d->oublier_procedure("boite_a_idees");

  // An upload refused: its text, nothing moved here.
  galerie();
  essai::double_service::Panne refus;
  refus.chemin = "/api/depot.*";
  refus.statuts = {403};
  refus.fois = -1;
  d->ajouter_panne(refus);
  r = son(deposer(U3, "r:" + ORG, "kick.wav", "boum"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(lire(depot / U3), "boum");
  r = visuel(deposer(U1, "r:" + ORG, "plan.pdf", "%PDF"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(lire(depot / U1), "%PDF");
  EXPECT_FALSE(fs::exists(bib / "Nord/Visuels"));
  EXPECT_TRUE(essai::notes_de_corbeille(maison / ".local/share/Trash").empty());
  EXPECT_TRUE(d->base().lire("files").empty());
  EXPECT_TRUE(remis.empty());

  // No home folder.
  definir("HOME", std::nullopt);
  definir("USERPROFILE", std::nullopt);
  r = projet(chanson(), {"En cours"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pas de dossier personnel");
  r = visuel(deposer(U1, "r:" + ORG, "plan.pdf", "%PDF"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pas de dossier personnel");
}

// Names from the container never lead out of the library.
TEST_F(PlacerDepots, DesNomsHostilesRestentDansLaBibliotheque) {
  galerie();
  const std::vector<std::string> sections = {"En cours", "..", "a/b"};
  const auto dossier = deposer(U1, "r:" + ORG, "../../etc", std::nullopt);
  enfants[dossier.id] = {deposer(U2, dossier.id, "x.als", SET)};
  auto r = projet(dossier, sections);
  ASSERT_TRUE(r) << r.error();
  suivi_fini("x.als");
  EXPECT_TRUE(commun::est_dans(fs::path(remis[n(U1)].chemin), bib)) << remis[n(U1)].chemin;

  r = visuel(deposer(U3, "r:" + ORG, "../../etc", "%PDF"), {"..", "a/b"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(commun::est_dans(fs::path(remis[n(U3)].chemin), bib / "Nord/Visuels")) << remis[n(U3)].chemin;
  rien_hors_de_la_bibliotheque();
}

}  // namespace
}  // namespace vrix::depose
