/*
 * Starts programs with fork and execv, and rebuilds this process's own launch arguments. One way
 * of starting captures the output and waits for the end; the other returns as soon as the outcome
 * of exec is known. Both rely on a close-on-exec status pipe: a successful exec closes its write
 * end, so the parent reads end of file, while a failed one sends errno through it. The watchdog is
 * only built as text here, for a shell to run.
 */
#include "plateforme/processus.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fichiers.hpp"

namespace vrix::plateforme {

namespace {

// argv built before the fork: the child may only make async-signal-safe calls.
struct Argv {
  std::vector<std::string> textes;
  std::vector<char*> pointeurs;

  Argv(const std::filesystem::path& programme, const std::vector<std::string>& arguments) {
    textes.push_back(programme.string());
    textes.insert(textes.end(), arguments.begin(), arguments.end());
    // Pointers are taken once textes is complete, since a reallocation would move the strings. For
    // the same reason textes must not change afterwards.
    for (auto& t : textes) pointeurs.push_back(t.data());
    pointeurs.push_back(nullptr);
  }
};

std::string erreur_systeme(std::string_view quoi, int err) { return fmt::format("{} : {}", quoi, std::strerror(err)); }

pid_t attendre_fils(pid_t pid, int& etat) {
  pid_t r;
  do {
    // A signal can interrupt the wait before the child ends; giving up then would leave it
    // unreaped.
    r = waitpid(pid, &etat, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

std::vector<std::string> arguments_lancement() {
  const std::string brut = fichiers::lire_tout("/proc/self/cmdline").value_or("");
  std::vector<std::string> arguments;
  std::size_t debut = 0;
  // Each argument ends with a zero byte, and empty ones are kept: "vrix\0-a\0\0" splits into
  // "vrix", "-a" and "". The first, the program's name, is dropped at the end.
  while (debut < brut.size()) {
    auto fin = brut.find('\0', debut);
    if (fin == std::string::npos) fin = brut.size();
    arguments.push_back(brut.substr(debut, fin - debut));
    debut = fin + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

Resultat<Sortie> executer(const std::filesystem::path& programme, const std::vector<std::string>& arguments,
                          Flux flux) {
  Argv argv(programme, arguments);
  int tube[2];
  if (pipe2(tube, O_CLOEXEC) != 0) return Erreur(erreur_systeme("tube", errno));
  // A status pipe tells the parent whether exec happened, and why not.
  int etat_exec[2];
  if (pipe2(etat_exec, O_CLOEXEC) != 0) {
    close(tube[0]);
    close(tube[1]);
    return Erreur(erreur_systeme("tube", errno));
  }
  const pid_t pid = fork();
  if (pid < 0) {
    // Saved before the closes, which may overwrite errno.
    const int err = errno;
    for (int fd : {tube[0], tube[1], etat_exec[0], etat_exec[1]}) close(fd);
    return Erreur(erreur_systeme("fork", err));
  }
  if (pid == 0) {
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) dup2(nul, 0);
    // The copy made by dup2 does not inherit close-on-exec, so it survives execv while the
    // original descriptors close.
    dup2(tube[1], 1);
    if (flux == Flux::SortieEtErreur) {
      dup2(tube[1], 2);
    } else if (nul >= 0) {
      dup2(nul, 2);
    }
    execv(argv.pointeurs[0], argv.pointeurs.data());
    const int err = errno;
    (void)!write(etat_exec[1], &err, sizeof err);
    _exit(127);
  }
  // The parent's write ends must go before it reads, or end of file would never come.
  close(tube[1]);
  close(etat_exec[1]);
  Sortie sortie;
  char tampon[8192];
  // The output is drained before waiting: a program that fills the pipe blocks until someone
  // reads, and waiting first would deadlock. Reading lasts until all holders of the write end have
  // closed it, including any process the program leaves behind with that stream.
  for (;;) {
    const ssize_t n = read(tube[0], tampon, sizeof tampon);
    if (n > 0) {
      sortie.texte.append(tampon, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(tube[0]);
  int err_exec = 0;
  const bool echec_exec = read(etat_exec[0], &err_exec, sizeof err_exec) == sizeof err_exec;
  close(etat_exec[0]);
  int etat = 0;
  // The child is reaped before a failed exec is reported, so that path leaves no zombie either.
  if (attendre_fils(pid, etat) < 0) return Erreur(erreur_systeme("waitpid", errno));
  if (echec_exec) return Erreur(erreur_systeme(programme.string(), err_exec));
  if (WIFEXITED(etat)) sortie.statut = WEXITSTATUS(etat);
  if (WIFSIGNALED(etat)) sortie.signal = WTERMSIG(etat);
  return sortie;
}

Resultat<void> demarrer_detache(const std::filesystem::path& programme, const std::vector<std::string>& arguments) {
  Argv argv(programme, arguments);
  int etat_exec[2];
  if (pipe2(etat_exec, O_CLOEXEC) != 0) return Erreur(erreur_systeme("tube", errno));
  // Twice forked: the intermediate child exits at once and is reaped here, so
  // the program is nobody's child in this process.
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(etat_exec[0]);
    close(etat_exec[1]);
    return Erreur(erreur_systeme("fork", err));
  }
  if (pid == 0) {
    setsid();
    const pid_t petit = fork();
    // The grandchild carries on in the new session without leading it, so it cannot acquire a
    // controlling terminal by opening one. _exit skips the exit handlers and stream buffers copied
    // from the parent.
    if (petit != 0) _exit(petit < 0 ? 1 : 0);
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
    }
    execv(argv.pointeurs[0], argv.pointeurs.data());
    const int err = errno;
    (void)!write(etat_exec[1], &err, sizeof err);
    _exit(127);
  }
  close(etat_exec[1]);
  int etat = 0;
  attendre_fils(pid, etat);
  int err_exec = 0;
  // Blocks until the grandchild's exec succeeds or fails, not until the program ends.
  const ssize_t lus = read(etat_exec[0], &err_exec, sizeof err_exec);
  close(etat_exec[0]);
  if (lus == sizeof err_exec) return Erreur(erreur_systeme(programme.string(), err_exec));
  // If the second fork failed, nobody wrote to the status pipe; the intermediate child's exit
  // status is what reveals it.
  if (!WIFEXITED(etat) || WEXITSTATUS(etat) != 0) return Erreur("fork : le processus intermédiaire a échoué");
  return {};
}

// The shell receives the bundle path as $0, the data folder as $1 and the version as $2. After the
// first delay the program is started if not found running; after the second, if it is still absent
// and a kept copy exists, the bundle is moved aside, the copy put in its place, the version noted
// and the program started. The && chain stops at the first failed step. Doubled braces are literal
// ones for fmt, and the two single pairs take the delays.
std::string script_surveillance(unsigned avant_lancement, unsigned avant_verdict) {
  // The alive test is one fixed-string match over /proc/*/cmdline (each
  // argument a record), the pattern read from a file: it never sits in a
  // matcher's own arguments, so the watchdog never finds itself, and a path
  // holding "(", "+" or "." is taken literally.
  return fmt::format(
      "m=$(/bin/mktemp) || exit 0; trap '/bin/rm -f \"$m\"' EXIT; printf '%s' \"$0/Contents/MacOS/\" > \"$m\"\n"
      "vivant() {{ /bin/grep -qsFz -f \"$m\" /proc/[0-9]*/cmdline; }}\n"
      "lancer() {{ \"$0/Contents/MacOS/vrix-desktop\" </dev/null >/dev/null 2>&1 & }}\n"
      "sleep {}; vivant || lancer; sleep {}\n"
      "vivant && exit 0\n"
      "[ -d \"$1/Vrix-precedente.app\" ] || exit 0\n"
      "/bin/mv \"$0\" \"$1/Vrix-casse-$(/bin/date +%s).app\" && /bin/cp -a \"$1/Vrix-precedente.app\" \"$0\" && "
      "echo \"$2\" > \"$1/version-ecartee\" && lancer",
      avant_lancement, avant_verdict);
}

}  // namespace vrix::plateforme
