// The local pages' arguments and the state files read at launch come from
// outside. Input: a command's name on the first line, then the text.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "app/commandes.hpp"
#include "fuzz/pilote/lignes.hpp"
#include "import/veille.hpp"
#include "miroir/reglages_stockage.hpp"
#include "pont/alertes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  std::string_view reste(reinterpret_cast<const char*>(donnees), taille);
  const std::string_view nom = vrix::fuzz::ligne(reste);
  const auto& table = vrix::main::commandes();
  auto it = std::ranges::find(table, nom, &vrix::main::Commande::nom);
  // An unknown name still picks a row, so every row's arguments are tried.
  const auto& commande = it != table.end() ? *it : table[nom.size() % table.size()];
  if (auto a = vrix::main::decoder_arguments(commande, reste)) {
    using vrix::main::Type;
    // Whatever decoded reads back with the accessor of its type.
    for (const auto& arg : commande.arguments) {
      switch (arg.type) {
        case Type::Texte:
          (void)a->texte(arg.cle);
          break;
        case Type::TexteOpt:
          (void)a->texte_facultatif(arg.cle);
          break;
        case Type::Booleen:
          (void)a->booleen(arg.cle);
          break;
        case Type::BooleenOpt:
          (void)a->booleen_facultatif(arg.cle);
          break;
        case Type::Entier:
          (void)a->entier(arg.cle);
          break;
        case Type::Objet:
          if (!vrix::stockage::decoder_reglages(a->objet(arg.cle))) __builtin_trap();
          break;
      }
    }
  }
  (void)vrix::alertes::lire_sur_disque(reste);
  (void)vrix::veille::lire_sur_disque(reste);
  return 0;
}
