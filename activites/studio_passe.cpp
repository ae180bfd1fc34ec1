// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/studio_passe.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "activites/studio_freres.hpp"
#include "base/texte.hpp"
#include "miroir/chemins_projets.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/client_http.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/reseau.hpp"

namespace vrix::studio {

namespace {

using nlohmann::json;

// Decimal gigabytes: 2,500,000,000 bytes are reported as 2.5.
constexpr double OCTETS_PAR_GO = 1e9;
// Limit on how much of a refused answer's body goes into the error text of relier_fiche.
constexpr std::size_t EXTRAIT_CONTACTS = 200;

// Errors reach this code as plain text, so a session problem is recognised by "401" or "JWT" in
// the message, case included. creer then renews the access and tries once more; traiter_artiste
// ends the pass.
bool parle_de_jeton(std::string_view texte) {
  return texte.find("401") != std::string_view::npos || texte.find("JWT") != std::string_view::npos;
}

// Reads a field of an answer without throwing: a non-object, a missing key, null or a number all
// give none, and nothing is converted to text.
std::optional<std::string> texte_de(const json& objet, const char* cle) {
  if (!objet.is_object()) return std::nullopt;
  const auto it = objet.find(cle);
  if (it == objet.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Entries of a folder that are directories, links followed; unreadable entries skipped.
Resultat<std::vector<fs::directory_entry>> sous_dossiers(const fs::path& dossier) {
  // Only a folder that cannot be opened is reported as an error. A failure partway through ends
  // the listing with what was read so far.
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return Erreur(ec.message());
  std::vector<fs::directory_entry> r;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate code for each entry, so that one unreadable entry is skipped without ending the
    // loop.
    std::error_code e2;
    if (it->is_directory(e2) && !e2) r.push_back(*it);
  }
  return r;
}

// Names are compared in lower case, so "Samples" and "SAMPLES" are both passed over. What is set
// aside here is neither taken as a project nor searched.
bool a_ecarter(std::string_view nom) {
  const std::string m = texte::minuscules(nom);
  return m.starts_with('.') || m == "backup" || m == "samples" || m == "ableton project info" ||
         m.ends_with(".logicx") || m.ends_with(".band");
}

// Walks down until it meets a project and does not look below it. An unreadable folder adds
// nothing and does not stop the search.
void chercher_projets(const fs::path& dossier, std::vector<fs::path>& trouves) {
  auto entrees = sous_dossiers(dossier);
  if (!entrees) return;
  for (const auto& e : *entrees) {
    if (a_ecarter(e.path().filename().string())) continue;
    // The order matters. A folder with a session of its own is the project; failing that, an outer
    // Live folder yields its main set folder alone. With "Song Project" holding "Song Project" and
    // "Song v2", only the inner "Song Project" is added, so "Song v2" gets no project from this
    // search.
    if (commun::contient_session(e.path())) {
      trouves.push_back(e.path());
    } else if (auto live = projets_live(e.path())) {
      trouves.push_back(*live);
    } else {
      chercher_projets(e.path(), trouves);
    }
  }
}

double go(std::uint64_t octets) { return static_cast<double>(octets) / OCTETS_PAR_GO; }

// What one artist's matching answer says the pass may do.
struct Rapprochement {
  // "nouveau" and "relie" let the artist's files go up; "inconnu" can still become "nouveau"
  // through client_du_studio. Anything else is journaled and the artist is passed over.
  std::string etat;
  // The artist's own organisation. When set, new projects are created there and shared with the
  // studio; when absent, they are created in the studio's organisation.
  std::optional<std::string> activite;
  // The artist's folder on the studio's side; traiter_artiste goes no further without it.
  std::optional<std::string> dossier;
  std::optional<std::string> contact;
};

// An answer without a readable state is treated as "inconnu".
Rapprochement lire_rapprochement(const json& reponse) {
  return {texte_de(reponse, "etat").value_or("inconnu"), texte_de(reponse, "activiteArtiste"),
          texte_de(reponse, "dossierStudio"), texte_de(reponse, "contact")};
}

// Everything one pass carries from artist to artist.
struct Passe {
  // The application and the tools are held by reference and must outlive the pass; passage_complet
  // keeps its own copy of the tools for that reason.
  Passe(Appli& a, OutilsProjet& o, Config c, miroir::Acces ac, std::string studio)
      : app(a), outils(o), config(std::move(c)), acces(std::move(ac)), org(std::move(studio)) {}
  Appli& app;
  OutilsProjet& outils;
  // A working copy whose counters grow from artist to artist; sauver writes it back.
  Config config;
  // Replaced at each artist, and again when creer renews an expired session.
  miroir::Acces acces;
  std::string org;
  // Ids of the studio's projects filed in no folder, read once at the start of the pass. It stays
  // empty if that reading fails, and then nothing gets filed.
  std::set<std::string> sans_dossier;
  Connus connus;
  std::uint64_t rien_de_neuf = 0;
  // Set when an earlier complete pass reached its end; only then may an unchanged artist be
  // skipped.
  bool fait = false;
};

asio::awaitable<void> sauver(Passe& p) {
  co_await p.app.bloquant([&p] { ecrire_config(p.app, p.config); });
}

asio::awaitable<void> rafraichir(Passe& p) {
  co_await p.app.bloquant(
      [&p] { rafraichir_connus(p.app, p.connus, p.config.fichiers_montes, p.config.projets_crees); });
}

void noter(Passe& p, std::string ligne) { journal::ecrire(p.app, std::move(ligne)); }

// Steps a to d for an artist the service does not know, when `depuis` is set.
asio::awaitable<Resultat<Rapprochement>> client_du_studio(Passe& p, const std::string& nom) {
  // Named first: g++ 12 rejects braced lists of literals inside a co_await.
  rest::Parametres p_dossiers = {
      {"select", "id,name"}, {"org_id", "eq." + p.org}, {"parent_id", "is.null"}, {"deleted_at", "is.null"}};
  // All top-level folders are read and compared here, because names are matched in normalised form
  // on both sides. The first match wins.
  auto dossiers = co_await miroir::lire_pages(p.app, p.acces, "project_folders", std::move(p_dossiers));
  if (!dossiers) co_return Erreur(std::move(dossiers.error()));
  std::optional<std::string> dossier;
  const std::string cle = miroir::nom_normalise(nom);
  for (const auto& ligne : *dossiers) {
    const auto n = texte_de(ligne, "name");
    if (!n || miroir::nom_normalise(*n) != cle) continue;
    dossier = texte_de(ligne, "id");
    break;
  }
  // A folder is created only when no existing one matches, so a later pass finds this one again
  // instead of adding another.
  if (!dossier) {
    json corps = {{"p_org", p.org}, {"p_name", std::string(texte::rogner(nom))}, {"p_parent", nullptr}};
    auto cree = co_await miroir::rpc(p.app, p.acces, "creer_dossier_activite", corps);
    if (!cree) co_return Erreur(std::move(cree.error()));
    dossier = texte_de(*cree, "id");
    // The contact lookup and the filing of projects both need this id, so an answer without one
    // counts as a failure.
    if (!dossier) co_return Erreur(std::string(SANS_IDENTIFIANT));
  }
  rest::Parametres p_contacts = {{"select", "id"}, {"org_id", "eq." + p.org}, {"dossier_id", "eq." + *dossier}};
  auto contacts = co_await miroir::lire_table(p.app, p.acces, "contacts", std::move(p_contacts));
  if (!contacts) co_return Erreur(std::move(contacts.error()));
  // No contact is a normal case: creer then makes no link to a client record.
  std::optional<std::string> contact;
  if (!contacts->empty()) contact = texte_de(contacts->front(), "id");
  noter(p, fmt::format(fmt::runtime(LIGNE_CLIENT), nom, *dossier));
  // No organisation of the artist's own is given, so creer puts the projects in the studio's.
  co_return Rapprochement{std::string("nouveau"), std::nullopt, std::move(dossier), std::move(contact)};
}

// The link of a new studio project to the artist's client record.
asio::awaitable<Resultat<void>> relier_fiche(Passe& p, const std::string& projet, const std::string& contact) {
  main::Requete r;
  r.methode = "POST";
  r.url = rest::adresse(p.acces.base, "project_contacts", {});
  r.entetes = rest::entetes(p.acces.cle, p.acces.jeton);
  // With ignore-duplicates, a link that already exists is left as it is instead of being refused,
  // so sending it twice does no harm.
  r.entetes.emplace_back("Prefer", "resolution=ignore-duplicates,return=minimal");
  r.entetes.emplace_back("Content-Type", "application/json");
  r.corps = json{{"project_id", projet}, {"contact_id", contact}, {"role", "client"}}.dump();
  auto issue = co_await main::client_http(p.app).envoyer(std::move(r));
  // A request that got no answer and one that was refused give different texts; only the second
  // has a status and a body to quote.
  if (!issue) co_return Erreur("Le site n'a pas répondu : " + issue.error().texte);
  if (main::reussie(issue->statut)) co_return Resultat<void>{};
  co_return Erreur(fmt::format("project_contacts ({}) : {}", reseau::texte_statut(issue->statut),
                               std::string(texte::debut(texte::remplacer_invalides(issue->corps), EXTRAIT_CONTACTS))));
}

// A project for the folder; none when it could not be created. The whole
// pass ends (the outer error) when the access cannot be renewed.
asio::awaitable<Resultat<std::optional<std::string>>> creer(Passe& p, const fs::path& artiste, const std::string& nom,
                                                            const fs::path& dossier, const Rapprochement& r) {
  std::string titre = commun::titre_propre(nom_d_artiste(dossier));
  // An untitled folder takes its title from its parent: "Ana/Beat/Untitled" is named after "Beat".
  // Directly under the artist, as in "Ana/Untitled", the title is kept, since the parent would
  // give the artist's name.
  if (!commun::meme_chemin(dossier.parent_path(), artiste)) {
    const std::string m = texte::minuscules(titre);
    if (m == "sans titre" || m == "untitled") titre = commun::titre_propre(nom_d_artiste(dossier.parent_path()));
  }
  const std::string org = r.activite.value_or(p.org);
  auto id = co_await creer_projet(p.app, p.acces, titre, org);
  // One renewal and one retry, for session errors only. Other refusals, or a second failure, fall
  // through to the journal line below.
  if (!id && parle_de_jeton(id.error())) {
    auto neuf = co_await miroir::acces(p.app);
    if (!neuf) co_return Erreur(std::move(neuf.error()));
    p.acces = std::move(*neuf);
    id = co_await creer_projet(p.app, p.acces, titre, org);
  }
  // The empty value tells the caller to go on with the next project; the error counted here keeps
  // the artist from being declared complete.
  if (!id) {
    noter(p, fmt::format(fmt::runtime(LIGNE_CREATION_REFUSEE), nom, titre, id.error()));
    p.config.erreurs += 1;
    co_return std::optional<std::string>{};
  }

  // In the studio's organisation the project is moved into the artist's folder; in the artist's
  // own it is shared into that folder. A refusal is counted but does not undo the creation. Both
  // branches rely on the caller having checked that the folder id is present.
  if (!r.activite) {
    json corps = {{"p_project", *id}, {"p_folder", *r.dossier}};
    auto range = co_await miroir::rpc(p.app, p.acces, "move_project", std::move(corps));
    if (!range) {
      noter(p, fmt::format(fmt::runtime(LIGNE_RANGEMENT_REFUSE), nom, titre, range.error()));
      p.config.erreurs += 1;
    }
  } else {
    json corps = {{"p_project", *id}, {"p_org_studio", p.org}, {"p_dossier", *r.dossier}};
    auto partage = co_await miroir::rpc(p.app, p.acces, "partager_avec_le_studio", std::move(corps));
    if (!partage) {
      noter(p, fmt::format(fmt::runtime(LIGNE_PARTAGE_REFUSE), nom, titre, partage.error()));
      p.config.erreurs += 1;
    }
  }
  // A missing link is journaled without being counted as an error, so the artist can still be
  // complete.
  if (r.contact && !r.activite) {
    auto fiche = co_await relier_fiche(p, *id, *r.contact);
    if (!fiche) noter(p, fmt::format(fmt::runtime(LIGNE_FICHE), nom, titre, fiche.error()));
  }

  // Tying the folder to its id comes even after a refused filing or sharing. Without it the next
  // lookup would miss the project and create a second one.
  co_await p.app.bloquant([&] { registre::relier(p.app, dossier, *id); });
  p.config.projets_crees += 1;
  noter(p, fmt::format(fmt::runtime(LIGNE_CREE), titre, r.activite ? CHEZ_L_ARTISTE : CHEZ_LE_STUDIO, nom));
  co_return std::optional<std::string>(std::move(*id));
}

// The artist's upload-state lines, each with its project's organisation.
asio::awaitable<void> publier_lignes(Passe& p, Artiste& artiste) {
  if (artiste.lignes.empty()) co_return;
  std::vector<std::string> ids;
  for (const auto& l : artiste.lignes)
    if (l.projet) ids.push_back(*l.projet);
  std::map<std::string, std::string> orgs;
  // Ids are asked for in slices of at most IDS_PAR_LECTURE, the last one shorter. If one slice
  // fails, none of the artist's lines is published.
  for (std::size_t i = 0; i < ids.size(); i += IDS_PAR_LECTURE) {
    const std::span<const std::string> morceau(ids.data() + i, std::min(IDS_PAR_LECTURE, ids.size() - i));
    rest::Parametres p_orgs = {{"select", "id,org_id"}, {"deleted_at", "is.null"}, {"id", rest::liste_in(morceau)}};
    auto lignes = co_await miroir::lire_table(p.app, p.acces, "projects", std::move(p_orgs));
    if (!lignes) {
      noter(p, fmt::format(fmt::runtime(LIGNE_ETAT_NON_ENVOYE), artiste.nom, lignes.error()));
      co_return;
    }
    for (const auto& l : *lignes) {
      auto id = texte_de(l, "id");
      auto org = texte_de(l, "org_id");
      if (id && org) orgs[*id] = *org;
    }
  }
  std::vector<etat_montee::Ligne> publiees;
  for (auto& l : artiste.lignes) {
    if (!l.projet) continue;
    const auto it = orgs.find(*l.projet);
    // The reading leaves out deleted projects, so their lines find no organisation and are
    // dropped.
    if (it == orgs.end()) continue;
    l.org = it->second;
    publiees.push_back(std::move(l));
  }
  etat_montee::ajouter_lignes(p.app, std::move(publiees));
}

// Whether a registry project inside the artist folder is one the service files nowhere.
bool tient_un_projet_sans_dossier(const Passe& p, const fs::path& artiste) {
  // Keeps an otherwise unchanged artist from being skipped while a project still has to be filed.
  // Without a registry there is nothing to compare, and the answer is no.
  if (!p.connus.registre) return false;
  for (const auto& [chemin, id] : p.connus.registre->projets)
    if (p.sans_dossier.contains(id) && commun::commence_par(chemin, artiste)) return true;
  return false;
}

// One artist; `suivant` goes on with the next one.
asio::awaitable<IssueProjet> traiter_artiste(Passe& p, const fs::path& dossier) {
  using Genre = IssueProjet::Genre;
  const std::string nom = nom_d_artiste(dossier);
  co_await attendre_repos(p.app, p.config.sans_attendre);
  const auto projets = co_await p.app.bloquant([&dossier] { return projets_de_l_artiste(dossier); });
  co_await rafraichir(p);

  // The short way out, taken before any matching request. It needs an earlier complete pass, no
  // restriction to chosen artists and no project left to file; then the disk is compared with what
  // is known.
  if (p.fait && p.config.seulement.empty() && !tient_un_projet_sans_dossier(p, dossier)) {
    // Stands in for a registry that could not be had: any project folder then counts as new, while
    // an artist without projects is still skipped.
    static const registre::Registre VIDE{};
    const registre::Registre& reg = p.connus.registre ? *p.connus.registre : VIDE;
    if (co_await p.app.bloquant([&] { return rien_de_neuf(projets, reg, p.connus.faits); })) {
      p.rien_de_neuf += 1;
      co_return IssueProjet{};
    }
  }

  // Access is asked for again at each artist, as a long pass can outlast a session. Failure here
  // ends the whole pass.
  auto acces = co_await miroir::acces(p.app);
  if (!acces) co_return IssueProjet{Genre::erreur, std::move(acces.error())};
  p.acces = std::move(*acces);

  json demande = {{"p_studio", p.org}, {"p_dossier", nom}};
  auto reponse = co_await miroir::rpc(p.app, p.acces, "dossier_artiste_du_studio", std::move(demande));
  if (!reponse) {
    // An expired session would fail for the next artists too, so the counters are saved and the
    // pass ends. Any other refusal costs this artist alone.
    if (parle_de_jeton(reponse.error())) {
      co_await sauver(p);
      co_return IssueProjet{Genre::erreur, fmt::format(fmt::runtime(LIGNE_SESSION_EXPIREE), reponse.error())};
    }
    noter(p, fmt::format(fmt::runtime(LIGNE_RAPPROCHEMENT), nom, reponse.error()));
    p.config.erreurs += 1;
    co_return IssueProjet{};
  }
  Rapprochement r = lire_rapprochement(*reponse);
  // Unknown artists are given a client folder only when the configuration has a starting date;
  // otherwise they end in the branch below.
  if (r.etat == "inconnu" && p.config.depuis) {
    auto client = co_await client_du_studio(p, nom);
    if (!client) {
      noter(p, fmt::format(fmt::runtime(LIGNE_CLIENT_PAS_CREE), nom, client.error()));
      p.config.erreurs += 1;
      co_return IssueProjet{};
    }
    r = std::move(*client);
  }
  if (r.etat != "nouveau" && r.etat != "relie") {
    // Each artist's last reported state is remembered, so the same state on the next pass writes
    // no line, while a changed one is journaled again.
    const bool deja = p.app.etat_ou_nouveau<EtatsSignales>().avec([&](EtatsSignales& s) {
      auto it = std::ranges::find(s.etats, nom, &std::pair<std::string, std::string>::first);
      if (it != s.etats.end() && it->second == r.etat) return true;
      if (it != s.etats.end()) {
        it->second = r.etat;
      } else {
        s.etats.emplace_back(nom, r.etat);
      }
      return false;
    });
    if (!deja) noter(p, fmt::format(fmt::runtime(LIGNE_RIEN_NE_MONTE), nom, r.etat));
    co_return IssueProjet{};
  }
  if (!r.dossier) {
    noter(p, fmt::format(fmt::runtime(LIGNE_SANS_DOSSIER), nom));
    co_return IssueProjet{};
  }

  // The artist's projects the service files nowhere go into its studio folder.
  const registre::Instantane reg = co_await registre::lire_attendu(p.app);
  // The conditional yields a copy of the map, which the loop keeps for its whole length, so the
  // walk does not depend on the registry staying unchanged during the requests.
  for (const auto& [chemin, id] : reg ? reg->projets : std::map<std::string, std::string>{}) {
    if (!p.sans_dossier.contains(id) || !commun::commence_par(chemin, dossier)) continue;
    json corps = {{"p_project", id}, {"p_folder", *r.dossier}};
    auto range = co_await miroir::rpc(p.app, p.acces, "move_project", std::move(corps));
    noter(p, range ? fmt::format(fmt::runtime(LIGNE_RANGE), chemin, nom)
                   : fmt::format(fmt::runtime(LIGNE_PAS_RANGE), chemin, range.error()));
  }

  // The counters run over the whole pass; these marks tell afterwards what this artist added.
  const std::uint64_t erreurs = p.config.erreurs;
  const std::uint64_t fichiers = p.config.fichiers_montes;
  const std::uint64_t crees = p.config.projets_crees;
  Artiste artiste;
  artiste.nom = nom;
  for (const auto& projet : projets) {
    // Refreshed before each lookup, so that projects tied earlier in the loop are taken into
    // account.
    co_await rafraichir(p);
    std::optional<std::string> id;
    if (p.connus.registre) {
      if (auto it = p.connus.registre->projets.find(registre::cle_du_chemin(projet)); it != p.connus.registre->projets.end())
        id = it->second;
    }
    if (!id) {
      auto cree = co_await creer(p, dossier, nom, projet, r);
      if (!cree) co_return IssueProjet{Genre::erreur, std::move(cree.error())};
      if (!*cree) continue;
      id = std::move(**cree);
    }
    auto issue = co_await traiter_projet(p.app, projet, *id, artiste, p.acces, p.config, p.connus, p.outils);
    // A stop or an error leaves at once: the artist's lines are not published and no state is
    // sent.
    if (issue.genre != Genre::suivant) co_return issue;
  }

  co_await publier_lignes(p, artiste);
  // Complete means no error added since the marks, automatic import not cut, and as many projects
  // counted as folders found. With three folders and one creation refused, the artist stays "en
  // cours".
  const bool complet = p.config.erreurs == erreurs && !artiste.import_auto_coupe && artiste.projets == projets.size();
  json etat = {{"p_studio", p.org}, {"p_dossier", nom}, {"p_complet", complet}, {"p_sessions", projets.size()}};
  (void)co_await miroir::rpc(p.app, p.acces, "studio_etat_artiste", std::move(etat));
  // A complete artist for whom nothing was sent or created gets no line. The figures printed are
  // the configuration's running totals, not this artist's share.
  if (!complet || p.config.fichiers_montes != fichiers || p.config.projets_crees != crees) {
    noter(p, fmt::format(fmt::runtime(LIGNE_ARTISTE), nom, complet ? "COMPLET" : "en cours", go(p.config.octets_montes),
                         p.config.projets_crees, p.config.erreurs));
  }
  co_return IssueProjet{};
}

}  // namespace

// A path ending in a slash has an empty last part, so "Studio/Ana/" is first reduced to
// "Studio/Ana" to give "Ana". Invalid bytes are replaced because the name goes into JSON, which
// must be valid UTF-8.
std::string nom_d_artiste(const fs::path& dossier) {
  const fs::path p = dossier.has_filename() ? dossier : dossier.parent_path();
  return texte::remplacer_invalides(p.filename().native());
}

Resultat<std::vector<fs::path>> dossiers_artistes(Appli& app, const fs::path& racine,
                                                  const std::vector<std::string>& seulement,
                                                  std::optional<std::uint64_t> depuis) {
  auto entrees = sous_dossiers(racine);
  if (!entrees) return Erreur(std::move(entrees.error()));
  std::vector<fs::path> r;
  for (const auto& e : *entrees) {
    const std::string nom = e.path().filename().string();
    if (nom.starts_with('.')) continue;
    if (!seulement.empty() && std::ranges::find(seulement, nom) == seulement.end()) continue;
    // A folder whose creation date is unknown counts as date 0, so it is left out when a later
    // starting date is set.
    if (depuis && app.nuage().creation(e.path()).value_or(0) < *depuis) continue;
    r.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives the passes a steady order.
  std::ranges::sort(r);
  return r;
}

std::vector<fs::path> projets_de_l_artiste(const fs::path& artiste) {
  std::vector<fs::path> r;
  chercher_projets(artiste, r);
  std::ranges::sort(r);
  return r;
}

// Stops at the first sign of work: an unregistered project, a walk with errors, or a file still to
// send. The registry is checked before the walk because it needs no disk access. A walk error
// counts as news, so a partly unreadable project is not skipped as unchanged. An empty list gives
// true.
bool rien_de_neuf(const std::vector<fs::path>& projets, const registre::Registre& registre,
                  const miroir::IndexDesFaits& faits) {
  for (const auto& projet : projets) {
    if (!registre.projets.contains(registre::cle_du_chemin(projet))) return false;
    const Parcours parcours = parcourir_projet(racines_du_projet(projet));
    if (!parcours.erreurs.empty()) return false;
    for (const auto& f : parcours.fichiers)
      if (etat_fichier(f.chemin, registre, faits).genre == EtatFichier::Genre::a_monter) return false;
  }
  return true;
}

// The returned text is the error that ended the pass. None covers a finished pass, a stop asked
// for along the way, and a configuration that is absent, unreadable or inactive.
asio::awaitable<std::optional<std::string>> passage_complet(Appli& app, OutilsProjet outils) {
  auto lu = co_await app.bloquant([&app] { return lire_config(app); });
  if (!lu || !lu->actif) co_return std::nullopt;
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return std::move(acces.error());
  Passe p{app, outils, std::move(*lu), std::move(*acces), app.reglages().organisation_studio};

  auto artistes = co_await app.bloquant(
      [&p] { return dossiers_artistes(p.app, p.config.racine, p.config.seulement, p.config.depuis); });
  if (!artistes) co_return std::move(artistes.error());

  rest::Parametres p_sans = {{"select", "id"}, {"org_id", "eq." + p.org}, {"deleted_at", "is.null"}, {"folder_id", "is.null"}};
  auto sans_dossier = co_await miroir::lire_pages(app, p.acces, "projects", std::move(p_sans));
  // A failed reading does not end the pass; it only goes without filing those projects.
  if (sans_dossier) {
    for (const auto& l : *sans_dossier)
      if (auto id = texte_de(l, "id")) p.sans_dossier.insert(std::move(*id));
  }
  p.fait = app.etat_ou_nouveau<PassageCompletFait>().copie().fait;

  for (const auto& dossier : *artistes) {
    auto issue = co_await traiter_artiste(p, dossier);
    // Leaving early skips the closing line, the completion mark and the final save below.
    if (issue.genre == IssueProjet::Genre::arret) co_return std::nullopt;
    if (issue.genre == IssueProjet::Genre::erreur) co_return std::move(issue.texte);
  }

  // A run limited to chosen artists is a trial: it switches itself off, which takes effect through
  // the save below, and does not mark a complete pass.
  if (!p.config.seulement.empty()) {
    p.config.actif = false;
    noter(p, fmt::format(fmt::runtime(LIGNE_ESSAI), fmt::join(p.config.seulement, ", "), go(p.config.octets_montes),
                         p.config.fichiers_montes, p.config.projets_crees, p.config.erreurs));
  } else {
    const std::string neuf =
        p.rien_de_neuf == 0 ? std::string() : fmt::format(fmt::runtime(SANS_RIEN_DE_NEUF), p.rien_de_neuf);
    noter(p, fmt::format(fmt::runtime(LIGNE_FINI), go(p.config.octets_montes), p.config.projets_crees,
                         p.config.erreurs, neuf));
    // Set only after every artist was gone through, since later passes rely on it to skip
    // unchanged ones.
    app.etat_ou_nouveau<PassageCompletFait>().avec([](PassageCompletFait& f) { f.fait = true; });
  }
  co_await sauver(p);
  co_return std::nullopt;
}

}  // namespace vrix::studio
