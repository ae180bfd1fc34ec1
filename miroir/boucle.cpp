#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "miroir/descente.hpp"
#include "miroir/etat.hpp"
#include "miroir/passe_montee.hpp"
#include "miroir/rattrapage.hpp"
#include "miroir/tables_montee.hpp"
#include "noyau/appli.hpp"
#include "service/journal.hpp"

// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vrix::miroir {

namespace {

constexpr auto REESSAI = std::chrono::seconds(300);
constexpr std::uint64_t REJEU_SECONDES = 3600;

// The user switched the mirror off, or the activity follows another folder
// here: waiting would change neither.
constexpr std::string_view NE_SUIT_PAS = "l'activité ne suit pas";
static_assert(ACTIVITE_AILLEURS.starts_with(NE_SUIT_PAS));

bool a_reessayer(std::string_view raison) { return raison != MIS_EN_PAUSE && !raison.starts_with(NE_SUIT_PAS); }

struct Pause {
  std::string raison;
  bool en_descente = false;
  std::optional<Etat> apres_montee{};  // the state as the clean upload pass left it
};

// The upload pass, then the download pass only after a clean upload pass.
asio::awaitable<std::optional<Pause>> passes(Appli& app, const Etat& etat) {
  const std::string org = etat.org;
  auto montee = co_await passe_montee(app, org);
  if (montee) co_return Pause{.raison = std::move(*montee)};
  std::optional<Etat> apres_montee = co_await etat_de_attendu(app, org);
  const fs::path racine = etat.racine;
  const std::optional<std::vector<std::string>> tous;
  auto descente = co_await descente::passe(app, org, racine, tous);
  if (!descente)
    co_return Pause{.raison = std::move(descente.error()), .en_descente = true, .apres_montee = std::move(apres_montee)};
  co_return std::nullopt;
}

asio::awaitable<void> suivre(Appli& app, const Etat& etat) {
  while (true) {
    const auto pause = co_await passes(app, etat);
    if (!pause) co_return;
    const std::string& raison = pause->raison;
    journal::ecrire(app, fmt::format("miroir {} : pause ({})", etat.org, raison));
    mettre_en_pause(app, raison);
    co_await modifier_etat_attendu(app, etat.org, [&](Etat& e) {
      // A clean upload pass has just set the folder at rest: the download still
      // to do keeps it active, or the retry below would drop it for good. Only
      // when nothing was written since: a switch-off meanwhile stays.
      if (pause->en_descente && a_reessayer(raison) && pause->apres_montee && e == *pause->apres_montee)
        e.actif = true;
      e.arrete = raison;
    });
    if (!a_reessayer(raison)) co_return;
    const auto encore = co_await etat_de_attendu(app, etat.org);
    if (!encore || !encore->actif) co_return;
    co_await app.horloge().attendre(REESSAI);
  }
}

}  // namespace

asio::awaitable<void> boucle(Appli& app, std::uint64_t delai_secondes) {
  co_await app.horloge().attendre(std::chrono::seconds(delai_secondes));
  // One organisation after the other: one that keeps pausing holds the next back.
  const std::vector<Etat> avant = co_await etats_attendus(app);
  for (const Etat& etat : avant) {
    if (etat.actif) co_await suivre(app, etat);
  }
  boucle_prevue.exchange(false);
  const std::optional<std::vector<std::string>> tous;
  co_await rattrapage(app, tous);
  const auto apres = co_await etats_attendus(app);
  if (std::any_of(apres.begin(), apres.end(), [](const Etat& e) { return e.actif && e.echecs > 0; })) {
    journal::ecrire(app, "miroir : échecs à rejouer dans une heure");
    lancer_boucle(app, REJEU_SECONDES);
  }
}

}  // namespace vrix::miroir
