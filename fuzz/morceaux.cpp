// The site's answers to the queue's parted upload: any bytes as "recus" and
// "urls" answers, with any part size and file size. What is read keeps to
// the file: a part never begins before it or ends past it.
// Input: lines "part size", "file size"; the rest is the answer's JSON.
#include <charconv>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "envois/morceaux.hpp"
#include "fuzz/pilote/lignes.hpp"

using vrix::fuzz::ligne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  namespace envois = vrix::envois;
  std::string_view reste(reinterpret_cast<const char*>(donnees), taille);
  const auto t_morceau = ligne(reste);
  const auto t_fichier = ligne(reste);
  std::uint64_t morceau = 0, fichier = 0;
  std::from_chars(t_morceau.data(), t_morceau.data() + t_morceau.size(), morceau);
  std::from_chars(t_fichier.data(), t_fichier.data() + t_fichier.size(), fichier);
  const auto reponse = nlohmann::json::parse(reste, nullptr, false);
  if (reponse.is_discarded()) return 0;

  for (const auto& [numero, octets] : envois::lire_recus(reponse)) {
    if (auto p = envois::plage_du_morceau(numero, morceau, fichier)) {
      if (p->longueur == 0 || p->depuis >= fichier || p->longueur > fichier - p->depuis || p->longueur > morceau)
        __builtin_trap();
    }
  }
  if (reponse.is_object() && reponse.contains("urls") && reponse["urls"].is_array()) {
    for (const auto& e : reponse["urls"]) {
      if (!e.is_object() || !e.contains("numero") || !e["numero"].is_number_unsigned()) continue;
      if (auto p = envois::plage_du_morceau(e["numero"].get<std::uint64_t>(), morceau, fichier)) {
        if (p->longueur == 0 || p->longueur > fichier - p->depuis) __builtin_trap();
      }
    }
  }
  return 0;
}
