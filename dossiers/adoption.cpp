// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/adoption.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "dossiers/rangement.hpp"
#include "dossiers/rangement_accord.hpp"
#include "miroir/adoption_appel.hpp"
#include "miroir/chemins_projets.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"
#include "service/suivi_mac.hpp"

namespace vrix::adoption {

namespace {

// Without following a link: a dangling one still names a file here.
bool existe(const fs::path& chemin) {
  struct stat s {};
  // Any failure counts as absent, a folder that may not be searched as well as a missing name.
  return ::lstat(chemin.c_str(), &s) == 0;
}

// The first n components joined into a path; n must not exceed the size of c.
fs::path depuis_composantes(const std::vector<std::string>& c, std::size_t n) {
  fs::path p;
  for (std::size_t i = 0; i < n; ++i) p /= c[i];
  return p;
}

std::string relatif(const std::vector<std::string>& c, std::size_t depuis) {
  std::string texte;
  for (std::size_t i = depuis; i < c.size(); ++i) {
    if (!texte.empty()) texte += '/';
    texte += c[i];
  }
  return texte;
}

// A missing key, a null or a value of another type reads as false.
bool vrai(const nlohmann::json& ligne, std::string_view cle) {
  const auto it = ligne.find(cle);
  return it != ligne.end() && it->is_boolean() && it->get<bool>();
}

// What one candidate comes to; nothing when it is skipped silently.
struct Issue {
  std::optional<std::string> refus{};
  std::optional<Adoption> adoption{};
};

// Goes from the candidate's known files to the one registered project that holds them, then to
// their deepest common folder, then down to the first session folder on that way. choisis is
// shared by the candidates of one pass: the first to claim a folder keeps it.
Issue decider_un(const Candidat& c, const CarteFichiers& fichiers, const CarteProjets& projets,
                 std::set<std::string>& choisis) {
  std::vector<fs::path> chemins;
  for (const auto& id : c.fichiers) {
    // Files with no known path here are passed over: a candidate with fifty files, two of them on
    // this Mac, is judged on those two.
    if (const auto it = fichiers.find(id); it != fichiers.end()) chemins.push_back(it->second);
  }
  if (chemins.empty()) return {};

  std::set<std::pair<std::string, std::string>> paires;
  bool hors_projet = false;
  for (const auto& chemin : chemins) {
    if (auto p = miroir::projet_contenant(projets, chemin)) {
      paires.emplace(p->first.string(), p->second);
    } else {
      hors_projet = true;
    }
  }
  // Every located file must lie in the same registered folder. Two folders, none, or one folder
  // plus a stray file outside all lead to a refusal.
  if (paires.size() != 1 || hors_projet) {
    return {.refus = fmt::format("« {} » : ses fichiers sont dans {} projets du Mac", c.titre, paires.size())};
  }
  const fs::path ancien_dossier(paires.begin()->first);
  const std::string ancien_projet = paires.begin()->second;

  // The common folder of the files' folders, in the old folder's spelling.
  std::optional<std::vector<std::string>> commun;
  for (const auto& chemin : chemins) {
    const auto sous = commun::chemin_sous(ancien_dossier, chemin);
    if (!sous) continue;
    if (!commun::nom_final(*sous)) return {};
    auto parent = commun::composantes(*sous);
    parent.pop_back();
    if (parent.empty()) return {};
    if (!commun) {
      commun = std::move(parent);
      continue;
    }
    // Keeps the shared beginning: Ancien/Morceau/Prises and Ancien/Morceau/Mix leave
    // Ancien/Morceau. The result can only get shorter, so the order of the files does not matter.
    std::size_t n = 0;
    while (n < commun->size() && n < parent.size() && (*commun)[n] == parent[n]) ++n;
    commun->resize(n);
  }
  if (!commun) return {};
  const auto base = commun::composantes(ancien_dossier);
  // The search below counts from base.size(), which holds only if the common folder begins with
  // the old folder's own components.
  if (commun->size() < base.size() || !std::equal(base.begin(), base.end(), commun->begin())) return {};

  // Down from the old folder, the first folder of a session that is not a
  // program's own side folder.
  for (std::size_t n = base.size() + 1; n <= commun->size(); ++n) {
    // The search starts one level below the old folder, which can therefore never be chosen
    // itself. With Ancien as the old folder and Ancien/Morceau/Prises in common, Morceau is tried
    // before Prises, so the outermost session folder wins.
    const fs::path dossier = depuis_composantes(*commun, n);
    if (miroir::est_dossier_technique(dossier) || !commun::contient_session(dossier)) continue;
    if (!choisis.insert(dossier.string()).second) {
      return {.refus = fmt::format("« {} » : le dossier « {} » est déjà celui d'un autre projet", c.titre,
                                   dossier.string())};
    }
    return {.adoption = Adoption{.projet = c.projet,
                                 .titre = c.titre,
                                 .dossier = dossier,
                                 .ancien_projet = ancien_projet,
                                 .ancien_dossier = ancien_dossier}};
  }
  // Reached when no level qualified. If the common folder is the old folder itself, the loop above
  // did not run at all, and the text says the files lie at its root.
  const std::string ou = commun->size() == base.size()
                             ? std::string("à la racine de l'ancien projet")
                             : fmt::format("posés dans le dossier « {} »", relatif(*commun, base.size()));
  return {.refus = fmt::format("« {} » : ses fichiers sont {}, hors d'un dossier de projet", c.titre, ou)};
}

void noter_refus(Appli& app, const Decisions& d) {
  for (const auto& texte : d.refus) {
    journal::ecrire(app, fmt::format("adoption : {} (laissé tel quel, ignoré désormais)", texte));
  }
  // The file is rewritten whole, so the ids already in it are read first and the new ones added;
  // otherwise earlier refusals would be forgotten.
  auto ignorees = lire_ignorees(app);
  ignorees.insert(d.refuses.begin(), d.refuses.end());
  // A failed write is silent: the same cases come back at the next pass.
  if (const auto chemin = chemin_ignorees(app)) (void)fichiers::ecrire_atomique(*chemin, texte_des_ignorees(ignorees));
}

// The adoptions that leave the same old folder, kept together so that its dissolution is planned
// and done once, after all their links.
struct Groupe {
  std::string ancien_projet;
  fs::path ancien_dossier;
  std::vector<Adoption> adoptions;
};

// Groups come out in the order in which their first adoption was met.
std::vector<Groupe> grouper(std::vector<Adoption> adoptions) {
  std::vector<Groupe> groupes;
  for (auto& a : adoptions) {
    auto it = std::ranges::find_if(groupes, [&](const Groupe& g) {
      return g.ancien_projet == a.ancien_projet && g.ancien_dossier == a.ancien_dossier;
    });
    if (it == groupes.end()) {
      groupes.push_back({a.ancien_projet, a.ancien_dossier, {}});
      // push_back may move the vector's storage, so the iterator is taken again. The adoption
      // itself is moved only afterwards, once its project and folder have been copied into the
      // group.
      it = std::prev(groupes.end());
    }
    it->adoptions.push_back(std::move(a));
  }
  return groupes;
}

using Plan = std::vector<std::pair<fs::path, fs::path>>;

// The old folder's items one level up, or none (logged) when one of them
// cannot go there. Blocking.
std::optional<Plan> planifier_dissolution(Appli& app, const fs::path& ancien) {
  std::vector<fs::path> elements;
  std::error_code ec;
  // increment(ec) reports a read error through ec, where ++ would throw.
  for (fs::directory_iterator it(ancien, ec), fin; !ec && it != fin; it.increment(ec)) {
    if (!rangement::nom_negligeable(it->path().filename().string())) elements.push_back(it->path());
  }
  // A listing that broke off is dropped whole, so that no part of a folder is planned for a move.
  if (ec) elements.clear();
  // The directory gives its entries in no set order; sorting makes the moves and the log
  // repeatable.
  std::ranges::sort(elements);

  std::optional<std::string> raison;
  Plan plan;
  const auto parent_nom = commun::nom_final(ancien) ? std::optional(ancien.parent_path()) : std::nullopt;
  // Covers a path without a final name, a bare relative name whose parent is empty, and a root,
  // which is its own parent.
  if (!parent_nom || parent_nom->empty() || *parent_nom == ancien) {
    raison = "pas de dossier au-dessus";
  } else {
    const fs::path& parent = *parent_nom;
    for (const auto& e : elements) {
      const auto nom = commun::nom_final(e);
      if (!nom) {
        raison = "nom illisible";
        break;
      }
      const fs::path cible = parent / *nom;
      // One name already taken refuses the whole plan before anything has moved. This includes an
      // item named like its folder: A inside Musique/A would have to become Musique/A, which
      // exists.
      if (existe(cible)) {
        raison = fmt::format("« {} » existe déjà dans « {} » : rien ne bouge", *nom, parent.string());
        break;
      }
      plan.emplace_back(e, cible);
    }
  }
  if (raison) {
    journal::ecrire(app, fmt::format("adoption : dissolution de « {} » refusée, {}", ancien.string(), *raison));
    // Without a plan the caller still makes the links; only the dissolution is given up.
    return std::nullopt;
  }
  return plan;
}

// The links of a group, then its dissolution when planned, the watch paused
// meanwhile. Blocking.
void lier_et_dissoudre(Appli& app, const Groupe& g, const std::optional<Plan>& plan, BilanAdoption& bilan) {
  // The matching call is the last line of the function, so an early return added in between would
  // leave the watch paused.
  suivi_mac::suspendre(app, true);
  for (const auto& a : g.adoptions) {
    registre::relier(app, a.dossier, a.projet);
    registre::modifier(app, [&](registre::Registre& r) {
      bool change = false;
      for (auto& [chemin, fiche] : r.fichiers) {
        // Registry entries under the adopted folder pass to the new project, whichever project
        // they named. Their paths are left alone here, and the lambda returns whether any entry
        // changed.
        if (fiche.projet == a.projet || !commun::commence_par(fs::path(chemin), a.dossier)) continue;
        fiche.projet = a.projet;
        change = true;
      }
      return change;
    });
    bilan.adoptes.insert(a.projet);
    journal::ecrire(app,
                    fmt::format("adoption : « {} » relié à « {} » (par ses fichiers)", a.titre, a.dossier.string()));
  }
  if (plan) {
    const std::string cle = registre::cle_du_chemin(g.ancien_dossier);
    // The old folder loses its own link before its content is moved out of it.
    registre::modifier(app, [&](registre::Registre& r) { return r.projets.erase(cle) > 0; });
    for (const auto& [de, vers] : *plan) {
      if (auto r = rangement::deplacer(app, de, vers)) {
        ++bilan.remontes;
      } else {
        // A failed move does not stop the others. The item stays where it was, and the old folder
        // should then not count as empty below.
        journal::ecrire(app, fmt::format("adoption : « {} » non déplacé ({})", de.string(), r.error()));
      }
    }
    if (rangement::jeter_dossier_vide(app, g.ancien_dossier)) {
      ++bilan.dissous;
      journal::ecrire(app, fmt::format("adoption : « {} » dissous, {} éléments remontés, le dossier vide est à la "
                                       "Corbeille",
                                       g.ancien_dossier.string(), plan->size()));
    } else {
      journal::ecrire(
          app, fmt::format("adoption : « {} » n'est pas vide après la remontée, laissé", g.ancien_dossier.string()));
    }
  }
  suivi_mac::suspendre(app, false);
}

// Empty on the site: gone, or without a live file.
asio::awaitable<Resultat<bool>> projet_vide(Appli& app, const dossier::AccesDossiers& acces,
                                            const std::string& projet) {
  // Asks for the row only if it is not deleted, so an empty answer means that the project is gone.
  // A failed request is returned as an error and never taken for emptiness, since a true result
  // leads to a dissolution.
  rest::Parametres p = {{"select", "id"}, {"id", "eq." + projet}, {"deleted_at", "is.null"}};
  auto lignes = co_await dossier::get_avec_reprise(app, acces, "projects", std::move(p));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  if (lignes->empty()) co_return true;
  // The limit of 1 ends the reading after the first page: one live file is enough to know.
  auto fichiers = co_await fichiers_du_projet(app, acces, projet, 1);
  if (!fichiers) co_return Erreur(std::move(fichiers.error()));
  co_return fichiers->empty();
}

}  // namespace

std::optional<fs::path> chemin_ignorees(Appli& app) { return fichiers::chemin(app, NOM_IGNOREES); }

// Text that is not JSON, not an array, or that holds a single entry other than a string gives an
// empty set, so the earlier refusals are then decided afresh.
std::set<std::string> ignorees_du_texte(std::string_view texte) {
  const auto j = nlohmann::json::parse(texte, nullptr, false);
  if (!j.is_array()) return {};
  std::set<std::string> ids;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    ids.insert(e.get<std::string>());
  }
  return ids;
}

