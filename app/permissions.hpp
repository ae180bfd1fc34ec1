#pragma once

// What the system grants the application, told to the journal with the
// signing identity the grants hang on: after an update, the lines show
// whether a permission followed.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vrix {
class Appli;
}

namespace vrix::permissions {

// The version for which the full disk access request was last shown.
inline constexpr std::string_view MARQUEUR_DISQUE = "acces-disque-demande.txt";
inline constexpr std::string_view ADRESSE_REGLAGES =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
inline constexpr std::string_view TITRE_DEMANDE = "VRIX : un seul accès, pour toujours";
inline constexpr std::string_view TEXTE_DEMANDE =
    "Pour rendre et envoyer tes sessions sans jamais te demander l'accès dossier par dossier, coche VRIX (et ton "
    "logiciel de musique) dans « Accès complet au disque ». C'est à faire une seule fois.";
inline constexpr std::string_view BOUTON_REGLAGES = "Ouvrir les Réglages";
inline constexpr std::string_view BOUTON_PLUS_TARD = "Plus tard";

// 0 before the first check, then 1 + the last answer (1: refused, 2: granted);
// changed only by the accessibility check.
inline std::atomic<std::uint8_t> ACCESSIBILITE{0};

// One run of the full disk access check (launch row 16, 8 s after launch):
// the journal line, then, when access is refused, the request once per version.
void acces_disque(Appli& app);

// The accessibility check (launch row 15, every 60 s): a journal line on the
// first check and on each change. The code hash is read once, at the first run.
struct MemoireAccessibilite {
  std::optional<std::string> empreinte_code;
};
void accessibilite(Appli& app, MemoireAccessibilite& memoire);

}  // namespace vrix::permissions
