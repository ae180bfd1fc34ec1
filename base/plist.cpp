#include "base/plist.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/texte.hpp"

namespace vrix::plist {

namespace {

struct LibererNoeud {
  void operator()(plist_t n) const { plist_free(n); }
};
using Noeud = std::unique_ptr<std::remove_pointer_t<plist_t>, LibererNoeud>;

constexpr std::string_view MAGIE = "bplist00";

}  // namespace

std::optional<std::vector<std::string>> lire_textes(std::string_view octets) {
  // libplist takes any "bplist" version; only the standard one is ours.
  if (!octets.starts_with(MAGIE) || octets.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t brut = nullptr;
  plist_from_bin(octets.data(), static_cast<std::uint32_t>(octets.size()), &brut);
  const Noeud racine(brut);
  if (!racine || plist_get_node_type(racine.get()) != PLIST_ARRAY) return std::nullopt;
  const std::uint32_t n = plist_array_get_size(racine.get());
  std::vector<std::string> textes;
  textes.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t element = plist_array_get_item(racine.get(), i);
    if (element == nullptr || plist_get_node_type(element) != PLIST_STRING) return std::nullopt;
    // Not plist_get_string_val: it aborts the process on a string holding a NUL.
    std::uint64_t longueur = 0;
    const char* valeur = plist_get_string_ptr(element, &longueur);
    if (valeur == nullptr) return std::nullopt;
    std::string texte(valeur, longueur);
    // A NUL, which no writer of ours can give back; an ASCII-typed string
    // with high bytes, or a lone UTF-16 surrogate: nothing to rewrite as is.
    if (texte.find('\0') != std::string::npos || !texte::utf8_valide(texte)) return std::nullopt;
    textes.push_back(std::move(texte));
  }
  return textes;
}

Resultat<std::string> ecrire_textes(const std::vector<std::string>& textes) {
  const Noeud tableau(plist_new_array());
  if (!tableau) return Erreur("liste de propriétés impossible à créer");
  for (const auto& t : textes) {
    if (t.find('\0') != std::string::npos || !texte::utf8_valide(t)) {
      return Erreur("texte impossible à écrire dans une liste de propriétés");
    }
    plist_array_append_item(tableau.get(), plist_new_string(t.c_str()));
  }
  char* octets = nullptr;
  std::uint32_t taille = 0;
  plist_to_bin(tableau.get(), &octets, &taille);
  if (octets == nullptr) return Erreur("liste de propriétés impossible à encoder");
  std::string resultat(octets, taille);
  plist_to_bin_free(octets);
  return resultat;
}

}  // namespace vrix::plist
