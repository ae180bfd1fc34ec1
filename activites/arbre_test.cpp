/*
 * Runs the tree and the project state against a simulated site, real files and a clock that the
 * tests move by hand. A test fills the site's tables and the activity's folder, waits for the
 * coroutine, then checks the entries, the requests in the service's journal, the registry and the
 * tags. The journal also serves to tell a computed state from a kept one: a computation reads the
 * `files` table, a kept state does not. The second fixture builds on the first and adds that
 * count.
 */
#include "activites/arbre.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/plist.hpp"
#include "envois/empreinte.hpp"
#include "service/dossier.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/uuid_essai.hpp"

namespace vrix::activite {
namespace {

using essai::double_service::Panne;
using essai::double_service::Service;
using nlohmann::json;

// The user belongs to both activities, but only this one is given a folder on the disk.
const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string ORG_SANS_DOSSIER = "0a000000-0000-4000-8000-000000000002";

using essai::uuid_numero;

// `recent` orders the search: the higher, the more recently updated.
json projet(std::size_t i, std::string titre, std::size_t recent, const std::string& org = ORG) {
  char quand[32];
  // 50 gives 00:00:50 and 75 gives 00:01:15. The value wraps at 3600, so the tests stay below that
  // to keep the order.
  std::snprintf(quand, sizeof quand, "2026-01-01T00:%02zu:%02zu", recent / 60 % 60, recent % 60);
  char cree[32];
  // The month follows the id: 1 gives 2025-02-01, 12 gives 2025-01-01.
  std::snprintf(cree, sizeof cree, "2025-%02zu-01", i % 12 + 1);
  return {{"id", uuid_numero(i)},          {"title", std::move(titre)}, {"slug", "slug-" + std::to_string(i)},
          {"org_id", org},          {"created_at", cree},        {"updated_at", std::string(quand)},
          {"deleted_at", nullptr}};
}

class ArbreDUneActivite : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // Ties and files left by the previous test would otherwise be taken for known ones.
    registre::repartir_de_zero();
    son = racine / "Son";
    fs::create_directories(donnees());
    // The second activity is left out on purpose, which gives the tests one without a folder.
    ecrire(donnees() / "activites.json", json{{ORG, son.string()}}.dump());
    // Sud has no kind, which covers the empty `genre` in the reply.
    d->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Nord"}, {"kind", "group"}},
                                                      {{"id", ORG_SANS_DOSSIER}, {"name", "Sud"}}}));
    d->base().remplacer("organization_members",
                        json::array({{{"id", "m1"}, {"org_id", ORG}, {"user_id", essai::ANA.id}, {"role", "owner"},
                                      {"status", "active"}},
                                     {{"id", "m2"}, {"org_id", ORG_SANS_DOSSIER}, {"user_id", essai::ANA.id},
                                      {"role", "member"}, {"status", "active"}}}));
    // The set is looked up at each call, so a test may fill it after SetUp. It starts empty, and
    // then no content counts as already sent.
    installer_deja_envoye(*app, [this](const std::string& e) { return envoyes.contains(e); });
  }

  void TearDown() override {
    // The registry is reset while the application is still there, before the base class takes the
    // session down.
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  // The same function the tree uses, so a site file given this value matches the local one by
  // content, whatever its name. A failure throws here instead of giving a wrong expectation later.
  std::string empreinte_de(const fs::path& chemin) {
    return importation::empreinte(*app, chemin, fs::file_size(chemin)).value();
  }

  // Writes a file and its one version, numbered 1 like `current_version`, so the tree finds the
  // content and size belonging to the current version.
  void fichier_du_site(const std::string& id, const std::string& projet, const std::string& nom,
                       std::optional<std::string> empreinte, std::uint64_t taille,
                       std::optional<std::string> dossier = std::nullopt) {
    d->base().ajouter("files", json::array({{{"id", id},
                                             {"project_id", projet},
                                             {"name", nom},
                                             {"folder_id", dossier ? json(*dossier) : json(nullptr)},
                                             {"current_version", 1},
                                             {"deleted_at", nullptr}}}));
    d->base().ajouter("file_versions",
                      json::array({{{"id", "v-" + id},
                                    {"file_id", id},
                                    {"version_no", 1},
                                    {"empreinte", empreinte ? json(*empreinte) : json(nullptr)},
                                    {"size_bytes", taille}}}));
  }

  std::vector<std::string> cibles(std::string_view table = "") const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) {
      // A prefix test: "files" leaves out `file_folders`, "projects?id=eq." keeps only the
      // searches for one project, and the empty default keeps every table. The order of the
      // requests is preserved.
      if (v.cible.starts_with("/rest/v1/" + std::string(table))) r.push_back(v.cible);
    }
    return r;
  }

  static std::vector<std::string> etiquettes_de(const fs::path& chemin) {
    const auto brut = etiquettes::lire(chemin);
    if (!brut || !*brut) return {};
    // A tag that cannot be decoded gives a word no test expects, so it is not mistaken for a file
    // without tags.
    return plist::lire_textes(**brut).value_or(std::vector<std::string>{"illisible"});
  }

  Resultat<ArbreActivite> calculer(const std::string& org, std::optional<std::string> recherche = std::nullopt,
                                   std::optional<std::string> p = std::nullopt) {
    return attendre(arbre(*app, org, std::move(recherche), std::move(p)));
  }

  fs::path son;
  std::set<std::string> envoyes;
};

