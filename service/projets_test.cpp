/*
 * Checks the project rows, search, creation and listing against a double of the service that
 * records the requests it receives. Most cases seed its tables or plan a failure, clear the
 * request log, run one operation to its end, then compare both the result and the exact request
 * targets. The log has to be cleared after the access or key has been obtained, or those earlier
 * requests would be counted as well. User-facing sentences are compared as literal text, so
 * changing their wording means changing it here too.
 */
#include "service/projets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/acces.hpp"
#include "service/config.hpp"
#include "service/dossier.hpp"
#include "service/reseau.hpp"
#include "tests/session_double.hpp"
#include "tests/uuid_essai.hpp"

namespace vrix {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using nlohmann::json;

const std::string ORG = "0a000000-0000-4000-8000-000000000001";

using essai::uuid_numero;

// A full row is read field by field; the thin one has a null title, a number as organisation name
// and a number in place of the file list, and each of them must give its default.
TEST(LireProjet, ChampsEtValeursParDefaut) {
  const auto complet = activite::lire_projet(json{{"id", "p1"},
                                                  {"title", "Titre"},
                                                  {"organizations", {{"name", "Studio"}}},
                                                  {"org_id", "o1"},
                                                  {"created_at", "2026-01-02"},
                                                  {"slug", "titre"},
                                                  {"files", {{{"id", "f1"}}, {{"id", "f2"}}}}});
  EXPECT_EQ(complet, (activite::ProjetTrouve{"p1", "Titre", "Studio", "o1", "2026-01-02", "titre", 2}));
  const auto maigre =
      activite::lire_projet(json{{"id", "p2"}, {"title", nullptr}, {"organizations", {{"name", 3}}}, {"files", 7}});
  EXPECT_EQ(maigre, (activite::ProjetTrouve{"p2", "Sans titre", "Activité", "", "", std::nullopt, 0}));
  // The id may be absent or a number, and the row may be a bare string or null: none of these may
  // throw, they just give no project.
  for (const auto& sans_id : {json{{"title", "x"}}, json{{"id", 4}}, json("p"), json()}) {
    EXPECT_FALSE(activite::lire_projet(sans_id)) << sans_id.dump();
  }
}

// Brackets, commas, dots, asterisks and backslashes go, while hyphens and plus signs stay. A text
// made only of removed characters becomes empty, which the search test below relies on.
TEST(NettoyerRecherche, RetireCeQueLeFiltreLirait) {
  EXPECT_EQ(dossier::nettoyer_recherche("(Démo), v2."), "Démo v2");
  EXPECT_EQ(dossier::nettoyer_recherche(R"(a*b\c-d+e)"), "abc-d+e");
  EXPECT_EQ(dossier::nettoyer_recherche("(*),."), "");
}

class ProjetsDouble : public essai::SessionDouble {
 protected:
  // Projects 0…n-1, the most recently updated first as the list reads them.
  void semer(std::size_t n) {
    json lignes = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      // The number is n - i, so project 0 has the latest date. Padding to six digits makes text
      // order equal numeric order: with n = 3 the dates end in 000003, 000002 and 000001. The
      // buffer has room for even the longest size_t, 20 digits.
      char date[48];
      std::snprintf(date, sizeof date, "2026-01-01T00:00:%06zuZ", n - i);
      lignes.push_back({{"id", uuid_numero(i)}, {"title", "Projet " + std::to_string(i)}, {"org_id", ORG},
                        {"updated_at", date}, {"deleted_at", nullptr}});
    }
    d->base().remplacer("projects", lignes);
  }

  // Selects on the bare path but returns the full target, query string included, in the order the
  // requests came in.
  std::vector<std::string> cibles(std::string_view chemin) const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) {
      if (v.chemin == chemin) r.push_back(v.cible);
    }
    return r;
  }

  dossier::AccesDossiers acces_dossiers() {
    auto a = attendre(dossier::acces(*app, "Tes dossiers s'afficheront"));
    EXPECT_TRUE(a) << a.error();
    return *a;
  }
  miroir::Acces acces_miroir() {
    auto a = attendre(miroir::acces(*app));
    EXPECT_TRUE(a) << a.error();
    return *a;
  }
};

