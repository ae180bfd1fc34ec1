#pragma once

// The double's session cookies in a window's store, as the site leaves them.
#include <string>
#include <utility>
#include <vector>

#include "plateforme/bureau.hpp"

namespace vrix::essai {

using PairesDeCookies = std::vector<std::pair<std::string, std::string>>;

// False at the first cookie the store refuses.
inline bool poser_cookies(plateforme::Fenetre& fenetre, const PairesDeCookies& cookies) {
  for (const auto& [nom, valeur] : cookies) {
    plateforme::Cookie c;
    c.nom = nom;
    c.valeur = valeur;
    c.domaine = "localhost";
    if (!fenetre.poser_cookie(c)) return false;
  }
  return true;
}

}  // namespace vrix::essai