// (titre, id, present, chemin) of each entry, in the reply's order.
using Resume = std::tuple<std::string, std::optional<std::string>, bool, std::optional<std::string>>;
// One comparison of the whole list checks the order and the absence of extra entries at once.
std::vector<Resume> resumer(const ArbreActivite& a) {
  std::vector<Resume> r;
  for (const auto& p : a.projets) r.emplace_back(p.titre, p.id, p.present, p.chemin);
  return r;
}

const ProjetArbre& entree(const ArbreActivite& a, std::string_view titre) {
  const auto it = std::ranges::find(a.projets, titre, &ProjetArbre::titre);
  // Throws so that a missing entry ends the test with its title. When two entries share a title,
  // as the two X do, the first one is returned.
  if (it == a.projets.end()) throw std::runtime_error("pas d'entrée " + std::string(titre));
  return *it;
}

// One folder for each way of being tied: Alpha by its name, Renomme through the registry, Fantome
// to a project the search does not return, Inconnu to nothing. Loin is on the site only, and
// project 6 belongs to the other activity.
TEST_F(ArbreDUneActivite, DossiersLocauxEtProjetsDuSite) {
  d->base().remplacer("projects", json::array({projet(1, "Alpha", 50), projet(2, "Beta", 40), projet(3, "X", 30),
                                               projet(4, "X", 20), projet(5, "Loin", 10),
                                               projet(6, "Sud seul", 5, ORG_SANS_DOSSIER)}));
  ecrire(son / "Alpha/a.wav", "contenu a");
  ecrire(son / "Alpha/b.wav", "contenu b");
  ecrire(son / "Inconnu/c.wav", "contenu c");
  ecrire(son / "Renomme/d.wav", "contenu d");
  ecrire(son / "Fantome/e.wav", "contenu e");
  // Left empty, so it yields no folder entry of its own; it shows up only as the place of the
  // second project called X.
  fs::create_directories(son / "X (2)");
  d->base().remplacer("file_folders", json::array({{{"id", "st"}, {"project_id", uuid_numero(1)}, {"parent_id", nullptr},
                                                   {"name", "Stems"}}}));
  // a.wav is on the site under another name; site.wav is only there.
  fichier_du_site("f1", uuid_numero(1), "autre nom.wav", empreinte_de(son / "Alpha/a.wav"), 9);
  // No local file has this content, so it is one to receive. Its folder `st` must come out as the
  // name Stems.
  fichier_du_site("f2", uuid_numero(1), "site.wav", "zz", 4, "st");
  // Beta's files come in two pages.
  for (int i = 0; i < 1001; ++i) fichier_du_site("b" + std::to_string(i), uuid_numero(2), "s.wav", "e" + std::to_string(i), 1);
  // Renomme is Beta's through the registry; Fantome's project is not in the search.
  registre::Registre r;
  // Two folders whose names match no title, so only the registry can tie them.
  r.projets = {{(son / "Renomme").string(), uuid_numero(2)}, {(son / "Fantome").string(), uuid_numero(99)}};
  ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  // Drops what the setup asked for, since the full list of requests is compared below.
  d->vider_journal();

  auto a = calculer(ORG);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->activite, (Membre{ORG, "Nord", "group", "groupe", "owner", son.string()}));
  EXPECT_FALSE(a->borne);
  using O = std::optional<std::string>;
  // Five present entries come first, then the two absent ones, by title within both groups.
  // Project 3 takes the folder name X, which does not exist, and project 4 takes X (2), which
  // does. Beta has no entry of its own because Renomme already shows it.
  EXPECT_EQ(resumer(*a), (std::vector<Resume>{
                             {"Alpha", uuid_numero(1), true, (son / "Alpha").string()},
                             {"Fantome", O{}, true, (son / "Fantome").string()},
                             {"Inconnu", O{}, true, (son / "Inconnu").string()},
                             {"Renomme", uuid_numero(2), true, (son / "Renomme").string()},
                             {"X", uuid_numero(4), true, (son / "X (2)").string()},
                             {"Loin", uuid_numero(5), false, (son / "Loin").string()},
                             {"X", uuid_numero(3), false, (son / "X").string()},
                         }));

  const auto& alpha = entree(*a, "Alpha");
  EXPECT_EQ(alpha.slug, "slug-1");
  // a.wav and site.wav are on the site; b.wav is only here and does not count.
  EXPECT_EQ(alpha.pistes_site, 2u);
  ASSERT_EQ(alpha.fichiers.size(), 3u);
  // The local name is kept although the site calls this file otherwise: the match was made by
  // content. The keys are compared in their order too.
  EXPECT_EQ(en_json(alpha.fichiers[0]).dump(),
            R"({"nom":"a.wav","sous_dossier":null,"chemin":")" + (son / "Alpha/a.wav").string() +
                R"(","fichier":"f1","taille":9,"etat":"suivi","etat_lisible":"suivi"})");
  EXPECT_EQ(alpha.fichiers[0].etat, EtatFichier::suivi);
  EXPECT_EQ(alpha.fichiers[1].nom, "b.wav");
  EXPECT_EQ(alpha.fichiers[1].etat, EtatFichier::a_envoyer);
  EXPECT_EQ(alpha.fichiers[2].sous_dossier, "Stems");
  EXPECT_EQ(alpha.fichiers[2].etat, EtatFichier::a_recevoir);
  EXPECT_EQ(alpha.comptes, (std::map<std::string, std::uint64_t>{{"a_envoyer", 1}, {"a_recevoir", 1}, {"suivi", 1}}));
  // Fantome's tie is ignored, so it is treated like a folder that was never tied.
  for (const char* titre : {"Inconnu", "Fantome"}) {
    const auto& p = entree(*a, titre);
    ASSERT_EQ(p.fichiers.size(), 1u) << titre;
    EXPECT_EQ(p.fichiers[0].etat, EtatFichier::a_envoyer) << titre;
    EXPECT_EQ(p.pistes_site, 0u);
  }
  // The 1001 files of the site plus d.wav, whose content matches none of them.
  EXPECT_EQ(entree(*a, "Renomme").fichiers.size(), 1002u);
  EXPECT_EQ(entree(*a, "Renomme").pistes_site, 1001u);
  const auto& loin = entree(*a, "Loin");
  // Files are read only for tied folders, so a site project alone has a count but no lines.
  EXPECT_TRUE(loin.fichiers.empty());
  EXPECT_EQ(loin.pistes_site, 0u);

  // The parameters, in order: the memberships, the search, then each tied
  // project's folders and files, Beta's files over two pages.
  const std::string select_fichiers =
      "select=id%2Cname%2Cfolder_id%2Ccurrent_version%2Cfile_versions%28version_no%2Cempreinte%2Csize_bytes%29";
  // Fantome and Inconnu send no request. Alpha's first page is short, so no second is asked for;
  // Beta's 1001 files fill one page of 1000 and need another at offset 1000.
  EXPECT_EQ(cibles(), (std::vector<std::string>{
                          "/rest/v1/organization_members?select=org_id%2Crole%2Cstatus%2Corganizations%28id%2Cname%2C"
                          "kind%29&status=eq.active&limit=200&user_id=eq." + essai::ANA.id,
                          "/rest/v1/projects?org_id=eq." + ORG +
                              "&files.deleted_at=is.null&select=id%2Cslug%2Corg_id%2Ctitle%2Ccreated_at%2Cupdated_at%2C"
                              "organizations%21projects_org_id_fkey%28name%29%2Cfiles%21files_project_id_fkey%28id%29"
                              "&deleted_at=is.null&order=updated_at.desc&limit=1000",
                          "/rest/v1/file_folders?select=id%2Cparent_id%2Cname&project_id=eq." + uuid_numero(1) +
                              "&order=id&limit=1000&offset=0",
                          "/rest/v1/files?" + select_fichiers + "&project_id=eq." + uuid_numero(1) +
                              "&deleted_at=is.null&order=id&limit=1000&offset=0",
                          "/rest/v1/file_folders?select=id%2Cparent_id%2Cname&project_id=eq." + uuid_numero(2) +
                              "&order=id&limit=1000&offset=0",
                          "/rest/v1/files?" + select_fichiers + "&project_id=eq." + uuid_numero(2) +
                              "&deleted_at=is.null&order=id&limit=1000&offset=0",
                          "/rest/v1/files?" + select_fichiers + "&project_id=eq." + uuid_numero(2) +
                              "&deleted_at=is.null&order=id&limit=1000&offset=1000",
                      }));

  // The tie by name and the file recognised reach the registry; the tie to a
  // project outside the search stays as it was.
  const auto lu = registre::lire(*app);
  EXPECT_EQ(lu->projets.at((son / "Alpha").string()), uuid_numero(1));
  // Ignoring a tie during the pass must not remove it: the project may come back in a wider
  // search.
  EXPECT_EQ(lu->projets.at((son / "Fantome").string()), uuid_numero(99));
  const auto& rapproche = lu->fichiers.at((son / "Alpha/a.wav").string());
  EXPECT_EQ(rapproche.fichier, "f1");
  EXPECT_EQ(rapproche.origine, "rapproche");
  EXPECT_EQ(rapproche.projet, uuid_numero(1));
  // b.wav matched nothing on the site, so it is not recorded.
  EXPECT_EQ(lu->fichiers.size(), 1u);
  EXPECT_EQ(etiquettes_de(son / "Alpha/a.wav"), (std::vector<std::string>{"VRIX à jour\n2"}));
  // A file that is still to be sent carries no tag.
  EXPECT_EQ(etiquettes_de(son / "Alpha/b.wav"), std::vector<std::string>{});
  // The folder is tagged too, and here the file to receive shows although another one is waiting
  // to be sent.
  EXPECT_EQ(etiquettes_de(son / "Alpha"), (std::vector<std::string>{"VRIX à recevoir\n1"}));

  // Tied through the registry from now on, even once the site's title changed.
  auto projets = d->base().lire("projects");
  // The name no longer matches, so only the tie saved by the first pass can still lead to project
  // 1.
  projets[0]["title"] = "Tout autre";
  d->base().remplacer("projects", projets);
  auto encore = calculer(ORG);
  ASSERT_TRUE(encore) << encore.error();
  EXPECT_EQ(entree(*encore, "Alpha").id, uuid_numero(1));
  // The entry is titled after the folder, so the site's new title must not appear, neither on it
  // nor on a second entry.
  EXPECT_FALSE(std::ranges::any_of(encore->projets, [](const ProjetArbre& p) { return p.titre == "Tout autre"; }));
}