// Three searches on the same two projects: without a filter, with organisation, title and files,
// and with a title that cleans to nothing.
TEST_F(ProjetsDouble, RechercheDeProjets) {
  d->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Studio Nord"}}}));
  d->base().remplacer("projects", json::array({
                                      {{"id", uuid_numero(1)}, {"title", "Ma Démo v2 finale"}, {"org_id", ORG},
                                       {"slug", "demo"}, {"updated_at", "2026-02-01"}, {"deleted_at", nullptr}},
                                      {{"id", uuid_numero(2)}, {"title", "Autre"}, {"org_id", ORG},
                                       {"updated_at", "2026-01-01"}, {"deleted_at", nullptr}},
                                  }));
  d->base().remplacer("files", json::array({{{"id", uuid_numero(10)}, {"project_id", uuid_numero(1)}, {"deleted_at", nullptr}}}));
  auto a = acces_dossiers();
  const std::string select =
      "select=id%2Cslug%2Corg_id%2Ctitle%2Ccreated_at%2Cupdated_at%2Corganizations%21projects_org_id_fkey%28name%29";

  // Getting the access may have sent requests of its own; they must not count in the comparisons
  // below.
  d->vider_journal();
  auto tous = attendre(dossier::chercher_projets(*app, a, {}));
  ASSERT_TRUE(tous) << tous.error();
  ASSERT_EQ(tous->size(), 2u);
  EXPECT_EQ((*tous)[0].activite, "Studio Nord");
  EXPECT_EQ(cibles("/rest/v1/projects"),
            std::vector<std::string>{"/rest/v1/projects?" + select +
                                     "&deleted_at=is.null&order=updated_at.desc&limit=1000"});

  d->vider_journal();
  // The query " (Démo), v2. " is cleaned to "Démo v2" and sent as D%C3%A9mo+v2 between wildcards,
  // so it finds "Ma Démo v2 finale" but not "Autre". Asking for files adds them to the selected
  // columns, which is what makes the count 1.
  auto trouves =
      attendre(dossier::chercher_projets(*app, a, {.org = ORG, .q = " (Démo), v2. ", .avec_fichiers = true}));
  ASSERT_TRUE(trouves) << trouves.error();
  ASSERT_EQ(trouves->size(), 1u);
  EXPECT_EQ((*trouves)[0].titre, "Ma Démo v2 finale");
  EXPECT_EQ((*trouves)[0].fichiers, 1u);
  EXPECT_EQ(cibles("/rest/v1/projects"),
            std::vector<std::string>{"/rest/v1/projects?org_id=eq." + ORG +
                                     "&title=ilike.*D%C3%A9mo+v2*&files.deleted_at=is.null&" + select +
                                     "%2Cfiles%21files_project_id_fkey%28id%29&deleted_at=is.null&order=updated_at."
                                     "desc&limit=1000"});

  d->vider_journal();
  // "(*)" cleans to an empty text: the filter is still sent, as two wildcards side by side, and
  // both projects match.
  auto vide = attendre(dossier::chercher_projets(*app, a, {.q = "(*)"}));
  ASSERT_TRUE(vide) << vide.error();
  EXPECT_EQ(vide->size(), 2u);
  ASSERT_EQ(cibles("/rest/v1/projects").size(), 1u);
  EXPECT_NE(cibles("/rest/v1/projects")[0].find("title=ilike.**&"), std::string::npos);
}

// A conflict on creating a folder is tried again once and no more; a success without an id is an
// error straight away.
TEST_F(ProjetsDouble, CreationDeDossierDeFichiers) {
  auto a = acces_miroir();
  int appels = 0;
  // Installs a scripted procedure and resets the call counter. The replies are captured by copy
  // because the handler is called after this lambda has returned.
  auto repondre = [&](std::vector<ReponseRest> reponses) {
    appels = 0;
    d->procedure("creer_dossier_fichiers", {"p_projet", "p_nom", "p_parent"},
                 [&appels, reponses](const AppelProcedure&) {
                   // The index stops at the last reply, which then repeats: with a single reply,
                   // call 0 and call 1 both get it.
                   return reponses[std::min<std::size_t>(static_cast<std::size_t>(appels++), reponses.size() - 1)];
                 });
  };
  // 23505 is the PostgreSQL code for a unique constraint violation.
  const ReponseRest doublon{409, R"({"code":"23505","message":"duplicate key"})", {}};

  // The first call meets the conflict and the second succeeds, hence two calls and the id of the
  // second reply.
  repondre({doublon, {200, R"([{"id":"d1"}])", {}}});
  EXPECT_EQ(attendre(miroir::creer_dossier_fichiers(*app, a, uuid_numero(1), "Stems", std::nullopt)), "d1");
  EXPECT_EQ(appels, 2);
  EXPECT_EQ(d->appels("creer_dossier_fichiers").back(),
            (json{{"p_projet", uuid_numero(1)}, {"p_nom", "Stems"}, {"p_parent", nullptr}}));

  // The conflict now comes back each time: the count must stop at 2 and the error must carry the
  // status.
  repondre({doublon});
  auto deux = attendre(miroir::creer_dossier_fichiers(*app, a, uuid_numero(1), "Stems", "d0"));
  ASSERT_FALSE(deux);
  EXPECT_TRUE(deux.error().starts_with("creer_dossier_fichiers refusé (409 Conflict) : ")) << deux.error();
  EXPECT_EQ(appels, 2);

  // A 200 reply without an "id" is not tried again, so the count stays at 1.
  repondre({{200, R"({"autre":1})", {}}});
  EXPECT_EQ(attendre(miroir::creer_dossier_fichiers(*app, a, uuid_numero(1), "Stems", std::nullopt)).error(),
            "pas d'identifiant de dossier");
  EXPECT_EQ(appels, 1);
}

