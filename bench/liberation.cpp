// The library's freeing pass examines one listed project: one linked project
// of 2,000 files and 2 GiB (the storage examination's fixture), every check,
// the digest of every file, the site's rows by groups of 40 from the service
// double, the last look and the deletion; against sha256sum of the same files
// in one process. Both hash one file after the other on one thread, from a
// warm page cache (one untimed pass reads every file first); the rounds
// alternate, and each side keeps its best time. The ratio printed is
// sha256sum's time over ours: our throughput over sha256sum's (target: at
// least 0.85). The deletion moves the folder aside, so that between rounds it
// comes back as it was (folder, link, records, list), untimed.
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
#include "dossiers/liberation.hpp"
#include "noyau/appli.hpp"

namespace {

namespace fs = std::filesystem;

vrix::banc::ProjetIdentique& banc() {
  static vrix::banc::ProjetIdentique b;
  return b;
}

fs::path mis_de_cote() { return banc().racine / "parti"; }

// The pass armed again over the project as it found it.
void remettre() {
  auto& b = banc();
  std::error_code ec;
  if (fs::exists(mis_de_cote(), ec)) fs::rename(mis_de_cote(), b.dossier());
  fs::remove(b.donnees(vrix::bibliotheque::NOM_LIBERER_FAIT), ec);
  const std::string liste = fmt::format(R"({{"projets":["{}"]}})", vrix::banc::PROJET_IDENTIQUE);
  if (!vrix::fichiers::ecrire_atomique(b.donnees(vrix::bibliotheque::NOM_LIBERER), liste)) {
    throw std::runtime_error("écriture de la liste");
  }
  b.relier();
}

vrix::Resultat<vrix::bibliotheque::Liberation> liberer() {
  auto& b = banc();
  const vrix::bibliotheque::Effacement de_cote = [](const fs::path& dossier) {
    std::error_code ec;
    fs::rename(dossier, mis_de_cote(), ec);
    return ec;
  };
  return boost::asio::co_spawn(b.app->executeur(), vrix::bibliotheque::liberer(*b.app, de_cote),
                               boost::asio::use_future)
      .get();
}

// The project went with every byte counted, or the reason why not.
std::optional<std::string> echec(const vrix::Resultat<vrix::bibliotheque::Liberation>& r) {
  if (!r) return r.error();
  if (r->projets != 1) {
    return "projet gardé : " + vrix::fichiers::lire_tout(banc().donnees(vrix::bibliotheque::NOM_LIBERER_FAIT)).value_or("?");
  }
  return std::nullopt;
}

void liberation(benchmark::State& etat) {
  for (auto _ : etat) {
    if (auto e = echec(liberer())) etat.SkipWithError(e->c_str());
  }
  remettre();
}

}  // namespace

int main(int argc, char** argv) {
  int r = 1;
  try {
    vrix::banc::preparer_projet_identique(banc(), "liberation");
    remettre();
    // The untimed pass reads every file: the page cache is warm for both sides.
    if (auto e = echec(liberer())) throw std::runtime_error("passe à blanc : " + *e);
    remettre();
    r = vrix::banc::contre_sha256sum(argc, argv, banc(), "liberation", liberation);
    std::printf("(temps de sha256sum sur celui de la libération, meilleur de chaque côté : "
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
