/*
 * Exercises the splitting of sub-folder paths and the whole of valider_plan, run against a double
 * of the site and its database. The fixture writes a small tree of sounds, reads it once into a
 * plan, and keeps that first plan beside the live one held in the application's state. A test
 * changes the live plan, the queue or the double's answers, runs the validation to its end, then
 * compares the counts or the error with the queue, the plan, the requests received and the log.
 * Several tests loop over cases inside one fixture, so what a case leaves behind has to be reset
 * at the top of the next round wherever it would alter the result.
 */
#include "import/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot_requetes.hpp"
#include "envois/file.hpp"
#include "envois/tache.hpp"
#include "import/importation.hpp"
#include "service/reseau.hpp"
#include "tests/envoi_essai.hpp"

namespace vrix::importation {
namespace {

using json = nlohmann::json;
using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::RequeteVue;
using essai::double_service::Service;

const std::string ORG = "0b000000-0000-4000-8000-00000000000a";
const std::string CHANSON = "0c000000-0000-4000-8000-000000000001";
// Shared by the file on disk and the fingerprint the service holds: both must come from the same
// bytes, or deja.wav would no longer be recognised.
const std::string DEJA = "déjà sur le site";

TEST(Composantes, LesDossiersDUnSousDossier) {
  struct Cas {
    std::string sous_dossier;
    std::vector<std::string> noms;
  };
  const std::vector<Cas> cas = {
      {"Mix", {"Mix"}},
      {"Mix//v2 ", {"Mix", "v2 "}},
      {"Mix/ /v2", {"Mix", "v2"}},
      {"/Mix/\t/", {"Mix"}},
      {" Mix /v2", {" Mix ", "v2"}},
      {"", {}},
      {"\u00a0/ ", {}},
  };
  for (const auto& c : cas) EXPECT_EQ(composantes(c.sous_dossier), c.noms) << c.sous_dossier;
}

// A folder of three project folders against the service double: "Chanson",
// matched to a site project, with a sound the site already holds and a
// placeholder; "Nouveau" by Nina, to create, with two sounds in "Mix/v2 ";
// "Relache", to create but released, with a take in "Prises".
class ValidationPlan : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    app->gerer(Importation{});
    d->organisation_des_projets(ORG);
    d->base().remplacer("projects", json::array({{{"id", CHANSON},
                                                  {"title", "Chanson"},
                                                  {"org_id", ORG},
                                                  {"deleted_at", nullptr}}}));
    // The lambda looks the answer up at call time, so a test may fill reponses_dossier after SetUp
    // and still change what the procedure returns.
    d->procedure("creer_dossier_fichiers", {"p_projet", "p_nom", "p_parent"},
                 [this](const AppelProcedure& a) { return creer_dossier(a); });
    dossier = racine / "Import";
    poser("Chanson/deja.wav", DEJA);
    poser("Chanson/nuage.wav", "nuage");
    poser("Nina/Nouveau/Mix/v2 /c.wav", "c");
    poser("Nina/Nouveau/Mix/v2 /d.wav", "dd");
    poser("Relache/Prises/e.wav", "eee");
    // The placeholder yields no fingerprint: nuage.wav is therefore never asked about in
    // file_versions and goes to the queue with an empty empreinte.
    nuage->marquer(dossier / "Chanson/nuage.wav");
    // The fingerprint as the service keeps it: size in 8 little-endian bytes, then the content.
    std::string taille(8, '\0');
    // Lowest byte first, by shifting 8 more bits each round. DEJA takes 18 bytes in UTF-8 (its two
    // accented letters take two each), so taille becomes 0x12 followed by seven zero bytes.
    for (std::size_t i = 0; i < 8; ++i) taille[i] = static_cast<char>((DEJA.size() >> (8 * i)) & 0xff);
    empreinte_deja = depot::empreinte_octets(taille + DEJA);
    d->base().ajouter("file_versions", json::array({{{"id", "v-deja"}, {"empreinte", empreinte_deja}}}));
    // The files must be on disk by now, since the plan is read from them. Passing Chanson's id and
    // title is what lets that folder match an existing project, while the two others remain to be
    // created.
    initial = lire_dossier(*app, dossier, {{CHANSON, "Chanson"}});
    app->etat<Importation>().avec([&](Importation& i) { i.plan = initial; });
    // Keeps Nouveau in the live plan but not in initial, where it is still released. A test that
    // puts initial back must repeat this call, or Nouveau drops out of the validation.
    ajuster_plan(*app, {.lot = lot("Nouveau").id, .retenu = true});
  }

