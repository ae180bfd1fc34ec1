#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/resultat.hpp"

namespace vrix::plateforme {

// The arguments this process was launched with, the program's name left out.
std::vector<std::string> arguments_lancement();

// What a program that ran to its end left: its exit status (none when a
// signal ended it), the signal that ended it, and what it wrote to its output
// and error streams.
struct Sortie {
  std::optional<int> statut;
  std::string texte;
  std::optional<int> signal;
  bool reussie() const { return statut == 0; }
};

// What `executer` collects in `texte`; a stream not collected goes to the null device.
enum class Flux {
  SortieEtErreur,  // both, interleaved as written
  Sortie,          // the output stream alone
};

// Runs `programme` with `arguments` (its own name left out), standard input
// on the null device, and waits for it. Fails only when it cannot start.
Resultat<Sortie> executer(const std::filesystem::path& programme, const std::vector<std::string>& arguments,
                          Flux flux = Flux::SortieEtErreur);

// Starts `programme` in a session of its own, its standard streams on the
// null device, and does not wait for it: it outlives this process and never
// stays behind as a zombie of it.
Resultat<void> demarrer_detache(const std::filesystem::path& programme, const std::vector<std::string>& arguments);

// The update watchdog's shell text. It receives the bundle's canonical path
// as $0, the data folder as $1 and the new version as $2, never in its text.
// The delays are those of the application; tests shorten them.
std::string script_surveillance(unsigned avant_lancement = 6, unsigned avant_verdict = 90);

}  // namespace vrix::plateforme
