#pragma once

// The direct engine's jobs: one attempt with a ready session, one file
// version with its waits, retries and bookkeeping, and one Finder deposit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/depot_transfert.hpp"

namespace vrix {
class Appli;
}

namespace vrix::depot {

namespace fs = std::filesystem;

// What the jobs need from folders built above this one; `app/` installs the
// real ones at start-up. Until then: no yield, nothing brought down, no hand-back.
struct Voisins {
  std::function<asio::awaitable<void>(Appli&)> ceder_a_l_ouverture{};  // ouvrir::
  std::function<void(Appli&, const fs::path&)> noter_rapatrie{};        // miroir::
  std::function<bool(Appli&, const fs::path&)> est_rapatrie{};          // miroir::
  std::function<bool(Appli&, std::string_view action, const fs::path&)> agir_icloud{};  // stockage::
  // importation::empreinte: the content fingerprint of the registry. Blocking.
  std::function<std::optional<std::string>(Appli&, const fs::path&, std::uint64_t)> empreinte{};
};
void installer_voisins(Appli& app, Voisins voisins);

inline constexpr std::string_view SESSION_EXPIREE = "session expirée : reconnecte-toi dans la fenêtre VRIX";

// One attempt: yields to a project opening, keeps the computer awake, keeps
// uploads of one content apart, and sends as a new file when the site no
// longer knows the file `f` updates.
asio::awaitable<Resultat<nlohmann::json>> tenter_envoi(Appli& app, const Contexte& c, const Fichier& f);

// One local file as a new version of a site file, or as a new file.
struct Version {
  fs::path chemin{};
  std::string nom{};      // the name it goes under
  std::string nature{};   // from depot::nature
  std::string projet{};   // the site project's UUID
  std::string dossier_projet{};  // the local project folder's name, for the uploads list
  std::uint64_t profondeur = 0;  // folders between the project folder and the file's
  std::optional<std::string> dossierId{};
  std::optional<std::string> fileId{};  // none: a new file
  bool attendre_icloud = false;         // a placeholder to bring down first
};
// The site file's UUID (empty when the answer gave none), or the French message.
asio::awaitable<Resultat<std::string>> envoyer_version(Appli& app, const Version& v);

// How each attempt of `envoyer_avec_reprises` runs its transfer.
struct Reprises {
  // The lock held around each transfer alone; none: the content's digest.
  std::optional<std::string> cle{};
  Avancement observateur{};
};
asio::awaitable<Resultat<nlohmann::json>> tenter_envoi(Appli& app, const Contexte& c, const Fichier& f,
                                                       const Reprises& reprises);

// Attempts at sending `f` with a session that outlives it: at most 30 waits
// while the storage is busy and 2 session renewals; the last outcome.
asio::awaitable<Resultat<nlohmann::json>> envoyer_avec_reprises(Appli& app, const std::string& projet,
                                                                const Fichier& f, std::string_view nom,
                                                                Reprises reprises = {});

// The answer's `version`: a non-negative whole number, else 1.
std::uint32_t version_de(const nlohmann::json& reponse);

// One file dropped into the Finder location, as a new file.
asio::awaitable<Resultat<void>> envoyer_fichier(Appli& app, const std::string& projet, const fs::path& chemin,
                                                const std::string& nom,
                                                const std::optional<std::string>& dossierId);

}  // namespace vrix::depot
