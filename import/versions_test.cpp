/*
 * Checks three things about a sent file's versions: the turning of a timestamp into two local
 * texts, the search for a record by path text, and the reading of the current version and version
 * rows from the site. The date test is a plain call; the others run coroutines to their end,
 * against a registry file written to disk or against the service double `d`. The double keeps a
 * journal of requests, which tests empty before the calls whose requests they count.
 */
#include "import/versions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/reseau.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::versions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string PROJET = "00000000-0000-4000-8000-000000000001";

// ---- The two local forms of a date.

struct CasDate {
  std::string texte;
  std::chrono::seconds decalage;
  // First the text to show, then the form for a file name, which has neither slash nor colon. None
  // when the text must be refused.
  std::optional<std::pair<std::string, std::string>> attendu;
};

// The text is brought to UTC by its own offset, then moved by decalage: 09:05 at +05:30 is 03:35
// UTC. Seconds are cut, not rounded, so 09:05:59 stays 09:05. Impossible days, hour 24, a missing
// time and a missing offset are refused.
TEST(VersionsDates, JourMoisHeureMinuteAuDecalageDonne) {
  using P = std::pair<std::string, std::string>;
  const std::vector<CasDate> cas = {
      {"2024-03-07T09:05:00+00:00", 1h, P{"07/03 10:05", "07-03 10h05"}},
      // Past midnight at the offset: the next day, the next month here.
      {"2024-03-31T23:30:00+00:00", 1h, P{"01/04 00:30", "01-04 00h30"}},
      {"2024-03-07T23:30:00Z", 1h, P{"08/03 00:30", "08-03 00h30"}},
      {"2024-03-07T09:05:59.123456+00:00", 0s, P{"07/03 09:05", "07-03 09h05"}},
      // The text's own offset counts before the local one.
      {"2024-03-07T09:05:00-05:00", 0s, P{"07/03 14:05", "07-03 14h05"}},
      {"2024-03-07T09:05:00+05:30", 0s, P{"07/03 03:35", "07-03 03h35"}},
      {"2024-03-07T09:05:00Z", -5h, P{"07/03 04:05", "07-03 04h05"}},
      {"2024-03-07T09:05:00Z", 5h + 30min, P{"07/03 14:35", "07-03 14h35"}},
      {"2024-01-01T02:00:00Z", -5h, P{"31/12 21:00", "31-12 21h00"}},
      {"2024-02-29T12:00:00Z", 0s, P{"29/02 12:00", "29-02 12h00"}},
      {"2024-02-30T10:00:00Z", 0s, std::nullopt},
      {"2024-03-07T24:00:00Z", 0s, std::nullopt},
      {"2024-03-07", 0s, std::nullopt},
      {"2024-03-07T09:05:00", 0s, std::nullopt},
      {"", 0s, std::nullopt},
      {"not a date", 0s, std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(dates(c.texte, c.decalage), c.attendu) << c.texte << " " << c.decalage.count();
}

// ---- The record of a local file.

class VersionsFiche : public essai::RegistreEssai {
 protected:
  // Writes the whole registry file through its own serialiser, so the search reads it as it would
  // a real one. A second call would replace the records, not add to them.
  void inscrire(const std::map<std::string, registre::Fiche>& fiches) {
    registre::Registre r;
    r.fichiers = fiches;
    fs::create_directories(donnees());
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  }
  std::optional<registre::Fiche> chercher(std::string chemin) {
    std::optional<registre::Fiche> f;
    pendant_que_l_horloge_avance([&] {
      // The test thread blocks on the future while the app's executor runs the coroutine. The path
      // is moved into the coroutine's own parameter, and so outlives this statement.
      auto fut = asio::co_spawn(app->executeur(), fiche(*app, std::move(chemin)), asio::use_future);
      f = fut.get();
    });
    return f;
  }
};

TEST_F(VersionsFiche, SousLeTexteExactDuChemin) {
  const registre::Fiche prise{"f-nfc", PROJET, 2, "", 0, 0, "poste"};
  const registre::Fiche brute{"f-brut", PROJET, 1, "", 0, 0, "site"};
  // "é" precomposed in the key; a name that is not UTF-8 is keyed with U+FFFD.
  inscrire({{"/m/Son/Pr\xc3\xa9lude.wav", prise}, {"/m/Son/bruit-\xef\xbf\xbd.wav", brute}});
  EXPECT_EQ(chercher("/m/Son/Pr\xc3\xa9lude.wav"), prise);
  // The same name decomposed ("e" and a combining acute) is another text.
  EXPECT_EQ(chercher("/m/Son/Pre\xcc\x81lude.wav"), std::nullopt);
  // The raw byte becomes U+FFFD before the search, which is how it meets the key written above.
  EXPECT_EQ(chercher("/m/Son/bruit-\xff.wav"), brute);
  // A doubled slash is not folded, and on the next line a lower-case "p" is not matched to the
  // capital: the text must be the same throughout.
  EXPECT_EQ(chercher("/m/Son//Pr\xc3\xa9lude.wav"), std::nullopt);
  EXPECT_EQ(chercher("/m/Son/prélude.wav"), std::nullopt);
  EXPECT_EQ(chercher(""), std::nullopt);
}

// ---- The versions on the site.

class VersionsLire : public essai::SessionDouble {
 protected:
  Resultat<Versions> lire_versions(const std::string& fichier) { return attendre(versions::lire(*app, fichier)); }

  // Keeps the REST requests alone, so that other exchanges with the double do not upset the
  // counts. The target is returned rather than the path because it carries the query.
  std::vector<std::string> cibles_rest() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal()) {
      if (v.chemin.starts_with("/rest/v1/")) r.push_back(v.cible);
    }
    return r;
  }
};

