/*
 * Backs the panel's storage commands: storing settings, reading the storage view, running a pass
 * and keeping a project's files local. Each command returns a value or an error text, and hands
 * work that touches the disk at length to the blocking pool. Keeping a project goes through the
 * Finder location's list first, then the freed projects, then the project's local folder. A
 * refusal from the location is merely logged, whereas a missing folder or a marker that cannot be
 * written fails the command.
 */
#include "app/commandes_stockage.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/liberes.hpp"
#include "miroir/passe_stockage.hpp"
#include "miroir/reglages_stockage.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/processus.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"

namespace vrix::main {

namespace {

// Shared by the two refusal texts below, so both name the machine alike.
constexpr std::string_view CE_MAC = "ce Mac";

// The list as the extension reads it; anything but an array of texts is empty.
std::vector<std::string> lire_garder(const fs::path& fichier) {
  // A file that cannot be read becomes an empty text, and with exceptions turned off a bad parse
  // gives a discarded value, which is not an array either.
  const auto j = nlohmann::json::parse(fichiers::lire_tout(fichier).value_or(""), nullptr, false);
  if (!j.is_array()) return {};
  std::vector<std::string> liste;
  for (const auto& e : j) {
    // One foreign entry empties the whole list: ["p:p2",3] reads as [], and the next write then
    // drops "p:p2" as well.
    if (!e.is_string()) return {};
    liste.push_back(e.get<std::string>());
  }
  return liste;
}

// Replaced whole, never opened where it stands: a link planted under its
// name would have the file it points to emptied.
Resultat<void> poser_marque(Appli& app, const fs::path& dossier) {
  const fs::path marque = dossier / std::string(stockage::MARQUE_GARDER);
  if (auto ecrit = fichiers::ecrire_atomique(marque, ""); !ecrit) {
    return Erreur(fichiers::message_disque(app, ecrit.error()));
  }
  return {};
}

// Removing a marker that is not there succeeds, because fs::remove sets no error for a missing
// file. Giving back a folder that was never kept therefore works.
Resultat<void> retirer_marque(Appli& app, const fs::path& dossier) {
  std::error_code ec;
  fs::remove(dossier / std::string(stockage::MARQUE_GARDER), ec);
  if (ec) return Erreur(fichiers::message_disque(app, ec));
  return {};
}

// Every placeholder below the folder, links not followed, unreadable entries skipped.
void demander_les_coquilles(Appli& app, const fs::path& dossier) {
  std::vector<fs::path> pile{dossier};
  while (!pile.empty()) {
    // Moved out before the pop, and held by value because the pushes below may reallocate the
    // stack.
    const fs::path courant = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    // One error code serves both opening and stepping, so a folder that fails ends its own loop
    // while the rest of the stack is still walked.
    for (fs::directory_iterator it(courant, ec), fin; !ec && it != fin; it.increment(ec)) {
      std::error_code e;
      // The status is that of the link itself, so a link is neither a folder nor a regular file
      // here. That keeps the walk inside the tree and free of cycles.
      const auto s = it->symlink_status(e);
      if (e) continue;
      if (fs::is_directory(s)) {
        pile.push_back(it->path());
      } else if (fs::is_regular_file(s) && app.nuage().sans_donnees(it->path())) {
        (void)stockage::agir_icloud(app, "telecharger", it->path());
      }
    }
  }
}

}  // namespace

Resultat<std::string> garder_emplacement(const std::optional<fs::path>& racine_paquet, std::string_view projet,
                                         bool oui) {
  const auto conteneur = fichiers::conteneur_partage();
  if (!conteneur) return Erreur("pas de dossier personnel");
  const fs::path fichier = *conteneur / std::string(NOM_GARDER);
  auto liste = lire_garder(fichier);
  const std::string id = fmt::format("p:{}", projet);
  // Erasing before appending keeps the id unique: keeping p1 turns ["p:p1","p:p2","p:p1"] into
  // ["p:p2","p:p1"], and giving it back leaves ["p:p2"].
  std::erase(liste, id);
  if (oui) liste.push_back(id);
  std::error_code ec;
  fs::create_directories(*conteneur, ec);
  if (ec) return Erreur(ec.message());
  // The replace handler matters: by default dump throws on invalid UTF-8, which a project id could
  // bring in.
  const std::string contenu = nlohmann::json(liste).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto ecrit = fichiers::ecrire_atomique(fichier, contenu); !ecrit) return Erreur(ecrit.error().message());
  // The list is already on disk at this point, so a bundle without the tool returns an error but
  // the choice stays recorded.
  const auto outil =
      racine_paquet ? std::optional(*racine_paquet / "Contents/MacOS/vrix-fichiers-domaine") : std::nullopt;
  if (!outil || !fs::is_regular_file(*outil, ec)) return Erreur("pas d'emplacement VRIX");
  // Only what it prints counts, not how it ended.
  auto sortie = plateforme::executer(*outil, {"--signaler"}, plateforme::Flux::Sortie);
  if (!sortie) return Erreur(sortie.error());
  return std::string(texte::rogner(texte::remplacer_invalides(sortie->texte)));
}

