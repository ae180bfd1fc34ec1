/*
 * Runs creer_dossiers against a double of the site and a real folder tree, and checks the folders
 * made, the requests sent, the journal and the error sentences. SetUp fixes the time zone and the
 * clocks, connects, then fills the double's tables with rows chosen for their edge cases. A test
 * may change the registry, the network or the answers before it calls creer, which waits for the
 * coroutine's result. Tests that look at requests empty the double's journal beforehand.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "dossiers/dossier.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "service/verrou.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/uuid_essai.hpp"

namespace vrix::dossier {
namespace {

using essai::double_service::Panne;
using essai::double_service::Service;
using nlohmann::json;

// Three cases of activity: one with a folder, one with none chosen, and one whose folder would lie
// below a plain file.
const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string ORG_SANS_DOSSIER = "0a000000-0000-4000-8000-000000000002";
const std::string ORG_SUR_FICHIER = "0a000000-0000-4000-8000-000000000003";

using essai::uuid_numero;

json projet(std::size_t i, std::string titre, std::string slug, const std::string& org = ORG) {
  return {{"id", uuid_numero(i)}, {"title", std::move(titre)}, {"slug", std::move(slug)}, {"org_id", org},
          {"updated_at", "2026-01-0" + std::to_string(i % 9 + 1)}, {"deleted_at", nullptr}};
}

// Every folder under `racine`, relative, in byte order.
std::set<std::string> arborescence(const fs::path& racine) {
  std::set<std::string> r;
  for (const auto& e : fs::recursive_directory_iterator(racine)) {
    // Files are passed over, so a tree compared with this says nothing about them.
    if (e.is_directory()) r.insert(fs::relative(e.path(), racine).string());
  }
  return r;
}

// Paris in winter (UTC+1 at the application's "now"), an activity folder,
// the site's projects, folders and bookings.
class CreerDossiers : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // TZ has to be set before tzset, which is what makes the C library read it.
    definir("TZ", "Europe/Paris");
    ::tzset();
    horloge->avancer(std::chrono::days(60));
    // The double gets the application's time after the move of 60 days, so both agree when the
    // session is opened.
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    connecter(3600);
    // The registry is reset here and again in TearDown, so that one test's entries do not reach
    // the next.
    registre::repartir_de_zero();
    son = racine / "Son";
    fs::create_directories(son);
    fs::create_directories(donnees());
    ecrire(racine / "fichier", "x");
    ecrire(donnees() / "activites.json",
           json{{ORG, son.string()}, {ORG_SUR_FICHIER, (racine / "fichier" / "Son").string()}}.dump());

    d->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Studio Nord"}},
                                                      {{"id", ORG_SANS_DOSSIER}, {"name", "Studio Sud"}},
                                                      {{"id", ORG_SUR_FICHIER}, {"name", "Studio Est"}}}));
    // Projects 1 and 2 clean up to the same name but for case; "a-premier" sorts before "demo-b",
    // so 1 is the one numbered.
    d->base().remplacer("projects", json::array({
                                        projet(1, "Démo: final/B", "demo-b"),
                                        // The smaller slug keeps the plain name, whatever the case.
                                        projet(2, "démo: FINAL/b", "a-premier"),
                                        projet(3, "Beat", "beat"),
                                        projet(5, "Solo", "solo"),
                                        projet(6, "Loin", "loin", ORG_SANS_DOSSIER),
                                        projet(7, "Bloqué", "bloque", ORG_SUR_FICHIER),
                                    }));
    // Stems and Drums nest; f3 names a parent that does not exist, f4 belongs to another project,
    // and 9 is an id that is not text.
    json dossiers = json::array({
        {{"id", "f1"}, {"project_id", uuid_numero(1)}, {"parent_id", nullptr}, {"name", "Stems"}},
        {{"id", "f2"}, {"project_id", uuid_numero(1)}, {"parent_id", "f1"}, {"name", "Drums"}},
        {{"id", "f3"}, {"project_id", uuid_numero(1)}, {"parent_id", "absent"}, {"name", "Perdu"}},
        {{"id", "f4"}, {"project_id", uuid_numero(2)}, {"parent_id", nullptr}, {"name", "Autre"}},
        {{"id", 9}, {"project_id", uuid_numero(1)}, {"parent_id", nullptr}, {"name", "Numéro"}},
    });
    // 33 levels: the deepest needs 33 names and is not made.
    for (int i = 0; i < 33; ++i) {
      // Ids run from n100 to n132, each the child of the one before; n131 has 32 names in its path
      // and n132 has 33.
      dossiers.push_back({{"id", "n" + std::to_string(100 + i)},
                          {"project_id", uuid_numero(1)},
                          {"parent_id", i == 0 ? json(nullptr) : json("n" + std::to_string(99 + i))},
                          {"name", "N" + std::to_string(i)}});
    }
    d->base().remplacer("file_folders", dossiers);
    // b1 is tied to the project directly and by a link, so it must count once; b2 and b5 are
    // cancelled; b3 and b4 are reachable only through links, and b4's start is not a date.
    d->base().remplacer("bookings", json::array({
        {{"id", "b1"}, {"org_id", ORG}, {"project_id", uuid_numero(1)}, {"starts_at", "2025-03-07T13:00:00Z"},
         {"annulee_le", nullptr}},
        {{"id", "b2"}, {"org_id", ORG}, {"project_id", uuid_numero(1)}, {"starts_at", "2025-04-01T08:00:00Z"},
         {"annulee_le", "2025-03-30T10:00:00Z"}},
        {{"id", "b3"}, {"org_id", ORG}, {"project_id", nullptr}, {"starts_at", "2025-05-02T09:30:00+02:00"},
         {"annulee_le", nullptr}},
        {{"id", "b4"}, {"org_id", ORG}, {"project_id", nullptr}, {"starts_at", "bientôt / à voir"},
         {"annulee_le", nullptr}},
        {{"id", "b5"}, {"org_id", ORG}, {"project_id", nullptr}, {"starts_at", "2025-06-01T10:00:00Z"},
         {"annulee_le", "2025-05-01T10:00:00Z"}},
    }));
    d->base().remplacer("booking_projects", json::array({
        {{"id", "l1"}, {"booking_id", "b1"}, {"project_id", uuid_numero(1)}},
        {{"id", "l3"}, {"booking_id", "b3"}, {"project_id", uuid_numero(1)}},
        {{"id", "l4"}, {"booking_id", "b4"}, {"project_id", uuid_numero(1)}},
        {{"id", "l5"}, {"booking_id", "b5"}, {"project_id", uuid_numero(1)}},
    }));
  }

  void TearDown() override {
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    // The base class goes first, then tzset reads TZ again as it then stands.
    SessionDouble::TearDown();
    ::tzset();
  }

  // The registry file is written directly, with folder paths as keys and project ids as values.
  void inscrire(const std::map<std::string, std::string>& projets) {
    registre::Registre r;
    r.projets = projets;
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  }

  Resultat<fs::path> creer(std::size_t i) { return attendre(creer_dossiers(*app, uuid_numero(i))); }

  std::vector<std::string> cibles_rest() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) {
      if (v.chemin.starts_with("/rest/v1/")) r.push_back(v.cible);
    }
    return r;
  }

  fs::path son;
};

TEST_F(CreerDossiers, ArbreDuProjetSeancesEtSecondPassageSansRien) {
  // The session names below rest on this offset: 13:00Z becomes 14h00, and 09:30+02:00, or 07:30Z,
  // becomes 08h30, since the current offset applies even to a date in May.
  ASSERT_EQ(verrou::decalage_local(*app), std::chrono::seconds(3600));
  d->vider_journal();
  auto cree = creer(1);
  ASSERT_TRUE(cree) << cree.error();
  // Both separators turn into spaced dashes, and the (2) comes from project 2, whose slug sorts
  // first.
  const fs::path projet = son / "Démo - final - B (2)";
  EXPECT_EQ(*cree, projet);

  std::set<std::string> attendu = {"Stems", "Stems/Drums", "Séances", "Séances/2025-03-07 14h00",
                                   "Séances/2025-05-02 08h30", "Séances/bientôt - à voir"};
  std::string profond;
  for (int i = 0; i < 32; ++i) {
    profond += (i == 0 ? "" : "/") + ("N" + std::to_string(i));
    attendu.insert(profond);
  }
  EXPECT_EQ(arborescence(projet), attendu);
  // Nothing beside the project folder.
  std::set<std::string> tout{"Démo - final - B (2)"};
  for (const auto& a : attendu) tout.insert("Démo - final - B (2)/" + a);
  EXPECT_EQ(arborescence(son), tout);

  const std::string p = uuid_numero(1);
  const auto cibles = cibles_rest();
  // The project, its neighbours in the activity, its folders, its own bookings, then the links, in
  // that order.
  ASSERT_EQ(cibles.size(), 5u);
  EXPECT_TRUE(cibles[0].starts_with("/rest/v1/projects?id=eq." + p + "&")) << cibles[0];
  EXPECT_TRUE(cibles[1].starts_with("/rest/v1/projects?org_id=eq." + ORG + "&")) << cibles[1];
  EXPECT_EQ(cibles[2], "/rest/v1/file_folders?select=id%2Cproject_id%2Cparent_id%2Cname&project_id=eq." + p +
                           "&order=id&limit=1000&offset=0");
  EXPECT_EQ(cibles[3], "/rest/v1/bookings?select=starts_at&project_id=eq." + p + "&annulee_le=is.null");
  EXPECT_EQ(cibles[4],
            "/rest/v1/booking_projects?select=bookings%28starts_at%2Cannulee_le%29&project_id=eq." + p);
  // 36 folders read (the row whose id is a number is not), b1 once, b3 and b4; 32 + 3 + 3 made.
  EXPECT_NE(journal_appli().find("dossier « Démo: final/B » : 36 dossier(s), 3 séance(s) — 38 créé(s)"),
            std::string::npos)
      << journal_appli();

  // The 38 were the project folder, Stems, Drums, 32 nested folders and 3 sessions; Séances came
  // as a parent and is not counted. All exist now, so none is made.
  auto encore = creer(1);
  ASSERT_TRUE(encore) << encore.error();
  EXPECT_EQ(*encore, projet);
  EXPECT_NE(journal_appli().find("dossier « Démo: final/B » : 36 dossier(s), 3 séance(s) — 0 créé(s)"),
            std::string::npos);
}

TEST_F(CreerDossiers, NomsDistinctsEtDossiersInscrits) {
  // Another project's registered folder blocks the plain name; a project's own is its folder.
  fs::create_directories(racine / "Ailleurs" / "Solo perso");
  ecrire(racine / "Ailleurs" / "Solo perso" / "a.wav", "x");
  // The entry for project 40 is written "beat" and still blocks "Beat", as paths are compared by
  // key; that folder need not exist on disk.
  inscrire({{(son / "beat").string(), uuid_numero(40)}, {(racine / "Ailleurs" / "Solo perso").string(), uuid_numero(5)}});

  auto beat = creer(3);
  ASSERT_TRUE(beat) << beat.error();
  EXPECT_EQ(*beat, son / "Beat (2)");
  auto solo = creer(5);
  ASSERT_TRUE(solo) << solo.error();
  // A registered folder is returned as it is, even outside the activity folder.
  EXPECT_EQ(*solo, racine / "Ailleurs" / "Solo perso");
  EXPECT_NE(journal_appli().find("dossier « Solo » : 0 dossier(s), 0 séance(s) — 0 créé(s)"), std::string::npos);
  auto demo = creer(2);
  ASSERT_TRUE(demo) << demo.error();
  EXPECT_EQ(*demo, son / "démo - FINAL - b");
  // Without bookings no Séances folder appears.
  EXPECT_EQ(arborescence(son), (std::set<std::string>{"Beat (2)", "démo - FINAL - b", "démo - FINAL - b/Autre"}));
}

TEST_F(CreerDossiers, LesRefusDisentPourquoiEtNeCreentRien) {
  EXPECT_EQ(creer(6).error(), "Choisis d'abord le dossier de l'activité « Studio Sud ».");
  EXPECT_EQ(creer(99).error(), "Ce projet n'est pas dans ta liste.");
  reseau::perdu(*app);
  d->vider_journal();
  EXPECT_EQ(creer(1).error(), "Pas de réseau. Le dossier sera créé au retour.");
  // No request was sent at all: the refusal comes before the first read.
  EXPECT_TRUE(d->journal().empty());
  reseau::revenu(*app);
  EXPECT_TRUE(arborescence(son).empty());

  // A read that fails ends it with the read's sentence.
  Panne panne;
  // The links are the last read, so the earlier ones have succeeded and still nothing may be on
  // disk.
  panne.methode = "GET";
  panne.service = Service::Rest;
  panne.chemin = "/rest/v1/booking_projects";
  panne.statuts = {503};
  d->ajouter_panne(panne);
  EXPECT_EQ(creer(1).error(), std::string(SITE_LENT));
  EXPECT_TRUE(arborescence(son).empty());

  // The activity folder lies below a file: the disk's sentence.
  const std::string disque = fichiers::message_disque(*app, std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(creer(7).error(), disque);
}

}  // namespace
}  // namespace vrix::dossier
