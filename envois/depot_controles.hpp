#pragma once

// The decisions the direct engine takes around every upload: waiting while
// another program writes the file, the locks that keep two uploads of one
// path or of one content apart, the file's dates, whether the same file lies
// elsewhere, whether the site's answer confirms the upload, and the tests
// that classify the engine's messages.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "envois/depot_porte.hpp"
#include "envois/depot_requetes.hpp"

namespace vrix {
class Appli;
}

namespace vrix::depot {

namespace fs = std::filesystem;

// Where lsof is looked for, in order (Debian has it in /usr/bin).
inline const std::vector<fs::path> PLACES_LSOF = {"/usr/sbin/lsof", "/usr/bin/lsof"};

// True when the file may be uploaded; false when it is unreadable, or still
// being written after 30 minutes. Waits on the application's clock.
asio::awaitable<bool> attendre_fin_ecriture(Appli& app, fs::path chemin,
                                            std::vector<fs::path> places_lsof = PLACES_LSOF);
// A line of lsof's output is exactly "aw" or "au": someone holds the file open for writing.
bool ouvert_en_ecriture(std::string_view sortie_lsof);

// What the last upload of a path left, for as long as the application runs.
struct DernierEnvoi {
  std::optional<std::string> fileId{};
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;  // seconds since 1970
};

// A turn in one of the lock tables: its holder alone until it drops it.
class Tour {
 public:
  struct Entree;
  Tour(std::shared_ptr<Entree> entree, Semaphore::Permis permis);
  Tour(Tour&&) noexcept;
  Tour& operator=(Tour&&) noexcept;
  ~Tour();
  // The path's memo (an empty one for a per-key turn, which guards nothing).
  DernierEnvoi& dernier_envoi();

 private:
  // The permit goes before the entry it belongs to.
  std::shared_ptr<Entree> entree_;
  Semaphore::Permis permis_;
};

// One upload per path at a time, in the order they asked.
asio::awaitable<Tour> attendre_son_tour(fs::path chemin);
// One holder per key (a content digest) at a time, in the order they asked.
asio::awaitable<Tour> attendre_son_tour_cle(std::string cle);
// No turn of the path was ever taken in this process: its memo is empty.
bool sans_tour_pris(const fs::path& chemin);

// A modification time since 1970.
struct Date {
  std::int64_t secondes = 0;
  std::uint32_t nanosecondes = 0;
  bool operator==(const Date&) const = default;
};
// The modification time, following links; none when the status cannot be read.
std::optional<Date> date_modification(const fs::path& chemin);
// Modified long enough ago, on the application's clock, that
// `attendre_fin_ecriture` takes the file as written without asking lsof.
bool ecrit_depuis_longtemps(Appli& app, const Date& date);
// The same in whole seconds; none as well before 1970.
std::optional<std::uint64_t> modifie_le(const fs::path& chemin);

// Another regular file with the same name and size lies under `dossier`
// (links are not followed).
bool ailleurs_aussi(const fs::path& chemin, const fs::path& dossier);

// A file's size and modification time in whole seconds.
struct Releve {
  std::uint64_t taille = 0;
  std::uint64_t modifie = 0;
  bool operator==(const Releve&) const = default;
};
// The site's answer confirms the upload of `f`, and the file did not change meanwhile.
bool reponse_conforme(const nlohmann::json& reponse, const Fichier& f, const std::optional<Releve>& apres,
                      const Releve& avant);

// Tests of the engine's messages.
bool est_introuvable(std::string_view message);
std::optional<std::uint64_t> delai_503(std::string_view message);
bool est_refus_5xx(std::string_view message);
bool est_refus_projet(std::string_view message);

}  // namespace vrix::depot