  // The site's procedure: answers by name, or a new folder.
  ReponseRest creer_dossier(const AppelProcedure& a) {
    // A name present in reponses_dossier gets its prepared answer, whatever its parent. Otherwise
    // the id is built from the name with its spaces kept, so the folder "v2 " becomes "dossier-v2
    // ", a value the tests can predict.
    const std::string nom = a.arguments.value("p_nom", "");
    if (auto it = reponses_dossier.find(nom); it != reponses_dossier.end()) return it->second;
    return {200, json::array({{{"id", "dossier-" + nom}}}).dump(), {}};
  }

  void poser(const std::string& relatif, const std::string& contenu) {
    const auto chemin = dossier / relatif;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    dater(chemin, 1'600'000'000);
  }
  // Searches the plan as first read, not the live one. Its ids serve for both because the live
  // plan starts as a copy of it. A title that is absent throws, which fails the test at once
  // instead of letting it adjust nothing.
  const Lot& lot(const std::string& titre) const {
    for (const auto& l : initial.lots)
      if (l.titre == titre) return l;
    throw std::runtime_error("lot absent : " + titre);
  }
  // Searches the live plan, where validation writes the projects it obtains, and returns a copy. A
  // plan must be present: the result of plan_courant is dereferenced directly.
  std::optional<Lot> lot_courant(const std::string& titre) {
    auto plan = plan_courant(*app);
    for (auto& l : plan->lots)
      if (l.titre == titre) return l;
    return std::nullopt;
  }
  Resultat<Comptes> valider(const std::string& fenetre = "envois") { return mener(valider_plan(*app, fenetre)); }
  std::vector<envois::Tache> file() { return app->etat<envois::File>().copie().taches; }
  // Filters the requests received by service and by the start of their path, in the order
  // received. The default empty prefix matches each path.
  std::vector<RequeteVue> vues(Service s, const std::string& debut = {}) {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == s && v.chemin.starts_with(debut)) r.push_back(std::move(v));
    return r;
  }
  // Requests that validation itself makes, not the public key's.
  std::size_t requetes_de_validation() {
    return vues(Service::Site, "/api/projet").size() + vues(Service::Rest).size();
  }
  std::string chemin(const std::string& relatif) const { return (dossier / relatif).string(); }

  fs::path dossier;
  // The reference state that tests copy back into the application; no test modifies it.
  Plan initial;
  std::string empreinte_deja;
  // Folder name to prepared answer; names not listed here get a new folder.
  std::map<std::string, ReponseRest> reponses_dossier;
};

