#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "base/resultat.hpp"

namespace vrix::plateforme {

namespace fs = std::filesystem;

// Each step of a hand-over (connection, sending, answer) waits at most this long.
inline constexpr std::chrono::milliseconds DELAI_REMISE{2000};

// The user of the process on the other side of a connected socket; none when
// it cannot be known.
using IdentitePair = std::function<std::optional<uid_t>(int fd)>;

// How the other side of the socket is known, and how long each step of a
// hand-over waits (tests change them). Only this process's own user is
// trusted, on either side.
struct GardeInstance {
  IdentitePair identite;  // empty: the kernel's word (SO_PEERCRED)
  std::chrono::milliseconds delai = DELAI_REMISE;
};

// One running instance per user and data folder, over a Unix-domain socket in
// a folder of the user's own that nobody else can enter. The running instance
// holds a lock on a file beside the socket for its whole life: a launch that
// gets the lock knows that no instance runs, and takes the socket over; one
// that does not hands its arguments and working folder to the instance, which
// acknowledges them once it has taken them.
class InstanceUnique {
 public:
  using Rappel = std::function<void(std::vector<std::string> arguments, std::string dossier)>;

  // The listening instance, or none when the running instance took the message.
  // An instance that runs but does not answer in time, or a listener of
  // another user, is an error: nothing is handed over and nothing listens.
  static Resultat<std::unique_ptr<InstanceUnique>> prendre(const fs::path& socket,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& dossier, Rappel rappel,
                                                           GardeInstance garde = {});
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
  InstanceUnique(fs::path socket, int fd, int verrou, int reveil, Rappel rappel, IdentitePair identite,
                 std::chrono::milliseconds delai);
  void ecouter();

  fs::path socket_;
  int fd_;
  int verrou_;
  int reveil_;  // an eventfd: the destructor wakes the listener through it
  Rappel rappel_;
  IdentitePair identite_;
  std::chrono::milliseconds delai_;
  std::thread fil_;
};

// Makes the folder (mode 0700) when it is missing; refuses one that is not a
// real folder of `uid` (none: this process's effective user) closed to
// everyone else.
Resultat<void> dossier_prive(const fs::path& dossier, std::optional<uid_t> uid = std::nullopt);

}  // namespace vrix::plateforme
