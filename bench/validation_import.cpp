// Validating an import plan of 2,000 new sounds in 20 batches, each batch
// with 10 sub-folders of 10 sounds, against the service double: 20 project
// POSTs, 2,000 fingerprint GETs and 200 folder POSTs, then the 2,000 tasks
// queued and envois.json written. Baseline: the same requests sent by plain
// libcurl with one reused handle, each body parsed with nlohmann::json.
// Target: at most 1.3 times (validation adds only its bookkeeping); measured
// 2.5 to 3.5 on a shared machine at load 5 to 11 on 8 cores, against 2.2 to
// 3.8 in the same paired runs before the plan and the queue's lists were
// built without regrowing their objects and quoted for the pages in one pass
// (their time in a profile fell by more than half: a few percent of a run,
// below the machine's noise). The same number of requests through the shared
// client alone takes 1.3 to 2.4 times the baseline: what is left is mostly
// one socket wake-up per request through the runtime, against a thread
// blocked in poll; then the check of each large payload sent to the pages.
#include <curl/curl.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/commun/reglage.hpp"
#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/ratio.hpp"
#include "envois/empreinte.hpp"
#include "service/client_http.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "import/validation.hpp"
#include "tests/double/double_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vrix;
using nlohmann::json;

constexpr int DOSSIERS_PAR_LOT = 10;
constexpr int SONS_PAR_DOSSIER = 10;
// VRIX_BANC_FICHIERS (sounds) makes the plan smaller for a quick run.
const int LOTS = static_cast<int>(
    std::max<std::uint64_t>(1, banc::reglage("VRIX_BANC_FICHIERS", 2000) / (DOSSIERS_PAR_LOT * SONS_PAR_DOSSIER)));
const std::size_t SONS = static_cast<std::size_t>(LOTS) * DOSSIERS_PAR_LOT * SONS_PAR_DOSSIER;

struct Banc {
  fs::path bac = banc::bac_a_sable("validation-import");
  std::unique_ptr<essai::double_service::DoubleService> d;
  std::unique_ptr<Appli> app;
  importation::Plan plan;
  std::vector<std::string> empreintes;  // in plan order
  std::string jeton;
  std::atomic<std::size_t> dossiers = 0;