TEST_F(ValidationPlan, UnImportDeBoutEnBout) {
  const std::string nouveau_id = lot("Nouveau").id;
  // The same folder written two ways: made once all the same.
  app->etat<Importation>().avec([&](Importation& i) {
    for (auto& l : i.plan->lots)
      if (l.id == nouveau_id) l.fichiers[1].sous_dossier = "Mix//v2 ";
  });

  // Queued: nuage.wav, c.wav and d.wav. Already held: deja.wav. Created: Nouveau. Relache is
  // released, so its take e.wav enters none of the three counts.
  ASSERT_EQ(valider(), (Comptes{.mis = 3, .deja = 1, .crees = 1}));

  // The project made for Nina's song, with her name, is written into the plan.
  const auto projets = d->base().lire("projects");
  ASSERT_EQ(projets.size(), 2u);
  const auto& cree = projets[1];
  EXPECT_EQ(cree["title"], "Nouveau");
  EXPECT_EQ(cree["org_id"], ORG);
  EXPECT_EQ(cree["artiste_nom"], "Nina");
  const std::string projet = cree["id"];
  const auto nouveau = lot_courant("Nouveau");
  EXPECT_EQ(nouveau->projet, projet);
  EXPECT_EQ(nouveau->projet_titre, "Nouveau");
  EXPECT_FALSE(nouveau->a_creer);
  // A released batch is left untouched: no project is made for it.
  EXPECT_FALSE(lot_courant("Relache")->projet);
  // Folders "Mix" then "v2 " under it, once each.
  EXPECT_EQ(d->appels("creer_dossier_fichiers"),
            (std::vector<json>{{{"p_projet", projet}, {"p_nom", "Mix"}, {"p_parent", nullptr}},
                               {{"p_projet", projet}, {"p_nom", "v2 "}, {"p_parent", "dossier-Mix"}}}));
  // Only the sounds with a fingerprint are asked about, for one id.
  const auto versions = vues(Service::Rest, "/rest/v1/file_versions");
  // One question each for deja.wav, c.wav and d.wav. Chanson's batch comes first, so the first
  // question is about deja.wav.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].cible, "/rest/v1/file_versions?select=id&empreinte=eq." + empreinte_deja + "&limit=1");

  struct Attendu {
    std::string chemin, nom, projet, titre;
    bool empreinte;
    std::optional<std::string> dossier_id;
  };
  // In plan order. The sound placed directly in its project has no folder id; the two others carry
  // the id of the deepest folder, not that of "Mix".
  const std::vector<Attendu> attendus = {
      {chemin("Chanson/nuage.wav"), "nuage.wav", CHANSON, "Chanson", false, std::nullopt},
      {chemin("Nina/Nouveau/Mix/v2 /c.wav"), "c.wav", projet, "Nouveau", true, "dossier-v2 "},
      {chemin("Nina/Nouveau/Mix/v2 /d.wav"), "d.wav", projet, "Nouveau", true, "dossier-v2 "},
  };
  // Read back from disk, then compared with the queue in memory: validation has to save the queue,
  // not just extend it.
  const auto enregistrees = envois::lire_taches(json::parse(lire(donnees() / "envois.json")));
  ASSERT_TRUE(enregistrees);
  EXPECT_EQ(*enregistrees, file());
  ASSERT_EQ(enregistrees->size(), attendus.size());
  for (std::size_t i = 0; i < attendus.size(); ++i) {
    const auto& t = (*enregistrees)[i];
    const auto& a = attendus[i];
    EXPECT_EQ(t.chemin, a.chemin);
    EXPECT_EQ(t.nom, a.nom);
    EXPECT_EQ(t.projet, a.projet) << a.nom;
    EXPECT_EQ(t.projet_titre, a.titre) << a.nom;
    EXPECT_EQ(t.empreinte.has_value(), a.empreinte) << a.nom;
    EXPECT_EQ(t.dossier_id, a.dossier_id) << a.nom;
    EXPECT_EQ(t.etat, envois::EtatTache::attente) << a.nom;
  }
  const std::string journal = journal_appli();
  EXPECT_NE(journal.find("projet « Nouveau » créé"), std::string::npos) << journal;
  EXPECT_NE(journal.find("plan validé : 3 mis en file, 1 déjà chez VRIX, 1 projet(s) créé(s)"), std::string::npos);
  // The panel saw the project arrive in the plan.
  bool annonce = false;
  for (const auto& [nom, charge] : bureau->evenements_emis()) {
    if (nom != EVENEMENT_PLAN) continue;
    const auto emis = json::parse(charge);
    for (const auto& l : emis["lots"])
      if (l["id"] == nouveau_id && l["projet"] == projet) annonce = true;
  }
  EXPECT_TRUE(annonce);

  // The queue sends them, each once; the placeholder's content has come down meanwhile.
  nuage->effacer(dossier / "Chanson/nuage.wav");
  envois::Attentes503 attentes;
  // One turn more than there are tasks: the extra turn must find nothing left to send, which the
  // count of three deposits below confirms.
  for (int i = 0; i < 4; ++i) (void)mener(envois::tour(*app, attentes));
  for (const auto& t : file()) EXPECT_EQ(t.etat, envois::EtatTache::fait) << t.nom << " " << t.message.value_or("");
  EXPECT_EQ(vues(Service::Site, "/api/depot/").size(), 3u);

  // The plan as it was read, validated again: the project is found, nothing goes twice.
  app->etat<Importation>().avec([&](Importation& i) { i.plan = initial; });
  // The restored plan knows nothing of the project made earlier and still marks Nouveau as to be
  // created. The site is thus asked again and answers with the existing project, which is why
  // crees stays at 0.
  ajuster_plan(*app, {.lot = nouveau_id, .retenu = true});
  const auto encore = valider();
  ASSERT_TRUE(encore) << encore.error();
  EXPECT_EQ(encore->mis, 0u);
  EXPECT_EQ(encore->crees, 0u);
  EXPECT_EQ(file().size(), 3u);
  EXPECT_EQ(d->base().lire("projects").size(), 2u);
  EXPECT_NE(journal_appli().find("projet « Nouveau » retrouvé"), std::string::npos);
  EXPECT_EQ(lot_courant("Nouveau")->projet, projet);
}

