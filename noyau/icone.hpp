#pragma once

// The tray's pause item as the layers below `app/` may reach it: the bridge's
// pause and resume routes change its text as the tray's own handler does.
#include <functional>
#include <utility>

#include "noyau/appli.hpp"

namespace vrix::main {

// The pause text updater, kept once for the application by the setup hook.
struct TexteSuspendre {
  std::function<void(bool suspendu)> maj;
};

// Keeps the updater unless one is kept already.
inline void poser_texte_suspendre(Appli& app, std::function<void(bool)> maj) {
  app.etat_ou_nouveau<TexteSuspendre>().avec([&](TexteSuspendre& t) {
    if (!t.maj) t.maj = std::move(maj);
  });
}

// The item then offers the opposite of `suspendu`; nothing before the tray exists.
inline void texte_suspendre(Appli& app, bool suspendu) {
  auto maj = app.etat_ou_nouveau<TexteSuspendre>().copie().maj;
  if (maj) maj(suspendu);
}

}  // namespace vrix::main
