/*
 * Runs the hand-back of brought-down files, and the choice of a site file's current version,
 * against a doubled service and a doubled cloud. The fixture records a local file's facts and puts
 * the matching rows in the doubled database; the tests then run the hand-back and look at its
 * count, at the evictions asked of the cloud and at the reads of `files` in the service journal.
 * Tests that count those reads empty the journal after their setup, so that it holds the run
 * alone. What Live has open is installed as a function, which a test may replace before the run.
 */
#include "miroir/rendre.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"
#include "tests/double/jeton.hpp"
#include "tests/session_double.hpp"

namespace vrix::miroir {
namespace {

using essai::double_service::sha256_hexa;
using nlohmann::json;

// Only a usable number selects a version other than 1: "b" gives none, "c" gives -3 and "d" gives
// the text "2", and all three fall back to version 1, wherever it stands in the list. A size of 0
// with an empty digest, as in "c", is still a version.
TEST(VersionsCourantes, LaVersionCouranteOuLaPremiere) {
  // Some rows are there to vanish. In "premier_mauvais" the first entry numbered 1 decides, and
  // its size of -1 drops the row although a good entry follows. "sans_la_version" asks for 3 and
  // does not fall back to 1, and a number written 1.0 does not count as version 1. In "e" the
  // entry that is no object is skipped and the next one serves.
  const auto lignes = json::parse(R"([
    {"id": "a", "current_version": 2, "deleted_at": null,
     "file_versions": [{"version_no": 1, "size_bytes": 1, "contenu_sha256": "v1"},
                       {"version_no": 2, "size_bytes": 2, "contenu_sha256": "v2"}]},
    {"id": "b", "file_versions": [{"version_no": 2, "size_bytes": 2, "contenu_sha256": "v2"},
                                  {"version_no": 1, "size_bytes": 1, "contenu_sha256": "v1"}]},
    {"id": "c", "current_version": -3, "file_versions": [{"version_no": 1, "size_bytes": 0, "contenu_sha256": ""}]},
    {"id": "d", "current_version": "2", "file_versions": [{"version_no": 1, "size_bytes": 4, "contenu_sha256": "x"}]},
    {"id": "supprime", "deleted_at": "2026-01-01", "file_versions": [{"version_no": 1, "size_bytes": 1, "contenu_sha256": "x"}]},
    {"id": "premier_mauvais", "file_versions": [{"version_no": 1, "size_bytes": -1, "contenu_sha256": "x"},
                                                {"version_no": 1, "size_bytes": 1, "contenu_sha256": "x"}]},
    {"id": "empreinte_nulle", "file_versions": [{"version_no": 1, "size_bytes": 1, "contenu_sha256": null}]},
    {"id": "numero_flottant", "file_versions": [{"version_no": 1.0, "size_bytes": 1, "contenu_sha256": "x"}]},
    {"id": "sans_la_version", "current_version": 3, "file_versions": [{"version_no": 1, "size_bytes": 1, "contenu_sha256": "x"}]},
    {"id": "sans_liste", "file_versions": {"version_no": 1, "size_bytes": 1, "contenu_sha256": "x"}},
    {"id": 7, "file_versions": [{"version_no": 1, "size_bytes": 1, "contenu_sha256": "x"}]},
    "pas une ligne",
    {"id": "e", "file_versions": ["x", {"version_no": 1, "size_bytes": 5, "contenu_sha256": "v1"}]}
  ])");
  const std::unordered_map<std::string, VersionSite> attendu = {
      {"a", {.taille = 2, .empreinte = "v2"}}, {"b", {.taille = 1, .empreinte = "v1"}},
      {"c", {.taille = 0, .empreinte = ""}},   {"d", {.taille = 4, .empreinte = "x"}},
      {"e", {.taille = 5, .empreinte = "v1"}},
  };
  // The whole map is compared, so a row that should give nothing fails the test as surely as a
  // wrong version.
  EXPECT_EQ(versions_courantes(lignes.get<rest::Lignes>()), attendu);
}

class Rendre : public essai::SessionDouble {
 protected:
  // The options take ownership of the double, so its raw pointer is kept before the move. This has
  // to happen within `SessionDouble::SetUp`, since `SetUp` uses `nuage` right after it.
  void completer(Appli::Options& o) override {
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    nuage = n.get();
    o.nuage = std::move(n);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    suivi = racine / "Suivi";
    fs::create_directories(suivi);
    ecrire_etat(*app, Etat{.org = "0e0e0000-0000-4000-8000-0000000000a1", .racine = suivi.string()});
    nuage->repondre_expulser(true);
    // Without a reader the set would count as unknown and the tests that expect evictions would
    // see none; a default state holds nothing back.
    installer_live(*app, [] { return live::EtatLive{}; });
  }

