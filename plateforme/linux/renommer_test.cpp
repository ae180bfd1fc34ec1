#include "plateforme/renommer.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "plateforme/essai/renommages_essai.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;

// From here on, in this process, the kernel answers EINVAL to a rename that
// asks for no replacement, as a file system without the flag does.
bool refuser_le_drapeau() {
  // The low half of the flags argument (little-endian, as on the machines built for).
  constexpr std::uint32_t DRAPEAUX = offsetof(struct seccomp_data, args) + 4 * sizeof(std::uint64_t);
  sock_filter filtre[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, DRAPEAUX),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog programme{static_cast<unsigned short>(std::size(filtre)), filtre};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &programme) == 0;
}

class Renommer : public vrix::essai::BacASable {
 protected:
  // Each case in its own folder: "de" to "vers", the outcome, then what lies
  // at both places. A bit per case that went wrong.
  int passer_les_cas() {
    struct Cas {
      const char* nom;
      bool vers_existe;  // something is put at "vers" first
      bool dossier;      // "de" and that something are folders (an empty one at "vers")
      bool lien_mort;    // that something is a link to nothing
    };
    const Cas cas[] = {
        {"libre", false, false, false},
        {"fichier pris", true, false, false},
        {"dossier vide pris", true, true, false},
        {"lien mort", true, false, true},
        {"dossier libre", false, true, false},
    };
    int fautes = 0;
    for (std::size_t i = 0; i < std::size(cas); ++i) {
      const auto& c = cas[i];
      const fs::path ici = racine / "cas" / c.nom;
      const fs::path de = ici / "de";
      const fs::path vers = ici / "vers";
      fs::create_directories(ici);
      if (c.dossier) {
        ecrire(de / "dedans", "origine");
      } else {
        ecrire(de, "origine");
      }
      if (c.vers_existe && c.lien_mort) fs::create_symlink(ici / "nulle part", vers);
      if (c.vers_existe && !c.lien_mort) {
        if (c.dossier) {
          fs::create_directory(vers);
        } else {
          ecrire(vers, "cible");
        }
      }
      const auto ec = renommer_sans_remplacer(de, vers);
      bool juste;
      if (c.vers_existe) {
        juste = ec == std::errc::file_exists && lire(c.dossier ? de / "dedans" : de) == "origine" &&
                (c.lien_mort ? fs::is_symlink(vers) : c.dossier ? fs::is_empty(vers) : lire(vers) == "cible");
      } else {
        juste = !ec && !fs::exists(de) && lire(c.dossier ? vers / "dedans" : vers) == "origine";
      }
      if (!juste) fautes |= 1 << i;
    }
    // The system's own refusal comes back unchanged.
    if (renommer_sans_remplacer(racine / "absent", racine / "ailleurs") != std::errc::no_such_file_or_directory) {
      fautes |= 1 << 10;
    }
    return fautes;
  }
};

TEST_F(Renommer, NeRemplaceJamaisCeQuiEstALaCible) { EXPECT_EQ(passer_les_cas(), 0); }

// The same cases where the file system refuses the flag: the check of the
// target then the plain rename give the same outcomes.
TEST_F(Renommer, SansLeDrapeauDuSystemeLaCibleEstRegardeeDAbord) {
  const int code = vrix::essai::dans_un_enfant([&] {
    if (!refuser_le_drapeau()) return 100;
    ecrire(racine / "sonde", "x");
    if (::renameat2(AT_FDCWD, (racine / "sonde").c_str(), AT_FDCWD, (racine / "sonde2").c_str(), RENAME_NOREPLACE) ==
            0 ||
        errno != EINVAL) {
      return 101;
    }
    return passer_les_cas();
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Renommer, LeDoubleFaitEchouerUnCheminChoisiEtPasseUneEtapeAvant) {
  ecrire(racine / "a", "a");
  ecrire(racine / "b", "b");
  std::vector<fs::path> vus;
  {
    essai::RenommagesEssai double_renommage;
    double_renommage.echouer(racine / "a", std::errc::cross_device_link);
    double_renommage.echouer(racine / "pas-permis", std::errc::permission_denied);
    double_renommage.avant([&](const fs::path& de, const fs::path&) { vus.push_back(de); });
    EXPECT_EQ(renommer_sans_remplacer(racine / "a", racine / "a2"), std::errc::cross_device_link);
    EXPECT_EQ(renommer_sans_remplacer(racine / "b", racine / "pas-permis"), std::errc::permission_denied);
    EXPECT_TRUE(fs::exists(racine / "a"));
    EXPECT_TRUE(fs::exists(racine / "b"));
    EXPECT_FALSE(renommer_sans_remplacer(racine / "b", racine / "b2"));
    double_renommage.retablir(racine / "a");
    EXPECT_FALSE(renommer_sans_remplacer(racine / "a", racine / "a2"));
    EXPECT_EQ(double_renommage.demandes().size(), 4u);
  }
  const std::vector<fs::path> attendus = {racine / "a", racine / "b", racine / "b", racine / "a"};
  EXPECT_EQ(vus, attendus);
  // Gone with the double.
  EXPECT_FALSE(renommer_sans_remplacer(racine / "a2", racine / "a"));
  EXPECT_EQ(lire(racine / "a"), "a");
  EXPECT_EQ(lire(racine / "b2"), "b");
}

}  // namespace
}  // namespace vrix::plateforme
