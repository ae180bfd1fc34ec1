/*
 * Checks the ledgers through real files in the test application's data folder: each case writes
 * raw bytes or calls the appending functions, then compares what the readers return and often the
 * exact bytes left on disk. Torn lines, duplicates, sizes at and just past a limit, moved paths
 * and the sending order are covered. Several cases rewrite a ledger behind the cache's back, so
 * they also rely on the reload when its signature changes.
 */
#include "miroir/faits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miroir/echecs.hpp"
#include "miroir/etat.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::miroir {
namespace {

// Uses the production writer, so the expected bytes follow its format; the first test pins that
// format with a literal.
std::string ligne(std::string_view chemin, std::uint64_t taille, std::uint64_t modifie, std::string_view fichier) {
  return ligne_de_fait({std::string(chemin), taille, modifie, std::string(fichier)}) + "\n";
}

class RegistresDuMiroir : public essai::AppliEssai {
 protected:
  fs::path faits() const { return donnees() / "miroir-faits.jsonl"; }
  // Copies the list out, so the temporary shared pointer does not stay alive and force later
  // appends to copy the list.
  std::vector<Fait> lus() { return *lire_faits(*app); }
  std::string journal() const { return lire(donnees() / "journal.txt"); }
  // A ledger of exactly `taille` bytes: the given lines around one long
  // line of garbage that every reader skips.
  void grand_registre(const std::vector<std::string>& avant, const std::vector<std::string>& apres,
                      std::uintmax_t taille) {
    // `taille` must be at least the size of the given lines plus this one byte: the subtraction
    // below is unsigned and would wrap to a huge count.
    std::uintmax_t utiles = 1;  // the garbage line's own line feed
    for (const auto& l : avant) utiles += l.size();
    for (const auto& l : apres) utiles += l.size();
    fs::create_directories(donnees());
    std::ofstream f(faits(), std::ios::binary | std::ios::trunc);
    for (const auto& l : avant) f << l;
    // The filler is written in blocks of 1 MiB rather than built whole, since the sizes asked for
    // are around 200 MiB.
    const std::string bloc(1 << 20, 'x');
    for (std::uintmax_t reste = taille - utiles; reste > 0;) {
      const auto n = std::min<std::uintmax_t>(reste, bloc.size());
      f.write(bloc.data(), static_cast<std::streamsize>(n));
      reste -= n;
    }
    f << '\n';
    for (const auto& l : apres) f << l;
  }
};

// The second ledger mixes good lines with ones to be skipped: free text, empty lines, a record
// without `chemin` and one with a negative `taille`. The record of `/c` has no `fichier` and is
// still taken, with an empty one.
TEST_F(RegistresDuMiroir, LigneEcriteEtLignesLuesOuSautees) {
  noter_fait(*app, "/m/En cours/A/a.wav", 3, 1700000000, "f1");
  EXPECT_EQ(lire(faits()), "{\"chemin\":\"/m/En cours/A/a.wav\",\"taille\":3,\"modifie\":1700000000,\"fichier\":\"f1\"}\n");
  ecrire(faits(), ligne("/a", 1, 10, "f1") + "n'importe quoi\n\n" + R"({"taille":1,"modifie":2,"fichier":"x"})" "\n" +
                      R"({"chemin":"/b","taille":-1,"modifie":2})" "\n" + R"({"chemin":"/c","taille":1,"modifie":2})" "\n" +
                      ligne("/a", 2, 20, "f2") + "\n");
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/a", 1, 10, "f1"}, {"/c", 1, 2, ""}, {"/a", 2, 20, "f2"}}));
  auto index = index_des_faits(*app);
  // Three facts but two paths: the second line of `/a` replaces the first, hence 2 and 20 below.
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("/a"), (std::pair<std::uint64_t, std::uint64_t>{2, 20}));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(faits_par_fichier(*app), (std::vector<P>{{"/a", "f1"}, {"/c", ""}, {"/a", "f2"}}));
}

