// Serves the embedded page store on a loopback port, as the local origin would,
// so page tests load the very bytes compiled into the program. Test pages
// that are not in the store can be added from a folder (--pages DIR); they
// are served at the root beside the store's files.
//
// --site ORIGIN fills the site's origin into the store's pages, as the
// application does when it serves them.
//
// Prints "port N" once listening; stops when its standard input closes.
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <httplib.h>

#include "app/configuration/magasin.hpp"
#include "base/fichiers.hpp"
#include "tests/pages/servir_jusqua_fin.hpp"

namespace fs = std::filesystem;
using vrix::configuration::MagasinPages;

int main(int argc, char** argv) {
  std::optional<fs::path> pages;
  std::string site = "https://vrix.app";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--pages") pages = fs::path(argv[i + 1]);
    if (std::string(argv[i]) == "--site") site = argv[i + 1];
  }

  httplib::Server serveur;
  serveur.Get(".*", [&](const httplib::Request& req, httplib::Response& rep) {
    if (auto contenu = MagasinPages::embarque().servir(req.path)) {
      rep.set_content(vrix::configuration::remplir_site(*contenu, site), std::string(contenu->type));
      return;
    }
    // A test page: one plain file name, never a path out of the folder.
    static const std::regex nom(R"(/[A-Za-z0-9_-][A-Za-z0-9._-]*)");
    if (pages && std::regex_match(req.path, nom) && fs::is_regular_file(*pages / req.path.substr(1))) {
      rep.set_content(vrix::fichiers::lire_tout(*pages / req.path.substr(1)).value_or(""), std::string(vrix::configuration::type_de_contenu(req.path)));
      return;
    }
    rep.status = 404;
  });

  const int port = serveur.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "serveur_magasin : aucun port\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  vrix::essai::servir_jusqua_fin_entree(serveur);
  return 0;
}