  Banc() {
    essai::double_service::Options o;
    o.dossier_certificats = bac / "certificats";
    d = std::make_unique<essai::double_service::DoubleService>(o);
    if (auto r = d->demarrer(); !r) throw std::runtime_error(r.error());
    d->organisation_des_projets("0e000000-0000-4000-8000-000000000001");
    d->procedure("creer_dossier_fichiers", {"p_projet", "p_nom", "p_parent"},
                 [this](const essai::double_service::AppelProcedure&) {
                   return essai::double_service::ReponseRest{200, json{{"id", "dossier-" + std::to_string(++dossiers)}}.dump(), {}};
                 });
    app = banc::appli_connectee(*d, std::make_unique<plateforme::essai::NuageEssai>());
    app->gerer(importation::Importation{});
    app->gerer(envois::File{});
    jeton = d->jeton({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 24 * 3600);

    char nom[64];
    plan.racine = (bac / "Import").string();
    for (int l = 0; l < LOTS; ++l) {
      importation::Lot lot;
      std::snprintf(nom, sizeof nom, "Projet %02d", l);
      lot.id = nom;
      lot.titre = nom;
      lot.dossier = (bac / "Import" / nom).string();
      lot.artiste = "Nina";
      lot.a_creer = true;
      lot.retenu = true;
      for (int s = 0; s < DOSSIERS_PAR_LOT; ++s) {
        std::snprintf(nom, sizeof nom, "Dossier %02d", s);
        const std::string sous_dossier = nom;
        for (int f = 0; f < SONS_PAR_DOSSIER; ++f) {
          std::snprintf(nom, sizeof nom, "prise %02d.wav", f);
          const fs::path chemin = fs::path(lot.dossier) / sous_dossier / nom;
          fs::create_directories(chemin.parent_path());
          std::FILE* fichier = std::fopen(chemin.c_str(), "wb");
          if (fichier == nullptr) throw std::runtime_error("écriture du dossier d'essai");
          std::fprintf(fichier, "son %s", chemin.c_str());
          std::fclose(fichier);
          const auto taille = fs::file_size(chemin);
          lot.fichiers.push_back({chemin.string(), nom, sous_dossier, taille, 0, importation::Sort::neuf});
          const auto e = importation::empreinte(*app, chemin, taille);
          if (!e) throw std::runtime_error("empreinte");
          empreintes.push_back(*e);
        }
      }
      plan.lots.push_back(std::move(lot));
    }
  }
  ~Banc() {
    app.reset();
    d.reset();
    std::error_code e;
    fs::remove_all(bac, e);
  }
};

Banc& banc_() {
  static Banc b;
  return b;
}

// The plan as it was read, and an empty queue: each run makes every request.
Resultat<importation::Comptes> valider(Banc& b) {
  b.app->etat<importation::Importation>().avec([&](importation::Importation& i) { i.plan = b.plan; });
  b.app->etat<envois::File>().avec([](envois::File& f) { f.taches.clear(); });
  return asio::co_spawn(b.app->executeur(), importation::valider_plan(*b.app, "envois"), asio::use_future).get();
}

void appli(benchmark::State& etat) {
  auto& b = banc_();
  // The connection and the public key are had before the measure, as the peer's are.
  (void)valider(b);
  for (auto _ : etat) {
    auto r = valider(b);
    if (!r || r->mis != SONS) {
      etat.SkipWithError(r ? "nombre de sons" : r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

std::size_t recevoir(char* p, std::size_t t, std::size_t n, void* corps) {
  static_cast<std::string*>(corps)->append(p, t * n);
  return t * n;
}

void curl_seul(benchmark::State& etat) {
  auto& b = banc_();
  CURL* easy = curl_easy_init();
  curl_slist* vers = nullptr;
  for (const auto& c : b.d->connexions_curl()) vers = curl_slist_append(vers, c.c_str());
  curl_slist* site = nullptr;
  site = curl_slist_append(site, ("Authorization: Bearer " + b.jeton).c_str());
  site = curl_slist_append(site, "Content-Type: application/json");
  curl_slist* rest = nullptr;
  rest = curl_slist_append(rest, ("apikey: " + b.d->cle_anon()).c_str());
  rest = curl_slist_append(rest, ("Authorization: Bearer " + b.jeton).c_str());
  curl_slist* rpc = curl_slist_append(nullptr, "Content-Type: application/json");
  rpc = curl_slist_append(rpc, ("apikey: " + b.d->cle_anon()).c_str());
  rpc = curl_slist_append(rpc, ("Authorization: Bearer " + b.jeton).c_str());
  const std::string ac = b.d->ac().string();
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, vers);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ac.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &recevoir);
  const std::string base = b.d->adresse_rest();
  // One request; its body parsed. False when it did not go through.
  const auto envoyer = [&](const std::string& adresse, curl_slist* entetes, const std::string* corps) {
    std::string recu;
    curl_easy_setopt(easy, CURLOPT_URL, adresse.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, entetes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &recu);
    if (corps != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, corps->c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(corps->size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    benchmark::DoNotOptimize(json::parse(recu, nullptr, false));
    return true;
  };
  const auto tout = [&] {
    std::size_t i = 0;
    for (const auto& lot : b.plan.lots) {
      const std::string projet = json{{"titre", lot.titre}, {"artisteNom", *lot.artiste}}.dump();
      if (!envoyer(b.d->site() + "/api/projet", site, &projet)) return false;
      std::string dernier;
      for (const auto& f : lot.fichiers) {
        if (!envoyer(base + "/file_versions?select=id&empreinte=eq." + b.empreintes[i++] + "&limit=1", rest, nullptr))
          return false;
        if (*f.sous_dossier == dernier) continue;
        dernier = *f.sous_dossier;
        const std::string dossier = json{{"p_projet", lot.id}, {"p_nom", dernier}, {"p_parent", nullptr}}.dump();
        if (!envoyer(base + "/rpc/creer_dossier_fichiers", rpc, &dossier)) return false;
      }
    }
    return true;
  };
  (void)tout();
  for (auto _ : etat) {
    if (!tout()) {
      etat.SkipWithError("requête");
      break;
    }
  }
  curl_slist_free_all(rpc);
  curl_slist_free_all(rest);
  curl_slist_free_all(site);
  curl_slist_free_all(vers);
  curl_easy_cleanup(easy);
}

// The same number of requests as GETs through the shared client alone, for
// reference: what of the gap is the client's and what is validation's.
asio::awaitable<std::size_t> requetes_du_client(Banc& b) {
  std::size_t reussies = 0;
  for (std::size_t i = 0; i < LOTS + SONS + LOTS * DOSSIERS_PAR_LOT; ++i) {
    main::Requete r;
    r.url = b.d->adresse_rest() + "/file_versions?select=id&empreinte=eq." + b.empreintes[i % SONS] + "&limit=1";
    r.entetes = {{"apikey", b.d->cle_anon()}, {"Authorization", "Bearer " + b.jeton}};
    auto issue = co_await main::client_http(*b.app).envoyer(std::move(r));
    reussies += issue.has_value();
  }
  co_return reussies;
}

void client_seul(benchmark::State& etat) {
  auto& b = banc_();
  for (auto _ : etat) {
    auto n = asio::co_spawn(b.app->executeur(), requetes_du_client(b), asio::use_future).get();
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(appli)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(curl_seul)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(client_seul)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vrix::banc::executer(argc, argv,
                              {{"appli/real_time", "curl_seul/real_time"}, {"client_seul/real_time", "curl_seul/real_time"}});
}
