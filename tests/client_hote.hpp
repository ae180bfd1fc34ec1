#pragma once

// One connection to the locations' host: a JSON line out, a JSON line back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace vrix::essai {

class ClientHote {
 public:
  explicit ClientHote(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", socket.c_str());
    connecte_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~ClientHote() { ::close(fd_); }
  ClientHote(const ClientHote&) = delete;
  ClientHote& operator=(const ClientHote&) = delete;

  bool connecte() const { return connecte_; }
  nlohmann::json demander(const nlohmann::json& requete) {
    const std::string ligne = requete.dump() + "\n";
    EXPECT_EQ(::send(fd_, ligne.data(), ligne.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ligne.size()));
    std::string recu;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') recu += c;
    return nlohmann::json::parse(recu, nullptr, false);
  }

 private:
  int fd_ = -1;
  bool connecte_ = false;
};

}  // namespace vrix::essai