// Project creation goes through the site rather than the REST service, so the request carries the
// session token and no apikey header.
TEST_F(ProjetsDouble, CreationDeProjetSurLeSite) {
  auto s = session::lire(*app);
  ASSERT_TRUE(s);
  auto cree = attendre(miroir::creer_projet(*app, *s, "Nouveau", ORG));
  ASSERT_TRUE(cree) << cree.error();
  EXPECT_EQ(d->base().lire("projects")[0]["id"], *cree);
  const auto vue = d->journal().back();
  EXPECT_EQ(vue.chemin, "/api/projet");
  EXPECT_EQ(vue.entetes.at("authorization"), "Bearer " + s->jeton);
  EXPECT_FALSE(vue.entetes.contains("apikey"));

  // The same title in the same organisation is refused with a sentence telling the user how to go
  // on.
  auto existant = attendre(miroir::creer_projet(*app, *s, "Nouveau", ORG));
  ASSERT_FALSE(existant);
  EXPECT_EQ(existant.error(),
            "« Nouveau » existe déjà sur VRIX : relie ce dossier au projet, ou renomme-le pour en faire un autre.");

  // The HTML body cannot be read as JSON, so the message ends in "null" while the status is still
  // shown.
  Panne html;
  html.service = Service::Site;
  html.chemin = "/api/projet";
  html.statuts = {500};
  html.corps = Panne::Corps::Html;
  d->ajouter_panne(html);
  EXPECT_EQ(attendre(miroir::creer_projet(*app, *s, "T", ORG)).error(),
            "création du projet « T » refusée (500 Internal Server Error) : null");

  // With the reply cut off there is no status to report: the error must say that the site did not
  // answer, not that it refused.
  Panne coupee;
  coupee.service = Service::Site;
  coupee.chemin = "/api/projet";
  coupee.couper_reponse_apres = 0;
  d->ajouter_panne(coupee);
  auto sans_reponse = attendre(miroir::creer_projet(*app, *s, "T", ORG));
  ASSERT_FALSE(sans_reponse);
  EXPECT_TRUE(sans_reponse.error().starts_with("Le site n'a pas répondu : ")) << sans_reponse.error();
}

std::vector<std::string> decalages(const std::vector<std::string>& cibles) {
  std::vector<std::string> r;
  // Skips the 7 characters of "offset=" and takes all the rest, so the offset has to be the last
  // query parameter, as lire_projets sends it.
  for (const auto& c : cibles) r.push_back(c.substr(c.find("offset=") + 7));
  return r;
}

