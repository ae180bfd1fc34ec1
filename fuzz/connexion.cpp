// `connexion.json` and the deep-link payloads come from any local program.
// Input: read as the record, as a payload and as one returned address.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "service/connexion.hpp"

namespace {

constexpr std::string_view SITE = "https://vrix.test:8443";

// Whatever the address held, the callback stays on the site's page.
void examiner(std::string_view adresse) {
  for (bool attente : {false, true}) {
    const auto rappel = vrix::connexion::examiner(adresse, attente, SITE);
    if (!rappel) continue;
    if (!attente || !rappel->starts_with(std::string(SITE) + "/auth/callback?")) __builtin_trap();
    const auto lu = vrix::url::analyser(*rappel);
    if (!lu || lu->origine() != SITE || lu->chemin != "/auth/callback" || !lu->fragment.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto a = vrix::connexion::lire_attente(texte)) {
    auto relu = vrix::connexion::lire_attente(vrix::connexion::en_json(*a));
    if (!relu || relu->depuis != a->depuis) __builtin_trap();
  }
  if (auto liens = vrix::connexion::lire_liens(texte)) {
    for (const auto& l : *liens) {
      if (!vrix::url::analyser(l)) __builtin_trap();
      examiner(l);
    }
  }
  examiner(texte);
  return 0;
}
