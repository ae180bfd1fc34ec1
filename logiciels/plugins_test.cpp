/*
 * Checks plug-in detection from the text of a set to the label of a missing plug-in. The first
 * tests write a compressed set, read it back through the set reader and compare the references
 * found; the next ones feed tables of cases straight to the text helpers and to manquants(). The
 * inventory tests build plug-in folders and SQLite files under a sandbox home and advance the
 * application's clock by hand. The last one holds a refresh open with a named pipe to show that a
 * second caller waits.
 */
#include "logiciels/plugins.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "noyau/appli.hpp"
#include "service/ableton.hpp"
#include "tests/appli_essai.hpp"
#include "tests/plugins_essai.hpp"
#include "tests/set_live_essai.hpp"

namespace vrix::plugins {
namespace {

using namespace std::chrono_literals;

// Fields are numbered from zero in the order given, so a list of three values leaves "Fields.3"
// out.
std::string champs(const std::vector<std::string>& valeurs) {
  std::string x = "<Uid>";
  for (std::size_t i = 0; i < valeurs.size(); ++i) {
    x += "<Fields." + std::to_string(i) + " Value=\"" + valeurs[i] + "\" />";
  }
  return x + "</Uid>";
}

std::string vst3(const std::string& interieur) { return "<Vst3PluginInfo Id=\"0\">" + interieur + "</Vst3PluginInfo>"; }
std::string nomme(const std::string& nom) { return "<Name Value=\"" + nom + "\" />"; }

// The note stays empty, and equality compares it: an expected value built here also states that
// reading a set puts no note on its references.
ReferencePlugin ref(std::string genre, std::string nom, std::string fabricant = "",
                    std::optional<std::string> uid = std::nullopt) {
  return {std::move(genre), std::move(nom), std::move(fabricant), std::move(uid), ""};
}

// Going through a real compressed file gives references() its text the way the set reader delivers
// it. A set that cannot be read fails the test and counts as empty.
class ReferencesDUnSet : public essai::BacASable {
 protected:
  // Written as Live writes it and read back through the set reader.
  References lire_set(const std::string& xml) {
    const fs::path set = racine / "Set.als";
    ecrire(set, essai::gzip("<Ableton><LiveSet>" + xml + "</LiveSet></Ableton>"));
    auto texte = ableton::lire_texte_set(set);
    EXPECT_TRUE(texte) << texte.error();
    return references(texte.value_or(""));
  }
};

// A malformed identifier costs the reference its uid only: it is still found under its name "A".
TEST_F(ReferencesDUnSet, LIdentifiantVst3) {
  struct Cas {
    std::string xml;
    std::optional<std::string> uid;
  };
  const std::string un = champs({"1", "2", "3", "4"});
  // Signs and limits of 32 bits: -1 becomes ffffffff, "+5" becomes 00000005 and -2147483648
  // becomes 80000000.
  const std::string deux = champs({"-1", "+5", "0", "-2147483648"});
  // In the case with 64-bit limits only the low 32 bits remain: 9223372036854775807 gives
  // ffffffff, -9223372036854775808 and 4294967296 give 00000000, and 4294967297 gives 00000001.
  // One more than the highest 64-bit value is refused, which leaves no identifier.
  const std::vector<Cas> cas = {
      // The identifier after the preset wins over the preset's own.
      {vst3(nomme("A") + "<Preset>" + un + "</Preset>" + deux), "ffffffff-0000-0005-0000-000080000000"},
      // No "<Uid>" after the preset: the block's first one.
      {vst3(nomme("A") + "<Preset>" + un + "</Preset>"), "00000001-0000-0002-0000-000300000004"},
      {vst3(nomme("A") + un), "00000001-0000-0002-0000-000300000004"},
      {vst3(nomme("A") + champs({"9223372036854775807", "-9223372036854775808", "4294967296", "4294967297"})),
       "ffffffff-0000-0000-0000-000000000001"},
      {vst3(nomme("A")), std::nullopt},
      {vst3(nomme("A") + champs({"", "1", "2", "3"})), std::nullopt},
      {vst3(nomme("A") + champs({"1", "-", "2", "3"})), std::nullopt},
      {vst3(nomme("A") + champs({"1", "2", "1a", "3"})), std::nullopt},
      {vst3(nomme("A") + champs({"1", "2", "3", "9223372036854775808"})), std::nullopt},
      {vst3(nomme("A") + champs({"1", "2", "3", "+-3"})), std::nullopt},
      {vst3(nomme("A") + champs({"1", "2", "3"})), std::nullopt},
  };
  for (const auto& c : cas) {
    const auto refs = lire_set(c.xml);
    // Stops here unless there is exactly one reference, since the next line reads the first
    // element.
    ASSERT_EQ(refs.size(), 1u) << c.xml;
    EXPECT_EQ(*refs.begin(), ref("VST3", "A", "", c.uid)) << c.xml;
  }
}

TEST_F(ReferencesDUnSet, SortesNomsFabricantsEtDoublons) {
  // 0x56535458 0x58667358 0x73657275 0x6D000000: "VSTX" "XfsX" "seru" "m\0\0\0".
  const std::string serum = champs({"1448301656", "1483109208", "1936028277", "1828716544"});
  // The unclosed block has to come last: placed earlier, it would run up to the next closing tag
  // of its kind and swallow that reference. " Massive " is trimmed, so it equals the later
  // "Massive" and the two merge.
  const std::string xml =
      "<VstPluginInfo Id=\"1\"><PlugName Value=\" Massive \" /><Manufacturer Value=\"NI &amp; co\" /></VstPluginInfo>"
      "<AuPluginInfo Id=\"2\"><Name Value=\"AUFilter\" /><Manufacturer Value=\"Apple\" /></AuPluginInfo>" +
      vst3(serum) +
      vst3(champs({"0", "0", "0", "0"})) +
      // No name and no identifier: nothing to name it by.
      vst3("<Manufacturer Value=\"X\" />") + "<VstPluginInfo Id=\"3\"><Manufacturer Value=\"Y\" /></VstPluginInfo>" +
      // The same reference twice, and once more without its closing tag.
      "<VstPluginInfo Id=\"4\"><PlugName Value=\"Massive\" /><Manufacturer Value=\"NI &amp; co\" /></VstPluginInfo>"
      "<AuPluginInfo Id=\"5\"><Name Value=\"AUFilter\" /><Manufacturer Value=\"Apple\" /></AuPluginInfo>"
      // An element name that only begins like one of ours.
      "<VstPluginInfoX><PlugName Value=\"Faux\" /></VstPluginInfoX>"
      "<AuPluginInfo Id=\"6\"><Name Value=\"Zeta\" />";
  const auto refs = lire_set(xml);
  // Listed in the set's own order: AU, then VST, then VST3, and by name within a kind, where the
  // digits of the zero identifier come before "Xserum".
  const std::vector<ReferencePlugin> attendu = {
      ref("AU", "AUFilter", "Apple"),
      ref("AU", "Zeta"),
      ref("VST", "Massive", "NI & co"),
      ref("VST3", "00000000-0000-0000-0000-000000000000", "", "00000000-0000-0000-0000-000000000000"),
      // The printable bytes from the eighth: the unique id's last byte, then the name.
      ref("VST3", "Xserum", "", "56535458-5866-7358-7365-72756d000000"),
  };
  // Copied into a vector so that the order is compared as well as the contents.
  EXPECT_EQ(std::vector<ReferencePlugin>(refs.begin(), refs.end()), attendu);
}

// "&amp;" is decoded first, so "&amp;lt;" ends as "<", while "&amp;amp;" ends as "&amp;" because
// one replacement pass does not reread its own output. A blank first value hides the second, and
// "<PlugName" is not mistaken for "<Name".
TEST(ValeurDAttribut, EntitesBlancsEtAbsences) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {R"(<Name Value="&amp;lt;b&amp;gt;" />)", "<b>"},
      {R"(<Name Value="a &amp;amp; b" />)", "a &amp; b"},
      {R"(<Name Value="&quot;x&quot; &apos;y&apos; &lt;z&gt;" />)", "\"x\" 'y' <z>"},
      {R"(<Name Value="  Pro-Q 3	" />)", "Pro-Q 3"},
      {R"(<Name Value="   " />)", std::nullopt},
      {R"(<Name Value="" /><Name Value="second" />)", std::nullopt},
      {R"(<Name Value="sans fin />)", std::nullopt},
      {R"(<NameX Value="x" /><Name  Value="y" />)", std::nullopt},
      {R"(<PlugName Value="p" /><Name Value="n" />)", "n"},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(valeur(texte, "Name"), attendu) << texte;
}

// "WaveShell" and all that follows are cut, so a line naming nothing else gives no plug-in, while
// "L1 Compressor" survives when it stands before it. A dash with single spaces is not the
// separator.
TEST(NomAuval, LignesDeLaListe) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"aufx bcmp appl  -  Apple: AUBandpass", "AUBandpass"},
      {"aumu Xfer XfrS  -  Serum", "Serum"},
      {"aufx ksWL Ksws  -  Waves: WaveShell1-AU 14.0", std::nullopt},
      {"aufx L1C  Ksws  -  Waves: L1 Compressor WaveShell1-AU", "L1 Compressor"},
      {"aumu abcd Fab  -  Maker: Synth Compiled for 64 bitsCompiled for 64 bits", "Synth"},
      {"aumu abcd Fab  -  Maker: Compiled for 64 bits", std::nullopt},
      {"aumu abcd Fab  -  Maker: a: b", "a: b"},
      {"aumu abcd Fab - Maker: Synth", std::nullopt},
      {"    VALIDATING AUDIO UNIT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [ligne, attendu] : cas) EXPECT_EQ(nom_auval(ligne), attendu) << ligne;
}