  // A file brought down, recorded as sent under `id`; the site's row is the
  // caller's.
  fs::path rapatrie(const std::string& relatif, const std::string& contenu, const std::string& id,
                    bool ramene = true) {
    const fs::path chemin = suivi / relatif;
    ecrire(chemin, contenu);
    noter_fait(*app, chemin, contenu.size(), 1, id);
    // With `ramene` false the file is recorded as sent but not as brought down, which is enough to
    // keep it out of the candidates.
    if (ramene) noter_rapatrie(*app, chemin);
    return chemin;
  }
  // Puts the row in `files`, then each version under an id built from its number: version 2 of
  // "f-v1" becomes "f-v1-v2". `file_id` ties the versions to their file.
  void site(const std::string& id, json fichier, json versions) {
    fichier["id"] = id;
    d->base().ajouter("files", fichier);
    for (auto& v : versions) {
      v["id"] = id + "-v" + std::to_string(v.value("version_no", 0));
      v["file_id"] = id;
      d->base().ajouter("file_versions", v);
    }
  }
  // A site file whose current version is this content.
  void identique(const std::string& id, const std::string& contenu) {
    site(id, {{"current_version", 1}},
         json::array({{{"version_no", 1}, {"size_bytes", contenu.size()}, {"contenu_sha256", sha256_hexa(contenu)}}}));
  }

  // A set drops the order of the requests and any repeat; the number handed back is checked apart,
  // through the answer of `rendre`.
  std::set<fs::path> expulses() const {
    std::set<fs::path> r;
    for (const auto& [action, chemin] : nuage->demandes()) {
      if (action == "expulser") r.insert(chemin);
    }
    return r;
  }
  std::vector<std::string> lectures_files() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) {
      // The full target is kept, query included, because the tests look in it for the columns and
      // the file ids.
      if (v.chemin == "/rest/v1/files") r.push_back(v.cible);
    }
    return r;
  }
  std::uint64_t rendre() {
    // A missing session throws, so that it cannot pass for a run that handed back 0 files.
    auto a = attendre(acces(*app));
    if (!a) throw std::runtime_error(a.error());
    return attendre(rendre_deja_montes(*app, *a));
  }

  // Not owned; the options receive the object in `completer`.
  plateforme::essai::NuageEssai* nuage = nullptr;
  fs::path suivi;
};

// The site holds the same content, so only the missing brought-down mark keeps the file here. It
// must be ruled out before the site is asked, hence no read either.
TEST_F(Rendre, RienDeRapatrieAucuneRequete) {
  rapatrie("En cours/Beat/a.wav", "aaaa", "fa", false);
  identique("fa", "aaaa");
  d->vider_journal();
  EXPECT_EQ(rendre(), 0u);
  EXPECT_TRUE(lectures_files().empty());
  EXPECT_TRUE(nuage->demandes().empty());
  EXPECT_EQ(journal_appli().find("rendus au nuage"), std::string::npos);
}

