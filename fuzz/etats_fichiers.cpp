// The site's file and folder rows come from the network: any JSON, any
// shape. Each row gives a file or nothing, never a crash, and a comparison
// over what was read gives one line per local file and per unclaimed site file.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "activites/arbre.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto valeur = nlohmann::json::parse(texte, nullptr, false);
  if (valeur.is_discarded() || !valeur.is_object()) return 0;
  const auto lignes = [&](const char* cle) {
    rest::Lignes r;
    if (const auto it = valeur.find(cle); it != valeur.end() && it->is_array()) r.assign(it->begin(), it->end());
    return r;
  };
  const auto dossiers = activite::lire_dossiers_site(lignes("dossiers"));
  std::vector<activite::FichierSite> site;
  for (const auto& l : lignes("fichiers")) {
    auto f = activite::lire_fichier_site(l, dossiers);
    if (!f) continue;
    if (f->nom.empty() && !(l.contains("name") && l["name"].is_string())) __builtin_trap();
    if (f->empreinte && f->empreinte->empty()) __builtin_trap();
    site.push_back(std::move(*f));
  }
  std::vector<activite::FichierLocal> locaux;
  for (const auto& s : site) {
    locaux.push_back({.chemin = "/p/" + s.nom, .nom = s.nom, .sous_dossier = s.sous_dossier, .taille = s.taille + 1});
  }
  const auto c = activite::comparer(
      "P", locaux, site, {}, [](const activite::FichierLocal&) { return std::optional<std::string>(); },
      [](const std::string&) { return false; });
  if (c.lignes.size() < locaux.size() || c.lignes.size() > locaux.size() + site.size()) __builtin_trap();
  return 0;
}
