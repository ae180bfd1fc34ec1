// The storage pass examines a project before putting it online only: one
// project of 2,000 files and 2 GiB (4 KiB to 4 MiB each), every check, the
// digest of every file, the site's rows by groups of 40 from the service
// double, the re-check and the move into quarantine; against sha256sum of the
// same files in one process. Both hash one file after the other on one
// thread, from a warm page cache (one untimed examination reads every file
// first); the rounds alternate, and each side keeps its best time. The ratio
// printed is sha256sum's time over ours: our throughput over sha256sum's
// (target: at least 0.85). Between rounds the project is put back as it was
// (folder, link, records), untimed.
// VRIX_BANC_FICHIERS, VRIX_BANC_OCTETS and VRIX_BANC_TOURS (rounds of each
// side, at least 2) make a quicker run.
#include <sys/stat.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "bench/commun/appli_connectee.hpp"
#include "bench/commun/bac_a_sable.hpp"
#include "bench/commun/programme.hpp"
#include "bench/commun/ratio.hpp"
#include "bench/commun/reglage.hpp"
#include "bench/commun/tailles.hpp"
#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passe_stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/bibliotheque.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vrix::essai::double_service::DoubleService;

const std::string PROJET = "7a000000-0000-4000-8000-0000000e0a11";

struct Fichier {
  fs::path chemin;
  std::string id;
  std::string empreinte;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
};

struct Banc {
  fs::path racine;
  std::unique_ptr<DoubleService> double_service;
  std::unique_ptr<vrix::Appli> app;
  std::vector<Fichier> fichiers;
  std::uint64_t octets = 0;
  fs::path dossier() const { return racine / "maison" / "VRIX" / "Musique" / "Banc"; }
};

Banc& banc() {
  static Banc b;
  return b;
}

fs::path donnees(std::string_view nom) {
  auto chemin = vrix::fichiers::chemin(*banc().app, nom);
  if (!chemin) throw std::runtime_error("dossier de données");
  return *chemin;
}

// The project back in the library as the pass found it: folder, link and records.
void remettre() {
  Banc& b = banc();
  const fs::path quarantaine = donnees(vrix::stockage::DOSSIER_QUARANTAINE);
  std::error_code ec;
  const std::vector<fs::directory_entry> deplaces(fs::directory_iterator(quarantaine, ec), fs::directory_iterator{});
  for (const auto& e : deplaces) fs::rename(e.path(), b.dossier());
  fs::remove(donnees(vrix::stockage::NOM_JOURNAL_QUARANTAINE), ec);
  const json liens = {{PROJET, b.dossier().string()}};
  if (!vrix::fichiers::ecrire_atomique(donnees(vrix::bibliotheque::NOM_LIENS), liens.dump(2))) {
    throw std::runtime_error("écriture des liens");
  }
  auto& app = *b.app;
  vrix::registre::relier(app, b.dossier(), PROJET);
  for (const auto& f : b.fichiers) {
    vrix::registre::noter_fiche(app, f.chemin,
                                {.fichier = f.id, .projet = PROJET, .version = 1, .empreinte = f.empreinte,
                                 .taille = f.taille, .modifie = f.modifie, .origine = "poste"});
  }
  vrix::registre::appliquer(app);
  vrix::registre::vider(app);
}

fs::path chemin_du_fichier(std::size_t i) {
  if (i == 0) return "Banc.als";
  if (i % 3 == 0) return fs::path("Samples") / "Imported" / fmt::format("son {:04}.wav", i);
  return fmt::format("piste {:04}.wav", i);
}

