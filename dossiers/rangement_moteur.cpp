/*
 * Compares where the site files each project with where its folder sits under the followed root,
 * and moves a folder only when a trial project is named. arbre_du_site reads the rows and
 * construire_arbre turns them into a tree; calculer then walks the disk, matches folders to
 * projects through the registry and fills a Bilan with planned moves and doubtful cases.
 * calculer_et_deplacer runs these in turn and hands the plan to deplacer_le_plan when the trial
 * has fewer than AMBIGUS_MAX ambiguous cases. The lists last logged are kept in the Appli state,
 * so they outlast a single call.
 */
#include "dossiers/rangement_moteur.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <ranges>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "dossiers/rangement.hpp"
#include "miroir/chemins_projets.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"
#include "service/sessions_ouvertes.hpp"
#include "service/suivi_mac.hpp"
#include "service/verrou.hpp"

namespace vrix::rangement {

namespace {

using nlohmann::json;

// The last lists logged, shared by every followed folder: a list is logged
// again only once it changed.
struct DerniersAmbigus {
  std::optional<std::string> texte;
};
// A type of its own, because the state is looked up by type: sharing one slot would make the two
// lists overwrite each other and be logged again and again.
struct DerniersLaisses {
  std::optional<std::string> texte;
};

// Gives the text back when it differs from the one held in the slot, and nothing when it is the
// same, so callers log exactly what they receive.
template <class Slot>
std::optional<std::string> si_nouveau(Appli& app, std::optional<std::string> texte) {
  return app.etat_ou_nouveau<Slot>().avec(
      [&](Slot& s) { return reglages::remplacer_si_different(s.texte, std::move(texte)); });
}

std::string joindre(const std::vector<std::string>& textes, std::string_view separateur) {
  std::string sortie;
  for (const auto& t : textes) {
    // The separator depends on what is already written, not on the position, so an empty first
    // text would get none. The lists joined here hold formatted, non-empty texts.
    if (!sortie.empty()) sortie += separateur;
    sortie += t;
  }
  return sortie;
}

std::string liste_debug(const std::vector<std::string>& textes) {
  std::string sortie = "[";
  for (std::size_t i = 0; i < textes.size(); ++i) sortie += (i ? ", " : "") + cite(textes[i]);
  return sortie + "]";
}

// One folder met by the walk: its path, its path under the followed folder
// as written on disk, and its keys.
struct Candidat {
  fs::path chemin;
  std::string rel;
  // One name per level below the root, each passed through sans_accents. Its size is the depth,
  // and it is what gets compared with the registry, while rel keeps the spelling for messages.
  miroir::Cle cle;
};

// The folder names under `racine`, depth first in name order. Links are
// followed; a folder already met through another link is not walked twice.
std::vector<Candidat> parcourir(const fs::path& racine, const miroir::ContexteParcours& contexte) {
  std::vector<Candidat> candidats;
  std::set<std::pair<dev_t, ino_t>> vus;
  const auto nouveau = [&vus](const fs::path& p) {
    struct stat s{};
    // stat follows links, so a link and its target share one device and inode pair. A path that
    // cannot be read counts as already met and is not walked.
    if (::stat(p.c_str(), &s) != 0) return false;
    return vus.emplace(s.st_dev, s.st_ino).second;
  };
  // The root is marked first, so a link inside it that points back to it does not start the walk
  // over.
  nouveau(racine);
  std::vector<Candidat> pile{{racine, std::string(), {}}};
  while (!pile.empty()) {
    Candidat dossier = std::move(pile.back());
    pile.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dossier.chemin, ec);
    // An unreadable folder is skipped and the walk goes on with the rest of the stack.
    if (ec) continue;
    std::vector<std::string> noms;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string nom = it->path().filename().string();
      if (commun::nom_ignore(nom)) continue;
      std::error_code ec_type;
      if (!it->is_directory(ec_type)) continue;
      noms.push_back(std::move(nom));
    }
    // The disk gives names in no set order. Sorting keeps the walk repeatable, which matters
    // because calculer gives a disputed place to the first candidate.
    std::ranges::sort(noms);
    std::vector<Candidat> a_visiter;
    for (auto& nom : noms) {
      Candidat c{dossier.chemin / nom, dossier.rel.empty() ? nom : dossier.rel + "/" + nom, dossier.cle};
      c.cle.push_back(commun::sans_accents(nom));
      bool visiter = true;
      // The order of these tests decides the outcome. A first-level folder is walked into whatever
      // it holds, so it is never a candidate. Deeper, a registered project stops the walk; a
      // folder above one, or a technical one, is entered even if it holds a session; any other is
      // a candidate exactly when it contains a session.
      if (c.cle.size() == 1) {
        visiter = true;
      } else if (contexte.projets.contains(c.cle)) {
        visiter = false;
      } else if (contexte.ancetres.contains(c.cle) || miroir::est_dossier_technique(c.chemin)) {
        visiter = true;
      } else {
        visiter = !commun::contient_session(c.chemin);
      }
      if (!visiter) {
        // A candidate is not entered, so nothing nested inside it can become a candidate through
        // this path.
        candidats.push_back(std::move(c));
      } else if (nouveau(c.chemin)) {
        a_visiter.push_back(std::move(c));
      }
    }
    // The stack gives the first name back first.
    for (auto& c : a_visiter | std::views::reverse) pile.push_back(std::move(c));
  }
  return candidats;
}