// Letters beyond ASCII are kept and lower-cased, "É" to "é" and "Ω" to "ω", and signs such as "½"
// and "²" count as alphanumeric. A name made of dashes gives an empty key.
TEST(CleDeNom, LettresEtChiffresSeuls) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"Pro-Q 3", "proq3"}, {"FabFilter Pro-Q 3 (Mono)", "fabfilterproq3mono"}, {"Éq Dé", "éqdé"},
      {"--", ""},           {"Ω½ ²", "ω½²"},
  };
  for (const auto& [nom, cle] : cas) EXPECT_EQ(cle_de_nom(nom), cle) << nom;
}

// With the defaults Live's database lists nothing, so manquants() has only the names to go by.
Inventaire inventaire_de(std::set<std::string> noms, std::set<std::string> ids = {}, bool vst2 = false) {
  Inventaire inv;
  inv.noms = std::move(noms);
  inv.ids_vst3 = std::move(ids);
  inv.vst2_de_live = vst2;
  return inv;
}

// The rules are the VST2 note, the VST3 identifier and, for the rest, the name. Several cases
// differ only in what Live lists, because that decides which rule applies to the same reference.
TEST(Manquants, LesTroisRegles) {
  const std::string uid = "56535458-5866-7358-7365-72756d000000";
  struct Cas {
    std::string quoi;
    ReferencePlugin ref;
    Inventaire inv;
    std::optional<std::string> libelle;  // none: present
  };
  // The short names try the four-byte minimum from both sides: "eq" equals "eq", but is too short
  // to match "eqeight" whichever of the two is the reference. An identifier listed by Live is
  // enough without a file, and a file is not enough without its identifier once Live lists others.
  const std::vector<Cas> cas = {
      {"court, égal", ref("AU", "EQ"), inventaire_de({"eq"}), std::nullopt},
      {"court, contenu", ref("AU", "EQ"), inventaire_de({"eqeight"}), "EQ (AU)"},
      {"court, contient", ref("AU", "EQ Eight"), inventaire_de({"eq"}), "EQ Eight (AU)"},
      {"contenu dans une clé", ref("VST", "ProQ", "FabFilter"), inventaire_de({"fabfilterproq3"}), std::nullopt},
      {"contient une clé", ref("VST", "FabFilter Pro-Q 3"), inventaire_de({"proq"}), std::nullopt},
      {"clé vide", ref("AU", "--"), inventaire_de({}), std::nullopt},
      {"absent", ref("VST3", "Serum", "Xfer Records"), inventaire_de({"massive"}), "Serum de Xfer Records (VST3)"},
      {"listé par Live sans fichier", ref("VST3", "Serum", "", uid), inventaire_de({}, {uid}), std::nullopt},
      {"pas listé par Live, fichier là", ref("VST3", "Serum", "", uid), inventaire_de({"serum"}, {"autre"}),
       "Serum (VST3)"},
      {"Live ne liste rien : par le nom", ref("VST3", "Serum", "", uid), inventaire_de({"serum"}), std::nullopt},
      {"VST3 sans identifiant : par le nom", ref("VST3", "Serum"), inventaire_de({"serum"}, {uid}), std::nullopt},
      {"VST2 non balayé", ref("VST", "Massive"), inventaire_de({"massive"}, {uid}),
       "Massive (VST, VST2 non balayé par Live)"},
      {"VST2 balayé", ref("VST", "Massive"), inventaire_de({"massive"}, {uid}, true), std::nullopt},
      {"VST sans VST3 listé", ref("VST", "Massive"), inventaire_de({"massive"}), std::nullopt},
  };
  for (const auto& c : cas) {
    const auto m = manquants(References{c.ref}, c.inv);
    if (!c.libelle) {
      EXPECT_TRUE(m.empty()) << c.quoi;
      continue;
    }
    ASSERT_EQ(m.size(), 1u) << c.quoi;
    EXPECT_EQ(libelle(m[0]), *c.libelle) << c.quoi;
  }
  // In the references' order.
  const auto m = manquants(References{ref("VST", "B"), ref("AU", "A"), ref("VST", "C")}, inventaire_de({"bbbb"}));
  // All three are missing: "b" has fewer than four bytes, so finding it inside "bbbb" does not
  // count. "A" leads because AU sorts before VST, although it was given second.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].nom, "A");
  EXPECT_EQ(m[1].nom, "B");
  EXPECT_EQ(m[2].nom, "C");
}

