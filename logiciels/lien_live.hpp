#pragma once

// The Live link: the thread that watches for a running Live and AbletonOSC,
// the session loop that follows the song and pushes it to the site's page,
// the song of the site's set that is playing, and the page's playback orders.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/resultat.hpp"
#include "logiciels/osc.hpp"
#include "logiciels/suivi_live.hpp"
#include "noyau/appli.hpp"

namespace vrix::ableton {

// One song row of a project's Live set on the service.
struct LigneDuSet {
  std::string id;
  std::string morceau_id;
  std::string titre;
  std::optional<std::string> empreinte_live;
  std::optional<std::string> projet_live;
  std::optional<std::string> session_etoilee;
  bool operator==(const LigneDuSet&) const = default;
};

struct Morceau {
  std::optional<std::string> id;
  std::optional<std::string> titre;
  bool operator==(const Morceau&) const = default;
};

// An order of the site's page.
struct Commande {
  std::string action;
  std::optional<Morceau> morceau;
  std::optional<double> position_s;
  bool operator==(const Commande&) const = default;
};

// An object, or an array in the order action, morceau, position_s; other keys
// ignored. A key given twice or no "action" fails.
Resultat<Commande> lire_commande(std::string_view corps);

// The link's shared values; one per application, which lives as long as the process.
struct SetEnCours {
  std::vector<LigneDuSet> lignes;
};
struct FileCommandes {
  std::vector<Commande> commandes;
};
// True while a session loop runs.
std::atomic<bool>& lien_live(Appli& app);
// The current set's rows, replaced by the page's reads of a project's set.
Partage<SetEnCours>& set_en_cours(Appli& app);
Partage<FileCommandes>& file_commandes(Appli& app);

// Queues an order for the session loop; an unknown action is refused first,
// then any order while no link is up.
Resultat<void> envoyer_commande(Appli& app, Commande commande);

// Who sent a datagram: IPv4 address in host order, and port.
struct Expediteur {
  std::uint32_t adresse = 0;
  std::uint16_t port = 0;
};
// Only AbletonOSC's own endpoint is heard.
bool vient_de(const Expediteur& de, Extremite live);

// Our UDP socket on the loopback interface.
class PriseOsc {
 public:
  static Resultat<PriseOsc> lier(Extremite ici);
  PriseOsc(PriseOsc&& autre) noexcept;
  PriseOsc& operator=(PriseOsc&&) = delete;
  ~PriseOsc();

  // Real time: the only wait that does not go through the application's clock.
  void limite_reception(std::chrono::milliseconds limite);
  // Errors ignored.
  void envoyer(std::span<const std::uint8_t> octets, Extremite vers);
  // The datagram's size; none on a time-out or an error.
  std::optional<std::size_t> recevoir(std::span<std::uint8_t> tampon, Expediteur& de);

 private:
  explicit PriseOsc(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The order of the subscriptions.
void abonner(PriseOsc& prise, Extremite live);

// One datagram of the loop: a stranger's, or one that does not decode, is
// dropped (false); AbletonOSC's moves `dernier_datagramme` and is applied.
bool traiter_datagramme(Appli& app, SuiviLive& s, std::span<const std::uint8_t> octets, const Expediteur& de,
                        Extremite live, const EnvoiOsc& envoyer);

// At an event tick while playing: the song of the set the section belongs to,
// worked out again only when the section or the set's size changed.
void reconnaitre(Appli& app, SuiviLive& s, const Section& section);

// One order carried out on the state, or refused; logged either way.
void executer_commande(Appli& app, SuiviLive& s, const Commande& c, const EnvoiOsc& envoyer);

// After 60 s with 8 samples or more: the clock's line, and the samples cleared.
void bilan_horloge(Appli& app, SuiviLive& s, Instant maintenant);

using Duree = plateforme::Horloge::duree;

struct OptionsLien {
  Extremite live = ABLETON_OSC;
  Extremite ici = APPLI_OSC;
  // Sleeps; false when the thread must end (the application stops).
  std::function<bool(Duree)> dormir;
  // Checked at each turn of the session loop.
  std::function<bool()> continuer;
};

// The session loop on the bound socket; returns when Live stops answering.
void session_osc(Appli& app, PriseOsc& prise, const OptionsLien& options);
// One watch cycle; `deja_prevenu` carries over to the next.
void cycle_de_guet(Appli& app, bool& deja_prevenu, const OptionsLien& options);
// Cycle, then 3 s, forever (until `dormir` says to end). The first cycle
// runs at once: the launch table gives the first 3 s.
void guetter_live(Appli& app, const OptionsLien& options);

}  // namespace vrix::ableton