// Each refusal must come before validation's first request, so that a refused call makes no
// project, no folder and no task.
TEST_F(ValidationPlan, RefusAvantToutEnvoi) {
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
    std::string fenetre;
    std::string message;
  };
  // A session with 30 s left is refused like a missing one, while the 3600 s given at the top of
  // each round is enough. The last case's two prepared answers are not withdrawn by the loop, so a
  // case added after it would still meet them.
  const std::vector<Cas> cas = {
      {"depuis la page du site", [] {}, "principale", "Cette action n'est pas offerte à la page du site."},
      {"sans plan", [&] { app->etat<Importation>().avec([](Importation& i) { i.plan.reset(); }); }, "envois",
       "Aucun plan à valider."},
      {"un plan sans lot",
       [&] { app->etat<Importation>().avec([](Importation& i) { i.plan = Plan(); }); }, "envois",
       "Aucun dossier retenu."},
      {"tous les lots relâchés",
       [&] {
         app->etat<Importation>().avec([](Importation& i) {
           for (auto& l : i.plan->lots) l.retenu = false;
         });
       },
       "envois", "Aucun dossier retenu."},
      {"sans session", [&] { deconnecter(); }, "envois", "Connecte-toi dans la fenêtre VRIX."},
      {"une session qui finit dans 30 s", [&] { connecter(30); }, "envois", "Connecte-toi dans la fenêtre VRIX."},
      {"sans clé publique",
       [&] {
         d->reponse_site("/api/config-bureau", 500, "text/html", "<h1>500</h1>");
         d->reponse_site("/login", 500, "text/html", "<h1>500</h1>");
       },
       "envois",
       "VRIX n'a pas pu obtenir la configuration publique du site. Vérifie ta connexion, puis réessaie."},
  };
  for (const auto& c : cas) {
    app->etat<Importation>().avec([&](Importation& i) { i.plan = initial; });
    ajuster_plan(*app, {.lot = lot("Nouveau").id, .retenu = true});
    connecter(3600);
    c.preparer();
    // Emptied after the preparation, so that what remains afterwards was sent by the validation
    // alone.
    d->vider_journal();
    EXPECT_EQ(valider(c.fenetre), Resultat<Comptes>(std::unexpected(c.message))) << c.nom;
    // Only the public key's own requests, when it is asked for.
    const bool cle = c.message.starts_with("VRIX n'a pas pu obtenir");
    EXPECT_EQ(d->journal().empty(), !cle) << c.nom;
    EXPECT_EQ(requetes_de_validation(), 0u) << c.nom;
    EXPECT_TRUE(file().empty()) << c.nom;
    EXPECT_EQ(journal_appli().find("plan validé"), std::string::npos) << c.nom;
  }
}

// The request carries the artist only when it holds something other than blanks. The title that
// the site returns wins over the one asked for, in the plan as well as in the queued tasks.
TEST_F(ValidationPlan, LeProjetDemandeEtLeTitreRendu) {
  struct Cas {
    std::optional<std::string> artiste;
    std::optional<std::string> titre_rendu;  // what the site names the project, when it does
    json demande;
    std::string titre;
  };
  const std::vector<Cas> cas = {
      {"Nina", std::nullopt, {{"titre", "Nouveau"}, {"artisteNom", "Nina"}}, "Nouveau"},
      {" \t", std::nullopt, {{"titre", "Nouveau"}}, "Nouveau"},
      {std::nullopt, "Nouveau (Nina)", {{"titre", "Nouveau"}}, "Nouveau (Nina)"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.demande.dump());
    // Removes the title rewriting a previous case may have installed.
    d->vider_pannes();
    if (c.titre_rendu) {
      Panne p;
      p.service = Service::Site;
      p.chemin = "/api/projet";
      p.reecrire = [t = *c.titre_rendu](json reponse) {
        reponse["titre"] = t;
        return reponse;
      };
      d->ajouter_panne(p);
    }
    Plan plan = initial;
    for (auto& l : plan.lots) {
      l.retenu = l.titre == "Nouveau";
      l.artiste = c.artiste;
    }
    app->etat<Importation>().avec([&](Importation& i) { i.plan = plan; });
    // Tasks left by the previous round would keep their paths held, so the same sounds would not
    // be queued again and the title check below would read old tasks.
    app->etat<envois::File>().avec([](envois::File& f) { f.taches.clear(); });
    d->vider_journal();
    ASSERT_TRUE(valider());
    const auto demandes = vues(Service::Site, "/api/projet");
    ASSERT_EQ(demandes.size(), 1u);
    EXPECT_EQ(json::parse(demandes[0].corps), c.demande);
    EXPECT_EQ(lot_courant("Nouveau")->projet_titre, c.titre);
    for (const auto& t : file()) EXPECT_EQ(t.projet_titre, c.titre) << t.nom;
  }
}

