/*
 * Checks the storage inventory from the pure parts up to the whole. choisir, est_fichier_systeme
 * and document_charge run on tables of cases with no disk involved; the Inventaire fixture then
 * builds a small home with a library, links, logs and dated files, and compares what
 * projets_du_mac, documents_recents_de_live and etat make of it. Expected sizes are asked of the
 * file system instead of written down, because block sizes differ from one to another. File dates
 * are set by hand after the writing, which would otherwise leave the present time on them.
 */
#include "miroir/inventaire.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/dates.hpp"
#include "miroir/stockage.hpp"
#include "tests/appli_essai.hpp"
#include "tests/fuseau_horaire.hpp"

namespace vrix::stockage {
namespace {

constexpr std::uint64_t JOUR = 86'400;
constexpr std::uint64_t GO = 1'000'000'000;
// A fixed instant, so the choice does not depend on a clock. It is far larger than the longest age
// used below, 400 days, so il_y_a does not wrap.
constexpr std::uint64_t MAINTENANT = 1'800'000'000;

ProjetLocal projet(const std::string& id, std::uint64_t octets, std::uint64_t dernier, bool garde = false) {
  // The folder does not exist; choisir does not look at dossier.
  return {.projet = id, .dossier = "/m/VRIX/a/" + id, .octets = octets, .dernier = dernier, .garde = garde};
}

struct CasChoix {
  std::string nom;
  std::vector<ProjetLocal> inventaire;
  Reglages reglages;
  // In the expected order: the vectors are compared whole, so the right ids in another order fail.
  std::vector<std::string> attendu;
};

TEST(Choisir, DelaiLimiteEtProteges) {
  const auto il_y_a = [](std::uint64_t s) { return MAINTENANT - s; };
  // In the over-limit case the total starts at 130 GO; p is protected as the most recent and k is
  // kept. From the oldest on, a leaves 120, b 105, c 103 and d 98, which is under 100, so e stays.
  // d goes before e at equal age because it comes first in the inventory.
  const std::vector<CasChoix> cas = {
      {"inactif : rien",
       {projet("a", 10 * GO, 0)},
       {.actif = false, .delai_jours = 1, .limite_go = 0, .derniers = 0},
       {}},
      {"derniers 5 avec quatre projets : rien",
       {projet("a", 1, 0), projet("b", 1, 0), projet("c", 1, 0), projet("d", 1, 0)},
       {},
       {}},
      // 130 Go dont 66 gardés et 30 protégés, limite 100 Go, délai 30 jours.
      {"limite dépassée",
       {projet("p", 30 * GO, MAINTENANT), projet("k", 66 * GO, il_y_a(400 * JOUR), true),
        projet("f", 1 * GO, il_y_a(JOUR - 1)), projet("a", 10 * GO, il_y_a(40 * JOUR)),
        projet("d", 5 * GO, il_y_a(JOUR)), projet("b", 15 * GO, il_y_a(3 * JOUR)),
        projet("c", 2 * GO, il_y_a(2 * JOUR)), projet("e", 1 * GO, il_y_a(JOUR))},
       {.actif = true, .delai_jours = 30, .limite_go = 100, .derniers = 1},
       // Down to 98 Go after d: e, idle one day as well, is no longer needed.
       {"a", "b", "c", "d"}},
      {"86 399 s ne suffisent jamais",
       {projet("p", 129 * GO, MAINTENANT), projet("f", 1 * GO, il_y_a(JOUR - 1))},
       {.actif = true, .delai_jours = 30, .limite_go = 100, .derniers = 1},
       {}},
      {"sous la limite, le délai seul",
       {projet("a", 10 * GO, il_y_a(30 * JOUR)), projet("b", 10 * GO, il_y_a(30 * JOUR - 1)),
        projet("c", 10 * GO, il_y_a(3 * JOUR))},
       {.actif = true, .delai_jours = 30, .limite_go = 100, .derniers = 0},
       {"a"}},
      {"gardé jamais choisi, le plus vieux d'abord",
       {projet("k", 1, 0, true), projet("jeune", 1, il_y_a(31 * JOUR)), projet("vieux", 1, il_y_a(90 * JOUR))},
       {.actif = true, .delai_jours = 30, .limite_go = 0, .derniers = 0},
       {"vieux", "jeune"}},
      {"un dernier usage à venir compte pour 0",
       {projet("futur", 1, MAINTENANT + 1000)},
       {.actif = true, .delai_jours = 1, .limite_go = 0, .derniers = 0},
       {}},
      {"les protégés sont les plus récents",
       {projet("vieux", 1, 10), projet("recent", 1, 30), projet("moyen", 1, 20)},
       {.actif = true, .delai_jours = 1, .limite_go = 0, .derniers = 2},
       {"vieux"}},
  };
  // The edges sit one second apart: idle for exactly 30 days is chosen and one second less is not;
  // a full day lets the limit act while 86,399 s does not, even if the total then stays at 130 GO.
  // With four projects and five protected places, the whole inventory is protected although no
  // last use is known.
  for (const auto& c : cas) EXPECT_EQ(choisir(c.inventaire, c.reglages, MAINTENANT), c.attendu) << c.nom;
}

TEST(FichiersSysteme, LesQuatreNomsOctetPourOctet) {
  // The carriage return is part of the fourth name, so "Icon" alone, in the second list, is an
  // ordinary file.
  for (const char* nom : {".DS_Store", "Thumbs.db", "desktop.ini", "Icon\r"})
    EXPECT_TRUE(est_fichier_systeme(nom)) << nom;
  // Case matters, and "._a.wav" counts as the user's file.
  for (const char* nom : {".ds_store", "Icon", "Icon\r\n", "thumbs.db", "Desktop.ini", "._a.wav", ""}) {
    EXPECT_FALSE(est_fichier_systeme(nom)) << nom;
  }
}

struct CasLigne {
  std::string ligne;
  std::optional<std::pair<std::filesystem::path, std::uint64_t>> attendu;
};

TEST(DocumentCharge, DateLueChampParChamp) {
  const auto t = [](std::int64_t a, unsigned mo, unsigned j, unsigned h, unsigned mi, unsigned s) {
    // This is the same conversion as the code under test uses, so the table checks how the fields
    // are cut and refused, not the calendar arithmetic itself.
    return static_cast<std::uint64_t>(date::secondes_de({a, mo, j, h, mi, s}));
  };
  using P = std::pair<std::filesystem::path, std::uint64_t>;
  // The refused lines each break one rule: a day past the month's end, a month, hour, minute or
  // second out of range, a letter in a number, a missing opening quote, or no date. The last is 27
  // bytes long and passes the length check; it fails because "Load" is not a year.
  const std::vector<CasLigne> cas = {
      {R"(2024-03-14T10:22:33.123: info: Loading document "/m/a b/Set.als")",
       P{"/m/a b/Set.als", t(2024, 3, 14, 10, 22, 33)}},
      // Any byte between the fields; the path runs to the end without a closing quote.
      {R"(2024/02/29 23h59m59 Loading document "/m/x.als)", P{"/m/x.als", t(2024, 2, 29, 23, 59, 59)}},
      {R"(2024-03-14T10:22:33 Loading document "")", P{"", t(2024, 3, 14, 10, 22, 33)}},
      {R"(2024-02-30T10:00:00: info: Loading document "/m/x.als")", std::nullopt},
      {R"(2023-02-29T10:00:00 Loading document "/m/x.als")", std::nullopt},
      {R"(2024-13-01T10:00:00 Loading document "/m/x.als")", std::nullopt},
      {R"(2024-01-01T24:00:00 Loading document "/m/x.als")", std::nullopt},
      {R"(2024-01-01T10:60:00 Loading document "/m/x.als")", std::nullopt},
      {R"(2024-01-01T10:00:60 Loading document "/m/x.als")", std::nullopt},
      {R"(2024-01-0aT10:00:00 Loading document "/m/x.als")", std::nullopt},
      {R"(2024-03-14T10:22:33: info: Loading document /m/x.als)", std::nullopt},
      {R"(Loading document "/m/x.als")", std::nullopt},
      // Before 1970: 0.
      {R"(1969-12-31T23:59:59 Loading document "/m/x.als")", P{"/m/x.als", 0}},
      {R"(-999-01-01T00:00:00 Loading document "/m/x.als")", P{"/m/x.als", 0}},
  };
  // With offset 0, local time and UTC are the same. In "-999-01-01" the sign takes one of the
  // year's four bytes, so the month still starts at byte 5; the date is accepted and its negative
  // seconds become 0.
  for (const auto& c : cas) EXPECT_EQ(miroir::document_charge(c.ligne, 0), c.attendu) << c.ligne;
  // East of UTC, local time comes earlier.
  EXPECT_EQ(miroir::document_charge(R"(2024-03-14T10:22:33 Loading document "/m/x.als")", 7200),
            (P{"/m/x.als", t(2024, 3, 14, 8, 22, 33)}));
  // One hour after the epoch minus two hours gives -3600, clamped to 0.
  EXPECT_EQ(miroir::document_charge(R"(1970-01-01T01:00:00 Loading document "/m/x.als")", 7200), (P{"/m/x.als", 0}));
}

// A home three components deep (/tmp/<sandbox>, as /home/<user>), the library
// at its "VRIX", and the application clock on 2024-10-04.
class Inventaire : public essai::AppliEssai {
 protected:
  void SetUp() override {
    // The base class goes first: racine is needed on the next line.
    AppliEssai::SetUp();
    // The depth matters for the keep mark, which is ignored in folders too close to the root. Here
    // bibli/Act/Deux has six components, deep enough to count.
    ASSERT_EQ(std::distance(racine.begin(), racine.end()), 3) << racine;
    definir("HOME", racine.string());
    bibli = racine / "VRIX";
  }

