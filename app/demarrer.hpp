#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/configuration/contexte.hpp"
#include "base/asio.hpp"
#include "base/unique.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/dossiers.hpp"
#include "pont/pont.hpp"

namespace vrix::main {

namespace fs = std::filesystem;

inline constexpr std::string_view ANCIEN_IDENTIFIANT = "app.vrix.desktop";
inline constexpr std::string_view SCHEMA_PONT = pont::SCHEMA;

// The lines of the former identifier's take-over, for the setup hook's journal line.
inline Unique<std::vector<std::string>> DONNEES_REPRISES;

// The former identifier's places, in order: the text of the line names the
// place as the row does; `lieu` is where it lies on this system.
struct EmplacementRepris {
  std::string_view dossier;
  std::string_view suffixe;
  plateforme::Lieu lieu;
};
inline constexpr std::array<EmplacementRepris, 5> EMPLACEMENTS_REPRIS = {{
    {"Application Support", "", plateforme::Lieu::DonneesAppli},
    {"WebKit", "", plateforme::Lieu::DonneesWeb},
    {"HTTPStorages", "", plateforme::Lieu::CacheReseauWeb},
    {"HTTPStorages", ".binarycookies", plateforme::Lieu::CookiesWeb},
    {"Caches", "", plateforme::Lieu::Caches},
}};

using Renommer = std::function<std::error_code(const fs::path& ancien, const fs::path& nouveau)>;
std::error_code renommer_systeme(const fs::path& ancien, const fs::path& nouveau);

// Moves each place of the former identifier to the current one's when only
// the old one exists (a rename, never a copy); one line per place tried.
std::vector<std::string> reprendre_donnees(const fs::path& maison, const Renommer& renommer = renommer_systeme);

// The bridge's answer to one request of the scheme.
using Pont = std::function<asio::awaitable<plateforme::ReponseSchema>(Appli&, plateforme::RequeteSchema)>;

// What start-up takes from outside; tests replace parts of it.
struct Lancement {
  std::vector<std::string> arguments;  // the command line after the program
  std::string dossier_travail;
  Appli::Options options;
  // The desktop layer; the real one when empty.
  std::function<Resultat<std::unique_ptr<plateforme::Bureau>>()> bureau;
  // The start-up context's builder; main::contexte_genere when empty.
  configuration::Constructeur contexte;
  // The bridge; pont::repondre when empty.
  Pont pont;
  // Commands of the local pages; main::repartir_commande when empty. False:
  // not a command, answered as not available.
  std::function<bool(Appli&, plateforme::Appel, plateforme::RepondreAppel)> commandes;
  // Run on the main thread once the application is built, before the loop.
  std::function<void(Appli&)> avant_boucle;
  // The application is destroyed after the loop (tests); the process keeps it otherwise.
  bool detruire_appli = false;
};

// What the process was launched with, kept for the setup hook.
struct ArgumentsLancement {
  std::vector<std::string> arguments;
  std::string dossier_travail;
};

// The process entry: returns the exit code when the run loop ends.
int demarrer();
int demarrer(Lancement lancement);

// The ordered plug-in slots, the bridge's scheme between the first and the second.
void enregistrer_greffons(Appli& app, const Lancement& lancement, bool& seconde_instance);
// The seven shared states, in order.
void enregistrer_etats(Appli& app);

void sur_evenement_app(Appli& app, plateforme::EvenementApp& evenement);
void instance_unique(Appli& app, const std::vector<std::string>& arguments, const std::string& dossier);
void recevoir_pont(Appli& app, plateforme::RequeteSchema requete, plateforme::Repondeur repondeur,
                   const Pont& pont);
asio::awaitable<void> servir_pont(Appli& app, plateforme::RequeteSchema requete, plateforme::Repondeur repondeur,
                                  Pont pont);
void ouvrir_urls(Appli& app, std::vector<fs::path> chemins);

}  // namespace vrix::main
