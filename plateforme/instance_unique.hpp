#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "service/resultat.hpp"

namespace vrix::plateforme {

namespace fs = std::filesystem;

// One running instance per user and data folder, over a Unix-domain socket.
// The first process listens; a later one hands it its arguments and working
// folder and learns that it must leave.
class InstanceUnique {
 public:
  using Rappel = std::function<void(std::vector<std::string> arguments, std::string dossier)>;

  // The listening instance, or none when another instance took the message.
  // A socket left behind by a killed instance is replaced.
  static Resultat<std::unique_ptr<InstanceUnique>> prendre(const fs::path& socket,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& dossier, Rappel rappel);
  ~InstanceUnique();

  // What a second launch sent: its arguments and working folder; none for
  // anything else.
  struct Message {
    std::vector<std::string> arguments;
    std::string dossier;
  };
  static std::optional<Message> lire_message(std::string_view recu);
  InstanceUnique(const InstanceUnique&) = delete;
  InstanceUnique& operator=(const InstanceUnique&) = delete;

 private:
  InstanceUnique(fs::path socket, int fd, Rappel rappel);
  void ecouter();

  fs::path socket_;
  int fd_;
  Rappel rappel_;
  std::thread fil_;
};

}  // namespace vrix::plateforme
