// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "logiciels/verrou.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/dates.hpp"
#include "envois/file.hpp"
#include "miroir/chemins_projets.hpp"
#include "pont/bannieres.hpp"
#include "service/client_http.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/programmes.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"
#include "service/sessions_ouvertes.hpp"

namespace vrix::verrou {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t MARGE_SESSION = 30;
constexpr auto GARDE_APRES_PRISE = 300s;
constexpr auto RENOUVELLEMENT = 120s;

// The keeper's renewal clock, kept between rounds.
struct Renouvellement {
  std::optional<Instant> dernier;
};

// Falls back to `defaut` when the body is not an object, the key is absent or its value is not a
// string, so an odd answer never throws here. An empty string is returned as it is.
std::string texte_ou(const json& corps, const char* cle, std::string defaut) {
  if (corps.is_object())
    if (auto it = corps.find(cle); it != corps.end() && it->is_string()) return it->get<std::string>();
  return defaut;
}

}  // namespace

// Only a missing session or a failed transport gives an error. An HTTP refusal such as 409 comes
// back as a normal pair, and the callers judge the status.
asio::awaitable<Resultat<std::pair<std::uint16_t, json>>> appeler(Appli& app, std::string methode, std::string projet,
                                                                 std::optional<json> corps) {
  const auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session) co_return Erreur("session");
  main::Requete r;
  r.methode = std::move(methode);
  r.url = app.reglages().site + "/api/lock/" + projet;
  r.entetes = {{"Authorization", "Bearer " + session->jeton}};
  if (corps) {
    r.entetes.emplace_back("Content-Type", "application/json");
    r.corps = corps->dump();
  }
  auto issue = co_await main::client_http(app).envoyer(std::move(r));
  if (!issue) co_return Erreur(issue.error().texte);
  // Parsing with exceptions off yields a discarded value on bad input; it becomes null so that
  // callers can test it with is_object.
  auto reponse = json::parse(issue->corps, nullptr, false);
  if (reponse.is_discarded()) reponse = nullptr;
  co_return std::pair{static_cast<std::uint16_t>(issue->statut), std::move(reponse)};
}

// Sorts the answer into three cases: 200 is Pris unless the body refuses, 409 or a refusing 200 is
// Occupe, and the rest is Indisponible. Only Pris changes the shared state here; marking the
// project as lost after Occupe is left to prendre_et_rendre.
asio::awaitable<Prise> prendre(Appli& app, std::string projet, std::string logiciel) {
  const std::string appareil = co_await app.bloquant([&app] { return nom_de_l_ordinateur(app); });
  json corps{{"appareil", appareil}, {"logiciel", std::move(logiciel)}};
  const auto reponse = co_await appeler(app, "POST", projet, std::move(corps));
  const auto indisponible = [&](std::string raison) -> Prise {
    journal::ecrire(app, fmt::format("verrou : indisponible pour {} ({}), rien n'est bloqué", projet, raison));
    return Indisponible{std::move(raison)};
  };
  if (!reponse) co_return indisponible(reponse.error());
  const std::uint16_t statut = reponse->first;
  const json j = reponse->second;
  // Only an explicit `pris` equal to false refuses. A 200 with an empty body, read as null, counts
  // as taken.
  const bool refuse = j.is_object() && j.contains("pris") && j["pris"] == false;
  if (statut == 200 && !refuse) {
    noter_tenu(app, projet, true);
    noter_perdu(projet, false);
    journal::ecrire(app, fmt::format("verrou : pris pour {}", projet));
    co_return Pris{};
  }
  if (statut == 200 || statut == 409) {
    // An absent `depuis` becomes empty, and texte_du_detenteur then leaves the time out.
    Occupe o{texte_ou(j, "par", "quelqu'un"), texte_ou(j, "logiciel", "son logiciel"), texte_ou(j, "depuis", "")};
    journal::ecrire(app, fmt::format("verrou : {} {}", projet, texte_du_detenteur(app, o.par, o.logiciel, o.depuis)));
    co_return o;
  }
  co_return indisponible(fmt::format("réponse {}", statut));
}

// Noting a project as held again overwrites its instant, which restarts the delay that a_rendre
// measures.
void noter_tenu(Appli& app, const std::string& projet, bool tenu) {
  const Instant maintenant = app.horloge().instant();
  VERROUS_TENUS.avec([&](std::map<std::string, Instant>& t) {
    if (tenu)
      t[projet] = maintenant;
    else
      t.erase(projet);
  });
}

