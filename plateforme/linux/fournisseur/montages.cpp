/*
 * Tells whether a path is a mount point and detaches what is mounted there. The detaching looks in
 * the mount table first, then tries umount2, then runs fusermount3 in a child process and waits
 * for it. Nothing is kept between calls.
 */
#include "plateforme/linux/fournisseur/montages.hpp"

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vrix::plateforme::fournisseur {

namespace fs = std::filesystem;

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string sans_echappements(std::string_view texte) {
  std::string r;
  for (std::size_t i = 0; i < texte.size(); ++i) {
    // \040 gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits after it is
    // copied as it stands.
    if (texte[i] == '\\' && i + 3 < texte.size()) {
      const auto o = texte.substr(i + 1, 3);
      if (o.size() == 3 && o.find_first_not_of("01234567") == std::string_view::npos) {
        r += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
        i += 3;
        continue;
      }
    }
    r += texte[i];
  }
  return r;
}

}  // namespace

bool est_monte(const fs::path& lieu) {
  std::ifstream info("/proc/self/mountinfo");
  // Normalising is textual and follows no symbolic link, so the path must be spelled as the kernel
  // lists it.
  const std::string voulu = lieu.lexically_normal().string();
  for (std::string ligne; std::getline(info, ligne);) {
    std::istringstream champs(ligne);
    std::string id, parent, numeros, racine, point;
    if (!(champs >> id >> parent >> numeros >> racine >> point)) continue;
    if (sans_echappements(point) == voulu) return true;
  }
  return false;
}

Resultat<void> detacher(const fs::path& lieu) {
  if (!est_monte(lieu)) return {};
  if (::umount2(lieu.c_str(), MNT_DETACH) == 0) return {};
  // Saved before fork and waitpid can overwrite errno: this is the error reported when the helper
  // fails too.
  const int erreur = errno;
  // A user who may not unmount asks the setuid helper, as FUSE mounts do.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", lieu.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int statut = 0;
  if (pid > 0 && ::waitpid(pid, &statut, 0) == pid && WIFEXITED(statut) && WEXITSTATUS(statut) == 0) return {};
  return std::unexpected(lieu.string() + " : " + std::strerror(erreur));
}

}  // namespace vrix::plateforme::fournisseur
