#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrix {
class Appli;
}

namespace vrix::etat_montee {

// One upload-progress line, as the progress sender sends and keeps it.
struct Ligne {
  std::string org;
  std::optional<std::string> projet;
  std::string dossier;
  std::uint64_t fichiers = 0;
  std::uint64_t octets = 0;
  std::uint64_t montes = 0;
  std::uint64_t octets_montes = 0;
  std::uint64_t echecs = 0;
  std::string etat;
  std::optional<std::string> motif;
  std::uint64_t quand = 0;
  bool operator==(const Ligne&) const = default;
};

// The 11 keys in the record's order.
nlohmann::ordered_json en_json(const Ligne& ligne);

Ligne nouvelle_ligne(std::string dossier, std::optional<std::string> projet);
// Hands lines over to the progress sender, in their order.
void ajouter_lignes(Appli& app, std::vector<Ligne> lignes);
// The progress sender's side: takes every pending line.
std::vector<Ligne> prendre_lignes(Appli& app);

}  // namespace vrix::etat_montee