TEST_F(Rendre, SeulsLesFichiersIdentiquesHorsDuProjetOuvertRetournentAuNuage) {
  const std::string c = "contenu";
  std::string majuscules = sha256_hexa(c);
  // `toupper` accepts only values of an unsigned char, hence the inner cast.
  for (auto& ch : majuscules) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  installer_live(*app, [this] { return live::EtatLive{live::EtatLive::Genre::Ouvert, suivi / "Studio/Beat/Beat.als"}; });

  // In the registered project whose set Live has open: stays.
  const auto ouvert = rapatrie("Studio/Beat/Audio/a.wav", c, "f-ouvert");
  identique("f-ouvert", c);
  registre::relier(*app, suivi / "Studio/Beat", "p1");
  // Outside every project folder, or in another one: goes.
  const auto hors_projet = rapatrie("b.wav", c, "f-hors");
  identique("f-hors", c);
  const auto autre = rapatrie("En cours/Autre/c.wav", c, "f-autre");
  identique("f-autre", c);
  // Version 1 when the row gives none, whatever else it lists.
  const auto sans_version = rapatrie("d.wav", c, "f-v1");
  // Version 2 comes first with size 1 and digest "00", which match nothing: the eviction of
  // "d.wav" shows that version 1 was the one compared.
  site("f-v1", json::object(),
       json::array({{{"version_no", 2}, {"size_bytes", 1}, {"contenu_sha256", "00"}},
                    {{"version_no", 1}, {"size_bytes", c.size()}, {"contenu_sha256", sha256_hexa(c)}}}));
  // Deleted, another size, another digest, an upper-case digest, no row: stay.
  rapatrie("e.wav", c, "f-suppr");
  site("f-suppr", {{"current_version", 1}, {"deleted_at", "2026-12-01T00:00:00Z"}},
       json::array({{{"version_no", 1}, {"size_bytes", c.size()}, {"contenu_sha256", sha256_hexa(c)}}}));
  rapatrie("f.wav", c, "f-taille");
  // The digest is right and the size one byte too large, so the size alone must be enough to hold
  // the file.
  site("f-taille", {{"current_version", 1}},
       json::array({{{"version_no", 1}, {"size_bytes", c.size() + 1}, {"contenu_sha256", sha256_hexa(c)}}}));
  rapatrie("g.wav", c, "f-empreinte");
  identique("f-empreinte", "autre ch");
  rapatrie("h.wav", c, "f-maj");
  // Size and content agree, and only the letter case of the digest differs: the comparison is
  // exact.
  site("f-maj", {{"current_version", 1}},
       json::array({{{"version_no", 1}, {"size_bytes", c.size()}, {"contenu_sha256", majuscules}}}));
  rapatrie("i.wav", c, "f-absent");
  // Never candidates: an empty file never sent, a file already a placeholder.
  rapatrie("j.wav", "", "vide");
  const auto nuageux = rapatrie("k.wav", c, "f-nuage");
  identique("f-nuage", c);
  nuage->marquer(nuageux);
  // The keep marker, five components deep at least, holds its files.
  ecrire(suivi / "En cours/Garde/.garder-sur-le-mac", "");
  const auto garde = rapatrie("En cours/Garde/l.wav", c, "f-garde");
  identique("f-garde", c);
  // Checked on its own first, so that a marker too shallow to be seen shows up here and not as a
  // wrong count further down.
  ASSERT_TRUE(stockage::garde_sur_le_mac(garde));

  d->vider_journal();
  EXPECT_EQ(rendre(), 3u);
  EXPECT_EQ(expulses(), (std::set<fs::path>{hors_projet, autre, sans_version}));
  EXPECT_NE(journal_appli().find("miroir : 3 fichier(s) déjà montés et identiques sur le site, rendus au nuage"),
            std::string::npos);
  const auto lectures = lectures_files();
  // The candidates number fewer than the 40 of a batch, so one read has to carry them all.
  ASSERT_EQ(lectures.size(), 1u);
  // `%2C` is the comma, percent-encoded in the query.
  EXPECT_NE(lectures[0].find("select=id%2Ccurrent_version%2Cdeleted_at%2Cfile_versions"), std::string::npos)
      << lectures[0];
  // These three are set aside before the request is built, so their ids never reach the site.
  for (const char* absent : {"vide", "f-nuage", "f-ouvert"}) EXPECT_EQ(lectures[0].find(absent), std::string::npos);
  // Handed back, they stay recorded as brought down.
  EXPECT_TRUE(est_rapatrie(*app, hors_projet));
  (void)ouvert;
}

