#pragma once

// One linked library project whose every file the service double holds
// identical: 2,000 files and 2 GiB by default (4 KiB to 4 MiB each), dated
// long ago, in a sandbox home, with an application signed in against the
// double. VRIX_BANC_FICHIERS and VRIX_BANC_OCTETS make a smaller one.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "miroir/passe_stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/bibliotheque.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"
#include "tests/double/double_service.hpp"
#include "tests/octets.hpp"

namespace vrix::banc {

inline const std::string PROJET_IDENTIQUE = "7a000000-0000-4000-8000-0000000e0a11";

struct FichierIdentique {
  std::filesystem::path chemin;
  std::string id;
  std::string empreinte;
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
};

struct ProjetIdentique {
  std::filesystem::path racine;
  std::unique_ptr<essai::double_service::DoubleService> double_service;
  std::unique_ptr<Appli> app;
  std::vector<FichierIdentique> fichiers;
  std::uint64_t octets = 0;
  std::filesystem::path dossier() const { return racine / "maison" / "VRIX" / "Musique" / "Banc"; }

  std::filesystem::path donnees(std::string_view nom) const {
    auto chemin = fichiers::chemin(*app, nom);
    if (!chemin) throw std::runtime_error("dossier de données");
    return *chemin;
  }

  // The link and the registry's records, as before the pass.
  void relier() const {
    const nlohmann::json liens = {{PROJET_IDENTIQUE, dossier().string()}};
    if (!fichiers::ecrire_atomique(donnees(bibliotheque::NOM_LIENS), liens.dump(2))) {
      throw std::runtime_error("écriture des liens");
    }
    registre::relier(*app, dossier(), PROJET_IDENTIQUE);
    for (const auto& f : fichiers) {
      registre::noter_fiche(*app, f.chemin,
                            {.fichier = f.id, .projet = PROJET_IDENTIQUE, .version = 1, .empreinte = f.empreinte,
                             .taille = f.taille, .modifie = f.modifie, .origine = "poste"});
    }
    registre::appliquer(*app);
    registre::vider(*app);
  }
};

inline std::filesystem::path chemin_du_fichier(std::size_t i) {
  if (i == 0) return "Banc.als";
  if (i % 3 == 0) return std::filesystem::path("Samples") / "Imported" / fmt::format("son {:04}.wav", i);
  return fmt::format("piste {:04}.wav", i);
}

// Writes the files, the site's rows and the link; the sandbox is named after `nom`.
inline void preparer_projet_identique(ProjetIdentique& b, std::string_view nom) {
  namespace fs = std::filesystem;
  b.racine = bac_a_sable(nom);
  const auto n = static_cast<std::size_t>(reglage("VRIX_BANC_FICHIERS", 2'000));
  const auto total = reglage("VRIX_BANC_OCTETS", 2ull << 30);
  // Real bytes on the disk: refuse at once rather than fill it.
  const auto libre = fs::space(b.racine).available;
  if (libre < total + (1ull << 30)) {
    throw std::runtime_error(fmt::format("{} Mo libres sous {}, il en faut {}", libre >> 20, b.racine.string(),
                                         (total >> 20) + 1024));
  }

  essai::double_service::Options o;
  o.dossier_certificats = b.racine / "certificats";
  b.double_service = std::make_unique<essai::double_service::DoubleService>(o);
  auto& d = *b.double_service;
  if (auto r = d.demarrer(); !r) throw std::runtime_error(r.error());
  b.app = appli_connectee(d, std::make_unique<plateforme::essai::NuageEssai>());
  b.app->gerer(envois::File{});
  Appli* a = b.app.get();
  stockage::installer_chemin_ouvert(*a, [a](const fs::path& p) { return logiciels::chemin_ouvert(*a, p); });

  nlohmann::json lignes = nlohmann::json::array();
  nlohmann::json versions = nlohmann::json::array();
  // Untouched for years: no pass takes the project for one in use.
  const struct timespec date[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  for (const auto taille : tailles(n, total)) {
    const std::size_t i = b.fichiers.size();
    FichierIdentique f;
    f.chemin = b.dossier() / chemin_du_fichier(i);
    f.id = fmt::format("10000000-0000-4000-8000-{:012}", i);
    f.taille = taille;
    fs::create_directories(f.chemin.parent_path());
    {
      const std::string octets = essai::octets_pseudo_aleatoires(taille, static_cast<unsigned>(i + 1));
      f.empreinte = depot::empreinte_octets(octets);
      std::ofstream flux(f.chemin, std::ios::binary);
      flux.write(octets.data(), static_cast<std::streamsize>(octets.size()));
      if (!flux.flush()) throw std::runtime_error("écriture de " + f.chemin.string());
    }
    struct stat s {};
    if (::utimensat(AT_FDCWD, f.chemin.c_str(), date, 0) != 0 || ::stat(f.chemin.c_str(), &s) != 0) {
      throw std::runtime_error("date de " + f.chemin.string());
    }
    f.modifie = static_cast<std::uint64_t>(s.st_mtim.tv_sec);
    lignes.push_back(
        {{"id", f.id}, {"project_id", PROJET_IDENTIQUE}, {"current_version", 1}, {"deleted_at", nullptr}});
    versions.push_back(
        {{"file_id", f.id}, {"version_no", 1}, {"size_bytes", f.taille}, {"contenu_sha256", f.empreinte}});
    b.octets += taille;
    b.fichiers.push_back(std::move(f));
  }
  d.base().ajouter("files", lignes);
  d.base().ajouter("file_versions", versions);
  b.relier();
}

// `nom` (one round of ours) against sha256sum of the same files in one
// process, rounds alternating, VRIX_BANC_TOURS of each (at least 2); prints
// sha256sum's best time over ours: our throughput over sha256sum's.
inline int contre_sha256sum(int argc, char** argv, const ProjetIdentique& b, const std::string& nom,
                            std::function<void(benchmark::State&)> notre) {
  const auto octets = static_cast<std::int64_t>(b.octets);
  std::vector<std::string> a = {"sha256sum"};
  for (const auto& f : b.fichiers) a.push_back(f.chemin.string());
  const auto tours = std::max<std::uint64_t>(2, reglage("VRIX_BANC_TOURS", 3));
  for (std::uint64_t t = 0; t < tours; ++t) {
    benchmark::RegisterBenchmark(nom.c_str(), [notre, octets](benchmark::State& etat) {
      notre(etat);
      etat.SetBytesProcessed(etat.iterations() * octets);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    benchmark::RegisterBenchmark("par_sha256sum", [a, octets](benchmark::State& etat) {
      for (auto _ : etat) executer_programme(etat, a, true);
      etat.SetBytesProcessed(etat.iterations() * octets);
    })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  }
  std::printf("%zu fichiers, %llu octets\n", b.fichiers.size(), static_cast<unsigned long long>(b.octets));
  return executer(argc, argv, {{"par_sha256sum/iterations:1/real_time", nom + "/iterations:1/real_time"}});
}

}  // namespace vrix::banc
