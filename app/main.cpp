#include <signal.h>

#include "app/appli.hpp"
#include "service/journal.hpp"

// Until the window and the run loop exist, the application starts its
// runtime and journal, then waits to be stopped.
int main() {
  static vrix::Appli app;
  vrix::journal::installer_panique(app);
  vrix::journal::ecrire(app, "Vrix 1.6.12 démarre");
  sigset_t signaux;
  sigemptyset(&signaux);
  sigaddset(&signaux, SIGINT);
  sigaddset(&signaux, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signaux, nullptr);
  int recu = 0;
  sigwait(&signaux, &recu);
  vrix::journal::ecrire(app, "Vrix s'arrête");
  return 0;
}