// What the plan found, before anything moves.
struct Calcul {
  Bilan bilan;
  // Folders with files but no project in the site's tree. They are kept out of the Bilan because
  // they serve only the log of a trial run.
  std::vector<std::string> laisses;
};

Calcul calculer(Appli& app, const ArbreDuSite& arbre, const fs::path& racine, const std::optional<std::string>& essai) {
  const miroir::ContexteParcours contexte = miroir::projets_sous_racine(app, racine);
  const auto reg = registre::lire(app);
  // A registered folder gives its project to the candidate at its own place;
  // the first in the registry's order wins, as the deepest holder would.
  std::map<miroir::Cle, std::string> projet_de;
  // The root's own depth, used to cut each registered path down to its part below the root: with
  // root /m, /m/Vrac/Beat is keyed by Vrac and Beat.
  const std::size_t n_racine = commun::composantes(racine).size();
  for (const auto& [dossier, id] : reg->projets) {
    const auto sous = commun::chemin_sous(racine, fs::path(dossier));
    if (!sous) continue;
    auto tous = miroir::composants(*sous);
    // An entry for the root itself has nothing left below it and would give an empty key.
    if (tous.size() <= n_racine) continue;
    projet_de.try_emplace(miroir::Cle(tous.begin() + static_cast<std::ptrdiff_t>(n_racine), tous.end()), id);
  }
  // A project that another one names as its parent is a disc, whatever its own row says.
  std::unordered_set<std::string> disques;
  for (const auto& [id, p] : arbre) {
    if (p.parent) disques.insert(*p.parent);
  }

  Calcul c;
  Bilan& b = c.bilan;
  // Places already taken, with the folder that took each one. The keys go through sans_accents, so
  // two spellings that differ by an accent compete for the same place.
  std::map<miroir::Cle, std::string> reclames;
  for (const auto& candidat : parcourir(racine, contexte)) {
    std::optional<std::string> projet;
    if (const auto it = projet_de.find(candidat.cle); it != projet_de.end()) projet = it->second;
    // In a trial run this also drops folders without a project, since an empty optional differs
    // from the trial's id. The counts, ambiguous cases and left folders then concern that project
    // alone.
    if (essai && projet != essai) continue;
    const auto dans_l_arbre = projet ? arbre.find(*projet) : arbre.end();
    // Counted only where the outcome needs it: a project folder may hold thousands.
    const auto fichiers = [&] { return fichiers_restants(candidat.chemin); };
    // Either the registry knows no project here or the site no longer has it. Such a folder is not
    // planned for a move: empty, it is counted; with files, it is named in laisses.
    if (dans_l_arbre == arbre.end()) {
      if (const auto n = fichiers(); n == 0) {
        ++b.jetes;
      } else {
        c.laisses.push_back(fmt::format("{} ({} fichiers)", candidat.rel, n));
      }
      continue;
    }
    // A disc's folder gets no place of its own. Empty, it is only counted; with files in it, it
    // becomes an ambiguous case for someone to look at.
    if (disques.contains(*projet)) {
      if (const auto n = fichiers(); n == 0) {
        ++b.jetes;
      } else {
        b.ambigus.push_back(fmt::format("dossier d'un disque avec {} fichiers : {}", n, candidat.rel));
      }
      continue;
    }
    const auto place = miroir::chemin_du_projet(arbre, *projet);
    if (!place || !candidat.chemin.has_filename()) continue;
    fs::path cible = racine;
    miroir::Cle cle_cible;
    for (const auto& nom : *place) {
      cible /= nom;
      cle_cible.push_back(commun::sans_accents(nom));
    }
    // The folder keeps its name on disk and the project's title plays no part: Vrac/Beat becomes
    // En cours/Beat even if the site calls it otherwise.
    cible /= candidat.chemin.filename();
    cle_cible.push_back(candidat.cle.back());
    if (const auto deja = reclames.find(cle_cible); deja != reclames.end()) {
      b.ambigus.push_back(fmt::format("homonymes à la même place : {} et {}", deja->second, candidat.rel));
      continue;
    }
    // The place is claimed before checking whether the folder is already there, so one that stays
    // put also blocks a later homonym from being moved onto it.
    reclames.emplace(std::move(cle_cible), candidat.rel);
    if (commun::composantes(cible) == commun::composantes(candidat.chemin)) {
      ++b.en_place;
    } else {
      b.plan.emplace_back(candidat.chemin, std::move(cible));
    }
  }
  b.deplaces = b.plan.size();
  return c;
}

