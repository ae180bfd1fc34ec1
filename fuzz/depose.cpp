// Deposit descriptions come from the Finder extension, sets from other
// people's projects: any bytes. A kept sound is absolute, outside the
// project, and listed once in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "activites/studio_sons.hpp"
#include "import/depose.hpp"
#include "service/commun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  (void)depose::analyser_pose(texte);

  const std::filesystem::path projet = "/m/Projet";
  const auto sons = studio::texte_xml(texte, projet);
  for (const auto& s : sons) {
    if (!s.native().starts_with('/') || commun::commence_par(s, projet)) std::abort();
  }
  if (std::adjacent_find(sons.begin(), sons.end(), [](const auto& a, const auto& b) { return !(a < b); }) !=
      sons.end()) {
    std::abort();
  }

  constexpr std::string_view HORODATAGE = "2024-03-05 14h07";
  if (depose::nom_de_depot(texte, HORODATAGE).find(HORODATAGE) == std::string::npos) std::abort();
  return 0;
}
