#include "activites/studio_sons.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/appli_essai.hpp"
#include "tests/enfant.hpp"
#include "tests/set_live_essai.hpp"

namespace vrix::studio {
namespace {

// A set whose XML names these paths, written as Live writes them.
std::string xml_des_chemins(const std::vector<std::string>& chemins) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton><LiveSet>";
  for (const auto& c : chemins) xml += "<FileRef><Path Value=\"" + c + "\" /></FileRef>\n";
  return xml + "</LiveSet></Ableton>";
}

class SonsDuSet : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    projet = racine / "Projet";
    fs::create_directories(projet);
  }
  void set(const std::string& nom, const std::vector<fs::path>& sons) {
    std::vector<std::string> chemins;
    for (const auto& s : sons) chemins.push_back(s.string());
    ecrire(projet / nom, essai::gzip(xml_des_chemins(chemins)));
  }
  fs::path son(const std::string& chemin, const std::string& contenu) {
    const fs::path p = racine / chemin;
    ecrire(p, contenu);
    return p;
  }
  std::vector<fs::path> importes() const {
    std::vector<fs::path> noms;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(projet / "Samples/Imported", ec)) noms.push_back(e.path().filename());
    std::ranges::sort(noms);
    return noms;
  }
  SonsCopies copier() { return copier_sons_externes(*app, projet); }

  fs::path projet;
};

// The kept values, the rules of the table one row each.
TEST(TexteXml, SeulsLesSonsAbsolusHorsDuProjetEtHorsDeLive) {
  const fs::path p = "/m/Projet";
  struct Cas {
    std::string valeur;
    std::vector<fs::path> garde;
  };
  const std::vector<Cas> cas = {
      {"/a/kick.wav", {"/a/kick.wav"}},
      {"/a/KICK.WAV", {"/a/KICK.WAV"}},
      {"/m/Projet/Samples/kick.wav", {}},
      {"/m/Projet", {}},
      {"/m/Projet2/kick.wav", {"/m/Projet2/kick.wav"}},
      {"Samples/kick.wav", {}},
      {"", {}},
      {"/Applications/Live.app/Contents/kick.wav", {}},
      {"/u/Music/Ableton/Core Library/Drums/kick.wav", {}},
      {"/u/Music/Ableton/Factory Packs/Drum Booth/kick.wav", {}},
      {"/u/Core Library2/kick.wav", {"/u/Core Library2/kick.wav"}},
      {"/a/sonnerie.m4r", {}},
      {"/a/notes.txt", {}},
      {"/a/R&amp;amp;B.wav", {"/a/R&amp;B.wav"}},
      {"/a/&lt;1&gt; &quot;x&quot; &apos;y&apos;.aif", {"/a/<1> \"x\" 'y'.aif"}},
      // An entity of the document's own DOCTYPE is never expanded: not absolute.
      {"&racine;/kick.wav", {}},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(texte_xml(xml_des_chemins({c.valeur}), p), c.garde) << c.valeur;
  }
}