TEST_F(ProjetsDouble, ListeDesProjetsParPages) {
  // Exactly one full page: the listing cannot know it is the last, so it must ask again at offset
  // 1000 and accept an empty page.
  semer(1000);
  d->vider_journal();
  auto mille = attendre(main::lister_projets(*app));
  ASSERT_TRUE(mille) << mille.error();
  EXPECT_EQ(mille->size(), 1000u);
  EXPECT_EQ(decalages(cibles("/rest/v1/projects")), (std::vector<std::string>{"0", "1000"}));
  EXPECT_EQ(cibles("/rest/v1/projects")[0],
            "/rest/v1/projects?select=id%2Ctitle%2Cproject_folders%21projects_folder_id_fkey%28name%29"
            "&deleted_at=is.null&order=updated_at.desc%2Cid&limit=1000&offset=0");

  // Two full pages and one of 500 rows, which is short and ends the listing without a fourth
  // request.
  semer(2500);
  d->base().remplacer("project_folders", json::array({{{"id", "f1"}, {"org_id", ORG}, {"name", "Albums"}}}));
  d->base().en_une_fois([](essai::double_service::BaseRest::Tables& t) {
    t.modifier("projects", [](json& l) {
      // Project 0 loses its title and project 1 is filed in a folder, so that one listing covers
      // the default title, a folder name and an absent folder.
      if (l["id"] == uuid_numero(0)) l["title"] = nullptr;
      if (l["id"] == uuid_numero(1)) l["folder_id"] = "f1";
      return false;
    });
  });
  d->vider_journal();
  auto tous = attendre(main::lister_projets(*app));
  ASSERT_TRUE(tous) << tous.error();
  ASSERT_EQ(tous->size(), 2500u);
  EXPECT_EQ(decalages(cibles("/rest/v1/projects")), (std::vector<std::string>{"0", "1000", "2000"}));
  // The step of 499 samples rows 0, 499, 998, 1497, 1996 and 2495, which touches all three pages
  // and would reveal a page out of order or repeated.
  for (std::size_t i = 0; i < 2500; i += 499) EXPECT_EQ((*tous)[i].id, uuid_numero(i));
  EXPECT_EQ(main::en_json((*tous)[0]).dump(), R"({"id":")" + uuid_numero(0) + R"(","titre":"Sans titre","dossier":null})");
  EXPECT_EQ((*tous)[1].dossier, "Albums");
  EXPECT_EQ((*tous)[2].dossier, std::nullopt);
}

// A 401 on the list must drop the stored key, fetch it again from the site and repeat the same
// page.
TEST_F(ProjetsDouble, ListeApres401CleRetrouvee) {
  semer(3);
  ASSERT_TRUE(attendre(config::cle_publique(*app, d->reference())));
  const fs::path fichier = donnees() / "config.json";
  // Spoils the stored copy after the key was obtained, so the last check of this part proves that
  // the file was written anew.
  ecrire(fichier, "vieux");
  Panne refus;
  refus.service = Service::Rest;
  refus.chemin = "/rest/v1/projects";
  refus.statuts = {401};
  d->ajouter_panne(refus);
  d->vider_journal();
  auto liste = attendre(main::lister_projets(*app));
  ASSERT_TRUE(liste) << liste.error();
  EXPECT_EQ(liste->size(), 3u);
  // One refused request and its repeat; the key itself is asked for once.
  EXPECT_EQ(cibles("/rest/v1/projects").size(), 2u);
  EXPECT_EQ(cibles("/api/config-bureau").size(), 1u);
  EXPECT_EQ(config::lire_gardee(lire(fichier))->cle, d->cle_anon());

  // The repeat is refused as well: the listing must give up with an error instead of renewing the
  // key again.
  refus.statuts = {401, 401};
  d->ajouter_panne(refus);
  auto echec = attendre(main::lister_projets(*app));
  ASSERT_FALSE(echec);
  EXPECT_EQ(echec.error(), "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie.");
}

TEST_F(ProjetsDouble, SansReseauNiSession) {
  reseau::perdu(*app);
  d->vider_journal();
  EXPECT_EQ(attendre(main::lister_projets(*app)).error(), "Pas de réseau. Tes projets s'afficheront au retour.");
  // The network check comes first, so nothing at all may have been sent.
  EXPECT_TRUE(d->journal().empty());
  reseau::revenu(*app);
  // Back online but signed out, the listing gets past the first check and must stop at the
  // session.
  deconnecter();
  EXPECT_EQ(attendre(main::lister_projets(*app)).error(), "Connecte-toi dans la fenêtre VRIX pour voir tes projets.");
}

// The cause must be found in the log and must not show in the sentence given to the user.
TEST_F(ProjetsDouble, RefusDuLancementALOuverture) {
  EXPECT_EQ(main::noter_refus_demarrage(*app, "service absent"), "Le Mac n'a pas accepté le changement.");
  EXPECT_NE(journal_appli().find("lancement à l'ouverture de session refusé : service absent"), std::string::npos);
}

}  // namespace
}  // namespace vrix
