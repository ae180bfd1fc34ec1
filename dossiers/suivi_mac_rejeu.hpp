#pragma once

// One batch of paths the user changed in a followed folder, replayed on the
// site: renames and moves of the files recognised by size and fingerprint,
// deletions sent to the site's trash (queued in "a-jeter.jsonl" when the
// site refuses them), nothing for a mass deletion, and uploads of the new
// and changed files of registered projects. The user's files are only read.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "miroir/chemins_projets.hpp"
#include "service/acces.hpp"
#include "service/registre.hpp"

namespace vrix {
class Appli;
}

namespace vrix::suivi_mac {

namespace fs = std::filesystem;

inline constexpr std::string_view A_JETER = "a-jeter.jsonl";
// Past this many suppressions in one batch, nothing is sent.
inline constexpr std::size_t SUPPRESSIONS_MAX = 20;
// Paths listed in the mass-deletion line.
inline constexpr std::size_t CHEMINS_CITES = 10;

// A registered file gone from its recorded path.
struct Disparu {
  fs::path chemin;
  std::string fichier;
  std::string empreinte;
  std::uint64_t taille = 0;
  bool operator==(const Disparu&) const = default;
};
// A file on disk that the registry and the done ledger do not know.
struct Nouveau {
  fs::path chemin;
  std::uint64_t taille = 0;
  std::string empreinte;  // empty when it could not be computed
  bool operator==(const Nouveau&) const = default;
};
// The same for a placeholder whose content is not on this computer.
struct EnLigne {
  fs::path chemin;
  std::uint64_t taille = 0;
  bool operator==(const EnLigne&) const = default;
};
// A vanished file found again at another path.
struct Paire {
  std::string fichier;
  fs::path ancien;
  fs::path nouveau;
  bool operator==(const Paire&) const = default;
};

// Not replayed: a name the shared filter refuses, an excluded path, or a
// name beginning with ".".
bool nom_ignore(const fs::path& chemin);
// The deepest registered folder holding the path, with its project id.
using miroir::projet_contenant;

// What the sorting of a batch found.
struct Tri {
  std::vector<Disparu> disparus;
  std::vector<Nouveau> nouveaux;
  std::vector<EnLigne> en_ligne;
  std::vector<fs::path> changes;
  std::uint64_t parcourus = 0;
  // The followed folder itself could not be examined: nothing is replayed.
  bool racine_absente = false;
};
// Blocking. `faits`: the done ledger's (path, file id) pairs.
Tri trier(Appli& app, const registre::Registre& registre, const std::vector<std::pair<std::string, std::string>>& faits,
          const fs::path& racine, const std::vector<fs::path>& chemins);

// What the matching leaves: the pairs, the suppressions, and the new files
// that found no vanished one.
struct Appariement {
  std::vector<Paire> paires;
  std::vector<Disparu> suppressions;
  std::vector<fs::path> nouveaux;
};
Appariement apparier(const Tri& tri);

// One line of the queue; none for a line that does not parse or lacks
// either member as text.
struct AJeter {
  std::string chemin;
  std::string fichier;
  bool operator==(const AJeter&) const = default;
};
std::optional<AJeter> lire_a_jeter(std::string_view ligne);
// Compact, "chemin" then "fichier", without the final newline.
std::string ligne_a_jeter(const AJeter& a);
// The data folder's "a-jeter.jsonl"; none when that folder is unknown.
std::optional<fs::path> chemin_a_jeter(Appli& app);

// The site's trash; a file the site no longer has counts as trashed.
asio::awaitable<Resultat<void>> jeter_sur_le_site(Appli& app, const miroir::Acces& acces, std::string fichier);

// One batch of an organisation's followed folder.
asio::awaitable<Resultat<void>> rejouer(Appli& app, std::string org, fs::path racine, std::vector<fs::path> chemins);
// The same as a task: its error goes to the journal.
asio::awaitable<void> tache_rejeu(Appli& app, std::string org, fs::path racine, std::vector<fs::path> chemins);

}  // namespace vrix::suivi_mac