// Copies the matching entries into a temporary registry, so that dossier_du_projet makes its usual
// choice without seeing folders that are gone.
std::optional<fs::path> dossier_a_garder(Appli& app, std::string_view projet) {
  registre::Registre presents;
  for (const auto& [dossier, lie] : registre::lire(app)->projets) {
    if (miroir::nom_egal_et_present(dossier, lie, projet)) presents.projets.emplace(dossier, lie);
  }
  return registre::dossier_du_projet(presents, projet);
}

Resultat<void> garder_dossier(Appli& app, const fs::path& dossier, bool oui) {
  if (oui) {
    // The marker goes first: if it cannot be written, the folder is neither pinned nor downloaded.
    if (auto r = poser_marque(app, dossier); !r) return r;
    stockage::epingler(dossier, true);
    demander_les_coquilles(app, dossier);
    return {};
  }
  if (auto r = retirer_marque(app, dossier); !r) return r;
  stockage::epingler(dossier, false);
  // Checked after the folder's own marker and pin are gone. The error does not put them back; it
  // names the folder above that still holds this one.
  if (auto garde = stockage::garde_au_dessus(dossier)) {
    const std::string nom = texte::remplacer_invalides(garde->filename().native());
    return Erreur(fmt::format("Son dossier « {} » est gardé sur {} : c'est lui qu'il faut décocher.", nom, CE_MAC));
  }
  return {};
}

Resultat<Valeur> stockage_regler(Contexte& c) {
  // The argument was checked whole while decoding.
  const auto reglages = stockage::borner(stockage::decoder_reglages(c.arguments.objet("reglages")).value());
  const auto chemin = ouvrir::fichier_de_donnees(c.app, stockage::NOM_REGLAGES);
  if (!chemin) return Erreur("Dossier des données introuvable.");
  if (auto ecrit = stockage::enregistrer_reglages(*chemin, reglages); !ecrit) return Erreur(ecrit.error().message());
  journal::ecrire(c.app, "stockage : réglages " + stockage::forme_debug(reglages));
  // Built from the bounded record, so a delai_jours of 1000 comes back as 365, the value stored.
  return stockage::en_json(reglages);
}

asio::awaitable<Resultat<Valeur>> stockage_etat(Contexte& c) {
  Appli& app = c.app;
  // A walk that could not run to its end fails the call with its reason.
  std::string echec;
  try {
    co_return Valeur(co_await app.bloquant([&app] { return stockage::etat(app); }));
  } catch (const std::exception& e) {
    // The text is copied because the exception does not outlive its handler.
    echec = e.what();
  }
  co_return Erreur(echec);
}

asio::awaitable<Resultat<Valeur>> stockage_passer(Contexte& c) {
  const auto [projets, octets] = co_await stockage::passe(c.app, true);
  co_return Valeur{{"projets", projets}, {"octets", octets}};
}

asio::awaitable<void> tache_stockage(Appli& app) { (void)co_await stockage::passe(app, false); }

asio::awaitable<Resultat<Valeur>> garder_sur_le_mac(Contexte& c) {
  Appli& app = c.app;
  // These locals live in the coroutine's frame, which keeps the references captured by the
  // blocking calls valid while it is suspended.
  const std::string projet = c.arguments.texte("projet");
  const bool oui = c.arguments.booleen("oui");
  const auto paquet = fichiers::racine_paquet(app);
  // A step that could not run to its end fails the call with its reason.
  std::string echec;
  try {
    if (fichiers::extension_finder_sous(paquet)) {
      const auto emplacement =
          co_await app.bloquant([&paquet, &projet, &oui] { return garder_emplacement(paquet, projet, oui); });
      journal::ecrire(app, fmt::format("garder sur ce Mac : emplacement VRIX, projet {} {}", projet,
                                       emplacement ? *emplacement : fmt::format("refusé ({})", emplacement.error())));
    }
    // A project the storage rule freed comes down again at the mirror's next passes.
    const bool libere = oui && co_await app.bloquant([&app, &projet] {
      return stockage::projets_liberes(app).contains(projet) && stockage::redemander(app, projet, "garder").has_value();
    });
    if (libere) journal::ecrire(app, fmt::format("garder sur ce Mac : projet {} redemandé, il redescendra de VRIX", projet));
    const auto dossier = dossier_a_garder(app, projet);
    // A freed project may have no folder yet; once asked for again it will come down later, so
    // this counts as success.
    if (!dossier && libere) co_return Valeur(nullptr);
    if (!dossier) co_return Erreur(fmt::format("Ce projet n'a pas de dossier sur {}.", CE_MAC));
    const fs::path& chemin = *dossier;
    const auto fait = co_await app.bloquant([&app, &chemin, &oui] { return garder_dossier(app, chemin, oui); });
    if (!fait) co_return Erreur(fait.error());
    journal::ecrire(app, fmt::format("garder sur ce Mac : « {} » {}", chemin.string(),
                                     oui ? "gardé" : "rendu à la règle de place"));
    co_return Valeur(nullptr);
  } catch (const std::exception& e) {
    echec = e.what();
  }
  co_return Erreur(echec);
}

}  // namespace vrix::main
