/*
 * Turns the storage settings between JSON and a record. Reading goes from file to strict parse,
 * decoding and limits, and any failure on the way ends in the defaults; writing serialises the
 * record and replaces the file.
 */
#include "miroir/reglages_stockage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/fichiers.hpp"
#include "service/json_strict.hpp"
#include "service/ouvertures.hpp"

namespace vrix::stockage {

namespace {

// The order is shared by the array form and by poser, which picks the field by index: 0 is the
// boolean, 1 to 3 the numbers. Reordering it changes what a stored array means.
constexpr std::array<std::string_view, 4> CHAMPS = {"actif", "delai_jours", "limite_go", "derniers"};

Erreur refus(std::string_view pourquoi) { return Erreur(fmt::format("struct Reglages attendu : {}", pourquoi)); }

// Compared at 64 bits before narrowing: 4294967296 would otherwise become 0. Negative and
// fractional numbers fail the type test.
bool entier_32(const nlohmann::json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

// Field `i` of the record from `v`; false when `v` has the wrong type.
bool poser(Reglages& r, std::size_t i, const nlohmann::json& v) {
  if (i == 0) {
    if (!v.is_boolean()) return false;
    r.actif = v.get<bool>();
    return true;
  }
  if (!entier_32(v)) return false;
  const auto n = v.get<std::uint32_t>();
  (i == 1 ? r.delai_jours : i == 2 ? r.limite_go : r.derniers) = n;
  return true;
}

std::string attendu(std::size_t i) {
  return i == 0 ? fmt::format("{} n'est pas un booléen", CHAMPS[i])
                : fmt::format("{} n'est pas un entier de 0 à 4294967295", CHAMPS[i]);
}

}  // namespace

// The first bad value discards the whole record, including fields already set.
Resultat<Reglages> decoder_reglages(const nlohmann::json& valeur) {
  Reglages r;
  if (valeur.is_object()) {
    for (std::size_t i = 0; i < CHAMPS.size(); ++i) {
      auto it = valeur.find(CHAMPS[i]);
      if (it != valeur.end() && !poser(r, i, *it)) return refus(attendu(i));
    }
    return r;
  }
  if (!valeur.is_array()) return refus("ni objet ni tableau");
  if (valeur.size() > CHAMPS.size()) return refus("quatre valeurs au plus");
  for (std::size_t i = 0; i < valeur.size(); ++i) {
    if (!poser(r, i, valeur[i])) return refus(attendu(i));
  }
  return r;
}

Reglages borner(Reglages r) {
  r.delai_jours = std::clamp<std::uint32_t>(r.delai_jours, 1, 365);
  r.limite_go = std::min<std::uint32_t>(r.limite_go, 100000);
  r.derniers = std::min<std::uint32_t>(r.derniers, 50);
  return r;
}

std::string forme_debug(const Reglages& r) {
  return fmt::format("Reglages {{ actif: {}, delai_jours: {}, limite_go: {}, derniers: {} }}", r.actif, r.delai_jours,
                     r.limite_go, r.derniers);
}

// Ordered, because the plain json type would sort the keys alphabetically.
nlohmann::ordered_json en_json(const Reglages& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["actif"] = r.actif;
  j["delai_jours"] = r.delai_jours;
  j["limite_go"] = r.limite_go;
  j["derniers"] = r.derniers;
  return j;
}

Reglages lire_reglages(Appli& app) {
  auto chemin = ouvrir::fichier_de_donnees(app, NOM_REGLAGES);
  if (!chemin) return {};
  auto texte = fichiers::lire_tout(*chemin);
  if (!texte) return {};
  // A repeated member makes the whole file unreadable, not its last copy the winner.
  auto j = commun::lire_json_strict(*texte);
  if (!j) return {};
  // A well-typed value out of range is only clamped, 366 to 365, whereas a wrong type loses the
  // whole file.
  return borner(decoder_reglages(*j).value_or(Reglages{}));
}

// Writes the record as given; the limits are applied on reading.
std::expected<void, std::error_code> enregistrer_reglages(const std::filesystem::path& chemin, const Reglages& r) {
  return fichiers::ecrire_atomique(chemin, en_json(r).dump(2));
}

}  // namespace vrix::stockage
