/*
 * Checks the /proc reader against the test process itself, whose pid, name and open files can be
 * known by other means.
 */
#include "plateforme/liste_processus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;

TEST(ListeProcessusLinux, CeProcessusSonNomEtUnFichierQuIlTientOuvert) {
  auto liste = liste_processus_systeme();
  const std::string pid = std::to_string(::getpid());
  const auto tous = liste->processus();
  ASSERT_TRUE(tous);
  const auto moi = std::ranges::find(*tous, pid, &ProcessusNomme::pid);
  ASSERT_NE(moi, tous->end());
  std::ifstream comm("/proc/self/comm");
  std::string nom;
  std::getline(comm, nom);
  EXPECT_EQ(moi->nom, nom);
  EXPECT_LE(moi->nom.size(), 15u);

  const fs::path fichier = fs::temp_directory_path() / ("vrix-ouvert-" + pid + ".cpr");
  std::ofstream(fichier) << "x";
  // The descriptor must stay open until fichiers_ouverts has run, as /proc lists only open ones.
  const int fd = ::open(fichier.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto ouverts = liste->fichiers_ouverts(pid);
  ::close(fd);
  fs::remove(fichier);
  ASSERT_TRUE(ouverts);
  // The links in /proc hold resolved paths, so the temporary folder is made canonical before
  // comparing.
  EXPECT_NE(std::ranges::find(*ouverts, fs::canonical(fs::temp_directory_path()) / fichier.filename()),
            ouverts->end());
  // A pid that is not all digits is refused before it can form a path.
  EXPECT_FALSE(liste->fichiers_ouverts("../self"));
}

}  // namespace
}  // namespace vrix::plateforme
