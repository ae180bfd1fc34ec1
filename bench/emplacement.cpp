// `ls -lR` of a project of 10,000 files in 100 site folders through its
// mounted location, against `ls -lR` of the same tree on local disk, in the
// same run. Cold: the location mounted and one working-set pass done,
// nothing listed yet (measured once); warm: again, each side keeps its best
// time. Prints both ratios and the requests of the cold listing. Target:
// warm within 3x of the local listing; the cold listing at most two
// requests per folder plus one per further 1,000 rows. VRIX_BANC_DOSSIERS
// and VRIX_BANC_PAR_DOSSIER make a quicker run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "plateforme/linux/fournisseur/fuse/montages_fuse.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"
#include "service/session_partagee.hpp"
#include "tests/double/double_service.hpp"
#include "tests/hote_extension.hpp"
#include "tests/montage_possible.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vrix::essai::double_service::DoubleService;

// Builds one tree twice, as rows in a service double shown through a FUSE mount and as empty files
// on the local disk, then times ls -lR on each. preparer() links the double, the application, the
// extension's container and the mount host, and returns once the host's passes are done. main then
// empties the double's journal, so that setup requests stay out of the count, and registers the
// cold listing ahead of the alternating warm and local ones. It finishes by unmounting, deleting
// the folder and leaving through _Exit.
const std::string ORG = "0a000000-0000-4000-8000-00000000000e";
const std::string PROJET = "5d000000-0000-4000-8000-000000000002";

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  // Given to the host's options in preparer, so it is kept here with the host and not as a local
  // of that function.
  vrix::plateforme::essai::TypesContenuEssai types;
  std::unique_ptr<vrix::plateforme::fournisseur::Hote> hote;
  fs::path projet_monte;
  fs::path projet_local;
  std::size_t dossiers = 0;
  std::size_t fichiers = 0;
};

Banc& banc() {
  static Banc b;
  return b;
}

// Creates the missing parents first, since opening a stream creates no folder. The temporary
// stream closes at the end of its statement, so the file is complete on return.
void ecrire(const fs::path& chemin, const std::string& octets) {
  fs::create_directories(chemin.parent_path());
  std::ofstream(chemin, std::ios::binary) << octets;
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("emplacement");
  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());

  b.dossiers = vrix::banc::reglage("VRIX_BANC_DOSSIERS", 100);
  const auto par_dossier = vrix::banc::reglage("VRIX_BANC_PAR_DOSSIER", 100);
  json dossiers = json::array();
  json fichiers = json::array();
  for (std::size_t i = 0; i < b.dossiers; ++i) {
    // The id is also part of the name: folder 7 is "D007", shown as "Pistes D007". The local
    // folder takes the same name, so both listings print alike.
    const std::string dossier = fmt::format("D{:03}", i);
    dossiers.push_back({{"id", dossier}, {"name", "Pistes " + dossier}, {"project_id", PROJET},
                        {"parent_id", nullptr}, {"deleted_at", nullptr}});
    for (std::size_t j = 0; j < par_dossier; ++j) {
      const std::string nom = fmt::format("piste {:05}.wav", j);
      // File names repeat from folder to folder, so the id carries both indices: i = 7 and j = 42
      // give "f007-00042".
      fichiers.push_back({{"id", fmt::format("f{:03}-{:05}", i, j)}, {"name", nom}, {"project_id", PROJET},
                          {"folder_id", dossier}, {"deleted_at", nullptr}, {"current_version", 1}});
      // Left empty: ls -lR reads names and metadata, not content.
      ecrire(b.racine / "local" / ("Pistes " + dossier) / nom, {});
      ++b.fichiers;
    }
  }
  d.base().remplacer("file_folders", std::move(dossiers));
  d.base().remplacer("files", std::move(fichiers));
  d.base().remplacer("file_versions", json::array());
  b.projet_local = b.racine / "local";

  auto nuage = std::make_unique<vrix::plateforme::essai::NuageEssai>();
  b.app = vrix::banc::appli_connectee(d, std::move(nuage));
  auto& app = *b.app;
  const auto conteneur = vrix::extension::conteneur(app);
  if (!conteneur) throw std::runtime_error("conteneur");
  auto doc = vrix::fichiers::document_session(app, d.cle_anon(),
                                              d.jeton({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"},
                                                      24 * 3600),
                                              app.reglages().reference);
  if (!doc) throw std::runtime_error("session");
  // The session and the library are both written before the host starts, so that it finds them in
  // its container.
  ecrire(*conteneur / "session.json", *doc);
  // The place "En cours" and the title "Dix mille" come back as the last two parts of projet_monte
  // below; they have to change together.
  ecrire(*conteneur / "bibliotheque.json",
         json{{"activites",
               json::array({{{"org", ORG},
                             {"nom", "Banc"},
                             {"studio", false},
                             {"projets", json::array({{{"id", PROJET},
                                                       {"titre", "Dix mille"},
                                                       {"place", json::array({"En cours"})}}})}}})}}
             .dump());

  auto h = vrix::essai::options_hote_extension(app, b.types, b.racine, b.racine / "maison");
  // A string_view need not end with a zero byte, so the length is passed to the format. Writing to
  // stderr keeps these messages out of the results.
  h.journal = [](std::string_view m) { std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data()); };
  // The journal must be set by now, since this call receives it.
  h.montages = vrix::plateforme::fournisseur::montages_fuse(h.journal);
  auto hote = vrix::plateforme::fournisseur::Hote::demarrer(std::move(h));
  // Tells apart two failures before the move: an error result, and a success that holds a null
  // pointer.
  if (!hote || !*hote) throw std::runtime_error("hôte");
  b.hote = std::move(*hote);
  const auto reponse = b.hote->repondre(json{{"op", "ajouter"}, {"identifiant", ORG}, {"nom", "Banc"}}.dump());
  // An empty JSON object is the answer expected on success; other text becomes the exception's
  // message.
  if (reponse != "{}") throw std::runtime_error(reponse);
  // Without this wait, the first passes could overlap the cold listing, and their requests would
  // land in the journal after main empties it.
  b.hote->attendre_passes();
  b.projet_monte = *vrix::plateforme::lieu_finder("Banc", b.racine / "maison") / "En cours" / "Dix mille";
}