TEST_F(VersionsLire, TroisVersionsDeLaPlusRecenteALaPremiere) {
  const std::string f = d->publier_fichier(PROJET, "prise.wav", "un");
  // Moves the double's clock so the versions get different creation times, which the comparison of
  // cree(3) with cree(1) relies on.
  d->avancer(60);
  ASSERT_EQ(d->publier_version(f, "deux !"), 2u);
  d->avancer(60);
  ASSERT_EQ(d->publier_version(f, "trois, et plus"), 3u);
  d->vider_journal();

  auto v = lire_versions(f);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->courante, 3u);
  ASSERT_EQ(v->liste.size(), 3u);
  const auto lignes = d->base().lire("file_versions");
  // The creation times are the double's own, so the expected values are looked up in its rows by
  // version number.
  const auto cree = [&](std::uint64_t no) {
    for (const auto& l : lignes)
      if (l.value("version_no", 0u) == no) return l.value("created_at", "");
    return std::string();
  };
  // The sizes are the byte lengths of the published contents: "trois, et plus" is 14, "deux !" 6
  // and "un" 2.
  EXPECT_EQ(v->liste, (std::vector<VersionSite>{{3, cree(3), 14}, {2, cree(2), 6}, {1, cree(1), 2}}));
  EXPECT_NE(cree(3), cree(1));
  // Two requests in this order, with the commas of select percent-encoded. The descending order is
  // asked of the site.
  EXPECT_EQ(cibles_rest(), (std::vector<std::string>{
                               "/rest/v1/files?select=current_version%2Cdeleted_at&id=eq." + f,
                               "/rest/v1/file_versions?select=version_no%2Csize_bytes%2Ccreated_at&file_id=eq." + f +
                                   "&order=version_no.desc",
                           }));
}

