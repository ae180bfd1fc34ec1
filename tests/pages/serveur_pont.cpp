// The page bridge on an https loopback port, for page tests: each request is
// handed, in the scheme's host form (https://vrix-bureau.localhost/<path>), to
// the real router, and its reply goes back as it is. So a page whose bridge
// address is this server talks to the application's own router.
//
//   vrix-pont-essai --site <origin> --dossier <certificate folder>
//
// Prints "ac <path>" (the authority to trust for vrix-bureau.localhost), then
// "port N" once listening, then one JSON line per request as it came and what
// the router answered ({"methode", "cible", "origine", "type", "methode_annoncee",
// "corps", "statut"}). The router's journal goes to standard error. Stops when
// its standard input closes.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include <boost/asio/use_future.hpp>

#include "base/asio.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "pont/pont.hpp"
#include "tests/double/certificats.hpp"
#include "tests/pages/servir_jusqua_fin.hpp"

namespace fs = std::filesystem;
using namespace vrix;

namespace {

std::mutex verrou_sortie;

void ecrire_ligne(const std::string& ligne) {
  std::lock_guard l(verrou_sortie);
  std::fwrite(ligne.data(), 1, ligne.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string site;
  fs::path dossier;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--site") site = argv[i + 1];
    if (std::string(argv[i]) == "--dossier") dossier = argv[i + 1];
  }
  if (site.empty() || dossier.empty()) {
    std::fprintf(stderr, "usage : vrix-pont-essai --site <origine> --dossier <dossier des certificats>\n");
    return 2;
  }
  auto certificats = essai::double_service::generer_certificats(dossier, {"vrix-bureau.localhost"}, {"127.0.0.1"});
  if (!certificats) {
    std::fprintf(stderr, "vrix-pont-essai : %s\n", certificats.error().c_str());
    return 1;
  }

  Appli::Options o;
  o.reglages = Reglages::de_construction();
  o.reglages->site = site;
  o.bureau = std::make_unique<plateforme::essai::BureauEssai>();
  Appli app(std::move(o));

  BIO* bc = BIO_new_mem_buf(certificats->certificat_pem.data(), static_cast<int>(certificats->certificat_pem.size()));
  X509* x = PEM_read_bio_X509(bc, nullptr, nullptr, nullptr);
  BIO_free(bc);
  BIO* bk = BIO_new_mem_buf(certificats->cle_pem.data(), static_cast<int>(certificats->cle_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bk, nullptr, nullptr, nullptr);
  BIO_free(bk);
  if (x == nullptr || k == nullptr) {
    std::fprintf(stderr, "vrix-pont-essai : certificat illisible\n");
    return 1;
  }
  httplib::SSLServer serveur(x, k);
  X509_free(x);
  EVP_PKEY_free(k);

  auto servir = [&app](const httplib::Request& req, httplib::Response& rep) {
    plateforme::RequeteSchema requete;
    requete.methode = req.method;
    requete.adresse = "https://vrix-bureau.localhost" + req.target;
    for (const auto& [nom, valeur] : req.headers) {
      // httplib's own notes about the connection are not headers the page sent.
      if (nom == "REMOTE_ADDR" || nom == "REMOTE_PORT" || nom == "LOCAL_ADDR" || nom == "LOCAL_PORT") continue;
      requete.entetes.emplace_back(nom, valeur);
    }
    requete.corps = req.body;
    requete.fenetre = "principale";
    const auto origine = requete.entete("Origin");
    const auto type = requete.entete("Content-Type");
    const auto annoncee = requete.entete("Access-Control-Request-Method");

    auto reponse = asio::co_spawn(app.executeur(), pont::repondre(app, std::move(requete)), asio::use_future).get();
    rep.status = reponse.statut;
    for (const auto& [nom, valeur] : reponse.entetes) rep.set_header(nom, valeur);
    rep.body = std::move(reponse.corps);

    nlohmann::json ligne{{"methode", req.method},
                         {"cible", req.target},
                         {"origine", origine ? nlohmann::json(*origine) : nlohmann::json()},
                         {"type", type ? nlohmann::json(*type) : nlohmann::json()},
                         {"methode_annoncee", annoncee ? nlohmann::json(*annoncee) : nlohmann::json()},
                         {"corps", req.body},
                         {"statut", rep.status}};
    ecrire_ligne(ligne.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  const std::string tout = ".*";
  serveur.Get(tout, servir);
  serveur.Post(tout, servir);
  serveur.Options(tout, servir);
  serveur.Put(tout, servir);
  serveur.Patch(tout, servir);
  serveur.Delete(tout, servir);

  const int port = serveur.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "vrix-pont-essai : aucun port\n");
    return 1;
  }
  ecrire_ligne("ac " + certificats->ac.string());
  ecrire_ligne("port " + std::to_string(port));

  vrix::essai::servir_jusqua_fin_entree(serveur);
  app.arreter();
  return 0;
}