TEST_F(RegistresDuMiroir, CachePartagePuisRechargeQuandLeFichierChange) {
  noter_fait(*app, "/a", 1, 1, "f1");
  auto premier = lire_faits(*app);
  // The same pointer, not just equal content, shows that the file was not read again.
  EXPECT_EQ(premier.get(), lire_faits(*app).get());
  // An append keeps the list a reader holds as it was.
  noter_fait(*app, "/b", 2, 2, "f2");
  // `premier` is still held here, so the append had to work on a copy and this list keeps its
  // single fact.
  EXPECT_EQ(premier->size(), 1u);
  auto second = lire_faits(*app);
  EXPECT_EQ(*second, (std::vector<Fait>{{"/a", 1, 1, "f1"}, {"/b", 2, 2, "f2"}}));
  // Another writer: size changed, the file is read again.
  ecrire(faits(), ligne("/z", 9, 9, "f9"));
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/z", 9, 9, "f9"}}));
  // A missing file has a signature of its own, which differs from the cached one and empties the
  // list.
  fs::remove(faits());
  EXPECT_TRUE(lus().empty());
}

// A cut last line must not swallow the record that follows it. The torn bytes stay in the file,
// closed by a line feed, and readers skip them. The same is checked on the three ledgers.
TEST_F(RegistresDuMiroir, UneLigneCoupeeSuivieDUnAjoutGardeLeNouveau) {
  ecrire(faits(), ligne("/a", 1, 1, "f1") + R"({"chemin":"/b","tail)");
  noter_fait(*app, "/c", 3, 3, "f3");
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/a", 1, 1, "f1"}, {"/c", 3, 3, "f3"}}));
  EXPECT_EQ(lire(faits()), ligne("/a", 1, 1, "f1") + R"({"chemin":"/b","tail)" "\n" + ligne("/c", 3, 3, "f3"));

  // Written before the first use of the brought-back set in this test, so the set is loaded from
  // these bytes.
  ecrire(donnees() / "rapatries.jsonl", R"({"chemin":"/x"})" "\n" R"({"chem)");
  noter_rapatrie(*app, "/y");
  EXPECT_EQ(lire_rapatries(*app), (std::set<std::string>{"/x", "/y"}));

  ecrire(donnees() / "miroir-echecs.jsonl", R"({"chemin":"/x","rai)");
  noter_echec(*app, TacheFichier{{"/r/En cours/P/a.wav", "En cours", "P", {}, "a.wav", "piste", 5, 1, false}, "p1", {}, {}},
              "refusé");
  // The start of the text is enough: the torn line must be ended before the new record begins.
  const std::string echecs = lire(donnees() / "miroir-echecs.jsonl");
  EXPECT_TRUE(echecs.starts_with("{\"chemin\":\"/x\",\"rai\n{\"chemin\":\"/r/En cours/P/a.wav\"")) << echecs;
}

TEST_F(RegistresDuMiroir, CompactionGardeLaDerniereCopieDansSonOrdre) {
  const std::string a = ligne("/a", 1, 1, "f1"), b = ligne("/b", 2, 2, "f2"), c = ligne("/c", 3, 3, "f3");
  ecrire(faits(), a + b + a + c + b);
  compacter_faits(*app);
  EXPECT_EQ(lire(faits()), a + c + b);
  // The working file was renamed over the ledger, so nothing is left under its name.
  EXPECT_FALSE(fs::exists(donnees() / "miroir-faits.compact.jsonl"));
  // A last line without its line feed is a line like the others.
  ecrire(faits(), a + b + a.substr(0, a.size() - 1));
  compacter_faits(*app);
  // The unfinished third line equals the first one byte for byte, so it is the copy kept, and it
  // gains its line feed on the way out.
  EXPECT_EQ(lire(faits()), b + a);
}

