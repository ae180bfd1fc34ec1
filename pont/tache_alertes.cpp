// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <ctime>

#include <fmt/format.h>

#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "pont/alertes.hpp"
#include "service/acces.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace vrix::alertes {

namespace {

using namespace std::chrono_literals;

constexpr auto ATTENTE_SESSION = 5s;
constexpr auto REPLI = 600s;
constexpr std::string_view PREMIER_LANCEMENT = "premier lancement : le repère est posé à maintenant";
constexpr std::string_view EN_REPLI = "écoute en repli : une vérification toutes les dix minutes";

// "principale" is there and has the focus: the user sees the site's own list.
bool principale_devant(Appli& app) {
  return app.a_un_bureau() && app.bureau().fenetre("principale") != nullptr && main::FOCUS_PRINCIPALE.load();
}

}  // namespace

std::string instant_rfc3339(std::chrono::system_clock::time_point t) {
  constexpr std::string_view ORIGINE = "1970-01-01T00:00:00Z";
  const auto depuis = t.time_since_epoch();
  const auto secondes = std::chrono::floor<std::chrono::seconds>(depuis);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(depuis - secondes).count();
  const std::time_t s = static_cast<std::time_t>(secondes.count());
  std::tm tm{};
  if (gmtime_r(&s, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::string(ORIGINE);
  auto r = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    auto fraction = fmt::format("{:09}", nanos);
    while (fraction.ends_with('0')) fraction.pop_back();
    r += "." + fraction;
  }
  return r + "Z";
}

asio::awaitable<Resultat<void>> rattraper(Appli& app, bool bavard) {
  auto s = co_await main::session_valable(app, 30);
  if (!s) co_return Resultat<void>{};
  auto cle = co_await config::cle_publique(app, s->reference);
  if (!cle) co_return Erreur(std::move(cle.error()));
  const auto maintenant = instant_rfc3339(app.horloge().maintenant());
  auto marqueur = app.etat<Alertes>().avec([&](Alertes& a) -> std::optional<std::string> {
    if (a.dernier_vu) return a.dernier_vu;
    a.dernier_vu = maintenant;
    return std::nullopt;
  });
  if (!marqueur) {
    // Notifications older than the first launch are never shown.
    co_await app.bloquant([&app] { enregistrer(app); });
    journal::ecrire(app, PREMIER_LANCEMENT);
    co_return Resultat<void>{};
  }
  auto base = session::adresse_rest(app.reglages(), s->reference);
  if (!base) co_return Resultat<void>{};

  main::Requete r;
  r.url = rest::adresse(*base, "notifications",
                        {{"select", "id,type,title,body,link,created_at"},
                         {"read_at", "is.null"},
                         {"created_at", "gt." + *marqueur},
                         {"order", "created_at.asc"},
                         {"limit", "50"}});
  r.entetes = rest::entetes(*cle, s->jeton);
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  reseau::observer(app, issue);
  if (!issue) co_return Erreur(reseau::erreur_site(app, issue.error()));
  if (!main::reussie(issue->statut)) co_return Erreur("Le site a répondu " + reseau::texte_statut(issue->statut));
  std::vector<nlohmann::json> lignes;
  try {
    lignes = nlohmann::json::parse(issue->corps).get<std::vector<nlohmann::json>>();
  } catch (const nlohmann::json::exception& e) {
    co_return Erreur(e.what());
  }
  std::vector<Alerte> lues;
  for (const auto& l : lignes) {
    if (auto a = lire_notifications(l)) lues.push_back(std::move(*a));
  }
  if (!lues.empty() || bavard) journal::ecrire(app, fmt::format("rattrapage depuis {} : {} nouvelle(s)", *marqueur, lues.size()));
  co_await annoncer(app, std::move(lues));
  co_return Resultat<void>{};
}

asio::awaitable<void> tache(Appli& app) {
  std::uint32_t ruptures = 0;
  for (;;) {
    // Read whatever its token's age; the cookies wait for the main thread.
    const bool session = co_await app.bloquant([&app] { return session::lire(app).has_value(); });
    if (!session || !reseau::en_ligne(app)) {
      co_await app.horloge().attendre(ATTENTE_SESSION);
      continue;
    }
    if (auto r = co_await rattraper(app, true); !r) journal::ecrire(app, "rattrapage impossible : " + r.error());

    bool ouverte = false;
    const auto fin = co_await ecouter(app, ouverte);
    ruptures = ouverte ? 1 : ruptures + 1;
    journal::ecrire(app, fmt::format("écoute interrompue ({}) : {}", ruptures, fin));
    if (ruptures <= 2) {
      co_await app.horloge().attendre(std::chrono::seconds(3 * ruptures));
      continue;
    }
    journal::ecrire(app, EN_REPLI);
    co_await app.horloge().attendre(REPLI);
    if (principale_devant(app)) continue;
    if (auto r = co_await rattraper(app, false); !r) journal::ecrire(app, "repli : " + r.error());
  }
}

}  // namespace vrix::alertes
