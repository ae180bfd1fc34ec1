#pragma once

// The menu-bar status: every 5 s, what the application is doing, in the tray
// menu's first line, the icon's title and the counter beside it; the upload
// rate; the low-space banner.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/horloge.hpp"

namespace vrix {
class Appli;
}
namespace vrix::plateforme {
class Menu;
}

namespace vrix::barre {

// The status display: synchronisation text, menu line, counter beside the icon.
using Affichage =
    std::function<void(const std::string& synchro, const std::string& ligne, const std::optional<std::string>& compteur)>;

inline constexpr std::uint64_t SEUIL_PLACE_BASSE = 15'000'000'000;

// What one tick reads.
struct EtatVu {
  std::optional<std::string> arrete{};
  std::uint64_t fichiers_total = 0;
  std::uint64_t fichiers_faits = 0;
  bool actif = false;
};
struct StudioVu {
  bool actif = false;
  std::uint64_t octets_montes = 0;
};
struct TacheVue {
  std::string etat{};
  std::uint64_t taille = 0;
  std::uint64_t envoye = 0;
};
struct Entrees {
  std::uint64_t place_libre = 0;
  bool suspendu = false;
  std::vector<EtatVu> etats{};
  std::optional<StudioVu> studio{};
  std::vector<TacheVue> taches{};
  std::optional<std::string> ligne_maj{};
};

// What a tick keeps for the next one.
struct Memoire {
  // The texts last handed to the display; none before the first.
  std::optional<std::string> synchro{};
  std::optional<std::string> ligne{};
  std::optional<std::string> compteur{};
  bool affiche = false;
  std::optional<plateforme::Horloge::instant_t> dernier_bandeau{};
  double debit = 0;
  std::optional<std::uint64_t> restant_precedent{};
};

struct Bandeau {
  std::string titre;
  std::string corps;
  std::string ligne_journal;
};

// What a tick decided.
struct Tic {
  std::string synchro;
  std::string ligne;
  std::optional<std::string> compteur;
  bool afficher = false;  // some text changed
  std::optional<Bandeau> bandeau;
  std::uint64_t debit = 0;
};

// One tick over its inputs and what the previous ones kept; `maintenant` on
// the monotonic clock.
Tic calculer(const Entrees& entrees, Memoire& memoire, plateforme::Horloge::instant_t maintenant);

// The rate as a whole count: negative or not a number gives 0, too large the largest.
std::uint64_t en_entier(double debit);

// Reads the inputs of a tick; tests give their own.
using Lecteur = std::function<Entrees(Appli&)>;
Entrees lire_entrees(Appli& app);

// Keeps the display unless one is already kept (one per application: the
// process has one, tests several).
void brancher(Appli& app, Affichage affichage);
// Starts the 5-second status task on the application's runtime.
void lancer(Appli& app);
// One tick of the task: reads, decides, posts the banner, publishes the rate, displays.
void tache(Appli& app, Memoire& memoire, const Lecteur& lire = lire_entrees);
// Shows the line in the tray menu's "etat-synchro" item, the counter and the
// title on the tray icon "vrix".
void afficher_etat(Appli& app, plateforme::Menu& menu, const std::string& synchro, const std::string& ligne,
                   const std::optional<std::string>& compteur);

// Bytes as the status writes them: "{} ko", "{} Mo" or "{} Go".
std::string taille_lisible(std::uint64_t octets);
// Gigabytes in tenths with a comma ("1,5"), halves rounded up.
std::string go_dixiemes(std::uint64_t octets);

}  // namespace vrix::barre

namespace vrix::main {

// "{} Go libérés, {} Go libres", both in tenths of gigabytes.
std::string texte_place(std::uint64_t liberes, std::uint64_t libres);

}  // namespace vrix::main