// A full disk cut the last append inside a character: the next append ends
// that line, and the compaction drops it, says so, and goes on.
TEST_F(RegistresDuMiroir, UneLigneCoupeeParUnDisquePleinNArretePasLaCompaction) {
  const std::string a = ligne("/a", 1, 1, "f1"), b = ligne("/b", 2, 2, "f2"), c = ligne("/c", 3, 3, "f3");
  // The last byte opens a two-byte UTF-8 character whose second byte is missing, so the line is
  // neither valid text nor valid JSON.
  ecrire(faits(), a + b + "{\"chemin\":\"/moiti\xc3");
  noter_fait(*app, "/c", 3, 3, "f3");
  noter_fait(*app, "/a", 1, 1, "f1");
  compacter_faits(*app);
  // The ledger before compaction is a, b, torn line, c, a. The first a goes as a duplicate and the
  // torn line as unreadable, which gives the 3 and the 1 of the journal line.
  EXPECT_EQ(lire(faits()), b + c + a);
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/b", 2, 2, "f2"}, {"/c", 3, 3, "f3"}, {"/a", 1, 1, "f1"}}));
  EXPECT_NE(journal().find("miroir : registre des faits compacté, 3 lignes gardées, 1 illisibles écartées"),
            std::string::npos)
      << journal();
  // What a failed run left behind is neither read nor kept.
  ecrire(donnees() / "miroir-faits.compact.jsonl", b + b + "{\"chemin\":\"/moitié");
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/b", 2, 2, "f2"}, {"/c", 3, 3, "f3"}, {"/a", 1, 1, "f1"}}));
  ecrire(faits(), a + b + "pas une ligne\n" + a);
  // The leftover working file is still there: the run has to empty it before writing, or its bytes
  // would end up in the ledger.
  compacter_faits(*app);
  EXPECT_EQ(lire(faits()), b + a);
  EXPECT_FALSE(fs::exists(donnees() / "miroir-faits.compact.jsonl"));
}

TEST_F(RegistresDuMiroir, CompacteAuDelaDeDeuxCentsMio) {
  const std::string a = ligne("/a", 1, 1, "f1"), b = ligne("/b", 2, 2, "f2"), c = ligne("/c", 3, 3, "f3");
  // Exactly at the limit nothing is compacted: all five facts come back, duplicates included, and
  // the size stays the same.
  grand_registre({a, b, a}, {c, b}, LIMITE_FAITS);
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/a", 1, 1, "f1"}, {"/b", 2, 2, "f2"}, {"/a", 1, 1, "f1"}, {"/c", 3, 3, "f3"},
                                      {"/b", 2, 2, "f2"}}));
  EXPECT_EQ(fs::file_size(faits()), LIMITE_FAITS);

  // One byte more is enough. The new size also differs from the cached one, so the file is read
  // again after its compaction.
  grand_registre({a, b, a}, {c, b}, LIMITE_FAITS + 1);
  EXPECT_EQ(lus(), (std::vector<Fait>{{"/a", 1, 1, "f1"}, {"/c", 3, 3, "f3"}, {"/b", 2, 2, "f2"}}));
  // The long line of garbage goes with the duplicates.
  EXPECT_EQ(fs::file_size(faits()), a.size() + c.size() + b.size());
}

