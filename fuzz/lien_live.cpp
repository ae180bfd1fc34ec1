// What reaches the Live link's socket: any bytes from any local sender. The
// first bytes choose the sender; only AbletonOSC's endpoint moves the state,
// and every request the loop sends back reads again. The same bytes as a
// page's order body: read or refused, never more.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "logiciels/lien_live.hpp"
#include "noyau/appli.hpp"

namespace {
struct Assez {};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  static Appli& app = *new Appli(Appli::Options{.horloge = {}, .reglages = Reglages::de_construction(), .fils = 1, .fils_bloquants = 1});
  if (const auto c = ableton::lire_commande(std::string_view(reinterpret_cast<const char*>(donnees), taille));
      !c && c.error().empty()) {
    std::abort();
  }
  if (taille < 1) return 0;
  const ableton::Expediteur de{(donnees[0] & 1) ? 0x7f000001u : 0x7f000002u,
                               static_cast<std::uint16_t>((donnees[0] & 2) ? 11000 : 11001)};
  const std::span<const std::uint8_t> datagramme(donnees + 1, taille - 1);
  ableton::SuiviLive s(app.horloge().instant());
  const auto avant = s.dernier_datagramme;
  std::size_t envois = 0;
  bool applique = false;
  try {
    applique = ableton::traiter_datagramme(app, s, datagramme, de, ableton::ABLETON_OSC,
                                           [&](std::span<const std::uint8_t> d) -> Resultat<void> {
                                             if (!ableton::lire_osc(d)) std::abort();
                                             if (++envois > 4096) throw Assez{};
                                             return {};
                                           });
  } catch (const Assez&) {
    applique = true;
  }
  const bool entendu = ableton::vient_de(de, ableton::ABLETON_OSC);
  if (applique && !entendu) std::abort();
  if (!entendu && (s.dernier_datagramme != avant || !s.reperes.empty() || envois > 0)) std::abort();
  return 0;
}
