#pragma once

// The file registry: which local folders are linked to which site projects,
// and what is known of each local file sent or brought down. One cached
// reader, a few operations that change it, one writer thread behind them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::registre {

namespace fs = std::filesystem;

inline constexpr std::string_view NOM_FICHIER = "dossier.json";
// Records wait in the pending list until this many have come.
inline constexpr std::size_t LOT_FICHES = 200;

// What is known of one local file; fields in the order of the file.
struct Fiche {
  std::string fichier;
  std::string projet;
  std::uint32_t version = 0;
  std::string empreinte;  // SHA-256 in lower-case hex, or empty when not computed
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;  // whole seconds since 1970
  std::string origine;        // "poste" or "site"
  bool operator==(const Fiche&) const = default;
};

struct Registre {
  std::map<std::string, std::string> projets;  // folder path → project id
  std::map<std::string, Fiche> fichiers;       // file path → its record
  // In memory only: the empty registry served for an unreadable file, which
  // nothing may be written over.
  bool illisible = false;
  bool operator==(const Registre&) const = default;
};

// Shared and read-only: a change made later copies the registry first.
using Instantane = std::shared_ptr<const Registre>;

// ---- The file format --------------------------------------------------------
// Two-space indent, "{}" for an empty map, no final newline.
std::string serialiser(const Registre& registre);
// The object form or the array forms; none for anything else, a repeated key
// included. `illisible` is never set here.
std::optional<Registre> analyser(std::string_view texte);

// The key of a path: its bytes, invalid UTF-8 replaced.
std::string cle_du_chemin(const fs::path& chemin);
// The same from the path's text, no path object made.
std::string cle_du_texte(std::string_view chemin);

// ---- Reading and changing -----------------------------------------------------
// Never fails: an absent or unreadable file gives an empty registry.
Instantane lire(Appli& app);
// The same for a coroutine: the load (a parse, short pauses between tries)
// runs on the blocking pool, never on a worker of a runtime.
asio::awaitable<Instantane> lire_attendu(Appli& app);

void noter_fiche(Appli& app, const fs::path& chemin, Fiche fiche);
void appliquer(Appli& app);
void relier(Appli& app, const fs::path& dossier, std::string_view projet);
// The entries under `chemin` (itself included) go; answers their paths, the
// project folders first, then the files.
std::vector<std::string> oublier(Appli& app, const fs::path& chemin);
// Takes `instantane` over; keeps what `copie` adds or changes whose path exists.
void fusionner(Appli& app, Instantane instantane, const Registre& copie);
void renommer(Appli& app, const fs::path& de, const fs::path& vers);
// The modification path for other in-place edits: `changer` answers whether
// it changed something, which wakes the writer.
void modifier(Appli& app, const std::function<bool(Registre&)>& changer);

// The folder chosen for the project: non-empty folders first, then byte order.
std::optional<fs::path> dossier_du_projet(const Registre& registre, std::string_view projet);

// ---- Writing --------------------------------------------------------------------
class Ecrivain;
// Writes the cached registry now, on the calling thread.
void ecrire(Ecrivain& ecrivain);
// Pending records and changes written now; nothing when no writer was made.
void vider(Appli& app);

// Tests: closes the writer's wake-ups and waits for its thread to end (a test
// on a manual clock moves the clock meanwhile). The writer stays, as when its
// thread could not start: only `vider` writes.
void arreter_ecrivain();
// Tests: closes the writer and waits for its thread to end (a test on a manual
// clock moves the clock meanwhile), then forgets the cache and the pending
// records, so that the next test starts from nothing and no thread logs
// through an application that is gone.
void repartir_de_zero();

}  // namespace vrix::registre
