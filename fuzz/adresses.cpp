// Addresses come from the web view, the site and the command line; desktop
// entries from any folder of the system. What the address reader accepts
// reads back the same once written again, with nothing that a browser reads
// otherwise.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "base/url.hpp"
#include "logiciels/logiciels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto a = url::analyser(texte)) {
    const std::string ecrite = a->texte();
    auto relue = url::analyser(ecrite);
    if (!relue || relue->texte() != ecrite || relue->hote != a->hote) std::abort();
    const std::string origine = a->origine();
    if (origine.find_first_of("@\\% \t\n") != std::string::npos) std::abort();
  }
  std::istringstream entree(texte);
  (void)logiciels::nom_entree_bureau(entree);
  return 0;
}
