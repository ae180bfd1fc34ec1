#pragma once

// The running processes by their command names, and the files one holds open:
// what the music programs have open is read from there, never from a plug-in.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix::plateforme {

struct ProcessusNomme {
  std::string pid;
  std::string nom;  // the bare command name, cut by the system as it keeps it
  bool operator==(const ProcessusNomme&) const = default;
};

class ListeProcessus {
 public:
  virtual ~ListeProcessus() = default;
  // Every process of the system; none when the list cannot be read.
  virtual std::optional<std::vector<ProcessusNomme>> processus() = 0;
  // The files the process holds open, as paths; none when they cannot be listed.
  virtual std::optional<std::vector<std::filesystem::path>> fichiers_ouverts(std::string_view pid) = 0;
};

std::unique_ptr<ListeProcessus> liste_processus_systeme();

}  // namespace vrix::plateforme
