// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/dossier.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/dates.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/verrou.hpp"

namespace vrix::dossier {

namespace {

// Runs of white space become one space; none is left at either end.
std::u32string blancs_reduits(std::u32string_view t) {
  std::u32string r;
  r.reserve(t.size());
  // A blank is only remembered here and written before the next visible character, which drops
  // those at both ends: "  a  b " gives "a b".
  bool blanc = false;
  for (const char32_t c : t) {
    if (texte::est_blanc(c)) {
      blanc = true;
      continue;
    }
    if (blanc && !r.empty()) r += U' ';
    blanc = false;
    r += c;
  }
  return r;
}

// Works from left to right and never searches the text it has put in, so turning "-" into " - "
// comes to an end. de must not be empty, as the search moves on by its length.
std::u32string remplacer_tout(std::u32string_view t, std::u32string_view de, std::u32string_view par) {
  std::u32string r;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = t.find(de, i);
    if (j == std::u32string_view::npos) break;
    r.append(t.substr(i, j - i));
    r.append(par);
    i = j + de.size();
  }
  r.append(t.substr(i));
  return r;
}

std::string numerote(std::string_view nom, int n) {
  return n == 1 ? std::string(nom) : fmt::format("{} ({})", nom, n);
}

// The path below the folder that holds the project folder, without its first name.
fs::path sous_la_base(const fs::path& chemin) {
  // "Démo/Stems/Drums" gives "Stems/Drums"; a path of one name gives an empty path, which
  // creer_manquants takes as the root itself.
  fs::path reste;
  auto it = chemin.begin();
  if (it != chemin.end()) ++it;
  for (; it != chemin.end(); ++it) reste /= *it;
  return reste;
}

}  // namespace

// A row needs id and project_id as text, so a numeric id drops it. A missing name becomes
// "Dossier", and a missing parent puts the folder at the top level.
std::optional<DossierDeFichiers> lire_dossier(const nlohmann::json& ligne) {
  auto id = champ_texte(ligne, "id");
  auto projet = champ_texte(ligne, "project_id");
  if (!id || !projet) return std::nullopt;
  return DossierDeFichiers{std::move(*id), std::move(*projet), champ_texte(ligne, "name").value_or("Dossier"),
                           champ_texte(ligne, "parent_id")};
}

std::string nom_de_dossier(std::string_view titre) {
  // The work is done on code points, so the cut to LONGUEUR_MAX cannot split a character's UTF-8
  // bytes.
  std::u32string t = texte::vers_utf32(titre);
  for (auto& c : t) {
    if (c == U'/' || c == U':' || c == U'\\') {
      c = U'-';
    } else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      c = U' ';
    }
  }
  t = blancs_reduits(t);
  // A separator turned into a dash: every dash of the title is spaced alike,
  // so AC/DC reads AC - DC.
  if (titre.find_first_of("/:\\") != std::string_view::npos) {
    // "AC/DC - Live" is "AC-DC - Live" by now; the inner call makes it "AC-DC-Live" and the outer
    // one "AC - DC - Live".
    t = blancs_reduits(remplacer_tout(remplacer_tout(t, U" - ", U"-"), U"-", U" - "));
  }
  while (!t.empty() && (t.back() == U'.' || t.back() == U' ')) t.pop_back();
  // A title made only of dots, such as "...", is empty after the trimming and gets SANS_NOM.
  if (t.empty() || t == U"." || t == U"..") return std::string(SANS_NOM);
  if (t.size() > LONGUEUR_MAX) t.resize(LONGUEUR_MAX);
  return texte::depuis_utf32(t);
}

std::map<std::string, std::string> arbre(const std::vector<activite::ProjetTrouve>& projets) {
  std::vector<const activite::ProjetTrouve*> ordre;
  ordre.reserve(projets.size());
  for (const auto& p : projets) ordre.push_back(&p);
  // This order decides who keeps the plain name, however the projects arrive: by slug, then by id.
  // A missing slug counts as empty and goes first.
  std::ranges::stable_sort(ordre, [](const activite::ProjetTrouve* a, const activite::ProjetTrouve* b) {
    const std::string_view sa = a->slug ? std::string_view(*a->slug) : std::string_view();
    const std::string_view sb = b->slug ? std::string_view(*b->slug) : std::string_view();
    if (sa != sb) return sa < sb;
    return a->id < b->id;
  });
  std::map<std::pair<std::string, std::string>, int> vus;
  std::map<std::string, std::string> noms;
  for (const auto* p : ordre) {
    std::string nom = nom_de_dossier(p->titre);
    // Numbers run per activity and ignore case: "démo - FINAL - b" gets 1 and stays plain, then
    // "Démo - final - B" gets 2.
    const int n = ++vus[{p->org_id, texte::minuscules(nom)}];
    noms[p->id] = numerote(nom, n);
  }
  return noms;
}

