// The daily check against the double: project folders of followed folders
// compared with their site projects, on the manual clock and a set time zone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/taches_lancement.hpp"
#include "miroir/canari.hpp"
#include "miroir/etat.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/fuseau_horaire.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::canari {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string A = "0b0b0000-0000-4000-8000-00000000000a";
const std::string B = "0b0b0000-0000-4000-8000-00000000000b";

// Fixture that sets up both sides a check compares: followed folders with real files on disk, and
// rows for projects, files and versions in the double's base. Tests call un_tour() to run the
// check directly or launch its row, then read the outcome back with bilan().
class Canari : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // The registry outlives a single test, so links left by an earlier one are dropped before this
    // one adds its own.
    registre::repartir_de_zero();
    suivi = maison / "VRIX";
    fs::create_directories(suivi);
  }
  // The registry's writer is the process's: it ends before this application does.
  void TearDown() override {
    // Nothing else moves the manual clock at this point, so it is advanced while the reset runs; a
    // wait on that clock could otherwise never end.
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  void suivre(const std::string& org, const fs::path& dossier) {
    miroir::Etat e;
    e.org = org;
    e.racine = dossier.string();
    e.actif = true;
    miroir::ecrire_etat(*app, e);
  }
  void projet(const std::string& org, const std::string& id, bool supprime = false) {
    d->base().ajouter("projects", json::array({{{"id", id},
                                                {"org_id", org},
                                                {"title", id},
                                                {"folder_id", nullptr},
                                                {"deleted_at", supprime ? json("2026-01-01T00:00:00Z") : json(nullptr)}}}));
  }
  // `n` live site files of `octets` bytes each, and one deleted.
  void fichiers_du_site(const std::string& projet, int n, std::uint64_t octets) {
    // The loop runs to n inclusive, so n + 1 files are made and the last carries a deletion date.
    // With n = 2 and octets = 10, files 00000 and 00001 are live, 00002 is deleted, and the
    // expected site count is 2 files, 20 bytes.
    json f = json::array();
    json v = json::array();
    for (int i = 0; i <= n; ++i) {
      const std::string id = fmt::format("{}-{:05}", projet, i);
      f.push_back({{"id", id},
                   {"project_id", projet},
                   {"name", id},
                   {"current_version", 2},
                   {"deleted_at", i == n ? json("2026-01-01T00:00:00Z") : json(nullptr)}});
      // Version 1 has a size of its own, 999 bytes, so a total that took in anything but the
      // current version 2 would not match.
      v.push_back({{"id", id + "-v1"}, {"file_id", id}, {"version_no", 1}, {"size_bytes", 999}});
      v.push_back({{"id", id + "-v2"}, {"file_id", id}, {"version_no", 2}, {"size_bytes", octets}});
    }
    d->base().ajouter("files", f);
    d->base().ajouter("file_versions", v);
  }
  void relier(const fs::path& dossier, const std::string& projet) {
    registre::relier(*app, dossier, projet);
    registre::appliquer(*app);
  }

  // Runs the task once to its end. It still applies its own due rule: a recent enough record makes
  // the round leave everything as it is.
  void un_tour() { attendre(tache(*app)); }
  std::optional<Bilan> bilan() { return lire_bilan(*app); }

  fs::path suivi;
};

