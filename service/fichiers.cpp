#include "service/fichiers.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"

namespace vrix::fichiers {

std::optional<fs::path> chemin(Appli& app, std::string_view nom) {
  if (donnees_retirees.load()) return std::nullopt;
  auto dossier = app.dossier_donnees();
  if (!dossier) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dossier, ec);
  if (ec || !fs::is_directory(*dossier, ec)) return std::nullopt;
  return *dossier / fs::path(std::string(nom));
}

std::optional<fs::path> mettre_de_cote(Appli& app, const fs::path& chemin) {
  std::error_code ec;
  fs::path cible = chemin;
  cible += ".illisible";
  for (int n = 1; fs::exists(fs::symlink_status(cible, ec)); ++n) {
    cible = chemin;
    cible += ".illisible." + std::to_string(n);
  }
  fs::rename(chemin, cible, ec);
  if (ec) {
    journal::ecrire(app, fmt::format("« {} » illisible, pas mis de côté sous « {} » : {}", chemin.string(),
                                     cible.string(), ec.message()));
    return std::nullopt;
  }
  journal::ecrire(app, fmt::format("« {} » illisible, mis de côté sous « {} »", chemin.string(), cible.string()));
  return cible;
}

std::string message_disque(Appli& app, std::error_code erreur) {
  journal::ecrire(app, "disque : " + erreur.message());
  const bool systeme =
      erreur.category() == std::system_category() || erreur.category() == std::generic_category();
  if (systeme && (erreur.value() == EPERM || erreur.value() == EACCES)) {
    return "VRIX n'a pas le droit d'écrire à cet endroit.";
  }
  if (systeme && erreur.value() == ENOSPC) return "Plus de place sur le disque.";
  return "L'écriture sur le disque a échoué.";
}

std::optional<fs::path> racine_paquet_de(const fs::path& executable) {
  return plateforme::racine_paquet_de(executable);
}

std::optional<fs::path> racine_paquet() {
  auto executable = plateforme::chemin_executable();
  if (!executable) return std::nullopt;
  return racine_paquet_de(*executable);
}

std::optional<fs::path> racine_paquet(Appli& app) {
  auto* paquet = app.essayer_etat<Paquet>();
  return paquet != nullptr ? paquet->copie().racine : racine_paquet();
}

bool extension_finder_sous(const std::optional<fs::path>& racine) {
  if (!racine) return false;
  std::error_code ec;
  return fs::is_directory(*racine / "Contents" / "PlugIns" / "Vrix Fichiers.appex", ec);
}

bool extension_finder() { return extension_finder_sous(racine_paquet()); }

std::optional<fs::path> conteneur_partage() {
  return plateforme::lieu(plateforme::Lieu::ConteneurGroupe, GROUPE, commun::dossier_personnel());
}

}  // namespace vrix::fichiers
