/*
 * Turns JSON rows from the REST service into project records, and downloads the full project list
 * for the user. Optional fields that are missing or of the wrong type fall back to defaults, while
 * a row without a text id is dropped, because nothing could refer to it. The listing checks the
 * network, then the session, then the public key, and stops at the first that fails with a
 * sentence meant for the user. It then asks for pages by offset until a short one arrives, and
 * converts the rows only once all of them are in.
 */
#include "service/projets.hpp"

#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/config.hpp"
#include "service/dossier.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"

namespace vrix::activite {

std::optional<ProjetTrouve> lire_projet(const nlohmann::json& ligne) {
  auto id = dossier::champ_texte(ligne, "id");
  if (!id) return std::nullopt;
  ProjetTrouve p;
  p.id = std::move(*id);
  p.titre = dossier::champ_texte(ligne, "title").value_or("Sans titre");
  const auto organisation = ligne.find("organizations");
  // A missing organisation and one whose name is not text both end in the same default.
  p.activite = (organisation != ligne.end() ? dossier::champ_texte(*organisation, "name") : std::nullopt)
                   .value_or("Activité");
  p.org_id = dossier::champ_texte(ligne, "org_id").value_or("");
  p.cree_le = dossier::champ_texte(ligne, "created_at").value_or("");
  p.slug = dossier::champ_texte(ligne, "slug");
  const auto fichiers = ligne.find("files");
  // Only an array is counted: "files": 7 gives 0, as does a row without that field.
  p.fichiers = fichiers != ligne.end() && fichiers->is_array() ? fichiers->size() : 0;
  return p;
}

}  // namespace vrix::activite

namespace vrix::main {

namespace {

constexpr std::string_view COLONNES_LISTE = "id,title,project_folders!projects_folder_id_fkey(name)";

// Rows without a text id are left out.
std::vector<ProjetDuSite> lire_projets_du_site(const std::vector<nlohmann::json>& lignes) {
  std::vector<ProjetDuSite> projets;
  projets.reserve(lignes.size());
  for (const auto& l : lignes) {
    auto id = dossier::champ_texte(l, "id");
    if (!id) continue;
    // Moving the id out is fine here, as the test above was its last use.
    ProjetDuSite p{std::move(*id), dossier::champ_texte(l, "title").value_or("Sans titre"), std::nullopt};
    if (const auto d = l.find("project_folders"); d != l.end()) p.dossier = dossier::champ_texte(*d, "name");
    projets.push_back(std::move(p));
  }
  return projets;
}

}  // namespace

nlohmann::ordered_json en_json(const ProjetDuSite& projet) {
  nlohmann::ordered_json j;
  j["id"] = projet.id;
  j["titre"] = projet.titre;
  // A default-built JSON value is null, so the "dossier" key is written even for a project in no
  // folder.
  j["dossier"] = projet.dossier ? nlohmann::ordered_json(*projet.dossier) : nlohmann::ordered_json();
  return j;
}

// The key and the offset are taken by value so that the coroutine owns them; `app` and `session`
// are references and must outlive the wait.
asio::awaitable<Issue> lire_projets(Appli& app, const session::Session& session, std::string cle,
                                    std::string decalage) {
  auto base = session::adresse_rest(app.reglages(), session.reference);
  if (!base) co_return std::unexpected(ErreurTransport{CURLE_URL_MALFORMAT, "référence de projet invalide", 0});
  Requete r;
  r.url = rest::adresse(*base, "projects",
                        {{"select", std::string(COLONNES_LISTE)},
                         {"deleted_at", "is.null"},
                         {"order", "updated_at.desc,id"},
                         {"limit", std::to_string(rest::TAILLE_PAGE)},
                         {"offset", std::move(decalage)}});
  r.entetes = rest::entetes(cle, session.jeton);
  co_return co_await client_http(app).envoyer(std::move(r));
}

asio::awaitable<Resultat<std::vector<ProjetDuSite>>> lister_projets(Appli& app) {
  if (!reseau::en_ligne(app)) co_return Erreur(std::string(PROJETS_SANS_RESEAU));
  auto s = co_await session_valable(app, 30);
  if (!s) co_return Erreur(std::string(PROJETS_SANS_SESSION));
  auto cle = co_await config::cle_publique(app, s->reference);
  if (!cle) co_return Erreur(std::move(cle.error()));
  std::vector<nlohmann::json> lignes;
  for (;;) {
    // The rows received so far give the next offset: after two pages of 1000 it is 2000.
    const std::string decalage = std::to_string(lignes.size());
    auto issue = co_await lire_projets(app, *s, *cle, decalage);
    reseau::observer(app, issue);
    if (!issue) co_return Erreur(std::string(PROJETS_SANS_RESEAU));
    if (issue->statut == 401) {
      // The key may have changed with the project: found again, the page asked once more.
      config::oublier(app);
      cle = co_await config::cle_publique(app, s->reference);
      if (!cle) co_return Erreur(std::move(cle.error()));
      issue = co_await lire_projets(app, *s, *cle, decalage);
      if (!issue) co_return Erreur(std::string(PROJETS_SANS_RESEAU));
    }
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no array
    // and so takes the error path below. A second 401 ends there too, since the key is renewed
    // only once per page.
    auto page = nlohmann::json::parse(issue->corps, nullptr, false);
    if (!reussie(issue->statut) || !page.is_array()) co_return Erreur(std::string(dossier::BASE_INJOIGNABLE));
    const std::size_t n = page.size();
    for (auto& l : page) lignes.push_back(std::move(l));
    // A full page may have more behind it, so exactly 1000 projects cost a second request, which
    // comes back empty.
    if (n < rest::TAILLE_PAGE) break;
  }
  co_return lire_projets_du_site(lignes);
}

std::string noter_refus_demarrage(Appli& app, std::string_view erreur) {
  // The detailed cause goes to the log only; the caller gets a fixed sentence to show.
  journal::ecrire(app, "lancement à l'ouverture de session refusé : " + std::string(erreur));
  return "Le Mac n'a pas accepté le changement.";
}

}  // namespace vrix::main