// Covers the search text, an activity without a folder, an unknown activity and a search that
// comes back full, in that order on the same disk.
TEST_F(ArbreDUneActivite, RechercheSansDossierEtBorne) {
  d->base().remplacer("projects", json::array({projet(1, "Alpha", 50), projet(2, "Beta", 40),
                                               projet(3, "Alpine", 30), projet(6, "Sud seul", 5, ORG_SANS_DOSSIER)}));
  ecrire(son / "Alpha/a.wav", "contenu a");
  ecrire(son / "Renomme/d.wav", "contenu d");
  ecrire(son / "Alpes/e.wav", "contenu e");
  registre::Registre r;
  r.projets = {{(son / "Renomme").string(), uuid_numero(2)}};
  ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));

  // The search text narrows the site's projects by title and the folders by
  // their own names; Renomme's tie goes to a project outside the search.
  d->vider_journal();
  // The surrounding spaces must not count. Alpes is a folder without a project, Alpha has both,
  // Alpine is on the site only, and Renomme is filtered out by its name.
  auto a = calculer(ORG, " Alp ");
  ASSERT_TRUE(a) << a.error();
  using O = std::optional<std::string>;
  EXPECT_EQ(resumer(*a), (std::vector<Resume>{{"Alpes", O{}, true, (son / "Alpes").string()},
                                              {"Alpha", uuid_numero(1), true, (son / "Alpha").string()},
                                              {"Alpine", uuid_numero(3), false, (son / "Alpine").string()}}));
  EXPECT_NE(cibles("projects").at(0).find("&title=ilike.*Alp*&"), std::string::npos) << cibles("projects")[0];
  // The case is ignored for folder names. No title contains this text, so the search returns no
  // project and the registry's tie has nothing to lead to.
  auto ren = calculer(ORG, "ren");
  ASSERT_TRUE(ren) << ren.error();
  EXPECT_EQ(resumer(*ren), (std::vector<Resume>{{"Renomme", O{}, true, (son / "Renomme").string()}}));
  EXPECT_EQ(entree(*ren, "Renomme").fichiers.at(0).etat, EtatFichier::a_envoyer);

  // No folder here: the site's projects only, nowhere on the disk.
  auto sud = calculer(ORG_SANS_DOSSIER);
  ASSERT_TRUE(sud) << sud.error();
  // Without an activity folder there is no path to propose, hence the empty last value.
  EXPECT_EQ(resumer(*sud), (std::vector<Resume>{{"Sud seul", uuid_numero(6), false, O{}}}));
  // The whole reply is compared as text, which fixes the order of the keys and shows absent values
  // as null.
  EXPECT_EQ(en_json(*sud).dump(),
            R"({"activite":{"org":")" + ORG_SANS_DOSSIER +
                R"(","nom":"Sud","genre":"","genre_lisible":"activité","role":"member","dossier":null},)"
                R"("projets":[{"id":")" + uuid_numero(6) +
                R"(","slug":"slug-6","titre":"Sud seul","artiste":null,"chemin":null,"present":false,"garde":false,)"
                R"("pistes_site":0,"fichiers":[],"comptes":{}}],"borne":false})");
  EXPECT_EQ(calculer("0a000000-0000-4000-8000-000000000009").error(), std::string(ACTIVITE_ABSENTE));

  // 1001 projects: the search stops at 1000 and says so.
  json beaucoup = json::array();
  // Ids 100 to 1100 make 1001 projects, with P100 the oldest and so the one left out.
  for (std::size_t i = 100; i < 1101; ++i) beaucoup.push_back(projet(i, "P" + std::to_string(i), i));
  d->base().remplacer("projects", beaucoup);
  auto plein = calculer(ORG);
  ASSERT_TRUE(plein) << plein.error();
  EXPECT_TRUE(plein->borne);
  // The three folders Alpha, Renomme and Alpes are tied to none of these projects and come on top
  // of the 1000.
  EXPECT_EQ(plein->projets.size(), 1000u + 3u);
}

