#include "service/dossier.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "service/commun.hpp"
#include "service/config.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace vrix::dossier {

std::vector<std::string> chemins_relatifs(const std::vector<fs::path>& chemins, const fs::path& racine) {
  const auto r = commun::composantes(racine);
  std::vector<std::string> sortie;
  sortie.reserve(chemins.size());
  for (const auto& chemin : chemins) {
    const auto c = commun::composantes(chemin);
    if (c.size() >= r.size() && std::equal(r.begin(), r.end(), c.begin())) {
      std::string reste;
      for (std::size_t i = r.size(); i < c.size(); ++i) {
        if (!reste.empty()) reste += '/';
        reste += c[i];
      }
      if (texte::utf8_valide(reste)) {
        sortie.push_back(std::move(reste));
        continue;
      }
    }
    sortie.push_back(texte::remplacer_invalides(chemin.native()));
  }
  return sortie;
}

std::optional<fs::path> sous_le_projet(const fs::path& projet, std::string_view relatif) {
  if (relatif.starts_with('/') || relatif.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path sortie = projet;
  std::size_t i = 0;
  while (i <= relatif.size()) {
    std::size_t fin = relatif.find('/', i);
    if (fin == std::string_view::npos) fin = relatif.size();
    const auto partie = relatif.substr(i, fin - i);
    if (partie == "..") return std::nullopt;
    if (!partie.empty() && partie != ".") sortie /= std::string(partie);
    i = fin + 1;
  }
  return sortie;
}

asio::awaitable<Resultat<AccesDossiers>> acces(Appli& app, std::string libelle) {
  if (!reseau::en_ligne(app)) co_return Erreur(fmt::format("Pas de réseau. {} au retour.", libelle));
  auto s = co_await main::session_valable(app, MARGE);
  if (!s) co_return Erreur(std::string(SANS_SESSION));
  auto cle = co_await config::cle_publique(app, s->reference);
  if (!cle) co_return Erreur(std::move(cle.error()));
  auto base = session::adresse_rest(app.reglages(), s->reference);
  if (!base) co_return Erreur(std::string(SANS_SESSION));
  auto jeton = std::make_shared<Partage<std::string>>(std::move(s->jeton));
  co_return AccesDossiers{std::move(*base), std::move(*cle), std::move(jeton), std::move(s->utilisateur)};
}

namespace {

std::int64_t secondes_du_jeton(Appli& app, const AccesDossiers& acces) {
  return session::secondes_restantes(app, acces.jeton->copie());
}

}  // namespace

asio::awaitable<bool> relever_jeton(Appli& app, const AccesDossiers& acces, bool force) {
  std::int64_t marge = MARGE;
  if (force) marge = std::max(MARGE, secondes_du_jeton(app, acces) + 1);
  auto s = co_await main::session_valable(app, marge);
  if (!s) co_return false;
  co_return acces.jeton->avec([&](std::string& jeton) {
    if (force && s->jeton == jeton) return false;
    jeton = std::move(s->jeton);
    return true;
  });
}

asio::awaitable<main::Issue> envoyer_get(Appli& app, const AccesDossiers& acces, std::string table,
                                         rest::Parametres parametres) {
  main::Requete r;
  r.url = rest::adresse(acces.base, table, parametres);
  r.entetes = rest::entetes(acces.cle, acces.jeton->copie());
  co_return co_await main::client_http(app).envoyer(std::move(r));
}

asio::awaitable<Resultat<rest::Lignes>> get_avec_reprise(Appli& app, const AccesDossiers& acces, std::string table,
                                                         rest::Parametres parametres) {
  if (secondes_du_jeton(app, acces) < MARGE) (void)co_await relever_jeton(app, acces, false);
  auto issue = co_await envoyer_get(app, acces, table, parametres);
  if (issue && issue->statut == 401 && co_await relever_jeton(app, acces, true)) {
    journal::ecrire(app, fmt::format("dossiers : {} → 401, jeton relevé, nouvel essai", table));
    issue = co_await envoyer_get(app, acces, table, parametres);
  }
  reseau::observer(app, issue);
  if (!issue) co_return Erreur(std::string(PAS_DE_RESEAU));
  const long statut = issue->statut;
  if (main::reussie(statut)) {
    auto valeur = nlohmann::json::parse(issue->corps, nullptr, false);
    if (!valeur.is_array()) co_return Erreur(std::string(BASE_INJOIGNABLE));
    co_return valeur.get<rest::Lignes>();
  }
  journal::ecrire(app, fmt::format("dossiers : {} → {} {}", table, reseau::texte_statut(statut),
                                   rest::extrait(issue->corps)));
  co_return Erreur(std::string(statut >= 500 && statut <= 599 ? SITE_LENT : BASE_INJOIGNABLE));
}

asio::awaitable<Resultat<rest::Lignes>> lire_pages(Appli& app, const AccesDossiers& acces, std::string table,
                                                   rest::Parametres parametres) {
  rest::LecturePage page = [&app, &acces, &table](rest::Parametres p) {
    return get_avec_reprise(app, acces, table, std::move(p));
  };
  co_return co_await rest::lire_pages(std::move(page), std::move(parametres));
}

std::optional<std::string> champ_texte(const nlohmann::json& ligne, std::string_view cle) {
  if (!ligne.is_object()) return std::nullopt;
  const auto it = ligne.find(cle);
  if (it == ligne.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string nettoyer_recherche(std::string_view texte) {
  std::string r;
  for (const char c : texte) {
    if (c != '(' && c != ')' && c != '*' && c != ',' && c != '.' && c != '\\') r += c;
  }
  return r;
}

asio::awaitable<Resultat<std::vector<activite::ProjetTrouve>>> chercher_projets(Appli& app, const AccesDossiers& acces,
                                                                               Recherche recherche) {
  rest::Parametres p;
  if (recherche.org) p.emplace_back("org_id", "eq." + *recherche.org);
  if (recherche.id) p.emplace_back("id", "eq." + *recherche.id);
  if (recherche.q) {
    if (const auto mots = texte::rogner(*recherche.q); !mots.empty()) {
      p.emplace_back("title", "ilike.*" + nettoyer_recherche(mots) + "*");
    }
  }
  std::string colonnes = "id,slug,org_id,title,created_at,updated_at,organizations!projects_org_id_fkey(name)";
  if (recherche.avec_fichiers) {
    p.emplace_back("files.deleted_at", "is.null");
    colonnes += ",files!files_project_id_fkey(id)";
  }
  p.emplace_back("select", std::move(colonnes));
  p.emplace_back("deleted_at", "is.null");
  p.emplace_back("order", "updated_at.desc");
  p.emplace_back("limit", std::to_string(rest::TAILLE_PAGE));
  auto lignes = co_await get_avec_reprise(app, acces, "projects", std::move(p));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  std::vector<activite::ProjetTrouve> projets;
  for (const auto& l : *lignes) {
    if (auto projet = activite::lire_projet(l)) projets.push_back(std::move(*projet));
  }
  co_return projets;
}

}  // namespace vrix::dossier