// The planned moves of a trial run, the watch paused around them and the
// registry's dead folders forgotten.
Bilan deplacer_le_plan(Appli& app, const fs::path& racine, Bilan b) {
  // The watch stays suspended until the registry is up to date, so the moves made here are not
  // taken in while half done.
  suivi_mac::suspendre(app, true);
  // The plan's counts are set back to zero: from here deplaces counts moves that succeeded, and
  // jetes stays at 0 because no empty folder is thrown away here.
  b.deplaces = 0;
  b.jetes = 0;
  for (const auto& [de, vers] : b.plan) {
    // Checked just before each move rather than once for the plan, since a folder may be opened
    // while earlier ones are moving. An open folder is reported and left where it is.
    if (logiciels::chemin_ouvert(app, de)) {
      b.en_attente_de_live.push_back(de.string());
      continue;
    }
    // A failed move is recorded and the next one is still tried.
    if (auto r = deplacer(app, de, vers); !r) {
      b.erreurs.push_back(std::move(r.error()));
      continue;
    }
    ++b.deplaces;
    journal::ecrire(app, fmt::format("rangement : « {} » → « {} »", de.string(), vers.string()));
  }
  b.plan.clear();
  registre::appliquer(app);
  // Drops the entries under the root whose folder is no longer a directory; entries elsewhere are
  // left alone. The lambda tells whether at least one entry went.
  registre::modifier(app, [&racine](registre::Registre& r) {
    return std::erase_if(r.projets, [&racine](const auto& entree) {
             const fs::path dossier(entree.first);
             std::error_code ec;
             return commun::est_dans(dossier, racine) && !fs::is_directory(dossier, ec);
           }) > 0;
  });
  suivi_mac::suspendre(app, false);
  journal::ecrire(app, fmt::format("rangement : {} déplacés, {} en place, {} dossiers vides à la Corbeille, {} en "
                                   "attente de Live, {} ambigus",
                                   b.deplaces, b.en_place, b.jetes, b.en_attente_de_live.size(), b.ambigus.size()));
  return b;
}

}  // namespace

