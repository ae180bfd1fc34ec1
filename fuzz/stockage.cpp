// "stockage.json", Live's logs and the storage journal come from disk. Input:
// the settings file's text; every line of it is also read as a Live log line,
// and the whole as the storage journal.
#include <cstdint>
#include <string_view>

#include "miroir/inventaire.hpp"
#include "miroir/liberes.hpp"
#include "miroir/passe_stockage.hpp"
#include "miroir/reglages_stockage.hpp"
#include "service/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  if (auto j = vrix::commun::lire_json_strict(texte)) {
    if (auto r = vrix::stockage::decoder_reglages(*j)) {
      // What the writer stores reads back as the same bounded record.
      const auto borne = vrix::stockage::borner(*r);
      auto relu = vrix::commun::lire_json_strict(vrix::stockage::en_json(borne).dump(2));
      if (!relu) __builtin_trap();
      auto r2 = vrix::stockage::decoder_reglages(*relu);
      if (!r2 || *r2 != borne || vrix::stockage::borner(*r2) != borne) __builtin_trap();
    }
  }
  (void)vrix::stockage::quarantaines_echues(texte, 1'000'000);
  (void)vrix::stockage::liberes_du_texte(texte, [](const std::filesystem::path&) { return true; });
  std::string_view reste = texte;
  while (!reste.empty()) {
    const auto saut = reste.find('\n');
    const std::string_view ligne = reste.substr(0, saut);
    reste = saut == std::string_view::npos ? std::string_view{} : reste.substr(saut + 1);
    for (std::int64_t decalage : {std::int64_t{0}, std::int64_t{-50400}, std::int64_t{50400}}) {
      auto d = vrix::miroir::document_charge(ligne, decalage);
      // The path is a piece of the line.
      if (d && ligne.find(d->first.native()) == std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
