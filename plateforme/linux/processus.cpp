#include "plateforme/processus.hpp"

#include "base/fichiers.hpp"

namespace vrix::plateforme {

std::vector<std::string> arguments_lancement() {
  const std::string brut = fichiers::lire_tout("/proc/self/cmdline").value_or("");
  std::vector<std::string> arguments;
  std::size_t debut = 0;
  while (debut < brut.size()) {
    auto fin = brut.find('\0', debut);
    if (fin == std::string::npos) fin = brut.size();
    arguments.push_back(brut.substr(debut, fin - debut));
    debut = fin + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace vrix::plateforme