  // Written with the modification time `quand` (Unix seconds).
  void fichier(const fs::path& chemin, std::uint64_t quand, std::string_view contenu = "son") {
    ecrire(chemin, contenu);
    // After the writing, which sets the time to now.
    dater(chemin, quand);
  }
  static void dater(const fs::path& chemin, std::uint64_t quand) {
    // Access time first, then modification time; utimensat takes both.
    const timespec t[2] = {{static_cast<time_t>(quand), 0}, {static_cast<time_t>(quand), 0}};
    // A failed ASSERT leaves this helper alone: the test goes on with a wrong date, already marked
    // as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << chemin;
  }
  void lier(const nlohmann::json& liens) { ecrire(donnees() / "bibliotheque-liens.json", liens.dump(2)); }
  // The sum of the files' sizes on disk.
  static std::uint64_t blocs(const std::vector<fs::path>& fichiers) {
    std::uint64_t t = 0;
    // taille_sur_disque follows links, so the lists passed here name regular files.
    for (const auto& f : fichiers) t += taille_sur_disque(f);
    return t;
  }
  static std::uint64_t le(std::int64_t a, unsigned mo, unsigned j, unsigned h, unsigned mi, unsigned s) {
    return static_cast<std::uint64_t>(date::secondes_de({a, mo, j, h, mi, s}));
  }
  std::vector<ProjetLocal> inventaire() {
    auto v = projets_du_mac(*app);
    // Sorted by id, so that the tests can use fixed indexes.
    std::ranges::sort(v, {}, &ProjetLocal::projet);
    return v;
  }