std::string cite(std::string_view texte) {
  std::string sortie = "\"";
  for (const char c : texte) {
    // Taken as unsigned so that the bytes of accented letters, negative in a signed char, are not
    // mistaken for control characters; they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': sortie += "\\\""; break;
      case '\\': sortie += "\\\\"; break;
      case '\n': sortie += "\\n"; break;
      case '\r': sortie += "\\r"; break;
      case '\t': sortie += "\\t"; break;
      case '\0': sortie += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          sortie += fmt::format("\\u{{{:x}}}", u);
        } else {
          sortie += c;
        }
    }
  }
  return sortie + "\"";
}

std::string en_debug(const Bilan& b) {
  std::string plan = "[";
  for (std::size_t i = 0; i < b.plan.size(); ++i) {
    plan += fmt::format("{}({}, {})", i ? ", " : "", cite(b.plan[i].first.string()), cite(b.plan[i].second.string()));
  }
  plan += "]";
  return fmt::format(
      "Bilan {{ deplaces: {}, en_place: {}, jetes: {}, en_attente_de_live: {}, ambigus: {}, erreurs: {}, plan: {} }}",
      b.deplaces, b.en_place, b.jetes, liste_debug(b.en_attente_de_live), liste_debug(b.ambigus),
      liste_debug(b.erreurs), plan);
}

