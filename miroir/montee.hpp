#pragma once

// What the montée's per-file tasks share with their pass, and the small
// tests the pass makes of failure texts and of the organisation.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/asio.hpp"
#include "base/resultat.hpp"
#include "envois/depot_porte.hpp"
#include "envois/depot_version.hpp"
#include "miroir/echecs.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"

namespace vrix::miroir {

// The run of identical failures of one pass; the pass pauses on `nombre`.
struct SerieEchecs {
  std::string signature{};  // at most 60 characters
  std::uint32_t nombre = 0;
  bool operator==(const SerieEchecs&) const = default;
};

// Counts the failure in the run when it looks like the last one, else starts a new run.
void compter_echec_de_suite(SerieEchecs& serie, std::string_view texte);
// The text mentions a 401 status: "(401" or " 401 ".
bool parle_de_401(std::string_view texte);
// The organisation's row says "solo"; false without a row.
bool est_solo(const std::optional<nlohmann::json>& ligne);

inline constexpr std::string_view EVENEMENT_MIROIR = "miroir";

// Everything one upload teaches, recorded while the caller holds the pass's
// state lock: the done or failure ledger, the state's counters and file, the
// run of failures, the progress table, and every 25 files the `miroir`
// event with its journal line. `issue` is the site file id or the error text.
void noter_issue(Appli& app, const TacheFichier& tache, Etat& etat, Partage<SerieEchecs>& serie,
                 const Resultat<std::string>& issue);

// The pass's state behind its asynchronous lock; the pass and each of its
// tasks hold a counted reference.
struct EtatPartage {
  explicit EtatPartage(Etat e) : etat(std::move(e)) {}
  depot::Semaphore verrou{1};
  Etat etat;
};

// The direct engine's request for one file of a pass (the mirror's or the studio's).
depot::Version version_de(const TacheFichier& tache);

// One file of the pass: sent as one version, then its outcome recorded
// under the state lock, never held across the network.
asio::awaitable<void> monter_fichier(Appli& app, TacheFichier tache, std::shared_ptr<EtatPartage> etat,
                                     std::shared_ptr<Partage<SerieEchecs>> serie);

// A new version refused for another reason than the session goes again as
// a new file. `nom` is the file's name in the journal.
asio::awaitable<Resultat<std::string>> monter_ou_fichier_neuf(Appli& app, depot::Version version, std::string nom);

}  // namespace vrix::miroir
