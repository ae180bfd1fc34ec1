#include "service/config.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "service/base64.hpp"
#include "service/client_http.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/json_strict.hpp"

namespace vrix::config {

namespace {

constexpr std::string_view DEBUT_MORCEAU = "/_next/static/chunks/";
constexpr std::string_view DEBUT_JETON = "eyJ";

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The longest run from `debut` of ASCII letters, digits and `autres`.
std::string_view suite(std::string_view texte, std::size_t debut, std::string_view autres) {
  std::size_t fin = debut;
  while (fin < texte.size() && (ascii_alnum(texte[fin]) || autres.find(texte[fin]) != std::string_view::npos)) ++fin;
  return texte.substr(debut, fin - debut);
}

// The body of a GET of the site's `chemin`; the status is not looked at.
asio::awaitable<std::optional<main::Reponse>> lire_site(Appli& app, std::string_view chemin) {
  main::Requete r;
  r.url = app.reglages().site + std::string(chemin);
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  if (!issue) co_return std::nullopt;
  co_return std::move(*issue);
}

asio::awaitable<std::optional<std::string>> par_la_route(Appli& app, const std::string& reference) {
  auto r = co_await lire_site(app, ROUTE);
  if (!r || r->statut < 200 || r->statut > 299) co_return std::nullopt;
  co_return cle_de_route(r->corps, reference);
}

asio::awaitable<std::optional<std::string>> par_le_repli(Appli& app, const std::string& reference) {
  auto page = co_await lire_site(app, PAGE_CONNEXION);
  if (!page) co_return std::nullopt;
  for (const auto& morceau : morceaux_du_site(page->corps)) {
    auto r = co_await lire_site(app, morceau);
    if (!r) continue;
    if (auto cle = trouver_cle_anon(r->corps, reference)) co_return cle;
  }
  co_return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> chemin(Appli& app) { return fichiers::chemin(app, NOM_FICHIER); }

std::string ecrire_gardee(const CleGardee& gardee) {
  nlohmann::ordered_json j;
  j["reference"] = gardee.reference;
  j["cle"] = gardee.cle;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<CleGardee> lire_gardee(std::string_view texte) {
  auto j = commun::lire_json_strict(texte);
  if (!j) return std::nullopt;
  auto champs = commun::champs_du_record(*j, std::array<std::string_view, 2>{"reference", "cle"});
  if (!champs) return std::nullopt;
  const auto [reference, cle] = *champs;
  if (!reference->is_string() || !cle->is_string()) return std::nullopt;
  return CleGardee{reference->get<std::string>(), cle->get<std::string>()};
}

std::optional<std::string> cle_de_route(std::string_view corps, std::string_view reference) {
  auto j = nlohmann::json::parse(corps, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("anonKey");
  if (it == j.end()) it = j.find("anon_key");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto cle = it->get<std::string>();
  if (!est_cle_anon(cle, reference)) return std::nullopt;
  return cle;
}

std::vector<std::string> morceaux_du_site(std::string_view page) {
  std::vector<std::string> morceaux;
  for (auto p = page.find(DEBUT_MORCEAU); p != std::string_view::npos;
       p = page.find(DEBUT_MORCEAU, p + DEBUT_MORCEAU.size())) {
    const auto chemin = suite(page, p, "/_-.");
    if (!chemin.ends_with(".js")) continue;
    if (std::find(morceaux.begin(), morceaux.end(), chemin) == morceaux.end()) morceaux.emplace_back(chemin);
  }
  return morceaux;
}

std::optional<std::string> trouver_cle_anon(std::string_view texte, std::string_view reference) {
  for (auto p = texte.find(DEBUT_JETON); p != std::string_view::npos; p = texte.find(DEBUT_JETON, p + 3)) {
    const auto candidat = suite(texte, p, "-_.");
    if (std::count(candidat.begin(), candidat.end(), '.') == 2 && est_cle_anon(candidat, reference))
      return std::string(candidat);
  }
  return std::nullopt;
}

bool est_cle_anon(std::string_view candidat, std::string_view reference) {
  const auto point = candidat.find('.');
  if (point == std::string_view::npos) return false;
  auto reste = candidat.substr(point + 1);
  const auto charge = reste.substr(0, reste.find('.'));
  auto octets = base64::decoder(charge, base64::Alphabet::Url, base64::Remplissage::Sans);
  if (!octets) return false;
  auto j = nlohmann::json::parse(*octets, nullptr, false);
  if (!j.is_object()) return false;
  auto role = j.find("role");
  auto ref = j.find("ref");
  return role != j.end() && role->is_string() && role->get_ref<const std::string&>() == "anon" && ref != j.end() &&
         ref->is_string() && ref->get_ref<const std::string&>() == reference;
}

void oublier(Appli& app) {
  app.etat<Cle>().avec([](Cle& c) { c.gardee.reset(); });
  if (auto c = chemin(app)) {
    std::error_code e;
    std::filesystem::remove(*c, e);
  }
}

asio::awaitable<Resultat<std::string>> cle_publique(Appli& app, std::string reference) {
  auto& etat = app.etat<Cle>();
  if (auto cle = etat.avec([&](const Cle& c) -> std::optional<std::string> {
        if (c.gardee && c.gardee->reference == reference) return c.gardee->cle;
        return std::nullopt;
      }))
    co_return *cle;

  auto lire = [&app]() -> std::optional<CleGardee> {
    auto c = chemin(app);
    if (!c) return std::nullopt;
    auto texte = fichiers::lire_tout(*c);
    if (!texte) return std::nullopt;
    return lire_gardee(*texte);
  };
  auto du_fichier = co_await app.bloquant(lire);
  if (du_fichier && du_fichier->reference == reference && est_cle_anon(du_fichier->cle, reference)) {
    etat.avec([&](Cle& c) { c.gardee = *du_fichier; });
    co_return du_fichier->cle;
  }

  auto cle = co_await par_la_route(app, reference);
  if (cle) {
    journal::ecrire(app, LIGNE_ROUTE);
  } else {
    cle = co_await par_le_repli(app, reference);
    if (!cle) co_return Erreur(std::string(ERREUR));
    journal::ecrire(app, LIGNE_REPLI);
  }

  CleGardee gardee{reference, *cle};
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  const auto texte = ecrire_gardee(gardee);
  auto ecrire = [&app, &texte] {
    // Only a cache: a failed write still leaves the key in memory.
    if (auto c = chemin(app)) (void)fichiers::ecrire_atomique(*c, texte);
  };
  co_await app.bloquant(ecrire);
  etat.avec([&](Cle& c) { c.gardee = gardee; });
  co_return std::move(gardee.cle);
}

}  // namespace vrix::config
