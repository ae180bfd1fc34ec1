#pragma once

// The user's render choices: which projects and sessions may be rendered,
// and whether live versions of a set count.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/resultat.hpp"

namespace vrix {
class Appli;
}

namespace vrix::choix {

inline constexpr std::string_view NOM_FICHIER = "rendus-choix.json";
inline constexpr std::string_view TEXTE_SANS_DOSSIER = "dossier de l'application introuvable";

// Fields in the order the file writes them; each one may be absent on reading.
struct Choix {
  bool rendre_live = false;
  std::set<std::string> projets_exclus{};
  std::map<std::string, bool> sessions{};  // session key -> to be rendered
  bool recopie_en_base = false;          // carried through; nothing here reads it
  bool operator==(const Choix&) const = default;
};

// The object form or the array form (missing trailing fields take their
// defaults); none for a wrong type, a key given twice or trailing characters.
std::optional<Choix> analyser(std::string_view texte);
// Two-space indent, the set and the map in byte order, no final line feed.
std::string serialiser(const Choix& choix);

std::optional<std::filesystem::path> chemin(Appli& app);
// A copy of the held choices, loaded on first use; a file that exists but
// cannot be read is set aside before the defaults are held.
Choix lire(Appli& app);
// Written whole, then held; on failure the held copy stays as it was.
Resultat<void> enregistrer(Appli& app, const Choix& choix);
// "projet" (exactly) adds to or removes from the excluded projects; any
// other kind sets the session's entry. Then saved.
Resultat<void> choisir(Appli& app, std::string_view genre, std::string_view cle, bool rendre);
// The journal line of a choice: the kind, the key's last part, the outcome.
std::string ligne_de_choix(std::string_view genre, std::string_view cle, bool rendre);

// "live" as a word of the name's comparison key.
bool est_version_live(std::string_view nom);

}  // namespace vrix::choix
