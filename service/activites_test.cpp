/*
 * Checks the reading of the local activities file, the local time offset, the conversion of one
 * membership row and the complete listing. The file and offset tests run on an application with
 * its own data folder and a clock the test can advance; the listing runs against a double of the
 * service seeded with organisations and memberships. The row test keeps one set of taken ids from
 * step to step, so the order of its steps matters.
 */
#include "service/activites.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "service/reseau.hpp"
#include "service/verrou.hpp"
#include "tests/appli_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix {
namespace {

class Activites : public essai::AppliEssai {
 protected:
  // The base teardown has to come first, since it restores the environment. The C library keeps
  // the zone it last read, so without a new tzset after that, later tests in the same process
  // would still run in this test's zone.
  void TearDown() override {
    AppliEssai::TearDown();
    ::tzset();  // the sandbox gave TZ back
  }
};

TEST_F(Activites, UnObjetDeTextesSinonRien) {
  EXPECT_TRUE(activite::lire_activites(*app).empty());
  EXPECT_EQ(activite::dossier_de(*app, "o1"), std::nullopt);
  const fs::path fichier = donnees() / "activites.json";
  // The cases fail at different stages: the empty text and "{" do not parse, the arrays and the
  // lone string are no objects, and the last objects hold a value that is not a text. In the mixed
  // one, o1 is well formed and must still be lost.
  for (const char* illisible : {"", "[]", R"(["o1"])", "{", R"({"o1": "/m/A", "o2": 3})", R"({"o1": null})", "\"/m\""}) {
    ecrire(fichier, illisible);
    EXPECT_TRUE(activite::lire_activites(*app).empty()) << illisible;
    EXPECT_EQ(activite::dossier_de(*app, "o1"), std::nullopt) << illisible;
  }
  ecrire(fichier, "{\n  \"o1\": \"/m/A\",\n  \"o2\": \"/m/Son B\"\n}");
  EXPECT_EQ(activite::lire_activites(*app), (std::map<std::string, std::string>{{"o1", "/m/A"}, {"o2", "/m/Son B"}}));
  EXPECT_EQ(activite::dossier_de(*app, "o2"), "/m/Son B");
  EXPECT_EQ(activite::dossier_de(*app, "o3"), std::nullopt);
  // Read on every call: a folder chosen meanwhile is seen at once.
  ecrire(fichier, R"({"o3": "/m/C"})");
  EXPECT_EQ(activite::dossier_de(*app, "o3"), "/m/C");
  EXPECT_EQ(activite::dossier_de(*app, "o1"), std::nullopt);
  // Nothing is logged for an unreadable file.
  EXPECT_FALSE(fs::exists(donnees() / "journal.txt"));
}

TEST_F(Activites, DecalageLocalAuMomentDeLHorlogeDeLAppli) {
  // POSIX zones count westward, so "IST-5:30" lies east of UTC: 5 × 3600 + 30 × 60 = 19800
  // seconds, positive.
  definir("TZ", "IST-5:30");
  ::tzset();
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(19800));
  // Paris: the offset of the application's now, not of the real one.
  definir("TZ", "Europe/Paris");
  ::tzset();
  // Reads the month of the test clock in UTC, so the zone just set has no influence on it. Months
  // count from 0, hence 9 for October.
  const auto a_l_heure = [&] {
    const std::time_t t = std::chrono::system_clock::to_time_t(horloge->maintenant());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm.tm_mon;
  };
  // Guards the two checks that follow: if the clock's starting date were changed, this would fail
  // first and show why the offsets no longer fit.
  ASSERT_EQ(a_l_heure(), 9);  // October: summer time
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(7200));
  // Sixty days after a date in October falls between 30 November and 30 December, when Paris is on
  // winter time, one hour ahead of UTC.
  horloge->avancer(std::chrono::days(60));
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(3600));
  definir("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(verrou::decalage_local(*app), std::chrono::seconds(0));
}