// Linked and identical, linked to a deleted project, a session folder with
// no link, and the exports of "En cours": empty files and links count for
// nothing, a site project of 1001 files takes two pages.
TEST_F(Canari, ComptesDuDisqueEtDuSite) {
  essai::FuseauHoraire fuseau("UTC");
  suivre(A, suivi);
  projet(A, "p-egal");
  projet(A, "p-efface", true);
  projet(A, "p-mille");
  // Matches the disk side below: a.wav in the project folder and mix.wav in the dated exports
  // folder make 2 files of 10 bytes each. The empty file, the link and the undated _Exports folder
  // would each spoil the equality if they counted.
  fichiers_du_site("p-egal", 2, 10);
  fichiers_du_site("p-mille", 1001, 1);

  const fs::path egal = suivi / "Albums" / "Egal";
  ecrire(egal / "a.wav", "0123456789");
  ecrire(egal / "vide.wav", "");
  fs::create_symlink(egal / "a.wav", egal / "lien.wav");
  ecrire(suivi / "En cours" / "_Exports 2025-01-01" / "Egal" / "mix.wav", "0123456789");
  ecrire(suivi / "En cours" / "_Exports" / "Egal" / "pas-compte.wav", "xx");
  relier(egal, "p-egal");
  const fs::path efface = suivi / "Albums" / "Efface";
  ecrire(efface / "b.wav", "b");
  relier(efface, "p-efface");
  const fs::path seul = suivi / "Albums" / "Seul";
  ecrire(seul / "Seul.als", "set");
  const fs::path mille = suivi / "Albums" / "Mille";
  ecrire(mille / "c.wav", "c");
  relier(mille, "p-mille");

  // Requests made so far are cleared, so the offsets collected below come from this round alone.
  d->vider_journal();
  un_tour();
  const auto b = bilan();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->org, A);
  EXPECT_EQ(b->identiques, 1u);
  EXPECT_EQ(b->erreur, std::nullopt);
  ASSERT_EQ(b->ecarts.size(), 1u);
  EXPECT_EQ(b->ecarts[0], (Ecart{mille.string(), "p-mille", {1, 1}, {1001, 1001}}));
  // A link to a deleted project is worth no more than no link: Efface is listed beside Seul, and
  // neither appears among the differences.
  EXPECT_EQ(b->sans_projet, (std::vector<std::string>{efface.string(), seul.string()}));
  std::vector<std::string> offsets;
  for (const auto& v : d->journal()) {
    if (v.chemin == "/rest/v1/files" && v.cible.find("p-mille") != std::string::npos) {
      // Takes the rest of the target from "offset=" on, so the comparison below also requires
      // offset to be the last parameter. A request without it would make substr throw.
      offsets.push_back(v.cible.substr(v.cible.find("offset=")));
    }
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"offset=0", "offset=1000"}));

  const std::string j = journal_appli();
  const std::string p = phrase(*b);
  EXPECT_NE(j.find("canari : " + p), std::string::npos);
  EXPECT_NE(j.find(fmt::format("canari : écart « {} » disque Compte {{ fichiers: 1, octets: 1 }} site Compte {{ "
                               "fichiers: 1001, octets: 1001 }}",
                               mille.string())),
            std::string::npos);
  const auto emis = bureau->evenements_emis();
  ASSERT_FALSE(emis.empty());
  // The event's payload is the phrase as a JSON string, quotes included, hence dump().
  EXPECT_EQ(emis.back(), (std::pair<std::string, std::string>{"canari", json(p).dump()}));
}

// Two organisations make one record; a failed access makes it say so.
TEST_F(Canari, DeuxOrganisationsEtUnEchec) {
  essai::FuseauHoraire fuseau("UTC");
  const fs::path autre = maison / "Autre";
  suivre(A, suivi);
  suivre(B, autre);
  projet(A, "pa");
  projet(B, "pb");
  fichiers_du_site("pa", 1, 1);
  // One file on each side, but 2 bytes here against 1 on disk: the byte total alone is enough to
  // make a difference.
  fichiers_du_site("pb", 1, 2);
  ecrire(suivi / "X" / "Pa" / "a.wav", "a");
  relier(suivi / "X" / "Pa", "pa");
  ecrire(autre / "Y" / "Pb" / "b.wav", "b");
  relier(autre / "Y" / "Pb", "pb");
  un_tour();
  auto b = bilan();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->org, A + "," + B);
  EXPECT_EQ(b->identiques, 1u);
  ASSERT_EQ(b->ecarts.size(), 1u);
  EXPECT_EQ(b->ecarts[0].projet, "pb");

  // The record just written would keep the next round from being due; without it the check is
  // tried again and meets the lost network.
  fs::remove(donnees() / NOM_BILAN);
  reseau::perdu(*app);
  un_tour();
  b = bilan();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->erreur, "Pas de réseau. Le contrôle se refera au retour.");
  EXPECT_EQ(phrase(*b), "Pas pu se faire.");
  EXPECT_NE(journal_appli().find("canari : Pas de réseau. Le contrôle se refera au retour."), std::string::npos);
}

