#pragma once

// How a file of an activity project stands between this computer and the
// site, one line per file, and which of them an upload takes.
#include <cstdint>
#include <optional>
#include <string>

namespace vrix::activite {

// The state of one file; the JSON names are the values' names.
enum class EtatFichier : std::uint8_t {
  suivi,       // the local file is the site's current version
  envoye,      // the same, and this computer sent it
  a_envoyer,   // the site does not know the local file
  a_recevoir,  // the site holds a newer version, or a file this computer lacks
  modifie,     // changed here since the last exchange, not on the site
  conflit,     // changed on both sides, or an unrecognised file at a site file's place
  hors_site,   // tied to a site file the project no longer holds
};

// One line of a project's file list.
struct LigneFichier {
  std::string nom{};
  std::optional<std::string> sous_dossier{};
  std::optional<std::string> chemin{};   // absent for a file only on the site
  std::optional<std::string> fichier{};  // the site file the line is tied to
  std::uint64_t taille = 0;
  EtatFichier etat = EtatFichier::suivi;
  std::string etat_lisible{};
};

// The upload a line asks for: a new file, or a new version of `fichier`.
struct FichierAMonter {
  std::string chemin{};
  std::string nom{};
  std::optional<std::string> fichier{};
};

// Nothing for a line without a local path or in a state that needs no upload.
std::optional<FichierAMonter> fichier_a_monter(const LigneFichier& ligne);

}  // namespace vrix::activite