// The kept batch has a project id but no project title, and is not to be created. It is skipped:
// the call succeeds with zero counts, unlike a plan with no kept batch, which is an error.
TEST_F(ValidationPlan, UnLotSansTitreDeProjetEstPasseSansBruit) {
  app->etat<Importation>().avec([&](Importation& i) {
    for (auto& l : i.plan->lots) {
      l.retenu = l.titre == "Relache";
      l.projet = "un-projet";
      l.projet_titre.reset();
      l.a_creer = false;
    }
  });
  EXPECT_EQ(valider(), (Comptes{}));
  EXPECT_EQ(requetes_de_validation(), 0u);
  EXPECT_TRUE(file().empty());
}

// Tasks reach the queue only once the whole plan has gone through. In the folder cases Nouveau's
// own folders succeed before "Prises" fails for Relache, yet none of Nouveau's sounds is queued.
TEST_F(ValidationPlan, UnEchecLaisseLaFileCommeElleEtait) {
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
    std::string message;
    bool projets_dans_le_plan;  // Nouveau's and Relache's projects were made before the failure
  };
  const std::string dossier_rate = "Le dossier « Prises » n'a pas pu être créé.";
  // The flag separates two stages. Projects are obtained for the kept batches before folders are
  // made, so a failing folder leaves both new projects in the plan, while a failing project
  // request leaves neither. For a refused project, a text "error" is shown as it is, an "error" of
  // another type gives the general message, and an HTML page counts as the base being out of
  // reach.
  const std::vector<Cas> cas = {
      {"un dossier sans identifiant", [&] { reponses_dossier["Prises"] = {200, "{}", {}}; }, dossier_rate, true},
      {"un dossier refusé par la base",
       [&] {
         reponses_dossier["Prises"] = {500, R"({"code":"P0001","message":"refus","details":null,"hint":null})", {}};
       },
       dossier_rate, true},
      {"un projet refusé avec sa raison",
       [&] { d->reponse_site("/api/projet", 500, "application/json", R"({"error":"quota atteint"})"); },
       "quota atteint", false},
      {"un projet refusé sans raison lisible",
       [&] { d->reponse_site("/api/projet", 403, "application/json", R"({"error":{"code":1}})"); },
       "Le site a refusé la création du projet.", false},
      {"une page d'erreur",
       [&] { d->reponse_site("/api/projet", 500, "text/html", "<html><title>Erreur</title></html>"); },
       "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.", false},
      {"un projet sans identifiant",
       [&] { d->reponse_site("/api/projet", 200, "application/json", R"({"titre":"Nouveau","existant":false})"); },
       "Le site n'a pas rendu d'identifiant de projet.", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    app->etat<Importation>().avec([&](Importation& i) { i.plan = initial; });
    for (const auto* titre : {"Nouveau", "Relache"}) ajuster_plan(*app, {.lot = lot(titre).id, .retenu = true});
    // An unrelated waiting task: comparing the queue with exactly this one shows that the failure
    // neither added nor removed anything.
    envois::Tache tenue{.id = "t-0", .chemin = "/ailleurs/x.wav", .nom = "x.wav", .etat = envois::EtatTache::attente};
    app->etat<envois::File>().avec([&](envois::File& f) { f.taches = {tenue}; });
    reponses_dossier.clear();
    // Puts the site's normal answer back before the case prepares its own; otherwise one case's
    // refusal would spill into the next.
    d->oublier_reponse_site("/api/projet");
    c.preparer();
    EXPECT_EQ(valider(), Resultat<Comptes>(std::unexpected(c.message)));
    EXPECT_EQ(file(), std::vector<envois::Tache>{tenue});
    EXPECT_TRUE(lot_courant("Chanson")->projet);
    EXPECT_EQ(lot_courant("Nouveau")->projet.has_value(), c.projets_dans_le_plan);
    EXPECT_EQ(lot_courant("Relache")->projet.has_value(), c.projets_dans_le_plan);
    EXPECT_EQ(journal_appli().find(c.message), std::string::npos) << "un échec ne se journalise pas";
  }
  d->oublier_reponse_site("/api/projet");
}