// The same file as "b.wav" in the test above, which goes back when Live's state is known. Here the
// state comes from `live::session_ouverte`, worked out from the process list and the log, and an
// unknown set stops the run before any read.
TEST_F(Rendre, LiveOuvertSurUnProjetQuOnNePeutDireRienNeRetourne) {
  const std::string c = "contenu";
  rapatrie("b.wav", c, "f-hors");
  identique("f-hors", c);
  // Live runs, and its log names no set.
  ecrire(maison / "Library/Preferences/Ableton/Live 12.0/Log.txt", "démarrage\n");
  liste_processus->poser_processus(std::vector<plateforme::ProcessusNomme>{{"7", "Live"}});
  installer_live(*app, [this] { return live::session_ouverte(*app); });
  d->vider_journal();
  EXPECT_EQ(rendre(), 0u);
  EXPECT_TRUE(nuage->demandes().empty());
  EXPECT_TRUE(lectures_files().empty());
}

// One file more than `LOT_FICHIERS_SITE`: 41 ids make a read of 40 and a read of 1, and the files
// of both batches go back.
TEST_F(Rendre, QuaranteEtUnFichiersDeuxRequetes) {
  for (int i = 0; i < 41; ++i) {
    // Two digits keep any id from being part of another: unpadded, "f-1" would also be found in
    // "f-10" and spoil the count below.
    const std::string id = fmt::format("f-{:02}", i);
    const std::string c = "son " + id;
    rapatrie(fmt::format("Lot/{}.wav", id), c, id);
    identique(id, c);
  }
  d->vider_journal();
  EXPECT_EQ(rendre(), 41u);
  std::vector<int> tailles;
  for (const auto& cible : lectures_files()) {
    int n = 0;
    for (int i = 0; i < 41; ++i) n += cible.find(fmt::format("f-{:02}", i)) != std::string::npos;
    tailles.push_back(n);
  }
  // Sorted, so the test does not depend on which batch is read first.
  std::ranges::sort(tailles);
  EXPECT_EQ(tailles, (std::vector<int>{1, 40}));
}

// "c.wav" is marked as brought down and identical on the site, so only its damaged fact can keep
// it here.
TEST_F(Rendre, UnRegistreDechireNeDonneQueSesLignesEntieres) {
  const std::string c = "contenu";
  const auto entier = rapatrie("b.wav", c, "f-b");
  identique("f-b", c);
  const fs::path dechire = suivi / "c.wav";
  ecrire(dechire, c);
  noter_rapatrie(*app, dechire);
  identique("f-c", c);
  const fs::path registre_faits = donnees() / NOM_FAITS;
  // The last line lacks nothing but its closing brace, and its size of 7 is that of "contenu":
  // read leniently, it would send "c.wav" back too. The line that is no JSON must not hide the
  // whole one before it.
  ecrire(registre_faits, lire(registre_faits) + "pas du json\n" +
                             fmt::format(R"({{"chemin":"{}","taille":7,"modifie":1,"fichier":"f-c")", dechire.string()));
  EXPECT_EQ(rendre(), 1u);
  EXPECT_EQ(expulses(), std::set<fs::path>{entier});
}

// With a 500 on the read, nothing proves the file identical, so it stays. The failure does not
// escape as an exception: the count is 0 and no summary is logged.
TEST_F(Rendre, UneLectureRefuseeSauteSonLot) {
  const std::string c = "contenu";
  rapatrie("b.wav", c, "f-hors");
  identique("f-hors", c);
  essai::double_service::Panne p;
  p.service = essai::double_service::Service::Rest;
  p.chemin = "/rest/v1/files";
  p.statuts = {500};
  d->ajouter_panne(p);
  EXPECT_EQ(rendre(), 0u);
  EXPECT_TRUE(nuage->demandes().empty());
  EXPECT_EQ(journal_appli().find("rendus au nuage"), std::string::npos);
}

}  // namespace
}  // namespace vrix::miroir
