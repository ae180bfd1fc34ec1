#pragma once

// The partner studio's workflow tools: the snapshot of what is known to be
// sent, the upload of one batch while the user leaves the computer alone, and
// project creation for its pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "miroir/echecs.hpp"
#include "miroir/faits.hpp"
#include "plateforme/horloge.hpp"
#include "service/acces.hpp"
#include "service/etat_montee.hpp"
#include "service/registre.hpp"
#include "service/studio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::studio {

// ---- What the registry and the ledger of sent files know ---------------------

inline constexpr std::chrono::seconds FRAICHEUR_CONNUS{60};

// Taken again when the counters moved or it grew older than a minute.
struct Connus {
  std::optional<plateforme::Horloge::instant_t> pris{};  // none before the first refresh
  registre::Instantane registre{};
  std::pair<std::uint64_t, std::uint64_t> cle{};  // (`fichiers_montes`, `projets_crees`)
  miroir::IndexDesFaits faits{};
};

// Where a snapshot is read from.
struct SourcesConnus {
  std::function<registre::Instantane(Appli&)> registre = registre::lire;
  std::function<miroir::IndexDesFaits(Appli&)> faits = miroir::index_des_faits;
};

// Kept while its key is the same and at most a minute has passed (exactly
// one still counts); otherwise read anew, whole. Blocks.
void rafraichir_connus(Appli& app, Connus& connus, std::uint64_t fichiers_montes, std::uint64_t projets_crees,
                       const SourcesConnus& sources = {});

// ---- Upload batches ---------------------------------------------------------------

// One entry of a batch: the mirror's own per-file request (the artist as
// `place`), so that both send files through one road.
using FichierAMonter = miroir::TacheFichier;

inline constexpr std::uint64_t OCTETS_PAR_LOT = 15'000'000'000;
inline constexpr std::chrono::seconds PAS_INSTALLATION{5};
inline constexpr std::chrono::seconds PAS_VERSION_PRETE{15};
inline constexpr int ATTENTES_VERSION_PRETE = 8;
inline constexpr std::chrono::seconds ATTENTE_SESSION{45};
inline constexpr std::chrono::seconds PAS_REPOS{60};
inline constexpr std::chrono::seconds REPOS_MIN{120};

inline constexpr std::string_view LIGNE_PAS_MONTE = "studio : « {} » pas monté ({})";
inline constexpr std::string_view LIGNE_LOT = "studio : lot {} : {} Go montés, {} projets créés, {} erreurs, {} Go libres";
inline constexpr std::string_view LIGNE_SESSION =
    "studio : session expirée pendant un envoi, attente du renouvellement puis nouvel essai";

// The last update version a batch waited for: each ready version holds the
// uploads back once per process.
struct VersionAttendue {
  std::optional<std::string> version;
};

// One file's outcome: the site file id or the error text, and whether an
// expired session made it wait and go again.
struct Envoi {
  Resultat<std::string> issue;
  bool reessaye = false;
};

asio::awaitable<Envoi> envoyer_fichier(std::string projet, Appli& app, FichierAMonter entree);

// Sends the whole batch at once, then counts each outcome in entry order
// into `config` and `ligne`, renews `acces` after a session retry, saves
// `config` and leaves `lot` empty. Never fails as a whole.
asio::awaitable<void> monter_lot(std::string projet, Appli& app, std::vector<FichierAMonter>& lot, Config& config,
                                 miroir::Acces& acces, etat_montee::Ligne& ligne);

// Returns once the user has left the computer alone for two minutes (unless
// `sans_attendre`) and uploads are not paused; no time limit.
asio::awaitable<void> attendre_repos(Appli& app, bool sans_attendre);

asio::awaitable<Resultat<std::string>> creer_projet(Appli& app, const miroir::Acces& acces, std::string titre,
                                                    std::string org);

}  // namespace vrix::studio
