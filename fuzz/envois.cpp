// envois.json comes from disk: any bytes. The tasks the reader takes are
// written back and read again unchanged.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "envois/file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto json = nlohmann::json::parse(texte, nullptr, false);
  if (json.is_discarded()) return 0;
  if (auto taches = vrix::envois::lire_taches(json)) {
    const auto relu = nlohmann::json::parse(vrix::envois::texte_fichier(*taches), nullptr, false);
    if (vrix::envois::lire_taches(relu) != taches) __builtin_trap();
  }
  return 0;
}