// A cut connection differs from an error answer: besides returning a message, it marks the network
// as lost and logs it.
TEST_F(ValidationPlan, UneConnexionCoupeeMarqueLeReseauPerdu) {
  Panne p;
  p.service = Service::Site;
  p.chemin = "/api/projet";
  p.couper_requete_apres = 0;
  d->ajouter_panne(p);
  EXPECT_EQ(valider(), Resultat<Comptes>(std::unexpected(std::string("Le site n'a pas répondu."))));
  EXPECT_FALSE(reseau::en_ligne(*app));
  EXPECT_NE(journal_appli().find("réseau : "), std::string::npos);
  EXPECT_TRUE(file().empty());
}

// The question about held sounds is a saving, not a condition. When its answer cannot be read the
// sound is treated as new, so deja.wav joins the three others and four tasks are queued.
TEST_F(ValidationPlan, UneVersionIllisibleNEmpechePasLEnvoi) {
  struct Cas {
    std::string nom;
    Panne panne;
  };
  auto panne = [](int statut, Panne::Corps corps, std::optional<std::string> donne) {
    Panne p;
    p.service = Service::Rest;
    p.chemin = "/rest/v1/file_versions";
    p.statuts = {statut};
    p.corps = corps;
    p.titre_html = "Erreur";
    p.corps_donne = std::move(donne);
    p.fois = -1;
    return p;
  };
  // The last case answers 200 with the right id, but in a bare object instead of an array of rows:
  // that does not count as a match.
  const std::vector<Cas> cas = {
      {"une erreur 500", panne(500, Panne::Corps::Normal, std::nullopt)},
      {"une page HTML", panne(502, Panne::Corps::Html, std::nullopt)},
      {"un objet", panne(200, Panne::Corps::Normal, R"({"id":"v-deja"})")},
  };
  for (const auto& c : cas) {
    // Without this, the four sounds queued by the previous case would still be held and mis would
    // fall to 0.
    app->etat<envois::File>().avec([](envois::File& f) { f.taches.clear(); });
    d->vider_pannes();
    d->ajouter_panne(c.panne);
    const auto r = valider();
    ASSERT_TRUE(r) << c.nom << " : " << r.error();
    EXPECT_EQ(r->deja, 0u) << c.nom;
    EXPECT_EQ(r->mis, 4u) << c.nom;
    const auto taches = file();
    EXPECT_TRUE(std::ranges::any_of(taches, [&](const envois::Tache& t) { return t.nom == "deja.wav"; })) << c.nom;
  }
}

TEST_F(ValidationPlan, LaFileNeReprendPasCeQuElleTient) {
  const std::string c_wav = chemin("Nina/Nouveau/Mix/v2 /c.wav");
  for (const auto etat : {envois::EtatTache::attente, envois::EtatTache::encours, envois::EtatTache::fait,
                          envois::EtatTache::echec}) {
    const std::string nom(envois::nom_etat(etat));
    envois::Tache tenue{.id = "t-0", .chemin = c_wav, .nom = "c.wav", .etat = etat};
    app->etat<envois::File>().avec([&](envois::File& f) { f.taches = {tenue}; });
    app->etat<Importation>().avec([&](Importation& i) { i.plan = initial; });
    ajuster_plan(*app, {.lot = lot("Nouveau").id, .retenu = true});
    const auto r = valider();
    ASSERT_TRUE(r) << nom << " : " << r.error();
    const bool repris = etat == envois::EtatTache::echec;
    EXPECT_EQ(r->mis, repris ? 3u : 2u) << nom;
    EXPECT_EQ(r->deja, 1u) << nom;
    const auto taches = file();
    // After a failure the path appears twice: the new task is added behind the failed one, which
    // stays first and unchanged.
    EXPECT_EQ(std::ranges::count(taches, c_wav, &envois::Tache::chemin), repris ? 2 : 1) << nom;
    EXPECT_EQ(taches.front(), tenue) << nom;
  }
}

}  // namespace
}  // namespace vrix::importation