TEST_F(RegistresDuMiroir, DeplacerFaitsSousLAncienCheminSeulement) {
  // `/r/xx` shares its first characters with `/r/x` but is another folder, and `/r/x/s.als`
  // appears twice with different values.
  ecrire(faits(), ligne("/r/x/s.als", 1, 1, "f1") + ligne("/r/x", 0, 0, "vide") + ligne("/r/xx/t.wav", 2, 2, "f2") +
                      ligne("/r/x/s.als", 5, 5, "f1"));
  const std::string avant = lire(faits());
  deplacer_faits(*app, "/r/x", "/r/y");
  const std::string ajout = lire(faits()).substr(avant.size());
  // One line per old path, in the order of the old paths: the folder's own line first, then
  // `s.als` with the values of its last line, 5 and 5.
  EXPECT_EQ(ajout, ligne("/r/y", 0, 0, "vide") + ligne("/r/y/s.als", 5, 5, "f1"));
  auto index = index_des_faits(*app);
  EXPECT_EQ(index.at("/r/y/s.als"), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
  // A move adds lines and removes none, so the old path is still indexed.
  EXPECT_TRUE(index.contains("/r/x/s.als"));
  EXPECT_FALSE(index.contains("/r/yy/t.wav"));

  const std::string apres = lire(faits());
  deplacer_faits(*app, "/r/z", "/r/w");
  // `/r/x/s` is the beginning of `/r/x/s.als` as text but not as whole components, so nothing
  // matches and nothing is written.
  deplacer_faits(*app, "/r/x/s", "/r/w");
  EXPECT_EQ(lire(faits()), apres);
}

TEST_F(RegistresDuMiroir, RapatrieNoteUneFoisEtGardeEnMemoire) {
  // Asked before the ledger exists: the empty set is loaded and cached, and the later calls add to
  // that set.
  EXPECT_FALSE(est_rapatrie(*app, "/a.wav"));
  noter_rapatrie(*app, "/a.wav");
  noter_rapatrie(*app, "/a.wav");
  // Two calls, one line: a path already known is not written again.
  EXPECT_EQ(lire(donnees() / "rapatries.jsonl"), "{\"chemin\":\"/a.wav\"}\n");
  fs::remove(donnees() / "rapatries.jsonl");
  // With its file gone, the answer comes from memory; this cache does not follow the file.
  EXPECT_TRUE(est_rapatrie(*app, "/a.wav"));
  EXPECT_FALSE(est_rapatrie(*app, "/b.wav"));
}

// Each `é` takes two bytes, so 400 of them cut to 300 shows that the limit counts characters:
// cutting at 300 bytes would leave 150.
TEST_F(RegistresDuMiroir, EchecSurSixClesRaisonCoupeeATroisCentsCaracteres) {
  std::string longue;
  for (int i = 0; i < 400; ++i) longue += "é";
  // The ids `p1` and `d1` are given to show that they do not reach the line, which holds six keys
  // in alphabetical order.
  TacheFichier t{{"/r/Sortis/Album/P/a.wav", "Sortis/Album", "P", {}, "a.wav", "piste", 42, 7, true}, "p1", "d1", {}};
  fs::create_directories(donnees());  // the failure ledger never creates it
  noter_echec(*app, t, longue);
  std::string courte;
  for (int i = 0; i < 300; ++i) courte += "é";
  EXPECT_EQ(lire(donnees() / "miroir-echecs.jsonl"),
            "{\"chemin\":\"/r/Sortis/Album/P/a.wav\",\"icloud\":true,\"projet\":\"Sortis/Album/P\",\"quand\":\"" +
                maintenant(*app) + "\",\"raison\":\"" + courte + "\",\"taille\":42}\n");
}

// Past its limit the failure log keeps one line per path, the last one with
// the count of its attempts: the report and the catch-up read the same.
TEST_F(RegistresDuMiroir, LeRegistreDesEchecsSeCompacteAuDelaDeSaLimite) {
  const fs::path echecs = donnees() / "miroir-echecs.jsonl";
  const std::string a = "/r/En cours/P/a.wav";
  auto ligne_echec = [](std::string_view chemin, std::string_view raison) {
    return nlohmann::json({{"chemin", chemin}, {"raison", raison}, {"taille", 5}}).dump() + "\n";
  };
  const std::string bloc = ligne_echec(a, std::string(300, 'r')) + ligne_echec("/b", "b") + "pas une ligne\n";
  std::string texte;
  std::uint32_t blocs = 0;
  // Stops more than one block short of the limit, so there is always room for the filler line that
  // brings the size to the exact figure.
  for (; texte.size() + 2 * bloc.size() < LIMITE_ECHECS; ++blocs) texte += bloc;
  // Garbage up to the limit exactly: read as it is, left alone.
  texte += std::string(LIMITE_ECHECS - texte.size() - 1, 'x') + "\n";
  ecrire(echecs, texte);
  // Each block holds one failure for each of the two paths, so both counts equal the number of
  // blocks.
  const std::map<std::string, EchecConnu> avant{{a, {std::string(300, 'r'), blocs}}, {"/b", {"b", blocs}}};
  EXPECT_EQ(lire_echecs(*app), avant);
  EXPECT_EQ(fs::file_size(echecs), LIMITE_ECHECS);

  texte += ligne_echec(a, "dernière");
  ecrire(echecs, texte);
  // The added line replaces the reason for `a` and raises its count by one; `/b` is unchanged.
  const std::map<std::string, EchecConnu> attendu{{a, {"dernière", blocs + 1}}, {"/b", {"b", blocs}}};
  EXPECT_EQ(lire_echecs(*app), attendu);
  auto compactee = [](std::string_view chemin, std::string_view raison, std::uint32_t essais) {
    return nlohmann::json({{"chemin", chemin}, {"essais", essais}, {"raison", raison}, {"taille", 5}}).dump() + "\n";
  };
  // `/b` comes first because the last line of `a` is the one just added at the end. The counts
  // move into `essais`, since the lines they were counted from are gone.
  EXPECT_EQ(lire(echecs), compactee("/b", "b", blocs) + compactee(a, "dernière", blocs + 1));
  // One unreadable line per block plus the long filler line makes `blocs + 1`.
  EXPECT_NE(journal().find(fmt::format("miroir : registre des échecs compacté, 2 lignes gardées, {} illisibles écartées",
                                       blocs + 1)),
            std::string::npos);
  // Read from the compacted file, where one line per path has to give the same counts as the many
  // lines before.
  EXPECT_EQ(lire_echecs(*app), attendu);
  // Attempts after the compaction count on.
  noter_echec(*app, TacheFichier{{a, "En cours", "P", {}, "a.wav", "piste", 5, 1, false}, "p1", {}, {}}, "encore");
  EXPECT_EQ(lire_echecs(*app).at(a), (EchecConnu{"encore", blocs + 2}));
}

TEST_F(RegistresDuMiroir, PlaceLiberee) {
  EXPECT_EQ(chemin_place_liberee(*app), donnees() / "place-liberee.json");
  // No file yet gives none, which the case with 0 bytes below must not be confused with.
  EXPECT_FALSE(place_liberee(*app));
  // Only a non-negative integer in an object is accepted: a negative, a fraction, a quoted number,
  // an absent key, an array and broken JSON all give none.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cas = {
      {R"({"octets":1500000000})", 1500000000},
      {R"({"octets":0,"autre":1})", 0},
      {R"({"octets":-5})", std::nullopt},
      {R"({"octets":1.5})", std::nullopt},
      {R"({"octets":"5"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([5])", std::nullopt},
      {"pas du json", std::nullopt},
  };
  for (const auto& [texte, attendu] : cas) {
    ecrire(donnees() / "place-liberee.json", texte);
    EXPECT_EQ(place_liberee(*app), attendu) << texte;
  }
}