std::string libelle(std::string_view nom, const fs::path& parent, const std::map<std::string, std::string>& projets,
                    std::string_view projet) {
  std::set<std::vector<std::string>> pris;
  for (const auto& [chemin, id] : projets) {
    // The project's own entry does not block it.
    if (id != projet) pris.insert(commun::cles_du_chemin(chemin));
  }
  for (int n = 1;; ++n) {
    std::string candidat = numerote(nom, n);
    // CANDIDAT_MAX ends the search: that candidate is returned without a look at the registered
    // paths.
    if (n >= CANDIDAT_MAX || !pris.contains(commun::cles_du_chemin(parent / candidat))) return candidat;
  }
}

std::string nom_de_seance(std::string_view debut, std::optional<std::chrono::seconds> decalage) {
  const auto d = date::lire_iso8601(debut);
  if (!d) return nom_de_dossier(debut);
  // An offset passed in wins over the one in the text. 2025-05-02T09:30:00+02:00 with 3600 seconds
  // gives 08h30; without it, the date's own offset gives 09h30.
  const std::int64_t ecart = decalage ? decalage->count() : d->decalage;
  return date::jour_et_heure(date::civile(d->secondes + ecart));
}

std::vector<EntreeArbre> arbre_des_seances(const std::vector<activite::ProjetTrouve>& projets,
                                           const std::vector<DossierDeFichiers>& dossiers,
                                           const std::vector<Seance>& seances,
                                           std::optional<std::chrono::seconds> decalage) {
  const auto noms = arbre(projets);
  // The keys are views into dossiers, which must stay unchanged while the map is used. With a
  // repeated id the first row wins.
  std::unordered_map<std::string_view, const DossierDeFichiers*> par_id;
  for (const auto& d : dossiers) par_id.emplace(d.id, &d);
  std::vector<EntreeArbre> entrees;
  for (const auto& p : projets) {
    const fs::path base = noms.at(p.id);
    // The project folder gets its own entry, so it is made even without folders or sessions.
    entrees.push_back({base, p.id});
    for (const auto& d : dossiers) {
      if (d.projet != p.id) continue;
      // Outermost last while walking up; a cycle ends at the length limit.
      std::vector<std::string> chaine{nom_de_dossier(d.nom)};
      std::optional<std::string_view> parent = d.parent;
      bool entiere = true;
      while (parent) {
        const auto it = par_id.find(*parent);
        if (it == par_id.end() || chaine.size() >= CHAINE_MAX) {
          // A missing parent or too long a chain drops this folder altogether, rather than hang it
          // at the wrong level.
          entiere = false;
          break;
        }
        chaine.push_back(nom_de_dossier(it->second->nom));
        parent = it->second->parent;
      }
      if (!entiere) continue;
      fs::path chemin = base;
      for (auto nom = chaine.rbegin(); nom != chaine.rend(); ++nom) chemin /= *nom;
      entrees.push_back({std::move(chemin), p.id});
    }
    for (const auto& s : seances) {
      if (s.projet == p.id) entrees.push_back({base / std::string(SEANCES) / nom_de_seance(s.debut, decalage), p.id});
    }
  }
  return entrees;
}

std::expected<std::size_t, std::error_code> creer_manquants(const fs::path& racine,
                                                            const std::vector<fs::path>& relatifs) {
  std::size_t crees = 0;
  for (const auto& relatif : relatifs) {
    // Joining an empty path would add a trailing separator to the root.
    const fs::path chemin = relatif.empty() ? racine : racine / relatif;
    std::error_code erreur;
    (void)fs::status(chemin, erreur);
    // status also reports a missing path through erreur. Any error leads to the creation, which
    // either succeeds or gives the error to return.
    if (!erreur) continue;
    erreur.clear();
    // create_directories asks for 0777; the process mask takes its part.
    fs::create_directories(chemin, erreur);
    if (erreur) return std::unexpected(erreur);
    // One per entry: parents made on the way, such as the sessions' folder, are not counted.
    ++crees;
  }
  return crees;
}