// A row needs a non-negative integer number and a text date, or it is skipped; a bad size only
// becomes 0. Of the seven rows, v3 falls for its null date, v2 and v1 for their numbers, and w1
// belongs to another file. The date's content is not judged, so "hier" passes, and 0 is a valid
// version number.
TEST_F(VersionsLire, LignesIncompletesLaisseesOuTailleZero) {
  d->base().remplacer("files", json::array({{{"id", "f1"}, {"project_id", PROJET}, {"name", "a.wav"},
                                              {"current_version", 4}, {"deleted_at", nullptr}}}));
  d->base().remplacer("file_versions",
                      json::array({
                          {{"id", "v5"}, {"file_id", "f1"}, {"version_no", 5}, {"size_bytes", nullptr}, {"created_at", "2024-03-07T09:05:00+00:00"}},
                          {{"id", "v4"}, {"file_id", "f1"}, {"version_no", 4}, {"size_bytes", -3}, {"created_at", "hier"}},
                          {{"id", "v3"}, {"file_id", "f1"}, {"version_no", 3}, {"size_bytes", 7}, {"created_at", nullptr}},
                          {{"id", "v2"}, {"file_id", "f1"}, {"version_no", -2}, {"size_bytes", 7}, {"created_at", "x"}},
                          {{"id", "v1"}, {"file_id", "f1"}, {"version_no", "1"}, {"size_bytes", 7}, {"created_at", "x"}},
                          {{"id", "v0"}, {"file_id", "f1"}, {"version_no", 0}, {"size_bytes", 1.5}, {"created_at", "y"}},
                          {{"id", "w1"}, {"file_id", "f2"}, {"version_no", 9}, {"size_bytes", 1}, {"created_at", "z"}},
                      }));
  auto v = lire_versions("f1");
  ASSERT_TRUE(v) << v.error();
  // The current version is taken from the file's row, not from the list: it stays 4 although a
  // version 5 is listed.
  EXPECT_EQ(v->courante, 4u);
  EXPECT_EQ(v->liste, (std::vector<VersionSite>{{5, "2024-03-07T09:05:00+00:00", 0}, {4, "hier", 0}, {0, "y", 0}}));

  // Read but no version row: an empty list, no error.
  d->base().remplacer("file_versions", json::array());
  v = lire_versions("f1");
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->liste.empty());
}

// No row, a deletion date, and a current version that is null, negative or a string all end in the
// same message.
TEST_F(VersionsLire, FichierPartiSupprimeOuSansVersionCourante) {
  const std::string plus(PLUS_SUR_VRIX);
  d->base().remplacer("files",
                      json::array({
                          {{"id", "corbeille"}, {"current_version", 2}, {"deleted_at", "2024-03-07T09:05:00+00:00"}},
                          {{"id", "sans"}, {"current_version", nullptr}, {"deleted_at", nullptr}},
                          {{"id", "negative"}, {"current_version", -1}, {"deleted_at", nullptr}},
                          {{"id", "texte"}, {"current_version", "2"}, {"deleted_at", nullptr}},
                      }));
  // The file in the trash still has a version row, so its refusal can only come from the files
  // row.
  d->base().remplacer("file_versions",
                      json::array({{{"id", "v"}, {"file_id", "corbeille"}, {"version_no", 1}, {"size_bytes", 1},
                                    {"created_at", "2024-03-07T09:05:00+00:00"}}}));
  for (const std::string f : {"parti", "corbeille", "sans", "negative", "texte"}) {
    // Emptied for each file, since the count of one request below is per file.
    d->vider_journal();
    EXPECT_EQ(lire_versions(f), Resultat<Versions>(std::unexpected(plus))) << f;
    // Nothing more is asked of a file that is not there.
    EXPECT_EQ(cibles_rest().size(), 1u) << f;
  }
}

// Three failures, each with its own message. The first is built on LIBELLE, the start of the
// sentence about reading the versions later.
TEST_F(VersionsLire, SansReseauSansSessionOuRefus) {
  const std::string f = d->publier_fichier(PROJET, "prise.wav", "un");
  reseau::perdu(*app);
  d->vider_journal();
  EXPECT_EQ(lire_versions(f).error(), "Pas de réseau. Les versions se liront au retour.");
  EXPECT_TRUE(cibles_rest().empty());

  // The network must be back before the next two cases, which expect other messages than the one
  // for a lost network.
  reseau::revenu(*app);
  essai::double_service::Panne lent;
  lent.service = essai::double_service::Service::Rest;
  // The fault hits the second read only: the files row is still read, so this covers the error
  // path of the version rows.
  lent.chemin = "/rest/v1/file_versions";
  lent.statuts = {503};
  d->ajouter_panne(lent);
  EXPECT_EQ(lire_versions(f).error(),
            "Le site met trop de temps à répondre. VRIX réessaiera tout seul dans un moment.");
  d->vider_pannes();

  deconnecter();
  EXPECT_EQ(lire_versions(f).error(), "Connecte-toi dans la fenêtre VRIX pour voir tes dossiers.");
}

}  // namespace
}  // namespace vrix::versions