TEST_F(RegistresDuMiroir, OrdreDeMontee) {
  auto f = [](std::string chemin, std::string place, std::string projet, std::string nature) {
    FichierLocal l;
    l.chemin = chemin;
    l.place = std::move(place);
    l.nom_du_projet = std::move(projet);
    l.nature = std::move(nature);
    return l;
  };
  // Deliberately out of order, with the two files of `Sortis/B` apart, the places written in
  // differing case, and the `piste` of `EN COURS/A` ahead of its `session`.
  const std::vector<FichierLocal> fichiers = {
      f("/r/Sortis/B/b.wav", "Sortis", "B", "piste"),
      f("/r/En cours/Fourre-tout/F/f.wav", "En cours/Fourre-tout", "F", "piste"),
      f("/r/fourre-tout/G/g.wav", "fourre-tout", "G", "piste"),
      f("/r/EN COURS/A/a.wav", "EN COURS", "A", "piste"),
      f("/r/EN COURS/A/A.als", "EN COURS", "A", "session"),
      f("/r/Démos/D/d.wav", "Démos", "D", "piste"),
      f("/r/Sortis/Z/z.wav", "Sortis", "Z", "piste"),
      f("/r/Sortis/A/a.wav", "Sortis", "A", "piste"),
      f("/r/Sortis/B/b2.wav", "Sortis", "B", "piste"),
  };
  // Being noted as brought back is what lifts this file to the very front, though its place and
  // project would put it after the other `Sortis` files.
  noter_rapatrie(*app, "/r/Sortis/Z/z.wav");
  std::vector<std::string> ordre;
  for (const auto& l : trier_pour_montee(*app, fichiers)) ordre.push_back(l.chemin);
  // After the brought-back file come `EN COURS`, `Démos` and `Sortis`, with both `Fourre-tout`
  // places last, even the one under `En cours`. Within `EN COURS/A` the session precedes the
  // track, and `b.wav` and `b2.wav` keep the order they were given in.
  EXPECT_EQ(ordre, (std::vector<std::string>{"/r/Sortis/Z/z.wav", "/r/EN COURS/A/A.als", "/r/EN COURS/A/a.wav",
                                             "/r/Démos/D/d.wav", "/r/Sortis/A/a.wav", "/r/Sortis/B/b.wav",
                                             "/r/Sortis/B/b2.wav", "/r/En cours/Fourre-tout/F/f.wav",
                                             "/r/fourre-tout/G/g.wav"}));
}

}  // namespace
}  // namespace vrix::miroir