// Alpha alone would give a tie and a recognised file; the failure on Beta must keep both out of
// the registry.
TEST_F(ArbreDUneActivite, UneLectureDeFichiersEchoueeNeFusionneRien) {
  d->base().remplacer("projects", json::array({projet(1, "Alpha", 50), projet(2, "Beta", 40)}));
  ecrire(son / "Alpha/a.wav", "contenu a");
  ecrire(son / "Beta/b.wav", "contenu b");
  fichier_du_site("f1", uuid_numero(1), "autre.wav", empreinte_de(son / "Alpha/a.wav"), 9);
  // Alpha's files are read, then Beta's fail.
  Panne lent;
  lent.methode = "GET";
  lent.service = Service::Rest;
  lent.chemin = "/rest/v1/files";
  lent.statuts = {503};
  Panne premiere = lent;
  // This first rule has no status to return. It only serves to arm the 503 while Alpha's read is
  // under way, so the failure falls on the read after it.
  premiere.statuts.clear();
  premiere.pendant = [&] { d->ajouter_panne(lent); };
  d->ajouter_panne(premiere);
  EXPECT_EQ(calculer(ORG).error(), std::string(dossier::SITE_LENT));
  // One read for Alpha and one for Beta: the failed read is not repeated.
  EXPECT_EQ(cibles("files").size(), 2u);
  const auto lu = registre::lire(*app);
  EXPECT_TRUE(lu->projets.empty());
  EXPECT_TRUE(lu->fichiers.empty());

  reseau::perdu(*app);
  // The message speaks of activities because `arbre` lists the memberships before it asks for
  // access to the folders.
  EXPECT_EQ(calculer(ORG).error(), "Pas de réseau. Tes activités s'afficheront au retour.");
  reseau::revenu(*app);
}

