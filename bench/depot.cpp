// The direct engine's upload of one file must keep up with curl sending the
// same requests (target: at least 0.9 of its throughput): a 64 MiB file in
// one request, whose bytes both digest first (the engine checks what it
// sends; curl's side runs `openssl dgst -sha256`), and a 1 GiB file in 8 MiB
// parts, which curl sends from the parts cut beforehand. Each round goes
// under a new name, the stored objects dropped between rounds; the main
// window has no focus, so the gate lets three requests through. The ratio
// printed is our time over curl's (at most 1.11).
//
// The upload queue's forms, timed around the transfer only (no room check,
// no registration): 25,165,823 bytes in one POST with the session's cookies,
// and 1 GiB in 8 MiB parts through the site's multipart route, whose signed
// PUTs curl sends in one process, the addresses signed beforehand. For these
// the ratio printed is curl's time over ours: our throughput over curl's (at
// least 0.95 in parts).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"

#include "envois/depot.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/depot_transfert.hpp"
#include "envois/file.hpp"
#include "envois/morceaux.hpp"
#include "envois/tache.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "service/client_http.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using vrix::essai::double_service::DoubleService;

constexpr std::uint64_t SIMPLE = 64ull << 20;
constexpr std::uint64_t MORCEAU = 8ull << 20;
// VRIX_BANC_GROS (bytes, a whole number of parts) makes the large file smaller
// for a quick run; it stays above what the site takes in one request.
const std::uint64_t GROS =
    std::max<std::uint64_t>(SIMPLE / MORCEAU + 1, vrix::banc::reglage("VRIX_BANC_GROS", 1ull << 30) / MORCEAU) * MORCEAU;
constexpr std::uint64_t FILE_SIMPLE = vrix::envois::SEUIL_MORCEAUX - 1;
const std::string PROJET = "5a1b2c3d-0000-4000-8000-00000000be11";

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::string jeton;
  vrix::session::Session session;
  std::string sha_simple, sha_gros;
  int tour = 0;
  fs::path simple() const { return racine / "simple.bin"; }
  fs::path file_simple() const { return racine / "file-simple.bin"; }
  fs::path gros() const { return racine / "gros.bin"; }
  fs::path morceau(std::uint64_t k) const { return racine / "morceaux" / std::to_string(k); }
};

Banc& banc() {
  static Banc b;
  return b;
}

