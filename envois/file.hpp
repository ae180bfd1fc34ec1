#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vrix::envois {

// One upload task, a record of envois.json (its owner completes the record).
struct Tache {
  std::string id;
  std::string chemin;
  std::string etat;  // aiguillage, repere, attente, encours, fait, echec
  std::uint64_t taille = 0;
  std::uint64_t envoye = 0;
  std::uint32_t essais = 0;
  std::optional<std::string> message;
  std::optional<std::uint64_t> depuis;
};

// The upload queue, in queue order; registered empty at start-up.
struct File {
  std::vector<Tache> taches;
};

}  // namespace vrix::envois
