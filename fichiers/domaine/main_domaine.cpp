// vrix-fichiers-domaine: the domain tool, in the bundle beside the application.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fichiers/domaine/outil.hpp"
#include "plateforme/domaines_hote.hpp"
#include "plateforme/dossiers.hpp"
#include "service/fichiers.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> arguments(argv, argv + argc);
  // <bundle>/Contents/MacOS/vrix-fichiers-domaine → <bundle>/Contents/PlugIns/…
  const auto executable = vrix::plateforme::chemin_executable().value_or(fs::path(argv[0]));
  const auto hote = executable.parent_path().parent_path() / "PlugIns" / "Vrix Fichiers.appex" / "Contents" / "MacOS" /
                    "Vrix Fichiers";
  auto horloge = vrix::plateforme::horloge_reelle();
  auto domaines = vrix::plateforme::domaines_du_hote(hote, *horloge);
  const auto issue = vrix::domaine::executer(*domaines, vrix::fichiers::conteneur_partage(), arguments, *horloge);
  std::fputs((issue.ligne + "\n").c_str(), stdout);
  std::fflush(stdout);
  // An abandoned request may still hold the list and the clock.
  std::_Exit(issue.statut);
}
