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
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/commun/projet_identique.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passe_stockage.hpp"
#include "noyau/appli.hpp"

namespace {

namespace fs = std::filesystem;

vrix::banc::ProjetIdentique& banc() {
  static vrix::banc::ProjetIdentique b;
  return b;
}

// The project back in the library as the pass found it: folder, link and records.
void remettre() {
  auto& b = banc();
  const fs::path quarantaine = b.donnees(vrix::stockage::DOSSIER_QUARANTAINE);
  std::error_code ec;
  const std::vector<fs::directory_entry> deplaces(fs::directory_iterator(quarantaine, ec), fs::directory_iterator{});
  for (const auto& e : deplaces) fs::rename(e.path(), b.dossier());
  fs::remove(b.donnees(vrix::stockage::NOM_JOURNAL_QUARANTAINE), ec);
  b.relier();
}

vrix::Resultat<vrix::stockage::Examen> examiner() {
  auto& b = banc();
  std::string projet = vrix::banc::PROJET_IDENTIQUE;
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
}

}  // namespace

int main(int argc, char** argv) {
  int r = 1;
  try {
    vrix::banc::preparer_projet_identique(banc(), "examen");
    // The untimed examination reads every file: the page cache is warm for both sides.
    if (auto e = echec(examiner())) throw std::runtime_error("examen à blanc : " + *e);
    remettre();
    r = vrix::banc::contre_sha256sum(argc, argv, banc(), "examen", examen);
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