void poser(const fs::path& chemin, const std::string& octets) {
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  f.write(octets.data(), static_cast<std::streamsize>(octets.size()));
  if (!f) throw std::runtime_error("écriture de " + chemin.string());
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("depot");
  fs::create_directories(b.racine / "morceaux");
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  o.seuil_simple = SIMPLE;
  b.double_service = std::make_unique<DoubleService>(o);
  if (auto r = b.double_service->demarrer(); !r) throw std::runtime_error(r.error());
  const vrix::essai::double_service::Utilisateur qui{"3f0c8e9a-0000-4000-8000-0000000000b1", "banc@exemple.test"};
  b.jeton = b.double_service->jeton(qui, 86'400);
  const auto emise = b.double_service->session(qui, 86'400);
  b.session.jeton = emise.jeton;
  b.session.cookies = emise.entete_cookie();

  std::string simple = vrix::essai::octets_pseudo_aleatoires(SIMPLE, 1);
  poser(b.simple(), simple);
  b.sha_simple = vrix::depot::empreinte_octets(simple);
  simple = {};
  poser(b.file_simple(), vrix::essai::octets_pseudo_aleatoires(FILE_SIMPLE, 3));
  std::string gros = vrix::essai::octets_pseudo_aleatoires(GROS, 2);
  poser(b.gros(), gros);
  b.sha_gros = vrix::depot::empreinte_octets(gros);
  for (std::uint64_t k = 1; k <= GROS / MORCEAU; ++k) poser(b.morceau(k), gros.substr((k - 1) * MORCEAU, MORCEAU));

  vrix::Appli::Options a;
  a.reglages = b.double_service->reglages();
  a.bureau = std::make_unique<vrix::plateforme::essai::BureauEssai>();
  b.app = std::make_unique<vrix::Appli>(std::move(a));
  b.app->gerer(vrix::envois::File{});
  vrix::main::FOCUS_PRINCIPALE = false;
}

vrix::depot::Contexte contexte() {
  Banc& b = banc();
  return {b.app->reglages().site, &vrix::main::client_http(*b.app), b.jeton, PROJET, b.app.get()};
}

// A round's file under a name of its own, so the site holds nothing of it.
vrix::depot::Fichier fichier(bool gros) {
  Banc& b = banc();
  const std::string nom = (gros ? "gros-" : "simple-") + std::to_string(++b.tour) + ".bin";
  return {.chemin = gros ? b.gros() : b.simple(), .nom = nom, .octets = gros ? GROS : SIMPLE,
          .sha256 = gros ? b.sha_gros : b.sha_simple, .nature = "autre"};
}

using vrix::banc::executer_programme;

void moteur(benchmark::State& etat, bool gros) {
  for (auto _ : etat) {
    etat.PauseTiming();
    banc().double_service->vider_objets();
    const vrix::depot::Fichier f = fichier(gros);
    const vrix::depot::Contexte c = contexte();
    etat.ResumeTiming();
    auto futur = boost::asio::co_spawn(banc().app->executeur(), vrix::depot::envoyer_morceaux(c, f),
                                       boost::asio::use_future);
    auto r = futur.get();
    if (!r) etat.SkipWithError(r.error().c_str());
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (gros ? GROS : SIMPLE)));
}

// One request of the curl command line, with the engine's headers.
void requete(std::vector<std::string>& a, const std::vector<std::pair<std::string, std::string>>& entetes) {
  Banc& b = banc();
  if (!a.empty()) a.push_back("--next");
  else a.push_back("curl");
  for (const char* option : {"-sS", "-f", "-o", "/dev/null"}) a.push_back(option);
  a.push_back("--cacert");
  a.push_back(b.double_service->ac().string());
  for (const auto& [nom, valeur] : entetes) {
    a.push_back("-H");
    a.push_back(nom + ": " + valeur);
  }
}

void par_curl(benchmark::State& etat, bool gros) {
  Banc& b = banc();
  const std::string depot = b.app->reglages().site + "/api/depot/" + PROJET;
  const std::vector<std::pair<std::string, std::string>> json = {{"Authorization", "Bearer " + b.jeton},
                                                                 {"Content-Type", "application/json"}};
  for (auto _ : etat) {
    etat.PauseTiming();
    b.double_service->vider_objets();
    const vrix::depot::Fichier f = fichier(gros);
    const vrix::depot::Contexte c = contexte();
    std::string envoi;
    if (gros) {
      // The upload opened beforehand, so the command knows its id: the /init
      // it sends is answered with the same open upload.
      auto futur =
          boost::asio::co_spawn(b.app->executeur(), vrix::depot::ouvrir_envoi(c, f), boost::asio::use_future);
      auto o = futur.get();
      if (!o || !std::holds_alternative<vrix::depot::Morceaux>(*o)) {
        etat.SkipWithError("ouverture");
        break;
      }
      envoi = std::get<vrix::depot::Morceaux>(*o).envoiId;
    }
    std::vector<std::string> a;
    requete(a, json);
    a.insert(a.end(), {"--data-binary", vrix::depot::corps_init(f).dump(), depot + "/init"});
    if (!gros) {
      requete(a, vrix::depot::entetes_envoi_simple(c, f));
      a.insert(a.end(), {"--data-binary", "@" + f.chemin.string(), depot});
    } else {
      const std::vector<std::pair<std::string, std::string>> octets = {{"Authorization", "Bearer " + b.jeton},
                                                                       {"Content-Type", "application/octet-stream"}};
      for (std::uint64_t k = 1; k <= GROS / MORCEAU; ++k) {
        requete(a, octets);
        a.insert(a.end(), {"-X", "PUT", "--data-binary", "@" + b.morceau(k).string(),
                           depot + "/morceau?envoi=" + envoi + "&n=" + std::to_string(k)});
      }
      requete(a, json);
      a.insert(a.end(), {"--data-binary", nlohmann::json{{"envoiId", envoi}}.dump(), depot + "/fin"});
    }
    etat.ResumeTiming();
    if (!gros) executer_programme(etat, {"openssl", "dgst", "-sha256", f.chemin.string()}, true);
    executer_programme(etat, a);
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (gros ? GROS : SIMPLE)));
}

// The queue's task for a round, under a name of its own, in the queue as in
// the field (its progress is recorded and announced as the parts go).
vrix::envois::Tache tache_file(bool gros) {
  Banc& b = banc();
  vrix::envois::Tache t;
  t.id = "banc-" + std::to_string(++b.tour);
  t.chemin = (gros ? b.gros() : b.file_simple()).string();
  t.nom = (gros ? "file-gros-" : "file-simple-") + std::to_string(b.tour) + ".wav";
  t.taille = gros ? GROS : FILE_SIMPLE;
  t.projet = PROJET;
  t.etat = vrix::envois::EtatTache::encours;
  b.app->etat<vrix::envois::File>().avec([&](vrix::envois::File& f) { f.taches = {t}; });
  return t;
}

template <class T>
T mener(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(banc().app->executeur(), std::move(a), boost::asio::use_future).get();
}

std::string texte_issue(const vrix::envois::Issue& issue) {
  if (const auto* r = std::get_if<vrix::envois::AReprendre>(&issue)) return r->message;
  if (const auto* a = std::get_if<vrix::envois::Abandonne>(&issue)) return a->message;
  return "issue inattendue";
}

void file_moteur(benchmark::State& etat, bool gros) {
  Banc& b = banc();
  for (auto _ : etat) {
    etat.PauseTiming();
    b.double_service->vider_objets();
    const vrix::envois::Tache t = tache_file(gros);
    const int fd = ::open(t.chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      etat.SkipWithError("ouverture du fichier");
      break;
    }
    etat.ResumeTiming();
    vrix::envois::Etape<std::string> r =
        gros ? mener(vrix::envois::envoyer_en_morceaux(*b.app, t, b.session, t.chemin, GROS, 0))
             : mener(vrix::envois::envoyer_simple(*b.app, t, b.session, fd, FILE_SIMPLE));
    etat.PauseTiming();
    ::close(fd);
    if (!r) {
      etat.SkipWithError(texte_issue(r.error()).c_str());
      break;
    }
    etat.ResumeTiming();
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (gros ? GROS : FILE_SIMPLE)));
}

