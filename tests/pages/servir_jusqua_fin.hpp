#pragma once

#include <unistd.h>

#include <thread>

#include <httplib.h>

namespace vrix::essai {

// Serves on the bound port until the test closes our standard input, its way
// of stopping a helper server.
inline void servir_jusqua_fin_entree(httplib::Server& serveur) {
  std::thread veille([&] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    serveur.stop();
  });
  serveur.listen_after_bind();
  veille.join();
}

}  // namespace vrix::essai