std::string date_du_jour(std::uint64_t maintenant, std::optional<std::int64_t> decalage) {
  // The offset is added before the UTC conversion, which then yields the local date: 23:30 UTC
  // plus 7200 seconds falls at 01:30 the next day. The sum is signed because an offset may be
  // negative.
  const auto secondes = static_cast<std::time_t>(static_cast<std::int64_t>(maintenant) + decalage.value_or(0));
  std::tm t{};
  ::gmtime_r(&secondes, &t);
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

bool est_sorti(const json& date, std::string_view aujourdhui) {
  if (!date.is_string()) return false;
  const auto& d = date.get_ref<const std::string&>();
  if (d.size() < 10 || d[4] != '-' || d[7] != '-') return false;
  if (!std::all_of(d.begin(), d.begin() + 4, [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Zero-padded dates sort as text in calendar order, so no parsing is needed. Today counts as
  // released, and a time after the tenth byte is ignored.
  return std::string_view(d).substr(0, 10) <= aujourdhui;
}

ArbreDuSite construire_arbre(const rest::Lignes& projets, const rest::Lignes& dossiers, std::string_view aujourdhui) {
  std::map<std::string, std::pair<std::optional<std::string>, std::string>> carte;
  for (const auto& d : dossiers) {
    auto id = dossier::champ_texte(d, "id");
    auto nom = dossier::champ_texte(d, "name");
    if (!id || !nom) continue;
    // Each folder id maps to its parent and name; a later row with the same id wins.
    carte.insert_or_assign(std::move(*id), std::pair(dossier::champ_texte(d, "parent_id"), std::move(*nom)));
  }
  ArbreDuSite arbre;
  for (const auto& p : projets) {
    auto id = dossier::champ_texte(p, "id");
    if (!id) continue;
    ProjetDuSite projet;
    projet.titre = dossier::champ_texte(p, "title").value_or("");
    auto suivant = dossier::champ_texte(p, "folder_id");
    // Climbs from the project's folder to the top, so names come innermost first and are reversed
    // below. An unknown parent ends the climb with the names found so far, and the cap ends a loop
    // such as fa, fb, fa.
    while (suivant && projet.dossiers.size() < NOMS_MAX) {
      const auto it = carte.find(*suivant);
      if (it == carte.end()) break;
      projet.dossiers.push_back(it->second.second);
      suivant = it->second.first;
    }
    std::ranges::reverse(projet.dossiers);
    projet.parent = dossier::champ_texte(p, "parent_id");
    if (p.is_object()) {
      if (const auto date = p.find("release_date"); date != p.end()) projet.sorti = est_sorti(*date, aujourdhui);
    }
    arbre.insert_or_assign(std::move(*id), std::move(projet));
  }
  return arbre;
}

asio::awaitable<Resultat<ArbreDuSite>> arbre_du_site(Appli& app, std::string org) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  // Without access no row is requested; the error goes back to the caller as it is.
  if (!acces) co_return Erreur(std::move(acces.error()));
  rest::Parametres p_projets = {{"select", "id,title,folder_id,parent_id,release_date"},
                                 {"org_id", "eq." + org},
                                 {"deleted_at", "is.null"}};
  auto projets = co_await dossier::lire_pages(app, *acces, "projects", std::move(p_projets));
  if (!projets) co_return Erreur(std::move(projets.error()));
  // Folders are requested without an org filter. One that no project's chain reaches simply does
  // not appear in the tree.
  rest::Parametres p_dossiers = {{"select", "id,parent_id,name"}, {"deleted_at", "is.null"}};
  auto dossiers = co_await dossier::lire_pages(app, *acces, "project_folders", std::move(p_dossiers));
  if (!dossiers) co_return Erreur(std::move(dossiers.error()));
  std::optional<std::int64_t> decalage;
  if (const auto d = verrou::decalage_local(app)) decalage = d->count();
  const std::string aujourdhui = date_du_jour(commun::maintenant(app), decalage);
  co_return co_await app.bloquant([&] { return construire_arbre(*projets, *dossiers, aujourdhui); });
}

asio::awaitable<Resultat<Bilan>> ranger(Appli& app, std::string org, fs::path racine, bool plan_seulement) {
  // With no trial project given, nothing moves even when plan_seulement is false.
  co_return co_await calculer_et_deplacer(app, std::move(org), std::move(racine), std::nullopt, plan_seulement);
}

asio::awaitable<Resultat<Bilan>> calculer_et_deplacer(Appli& app, std::string org, fs::path racine,
                                                      std::optional<std::string> essai, bool plan_seulement) {
  auto arbre = co_await arbre_du_site(app, std::move(org));
  if (!arbre) co_return Erreur(std::move(arbre.error()));
  Calcul c = co_await app.bloquant([&] { return calculer(app, *arbre, racine, essai); });
  const auto n_ambigus = c.bilan.ambigus.size();
  // Three reasons to stop at the plan. The limit is inclusive: with 5 ambiguous cases a trial goes
  // on, with 6 it moves nothing.
  if (plan_seulement || !essai || n_ambigus >= AMBIGUS_MAX) {
    if (n_ambigus >= AMBIGUS_MAX) {
      journal::ecrire(app, fmt::format("rangement : {} cas ambigus, rien ne bouge", n_ambigus));
      // The count above is logged on each run that reaches the limit, the detailed list only when
      // it changed.
      if (auto t = si_nouveau<DerniersAmbigus>(app, joindre(c.bilan.ambigus, " ; "))) {
        journal::ecrire(app, fmt::format("rangement : cas ambigus : {}", *t));
      }
    }
    co_return std::move(c.bilan);
  }
  std::optional<std::string> laisses;
  if (!c.laisses.empty()) laisses = joindre(c.laisses, " ; ");
  if (auto t = si_nouveau<DerniersLaisses>(app, std::move(laisses))) {
    journal::ecrire(app, fmt::format("rangement : laissés dans leur dossier (sans projet sur le site) : {}", *t));
  }
  co_return co_await app.bloquant([&] { return deplacer_le_plan(app, racine, std::move(c.bilan)); });
}

}  // namespace vrix::rangement
