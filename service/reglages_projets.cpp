/*
 * Turns the service's rows of per-project settings into an in-memory map that the program then
 * queries. A read obtains access, calls the procedure and parses the rows before it touches the
 * store, so a failure at either of the first two steps leaves the settings as they were. The
 * queries go to the same store and allow automatic import while it is absent. Read outcomes are
 * passed separately to noter, which keeps one slot per organisation to tell a new message from a
 * repeated one.
 */
#include "service/reglages_projets.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"

namespace vrix::reglages {

namespace {

Partage<Reglages>& magasin(Appli& app) { return app.etat_ou_nouveau<Reglages>(); }

}  // namespace

std::map<std::string, ReglageProjet> lire_lignes(const nlohmann::json& reponse) {
  std::map<std::string, ReglageProjet> lignes;
  if (!reponse.is_array()) return lignes;
  for (const auto& ligne : reponse) {
    if (!ligne.is_object()) continue;
    const auto projet = ligne.find("projet");
    if (projet == ligne.end() || !projet->is_string()) continue;
    ReglageProjet r;
    // Null or any other non-boolean value keeps the default, so only an explicit false turns
    // import off.
    if (const auto a = ligne.find("importAuto"); a != ligne.end() && a->is_boolean()) r.import_auto = a->get<bool>();
    if (const auto d = ligne.find("reessayerDemandeLe"); d != ligne.end() && d->is_string()) {
      r.reessayer_demande_le = d->get<std::string>();
    }
    // The whole record is replaced, not merged: a later row without a retry date also drops the
    // date of an earlier one.
    lignes.insert_or_assign(projet->get<std::string>(), std::move(r));
  }
  return lignes;
}

asio::awaitable<Resultat<void>> lire_projets(Appli& app, std::string org) {
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(std::move(acces.error()));
  nlohmann::json corps = {{"p_org", std::move(org)}};
  std::string nom(PROCEDURE);
  // The answer is a list of rows: kept whole.
  auto reponse = co_await miroir::rpc(app, *acces, std::move(nom), std::move(corps), miroir::Tableau::entier);
  if (!reponse) co_return Erreur(std::move(reponse.error()));
  auto lignes = lire_lignes(*reponse);
  magasin(app).avec([&](Reglages& r) {
    // Created even when no row came, which marks the store as read. An existing map is kept
    // because it also holds the other organisations' projects.
    if (!r.projets) r.projets.emplace();
    for (auto& [projet, reglage] : lignes) {
      const auto ancien = r.projets->find(projet);
      // Compared before the overwrite below. An unknown project is silent; true then false logs
      // once, since the next read finds false already stored.
      if (ancien != r.projets->end() && ancien->second.import_auto != reglage.import_auto) {
        journal::ecrire(app, fmt::format("réglages : importation automatique {} pour le projet {}",
                                         reglage.import_auto ? "rétablie" : "coupée", projet));
      }
      r.projets->insert_or_assign(projet, std::move(reglage));
    }
  });
  co_return Resultat<void>{};
}

std::optional<std::string> noter(Appli& app, std::string_view org, const Resultat<void>& issue) {
  std::optional<std::string> message;
  // Success leaves the message empty, which clears the slot, so the same failure is given back
  // again after a recovery.
  if (!issue) message = issue.error();
  return app.etat_ou_nouveau<ErreursReglages>().avec([&](ErreursReglages& e) {
    auto& place = e.derniere.try_emplace(std::string(org)).first->second;
    return remplacer_si_different(place, std::move(message));
  });
}

std::optional<std::string> remplacer_si_different(std::optional<std::string>& place,
                                                  std::optional<std::string> nouveau) {
  if (!nouveau) {
    place.reset();
    return std::nullopt;
  }
  if (place == nouveau) return std::nullopt;
  // Copied rather than moved, because the text is also the return value.
  place = nouveau;
  return nouveau;
}

bool import_auto(Appli& app, std::string_view projet) {
  return magasin(app).avec([&](const Reglages& r) {
    if (!r.projets) return true;
    const auto it = r.projets->find(std::string(projet));
    return it == r.projets->end() || it->second.import_auto;
  });
}

std::vector<std::string> reessais_demandes(Appli& app) {
  return magasin(app).avec([](const Reglages& r) {
    std::vector<std::string> ids;
    if (!r.projets) return ids;
    for (const auto& [projet, reglage] : *r.projets) {
      if (reglage.reessayer_demande_le) ids.push_back(projet);
    }
    return ids;
  });
}

nlohmann::json en_json(Appli& app) {
  return magasin(app).avec([](const Reglages& r) {
    // An explicit object, since a default-constructed json would be null instead of {}.
    nlohmann::json objet = nlohmann::json::object();
    if (!r.projets) return objet;
    for (const auto& [projet, reglage] : *r.projets) objet[projet] = reglage.import_auto;
    return objet;
  });
}

}  // namespace vrix::reglages
