/*
 * Answers the requests a page sends through the application's own scheme. repondre filters the
 * Origin header, has aiguiller turn method, address and origin into a route or a refusal, then
 * answers itself or awaits the handler that installer stored for the route. The handler table
 * lives in the Appli, while the first-paint flag belongs to the whole process. The journal line
 * comes last, once status and body size are known.
 */
#include "pont/pont.hpp"

#include <atomic>
#include <utility>

#include "base/texte.hpp"
#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "reglages_construction.hpp"
#include "service/journal.hpp"

namespace vrix::pont {

namespace {

std::atomic<bool> PREMIER_RENDU{false};

using texte::egal_sans_casse_ascii;

// The setting is usable only when it is an origin as a browser writes it.
bool site_valide(std::string_view site) {
  const auto a = url::analyser(site);
  return a && a->origine() == site;
}

std::string hote_du_site(std::string_view site) {
  if (const auto a = url::analyser(site)) return a->hote;
  return std::string(site);
}

// The query as the request line shows it, or none when the address has none.
std::optional<std::string> requete_lisible(std::string_view adresse) {
  // The fragment goes first, so in "a#b?c" the '?' opens no query. "version?" gives an empty
  // string, "version" gives none.
  adresse = adresse.substr(0, adresse.find('#'));
  const auto q = adresse.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto decodee = url::decoder_pourcent(adresse.substr(q + 1));
  if (!texte::utf8_valide(decodee)) decodee.clear();
  return decodee;
}

// Pieces are views into the argument, which must outlive them. "a//b" gives "a", "", "b"; a
// trailing slash adds no empty piece.
std::vector<std::string_view> morceaux(std::string_view chemin) {
  std::vector<std::string_view> r;
  while (!chemin.empty()) {
    const auto fin = chemin.find('/');
    r.push_back(chemin.substr(0, fin));
    // npos + 1 wraps to 0, which would give back the same text and never end the loop, hence the
    // separate case.
    chemin = fin == std::string_view::npos ? std::string_view{} : chemin.substr(fin + 1);
  }
  return r;
}

struct Correspondance {
  const LigneRoute* ligne = nullptr;
  std::string identifiant;
};

std::optional<Correspondance> correspond(const LigneRoute& ligne, const std::vector<std::string>& segs) {
  const auto motif = morceaux(ligne.chemin);
  if (motif.size() != segs.size()) return std::nullopt;
  Correspondance c{&ligne, {}};
  for (std::size_t i = 0; i < motif.size(); ++i) {
    if (motif[i].starts_with('<')) {
      // A segment that is no UUID is a mismatch, so "rendus/projet" ends as an unknown route, not
      // as a bad identifier.
      if (!est_uuid(segs[i])) return std::nullopt;
      c.identifiant = segs[i];
    } else if (motif[i] != segs[i]) {
      return std::nullopt;
    }
  }
  return c;
}

// Hands back a copy, empty when nothing was installed, so a later installer call does not replace
// the handler while it runs.
Gestionnaire gestionnaire(Appli& app, Route route) {
  return app.etat_ou_nouveau<Gestionnaires>().avec(
      [route](const Gestionnaires& g) { return g.routes[static_cast<std::size_t>(route)]; });
}

}  // namespace

// Replaces whatever the route held. repondre answers Preliminaire, Peint, Version, Rendus and
// RendusProjet before looking here, so a handler stored for them is not called.
void installer(Appli& app, Route route, Gestionnaire g) {
  app.etat_ou_nouveau<Gestionnaires>().avec(
      [&](Gestionnaires& t) { t.routes[static_cast<std::size_t>(route)] = std::move(g); });
}

std::optional<std::string> origine(const plateforme::RequeteSchema& requete) {
  auto o = requete.entete("Origin");
  if (!o) return std::nullopt;
  for (unsigned char c : *o) {
    // One byte outside the range drops the whole header, so the request counts as having no
    // origin. It also keeps line breaks out of the journal line.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return o;
}

std::vector<std::string> segments(std::string_view adresse) {
  adresse = adresse.substr(0, adresse.find_first_of("?#"));
  const auto debut = adresse.find("://");
  if (debut == std::string_view::npos) return {};
  std::vector<std::string_view> pieces;
  for (auto p : morceaux(adresse.substr(debut + 3))) {
    if (!p.empty()) pieces.push_back(p);
  }
  if (!pieces.empty() &&
      (egal_sans_casse_ascii(pieces.front(), HOTE_SCHEMA) || egal_sans_casse_ascii(pieces.front(), "localhost"))) {
    pieces.erase(pieces.begin());
  }
  std::vector<std::string> r;
  r.reserve(pieces.size());
  for (auto p : pieces) {
    auto d = url::decoder_pourcent(p);
    // Emptied, not dropped: the count stays the same, and no table row has an empty piece to
    // match.
    if (!texte::utf8_valide(d)) d.clear();
    r.push_back(std::move(d));
  }
  return r;
}

// The order of the checks decides the answer: paint signal, origin, preflight, method, then table.
// Without a route, refus holds the reason; ligne is filled in either case.
Aiguillage aiguiller(std::string_view methode, std::string_view adresse, const std::optional<std::string>& origine,
                     std::string_view site) {
  Aiguillage a;
  a.segments = segments(adresse);
  std::string chemin;
  for (std::size_t i = 0; i < a.segments.size(); ++i) chemin += (i ? "/" : "") + a.segments[i];
  const auto requete = requete_lisible(adresse);
  a.ligne = std::string(methode) + " " + chemin + (requete ? " ?" + *requete : "") + " depuis " +
            (origine ? *origine : "(sans origine)");

  const bool get = egal_sans_casse_ascii(methode, "GET");
  const bool post = egal_sans_casse_ascii(methode, "POST");
  if (get && a.segments.size() == 1 && a.segments.front() == "peint") {
    a.route = Route::Peint;
    return a;
  }
  // An origin equal to a malformed setting is still refused, hence the check on site itself.
  if (!origine || !site_valide(site) || *origine != site) {
    a.refus = Refus::Origine;
    return a;
  }
  if (egal_sans_casse_ascii(methode, "OPTIONS")) {
    a.route = Route::Preliminaire;
    return a;
  }
  if (!get && !post) {
    a.refus = Refus::Methode;
    return a;
  }
  const Methode voulue = get ? Methode::Get : Methode::Post;
  bool autre_methode = false;
  for (const auto& ligne : TABLE) {
    // The paint signal is answered above only; a POST on it is no route.
    if (ligne.route == Route::Preliminaire || ligne.route == Route::Peint) continue;
    auto c = correspond(ligne, a.segments);
    if (!c) continue;
    if (ligne.methode != voulue) {
      // Keep looking: "reglages" has a GET row before its POST row. If no later row fits, the flag
      // turns 404 into 405.
      autre_methode = true;
      continue;
    }
    a.route = ligne.route;
    a.identifiant = std::move(c->identifiant);
    return a;
  }
  a.refus = autre_methode ? Refus::Methode : Refus::SansRoute;
  return a;
}

plateforme::ReponseSchema reponse_json(std::string_view site, int statut, const std::optional<nlohmann::json>& corps,
                                       bool cors) {
  plateforme::ReponseSchema r;
  r.statut = statut;
  try {
    // dump throws when a string is not valid UTF-8; the fallback then gives up the requested
    // status and the headers too.
    if (corps) r.corps = corps->dump();
  } catch (const nlohmann::json::exception&) {
    return plateforme::ReponseSchema{200, {}, {}};
  }
  r.entetes = {{"Cache-Control", "no-store"}, {"Vary", "Origin"}};
  if (cors) {
    r.entetes.emplace_back("Access-Control-Allow-Origin", std::string(site));
    r.entetes.emplace_back("Access-Control-Allow-Methods", "GET, POST");
    r.entetes.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    r.entetes.emplace_back("Access-Control-Max-Age", "600");
  }
  if (corps) r.entetes.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

plateforme::ReponseSchema reponse_json(const Appli& app, int statut, const std::optional<nlohmann::json>& corps,
                                       bool cors) {
  return reponse_json(app.reglages().site, statut, corps, cors);
}

plateforme::ReponseSchema reponse_erreur(std::string_view site, int statut, std::string_view message, bool cors) {
  return reponse_json(site, statut, nlohmann::json{{"erreur", journal::masquer_secrets(message)}}, cors);
}

plateforme::ReponseSchema reponse_erreur(const Appli& app, int statut, std::string_view message, bool cors) {
  return reponse_erreur(app.reglages().site, statut, message, cors);
}

nlohmann::json corps_refus_code(std::string_view message, std::string_view code,
                                const std::optional<std::string>& logiciel,
                                const std::optional<std::vector<std::string>>& proposer) {
  nlohmann::json corps{{"erreur", journal::masquer_secrets(message)}, {"code", code}};
  if (logiciel) corps["logiciel"] = *logiciel;
  if (proposer) corps["proposer"] = *proposer;
  return corps;
}

plateforme::ReponseSchema reponse_refus_code(const Appli& app, int statut, std::string_view message,
                                             std::string_view code, const std::optional<std::string>& logiciel,
                                             const std::optional<std::vector<std::string>>& proposer) {
  return reponse_json(app, statut, corps_refus_code(message, code, logiciel, proposer), true);
}

plateforme::ReponseSchema reponse_refus(std::string_view site, Refus refus) {
  switch (refus) {
    case Refus::Origine:
      // No CORS headers here: the caller is not the site, so a browser keeps the reply from its
      // page.
      return reponse_erreur(site, 403, std::string(DEBUT_TEXTE_ORIGINE) + hote_du_site(site) + ".", false);
    case Refus::Methode:
      return reponse_erreur(site, 405, TEXTE_METHODE, true);
    case Refus::SansRoute:
      break;
  }
  return reponse_erreur(site, 404, TEXTE_SANS_ROUTE, true);
}

bool premier_rendu_note() { return PREMIER_RENDU.load(); }

// Takes the request by value so that the coroutine owns it across the co_await; app is a reference
// and must outlive the call.
asio::awaitable<plateforme::ReponseSchema> repondre(Appli& app, plateforme::RequeteSchema requete) {
  const std::string site = app.reglages().site;
  auto o = origine(requete);
  auto a = aiguiller(requete.methode, requete.adresse, o, site);
  plateforme::ReponseSchema r;
  if (!a.route) {
    r = reponse_refus(site, a.refus);
  } else {
    switch (*a.route) {
      case Route::Preliminaire:
        r = reponse_json(site, 204, std::nullopt, true);
        break;
      case Route::Peint:
        // exchange returns the old value, so of several simultaneous paints just one writes the
        // line.
        if (!PREMIER_RENDU.exchange(true)) journal::ecrire(app, LIGNE_PREMIER_RENDU);
        r = reponse_json(site, 204, std::nullopt, false);
        break;
      case Route::Version:
        r = reponse_json(site, 200, nlohmann::json{{"pont", VERSION_PONT}, {"application", construction::version}},
                         true);
        break;
      case Route::Rendus:
      case Route::RendusProjet:
        r = reponse_erreur(site, 404, TEXTE_RENDUS, true);
        break;
      default:
        // g stays in this frame until the await ends, because a coroutine lambda reads its
        // captures from the stored closure.
        if (auto g = gestionnaire(app, *a.route)) {
          const Demande d{requete.methode, std::move(a.segments), std::move(a.identifiant), o.value_or(""),
                          std::move(requete.corps)};
          // A handler that throws answers like any failure: a 500 with the
          // masked message, and the line below.
          try {
            r = co_await g(app, d);
          } catch (const std::exception& e) {
            r = reponse_erreur(site, 500, e.what(), true);
          } catch (...) {
            r = reponse_erreur(site, 500, "exception inconnue", true);
          }
        } else {
          r = reponse_refus(site, Refus::SansRoute);
        }
    }
  }
  // The comparison is case-sensitive, unlike the routing: a successful "GET" is quiet, a
  // successful "get" is logged.
  if (requete.methode != "GET" || r.statut < 200 || r.statut > 299) {
    journal::ecrire(app, "pont : " + a.ligne + " → " + std::to_string(r.statut) + " (" +
                             std::to_string(r.corps.size()) + " octets)");
  }
  co_return r;
}

}  // namespace vrix::pont
