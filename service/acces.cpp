// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "service/acces.hpp"

#include <fmt/format.h>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/config.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace vrix::rest {

std::string liste_in(std::span<const std::string> valeurs) {
  std::string r = "in.(";
  for (std::size_t i = 0; i < valeurs.size(); ++i) {
    if (i > 0) r += ',';
    const auto& v = valeurs[i];
    if (texte::est_uuid(v)) {
      r += v;
      continue;
    }
    r += '"';
    for (const char c : v) {
      if (c == '"' || c == '\\') r += '\\';
      r += c;
    }
    r += '"';
  }
  r += ')';
  return r;
}

std::string extrait(std::string_view corps) {
  return std::string(texte::debut(texte::remplacer_invalides(corps), LONGUEUR_EXTRAIT));
}

std::string adresse(std::string_view base, std::string_view chemin, const Parametres& parametres) {
  std::string r = std::string(base) + "/" + std::string(chemin);
  if (!parametres.empty()) r += "?" + url::encoder_formulaire(parametres);
  return r;
}

main::Entetes entetes(std::string_view cle, std::string_view jeton) {
  return {{"apikey", std::string(cle)}, {"Authorization", "Bearer " + std::string(jeton)}};
}

asio::awaitable<Resultat<Lignes>> lire_pages(LecturePage page, Parametres parametres) {
  Lignes lignes;
  for (;;) {
    Parametres p = parametres;
    p.emplace_back("order", "id");
    p.emplace_back("limit", std::to_string(TAILLE_PAGE));
    p.emplace_back("offset", std::to_string(lignes.size()));
    auto lues = co_await page(std::move(p));
    if (!lues) co_return Erreur(std::move(lues.error()));
    const std::size_t n = lues->size();
    lignes.insert(lignes.end(), std::make_move_iterator(lues->begin()), std::make_move_iterator(lues->end()));
    if (n < TAILLE_PAGE) co_return lignes;
  }
}

}  // namespace vrix::rest

namespace vrix::miroir {

namespace {

std::string non_repondu(const main::ErreurTransport& e) { return "Le site n'a pas répondu : " + e.texte; }

}  // namespace

asio::awaitable<Resultat<Acces>> acces(Appli& app) {
  auto s = co_await main::session_valable(app, MARGE_ACCES);
  if (!s) co_return Erreur(std::string(SESSION_EXPIREE));
  auto cle = co_await config::cle_publique(app, s->reference);
  if (!cle) co_return Erreur(std::move(cle.error()));
  auto base = session::adresse_rest(app.reglages(), s->reference);
  if (!base) co_return Erreur(std::string(SESSION_EXPIREE));
  const auto reste = std::max<std::int64_t>(0, session::secondes_restantes(app, s->jeton));
  co_return Acces{std::move(*base), std::move(*cle), std::move(s->jeton),
                  commun::maintenant(app) + static_cast<std::uint64_t>(reste)};
}

asio::awaitable<Resultat<nlohmann::json>> rpc(Appli& app, const Acces& acces, std::string nom, nlohmann::json corps,
                                              Tableau tableau) {
  main::Requete r;
  r.methode = "POST";
  r.url = rest::adresse(acces.base, "rpc/" + nom, {});
  r.entetes = rest::entetes(acces.cle, acces.jeton);
  r.entetes.emplace_back("Content-Type", "application/json");
  r.corps = corps.dump();
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  if (!issue) co_return Erreur(non_repondu(issue.error()));
  if (!main::reussie(issue->statut)) {
    co_return Erreur(fmt::format("{} refusé ({}) : {}", nom, reseau::texte_statut(issue->statut),
                                 rest::extrait(issue->corps)));
  }
  auto valeur = nlohmann::json::parse(issue->corps, nullptr, false);
  if (valeur.is_discarded()) co_return nlohmann::json();
  if (tableau == Tableau::premier && valeur.is_array() && !valeur.empty()) co_return std::move(valeur[0]);
  co_return valeur;
}

asio::awaitable<Resultat<rest::Lignes>> lire_table(Appli& app, const Acces& acces, std::string table,
                                                   rest::Parametres parametres) {
  main::Requete r;
  r.url = rest::adresse(acces.base, table, parametres);
  r.entetes = rest::entetes(acces.cle, acces.jeton);
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  if (!issue) co_return Erreur(non_repondu(issue.error()));
  if (!main::reussie(issue->statut)) {
    co_return Erreur(
        fmt::format("{} ({}) : {}", table, reseau::texte_statut(issue->statut), rest::extrait(issue->corps)));
  }
  try {
    co_return nlohmann::json::parse(issue->corps).get<rest::Lignes>();
  } catch (const nlohmann::json::exception& e) {
    co_return Erreur(e.what());
  }
}

asio::awaitable<Resultat<std::string>> creer_dossier_fichiers(Appli& app, const Acces& acces, std::string projet,
                                                              std::string nom, std::optional<std::string> parent) {
  const nlohmann::json corps = {{"p_projet", std::move(projet)},
                                {"p_nom", std::move(nom)},
                                {"p_parent", parent ? nlohmann::json(*parent) : nlohmann::json()}};
  auto r = co_await rpc(app, acces, "creer_dossier_fichiers", corps);
  // A unique-key violation: the same call once more, whose outcome is final.
  if (!r && r.error().find("23505") != std::string::npos) r = co_await rpc(app, acces, "creer_dossier_fichiers", corps);
  if (!r) co_return Erreur(std::move(r.error()));
  if (!r->is_object() || !(*r)["id"].is_string()) co_return Erreur("pas d'identifiant de dossier");
  co_return (*r)["id"].get<std::string>();
}

asio::awaitable<Resultat<std::string>> creer_projet(Appli& app, const session::Session& session, std::string titre,
                                                    std::string org) {
  main::Requete r;
  r.methode = "POST";
  r.url = app.reglages().site + "/api/projet";
  r.entetes = {{"Authorization", "Bearer " + session.jeton}, {"Content-Type", "application/json"}};
  r.corps = nlohmann::json{{"titre", titre}, {"orgId", std::move(org)}}.dump();
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  if (!issue) co_return Erreur(non_repondu(issue.error()));
  auto reponse = nlohmann::json::parse(issue->corps, nullptr, false);
  if (reponse.is_discarded()) reponse = nullptr;
  if (!main::reussie(issue->statut)) {
    co_return Erreur(fmt::format("création du projet « {} » refusée ({}) : {}", titre,
                                 reseau::texte_statut(issue->statut),
                                 reponse.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  if (!reponse.is_object() || !reponse["id"].is_string()) co_return Erreur("le site n'a pas rendu d'identifiant");
  if (reponse["existant"] == true) {
    co_return Erreur(fmt::format(
        "« {} » existe déjà sur VRIX : relie ce dossier au projet, ou renomme-le pour en faire un autre.", titre));
  }
  co_return reponse["id"].get<std::string>();
}

asio::awaitable<Resultat<rest::Lignes>> lire_pages(Appli& app, const Acces& acces, std::string table,
                                                   rest::Parametres parametres) {
  rest::LecturePage page = [&app, &acces, &table](rest::Parametres p) {
    return lire_table(app, acces, table, std::move(p));
  };
  co_return co_await rest::lire_pages(std::move(page), std::move(parametres));
}

}  // namespace vrix::miroir
