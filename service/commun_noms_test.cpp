/*
 * Checks the comparison keys, path helpers, name filters and name cleaners of vrix::commun, mostly
 * by comparing results with literal expected values. Many tests loop over a table and print the
 * input on failure, so one bad row does not hide the others. The composition table is compared
 * with ICU, which supplies the composed letters independently. The last test works on real files
 * below racine, and its steps build on each other in order.
 */
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fstream>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::commun {
namespace {

// One row of a text-to-text table, written as input then expected result; the loops print entree
// when a row fails.
struct Cas {
  std::string entree;
  std::string attendu;
};

TEST(NomComparable, Cles) {
  // The literal with the invalid byte is split in two because "b" is a hexadecimal digit and would
  // otherwise join the escape. In "Cœur & Âme" the ligature opens into two letters while the
  // precomposed "â" remains.
  const std::vector<Cas> cas = {
      {"Mon Projet (bis)_final", "mon projet bis final"},
      {"Cœur & Âme", "coeur âme"},
      {"---", ""},
      {"", ""},
      {"Idées", "idées"},                       // precomposed é stays
      {"Ide\u0301es", "idees"},                 // combining mark goes
      {"ÆTHER", "aether"},                      // upper-case ligature lowered first
      {"  Beat\t\tTape  ", "beat tape"},
      {"ΟΔΟΣ", "οδος"},                         // full mapping: final sigma
      {"İstanbul", "istanbul"},                 // İ lowers to i + U+0307, mark removed
      {"ＡＢＣ１２", "ａｂｃ１２"},             // full-width letters are letters
      {"Ⅻ ½", "ⅻ ½"},                           // letter and other numbers are numbers
      {"a\xff" "b", "a b"},                     // invalid byte: not alphanumeric
      {"ÉTÉ", "été"},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_comparable(c.entree), c.attendu) << c.entree;
}

// The second row walks the folded ranges, the third the letters and sign in the gaps between them.
// Punctuation and spaces must come out unchanged.
TEST(SansAccents, Table) {
  const std::vector<Cas> cas = {
      {"ÉTÉ Ødegaard", "ete ødegaard"},
      {"àáâãäå ç èéêë ìíîï ñ òóôõö ùúûü ýÿ", "aaaaaa c eeee iiii n ooooo uuuu yy"},
      {"æðøþ÷", "æðøþ÷"},     // the rest of the Latin-1 letters stay
      {"Ide\u0301es", "idees"},
      {"ŠKODA", "škoda"},      // outside the table: lowered, not folded
      {"ẞ", "ß"},
  };
  for (const auto& c : cas) EXPECT_EQ(sans_accents(c.entree), c.attendu) << c.entree;
}

// The composition table checked against Unicode's own canonical composition
// (ICU's NFC): each listed base composes as NFC composes it, and every other
// ASCII letter is left with its mark.
TEST(NomSimplifie, TreizeMarquesSelonLaCompositionCanonique) {
  // ICU functions do nothing when handed a failed status, so this has to start at zero.
  UErrorCode erreur = U_ZERO_ERROR;
  // ICU owns this shared instance; the test must not delete it.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(erreur);
  ASSERT_TRUE(U_SUCCESS(erreur));
  // A second copy of the bases, without the composed letters. A base added to COMPOSITIONS must be
  // added here too, or the loop expects it to stay uncomposed.
  const std::vector<std::pair<char32_t, std::u32string>> marques = {
      {0x0300, U"AEIOUaeiou"},
      {0x0301, U"AEIOUYaeiouyCcLlNnRrSsZz"},
      {0x0302, U"AEIOUaeiouCcGgHhJjSsWwYy"},
      {0x0303, U"ANOanoIiUu"},
      {0x0304, U"AaEeIiOoUu"},
      {0x0306, U"AaEeGgIiOoUu"},
      {0x0307, U"CcEeGgIZz"},
      {0x0308, U"AEIOUaeiouyY"},
      {0x030A, U"AaUu"},
      {0x030B, U"OoUu"},
      {0x030C, U"CcDdEeLlNnRrSsTtZz"},
      {0x0327, U"CcGgKkLlNnRrSsTt"},
      {0x0328, U"AaEeIiUu"},
  };
  for (const auto& [marque, bases] : marques) {
    for (char32_t base = U'A'; base <= U'z'; ++base) {
      // Skips the six characters between "Z" and "a", leaving 52 letters for each of the 13 marks,
      // or 676 strings.
      if (base > U'Z' && base < U'a') continue;
      // The "x" and "y" around the pair show that the mark joins only the letter before it and
      // that the text after it is kept.
      const std::string decompose = texte::depuis_utf32(std::u32string{U'x', base, marque, U'y'});
      std::string attendu = decompose;
      // The list decides, not Unicode: "N" with U+0300 has a composed form, but it is not listed,
      // so the pair is expected unchanged.
      if (bases.find(base) != std::u32string::npos) {
        icu::UnicodeString u = nfc->normalize(icu::UnicodeString::fromUTF8(decompose), erreur);
        ASSERT_TRUE(U_SUCCESS(erreur));
        // Four code points must become three. This checks the test's own list, since a base that
        // ICU cannot compose would make the comparison below meaningless.
        ASSERT_EQ(u.countChar32(), 3) << "sans forme composée : " << decompose;
        // toUTF8String appends, so the decomposed text has to go first.
        attendu.clear();
        u.toUTF8String(attendu);
      }
      EXPECT_EQ(nom_simplifie(decompose), attendu)
          << "marque " << std::hex << static_cast<unsigned>(marque) << " base " << static_cast<char>(base);
    }
  }
}

TEST(NomSimplifie, CeQuiNeComposePas) {
  // The expected "é", "Ý" and "Démo" must be saved precomposed in this source; an editor that
  // decomposed them would break these rows. Where nothing composes, the result equals the input.
  const std::vector<Cas> cas = {
      {"e\u0301", "é"},
      {"\u0301e", "\u0301e"},        // a mark at the start
      {"x\u0301", "x\u0301"},        // a base it does not compose with
      {"Y\u0301", "Ý"},
      {"Y\u0300", "Y\u0300"},        // grave has no Y
      {"e\u0301\u0301", "é\u0301"},  // the composed letter is no base
      {"q\u0335", "q\u0335"},        // not one of the 13 marks
      {"De\u0301mo", "Démo"},
  };
  for (const auto& c : cas) EXPECT_EQ(nom_simplifie(c.entree), c.attendu) << c.entree;
}

TEST(DiffereParLaCasse, Cas) {
  EXPECT_TRUE(differe_par_la_casse("Demo", "demo"));
  EXPECT_FALSE(differe_par_la_casse("Demo", "Demo"));
  // The accent still differs once both are lowered, so this is another name, not another case.
  EXPECT_FALSE(differe_par_la_casse("Demo", "Démo"));
  EXPECT_FALSE(differe_par_la_casse("De\u0301mo", "Démo"));  // same name once composed
  // Composes to "DÉMO" before lowering, and only then matches "démo" apart from case.
  EXPECT_TRUE(differe_par_la_casse("DE\u0301MO", "démo"));
  // The capital sigma at the end must lower to its final form, so lowering letter by letter would
  // not match.
  EXPECT_TRUE(differe_par_la_casse("ΟΔΟΣ", "οδος"));
}

TEST(TrouverParNom, DeuxEssais) {
  // The order matters: "ALBUM" comes before "Album Project", so a search that dropped " project"
  // at once would stop too early.
  const std::vector<Entree> projets = {{"1", "Autre"}, {"2", "ALBUM"}, {"3", "Album Project"}};
  EXPECT_EQ(trouver_par_nom("album", projets), (Entree{"2", "ALBUM"}));
  // The first pass finds the full key in the third entry, before the second pass could settle for
  // "ALBUM".
  EXPECT_EQ(trouver_par_nom("Album Project", projets), (Entree{"3", "Album Project"}));
  const std::vector<Entree> sans_exact = {{"1", "Autre"}, {"2", "ALBUM"}};
  // Without an exact entry, "album project" is reduced to "album" and matches on the second pass.
  EXPECT_EQ(trouver_par_nom("Album Project", sans_exact), (Entree{"2", "ALBUM"}));
  // Both keys are empty, and an empty key matches nothing, even an identical name.
  EXPECT_EQ(trouver_par_nom("!!!", {{"1", "!!!"}}), std::nullopt);
  EXPECT_EQ(trouver_par_nom("Project", {{"1", ""}}), std::nullopt);  // " project" needs its space
  EXPECT_EQ(trouver_par_nom("Beat", sans_exact), std::nullopt);
  // The second try compares the entries' keys without their own " project".
  EXPECT_EQ(trouver_par_nom("Mix project", {{"9", "MIX_PROJECT"}}), (Entree{"9", "MIX_PROJECT"}));
}

TEST(CheminSous, Cas) {
  // The root comes back in its own spelling, while "P/f.wav" is kept as given.
  EXPECT_EQ(chemin_sous("/Users/a/VRIX/Idées", "/users/a/vrix/idees/P/f.wav"),
            fs::path("/Users/a/VRIX/Idées/P/f.wav"));
  // The path is shorter than the root, so it cannot lie under it.
  EXPECT_EQ(chemin_sous("/Users/a/VRIX/Idées", "/Users/a/VRIX"), std::nullopt);
  EXPECT_EQ(chemin_sous("/a/b", "/a/b"), fs::path("/a/b"));
  // Doubled and trailing slashes in either argument leave no trace in the result.
  EXPECT_EQ(chemin_sous("/a/b/", "/a//b/c/"), fs::path("/a/b/c"));
  // Whole components are compared, so "bc" is not taken as lying under "b".
  EXPECT_EQ(chemin_sous("/a/b", "/a/bc/d"), std::nullopt);
  EXPECT_EQ(chemin_sous("/a/b", "a/b/c"), std::nullopt);  // the root is a component
  // A ".." anywhere could climb out of the root.
  EXPECT_EQ(chemin_sous("/a/b", "/a/b/../../etc/passwd"), std::nullopt);
  EXPECT_EQ(chemin_sous("/a/b", "/a/b/c/.."), std::nullopt);
  EXPECT_EQ(chemin_sous("/a/b/..", "/a/b/c"), std::nullopt);
  // "..c" is an ordinary name; only a component that is exactly ".." is refused.
  EXPECT_EQ(chemin_sous("/a/b", "/a/b/..c/x"), fs::path("/a/b/..c/x"));
}

TEST(EstDans, BarresFinalesEtPrefixesTrompeurs) {
  struct C {
    const char* chemin;
    const char* racine;
    bool attendu;
  };
  // The two "Ide...es" rows differ only in encoding: the precomposed accent stays in the key and
  // fails, the combining mark is dropped and matches. "b-c" has the key "b c", which is not "b",
  // while "b c" and "B  C" share one key.
  const std::vector<C> cas = {
      {"/a/B/c", "/a/b", true},   {"/a/bc", "/a/b", false},    {"/a/b/", "/a/b", true},
      {"/a/b", "/a/b/", true},    {"/a/b//c/", "/a/b/", true}, {"/a/b-c/x", "/a/b", false},
      {"/a", "/a/b", false},      {"/a/b", "", false},         {"/a/Idées/x", "/a/idees", false},
      {"/a/Ide\u0301es/x", "/a/idees", true},                  {"/a/b c/x", "/a/B  C", true},
      {"a/b", "/a", false},
      {"/a/b/../../etc", "/a/b", false}, {"/a/b/c/..", "/a/b", false}, {"/a/b/c", "/a/b/..", false},
      {"/a/b/..x", "/a/b", true},
  };
  for (const auto& c : cas) EXPECT_EQ(est_dans(c.chemin, c.racine), c.attendu) << c.chemin << " / " << c.racine;
}

TEST(CheminTexte, Composantes) {
  // The root is a component and is followed by a separator like the others, hence two slashes.
  EXPECT_EQ(chemin_texte("/a/b"), "//a/b");
  EXPECT_EQ(chemin_texte("a//./b/"), "a/b");
  // A leading "." and a ".." are both kept; the path is not resolved.
  EXPECT_EQ(chemin_texte("./a/../b"), "./a/../b");
  EXPECT_EQ(chemin_texte(""), "");
  EXPECT_EQ(chemin_texte("a/\xff"), "a/\uFFFD");
  // The first key is empty because the root holds no letter or digit.
  EXPECT_EQ(cles_du_chemin("/Mon Projet/Démo_1/"), (std::vector<std::string>{"", "mon projet", "démo 1"}));
}

TEST(NomIgnore, Liste) {
  for (const char* nom : {".DS_Store", "._x.wav", "._x", "Icon\r", ".localized", "AbletonTmp-123.als",
                          "voix.wav.vrixpart", "voix.wav.vrixpart.etag", "a.vrixnouveau", "_Exports 2024",
                          "Beat (rendu).ALS",
                          "VRIX Rendu 3", "_Corbeille VRIX"}) {
    EXPECT_TRUE(nom_ignore(nom)) << nom;
  }
  // Near misses, each one detail away from a rule: another case, a missing space, a line feed for
  // the carriage return, or a mark that is not at the start.
  for (const char* nom : {".ds_store", "Icon", "Icon\n", "a.vrixpar", "a.etag", "Beat (rendu).wav", "_Exports",
                          "_exports 2024", "abletontmp-1", "Beat(rendu).als", ".DS_Store ", "x._y"}) {
    EXPECT_FALSE(nom_ignore(nom)) << nom;
  }
}

TEST(CheminExclu, UneComposante) {
  // The mark sits in a folder, not in the file name, and still excludes the whole path.
  EXPECT_TRUE(chemin_exclu("/x/_Exports 2024/a.wav"));
  EXPECT_TRUE(chemin_exclu("/x/VRIX Rendu/a.wav"));
  EXPECT_TRUE(chemin_exclu("/x/y/Beat (rendu).als"));
  EXPECT_FALSE(chemin_exclu("/x/Exports/a.wav"));
  // A mark split by an invalid byte is no mark.
  EXPECT_FALSE(chemin_exclu("/x/_Exports\xff 2024/a.wav"));
  // An invalid byte in another component does not prevent the match.
  EXPECT_TRUE(chemin_exclu("/x/\xff/_Corbeille VRIX/a.wav"));
  EXPECT_FALSE(chemin_exclu("/"));
}

TEST(NomFinal, DerniereComposanteTigeEtExtension) {
  using O = std::optional<std::string>;
  struct Decoupe {
    const char* chemin;
    // The underscore keeps the name bound in the loop from hiding the function tige called there.
    O nom, tige_, ext;
  };
  // The rows tell no extension from an empty one: "b" has none, while "a." has "". When the path
  // ends in ".." or has no name at all, the three results are absent together.
  for (const auto& [chemin, nom, tige_, ext] : std::vector<Decoupe>{
           {"/m/a.b.wav", "a.b.wav", "a.b", "wav"},
           {"a/b/", "b", "b", std::nullopt},
           {"a/b.wav/.", "b.wav", "b", "wav"},
           {"//x.wav//./", "x.wav", "x", "wav"},
           {"./x", "x", "x", std::nullopt},
           {".wav", ".wav", ".wav", std::nullopt},
           {"a.", "a.", "a", ""},
           {"a/..", std::nullopt, std::nullopt, std::nullopt},
           {"/", std::nullopt, std::nullopt, std::nullopt},
           {".", std::nullopt, std::nullopt, std::nullopt},
           {"./.", std::nullopt, std::nullopt, std::nullopt},
           {"", std::nullopt, std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(nom_final(chemin), nom) << chemin;
    EXPECT_EQ(tige(chemin), tige_) << chemin;
    EXPECT_EQ(extension_brute(chemin), ext) << chemin;
  }
  // est_audio finds the last name as nom_final does, past a trailing slash or "/.".
  EXPECT_TRUE(est_audio("a/b.WAV/."));
  EXPECT_TRUE(est_audio("x.flac/"));
  EXPECT_FALSE(est_audio("d/._a.wav/"));
  EXPECT_FALSE(est_audio("a.wav/.."));
}

TEST(EstAudioEtSession, Extensions) {
  for (const char* p : {"take.WAV", "x.Aiff", "a.aifc", "b.FLAC", "c.Opus", "d.wv", "e.DSF", "f.caf", "/x/y/z.M4A"}) {
    EXPECT_TRUE(est_audio(p)) << p;
  }
  // The last two hold an invalid byte and an accented "W": only ASCII case is ignored, so neither
  // equals "wav".
  for (const char* p : {"._take.wav", "take", "take.mid", ".wav", "take.wav/..", "a.w\xe4v", "take.ẂAV"}) {
    EXPECT_FALSE(est_audio(p)) << p;
  }
  for (const char* p : {"Beat.ALS", "x.Flp", "y.LOGICX", "z.ptx", "r.RPP", "c.cpr", "s.Song", "b.BWPROJECT",
                        "g.band", "/a/b/Set.als/"}) {
    EXPECT_TRUE(est_session(p)) << p;
  }
  // Only the text after the last dot counts, and it must match whole; ".als" is a hidden name
  // without an extension.
  for (const char* p : {"Beat", ".als", "Beat.als.asd", "Beat.alsx", "Beat.rpp-bak"}) {
    EXPECT_FALSE(est_session(p)) << p;
  }
}

TEST(EstVariante, Cas) {
  // Upper-case rows pass because the stem is lowered before the search, and those with an
  // extension show that it is cut off first.
  for (const char* p : {"mix 2024-03-01", "mix 9h30", "mix 14H05.wav", "mix (2)", "mix [old]", "Mix Copie",
                        "FINAL FINAL.als", "export essai", "a(12)b.wav"}) {
    EXPECT_TRUE(est_variante(p)) << p;
  }
  // "mix 9h3" lacks a second minute digit and "mix ()" lacks a number. The last two have no stem
  // at all.
  for (const char* p : {"mix 2024", "mix (a)", "mix ()", "mix 9h3", "mix.2024-03-01", "", "/"}) {
    EXPECT_FALSE(est_variante(p)) << p;
  }
}

TEST(TitreSansVariantes, Cas) {
  // The nested brackets go first, then "copie" and the date are dropped as words. A single "final"
  // is no variant mark and stays.
  EXPECT_EQ(titre_sans_variantes("Song [demo [take 1]] copie 2024-01-02 final"), "Song final");
  // The "]" opens nothing, and this caller asks for stray closing brackets to be kept.
  EXPECT_EQ(titre_sans_variantes("a]b"), "a]b");
  EXPECT_EQ(titre_sans_variantes("  Beat   (2)  9h30 Tape "), "Beat Tape");
  // A title made only of brackets comes out empty; no replacement title is supplied here.
  EXPECT_EQ(titre_sans_variantes("[tout]"), "");
}

TEST(NettoyerNom, Cas) {
  // The slash and the colon each become a dash, and the outer spaces are trimmed.
  EXPECT_EQ(nettoyer_nom(" AC/DC: live "), "AC-DC- live");
  EXPECT_EQ(nettoyer_nom("Démo"), "Démo");
}

// A long site title still makes a folder: at most 255 bytes, cut between two
// characters, the extension kept.
TEST(NettoyerNom, LongsNomsCoupesEntreDeuxCaracteres) {
  // 150 letters of two bytes each, so 300 bytes with a character starting at every even offset.
  const std::string e300 = [] {
    std::string t;
    for (int i = 0; i < 150; ++i) t += "é";
    return t;
  }();
  struct C {
    std::string entree;
    std::string attendu;
  };
  // For the row starting with "x", the extension takes 4 bytes and leaves 251: the "x" and 125
  // whole letters. The last two rows have no usable extension, one being too long and the other
  // starting at the leading dot, so they are cut at 255 bytes.
  const std::vector<C> cas = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::string(255, 'a')},
      {std::string(300, 'a') + ".als", std::string(251, 'a') + ".als"},
      // 2-byte characters: an odd cut would split one.
      {e300, e300.substr(0, 254)},
      {"x" + e300 + ".wav", "x" + e300.substr(0, 250) + ".wav"},
      // A 4-byte character across the limit goes whole.
      {std::string(253, 'a') + "\U0001F3B5" + "b", std::string(253, 'a')},
      // The cut leaves no white space before the extension.
      {std::string(240, 'a') + std::string(20, ' ') + "z.als", std::string(240, 'a') + ".als"},
      // An extension too long to keep is cut like the rest.
      {"a." + std::string(300, 'b'), "a." + std::string(253, 'b')},
      {"." + std::string(300, 'c'), "." + std::string(254, 'c')},
  };
  for (const auto& c : cas) {
    const std::string n = nettoyer_nom(c.entree);
    EXPECT_EQ(n, c.attendu) << c.entree.size();
    // The limit counts bytes, not characters, so size() is the right measure.
    EXPECT_LE(n.size(), 255u);
    EXPECT_TRUE(texte::utf8_valide(n));
  }
}

TEST(NettoyerNom, TitresHostilesNeQuittentJamaisLeurDossier) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal; without it, the text would end at the first null
  // character.
  const std::vector<std::string> hostiles = {
      "", "   ", ".", "..", " .. ", "\0"s, "\0..\0"s, ".\0."s, "\t.\u00a0", "../../etc", "/", "//",
      "../x", "a\0/b"s, "\u2003..\u2003",
  };
  for (const auto& h : hostiles) {
    const std::string n = nettoyer_nom(h);
    EXPECT_NE(n, "");
    EXPECT_NE(n, ".");
    EXPECT_NE(n, "..");
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_EQ(n.find('\0'), std::string::npos) << n;
    const fs::path parent = "/projets/P";
    // Joining must add exactly one component. A name holding a slash would change the parent, and
    // an absolute one would replace it.
    EXPECT_EQ((parent / n).parent_path(), parent) << n;
  }
  EXPECT_EQ(nettoyer_nom(""), SANS_TITRE);
  EXPECT_EQ(nettoyer_nom(".."), "Sans titre");
  EXPECT_EQ(nettoyer_nom(" . "), "Sans titre");
  EXPECT_EQ(nettoyer_nom("\0..\0"s), "Sans titre");
  // The dots stay, but without slashes they are part of a single ordinary name.
  EXPECT_EQ(nettoyer_nom("../../etc"), "..-..-etc");
  EXPECT_EQ(nettoyer_nom("a\0b"s), "ab");
}

TEST(TrouverParChemin, IdentifiantPuisCles) {
  const std::vector<EntreeDuSite> site = {
      {"f1", {"Stems"}, "Kick.wav"},
      {"f2", {"Stems", "Drums"}, "Kick.wav"},
      {"f3", {}, "Kick.wav"},
  };
  // The identifier wins even though the path matches no entry.
  EXPECT_EQ(trouver_par_chemin(site, std::string("f2"), "n'importe")->id, "f2");
  // An unknown identifier falls back to the path.
  EXPECT_EQ(trouver_par_chemin(site, std::string("absent"), "Stems/Kick.wav")->id, "f1");
  // Each component is trimmed and reduced to its key, giving "stems", "drums" and "kick wav". The
  // folder count then rules out "f1" and "f3".
  EXPECT_EQ(trouver_par_chemin(site, std::nullopt, " STEMS /drums/ kick.WAV ")->id, "f2");
  // The dot is only a separator in a key, so "kick wav" equals the key of "Kick.wav".
  EXPECT_EQ(trouver_par_chemin(site, std::nullopt, "kick wav")->id, "f3");
  EXPECT_EQ(trouver_par_chemin(site, std::nullopt, ""), std::nullopt);
  EXPECT_EQ(trouver_par_chemin(site, std::nullopt, "Autre/Kick.wav"), std::nullopt);
  EXPECT_EQ(trouver_par_chemin({}, std::string("f1"), "x"), std::nullopt);
}

TEST(PlaceDeProjet, Cas) {
  using V = std::vector<std::string>;
  EXPECT_EQ(place_de_projet({}, false), V{});
  EXPECT_EQ(place_de_projet({"En cours"}, true), V{"En cours"});
  EXPECT_EQ(place_de_projet({"En cours", "Idées", "Démos"}, false), (V{"Idées", "Démos"}));
  // The result carries the table's spelling "Idées", not the one passed in.
  EXPECT_EQ(place_de_projet({"En cours", "IDEES", "Démos"}, false), (V{"Idées", "Démos"}));
  EXPECT_EQ(place_de_projet({"En cours", "Album"}, false), (V{"En cours", "Album"}));
  // With only two components there is nothing after the artist to test, so they are simply
  // swapped.
  EXPECT_EQ(place_de_projet({"En cours", "Artiste"}, true), (V{"Artiste", "En cours"}));
  EXPECT_EQ(place_de_projet({"Sortis", "Artiste", "live"}, true), (V{"Artiste", "Live"}));
  EXPECT_EQ(place_de_projet({"Sortis", "Artiste", "Album", "B"}, true), (V{"Artiste", "Sortis", "Album", "B"}));
  // "Concerts" stands in the artist's position, where special places are not looked for; only the
  // third component is tested.
  EXPECT_EQ(place_de_projet({"Sortis", "Concerts", "Live"}, true), (V{"Concerts", "Live"}));
}

class DossiersCommun : public essai::BacASable {};

// One folder is filled step by step, so each expectation depends on the files written before it.
TEST_F(DossiersCommun, DossierVideEtContientSession) {
  const fs::path d = racine / "d";
  EXPECT_TRUE(dossier_vide(d));  // missing
  fs::create_directories(d);
  EXPECT_TRUE(dossier_vide(d));
  ecrire(d / ".DS_Store", "");
  EXPECT_TRUE(dossier_vide(d));
  EXPECT_FALSE(contient_session(d));
  ecrire(d / ".Beat.als", "");
  ecrire(d / "._Beat.als", "");
  fs::create_directories(d / "_Corbeille VRIX.als");
  // ".Beat.als" does have a session extension, so this result depends on the ignore check in
  // contient_session, not on the extension alone.
  EXPECT_FALSE(contient_session(d));
  // Files that contient_session ignores still fill the folder; only ".DS_Store" does not count.
  EXPECT_FALSE(dossier_vide(d));
  ecrire(d / "Beat.ALS", "");
  EXPECT_TRUE(contient_session(d));
  // A missing folder gives false, without an exception.
  EXPECT_FALSE(contient_session(racine / "absent"));
  fs::create_directories(racine / "e/sous");
  ecrire(racine / "e/sous/x.als", "");
  EXPECT_FALSE(contient_session(racine / "e"));  // not recursive
}

}  // namespace
}  // namespace vrix::commun
