// dossier.json: written pretty-printed, read strictly (a repeated key or
// anything after the document makes the file unreadable).
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "service/json_strict.hpp"
#include "service/registre.hpp"

namespace vrix::registre {

namespace {

using json = nlohmann::json;

// Positions in this array are a contract: `fiche_de` reads the values by index, `serialiser`
// passes the same indexes to `champ`, and a record in array form has nothing but its order to go
// by. Moving a name means changing both functions, and array-form files already on disk would no
// longer read.
constexpr std::array<std::string_view, 7> CHAMPS = {"fichier", "projet", "version", "empreinte", "taille", "modifie", "origine"};
constexpr std::array<std::string_view, 2> CARTES = {"projets", "fichiers"};

void ajouter_texte(std::string& sortie, std::string_view t) {
  sortie += json(t).dump(-1, ' ', false, json::error_handler_t::replace);
}

// `valeur` returns nothing: it appends to the same `sortie`, so it must leave no separator or
// newline after its value. The comma goes before each entry but the first, which leaves none after
// the last.
template <class F>
void ajouter_carte(std::string& sortie, std::string_view nom, const auto& carte, F&& valeur) {
  sortie += "  ";
  ajouter_texte(sortie, nom);
  sortie += ": ";
  if (carte.empty()) {
    sortie += "{}";
    return;
  }
  sortie += "{\n";
  bool premier = true;
  for (const auto& [cle, v] : carte) {
    if (!premier) sortie += ",\n";
    premier = false;
    sortie += "    ";
    ajouter_texte(sortie, cle);
    sortie += ": ";
    valeur(v);
  }
  sortie += "\n  }";
}

std::optional<std::string> texte_de(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}

// A negative or decimal number is not held as unsigned by the library, so it stops at the first
// test. The range test comes before the cast, which would otherwise wrap: 4294967296 read as a
// 32-bit version would become 0.
template <class T>
std::optional<T> entier_de(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// The seven values in the order of the file, from an object or an array.
std::optional<Fiche> fiche_de(json& v) {
  auto champs = commun::champs_du_record(v, CHAMPS);
  if (!champs) return std::nullopt;
  auto& valeurs = *champs;
  auto fichier = texte_de(*valeurs[0]);
  auto projet = texte_de(*valeurs[1]);
  auto version = entier_de<std::uint32_t>(*valeurs[2]);
  auto empreinte = texte_de(*valeurs[3]);
  auto taille = entier_de<std::uint64_t>(*valeurs[4]);
  auto modifie = entier_de<std::uint64_t>(*valeurs[5]);
  auto origine = texte_de(*valeurs[6]);
  // One missing or mistyped field loses the record, and through `remplir` and `analyser` the whole
  // registry: no half-read record gets in.
  if (!fichier || !projet || !version || !empreinte || !taille || !modifie || !origine) return std::nullopt;
  return Fiche{std::move(*fichier), std::move(*projet), *version, std::move(*empreinte), *taille, *modifie,
               std::move(*origine)};
}

// Members come sorted out of the reader: each one goes in at the end.
template <class V, class F>
bool remplir(std::map<std::string, V>& carte, json& objet, F&& valeur) {
  if (!objet.is_object()) return false;
  for (auto it = objet.begin(); it != objet.end(); ++it) {
    auto v = valeur(it.value());
    if (!v) return false;
    // The hint only saves the search for the place; a key out of order would still land where it
    // belongs, more slowly.
    carte.emplace_hint(carte.end(), it.key(), std::move(*v));
  }
  return true;
}

}  // namespace

std::string cle_du_chemin(const fs::path& chemin) { return cle_du_texte(chemin.native()); }

std::string cle_du_texte(std::string_view chemin) { return texte::remplacer_invalides(chemin); }

std::string serialiser(const Registre& registre) {
  std::string sortie = "{\n";
  ajouter_carte(sortie, "projets", registre.projets, [&](const std::string& projet) { ajouter_texte(sortie, projet); });
  sortie += ",\n";
  ajouter_carte(sortie, "fichiers", registre.fichiers, [&](const Fiche& f) {
    sortie += "{\n";
    // The names in `CHAMPS` are plain ASCII with nothing to escape, so they go between quotes
    // directly. `dernier` drops the comma after the seventh field.
    auto champ = [&](std::size_t i, auto&& ecrire_valeur, bool dernier = false) {
      sortie += "      \"";
      sortie += CHAMPS[i];
      sortie += "\": ";
      ecrire_valeur();
      sortie += dernier ? "\n" : ",\n";
    };
    champ(0, [&] { ajouter_texte(sortie, f.fichier); });
    champ(1, [&] { ajouter_texte(sortie, f.projet); });
    champ(2, [&] { sortie += std::to_string(f.version); });
    champ(3, [&] { ajouter_texte(sortie, f.empreinte); });
    champ(4, [&] { sortie += std::to_string(f.taille); });
    champ(5, [&] { sortie += std::to_string(f.modifie); });
    champ(6, [&] { ajouter_texte(sortie, f.origine); }, true);
    // No newline here: `ajouter_carte` adds either the comma for the next record or the end of the
    // map.
    sortie += "    }";
  });
  sortie += "\n}";
  return sortie;
}

std::optional<Registre> analyser(std::string_view texte) {
  auto document = commun::lire_json_strict(texte);
  if (!document) return std::nullopt;
  auto cartes = commun::champs_du_record(*document, CARTES);
  if (!cartes) return std::nullopt;
  auto [projets, fichiers] = *cartes;
  Registre r;
  // `r` may be partly filled when a map is refused, and it is dropped whole.
  if (!remplir(r.projets, *projets, texte_de) || !remplir(r.fichiers, *fichiers, fiche_de)) return std::nullopt;
  return r;
}

}  // namespace vrix::registre
