#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/majeur.hpp"
#include "base/asio.hpp"
#include "noyau/mise_a_jour.hpp"
#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}
namespace vrix::plateforme {
class Menu;
struct EvenementFenetre;
}

namespace vrix::maj {

// The version of the last update a check reported; empty at start.
struct Maj {
  std::optional<std::string> version;
};

// The interactive install's progress line, which the menu-bar status shows.
class LigneEtat {
 public:
  std::optional<std::string> lire() const {
    std::lock_guard l(verrou_);
    return texte_;
  }
  void poser(std::optional<std::string> texte) {
    std::lock_guard l(verrou_);
    texte_ = std::move(texte);
  }

 private:
  mutable std::mutex verrou_;
  std::optional<std::string> texte_;
};
inline LigneEtat LIGNE_ETAT;

inline constexpr std::string_view EVENEMENT_MAJ = "vrix-bureau-maj";
inline constexpr std::string_view EVENEMENT_PRETE = "maj-prete";
inline constexpr std::string_view FICHIER_ECARTEE = "version-ecartee";
inline constexpr std::string_view PRECEDENTE = "Vrix-precedente.app";
inline constexpr std::string_view TEXTE_MENU = "Rechercher les mises à jour…";
inline constexpr std::string_view TEXTE_MENU_EN_COURS = "Recherche en cours…";

// True while a check runs, with its download or its accepted install.
inline std::atomic<bool> VERIFICATION_EN_COURS{false};

// When the last automatic check started (wall time of the app's clock).
struct DerniereVerification {
  std::mutex verrou;
  std::optional<plateforme::Horloge::date_t> date;
};
inline DerniereVerification DERNIERE_VERIFICATION;

// One look of the background task (launch row 1): checks when 900 s have
// passed since the last automatic check, or the clock went back.
asio::awaitable<void> tache_fond(Appli& app);
// Runs an automatic check to its end.
asio::awaitable<void> verifier_une_fois(Appli& app);
// The menu's check, its items showing it runs meanwhile.
asio::awaitable<void> verifier_au_menu(Appli& app);
// What the "maj-chercher" items call: starts `verifier_au_menu` without waiting.
void chercher_depuis_le_menu(Appli& app);
// The check; `manuel` only for the menu.
asio::awaitable<void> verifier(Appli& app, bool manuel);
// An information dialog on a blocking thread; its outcome is ignored.
asio::awaitable<void> informer(Appli& app, std::string titre, std::string texte);
// The version the watchdog set aside, trimmed; none when none is.
std::optional<std::string> version_ecartee(Appli& app);

bool envois_en_cours(Appli& app);
asio::awaitable<void> attendre_calme(Appli& app);
// Installs what the slot holds and relaunches; returns when there was
// nothing to install or the install failed.
void installer_et_relancer(Appli& app, std::string_view raison);
asio::awaitable<void> installer_au_clic(Appli& app);
// The quiet-moment thread's body, and how many such threads run now.
void moment_calme(Appli& app);
inline std::atomic<int> MOMENTS_CALMES{0};
void garder_precedente(Appli& app);
void surveiller_relance(Appli& app, const std::string& version);
void noter_installee(Appli& app, const std::string& version, std::string_view raison);
std::string message_echec(Appli& app, const std::string& texte);

// The routes "maj" and "maj/installer" of the page bridge.
void installer_routes(Appli& app);

// Starts the watchdog (`/bin/sh` and its arguments); tests replace it.
extern std::function<void(const std::vector<std::string>& arguments)> demarrer_surveillance;

}  // namespace vrix::maj

namespace vrix::main {

// The "maj-chercher" items, tray's and menubar's, whose text and state the
// update check manages; registered on first use.
struct EntreeMaj {
  std::shared_ptr<plateforme::Menu> menu;
  std::string id;
};
struct EntreesMaj {
  std::vector<EntreeMaj> entrees;
};

// Keeps one more item in `EntreesMaj`, registering the state the first time.
void ajouter_entree_maj(Appli& app, std::shared_ptr<plateforme::Menu> menu, std::string id);
// Text and state of every such item, in list order; failures are ignored.
void poser_entrees_maj(Appli& app, std::string_view texte, bool actif);

// The main window's focus handler: records the state and, on a gain, starts
// an automatic check when 300 s have passed since the last one.
void sur_focus(Appli& app, const plateforme::EvenementFenetre& evenement);

}  // namespace vrix::main
