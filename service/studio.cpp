/*
 * Turns the settings file into a `Config` and back. lire_config finds the path, reads the bytes
 * and passes them to analyser_config, which gives a full record or none: a known key of the wrong
 * type voids the whole file, while unknown keys are ignored and lost at the next write.
 * texte_config goes the other way in a form analyser_config accepts, so a record can be read,
 * changed and written with its other fields kept.
 */
#include "service/studio.hpp"

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "service/json_strict.hpp"

namespace vrix::studio {

namespace {

using nlohmann::json;

// A counter is a non-negative integer: no sign, no fraction, no null.
bool compteur(const json& objet, std::string_view cle, std::uint64_t& sortie) {
  auto it = objet.find(cle);
  if (it == objet.end()) return true;
  // The JSON library types -1 as signed, and both 1.0 and anything past 18446744073709551615 as
  // floating point, so this one test refuses all three.
  if (!it->is_number_unsigned()) return false;
  sortie = it->get<std::uint64_t>();
  return true;
}

bool booleen(const json& objet, std::string_view cle, bool& sortie) {
  auto it = objet.find(cle);
  if (it == objet.end()) return true;
  if (!it->is_boolean()) return false;
  sortie = it->get<bool>();
  return true;
}

}  // namespace

std::optional<std::filesystem::path> chemin_config(Appli& app) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return std::nullopt;
  return *dossier / NOM_CONFIG;
}

std::optional<Config> analyser_config(std::string_view octets) {
  auto lu = commun::lire_json_strict(octets);
  if (!lu || !lu->is_object()) return std::nullopt;
  const json& o = *lu;
  Config c;
  auto racine = o.find("racine");
  auto actif = o.find("actif");
  // The only two required keys; any other may be missing and then keeps its default.
  if (racine == o.end() || !racine->is_string() || actif == o.end() || !actif->is_boolean()) return std::nullopt;
  c.racine = racine->get<std::string>();
  c.actif = actif->get<bool>();
  if (o.contains("seulement")) {
    auto seulement = commun::textes_du_membre(o, "seulement");
    if (!seulement) return std::nullopt;
    c.seulement = std::move(*seulement);
  }
  if (!compteur(o, "octets_montes", c.octets_montes) || !compteur(o, "fichiers_montes", c.fichiers_montes) ||
      !compteur(o, "projets_crees", c.projets_crees) || !compteur(o, "erreurs", c.erreurs) ||
      !compteur(o, "lots", c.lots) || !booleen(o, "sans_attendre", c.sans_attendre)) {
    return std::nullopt;
  }
  // Null is allowed here, unlike for the counters, because texte_config writes null when `depuis`
  // has no value.
  if (auto depuis = o.find("depuis"); depuis != o.end() && !depuis->is_null()) {
    if (!depuis->is_number_unsigned()) return std::nullopt;
    c.depuis = depuis->get<std::uint64_t>();
  }
  return c;
}

std::string texte_config(const Config& c) {
  // The ordered variant keeps insertion order, so these assignments fix the order of the keys in
  // the file. Invalid UTF-8 in a text is replaced at the dump instead of making it throw.
  nlohmann::ordered_json o;
  o["racine"] = c.racine;
  o["actif"] = c.actif;
  o["seulement"] = c.seulement;
  o["octets_montes"] = c.octets_montes;
  o["fichiers_montes"] = c.fichiers_montes;
  o["projets_crees"] = c.projets_crees;
  o["erreurs"] = c.erreurs;
  o["lots"] = c.lots;
  o["depuis"] = c.depuis ? nlohmann::ordered_json(*c.depuis) : nlohmann::ordered_json();
  o["sans_attendre"] = c.sans_attendre;
  // Without `ensure_ascii` only quotes, backslashes and control characters are escaped.
  return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void ecrire_config(Appli& app, const Config& config) {
  auto chemin = chemin_config(app);
  if (!chemin) return;
  (void)fichiers::ecrire_atomique(*chemin, texte_config(config));
}

std::optional<Config> lire_config(Appli& app) {
  auto chemin = chemin_config(app);
  if (!chemin) return std::nullopt;
  auto octets = fichiers::lire_tout(*chemin);
  if (!octets) return std::nullopt;
  return analyser_config(*octets);
}

}  // namespace vrix::studio
