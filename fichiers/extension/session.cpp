// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "fichiers/extension/session.hpp"

#include <chrono>

#include "base/fichiers.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "service/fichiers.hpp"
#include "service/session_partagee.hpp"

namespace vrix::extension {

namespace {

struct ConteneurResolu {
  bool resolu = false;
  std::optional<std::filesystem::path> chemin;
};

constexpr std::chrono::seconds LIMITE_LECTURE{60};


std::string adresse(const SessionPartagee& s, const std::string& table, const Parametres& parametres) {
  std::string a = s.rest + "/" + table;
  for (std::size_t i = 0; i < parametres.size(); ++i) {
    a += i == 0 ? "?" : "&";
    a += url::encoder_pourcent(parametres[i].first) + "=" + url::encoder_pourcent(parametres[i].second);
  }
  return a;
}

}  // namespace

std::optional<SessionPartagee> session_du_conteneur(Appli& app) {
  auto dossier = conteneur(app);
  if (!dossier) return std::nullopt;
  auto octets = fichiers::lire_tout(*dossier / fichiers::NOM_SESSION);
  if (!octets) return std::nullopt;
  return lire_session(*octets);
}

plateforme::ErreurFournisseur erreur_plateforme(const Echec& e) {
  using plateforme::ErreurFournisseur;
  struct Visiteur {
    ErreurFournisseur operator()(const ErreurFournisseur& f) const { return f; }
    ErreurFournisseur operator()(const main::ErreurTransport& t) const {
      return ErreurFournisseur::de_dessous(static_cast<long>(t.code), t.texte);
    }
    ErreurFournisseur operator()(const Erreur& r) const {
      return ErreurFournisseur::de_dessous(r.statut, "HTTP " + std::to_string(r.statut));
    }
    ErreurFournisseur operator()(const ErreurLecteur& l) const { return ErreurFournisseur::de_dessous(0, l.texte); }
  };
  return std::visit(Visiteur{}, e);
}

std::optional<std::filesystem::path> conteneur(Appli& app) {
  return app.etat_ou_nouveau<ConteneurResolu>().avec([](ConteneurResolu& c) {
    if (!c.resolu) {
      c.chemin = fichiers::conteneur_partage();
      c.resolu = true;
    }
    return c.chemin;
  });
}

std::expected<Lignes, Echec> lignes_de_reponse(std::string_view corps) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(corps);
  } catch (const nlohmann::json::exception& e) {
    // A parse error, or a number past a double's range.
    return std::unexpected(ErreurLecteur{e.what()});
  }
  if (!j.is_array()) return Lignes{};
  for (const auto& e : j) {
    if (!e.is_object()) return Lignes{};
  }
  return std::move(j).get<Lignes>();
}

std::optional<SessionPartagee> lire_session(std::string_view octets) {
  auto j = nlohmann::json::parse(octets, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  SessionPartagee s;
  const std::pair<const char*, std::string*> cles[] = {
      {"rest", &s.rest}, {"cle", &s.cle}, {"jeton", &s.jeton}, {"site", &s.site}, {"org", &s.org}};
  for (const auto& [cle, champ] : cles) {
    auto it = j.find(cle);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *champ = it->get<std::string>();
  }
  return s;
}

asio::awaitable<std::expected<Lignes, Echec>> lire_table(Appli& app, std::string table, Parametres parametres) {
  // Read for every request and kept nowhere: a token the application renewed
  // is used from the next request on.
  auto session = co_await app.bloquant([&] { return session_du_conteneur(app); });
  if (!session) co_return std::unexpected(plateforme::ErreurFournisseur::non_authentifie());

  main::Requete r;
  r.methode = "GET";
  r.url = adresse(*session, table, parametres);
  r.limite = std::chrono::duration_cast<std::chrono::milliseconds>(LIMITE_LECTURE);
  r.entetes = {{"apikey", session->cle}, {"Authorization", "Bearer " + session->jeton}};
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  if (!issue) co_return std::unexpected(std::move(issue.error()));
  const long statut = issue->statut;
  if (statut == 0) co_return std::unexpected(Erreur{Erreur::Cas::Reponse, 0});
  if (statut == 401) co_return std::unexpected(plateforme::ErreurFournisseur::non_authentifie());
  if (!main::reussie(statut)) co_return std::unexpected(Erreur{Erreur::Cas::Reponse, statut});
  // Captures by reference only: g++ 12 may destroy an owning temporary of a
  // co_await expression twice.
  const std::string& corps = issue->corps;
  auto lignes = co_await app.bloquant([&] { return lignes_de_reponse(corps); });
  co_return lignes;
}

asio::awaitable<std::expected<Lignes, Echec>> lire_tout(Appli& app, std::string table, Parametres parametres) {
  Lignes tout;
  for (;;) {
    Parametres p = parametres;
    p.emplace_back("order", "id");
    p.emplace_back("limit", std::to_string(TAILLE_PAGE));
    p.emplace_back("offset", std::to_string(tout.size()));
    auto page = co_await lire_table(app, table, std::move(p));
    if (!page) co_return std::unexpected(std::move(page.error()));
    const std::size_t n = page->size();
    tout.insert(tout.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    if (n < TAILLE_PAGE) co_return tout;
  }
}

}  // namespace vrix::extension