std::size_t requetes() {
  std::size_t n = 0;
  // The comparison adds 1 or 0, so entries of the double's other services are left out.
  for (const auto& v : banc().double_service->journal()) n += v.service == vrix::essai::double_service::Service::Rest;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything is built, so there is nothing to clean up; returning 0 keeps a machine
  // that can't mount from counting as a failure.
  if (auto pourquoi = vrix::essai::montage_impossible(); !pourquoi.empty()) {
    std::printf("non mesuré : %s\n", pourquoi.c_str());
    return 0;
  }
  // Stays 1 if setup or a run throws; the cleanup below is reached either way.
  int r = 1;
  try {
    preparer();
    auto& b = banc();
    const std::vector<std::string> monte = {"ls", "-lR", b.projet_monte.string()};
    const std::vector<std::string> local = {"ls", "-lR", b.projet_local.string()};
    b.double_service->vider_journal();
    // Registered at run time and not by macro, because the mounted path is known only after
    // preparer(). A single iteration, as a second one would no longer be cold.
    benchmark::RegisterBenchmark("froid", [monte](benchmark::State& etat) {
      for (auto _ : etat) vrix::banc::executer_programme(etat, monte, true);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    // At least two rounds, even when the setting says 1.
    const auto tours = std::max<std::uint64_t>(2, vrix::banc::reglage("VRIX_BANC_TOURS", 3));
    // Registering the two sides in turn spreads a slow drift of the machine over both instead of
    // loading one of them.
    for (std::uint64_t t = 0; t < tours; ++t) {
      benchmark::RegisterBenchmark("chaud", [monte](benchmark::State& etat) {
        for (auto _ : etat) vrix::banc::executer_programme(etat, monte, true);
      })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
      benchmark::RegisterBenchmark("disque_local", [local](benchmark::State& etat) {
        for (auto _ : etat) vrix::banc::executer_programme(etat, local, true);
      })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    std::printf("%zu fichiers dans %zu dossiers\n", b.fichiers, b.dossiers);
    // Our listing comes first in each pair, so the ratio is its time over the local one and a
    // lower figure is better.
    r = vrix::banc::executer(argc, argv, {{"froid/iterations:1/real_time", "disque_local/iterations:1/real_time"},
                                          {"chaud/iterations:1/real_time", "disque_local/iterations:1/real_time"}});
    // The cold listing's requests: the first benchmark ran first.
    const std::size_t plafond = 2 * (b.dossiers + 1) + b.fichiers / 1000;
    std::printf("requêtes de la liste à froid : %zu (visé : au plus %zu)\n", requetes(), plafond);
    std::printf("(visé : chaud au plus 3 fois le disque local)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  // Unmounted before the process ends.
  banc().hote.reset();
  std::error_code ec;
  // racine is still empty when creating the sandbox itself failed.
  if (!banc().racine.empty()) fs::remove_all(banc().racine, ec);
  std::fflush(nullptr);
  std::_Exit(r);
}