std::map<std::string, Instant> tenus() { return VERROUS_TENUS.copie(); }

bool a_rendre(const std::vector<std::string>& ouverts, Instant maintenant, const std::string& projet, Instant pris) {
  if (std::ranges::find(ouverts, projet) != ouverts.end()) return false;
  // An instant later than `maintenant` is never due. For a lock taken at 100 s, 399 s gives 299
  // and keeps it, while 400 s gives 300 and releases it.
  return pris <= maintenant && maintenant - pris >= GARDE_APRES_PRISE;
}

std::string texte_du_detenteur(Appli& app, const std::string& par, const std::string& logiciel,
                               const std::string& depuis) {
  std::string t = depuis;
  if (!t.empty() && t.back() == 'z') t.back() = 'Z';
  // A leap second reads as the last second of its minute.
  const bool seconde_intercalaire = t.size() >= 19 && t[16] == ':' && t.compare(17, 2, "60") == 0;
  // "2016-12-31T23:59:60Z" becomes "2016-12-31T23:59:59Z"; the text shows only hours and minutes,
  // so the change is not visible.
  if (seconde_intercalaire) t.replace(17, 2, "59");
  if (const auto date = date::lire_iso8601(t)) {
    const auto decalage = decalage_local(app).value_or(std::chrono::seconds(0));
    // The offset is added before the split into civil fields, so hour and day carry over
    // correctly: 12:05 UTC with 7200 s reads 14 h 05.
    const auto c = date::civile(date->secondes + decalage.count());
    return fmt::format("Ouvert par {} dans {} depuis {:02} h {:02}", par, logiciel, c.heure, c.minute);
  }
  return fmt::format("Ouvert par {} dans {}", par, logiciel);
}

std::vector<ProjetOuvert> projets_ouverts(const std::map<std::string, std::string>& projets,
                                          const std::vector<std::filesystem::path>& sessions) {
  std::vector<ProjetOuvert> ouverts;
  for (const auto& chemin : sessions) {
    const auto trouve = miroir::projet_contenant(projets, chemin);
    if (!trouve) continue;
    const auto& [dossier, projet] = *trouve;
    // Several sessions of one project give a single entry, named after the program of the first
    // one met.
    if (std::ranges::find(ouverts, projet, &ProjetOuvert::projet) != ouverts.end()) continue;
    const auto* l = logiciels::logiciel_du_fichier(chemin);
    ouverts.push_back({projet, commun::titre_propre(commun::nom_final(dossier).value_or("")),
                       l != nullptr ? std::string(l->nom) : std::string("ton logiciel")});
  }
  return ouverts;
}