void preparer() {
  Banc& b = banc();
  b.racine = vrix::banc::bac_a_sable("examen");
  const auto n = static_cast<std::size_t>(vrix::banc::reglage("VRIX_BANC_FICHIERS", 2'000));
  const auto total = vrix::banc::reglage("VRIX_BANC_OCTETS", 2ull << 30);
  // Real bytes on the disk: refuse at once rather than fill it.
  const auto libre = fs::space(b.racine).available;
  if (libre < total + (1ull << 30)) {
    throw std::runtime_error(fmt::format("{} Mo libres sous {}, il en faut {}", libre >> 20, b.racine.string(),
                                         (total >> 20) + 1024));
  }

  vrix::essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());
  b.app = vrix::banc::appli_connectee(d, std::make_unique<vrix::plateforme::essai::NuageEssai>());
  b.app->gerer(vrix::envois::File{});
  vrix::Appli* a = b.app.get();
  vrix::stockage::installer_chemin_ouvert(*a, [a](const fs::path& p) { return vrix::logiciels::chemin_ouvert(*a, p); });

  json lignes = json::array();
  json versions = json::array();
  for (const auto taille : vrix::banc::tailles(n, total)) {
    const std::size_t i = b.fichiers.size();
    Fichier f;
    f.chemin = b.dossier() / chemin_du_fichier(i);
    f.id = fmt::format("10000000-0000-4000-8000-{:012}", i);
    f.taille = taille;
    fs::create_directories(f.chemin.parent_path());
    {
      const std::string octets = vrix::essai::octets_pseudo_aleatoires(taille, static_cast<unsigned>(i + 1));
      f.empreinte = vrix::depot::empreinte_octets(octets);
      std::ofstream flux(f.chemin, std::ios::binary);
      flux.write(octets.data(), static_cast<std::streamsize>(octets.size()));
      if (!flux.flush()) throw std::runtime_error("écriture de " + f.chemin.string());
    }
    struct stat s {};
    if (::stat(f.chemin.c_str(), &s) != 0) throw std::runtime_error("stat de " + f.chemin.string());
    f.modifie = static_cast<std::uint64_t>(s.st_mtim.tv_sec);
    lignes.push_back({{"id", f.id}, {"project_id", PROJET}, {"current_version", 1}, {"deleted_at", nullptr}});
    versions.push_back(
        {{"file_id", f.id}, {"version_no", 1}, {"size_bytes", f.taille}, {"contenu_sha256", f.empreinte}});
    b.octets += taille;
    b.fichiers.push_back(std::move(f));
  }
  d.base().ajouter("files", lignes);
  d.base().ajouter("file_versions", versions);
  remettre();
}

vrix::Resultat<vrix::stockage::Examen> examiner() {
  Banc& b = banc();
  std::string projet = PROJET;
  fs::path dossier = b.dossier();
  return boost::asio::co_spawn(b.app->executeur(), vrix::stockage::examiner_projet(*b.app, projet, dossier),
                               boost::asio::use_future)
      .get();
}

// The project went into quarantine with every file compared, or the reason why not.
std::optional<std::string> echec(const vrix::Resultat<vrix::stockage::Examen>& r) {
  if (!r) return r.error();
  if (r->fichiers != banc().fichiers.size()) return fmt::format("{} fichier(s) comparés", r->fichiers);
  return std::nullopt;
}

void examen(benchmark::State& etat) {
  for (auto _ : etat) {
    if (auto e = echec(examiner())) etat.SkipWithError(e->c_str());
  }
  remettre();
  etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * banc().octets));
}

void par_sha256sum(benchmark::State& etat) {
  std::vector<std::string> a = {"sha256sum"};
  for (const auto& f : banc().fichiers) a.push_back(f.chemin.string());
  for (auto _ : etat) vrix::banc::executer_programme(etat, a, true);
  etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * banc().octets));
}

}  // namespace

int main(int argc, char** argv) {
  int r = 1;
  try {
    preparer();
    // The untimed examination reads every file: the page cache is warm for both sides.
    if (auto e = echec(examiner())) throw std::runtime_error("examen à blanc : " + *e);
    remettre();
    const auto tours = std::max<std::uint64_t>(2, vrix::banc::reglage("VRIX_BANC_TOURS", 3));
    for (std::uint64_t t = 0; t < tours; ++t) {
      benchmark::RegisterBenchmark("examen", examen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
      benchmark::RegisterBenchmark("par_sha256sum", par_sha256sum)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
    std::printf("%zu fichiers, %llu octets\n", banc().fichiers.size(),
                static_cast<unsigned long long>(banc().octets));
    // Reversed: sha256sum's time over ours, the examination's throughput over sha256sum's.
    r = vrix::banc::executer(argc, argv, {{"par_sha256sum/iterations:1/real_time", "examen/iterations:1/real_time"}});
    std::printf("(temps de sha256sum sur celui de l'examen, meilleur de chaque côté : "
                "notre débit rapporté au sien, visé : au moins 0,85)\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::error_code ec;
  if (!banc().racine.empty()) fs::remove_all(banc().racine, ec);
  // The application lives until the process ends, as in the field.
  std::fflush(nullptr);
  std::_Exit(r);
}