TEST(TexteXml, TriesParComposantesEtSansDoublonsVoisins) {
  const auto xml = xml_des_chemins({"/b/z.wav", "/a b/x.wav", "/a/y.wav", "/b/z.wav", "/a/y.wav"});
  EXPECT_EQ(texte_xml(xml, "/p"), (std::vector<fs::path>{"/a/y.wav", "/a b/x.wav", "/b/z.wav"}));
  // Text before the first marker is dropped; a value missing its closing
  // quote runs to the next marker, the last one to the end of the text.
  EXPECT_EQ(texte_xml("/x/avant.wav\"<Path Value=\"/a/un.wav<Path Value=\"/a/deux.wav", "/p"),
            (std::vector<fs::path>{"/a/deux.wav", "/a/un.wav"}));
  EXPECT_EQ(texte_xml("<Path Value=\"", "/p"), std::vector<fs::path>{});
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE Ableton [<!ENTITY r \"/etc\">]><Ableton><Path Value=\"&r;/x.wav\" />"
      "<Path Value=\"/ok.wav\" /></Ableton>";
  EXPECT_EQ(texte_xml(doctype, "/p"), std::vector<fs::path>{"/ok.wav"});
}

TEST_F(SonsDuSet, DeuxSetsUnMemeSonUneCopie) {
  const auto kick = son("Music/kick.wav", "kick");
  set("A.als", {kick});
  set("B.als", {kick});
  EXPECT_EQ(chemins_des_sons(*app, projet), (std::vector<fs::path>{kick, kick}));
  EXPECT_EQ(copier(), (SonsCopies{1, 0}));
  EXPECT_EQ(lire(projet / "Samples/Imported/kick.wav"), "kick");
  EXPECT_EQ(importes(), std::vector<fs::path>{"kick.wav"});
}

// Same names, other sizes: numbered; run again, everything is already there.
TEST_F(SonsDuSet, MemesNomsNumerotesPuisRienDeNouveau) {
  const auto a = son("a/kick.wav", "aa");
  const auto b = son("b/kick.wav", "bbbb");
  const auto c = son("c/kick.final.wav", "c");
  const auto nu = son("c/sans point.wav", "n");
  ecrire(projet / "Samples/Imported/kick.final.wav", "déjà là, autre taille");
  set("Morceau.als", {a, b, c, nu});
  EXPECT_EQ(copier(), (SonsCopies{4, 0}));
  EXPECT_EQ(lire(projet / "Samples/Imported/kick.wav"), "aa");
  EXPECT_EQ(lire(projet / "Samples/Imported/kick (2).wav"), "bbbb");
  EXPECT_EQ(lire(projet / "Samples/Imported/kick.final (2).wav"), "c");
  EXPECT_EQ(lire(projet / "Samples/Imported/kick.final.wav"), "déjà là, autre taille");
  EXPECT_EQ(copier(), (SonsCopies{0, 0}));
  EXPECT_EQ(importes(), (std::vector<fs::path>{"kick (2).wav", "kick.final (2).wav", "kick.final.wav", "kick.wav",
                                               "sans point.wav"}));
}

// Only sets directly in the folder, ".als" in any case; a placeholder set is
// never opened and a placeholder sound never fetched.
TEST_F(SonsDuSet, LesSetsDuHautEtLeNuage) {
  const auto haut = son("s/haut.wav", "h");
  const auto backup = son("s/backup.wav", "b");
  const auto cache = son("s/cache.wav", "c");
  const auto nuage_son = son("s/nuage.wav", "n");
  const auto du_set_nuage = son("s/du set nuage.wav", "d");
  set("X.ALS", {haut, nuage_son});
  set("Backup/Morceau [2024].als", {backup});
  set("Sub/Autre.als", {backup});
  set(".als", {cache});
  set("Nuage.als", {du_set_nuage});
  nuage->marquer(projet / "Nuage.als");
  nuage->marquer(nuage_son);
  ecrire(projet / "Dossier.als/x", "un dossier, pas un set");
  EXPECT_EQ(copier(), (SonsCopies{1, 1}));
  EXPECT_EQ(importes(), std::vector<fs::path>{"haut.wav"});
  EXPECT_TRUE(nuage->demandes().empty());
}

// A missing source, a folder named like a sound and a link to a sound: only
// the regular file behind the link is copied.
TEST_F(SonsDuSet, SourcesAbsentesOuPasDesFichiers) {
  const auto vrai = son("s/vrai.wav", "v");
  fs::create_directories(racine / "s/dossier.wav");
  fs::create_symlink(vrai, racine / "s/lien.wav");
  set("M.als", {racine / "s/absent.wav", racine / "s/dossier.wav", racine / "s/lien.wav"});
  EXPECT_EQ(copier(), (SonsCopies{1, 0}));
  EXPECT_EQ(importes(), std::vector<fs::path>{"lien.wav"});
  EXPECT_FALSE(fs::is_symlink(projet / "Samples/Imported/lien.wav"));
  EXPECT_EQ(lire(projet / "Samples/Imported/lien.wav"), "v");
}

// Sets that cannot be read are passed over and the listing goes on.
TEST_F(SonsDuSet, LesSetsIllisiblesSontSautes) {
  const auto bon = son("s/bon.wav", "b");
  const auto perdu = son("s/perdu.wav", "p");
  const std::string xml = xml_des_chemins({perdu.string()});
  const std::string complet = essai::gzip(xml);
  ecrire(projet / "Texte.als", xml);
  ecrire(projet / "Coupe.als", complet.substr(0, complet.size() / 2));
  ecrire(projet / "Latin1.als", essai::gzip(xml_des_chemins({perdu.string(), "/s/\xe9t\xe9.wav"})));
  set("Bon.als", {bon});
  EXPECT_EQ(chemins_des_sons(*app, projet), std::vector<fs::path>{bon});
  EXPECT_TRUE(chemins_des_sons(*app, racine / "absent").empty());
}

// The peak resident memory of this process, in bytes.
std::uint64_t pic_memoire() {
  std::ifstream f("/proc/self/status");
  for (std::string ligne; std::getline(f, ligne);) {
    if (ligne.starts_with("VmHWM:")) return std::stoull(ligne.substr(6)) * 1024;
  }
  return 0;
}

// 1 GiB of zeros in about 1 MiB: past the reader's ceiling, skipped like a
// set that cannot be decompressed, the memory never holding its text.
TEST_F(SonsDuSet, UnSetQuiGonfleEstSauteSansMemoire) {
  const auto bon = son("s/bon.wav", "b");
  const auto chemin = projet / "Bombe.als";
  gzFile z = gzopen(chemin.c_str(), "wb9R");
  ASSERT_NE(z, nullptr);
  const std::string debut = xml_des_chemins({son("s/perdu.wav", "p").string()});
  gzwrite(z, debut.data(), static_cast<unsigned>(debut.size()));
  const std::string zeros(4 << 20, '\0');
  for (int i = 0; i < 256; ++i) gzwrite(z, zeros.data(), static_cast<unsigned>(zeros.size()));
  ASSERT_EQ(gzclose(z), Z_OK);
  EXPECT_LT(fs::file_size(chemin), 2u << 20);
  set("Bon.als", {bon});

  // In a child, whose peak is reset first: only this reading counts.
  const int code = essai::dans_un_enfant([&] {
    {
      std::ofstream("/proc/self/clear_refs") << "5";
    }
    const auto avant = pic_memoire();
    const auto sons = chemins_des_sons(*app, projet);
    if (sons != std::vector<fs::path>{bon}) return 1;
    return pic_memoire() - avant < (128u << 20) ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vrix::studio
