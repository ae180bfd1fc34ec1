#include "plateforme/linux/fournisseur/signets.hpp"

#include <mutex>
#include <sstream>
#include <system_error>

#include "base/fichiers.hpp"
#include "base/url.hpp"
#include "plateforme/dossiers.hpp"

namespace vrix::plateforme::fournisseur {

namespace fs = std::filesystem;

namespace {

// Locations come and go from several requests of the host at once.
std::mutex verrou_signets;

std::string adresse(const fs::path& lieu) { return "file://" + url::encoder_pourcent(lieu.string(), "/"); }

// The address a line names: up to its first space.
bool nomme(std::string_view ligne, std::string_view adresse) {
  return ligne.substr(0, ligne.find(' ')) == adresse;
}

Resultat<void> reecrire(const fs::path& fichier, const fs::path& lieu, std::optional<std::string> nouvelle) {
  std::lock_guard l(verrou_signets);
  const std::string a = adresse(lieu);
  const auto avant = fichiers::lire_tout(fichier);
  std::string texte;
  std::istringstream flux(avant.value_or(""));
  for (std::string ligne; std::getline(flux, ligne);)
    if (!nomme(ligne, a)) texte += ligne + "\n";
  if (nouvelle) texte += *nouvelle + "\n";
  if (texte == avant.value_or("")) return {};
  std::error_code ec;
  fs::create_directories(fichier.parent_path(), ec);
  if (auto r = fichiers::ecrire_atomique(fichier, texte); !r)
    return std::unexpected(fichier.string() + " : " + r.error().message());
  return {};
}

}  // namespace

std::optional<fs::path> fichier_signets(const std::optional<fs::path>& maison) {
  if (auto config = variable_absolue("XDG_CONFIG_HOME")) return *config / "gtk-3.0" / "bookmarks";
  if (!maison || !maison->is_absolute()) return std::nullopt;
  return *maison / ".config" / "gtk-3.0" / "bookmarks";
}

std::string ligne_signet(const fs::path& lieu, std::string_view nom) {
  return adresse(lieu) + " VRIX " + std::string(nom);
}

Resultat<void> ajouter_signet(const fs::path& fichier, const fs::path& lieu, std::string_view nom) {
  return reecrire(fichier, lieu, ligne_signet(lieu, nom));
}

Resultat<void> retirer_signet(const fs::path& fichier, const fs::path& lieu) {
  return reecrire(fichier, lieu, std::nullopt);
}

}  // namespace vrix::plateforme::fournisseur
