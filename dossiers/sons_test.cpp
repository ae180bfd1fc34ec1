#include "dossiers/sons.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "tests/appli_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/set_live_essai.hpp"

namespace vrix::bibliotheque {
namespace {

using V = std::vector<std::string>;

// A set whose references each give a relative path, an absolute path or both.
std::string set_de(const std::vector<std::pair<std::string, std::string>>& refs) {
  std::string xml = "<Ableton><LiveSet>";
  for (const auto& [relatif, absolu] : refs) {
    xml += "<FileRef>";
    if (!relatif.empty()) xml += "<RelativePath Value=\"" + relatif + "\" />";
    if (!absolu.empty()) xml += "<Path Value=\"" + absolu + "\" />";
    xml += "</FileRef>";
  }
  return essai::gzip(xml + "</LiveSet></Ableton>");
}

class Sons : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    projet = maison / "VRIX" / "Nord" / "En cours" / "Morceau";
    fs::create_directories(projet);
    ecrire(donnees() / "bibliotheque-liens.json", nlohmann::json{{"p1", projet.string()}}.dump());
  }
  std::string journal() { return fs::exists(donnees() / "journal.txt") ? lire(donnees() / "journal.txt") : ""; }
  std::string ligne(const fs::path& set, std::size_t n, const std::string& noms) {
    return fmt::format("bibliothèque : « {} » nomme {} son(s) introuvable(s) : {}", set.string(), n, noms);
  }
  std::vector<SonsIntrouvables> examiner(const std::vector<fs::path>& sets) {
    return sons_introuvables(*app, sets, projet, index_des_noms(projet));
  }
  fs::path projet;
};

// Found where the set says, moved elsewhere in the project, or under another
// case or way of writing an accent: none reported. Missing MIDI files and
// presets are never sounds; a sound named twice is reported once.
TEST_F(Sons, TrouvesDeplacesOuEcritsAutrementMaisUnManquantUneFois) {
  ecrire(projet / "Samples/Imported/ici.wav", "x");
  ecrire(projet / "Samples/Ailleurs/deplace.wav", "x");
  ecrire(projet / "Samples/KICK.WAV", "x");
  ecrire(projet / "Samples/Re\u0301ve.aif", "x");
  ecrire(maison / "Sons/absolu.flac", "x");
  ecrire(projet / "Morceau.als",
         set_de({{"Samples/Imported/ici.wav", ""},
                 {"Samples/Imported/deplace.wav", "/nulle/part/deplace.wav"},
                 {"Samples/Imported/kick.wav", ""},
                 {"Samples/Imported/Reve.aif", ""},
                 {"", (maison / "Sons/absolu.flac").string()},
                 {"Samples/perdu.mp3", "/nulle/part/perdu.mp3"},
                 {"MIDI/partie.mid", ""},
                 {"Presets/son.adv", ""},
                 {"", "/nulle/part/perdu.mp3"},
                 {"Samples/sans_extension", ""}}));
  EXPECT_EQ(examiner({projet / "Morceau.als"}),
            (std::vector<SonsIntrouvables>{{projet / "Morceau.als", {"perdu.mp3"}}}));

  verifier_sons(*app);
  EXPECT_EQ(essai::occurrences(journal(), ligne(projet / "Morceau.als", 1, "perdu.mp3")), 1u) << journal();
}

// Eight missing: the count says 8 and the first five are named.
TEST_F(Sons, HuitManquantsCinqNommes) {
  std::vector<std::pair<std::string, std::string>> refs;
  for (int i = 1; i <= 8; ++i) refs.emplace_back(fmt::format("Samples/s{}.wav", i), "");
  ecrire(projet / "Morceau.als", set_de(refs));
  verifier_sons(*app);
  EXPECT_EQ(essai::occurrences(journal(), ligne(projet / "Morceau.als", 8, "s1.wav, s2.wav, s3.wav, s4.wav, s5.wav")),
            1u)
      << journal();
}

// Only sets at the top are read; a set that is a placeholder, not gzip, or
// not UTF-8 is passed over in silence. The folder gets Live's project
// information first.
TEST_F(Sons, SeulsLesSetsDuHautLisiblesSontLus) {
  const auto manque = set_de({{"Samples/perdu.wav", ""}});
  ecrire(projet / "Backup/Morceau [2024-01-01 120000].als", manque);
  ecrire(projet / "Sub/Autre.als", manque);
  ecrire(projet / ".cache.als", manque);
  ecrire(projet / "Pas gzip.als", "<Ableton><FileRef><RelativePath Value=\"a.wav\" /></FileRef></Ableton>");
  ecrire(projet / "Latin1.als",
         essai::gzip("<Ableton><FileRef><RelativePath Value=\"\xe9.wav\" /></FileRef></Ableton>"));
  ecrire(projet / "Nuage.als", manque);
  nuage->marquer(projet / "Nuage.als");
  ASSERT_FALSE(fs::exists(projet / "Ableton Project Info"));

  verifier_sons(*app);
  EXPECT_TRUE(fs::is_directory(projet / "Ableton Project Info"));
  EXPECT_EQ(essai::occurrences(journal(), "son(s) introuvable(s)"), 0u) << journal();
  EXPECT_EQ(examiner({projet / "Pas gzip.als", projet / "Latin1.als", projet / "Nuage.als", projet / "absent.als"}),
            std::vector<SonsIntrouvables>{});
}

// The peak resident memory of this process, in bytes.
std::uint64_t pic_memoire() {
  std::ifstream f("/proc/self/status");
  std::string ligne;
  while (std::getline(f, ligne)) {
    if (ligne.starts_with("VmHWM:")) return std::stoull(ligne.substr(6)) * 1024;
  }
  return 0;
}

// A set of 600 MiB of zeros, compressed: skipped like one that cannot be
// decompressed, and the memory never comes near it.
TEST_F(Sons, UnSetQuiGonfleSansFinEstEcarte) {
  const auto chemin = projet / "Gonfle.als";
  gzFile z = gzopen(chemin.c_str(), "wb1");
  ASSERT_NE(z, nullptr);
  const std::string debut = "<Ableton><FileRef><RelativePath Value=\"Samples/perdu.wav\" /></FileRef>";
  gzwrite(z, debut.data(), static_cast<unsigned>(debut.size()));
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 600; ++i) gzwrite(z, zeros.data(), static_cast<unsigned>(zeros.size()));
  ASSERT_EQ(gzclose(z), Z_OK);

  verifier_sons(*app);
  EXPECT_EQ(essai::occurrences(journal(), "son(s) introuvable(s)"), 0u) << journal();
  EXPECT_LT(pic_memoire(), 1ull << 30);
}

}  // namespace
}  // namespace vrix::bibliotheque