TEST(LireMembre, PremiereLigneGagneEtValeursParDefaut) {
  using nlohmann::json;
  const std::map<std::string, std::string> dossiers = {{"o1", "/m/A"}};
  std::set<std::string> pris;
  // Holds the set by reference, so an id taken in one step is refused in the later ones.
  const auto lire = [&](const json& ligne) { return activite::lire_membre(ligne, pris, dossiers); };
  EXPECT_EQ(lire({{"role", "owner"}, {"organizations", {{"id", "o1"}, {"name", "Nord"}, {"kind", "group"}}}}),
            (activite::Membre{"o1", "Nord", "group", "groupe", "owner", "/m/A"}));
  // A second row of the same organisation: left out.
  EXPECT_EQ(lire({{"role", "admin"}, {"organizations", {{"id", "o1"}, {"name", "Autre"}}}}), std::nullopt);
  EXPECT_EQ(lire({{"role", "owner"}, {"organizations", nullptr}}), std::nullopt);
  EXPECT_EQ(lire({{"organizations", {{"name", "Sans id"}}}}), std::nullopt);
  // An id that is a number is refused, not converted to text.
  EXPECT_EQ(lire({{"organizations", {{"id", 3}}}}), std::nullopt);
  EXPECT_EQ(lire(json::array()), std::nullopt);
  // The number given as role becomes an empty text and the missing name becomes "Activité". The
  // kind "Solo" is kept as written, but its label falls back to "activité" because the match is
  // case-sensitive.
  EXPECT_EQ(lire({{"role", 1}, {"organizations", {{"id", "o2"}, {"kind", "Solo"}}}}),
            (activite::Membre{"o2", "Activité", "Solo", "activité", "", std::nullopt}));
  EXPECT_EQ(lire({{"organizations", {{"id", "o3"}, {"name", ""}, {"kind", nullptr}}}}),
            (activite::Membre{"o3", "", "", "activité", "", std::nullopt}));
  // The refused rows left nothing in the set: an id is added once it is known to be a text.
  EXPECT_EQ(pris, (std::set<std::string>{"o1", "o2", "o3"}));
  for (const auto& [genre, libelle] : std::vector<std::pair<std::string, std::string>>{
           {"solo", "artiste"}, {"group", "groupe"}, {"venue", "lieu"}, {"label", "label"}, {"studio", "studio"},
           {"company", "société"}, {"association", "association"}, {"", "activité"}, {"Studio", "activité"}}) {
    EXPECT_EQ(activite::genre_lisible(genre), libelle) << genre;
  }
  EXPECT_EQ(activite::en_json({"o3", "", "", "activité", "", std::nullopt}).dump(),
            R"({"org":"o3","nom":"","genre":"","genre_lisible":"activité","role":"","dossier":null})");
}

class ListeActivites : public essai::SessionDouble {};

TEST_F(ListeActivites, TrieesParNomEnMinusculesEtSansReseau) {
  using nlohmann::json;
  json orgs = json::array();
  json membres = json::array();
  int n = 0;
  for (const char* nom : {"beta", "Alpha", "alpha", "", "Écho"}) {
    // The counter supplies the last digit of the id, which keeps its length right for up to nine
    // names; the five here use 1 to 5.
    const std::string id = "0a000000-0000-4000-8000-00000000000" + std::to_string(++n);
    orgs.push_back({{"id", id}, {"name", nom}, {"kind", "solo"}});
    membres.push_back({{"id", "m" + std::to_string(n)}, {"org_id", id}, {"user_id", essai::ANA.id},
                       {"role", "owner"}, {"status", "active"}});
  }
  // Someone else's membership and a left one are not read.
  membres.push_back({{"id", "m8"}, {"org_id", orgs[0]["id"]}, {"user_id", "autre"}, {"role", "x"}, {"status", "active"}});
  membres.push_back({{"id", "m9"}, {"org_id", orgs[1]["id"]}, {"user_id", essai::ANA.id}, {"role", "x"},
                     {"status", "left"}});
  // A second role in "Alpha" comes after the first; a membership of an
  // organisation the site no longer has embeds none; a kind written Solo.
  membres.push_back({{"id", "m6"}, {"org_id", orgs[1]["id"]}, {"user_id", essai::ANA.id}, {"role", "admin"},
                     {"status", "active"}});
  // This id ends in ff and matches none of the seeded organisations.
  membres.push_back({{"id", "m7"}, {"org_id", "0a000000-0000-4000-8000-0000000000ff"}, {"user_id", essai::ANA.id},
                     {"role", "owner"}, {"status", "active"}});
  // Index 4 is "Écho". The change must come before the organisations are handed to the double
  // below.
  orgs[4]["kind"] = "Solo";
  d->base().remplacer("organizations", orgs);
  d->base().remplacer("organization_members", membres);
  d->vider_journal();
  auto liste = attendre(activite::lister(*app));
  ASSERT_TRUE(liste) << liste.error();
  std::vector<std::string> noms;
  for (const auto& m : *liste) noms.push_back(m.nom + "/" + m.role + "/" + m.genre_lisible);
  // The empty name sorts first. "Alpha" precedes "alpha" because their keys are equal and it was
  // seeded earlier, and it keeps the role owner, the later admin row being dropped as a duplicate.
  EXPECT_EQ(noms, (std::vector<std::string>{"/owner/artiste", "Alpha/owner/artiste", "alpha/owner/artiste",
                                            "beta/owner/artiste", "Écho/owner/activité"}));
  std::vector<std::string> cibles;
  for (const auto& v : d->journal()) {
    if (v.chemin == "/rest/v1/organization_members") cibles.push_back(v.cible);
  }
  ASSERT_EQ(cibles.size(), 1u);
  // The user filter closes the query because the listing appends it after the fixed parameters.
  EXPECT_EQ(cibles[0], "/rest/v1/organization_members?select=org_id%2Crole%2Cstatus%2Corganizations%28id%2Cname%2Ckind%29"
                       "&status=eq.active&limit=200&user_id=eq." + essai::ANA.id);

  reseau::perdu(*app);
  EXPECT_EQ(attendre(activite::lister(*app)).error(), "Pas de réseau. Tes activités s'afficheront au retour.");
}

}  // namespace
}  // namespace vrix