namespace {

// Steps 3 to 6 of a round, for the projects open now.
asio::awaitable<void> prendre_et_rendre(Appli& app, std::vector<std::filesystem::path> chemins) {
  const auto registre = co_await registre::lire_attendu(app);
  const std::vector<ProjetOuvert> ouverts = projets_ouverts(registre->projets, chemins);
  std::vector<std::string> ids;
  for (const auto& o : ouverts) ids.push_back(o.projet);

  for (std::size_t i = 0; i < ouverts.size(); ++i) {
    const ProjetOuvert o = ouverts[i];
    // By reference: g++ 12 destroys a lambda's owned captures twice inside co_await.
    co_await app.bloquant([&app, &o] { ouvrir::noter_ouverture(app, o.projet); });
    // A held lock needs only renewal. A lost one is not asked for again while the project stays
    // open here, so the banner below appears once and not at each round. Indisponible is recorded
    // nowhere, so the next round tries again.
    if (tenus().contains(o.projet) || est_perdu(o.projet)) continue;
    const Prise prise = co_await prendre(app, o.projet, o.logiciel);
    if (const auto* occupe = std::get_if<Occupe>(&prise)) {
      noter_perdu(o.projet, true);
      bannieres::poser(app, fmt::format("« {} » est déjà ouvert", o.titre),
                       fmt::format("{}. Ce que tu enregistres ici montera en copie à côté, jamais par-dessus.",
                                   texte_du_detenteur(app, occupe->par, occupe->logiciel, occupe->depuis)));
    }
  }

  const Instant maintenant = app.horloge().instant();
  std::vector<std::string> a_rendre_ici;
  for (const auto& [projet, pris] : tenus())
    if (a_rendre(ids, maintenant, projet, pris)) a_rendre_ici.push_back(projet);
  for (std::size_t i = 0; i < a_rendre_ici.size(); ++i) {
    const std::string projet = a_rendre_ici[i];
    // An upload of the project still to come keeps the lock until it is done.
    const auto taches = envois::taches_et_directs(app);
    // The tasks are read afresh for each project, because the DELETE awaited for the previous one
    // leaves time for them to change. Only waiting or running tasks hold the lock back; a project
    // skipped here stays in tenus() and is looked at again next round.
    const bool en_route = std::ranges::any_of(taches, [&projet](const envois::Tache& t) {
      return t.projet == projet && (t.etat == envois::EtatTache::attente || t.etat == envois::EtatTache::encours);
    });
    if (en_route) continue;
    // The local entry goes first and the answer is not read: the release is sent once, whatever
    // comes back.
    noter_tenu(app, projet, false);
    (void)co_await appeler(app, "DELETE", projet, std::nullopt);
    journal::ecrire(app, fmt::format("verrou : rendu pour {}", projet));
  }

  // A project closed here loses its lost mark, so opening it again leads to a new attempt in
  // prendre.
  VERROUS_PERDUS.avec([&ids](std::set<std::string>& perdus) {
    std::erase_if(perdus, [&ids](const std::string& p) { return std::ranges::find(ids, p) == ids.end(); });
  });
}

asio::awaitable<void> renouveler(Appli& app) {
  std::vector<std::string> projets;
  // The ids are copied first because the loop removes entries from the held locks between its
  // awaits.
  for (const auto& t : tenus()) projets.push_back(t.first);
  for (std::size_t i = 0; i < projets.size(); ++i) {
    const std::string projet = projets[i];
    const auto reponse = co_await appeler(app, "PUT", projet, std::nullopt);
    // Only 409 means the lock went elsewhere. A network failure or another status leaves it noted
    // as held, to be renewed at the next turn. Success does not touch the instant either, so
    // a_rendre goes on counting from the taking.
    if (!reponse || reponse->first != 409) continue;
    // Both marks change together: without the second, the next round would find the project
    // neither held nor lost and ask for the lock again.
    noter_tenu(app, projet, false);
    noter_perdu(projet, true);
    journal::ecrire(app, fmt::format("verrou : perdu pour {} (repris ailleurs) ; la suite monte en copie", projet));
  }
}

}  // namespace

asio::awaitable<void> boucle(Appli& app) {
  auto& horloge = app.etat_ou_nouveau<Renouvellement>();
  horloge.avec([&app](Renouvellement& r) {
    // The first round only starts the clock, so the first renewal comes 120 s later at the
    // earliest.
    if (!r.dernier) r.dernier = app.horloge().instant();
  });

  const logiciels::SessionsOuvertes sessions =
      co_await app.bloquant([&app] { return logiciels::sessions_ouvertes(app); });
  // Live runs with a set that cannot be told: nothing is taken, released or forgotten.
  if (sessions.live.genre != live::EtatLive::Genre::Inconnu) {
    std::vector<std::filesystem::path> chemins = sessions.fichiers;
    // Live's set goes last, so when another program has a file of the same project open,
    // projets_ouverts keeps that program's name.
    if (sessions.live.genre == live::EtatLive::Genre::Ouvert) chemins.push_back(sessions.live.chemin);
    co_await prendre_et_rendre(app, std::move(chemins));
  }

  const Instant maintenant = app.horloge().instant();
  // The clock restarts before the renewals are sent, so their duration or failure does not shift
  // the next turn: 119 s after `dernier` nothing happens, at 120 s they go.
  const bool a_renouveler = horloge.avec([&maintenant](Renouvellement& r) {
    if (maintenant - *r.dernier < RENOUVELLEMENT) return false;
    r.dernier = maintenant;
    return true;
  });
  // Comes after the releases, so a lock just given back is not renewed. It also runs when Live's
  // set is unknown, which keeps the held locks alive meanwhile.
  if (a_renouveler) co_await renouveler(app);
}

}  // namespace vrix::verrou