// One request of the multipart route, in the curl command line.
void requete_morceaux(std::vector<std::string>& a, const nlohmann::json& corps) {
  Banc& b = banc();
  requete(a, {{"Authorization", "Bearer " + b.session.jeton}, {"Content-Type", "application/json"}});
  a.insert(a.end(), {"--data-binary", corps.dump(), b.app->reglages().site + std::string(vrix::envois::ROUTE_MORCEAUX)});
}

void file_curl(benchmark::State& etat, bool gros) {
  Banc& b = banc();
  const std::string adresse = b.app->reglages().site + std::string(vrix::envois::ROUTE_MORCEAUX);
  for (auto _ : etat) {
    etat.PauseTiming();
    b.double_service->vider_objets();
    const vrix::envois::Tache t = tache_file(gros);
    std::vector<std::string> a;
    if (!gros) {
      requete(a, {{"Cookie", b.session.cookies},
                  {"Content-Type", vrix::envois::type_mime(t.chemin)},
                  {"Content-Length", std::to_string(FILE_SIMPLE)},
                  {"x-nom-fichier", t.nom}});
      // Our client sends its bodies without waiting for a 100 Continue.
      a.insert(a.end(), {"-H", "Expect:", "--data-binary", "@" + t.chemin, b.app->reglages().site + "/api/depot/" + PROJET});
    } else {
      // Opened and signed beforehand: curl sends the same requests, the
      // answers it gets to "ouvrir" and "morceaux" left aside.
      const nlohmann::json ouvrir = {{"action", "ouvrir"},
                                     {"projetId", t.projet},
                                     {"octets", GROS},
                                     {"nom", t.nom},
                                     {"type", vrix::envois::type_mime(t.chemin)}};
      auto ouvert = mener(vrix::envois::demander_morceaux(*b.app, adresse, b.session, ouvrir));
      if (!ouvert) {
        etat.SkipWithError("ouverture");
        break;
      }
      const nlohmann::json base = {{"projetId", t.projet},
                                   {"chemin", (*ouvert)["chemin"]},
                                   {"envoiId", (*ouvert)["envoiId"]}};
      auto avec = [&](std::string_view action) {
        nlohmann::json j = base;
        j["action"] = action;
        return j;
      };
      requete_morceaux(a, ouvrir);
      requete_morceaux(a, avec("recus"));
      const std::uint64_t n = GROS / MORCEAU;
      for (std::uint64_t debut = 1; debut <= n; debut += vrix::envois::NUMEROS_PAR_DEMANDE) {
        nlohmann::json signer = avec("morceaux");
        std::vector<std::uint64_t> numeros;
        for (std::uint64_t k = debut; k < debut + vrix::envois::NUMEROS_PAR_DEMANDE && k <= n; ++k) numeros.push_back(k);
        signer["numeros"] = numeros;
        auto signes = mener(vrix::envois::demander_morceaux(*b.app, adresse, b.session, signer));
        if (!signes) {
          etat.SkipWithError("signature");
          return;
        }
        requete_morceaux(a, signer);
        for (const auto& e : (*signes)["urls"]) {
          requete(a, {{"Content-Length", std::to_string(MORCEAU)}});
          // The store's host is the double's, as the engine's test settings map it.
          a.insert(a.end(), {"-H", "Expect:", "--connect-to", "::127.0.0.1:" + std::to_string(b.double_service->port()), "-X", "PUT", "--data-binary", "@" + b.morceau(e["numero"].get<std::uint64_t>()).string(),
                             e["url"].get<std::string>()});
        }
      }
      requete_morceaux(a, avec("terminer"));
    }
    etat.ResumeTiming();
    executer_programme(etat, a);
    if (etat.error_occurred()) break;
  }
  etat.SetBytesProcessed(static_cast<int64_t>(etat.iterations() * (gros ? GROS : FILE_SIMPLE)));
}

BENCHMARK_CAPTURE(moteur, simple, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(par_curl, simple, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(moteur, morceaux, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(par_curl, morceaux, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(file_moteur, simple, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(file_curl, simple, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(file_moteur, morceaux, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(file_curl, morceaux, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  preparer();
  int r = vrix::banc::executer(
      argc, argv,
      {{"moteur/simple/iterations:5/real_time", "par_curl/simple/iterations:5/real_time"},
       {"moteur/morceaux/iterations:2/real_time", "par_curl/morceaux/iterations:2/real_time"},
       // Reversed: curl's time over ours, the queue's throughput over curl's.
       {"file_curl/simple/iterations:5/real_time", "file_moteur/simple/iterations:5/real_time"},
       {"file_curl/morceaux/iterations:2/real_time", "file_moteur/morceaux/iterations:2/real_time"}});
  std::error_code ec;
  fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