// Written as a compact array. Invalid UTF-8 in an id is replaced, where the default handler of
// dump would throw.
std::string texte_des_ignorees(const std::set<std::string>& ignorees) {
  // A set of std::string is in byte order: its comparison is memcmp's.
  return nlohmann::json(ignorees).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::set<std::string> lire_ignorees(Appli& app) {
  const auto chemin = chemin_ignorees(app);
  if (!chemin) return {};
  const auto texte = fichiers::lire_tout(*chemin);
  if (!texte) return {};
  return ignorees_du_texte(*texte);
}

// Maps each file id to one path under racine. Two sources are merged, and the registry is read
// second so that its path replaces the other when both know the file.
CarteFichiers carte_des_fichiers(Appli& app, const fs::path& racine) {
  CarteFichiers carte;
  for (const auto& [chemin, id] : miroir::faits_par_fichier(app)) {
    if (id.empty()) continue;
    if (auto sous = commun::chemin_sous(racine, fs::path(chemin))) carte.insert_or_assign(id, std::move(*sous));
  }
  const auto reg = registre::lire(app);
  for (const auto& [chemin, fiche] : reg->fichiers) {
    if (fiche.fichier.empty() || !commun::chemin_sous(racine, fs::path(chemin))) continue;
    carte.insert_or_assign(fiche.fichier, fs::path(chemin));
  }
  // Checked once at the end, on the one path kept for each file.
  std::erase_if(carte, [](const auto& e) { return !existe(e.second); });
  return carte;
}

// The order of the candidates matters, since an earlier one can take the folder a later one wants.
// refus and refuses grow together, one text and one id per refusal; a candidate skipped silently
// leaves no trace and can come back at a later pass.
Decisions decider(const std::vector<Candidat>& candidats, const CarteFichiers& fichiers, const CarteProjets& projets) {
  Decisions d;
  std::set<std::string> choisis;
  for (const auto& c : candidats) {
    auto issue = decider_un(c, fichiers, projets, choisis);
    if (issue.refus) {
      d.refus.push_back(std::move(*issue.refus));
      d.refuses.push_back(c.projet);
    } else if (issue.adoption) {
      d.adoptions.push_back(std::move(*issue.adoption));
    }
  }
  return d;
}

// Reads the live files page by page, sorted by id so that the offsets stay consistent between
// requests. projet is taken by value: the coroutine's frame then holds it across each suspension.
asio::awaitable<Resultat<std::vector<std::string>>> fichiers_du_projet(Appli& app, const dossier::AccesDossiers& acces,
                                                                       std::string projet, std::size_t plafond) {
  std::vector<std::string> ids;
  for (;;) {
    rest::Parametres p = {{"select", "id"}, {"project_id", "eq." + projet},  {"deleted_at", "is.null"},
                          {"order", "id"},  {"limit", std::to_string(PAGE)}, {"offset", std::to_string(ids.size())}};
    auto lignes = co_await dossier::get_avec_reprise(app, acces, "files", std::move(p));
    if (!lignes) co_return Erreur(std::move(lignes.error()));
    for (const auto& l : *lignes) {
      if (auto id = dossier::champ_texte(l, "id")) ids.push_back(std::move(*id));
    }
    // A page shorter than PAGE is the last. plafond is tested only after a whole page, so the
    // result may exceed it: a limit of 1 can still return PAGE ids.
    if (lignes->size() < PAGE || ids.size() >= plafond) break;
  }
  co_return ids;
}

// Gathers the unlinked projects that have files, decides where each belongs, then links them group
// by group. A failed request ends the pass with an error, while local refusals are logged and do
// not. Without projets every project of the organisation is considered; an empty list considers
// none.
asio::awaitable<Resultat<BilanAdoption>> adopter(Appli& app, std::string org, fs::path racine,
                                                 std::optional<std::vector<std::string>> projets) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  rest::Parametres p = {{"select", "id,title,bac,instrus"}, {"org_id", "eq." + org}, {"deleted_at", "is.null"}};
  auto lignes = co_await dossier::lire_pages(app, *acces, "projects", std::move(p));
  if (!lignes) co_return Erreur(std::move(lignes.error()));

  // The registry and the list of refusals are read through bloquant, to keep file access off the
  // coroutine's executor.
  const auto [lies, ignorees] = co_await app.bloquant([&app] {
    std::set<std::string> l;
    for (const auto& [dossier, id] : registre::lire(app)->projets) l.insert(id);
    return std::pair(std::move(l), lire_ignorees(app));
  });

  std::vector<Candidat> candidats;
  for (const auto& ligne : *lignes) {
    auto id = dossier::champ_texte(ligne, "id");
    auto titre = dossier::champ_texte(ligne, "title");
    if (!id || !titre || lies.contains(*id)) continue;
    if (projets && std::ranges::find(*projets, *id) == projets->end()) continue;
    // These tests need no request, so they come before the files are asked for, which costs at
    // least one per project.
    if (vrai(ligne, "bac") || vrai(ligne, "instrus") || ignorees.contains(*id)) continue;
    auto fichiers = co_await fichiers_du_projet(app, *acces, *id, PLAFOND_CANDIDAT);
    if (!fichiers) co_return Erreur(std::move(fichiers.error()));
    if (fichiers->empty()) continue;
    candidats.push_back({std::move(*id), std::move(*titre), std::move(*fichiers)});
  }
  BilanAdoption bilan;
  if (candidats.empty()) co_return bilan;

  Decisions decisions = co_await app.bloquant([&] {
    const auto carte = carte_des_fichiers(app, racine);
    CarteProjets dossiers;
    for (const auto& [dossier, id] : registre::lire(app)->projets) {
      if (commun::chemin_sous(racine, fs::path(dossier))) dossiers.emplace(dossier, id);
    }
    return decider(candidats, carte, dossiers);
  });
  // Before the early return below, so that refusals are recorded even when nothing is adopted.
  if (!decisions.refus.empty()) co_await app.bloquant([&] { noter_refus(app, decisions); });
  if (decisions.adoptions.empty()) co_return bilan;

  for (const auto& g : grouper(std::move(decisions.adoptions))) {
    // The group is put off, not refused: its projects are neither linked nor added to the ignored
    // ones, so a later pass finds them again.
    if (co_await app.bloquant([&] { return logiciels::chemin_ouvert(app, g.ancien_dossier); })) {
      journal::ecrire(app, fmt::format("adoption : « {} » attend, une session de ce dossier est ouverte",
                                       g.ancien_dossier.string()));
      continue;
    }
    // Asked before this group is touched: an error here leaves it as it was, while the groups
    // already handled keep their links.
    auto vide = co_await projet_vide(app, *acces, g.ancien_projet);
    if (!vide) co_return Erreur(std::move(vide.error()));
    const bool dissoudre = *vide;
    // The references captured here stay valid because the coroutine waits for this work to end
    // before it goes on.
    co_await app.bloquant([&] {
      std::optional<Plan> plan;
      if (dissoudre) plan = planifier_dissolution(app, g.ancien_dossier);
      lier_et_dissoudre(app, g, plan, bilan);
    });
  }

  // The adoptions are already done at this point, so a failure here is logged and the result is
  // still returned.
  if (auto e = co_await rangement::proposer(app, org, racine)) {
    journal::ecrire(app, fmt::format("adoption : rangement reporté ({})", *e));
  }
  co_return bilan;
}

void installer_dans_le_miroir(Appli& app) {
  // Reduces the result to what the mirror's hook expects: the error's text, or nothing on success.
  // The counts are dropped, and no list of projects is given, so all are considered.
  miroir::installer_adoption(
      app, [](Appli& a, std::string org, fs::path racine) -> asio::awaitable<std::optional<std::string>> {
        auto r = co_await adopter(a, std::move(org), std::move(racine), std::nullopt);
        if (!r) co_return std::move(r.error());
        co_return std::nullopt;
      });
}

}  // namespace vrix::adoption
