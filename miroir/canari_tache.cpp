// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "miroir/canari.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/etat.hpp"
#include "miroir/rangement_appel.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::canari {

namespace {

using json = nlohmann::ordered_json;

// `json` is the ordered variant in this namespace: keys come out as inserted, which the exact
// bytes of canari.json depend on.
json compte_json(const Compte& c) { return json{{"fichiers", c.fichiers}, {"octets", c.octets}}; }

// Reads a count from a row of the site. A missing key, a negative number, a fraction or a row that
// is not an object gives none, and each caller picks its own fallback.
std::optional<std::uint64_t> entier_positif(const nlohmann::json& ligne, std::string_view cle) {
  if (!ligne.is_object()) return std::nullopt;
  const auto it = ligne.find(cle);
  if (it == ligne.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The site's count of one project's live files, page after page.
asio::awaitable<Resultat<Compte>> compter_site(Appli& app, const dossier::AccesDossiers& acces, const std::string& projet) {
  Compte c;
  std::size_t lus = 0;
  for (;;) {
    // Rebuilt for each page because the call below consumes it. Sorting by id gives the pages a
    // fixed order; without it an offset could repeat or skip rows.
    rest::Parametres p = {{"select", "id,current_version,file_versions(version_no,size_bytes)"},
                          {"project_id", "eq." + projet},
                          {"deleted_at", "is.null"},
                          {"order", "id"},
                          {"limit", std::to_string(rest::TAILLE_PAGE)},
                          {"offset", std::to_string(lus)}};
    auto page = co_await dossier::get_avec_reprise(app, acces, "files", std::move(p));
    if (!page) co_return Erreur(std::move(page.error()));
    for (const auto& ligne : *page) {
      // A row counts as a file even when its size cannot be found; it then adds 0 bytes.
      ++c.fichiers;
      const std::uint64_t version = entier_positif(ligne, "current_version").value_or(1);
      const auto it = ligne.is_object() ? ligne.find("file_versions") : ligne.end();
      if (it == ligne.end() || !it->is_array()) continue;
      for (const auto& v : *it) {
        // An entry without a version number compares unequal and is passed over. With current
        // version 2 and entries 1 (10 bytes) and 2 (12 bytes), 12 is added.
        if (entier_positif(v, "version_no") != version) continue;
        c.octets += entier_positif(v, "size_bytes").value_or(0);
        break;
      }
    }
    lus += page->size();
    // A short page is the last one. When the total is an exact multiple of the page size, one more
    // request returns an empty page and ends the loop.
    if (page->size() < rest::TAILLE_PAGE) break;
  }
  co_return c;
}

struct DossierCompte {
  fs::path chemin;
  Compte disque;
};

// The project folders under `racine` in path order, each with its count on
// this disk, exports of "En cours" included.
std::vector<DossierCompte> dossiers_et_comptes(Appli& app, const fs::path& racine) {
  // The folders are deduced from the files found, so a project folder without a single listed file
  // does not appear in the result.
  const auto contexte = miroir::projets_sous_racine(app, racine);
  const auto [fichiers, seuls] = miroir::fichiers_des_projets(app, racine, contexte);
  std::vector<fs::path> dossiers;
  for (const auto& f : fichiers) {
    fs::path d = racine;
    if (!f.place.empty()) d /= f.place;
    dossiers.push_back(d / f.nom_du_projet);
  }
  std::ranges::sort(dossiers);
  // Each file contributed its project folder, and unique only removes neighbours, hence the sort
  // first.
  dossiers.erase(std::unique(dossiers.begin(), dossiers.end()), dossiers.end());

  std::vector<fs::path> exports;
  std::error_code ec;
  for (fs::directory_iterator it(racine / "En cours", ec), fin; !ec && it != fin; it.increment(ec)) {
    const std::string nom = it->path().filename().string();
    if (nom.size() >= 9 && nom.starts_with("_Exports ")) exports.push_back(it->path());
  }
  std::vector<DossierCompte> sortie;
  sortie.reserve(dossiers.size());
  for (auto& d : dossiers) {
    Compte c = compter_disque(d);
    for (const auto& e : exports) {
      // An export folder holds one sub-folder per project name; where it has none, the count is
      // zero and changes nothing. A project with 3 files and 2 more under an export gets 5.
      const Compte x = compter_disque(e / d.filename());
      c.fichiers += x.fichiers;
      c.octets += x.octets;
    }
    sortie.push_back({std::move(d), c});
  }
  return sortie;
}

// One organisation's part of the record.
asio::awaitable<Bilan> partie(Appli& app, const miroir::Etat& etat) {
  Bilan b;
  b.org = etat.org;
  // The tidying plan: folders out of place are proposed to the user; a plan
  // that fails counts 0 and says nothing.
  b.ecarts_de_place = 0;
  // This runs before access to the site is asked for, so the proposal is made and the number kept
  // even if the check then fails.
  if (const auto appels = miroir::rangement_installe(app); appels.planifier) {
    const auto plan = co_await appels.planifier(app, etat.org, fs::path(etat.racine));
    if (plan) b.ecarts_de_place = plan->a_deplacer;
    // Empty folders alone are enough for a proposal, yet they do not enter `ecarts_de_place`.
    if (plan && (plan->a_deplacer > 0 || plan->vides > 0) && appels.proposer) {
      // A value returned here is the reason for putting the tidying off; it is logged and the
      // check goes on.
      if (auto e = co_await appels.proposer(app, etat.org, fs::path(etat.racine))) {
        journal::ecrire(app, fmt::format("canari : rangement reporté ({})", *e));
      }
    }
  }
  // Builds a fresh record for a failure: matches and differences gathered so far are dropped, and
  // only the number of folders out of place is carried over.
  const auto echec = [&](std::string erreur) {
    Bilan e;
    e.quand = commun::maintenant(app);
    e.org = etat.org;
    e.erreur = std::move(erreur);
    e.ecarts_de_place = b.ecarts_de_place;
    return e;
  };

  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return echec(std::move(acces.error()));
  const registre::Instantane reg = co_await registre::lire_attendu(app);
  // Asks for the deleted projects, because the local registry may still link a folder to one of
  // them.
  rest::Parametres p = {{"select", "id"}, {"org_id", "eq." + etat.org}, {"deleted_at", "not.is.null"}};
  auto supprimes = co_await dossier::lire_pages(app, *acces, "projects", std::move(p));
  if (!supprimes) co_return echec(std::move(supprimes.error()));
  std::unordered_set<std::string> effaces;
  for (const auto& l : *supprimes) {
    if (auto id = dossier::champ_texte(l, "id")) effaces.insert(std::move(*id));
  }

  const fs::path racine(etat.racine);
  const auto lister = [&app, &racine] { return dossiers_et_comptes(app, racine); };
  // The lambda borrows `app` and `racine`; `racine` lives in this coroutine's frame, which lasts
  // beyond the wait.
  const std::vector<DossierCompte> dossiers = co_await app.bloquant(lister);

  // The site's count by project id. Two folders linked to one project are each compared with it,
  // but the site is asked once.
  std::map<std::string, Compte> du_site;
  for (const auto& d : dossiers) {
    const std::string texte = registre::cle_du_chemin(d.chemin);
    std::optional<std::string> projet;
    // A link to a deleted project is treated as no link, so the folder is reported as having no
    // project on the site.
    if (const auto it = reg->projets.find(registre::cle_du_chemin(d.chemin));
        it != reg->projets.end() && !effaces.contains(it->second)) {
      projet = it->second;
    }
    if (!projet) {
      b.sans_projet.push_back(texte);
      continue;
    }
    auto deja = du_site.find(*projet);
    if (deja == du_site.end()) {
      auto c = co_await compter_site(app, *acces, *projet);
      // One count that fails gives up the whole organisation, not just this folder.
      if (!c) co_return echec(std::move(c.error()));
      deja = du_site.emplace(*projet, *c).first;
    }
    // Both the number of files and the bytes must agree; 3 files of 300 bytes against 3 of 299 is
    // a difference.
    if (d.disque == deja->second) {
      ++b.identiques;
    } else {
      b.ecarts.push_back({texte, *projet, d.disque, deja->second});
    }
  }
  b.quand = commun::maintenant(app);
  co_return b;
}

}  // namespace

bool controle_du(const std::optional<Bilan>& dernier, std::uint64_t maintenant, int heure_locale) {
  if (!dernier) return true;
  // The subtraction is unsigned: a record dated later than now would wrap to a huge age and be due
  // at once, so its age is taken as 0.
  const std::uint64_t age = maintenant > dernier->quand ? maintenant - dernier->quand : 0;
  // Both limits are strict. An unknown hour, passed as -1, leaves only the one-day limit.
  return age > AGE_MAX || (heure_locale == 3 && age > AGE_MAX_A_TROIS_HEURES);
}

std::string serialiser(const Bilan& b) {
  json ecarts = json::array();
  for (const auto& e : b.ecarts) {
    ecarts.push_back(json{
        {"dossier", e.dossier}, {"projet", e.projet}, {"disque", compte_json(e.disque)}, {"site", compte_json(e.site)}});
  }
  // These names must match those analyser_bilan looks up. The absence of an error is written as
  // null, so the key is there in both cases.
  const json j{{"quand", b.quand},
               {"org", b.org},
               {"identiques", b.identiques},
               {"ecarts", std::move(ecarts)},
               {"sans_projet", b.sans_projet},
               {"erreur", b.erreur ? json(*b.erreur) : json(nullptr)},
               {"ecarts_de_place", b.ecarts_de_place}};
  // A path that is not UTF-8 is written with its bad bytes replaced.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

bool ecrire_bilan(const fs::path& chemin, const Bilan& bilan) {
  return fichiers::ecrire_atomique(chemin, serialiser(bilan)).has_value();
}

// Takes the organisations one after the other and adds up their parts; with none, the record has
// an empty `org` and zero counts.
asio::awaitable<Bilan> controler(Appli& app) {
  std::vector<Bilan> parties;
  for (const auto& etat : miroir::etats(app)) parties.push_back(co_await partie(app, etat));
  Bilan b;
  std::vector<std::string> orgs;
  for (auto& p : parties) {
    orgs.push_back(p.org);
    b.identiques += p.identiques;
    b.ecarts_de_place += p.ecarts_de_place;
    std::ranges::move(p.ecarts, std::back_inserter(b.ecarts));
    std::ranges::move(p.sans_projet, std::back_inserter(b.sans_projet));
    // The first error stands for the whole record, while the counts of organisations that
    // succeeded stay. With 3 matches in one and a failure in the next, the record holds 3 and the
    // error, and phrase reports the failure.
    if (!b.erreur && p.erreur) b.erreur = p.erreur;
  }
  b.org = fmt::format("{}", fmt::join(orgs, ","));
  b.quand = commun::maintenant(app);
  co_return b;
}

asio::awaitable<void> tache(Appli& app) {
  const std::uint64_t maintenant = commun::maintenant(app);
  const auto secondes = static_cast<time_t>(maintenant);
  // If the local time cannot be worked out, the hour becomes -1 and the early limit of the 03:00
  // hour does not apply.
  struct tm local {};
  const int heure = ::localtime_r(&secondes, &local) ? local.tm_hour : -1;
  if (!controle_du(lire_bilan(app), maintenant, heure)) co_return;
  // Leaves before anything is written, so the check is still due when a first folder is followed.
  if (miroir::etats(app).empty()) co_return;

  // A check that failed also carries the current time and is saved below, so the next attempt
  // waits for the usual age.
  const Bilan b = co_await controler(app);
  // A failed write is left to the next round: the record in place still decides.
  if (const auto chemin = chemin_bilan(app)) ecrire_bilan(*chemin, b);
  const std::string p = phrase(b);
  journal::ecrire(app, fmt::format("canari : {}", p));
  // The detail of the error goes to the log alone; the windows receive the sentence.
  if (b.erreur) journal::ecrire(app, fmt::format("canari : {}", *b.erreur));
  for (const auto& e : b.ecarts) {
    journal::ecrire(app, fmt::format("canari : écart « {} » disque {} site {}", e.dossier, en_texte(e.disque),
                                     en_texte(e.site)));
  }
  if (app.a_un_bureau()) {
    try {
      // The payload is the sentence as a JSON string, quotes included.
      app.bureau().emettre(std::string(EVENEMENT), nlohmann::json(p).dump());
    } catch (...) {
      // A window that cannot be told asks again with the command.
    }
  }
}

}  // namespace vrix::canari
