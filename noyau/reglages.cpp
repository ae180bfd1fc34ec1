/*
 * Fills the settings from the build's constants, then, where VRIX_TEST_SETTINGS is defined, lets
 * environment variables replace some of them one by one. The host list has its own parser, which
 * skips bad entries instead of failing.
 */
#include "noyau/reglages.hpp"

#include <cstdlib>

#include "reglages_construction.hpp"

namespace vrix {

Reglages Reglages::de_construction() {
  Reglages r;
  r.site = construction::site;
  r.domaine_supabase = construction::domaine_supabase;
  r.reference = construction::reference;
  r.organisation = construction::organisation;
  r.organisation_studio = construction::organisation_studio;
  r.cle_maj = construction::cle_publique_maj;
  return r;
}

std::vector<Reglages::Hote> Reglages::lire_hotes(std::string_view texte) {
  std::vector<Hote> hotes;
  while (!texte.empty()) {
    auto virgule = texte.find(',');
    std::string_view entree = texte.substr(0, virgule);
    // Without a comma the entry is the whole rest, and the emptied text ends the loop.
    texte = virgule == std::string_view::npos ? std::string_view{} : texte.substr(virgule + 1);
    auto egal = entree.find('=');
    // Both sides are needed: "=x" and "x=" are dropped. The first '=' splits, so later ones stay
    // in the target.
    if (egal == std::string_view::npos || egal == 0 || egal + 1 == entree.size()) continue;
    std::string_view demande = entree.substr(0, egal);
    bool websocket = demande.starts_with("wss://");
    if (websocket) demande.remove_prefix(6);
    if (demande.empty()) continue;
    hotes.push_back({std::string(demande), std::string(entree.substr(egal + 1)), websocket});
  }
  return hotes;
}

Reglages Reglages::lire() {
  Reglages r = de_construction();
#ifdef VRIX_TEST_SETTINGS
  // An empty variable counts as unset, so it cannot blank a build value.
  auto variable = [](const char* nom) -> const char* {
    const char* v = std::getenv(nom);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
  };
  if (const char* v = variable("VRIX_TEST_SITE")) r.site = v;
  if (const char* v = variable("VRIX_TEST_DOMAINE")) r.domaine_supabase = v;
  if (const char* v = variable("VRIX_TEST_REFERENCE")) r.reference = v;
  if (const char* v = variable("VRIX_TEST_AC")) r.ac_essai = std::filesystem::path(v);
  if (const char* v = variable("VRIX_TEST_HOTES")) r.hotes = lire_hotes(v);
  if (const char* v = variable("VRIX_TEST_CLE_MAJ")) r.cle_maj = v;
  if (const char* v = variable("VRIX_TEST_ORG_STUDIO")) r.organisation_studio = v;
#endif
  return r;
}

}  // namespace vrix
