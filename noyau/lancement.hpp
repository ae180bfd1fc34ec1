#pragma once

// What every layer may know of the main window and of the launch, set by the
// start-up in `app/`.
#include <atomic>
#include <string>
#include <string_view>

#include "base/resultat.hpp"
#include "base/unique.hpp"
#include "plateforme/horloge.hpp"

namespace vrix::main {

inline constexpr std::string_view LIBELLE_PRINCIPALE = "principale";
inline constexpr std::string_view REFUS_PAGE_DU_SITE = "Cette action n'est pas offerte à la page du site.";

// Refuses the main window, and it alone (its label byte for byte): it shows
// the site's page, which must not reach the commands that act for the user.
inline Resultat<void> refuser_page_du_site(std::string_view fenetre) {
  if (fenetre == LIBELLE_PRINCIPALE) return std::unexpected(std::string(REFUS_PAGE_DU_SITE));
  return {};
}
// The launch instant, on the application's clock.
inline Unique<plateforme::Horloge::instant_t> LANCEMENT;
// The main window's last reported focus; the upload gate reads it.
inline std::atomic<bool> FOCUS_PRINCIPALE{false};

}  // namespace vrix::main