// With a followed folder, the launch row's first check comes 60 s after start.
TEST_F(Canari, PremierControleASoixanteSecondes) {
  essai::FuseauHoraire fuseau("UTC");
  projet(A, "pa");
  suivre(A, suivi);
  const auto& table = main::taches_lancement();
  const auto r4 = std::find_if(table.begin(), table.end(), [](const main::Rangee& r) { return r.numero == 4; });
  ASSERT_NE(r4, table.end());
  ASSERT_TRUE(main::lancer_rangee(*app, *r4, {}));
  // The clock may only be advanced once the task is waiting on it; moved earlier, the 60 seconds
  // would be counted from a later start.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(59s);
  EXPECT_FALSE(fs::exists(donnees() / NOM_BILAN));
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return bilan().has_value(); }));
  EXPECT_EQ(bilan()->org, A);
  // The task is back to waiting on the clock, so its round is over before the journal is read and
  // the test ends.
  ASSERT_TRUE(essai::attendre([&] { return horloge->en_attente() == 1; }));
  EXPECT_NE(journal_appli().find("canari : "), std::string::npos);
}

// The launch row: nothing before 60 s nor without a followed folder; then a
// record a day old is not due and a second more is; at 03:30 local time
// twenty hours and a second are enough. A damaged record is due and replaced.
TEST_F(Canari, QuandLaTacheControle) {
  // The due rule depends on the local hour, so the zone is fixed; in UTC the clock's time falls
  // outside the hour that shortens the delay.
  essai::FuseauHoraire fuseau("UTC");
  const auto& table = main::taches_lancement();
  const auto r4 = std::find_if(table.begin(), table.end(), [](const main::Rangee& r) { return r.numero == 4; });
  ASSERT_NE(r4, table.end());
  EXPECT_EQ(r4->periode, 600s);
  ASSERT_TRUE(main::lancer_rangee(*app, *r4, {}));
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  horloge->avancer(60s);
  // A new wait shows that the round at 60 s has ended, which gives the two absences below their
  // meaning.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  EXPECT_FALSE(fs::exists(donnees() / NOM_BILAN));
  EXPECT_EQ(journal_appli().find("canari"), std::string::npos);

  projet(A, "pa");
  suivre(A, suivi);
  const fs::path chemin = donnees() / NOM_BILAN;
  // The clock stands still from here on, so the ages below are exact to the second and the
  // launched row, asleep on that clock, does not interfere.
  const std::uint64_t t = commun::maintenant(*app);
  // Writes a record of the given age under the organisation "ancien". A round that is not due
  // leaves that name in place; one that checks replaces it with A.
  const auto age = [&](std::uint64_t secondes) {
    Bilan b;
    b.quand = t - secondes;
    b.org = "ancien";
    ASSERT_TRUE(ecrire_bilan(chemin, b));
  };
  age(86'400);
  un_tour();
  EXPECT_EQ(bilan()->org, "ancien");
  age(86'401);
  un_tour();
  EXPECT_EQ(bilan()->org, A);

  // Cut-off JSON, a repeated key, and an array in place of an object. Each overwrites the fresh
  // record of the round before, so reading A again proves a new check took place.
  for (const char* abime : {R"({"quand": 1, "org": )", R"({"quand": 1, "quand": 2})", R"([1, "a", 0, [], [], null])"}) {
    ecrire(chemin, abime);
    un_tour();
    ASSERT_TRUE(bilan()) << abime;
    EXPECT_EQ(bilan()->org, A);
  }

  // POSIX zone strings count westward, so -3:30 means 3 h 30 ahead of UTC. The instant is
  // unchanged, only its local reading moves, and the threshold drops from 86,400 to 72,000
  // seconds: exactly 20 hours is not due, one second more is.
  essai::FuseauHoraire trois_heures_et_demie("<+0330>-3:30");
  age(72'000);
  un_tour();
  EXPECT_EQ(bilan()->org, "ancien");
  age(72'001);
  un_tour();
  EXPECT_EQ(bilan()->org, A);
}

}  // namespace
}  // namespace vrix::canari
