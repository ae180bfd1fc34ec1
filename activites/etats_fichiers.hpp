#pragma once

// How a file of an activity project stands between this computer and the
// site, one line per file, and which of them an upload takes. Everything here
// works on lists the caller already fetched; only the local listing, the
// fingerprints and the tags touch the disk (blocking).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dossiers/etiquettes.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::activite {

namespace fs = std::filesystem;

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

std::string_view nom_json(EtatFichier etat);
std::string_view texte_lisible(EtatFichier etat);
// The tag a file in that state carries; none: the application's tags go.
std::optional<etiquettes::Etiquette> etiquette(EtatFichier etat);
// The project folder's tag while some file waits to come down.
inline constexpr std::string_view A_RECEVOIR = "VRIX à recevoir";
inline constexpr std::uint8_t COULEUR_A_RECEVOIR = 1;

// One line of a project's file list.
struct LigneFichier {
  std::string nom{};
  std::optional<std::string> sous_dossier{};
  std::optional<std::string> chemin{};   // absent for a file only on the site
  std::optional<std::string> fichier{};  // the site file the line is tied to
  std::uint64_t taille = 0;
  EtatFichier etat = EtatFichier::suivi;
  std::string etat_lisible{};
  // The local file itself: its text may have lost bytes that are not UTF-8.
  fs::path local{};
};

// {"nom", "sous_dossier", "chemin", "fichier", "taille", "etat", "etat_lisible"}, absent ones null.
nlohmann::ordered_json en_json(const LigneFichier& ligne);

// The upload a line asks for: a new file, or a new version of `fichier`.
struct FichierAMonter {
  std::string chemin{};
  std::string nom{};
  std::optional<std::string> fichier{};
};

// Nothing for a line without a local path or in a state that needs no upload.
std::optional<FichierAMonter> fichier_a_monter(const LigneFichier& ligne);

// One sound of a local project folder.
struct FichierLocal {
  fs::path chemin{};
  std::string nom{};                          // empty when the name is not UTF-8
  std::optional<std::string> sous_dossier{};  // "/"-separated, none at the top
  std::uint64_t taille = 0;                   // never 0
  std::uint64_t modifie = 0;                  // whole seconds since 1970
  bool operator==(const FichierLocal&) const = default;
};

// One site folder of a project.
struct DossierSite {
  std::string nom{};
  std::optional<std::string> parent{};
  bool operator==(const DossierSite&) const = default;
};
using DossiersSite = std::unordered_map<std::string, DossierSite>;

// One file of a project on the site, with its chosen version's fingerprint and size.
struct FichierSite {
  std::string id{};
  std::string nom{};
  std::optional<std::string> sous_dossier{};
  std::optional<std::string> empreinte{};
  std::uint64_t taille = 0;
  std::uint32_t version = 1;
  bool operator==(const FichierSite&) const = default;
};

// The sounds of a project folder in listing order; unreadable and empty files left out.
std::vector<FichierLocal> fichiers_locaux(const fs::path& projet);

// None for a row without a text "id".
std::optional<FichierSite> lire_fichier_site(const nlohmann::json& ligne, const DossiersSite& dossiers);

// A name holding "a/b" goes into the sub-folder "a" under the folder path.
std::pair<std::string, std::optional<std::string>> separer_dossier(std::string_view nom,
                                                                   const std::optional<std::string>& dossier);

// Same sub-folder and name once lower-cased; nothing else folded.
bool meme_place(const FichierSite& site, const FichierLocal& local);

// The working copy of the registry's files, looked up by path text.
using Connus = std::unordered_map<std::string, registre::Fiche>;
using Rapprochement = std::pair<std::string, registre::Fiche>;
using Empreinte = std::function<std::optional<std::string>(const FichierLocal&)>;
using DejaEnvoye = std::function<bool(const std::string& empreinte)>;

struct Comparaison {
  std::vector<LigneFichier> lignes;
  std::vector<Rapprochement> rapprochements;  // in the order of the local files
};

// File by file: a registry entry whose size and time still hold lends its
// fingerprint, the file unread; the rest is recognised by content, by place
// and size, or by place alone.
Comparaison comparer(std::string_view projet, const std::vector<FichierLocal>& locaux,
                     const std::vector<FichierSite>& site, const Connus& connus, const Empreinte& empreinte,
                     const DejaEnvoye& deja_envoye);

// A local folder no site project matches: every file to send, in listing order.
std::vector<LigneFichier> tout_a_envoyer(const std::vector<FichierLocal>& locaux);

// State name → number of lines; states without a line absent.
std::map<std::string, std::uint64_t> compter(const std::vector<LigneFichier>& lignes);

// The files the registry knows get their state's tag; the project folder
// "VRIX à recevoir" while something waits to come down.
void etiqueter(Appli& app, const fs::path& projet, const std::vector<LigneFichier>& lignes, const Connus& connus);

}  // namespace vrix::activite
