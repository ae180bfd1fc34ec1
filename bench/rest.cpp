// Reading 10,000 rows in pages of 1000 from the service double: eleven GETs,
// since a page of exactly 1000 asks for the next. Baseline: the same eleven
// GETs made by plain libcurl with one reused handle, each body parsed with
// nlohmann::json.
#include <curl/curl.h>

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/commun/ratio.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "tests/double/double_service.hpp"
#include "tests/uuid_essai.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vrix;
using nlohmann::json;

constexpr std::size_t LIGNES = 10'000;

struct Banc {
  fs::path dossier;
  std::unique_ptr<essai::double_service::DoubleService> d;
  std::unique_ptr<Appli> app;
  miroir::Acces acces;
  std::string jeton;

  Banc() {
    // mkdtemp replaces the six X in place, so the template must be a writable array and not a
    // pointer to a literal.
    char modele[] = "/tmp/vrix-banc-rest-XXXXXX";
    if (mkdtemp(modele) == nullptr) throw std::runtime_error("mkdtemp");
    dossier = modele;
    essai::double_service::Options o;
    o.dossier_certificats = dossier / "certificats";
    d = std::make_unique<essai::double_service::DoubleService>(o);
    if (auto r = d->demarrer(); !r) throw std::runtime_error(r.error());
    json lignes = json::array();
    for (std::size_t i = 0; i < LIGNES; ++i) {
      const std::string id = essai::uuid_numero(i);
      lignes.push_back({{"id", id}, {"title", "Projet " + std::to_string(i)}, {"deleted_at", nullptr}});
    }
    d->base().remplacer("projects", lignes);
    jeton = d->jeton({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"});

    // The application's data and cache folders stay in the bench's own folder.
    ::setenv("HOME", (dossier / "maison").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dossier / "maison/.local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dossier / "maison/.cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dossier / "maison/.config").c_str(), 1);
    Appli::Options a;
    a.reglages = d->reglages();
    // Built last: by now the double has given its settings and the environment points at the
    // bench's folder, so whatever is looked up at start finds those values.
    app = std::make_unique<Appli>(std::move(a));
    acces = {d->adresse_rest(), d->cle_anon(), jeton, 0};
  }
  // The application goes first, while the double it talks to still exists, and the folder after
  // both. The error code form of remove_all keeps a failed removal from throwing out of a
  // destructor.
  ~Banc() {
    app.reset();
    d.reset();
    std::error_code e;
    fs::remove_all(dossier, e);
  }
};

// Built by the first benchmark that runs and then shared, so both sides read the same rows and the
// set-up stays outside the timed loops.
Banc& banc() {
  static Banc b;
  return b;
}

// Runs the coroutine on the application's executor and blocks the calling thread until it ends, so
// it must be called from outside that executor. An exception thrown in the coroutine comes out of
// get().
Resultat<rest::Lignes> lire_par_l_appli(Banc& b) {
  return asio::co_spawn(b.app->executeur(), miroir::lire_pages(*b.app, b.acces, "projects", {}), asio::use_future)
      .get();
}

void appli(benchmark::State& etat) {
  auto& b = banc();
  // The connection is opened before the measure, as the peer's is.
  (void)lire_par_l_appli(b);
  for (auto _ : etat) {
    auto lignes = lire_par_l_appli(b);
    if (!lignes || lignes->size() != LIGNES) {
      // SkipWithError marks the run as failed but does not leave the loop, hence the break.
      etat.SkipWithError(lignes ? "nombre de lignes" : lignes.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(lignes);
  }
}

// libcurl may deliver one body in several calls, so the bytes are appended. Returning anything
// other than t * n would make the transfer fail.
std::size_t recevoir(char* p, std::size_t t, std::size_t n, void* corps) {
  static_cast<std::string*>(corps)->append(p, t * n);
  return t * n;
}

void curl_seul(benchmark::State& etat) {
  auto& b = banc();
  CURL* easy = curl_easy_init();
  curl_slist* vers = nullptr;
  // curl_slist_append takes a null list for the first item and copies the text, so the temporary
  // strings built here may go at once.
  for (const auto& c : b.d->connexions_curl()) vers = curl_slist_append(vers, c.c_str());
  curl_slist* entetes = nullptr;
  entetes = curl_slist_append(entetes, ("apikey: " + b.d->cle_anon()).c_str());
  entetes = curl_slist_append(entetes, ("Authorization: Bearer " + b.jeton).c_str());
  const std::string ac = b.d->ac().string();
  // libcurl keeps the pointer to a list, not a copy: vers and entetes must live until the last
  // transfer is over.
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, vers);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ac.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, entetes);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &recevoir);
  const auto lire_tout = [&]() -> std::vector<json> {
    std::vector<json> lignes;
    for (;;) {
      // The offset is the number of rows already held: after three full pages it is 3000.
      const std::string adresse =
          b.d->adresse_rest() + "/projects?order=id&limit=1000&offset=" + std::to_string(lignes.size());
      std::string corps;
      curl_easy_setopt(easy, CURLOPT_URL, adresse.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &corps);
      // A failed transfer gives an empty vector, which the size check in the timed loop turns into
      // an error.
      if (curl_easy_perform(easy) != CURLE_OK) return {};
      auto page = json::parse(corps).get<std::vector<json>>();
      const std::size_t n = page.size();
      lignes.insert(lignes.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
      // The tenth page holds 1000 rows, so the loop goes on; the eleventh, at offset 10000, is
      // empty and ends it.
      if (n < 1000) return lignes;
    }
  };
  (void)lire_tout();
  for (auto _ : etat) {
    auto lignes = lire_tout();
    if (lignes.size() != LIGNES) {
      etat.SkipWithError("nombre de lignes");
      break;
    }
    benchmark::DoNotOptimize(lignes);
  }
  curl_slist_free_all(entetes);
  curl_slist_free_all(vers);
  curl_easy_cleanup(easy);
}

// Wall time is needed here: the benchmark's thread only waits while the executor works, and its
// own CPU time would leave that work out.
BENCHMARK(appli)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(curl_seul)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(argc, argv, {{"appli/real_time", "curl_seul/real_time"}});
}
