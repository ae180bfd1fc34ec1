/*
 * Records which folder each activity follows, in one map kept in activites.json, and removes such
 * a record again. Choosing and forgetting both read the whole map, change one entry and write the
 * whole map back while holding the same mutex. The journal line, the event and the mirror state
 * come after the lock is released and only once the write has succeeded. A refusal or a failed
 * write returns early, so it sends no event.
 */
#include "activites/dossiers_suivis.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "dossiers/etiquettes.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::activite {

namespace fs = std::filesystem;

namespace {

// Each read-change-write of activites.json at a time, so two windows
// choosing at once both keep their choice.
std::mutex& verrou_activites() {
  static std::mutex m;
  return m;
}

// The map is already on disk when this runs, so an exception from the event is swallowed: it must
// not turn a recorded choice into a failure or skip the steps that follow.
void annoncer(Appli& app) {
  try {
    app.bureau().emettre(std::string(EVENEMENT_ACTIVITES), "{}");
  } catch (...) {
  }
}

Resultat<void> verifier(const std::map<std::string, std::string>& activites, std::string_view org,
                        const fs::path& dossier) {
  constexpr std::string_view PAS_LA_RACINE =
      "Choisis le dossier des sons, pas le disque entier ni ton dossier personnel.";
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false instead of throwing,
  // and is refused like a missing folder.
  if (!fs::is_directory(dossier, ec)) return Erreur("Ce dossier n'existe pas, ou n'est pas un dossier.");
  if (commun::composantes(dossier).empty() || commun::meme_chemin(dossier, "/")) return Erreur(std::string(PAS_LA_RACINE));
  // When the home folder is not known, both the home rule and the iCloud rule are skipped.
  if (auto maison = commun::dossier_personnel()) {
    if (commun::meme_chemin(dossier, *maison)) return Erreur(std::string(PAS_LA_RACINE));
    for (const char* synchronise : {"Desktop", "Documents"}) {
      if (commun::commence_par(dossier, *maison / synchronise)) {
        return Erreur(
            "Le Radivo et Documents sont synchronisés par iCloud : choisis un dossier hors d'iCloud, par exemple dans "
            "« VRIX » de ton dossier personnel.");
      }
    }
  }
  for (const auto& [autre, suivi] : activites) {
    // The activity's own entry does not count against it, so it may choose the same folder again,
    // or move to a parent or child of it.
    if (autre == org) continue;
    if (commun::meme_chemin(suivi, dossier)) {
      return Erreur("Ce dossier est déjà suivi par une autre activité. Un dossier n'appartient qu'à une seule activité.");
    }
    // Both directions matter: with Son/A followed elsewhere, Son is refused as well as Son/A/x,
    // since either would put the same files under two activities.
    if (commun::commence_par(dossier, suivi) || commun::commence_par(suivi, dossier)) {
      return Erreur(fmt::format(
          "Ce dossier et « {} », déjà suivi par une autre activité, sont l'un dans l'autre. Choisis-en deux séparés.",
          suivi));
    }
  }
  return {};
}

}  // namespace

Resultat<void> ecrire_activites(Appli& app, const std::map<std::string, std::string>& activites) {
  const auto chemin = fichiers::chemin(app, FICHIER_ACTIVITES);
  if (!chemin) {
    const auto dossier = app.dossier_donnees();
    if (!dossier || fichiers::donnees_retirees.load()) return Erreur("Dossier des données introuvable.");
    // The folder is there to be had but cannot be made (a file in its place): the disk says why.
    std::error_code ec;
    fs::create_directories(*dossier, ec);
    // When the creation reports no error there is still no usable path, so not_a_directory stands
    // in as the reason.
    return Erreur(fichiers::message_disque(app, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
  }
  // The `replace` handler swaps invalid UTF-8 in a path for the replacement character; the default
  // handler would throw from dump.
  const std::string texte =
      nlohmann::json(activites).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto ecrit = fichiers::ecrire_atomique(*chemin, texte); !ecrit) {
    return Erreur(fichiers::message_disque(app, ecrit.error()));
  }
  return {};
}

Resultat<void> choisir_dossier(Appli& app, std::string_view org, const fs::path& dossier) {
  {
    std::lock_guard verrou(verrou_activites());
    auto activites = lire_activites(app);
    // The rules run on the map just read under the lock, so two activities choosing one folder at
    // the same moment cannot both pass.
    if (auto r = verifier(activites, org, dossier); !r) return r;
    activites[std::string(org)] = dossier.string();
    if (auto r = ecrire_activites(app, activites); !r) return r;
  }
  journal::ecrire(app, fmt::format("activité {} : dossier suivi « {} »", org, dossier.string()));
  annoncer(app);
  miroir::activer(app, org, dossier.string());
  return {};
}

Resultat<void> oublier(Appli& app, std::string_view org) {
  std::string dossier;
  {
    std::lock_guard verrou(verrou_activites());
    auto activites = lire_activites(app);
    auto it = activites.find(std::string(org));
    // An activity without a folder is a success that writes nothing and sends no event.
    if (it == activites.end()) return {};
    // The path is moved out before the erase because the registry and the journal line need it
    // afterwards.
    dossier = std::move(it->second);
    activites.erase(it);
    if (auto r = ecrire_activites(app, activites); !r) return r;
  }
  (void)miroir::modifier_etat(app, org, [](miroir::Etat& e) { e.actif = false; });
  std::vector<std::string> oublies;
  if (app.dossier_donnees()) oublies = registre::oublier(app, dossier);
  // The application's own tags go; the user's stay.
  for (const auto& chemin : oublies) {
    // No tag given means the application's tag is removed. A failure is journaled and the loop
    // goes on, as the activity is already forgotten.
    if (auto r = etiquettes::poser(app, fs::path(chemin), std::nullopt); !r) journal::ecrire(app, r.error());
  }
  journal::ecrire(app, fmt::format("activité {} : dossier « {} » plus suivi, rien n'est supprimé", org, dossier));
  annoncer(app);
  return {};
}

}  // namespace vrix::activite
