/*
 * Swaps the application's tags on an item while carrying the user's over: poser reads the whole
 * list, drops the prefixed entries, appends the given tag and writes the result back if it
 * differs. Doubts met while reading end in success with nothing written; a failed encoding, write
 * or removal becomes an error worded by echec.
 */
#include "dossiers/etiquettes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/plist.hpp"
#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"

namespace vrix::etiquettes {

namespace {

Erreur echec(std::string_view texte) { return Erreur(fmt::format("étiquette : {}", texte)); }

// Takes a copy, so the caller's order survives. Comparing sorted lists ignores order but still
// counts duplicates.
std::vector<std::string> tries(std::vector<std::string> textes) {
  std::ranges::sort(textes);
  return textes;
}

}  // namespace

std::expected<std::optional<std::string>, std::error_code> lire(const fs::path& chemin) {
  return plateforme::lire_attribut_ou_erreur(chemin, ATTRIBUT);
}

Resultat<void> poser(Appli& app, const fs::path& chemin, const std::optional<Etiquette>& etiquette) {
  struct stat s{};
  if (::lstat(chemin.c_str(), &s) != 0) return {};
  // Tagging must never make the provider fetch the content.
  if (app.nuage().sans_donnees(chemin)) return {};

  const auto valeur = lire(chemin);
  if (!valeur) return {};
  std::vector<std::string> actuelles;
  // A missing attribute and an empty value both leave the list empty.
  if (*valeur && !(*valeur)->empty()) {
    auto lues = plist::lire_textes(**valeur);
    // Never overwrite the user's tags with a guess.
    if (!lues) return {};
    actuelles = std::move(*lues);
  }

  std::vector<std::string> nouvelles;
  for (const auto& t : actuelles) {
    if (!t.starts_with(PREFIXE)) nouvelles.push_back(t);
  }
  if (etiquette) nouvelles.push_back(fmt::format("{}\n{}", etiquette->nom, etiquette->couleur));
  // Only a real change is written: the file manager and backups see nothing otherwise.
  if (tries(actuelles) == tries(nouvelles)) return {};

  if (nouvelles.empty()) {
    // The list is also empty when an attribute vanished since the first read; removing it then
    // would report an error for a goal already met.
    const auto encore = lire(chemin);
    if (!encore || !*encore) return {};
    if (const auto ec = plateforme::retirer_attribut_ou_erreur(chemin, ATTRIBUT)) return echec(ec.message());
    return {};
  }
  const auto octets = plist::ecrire_textes(nouvelles);
  if (!octets) return echec(octets.error());
  if (const auto ec = plateforme::poser_attribut_ou_erreur(chemin, ATTRIBUT, *octets)) return echec(ec.message());
  return {};
}

}  // namespace vrix::etiquettes