class EtatProjet : public ArbreDUneActivite {
 protected:
  // One computation for a tied project with less than a page of files reads this table once, so
  // the number of reads is the number of computations.
  std::size_t lectures_de_fichiers() const { return cibles("files").size(); }
};

TEST_F(EtatProjet, DixDemandesCalculentUneFoisEtLeCacheDure59Secondes) {
  d->base().remplacer("projects", json::array({projet(1, "Alpha", 50), projet(2, "Beta", 40),
                                               projet(6, "Sud seul", 5, ORG_SANS_DOSSIER)}));
  ecrire(son / "Alpha/a.wav", "contenu a");
  ecrire(son / "Alpha/b.wav", "contenu b");
  fichier_du_site("f1", uuid_numero(1), "a.wav", empreinte_de(son / "Alpha/a.wav"), 9);
  d->vider_journal();

  std::vector<std::future<Resultat<nlohmann::ordered_json>>> demandes;
  // The ten are started without waiting in between, so they may overlap and compete for the
  // permit. Awaiting them one by one would only test the kept state.
  for (int i = 0; i < 10; ++i) demandes.push_back(asio::co_spawn(app->executeur(), etat(*app, uuid_numero(1)), asio::use_future));
  for (auto& f : demandes) {
    // A bound in real time, so a permit that is never given back fails the test instead of hanging
    // it.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto e = f.get();
    ASSERT_TRUE(e) << e.error();
    // The ten replies must be identical, whether computed or kept. a.wav is listed by its site id,
    // b.wav has none and goes under `locaux`.
    EXPECT_EQ(e->dump(), R"({"chemin":")" + (son / "Alpha").string() +
                             R"(","comptes":{"a_envoyer":1,"suivi":1},"fichiers":{"f1":"suivi"},)"
                             R"("locaux":[{"nom":"b.wav","sous_dossier":null,"etat":"a_envoyer"}],"projet":")" +
                             uuid_numero(1) + R"(","suivi":true})");
  }
  EXPECT_EQ(lectures_de_fichiers(), 1u);
  // Steps before the cache run on every request.
  EXPECT_EQ(cibles("projects?id=eq.").size(), 10u);

  // Both sides of the limit: at 59 s the state is still served, one second later it is computed
  // again.
  horloge->avancer(std::chrono::seconds(59));
  ASSERT_TRUE(attendre(etat(*app, uuid_numero(1))));
  EXPECT_EQ(lectures_de_fichiers(), 1u);
  horloge->avancer(std::chrono::seconds(1));
  ASSERT_TRUE(attendre(etat(*app, uuid_numero(1))));
  EXPECT_EQ(lectures_de_fichiers(), 2u);

  // A failed computation is not kept.
  Panne panne;
  panne.methode = "GET";
  panne.service = Service::Rest;
  // This table is read inside `arbre`, after the steps that run on each request, so it is the
  // computation itself that fails.
  panne.chemin = "/rest/v1/organization_members";
  panne.statuts = {503};
  d->ajouter_panne(panne);
  EXPECT_EQ(attendre(etat(*app, uuid_numero(2))).error(), std::string(dossier::SITE_LENT));
  d->vider_pannes();
  // Same project, clock not moved: a kept failure would come back here.
  auto beta = attendre(etat(*app, uuid_numero(2)));
  ASSERT_TRUE(beta) << beta.error();
  EXPECT_FALSE((*beta)["suivi"].get<bool>());  // no folder of Beta here

  const std::string pas_suivi = R"({"chemin":null,"comptes":{},"fichiers":{},"locaux":[],"projet":")" + uuid_numero(6) +
                                R"(","suivi":false})";
  auto sud = attendre(etat(*app, uuid_numero(6)));
  ASSERT_TRUE(sud) << sud.error();
  // The activity has no folder, so the reply is the fixed object, made without a tree.
  EXPECT_EQ(sud->dump(), pas_suivi);
  // An id the search does not find is an error, unlike a known project that is merely not
  // followed.
  EXPECT_EQ(attendre(etat(*app, uuid_numero(77))).error(), std::string(PROJET_ABSENT));
  reseau::perdu(*app);
  // Project 1 still has a kept state, but access is asked for first, so it is not served offline.
  EXPECT_EQ(attendre(etat(*app, uuid_numero(1))).error(), "Pas de réseau. L'état s'affichera au retour.");
  reseau::revenu(*app);
}

TEST_F(EtatProjet, AuDelaDesMilleProjetsLesPlusRecentsPasSuivi) {
  // Alpha is the oldest, and the 1000 projects below fill the search page before it.
  json beaucoup = json::array({projet(1, "Alpha", 0)});
  for (std::size_t i = 100; i < 1100; ++i) beaucoup.push_back(projet(i, "P" + std::to_string(i), i));
  d->base().remplacer("projects", beaucoup);
  ecrire(son / "Alpha/a.wav", "contenu a");
  auto e = attendre(etat(*app, uuid_numero(1)));
  ASSERT_TRUE(e) << e.error();
  // The search by id finds Alpha, so there is no error, but the tree's search does not return it.
  // Its folder is therefore left untied and the path stays null, although the folder exists.
  EXPECT_FALSE((*e)["suivi"].get<bool>());
  EXPECT_TRUE((*e)["chemin"].is_null());
}

}  // namespace
}  // namespace vrix::activite