// Finds the project and its folder, reads folders, bookings and links, and only then creates
// anything, so a read that fails leaves no folder behind. projet is taken by value because the
// coroutine still needs it after being suspended; app must outlive the whole run.
asio::awaitable<Resultat<fs::path>> creer_dossiers(Appli& app, std::string projet) {
  auto acces_ = co_await acces(app, "Le dossier sera créé");
  if (!acces_) co_return Erreur(std::move(acces_.error()));
  const AccesDossiers& a = *acces_;

  // Arguments built before the awaits: g++ 12 destroys a braced temporary of
  // an awaited call twice.
  Recherche du_projet;
  du_projet.id = projet;
  auto trouves = co_await chercher_projets(app, a, std::move(du_projet));
  if (!trouves) co_return Erreur(std::move(trouves.error()));
  const auto trouve = std::ranges::find(*trouves, projet, &activite::ProjetTrouve::id);
  if (trouve == trouves->end()) co_return Erreur("Ce projet n'est pas dans ta liste.");
  const activite::ProjetTrouve p = *trouve;

  // The lambdas passed to bloquant capture by reference: the locals they use live in the coroutine
  // frame, which stays until the await is over.
  const auto activite_ = co_await app.bloquant([&app, &p] { return activite::dossier_de(app, p.org_id); });
  // This comes before the registry is read, so even a project with a registered folder needs its
  // activity's folder chosen.
  if (!activite_) co_return Erreur(fmt::format("Choisis d'abord le dossier de l'activité « {} ».", p.activite));
  const fs::path dossier_activite = *activite_;

  const auto registre_ = co_await app.bloquant([&app] { return registre::lire(app); });
  auto inscrit = co_await app.bloquant([&registre_, &p] { return registre::dossier_du_projet(*registre_, p.id); });
  fs::path dossier_projet;
  if (inscrit) {
    dossier_projet = std::move(*inscrit);
  } else {
    // The number in a name depends on the other titles of the activity, so its projects are read
    // too.
    Recherche de_l_activite;
    de_l_activite.org = p.org_id;
    auto voisins = co_await chercher_projets(app, a, std::move(de_l_activite));
    if (!voisins) co_return Erreur(std::move(voisins.error()));
    const auto noms = arbre(*voisins);
    const auto nom = noms.find(p.id);
    dossier_projet = dossier_activite / libelle(nom != noms.end() ? nom->second : nom_de_dossier(p.titre),
                                                dossier_activite, registre_->projets, p.id);
  }

  rest::Parametres de_dossiers;
  de_dossiers.emplace_back("select", "id,project_id,parent_id,name");
  de_dossiers.emplace_back("project_id", "eq." + p.id);
  rest::Parametres de_reservations;
  de_reservations.emplace_back("select", "starts_at");
  de_reservations.emplace_back("project_id", "eq." + p.id);
  // The request itself leaves out cancelled bookings here; for those reached through links the
  // check is made below, on each row.
  de_reservations.emplace_back("annulee_le", "is.null");
  rest::Parametres de_liens;
  de_liens.emplace_back("select", "bookings(starts_at,annulee_le)");
  de_liens.emplace_back("project_id", "eq." + p.id);

  auto lignes = co_await lire_pages(app, a, "file_folders", std::move(de_dossiers));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  std::vector<DossierDeFichiers> dossiers;
  for (const auto& l : *lignes) {
    if (auto d = lire_dossier(l)) dossiers.push_back(std::move(*d));
  }

  auto reservations = co_await get_avec_reprise(app, a, "bookings", std::move(de_reservations));
  if (!reservations) co_return Erreur(std::move(reservations.error()));
  std::vector<Seance> seances;
  std::unordered_set<std::string> debuts;
  for (const auto& r : *reservations) {
    if (auto debut = champ_texte(r, "starts_at")) {
      // Starts are noted as text, so a booking both direct and linked gives one session.
      debuts.insert(*debut);
      seances.push_back({p.id, std::move(*debut)});
    }
  }
  auto liens = co_await get_avec_reprise(app, a, "booking_projects", std::move(de_liens));
  if (!liens) co_return Erreur(std::move(liens.error()));
  for (const auto& l : *liens) {
    const auto b = l.is_object() ? l.find("bookings") : l.end();
    if (b == l.end() || !b->is_object()) continue;
    if (const auto annulee = b->find("annulee_le"); annulee != b->end() && !annulee->is_null()) continue;
    auto debut = champ_texte(*b, "starts_at");
    if (debut && debuts.insert(*debut).second) seances.push_back({p.id, std::move(*debut)});
  }

  // With this project alone the first name is never numbered and may differ from dossier_projet:
  // "Démo - final - B" against "Démo - final - B (2)". sous_la_base takes it off before the paths
  // are joined to the real folder.
  const auto entrees = arbre_des_seances({p}, dossiers, seances, verrou::decalage_local(app));
  std::vector<fs::path> relatifs;
  relatifs.reserve(entrees.size());
  for (const auto& e : entrees) relatifs.push_back(sous_la_base(e.chemin));
  const auto crees =
      co_await app.bloquant([&dossier_projet, &relatifs] { return creer_manquants(dossier_projet, relatifs); });
  if (!crees) co_return Erreur(fichiers::message_disque(app, crees.error()));

  // The folder count is of rows read, so it includes those left out for a missing parent.
  journal::ecrire(app, fmt::format("dossier « {} » : {} dossier(s), {} séance(s) — {} créé(s)", p.titre,
                                   dossiers.size(), seances.size(), *crees));
  co_return dossier_projet;
}

}  // namespace vrix::dossier
