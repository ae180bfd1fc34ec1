// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "import/validation.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "envois/empreinte.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "noyau/appli.hpp"
#include "noyau/lancement.hpp"
#include "service/acces.hpp"
#include "service/client_http.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace vrix::importation {

namespace {

using json = nlohmann::json;

// The validity a session must still have for the run to start.
constexpr std::int64_t MARGE_SESSION = 30;
// The key of a folder of the run's cache: project, U+0001, partial path.
constexpr std::string_view SEPARATEUR_CLE = "\x01";

struct Projet {
  std::string id;
  std::string titre;
};

// What every request of one run carries.
struct Contexte {
  Appli& app;
  std::string site;
  std::string rest;
  std::string cle;
  std::string jeton;
  std::map<std::string, std::string> dossiers{};
};

// One request through the shared client, its outcome told to the network state.
asio::awaitable<main::Issue> envoyer(Appli& app, main::Requete requete) {
  auto issue = co_await main::client_http(app).envoyer(std::move(requete));
  reseau::observer(app, issue);
  co_return issue;
}

main::Requete post_json(std::string url, main::Entetes entetes, const nlohmann::ordered_json& corps) {
  main::Requete r;
  r.methode = "POST";
  r.url = std::move(url);
  r.entetes = std::move(entetes);
  r.entetes.emplace_back("Content-Type", "application/json");
  r.corps = corps.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// The requests are made outside the coroutines: g++ 12 cannot keep a braced
// list of literals in a coroutine's frame.
main::Requete requete_projet(const Contexte& c, const Lot& lot) {
  nlohmann::ordered_json corps = {{"titre", lot.titre}};
  if (lot.artiste && !texte::rogner(*lot.artiste).empty()) corps["artisteNom"] = *lot.artiste;
  return post_json(c.site + "/api/projet", {{"Authorization", "Bearer " + c.jeton}}, corps);
}

main::Requete requete_version(const Contexte& c, const std::string& empreinte) {
  main::Requete r;
  r.url = rest::adresse(c.rest, "file_versions", {{"select", "id"}, {"empreinte", "eq." + empreinte}, {"limit", "1"}});
  r.entetes = rest::entetes(c.cle, c.jeton);
  return r;
}

main::Requete requete_dossier(const Contexte& c, const std::string& projet, const std::string& nom,
                              const std::optional<std::string>& parent) {
  nlohmann::ordered_json corps = {{"p_projet", projet}, {"p_nom", nom}, {"p_parent", nullptr}};
  if (parent) corps["p_parent"] = *parent;
  return post_json(rest::adresse(c.rest, "rpc/creer_dossier_fichiers", {}), rest::entetes(c.cle, c.jeton), corps);
}

// The site's project of that title, found or created; the batch of the same
// id in the current plan takes it.
asio::awaitable<Resultat<Projet>> trouver_ou_creer(Contexte& c, const Lot& lot, std::uint64_t& crees) {
  Appli& app = c.app;
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  auto requete = requete_projet(c, lot);
  auto issue = co_await envoyer(app, std::move(requete));
  if (!issue) co_return Erreur(reseau::erreur_site(app, issue.error()));
  const auto reponse = json::parse(issue->corps, nullptr, false);
  if (reponse.is_discarded()) co_return Erreur(std::string(BASE_INJOIGNABLE));
  if (!main::reussie(issue->statut)) {
    if (reponse.is_object() && reponse.contains("error") && reponse["error"].is_string()) {
      co_return Erreur(reponse["error"].get<std::string>());
    }
    co_return Erreur(std::string(PROJET_REFUSE));
  }
  if (!reponse.is_object() || !reponse.contains("id") || !reponse["id"].is_string()) {
    co_return Erreur(std::string(PROJET_SANS_ID));
  }
  Projet projet{reponse["id"].get<std::string>(), lot.titre};
  if (reponse.contains("titre") && reponse["titre"].is_string()) projet.titre = reponse["titre"].get<std::string>();
  const bool existant = reponse.contains("existant") && reponse["existant"] == true;
  const std::string_view issue_projet = existant ? "retrouvé" : "créé";
  journal::ecrire(app, fmt::format("projet « {} » {}", projet.titre, issue_projet));
  if (!existant) ++crees;
  // The user may have changed the plan meanwhile: only that batch is touched.
  auto plan = app.etat<Importation>().avec([&](Importation& i) -> std::optional<Plan> {
    if (!i.plan) return std::nullopt;
    for (auto& l : i.plan->lots) {
      if (l.id != lot.id) continue;
      l.projet = projet.id;
      l.projet_titre = projet.titre;
      l.a_creer = false;
    }
    return i.plan;
  });
  if (plan) emettre_plan(app, *plan);
  co_return projet;
}

// Whether a file version of the service carries this fingerprint; any
// failure counts as none.
asio::awaitable<bool> version_connue(Contexte& c, const std::string& empreinte) {
  auto requete = requete_version(c, empreinte);
  auto issue = co_await envoyer(c.app, std::move(requete));
  if (!issue || !main::reussie(issue->statut)) co_return false;
  const auto lignes = json::parse(issue->corps, nullptr, false);
  co_return lignes.is_array() && !lignes.empty();
}

// The id a folder creation answered: the body's, or its first element's.
std::optional<std::string> id_de_dossier(const json& corps) {
  const json* objet = &corps;
  if (corps.is_array() && !corps.empty()) objet = &corps[0];
  if (!objet->is_object() || !objet->contains("id") || !(*objet)["id"].is_string()) return std::nullopt;
  return (*objet)["id"].get<std::string>();
}

// The last folder of the sub-folder's chain in the project, each made at
// most once per run; none when the path has no folder.
asio::awaitable<Resultat<std::optional<std::string>>> chaine_de_dossiers(Contexte& c, const std::string& projet,
                                                                         const std::string& sous_dossier) {
  std::optional<std::string> parent;
  std::string partiel;
  for (auto& nom : composantes(sous_dossier)) {
    if (!partiel.empty()) partiel += '/';
    partiel += nom;
    std::string cle = projet + std::string(SEPARATEUR_CLE) + partiel;
    if (auto it = c.dossiers.find(cle); it != c.dossiers.end()) {
      parent = it->second;
      continue;
    }
    auto requete = requete_dossier(c, projet, nom, parent);
    auto issue = co_await envoyer(c.app, std::move(requete));
    if (!issue) co_return Erreur(reseau::erreur_site(c.app, issue.error()));
    const auto reponse = json::parse(issue->corps, nullptr, false);
    if (reponse.is_discarded()) co_return Erreur(std::string(BASE_INJOIGNABLE));
    auto id = id_de_dossier(reponse);
    if (!id) co_return Erreur(fmt::format(fmt::runtime(DOSSIER_NON_CREE), nom));
    c.dossiers.emplace(std::move(cle), *id);
    parent = std::move(id);
  }
  co_return parent;
}

// A task for the sound and its fingerprint.
struct Son {
  const FichierDuLot* fichier = nullptr;
  std::optional<envois::Tache> tache;
  std::optional<std::string> empreinte;
};

// The batch's new sounds, in its order, each with its task and fingerprint.
// Blocking: one trip to the blocking pool per batch, not one per sound.
std::vector<Son> sons_du_lot(Appli& app, const Lot& lot) {
  std::vector<Son> sons;
  for (const auto& f : lot.fichiers) {
    if (f.sort != Sort::neuf) continue;
    Son s{&f, envois::nouvelle_tache(app, f.chemin), std::nullopt};
    if (s.tache) s.empreinte = empreinte(app, f.chemin, f.taille);
    sons.push_back(std::move(s));
  }
  return sons;
}

}  // namespace

std::vector<std::string> composantes(std::string_view sous_dossier) {
  std::vector<std::string> noms;
  std::size_t debut = 0;
  for (;;) {
    const auto fin = sous_dossier.find('/', debut);
    const auto nom = sous_dossier.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut);
    if (!texte::rogner(nom).empty()) noms.emplace_back(nom);
    if (fin == std::string_view::npos) return noms;
    debut = fin + 1;
  }
}

