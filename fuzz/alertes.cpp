// What the realtime channel receives and the catch-up's rows come from the
// network: any bytes. An end always names its cause; a notification always
// has its id and title; the saved form reads back the same.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pont/alertes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace vrix::alertes;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  const auto m = lire_message(texte);
  if (m.genre == Message::Genre::Fin && !m.fin.ends_with(texte)) __builtin_trap();
  if ((m.genre == Message::Genre::Notification) != m.alerte.has_value()) __builtin_trap();

  const auto valeur = nlohmann::json::parse(texte, nullptr, false);
  if (!valeur.is_discarded()) {
    const auto lignes = valeur.is_array() ? valeur : nlohmann::json::array({valeur});
    for (const auto& l : lignes) {
      if (auto a = lire_notifications(l); a && (!l.is_object() || !l.at("id").is_string())) __builtin_trap();
    }
  }
  if (auto d = lire_sur_disque(texte)) {
    auto relu = lire_sur_disque(ecrire_sur_disque(*d));
    if (!relu || relu->annonces != d->annonces || relu->dernier_vu != d->dernier_vu ||
        relu->question_posee != d->question_posee) {
      __builtin_trap();
    }
  }
  return 0;
}
