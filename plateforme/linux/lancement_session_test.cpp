/*
 * Holds launch at login to one contract, run on both the system service and its test double, then
 * checks what only a real autostart entry can show. The tests work in a sandbox whose home
 * receives the .desktop file, so entries are written, edited and read back as files. GIO, the
 * desktop's own reader, launches one of them, and commande_exec is compared with the expected Exec
 * values.
 */
#include "plateforme/lancement_session.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "plateforme/essai/lancement_session_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/enfant.hpp"

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;

// The same contract for the desktop's autostart entry and for the double.
template <class T>
class ContratLancementSession : public vrix::essai::BacASable {
 protected:
  // LancementSession is abstract and serves here only as a tag: it selects the system factory,
  // while the double is built directly.
  std::unique_ptr<LancementSession> creer() {
    if constexpr (std::is_same_v<T, essai::LancementSessionEssai>) {
      return std::make_unique<T>();
    } else {
      return lancement_session_systeme("app.vrix.radivo", racine / "Vrix.app/Contents/MacOS/vrix-desktop");
    }
  }
};
using Implementations = ::testing::Types<essai::LancementSessionEssai, LancementSession>;
TYPED_TEST_SUITE(ContratLancementSession, Implementations);

TYPED_TEST(ContratLancementSession, ActiverRelireDesactiverRelire) {
  auto l = this->creer();
  EXPECT_EQ(l->actif(), false);
  // Off when already off is no error.
  EXPECT_TRUE(l->desactiver());
  ASSERT_TRUE(l->activer());
  EXPECT_EQ(l->actif(), true);
  // Activating twice must succeed and leave the service on, since the entry is simply written
  // again.
  ASSERT_TRUE(l->activer());
  EXPECT_EQ(l->actif(), true);
  ASSERT_TRUE(l->desactiver());
  EXPECT_EQ(l->actif(), false);
}

class LancementSessionBureau : public vrix::essai::BacASable {
 protected:
  fs::path entree() const { return maison / ".config/autostart/app.vrix.radivo.desktop"; }
};

TEST_F(LancementSessionBureau, LEntreeDemarreLeProgrammeDuPaquetMemeAvecUnEspace) {
  // A program that leaves a trace, at a path with a space and an accent.
  const fs::path programme = racine / "Mes applis à moi/Vrix.app/Contents/MacOS/vrix-desktop";
  const fs::path trace = racine / "lance";
  // The script writes its argument count, so "0" in the trace proves both that it ran and that the
  // path was not split at its spaces.
  ecrire(programme, "#!/bin/sh\necho \"$#\" > '" + trace.string() + "'\n");
  fs::permissions(programme, fs::perms::owner_all);
  auto l = lancement_session_systeme("app.vrix.radivo", programme);
  ASSERT_TRUE(l->activer());
  const std::string contenu = lire(entree());
  EXPECT_NE(contenu.find("[Desktop Entry]\n"), std::string::npos) << contenu;
  EXPECT_NE(contenu.find("Exec=\"" + programme.string() + "\"\n"), std::string::npos) << contenu;
  // The desktop reads the entry (it refuses one whose program it cannot
  // find) and starts the program, with no argument.
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(
      g_desktop_app_info_new_from_filename(entree().c_str()), &g_object_unref);
  ASSERT_TRUE(info);
  GError* erreur = nullptr;
  // The message is streamed only when the launch fails, which is when GIO has set erreur.
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &erreur)) << erreur->message;
  // The launch returns without waiting for the script, so the trace is polled for.
  ASSERT_TRUE(vrix::essai::attendre([&] { return lire(trace) == "0\n"; }));
}

TEST_F(LancementSessionBureau, UneEntreeCacheeEstEteinte) {
  auto l = lancement_session_systeme("app.vrix.radivo", racine / "vrix-desktop");
  struct Cas {
    std::string contenu;
    bool actif;
  };
  // In order: the plain mark, the same with Windows line ends and spaces around "=", a value other
  // than true, a mark in another group, and a key that merely ends in Hidden. Only the first two
  // turn the entry off.
  const Cas cas[] = {
      {"[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\r\nHidden = true\r\nExec=/x\r\n", false},
      {"[Desktop Entry]\nHidden=false\nExec=/x\n", true},
      {"[Desktop Entry]\nExec=/x\n[Desktop Action a]\nHidden=true\n", true},
      {"[Desktop Entry]\nX-Hidden=true\n", true},
  };
  for (const auto& c : cas) {
    ecrire(entree(), c.contenu);
    EXPECT_EQ(l->actif(), c.actif) << c.contenu;
  }
  // Turned on again, it is written whole, without the mark.
  ecrire(entree(), "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(l->activer());
  EXPECT_EQ(l->actif(), true);
  EXPECT_EQ(lire(entree()).find("Hidden"), std::string::npos);
}

TEST_F(LancementSessionBureau, CommandeCiteeSelonLesReglesDuBureau) {
  struct Cas {
    std::string programme;
    std::string exec;
  };
  // Two escapings stack up: a quote in the path becomes \" inside the quotes, then its backslash
  // is doubled, giving \\". A backslash thus ends as four, while "%" only doubles and a newline
  // becomes the two characters \n.
  const Cas cas[] = {
      {"/opt/Vrix.app/Contents/MacOS/vrix-desktop", R"("/opt/Vrix.app/Contents/MacOS/vrix-desktop")"},
      {"/a b/vrix", R"("/a b/vrix")"},
      {"/a\"b/vrix", R"("/a\\"b/vrix")"},
      {"/a$HOME/`x`/vrix", R"("/a\\$HOME/\\`x\\`/vrix")"},
      {"/a\\b/vrix", R"("/a\\\\b/vrix")"},
      {"/100%/vrix %f", R"("/100%%/vrix %%f")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const auto& c : cas) EXPECT_EQ(commande_exec(c.programme), c.exec) << c.programme;
}

TEST_F(LancementSessionBureau, UnDossierInterditDonneUnTexteDErreur) {
  // An unprivileged user meets a folder it cannot write: as root, the child drops its rights.
  fs::create_directories(entree().parent_path());
  // Opens each folder from the autostart one up to racine for reading and traversal, so the
  // unprivileged child reaches the target and fails only on writing.
  for (auto p = entree().parent_path(); p != racine.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  const fs::path sortie = racine / "sortie";
  fs::create_directories(sortie);
  fs::permissions(sortie, fs::perms::all);
  // The exit code tells the cases apart: 1 if activation succeeded, 2 if the output file did not
  // open, 3 if the write fell short. The error text itself comes back through that file.
  const int code = vrix::essai::dans_un_enfant(
      [&] {
        auto l = lancement_session_systeme("app.vrix.radivo", racine / "vrix-desktop");
        auto r = l->activer();
        if (r) return 1;
        const int fd = ::open((sortie / "erreur").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) return 2;
        const bool ecrit = ::write(fd, r.error().data(), r.error().size()) == static_cast<ssize_t>(r.error().size());
        return ecrit ? 0 : 3;
      },
      {.sans_privileges = true});
  ASSERT_EQ(code, 0);
  const std::string erreur = lire(sortie / "erreur");
  // The folder already exists, so its creation passes and the error must come from writing the
  // entry, whose full path it names.
  EXPECT_NE(erreur.find(entree().string()), std::string::npos) << erreur;
  EXPECT_NE(erreur.find("non écrit"), std::string::npos) << erreur;
  EXPECT_FALSE(fs::exists(entree()));
}

}  // namespace
}  // namespace vrix::plateforme