asio::awaitable<Resultat<Comptes>> valider_plan(Appli& app, std::string fenetre) {
  if (auto refus = main::refuser_page_du_site(fenetre); !refus) co_return Erreur(std::move(refus.error()));
  auto plan = plan_courant(app);
  if (!plan) co_return Erreur(std::string(AUCUN_PLAN));
  std::vector<Lot> lots;
  for (auto& l : plan->lots) {
    if (l.retenu) lots.push_back(std::move(l));
  }
  if (lots.empty()) co_return Erreur(std::string(AUCUN_LOT));
  auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session) co_return Erreur(std::string(SANS_SESSION));
  auto cle = co_await config::cle_publique(app, session->reference);
  if (!cle) co_return Erreur(std::move(cle.error()));
  auto rest = session::adresse_rest(app.reglages(), session->reference);
  if (!rest) co_return Erreur(std::string(SANS_SESSION));
  Contexte c{app, app.reglages().site, std::move(*rest), std::move(*cle), std::move(session->jeton)};

  Comptes comptes;
  std::vector<envois::Tache> taches;
  for (const auto& lot : lots) {
    Projet projet;
    if (lot.projet && lot.projet_titre) {
      projet = {*lot.projet, *lot.projet_titre};
    } else if (lot.a_creer) {
      auto trouve = co_await trouver_ou_creer(c, lot, comptes.crees);
      if (!trouve) co_return Erreur(std::move(trouve.error()));
      projet = std::move(*trouve);
    } else {
      continue;
    }
    // References only: g++ 12 may free a copied capture twice across the await.
    auto sons = co_await app.bloquant([&app, &lot] { return sons_du_lot(app, lot); });
    for (auto& son : sons) {
      const FichierDuLot& f = *son.fichier;
      if (!son.tache) continue;
      if (son.empreinte) {
        const bool connue = co_await version_connue(c, *son.empreinte);
        if (connue) {
          ++comptes.deja;
          continue;
        }
      }
      std::optional<std::string> dossier;
      if (f.sous_dossier) {
        auto chaine = co_await chaine_de_dossiers(c, projet.id, *f.sous_dossier);
        if (!chaine) co_return Erreur(std::move(chaine.error()));
        dossier = std::move(*chaine);
      }
      auto& t = *son.tache;
      t.nom = f.nom;
      t.projet = projet.id;
      t.projet_titre = projet.titre;
      t.empreinte = std::move(son.empreinte);
      t.dossier_id = std::move(dossier);
      t.etat = envois::EtatTache::attente;
      taches.push_back(std::move(t));
    }
  }

  comptes.mis = app.etat<envois::File>().avec([&](envois::File& file) {
    // One pass over the queue, not one per sound: it may hold thousands.
    std::unordered_set<std::string> tenus;
    for (const auto& q : file.taches) {
      if (q.etat != envois::EtatTache::echec) tenus.insert(q.chemin);
    }
    std::uint64_t mis = 0;
    for (auto& t : taches) {
      // A path seen twice in this run goes in once, as the queue then holds it.
      if (!tenus.insert(t.chemin).second) continue;
      file.taches.push_back(std::move(t));
      ++mis;
    }
    return mis;
  });
  co_await app.bloquant([&app] { envois::enregistrer(app); });
  journal::ecrire(app, fmt::format("plan validé : {} mis en file, {} déjà chez VRIX, {} projet(s) créé(s)", comptes.mis,
                                   comptes.deja, comptes.crees));
  co_return comptes;
}

}  // namespace vrix::importation