  fs::path bibli;
};

TEST_F(Inventaire, TailleDernierUsageEtGarde) {
  // The reference date: the other times are set around it so that a wrongly counted file would
  // show up in dernier.
  const std::uint64_t t1 = le(2024, 9, 1, 12, 0, 0);
  const fs::path un = bibli / "Act" / "Un";
  fichier(un / "a.wav", t1);
  fichier(un / "Sons" / "b.wav", t1 - 50);
  // Newer, but neither is the user's work.
  fichier(un / ".DS_Store", t1 + 100);
  // Newer than the rest by 200 s. It must add to octets and leave dernier at t1.
  fichier(un / "Ableton Project Info" / "Prefs.cfg", t1 + 200);
  // Sparse: ten megabytes long, almost nothing on disk.
  {
    const int fd = ::open((un / "creux.wav").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Stretching the file allocates nothing; the single byte written next takes the first block.
    // Both change the modification time, so the file is dated last.
    ASSERT_EQ(::ftruncate(fd, 10'000'000), 0);
    ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
    ::close(fd);
    dater(un / "creux.wav", t1 - 10);
  }
  // A link is not followed: neither its target's size nor its time.
  fichier(racine / "Dehors" / "gros.wav", t1 + 300, std::string(100'000, 'g'));
  // One link to a file and one to a folder, both leading to something larger and newer than the
  // project. Following either would raise the size and push dernier to t1 + 300.
  fs::create_symlink(racine / "Dehors" / "gros.wav", un / "lien.wav");
  fs::create_directory_symlink(racine / "Dehors", un / "dossier-lien");

  const fs::path deux = bibli / "Act" / "Deux";
  fichier(deux / "d.wav", t1);
  ecrire(deux / std::string(MARQUE_GARDER), "");
  // The mark is not a system file, so its own time counts as a use. Left at the present moment, it
  // would hide the recorded opening this project is meant to show.
  dater(deux / std::string(MARQUE_GARDER), t1 - 1000);
  const std::uint64_t ouverture = t1 + 5000;
  // The later of the two sources wins: for "deux" the opening comes after its files, for "un" long
  // before them.
  ecrire(donnees() / "ouvertures.json", nlohmann::json{{"deux", ouverture}, {"un", t1 - 99999}}.dump());

  fichier(racine / "Ailleurs" / "Trois" / "t.wav", t1);
  // Of five links two survive. "trois" lies outside the library, "sorti" starts with the library's
  // path but climbs out of it through "..", and "parti" names a folder that does not exist.
  lier({{"un", un.string()},
        {"deux", deux.string()},
        {"trois", (racine / "Ailleurs" / "Trois").string()},
        {"sorti", (bibli / "Act" / ".." / ".." / "Ailleurs" / "Trois").string()},
        {"parti", (bibli / "Act" / "Parti").string()}});

  const auto v = inventaire();
  ASSERT_EQ(v.size(), 2u);
  // Confirms that the file really is sparse here; otherwise the size comparison below would not
  // tell blocks from length.
  EXPECT_LT(taille_sur_disque(un / "creux.wav"), 1'000'000u);
  EXPECT_EQ(v[0], (ProjetLocal{.projet = "deux",
                               .dossier = deux,
                               .octets = blocs({deux / "d.wav", deux / std::string(MARQUE_GARDER)}),
                               .dernier = ouverture,
                               .garde = true}));
  EXPECT_EQ(v[1], (ProjetLocal{.projet = "un",
                               .dossier = un,
                               .octets = blocs({un / "a.wav", un / "Sons/b.wav", un / ".DS_Store",
                                                un / "Ableton Project Info/Prefs.cfg", un / "creux.wav"}),
                               .dernier = t1,
                               .garde = false}));
}

// Live's logs of two versions; their dates read with the offset of now
// (summer time on 2024-10-04), not of March.
TEST_F(Inventaire, LesSetsQueLiveAChargesComptent) {
  // One hour east of UTC in winter and two in summer, from the last Sunday of March to the last
  // Sunday of October.
  essai::FuseauHoraire paris("CET-1CEST,M3.5.0,M10.5.0/3");
  const fs::path live = bibli / "Act" / "Live";
  // Older than the log lines, so the file's own date can't decide the result.
  fichier(live / "Live.als", le(2024, 1, 1, 0, 0, 0));
  lier({{"live", live.string()}});
  const fs::path logs = racine / "Library/Preferences/Ableton";
  // Case and accents do not matter to "in the folder".
  const std::string set = (bibli / "act" / "LIVE" / "Live.als").string();
  ecrire(logs / "Live 11.3.4" / "Log.txt", fmt::format("2024-03-14T10:22:33.123456: info: Loading document \"{}\"\n"
                                                       "2024-03-14T10:30:00.000000: info: autre chose\n",
                                                       set));
  // The 30th of February drops the first line. The second has no closing quote, so its path keeps
  // the "\r" before the newline.
  ecrire(logs / "Live 12.0" / "Log.1.txt", fmt::format("2024-02-30T10:00:00.000000: info: Loading document \"{}\"\n"
                                                       "2024-03-01T10:00:00.000000: info: Loading document \"{}\r\n",
                                                       set, set));
  // Its name does not start with "Log". If it were read, its June date would win over the one of
  // March.
  ecrire(logs / "Live 12.0" / "Notes.txt", fmt::format("2024-06-01T10:00:00: Loading document \"{}\"\n", set));

  auto documents = documents_recents_de_live(*app);
  // The order in which folders are listed is not fixed, so the result is sorted first.
  std::ranges::sort(documents);
  // 10:22:33 less two hours. On the 14th of March the real offset was one hour; the offset of
  // October is applied all the same.
  const std::uint64_t mars_14 = le(2024, 3, 14, 8, 22, 33);
  EXPECT_EQ(documents, (DocumentsRecents{{set, mars_14}, {set + "\r", le(2024, 3, 1, 8, 0, 0)}}));
  const auto v = inventaire();
  ASSERT_EQ(v.size(), 1u);
  // The path ending in "\r" lies in the folder too, but its date of the 1st of March is the
  // earlier one.
  EXPECT_EQ(v[0].dernier, mars_14);
}

TEST_F(Inventaire, SansLogsNiLiensRien) {
  EXPECT_TRUE(documents_recents_de_live(*app).empty());
  EXPECT_TRUE(projets_du_mac(*app).empty());
  // A plain file where the folder should be: listing it gives an error, which ends in an empty
  // result, not an exception.
  ecrire(racine / "Library/Preferences/Ableton", "pas un dossier");
  EXPECT_TRUE(documents_recents_de_live(*app).empty());
}

TEST_F(Inventaire, EtatDuStockage) {
  // Ages are counted from the application's clock, not the computer's, so they stay the same
  // whenever the test runs.
  const std::uint64_t maintenant = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
  const fs::path vieux = bibli / "Act" / "Vieux";
  const fs::path garde = bibli / "Act" / "Garde";
  const fs::path neuf = bibli / "Act" / "Neuf";
  fichier(vieux / "v.wav", maintenant - 40 * JOUR, std::string(5000, 'v'));
  fichier(garde / "g.wav", maintenant - 90 * JOUR, std::string(9000, 'g'));
  ecrire(garde / std::string(MARQUE_GARDER), "");
  // Without this the mark's present time would become the last use of "garde".
  dater(garde / std::string(MARQUE_GARDER), maintenant - 90 * JOUR);
  fichier(neuf / "n.wav", maintenant - 1 * JOUR);
  lier({{"vieux", vieux.string()}, {"garde", garde.string()}, {"neuf", neuf.string()}});
  // One file in a subfolder and one directly in the quarantine: the sum must cover both levels.
  ecrire(donnees() / "liberes" / "p1" / "a.wav", std::string(20000, 'q'));
  ecrire(donnees() / "liberes" / "b.wav", "b");
  // With derniers at 0 no project is protected for being recent, so age alone decides: "vieux" is
  // past 30 days, "neuf" is not, and "garde" is the oldest but kept.
  ecrire(donnees() / "stockage.json", R"({"derniers":0,"delai_jours":30})");
  nuage->fixer_place_libre(123456789);

  const std::uint64_t o_vieux = blocs({vieux / "v.wav"});
  const std::uint64_t total = o_vieux + blocs({garde / "g.wav", garde / std::string(MARQUE_GARDER), neuf / "n.wav"});
  const std::uint64_t quarantaine = blocs({donnees() / "liberes/p1/a.wav", donnees() / "liberes/b.wav"});
  // Compared as text, which fixes the names, their order and the compact form. The doubled braces
  // stand for single ones in fmt. actif and limite_go are not in the settings file, so they show
  // their defaults.
  EXPECT_EQ(etat(*app).dump(),
            fmt::format(R"({{"a_liberer":1,"gardes":1,"libres":123456789,"octets":{},"octets_a_liberer":{},)"
                        R"("projets":3,"quarantaine":{},)"
                        R"("reglages":{{"actif":true,"delai_jours":30,"derniers":0,"limite_go":0}}}})",
                        total, o_vieux, quarantaine));

  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto j = etat(*app);
  EXPECT_EQ(j["a_liberer"], 0);
  EXPECT_EQ(j["octets_a_liberer"], 0);
  // Switching the rule off empties the choice and leaves the inventory alone: the same folders are
  // measured again and give the same total.
  EXPECT_EQ(j["octets"], total);
}

}  // namespace
}  // namespace vrix::stockage
