#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vrix::plateforme {

namespace fs = std::filesystem;

// The places the application keeps things in, named as the application sees
// them; `lieu` answers where each one lies on this system.
enum class Lieu {
  DonneesAppli,      // the data folder of an identifier
  DonneesWeb,        // the web view's website data
  CacheReseauWeb,    // the web view's network cache
  CookiesWeb,        // the web view's persistent cookie file
  Caches,            // the cache folder of an identifier
  ConteneurGroupe,   // the app-group container shared with the extension
  DemarrageSession,  // where launch-at-login entries go
};

// `maison` is the home folder under the rule of the caller; none gives none.
// XDG variables count only when absolute; a place that would then fall under
// a relative home is none, never a folder relative to the working folder.
std::optional<fs::path> lieu(Lieu quoi, std::string_view identifiant,
                             const std::optional<fs::path>& maison);

// Where the Finder location of the activity named `nom` is mounted:
// "VRIX-" and the name without its white space, under Library/CloudStorage
// of `maison`. A "/" becomes ":" and NUL goes, so the name never reaches
// another folder. None without a home.
std::optional<fs::path> lieu_finder(std::string_view nom, const std::optional<fs::path>& maison);

// The home folder as the desktop layer resolves it: HOME when it is an absolute
// path, else the home directory of the user's password-database entry when
// that is one; else none.
std::optional<fs::path> maison_bureau();

// The environment variable's value when it is an absolute path; empty or
// relative values would resolve against the working folder.
std::optional<fs::path> variable_absolue(const char* nom);

// The running executable's path, as the system reports it.
std::optional<fs::path> chemin_executable();

// The bundle root of an executable: its third parent, when its extension is "app".
std::optional<fs::path> racine_paquet_de(const fs::path& executable);

}  // namespace vrix::plateforme
