// A datagram on the Live link's port may come from any local program: any
// bytes. Reading never fails; what reads is written back to the same message;
// a reply applied to a fresh state sends only readable requests and leaves an
// event whose text is JSON.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "logiciels/osc.hpp"
#include "logiciels/suivi_live.hpp"
#include "noyau/appli.hpp"

namespace {

using namespace vrix;

struct Assez {};

bool memes(const ableton::MessageOsc& a, const ableton::MessageOsc& b) {
  if (a.adresse != b.adresse || a.args.size() != b.args.size()) return false;
  for (std::size_t i = 0; i < a.args.size(); ++i) {
    const auto* x = std::get_if<ableton::Reel>(&a.args[i]);
    const auto* y = std::get_if<ableton::Reel>(&b.args[i]);
    if (x && y) {
      if (std::bit_cast<std::uint32_t>(x->valeur) != std::bit_cast<std::uint32_t>(y->valeur)) return false;
    } else if (a.args[i] != b.args[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  static Appli& app = *new Appli(Appli::Options{.horloge = {}, .reglages = Reglages::de_construction(), .fils = 1, .fils_bloquants = 1});
  const auto m = ableton::lire_osc(std::span(donnees, taille));
  if (!m) return 0;
  const auto relu = ableton::lire_osc(ableton::message_osc(m->adresse, m->args));
  if (!relu || !memes(*m, *relu)) std::abort();

  ableton::SuiviLive s(app.horloge().instant());
  std::size_t envois = 0;
  try {
    ableton::appliquer_reponse(app, s, *m, [&](std::span<const std::uint8_t> d) -> Resultat<void> {
      if (!ableton::lire_osc(d)) std::abort();
      // A count of tracks or scenes asks that many requests: enough of them.
      if (++envois > 4096) throw Assez{};
      return {};
    });
  } catch (const Assez&) {
  }
  const auto maintenant = app.horloge().instant();
  const auto d = ableton::detail(s, ableton::section_courante(s, maintenant), "position", 0, maintenant);
  const auto texte = d.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  if (nlohmann::json::parse(texte, nullptr, false).is_discarded()) std::abort();
  return 0;
}