// ---- The inventory over a sandbox home.

class InventaireDuMac : public essai::AppliEssai {
 protected:
  // The base class comes first, because the sandbox root it prepares is what the places are built
  // from; TearDown undoes the two in reverse.
  void SetUp() override {
    AppliEssai::SetUp();
    places = std::make_unique<essai::PluginsDuBac>(racine);
  }
  void TearDown() override {
    places.reset();
    AppliEssai::TearDown();
  }
  fs::path base_live() const { return maison / "Library/Application Support/Ableton/Live Database"; }
  // Makes a database with only the table and the two columns that the inventory selects. It
  // returns void because the ASSERT macros leave the function with a plain return.
  static void base(const fs::path& chemin, const std::vector<std::pair<std::string, std::string>>& lignes) {
    fs::create_directories(chemin.parent_path());
    sqlite3* b = nullptr;
    ASSERT_EQ(sqlite3_open(chemin.c_str(), &b), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(b, "create table plugins(name text, dev_identifier text)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const auto& [nom, id] : lignes) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(b, "insert into plugins values(?, ?)", -1, &st, nullptr);
      // SQLITE_TRANSIENT has SQLite keep its own copy of the text, so the binding does not depend
      // on the string's lifetime.
      sqlite3_bind_text(st, 1, nom.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    sqlite3_close(b);
  }
  std::unique_ptr<essai::PluginsDuBac> places;
};

TEST_F(InventaireDuMac, DossiersEtBaseDeLive) {
  const fs::path lib = maison / "Library/Audio/Plug-Ins";
  const fs::path sys = racine / "systeme";
  // A bundle is a folder, and its own name is what counts.
  fs::create_directories(lib / "VST3/Serum.vst3/Contents");
  // Second level below "Components", the deepest one still read; "Trop Profond.vst" lies on the
  // third and is left out.
  ecrire(lib / "Components/Marque/Deep Bass.component", "");
  ecrire(lib / "VST/a/b/Trop Profond.vst", "");
  // Only "Components", "VST" and "VST3" are walked, so a plug-in in a sibling folder goes unseen.
  ecrire(lib / "Autre/Ailleurs.vst3", "");
  ecrire(lib / "VST/Notes.txt", "");
  fs::create_directories(racine / "cible");
  ecrire(racine / "cible/Derriere Lien.vst", "");
  fs::create_directory_symlink(racine / "cible", lib / "VST/Lien.vst");
  ecrire(maison / ".vst/Dexed.SO", "");
  fs::create_directories(maison / ".vst3/Surge XT.vst3");
  ecrire(maison / ".vst3/Surge XT.vst3/Contents/x86_64-linux/Surge XT.so", "");
  ecrire(sys / "Library/Audio/Plug-Ins/Components/Kick.COMPONENT", "");
  ecrire(sys / "usr/lib/vst/Vital.so", "");
  // The ".vst" extension counts under "Library/Audio/Plug-Ins" but not in this kind of folder,
  // where only "vst3" and "so" do.
  ecrire(sys / "usr/lib/vst3/Odin.vst", "");
  // The second row has a "device:" text in its name column: it is read as an identifier and gives
  // no "massive" key. The blanks after the number check the trimming, and "device:au:x" leaves no
  // trace.
  base(base_live() / "Live-plugins-1.db",
       {{"Pro-Q 3", "device:vst3:audiofx:ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {"device:vst:instr:Massive", "device:vst:instr:1835103045  "},
        {"Zeta", "device:au:x"}});
  // The capital extension keeps this file out, so "Ignorée" must not show up among the names.
  base(base_live() / "Autre.DB", {{"Ignorée", "device:vst:instr:1"}});

  const Inventaire inv = inventaire(*app);
  // The link's own name counts; it is not followed. "Surge XT.so" lies too deep.
  EXPECT_EQ(inv.noms, (std::set<std::string>{"deepbass", "dexed", "kick", "lien", "proq3", "serum",
                                             "surgext", "vital", "zeta"}));
  EXPECT_EQ(inv.ids_vst3, (std::set<std::string>{"abcdef01-2345-6789-abcd-ef0123456789"}));
  EXPECT_TRUE(inv.vst2_de_live);
  EXPECT_EQ(inv.generation, 0u);
}

TEST_F(InventaireDuMac, UneMaisonAuNomQuiTromperaitLAdresse) {
  // Unescaped in the address, "?" would open the parameters, "#" would end the path and "%41"
  // would turn into "A", so the database would not be found.
  maison = racine / "mai?son#1 %41";
  // HOME has to follow the new folder, because the inventory looks up the home folder by itself,
  // while base_live() uses the "maison" member.
  definir("HOME", maison.string());
  base(base_live() / "Live.db", {{"Alpha", "device:vst3:x:ID1"}, {"Beta", "device:vst3:x:ID2"}});
  const Inventaire inv = inventaire(*app);
  EXPECT_EQ(inv.noms, (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(inv.ids_vst3, (std::set<std::string>{"id1", "id2"}));
  EXPECT_FALSE(inv.vst2_de_live);
}

TEST_F(InventaireDuMac, RafraichiApresDixMinutesEtGenerationSurChangement) {
  const fs::path vst = maison / ".vst";
  ecrire(vst / "A.so", "");
  EXPECT_EQ(inventaire(*app).noms, std::set<std::string>{"a"});
  ecrire(vst / "B.so", "");
  // Exactly at the limit: the kept inventory still answers, so B.so stays unseen and the
  // generation stays 0.
  horloge->avancer(600s);
  auto inv = inventaire(*app);
  EXPECT_EQ(inv.noms, std::set<std::string>{"a"});
  EXPECT_EQ(inv.generation, 0u);
  // At 601 seconds the folders are read again, and the new key raises the generation.
  horloge->avancer(1s);
  inv = inventaire(*app);
  EXPECT_EQ(inv.noms, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(inv.generation, 1u);
  // The same result again keeps the generation.
  horloge->avancer(601s);
  EXPECT_EQ(inventaire(*app).generation, 1u);
  // Each field counts.
  base(base_live() / "Live.db", {{"B", "device:vst:x:1"}});
  // The database adds "B", whose key "b" is already known, and no VST3 identifier. The VST2 flag
  // is thus the only field to change, and it raises the generation from 1 to 2.
  horloge->avancer(601s);
  inv = inventaire(*app);
  EXPECT_TRUE(inv.vst2_de_live);
  EXPECT_EQ(inv.generation, 2u);
}

TEST_F(InventaireDuMac, UnSecondAppelantAttendLeRafraichissement) {
  // The Audio Unit list comes from a program that waits for the test.
  const fs::path fifo = racine / "feu";
  const fs::path compte = racine / "compte";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path auval = plugins::emplacements().auval;
  // The script first notes its argument, which tells the test that it has started, then blocks on
  // the pipe until the test writes to it.
  ecrire(auval, "#!/bin/sh\necho \"$1\" >> '" + compte.string() + "'\nread x < '" + fifo.string() +
                    "'\necho 'aumu abcd Fab  -  Maker: Nouveau Synth'\n");
  fs::permissions(auval, fs::perms::owner_all);

  Inventaire premier;
  Inventaire second;
  std::atomic<bool> second_fini = false;
  std::thread a([&] { premier = inventaire(*app); });
  // Bounds the wait for the script's first line, so that a program that does not start fails the
  // test instead of hanging it.
  const auto limite = std::chrono::steady_clock::now() + 60s;
  while (lire(compte).empty() && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(5ms);
  // One line means the program has run once, with "-a". The first caller is now inside its refresh
  // and holds the lock.
  ASSERT_EQ(lire(compte), "-a\n");
  std::thread b([&] {
    second = inventaire(*app);
    second_fini = true;
  });
  // Leaves the second caller time to reach the lock; had it returned without waiting, the flag
  // would probably be up by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_fini);
  {
    // Opening the pipe for writing and sending a line releases the script; the end of the block
    // closes it.
    std::ofstream feu(fifo);
    feu << "go\n";
  }
  // Both results are plain objects written by the threads, so they may be read only after the
  // joins.
  a.join();
  b.join();
  EXPECT_EQ(premier.noms, std::set<std::string>{"nouveausynth"});
  EXPECT_EQ(second.noms, premier.noms);
  EXPECT_EQ(second.pris, premier.pris);
  // Still a single line: the second caller took the first one's result and did not run the program
  // again.
  EXPECT_EQ(lire(compte), "-a\n");
}

}  // namespace
}  // namespace vrix::plugins
