// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/suivi_mac_rejeu.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "envois/empreinte.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/monter_projet.hpp"
#include "noyau/appli.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/nuage.hpp"
#include "service/activites.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"
#include "service/reglages_projets.hpp"
#include "service/suivi_mac.hpp"

namespace vrix::suivi_mac {

namespace {

using json = nlohmann::json;

// What a look at a path without following links tells.
enum class Vue { present, absent, inconnu };

// Only "not found" and "not a directory" mean the item is gone: any other
// failure (rights, I/O, an unplugged disk) says nothing of it.
Vue examiner(const fs::path& chemin, struct stat& s) {
  if (::lstat(chemin.c_str(), &s) == 0) return Vue::present;
  return errno == ENOENT || errno == ENOTDIR ? Vue::absent : Vue::inconnu;
}
Vue examiner(const fs::path& chemin) {
  struct stat s {};
  return examiner(chemin, s);
}

// A path without a final name gives an empty string, so that callers can compare names without a
// separate case.
std::string nom_texte(const fs::path& chemin) {
  const auto nom = commun::nom_final(chemin);
  return nom ? *nom : std::string();
}

// The parent's key, so that two paths without parent share one.
std::string cle_du_parent(const std::string& chemin) {
  const auto p = chemin.rfind('/');
  return p == std::string::npos ? std::string() : chemin.substr(0, p);
}

double secondes_depuis(Appli& app, plateforme::Horloge::instant_t debut) {
  return std::chrono::duration<double>(app.horloge().instant() - debut).count();
}

void noter(Appli& app, const std::string& ligne) { journal::ecrire(app, ligne); }

// Two files with the same size and the same fingerprint are taken for the same content; apparier
// uses this key to recognise a file that moved.
struct CleContenu {
  std::uint64_t taille;
  std::string empreinte;
  bool operator==(const CleContenu&) const = default;
};
struct HachageContenu {
  std::size_t operator()(const CleContenu& c) const {
    // Equal keys give equal hashes, which is all the map needs; files that merely collide are told
    // apart by operator==.
    return std::hash<std::string>{}(c.empreinte) ^ (std::hash<std::uint64_t>{}(c.taille) * 31);
  }
};

// The sorting of one batch.
class Trieur {
 public:
  // The registry is held by reference and par_dossier_ points into it, so it must outlive the
  // sorter. Of the facts, the paths alone are kept.
  Trieur(Appli& app, const registre::Registre& reg, const std::vector<std::pair<std::string, std::string>>& faits)
      : app_(app), reg_(reg) {
    faits_.reserve(faits.size());
    for (const auto& [chemin, id] : faits) faits_.insert(chemin);
  }

  // Sorts one reported path. A path that cannot be looked at is dropped, since a guess could end
  // in a deletion on the site; an absent one is checked against the records at and below it; a
  // present one is walked.
  void chemin(const fs::path& chemin) {
    struct stat s {};
    const Vue v = examiner(chemin, s);
    if (v == Vue::inconnu) return;
    if (v == Vue::absent) {
      disparus_sous(chemin);
      return;
    }
    std::error_code ec;
    // A folder that already holds records is not walked again for its own sake; its files are
    // sorted when they are themselves among the reported paths.
    if (fs::is_directory(chemin, ec) && tient_des_fiches(chemin)) return;
    parcourir(chemin);
  }

  Tri tri;

 private:
  void disparus_sous(const fs::path& chemin) {
    const std::string cle = registre::cle_du_chemin(chemin);
    for (auto it = reg_.fichiers.lower_bound(cle); it != reg_.fichiers.end(); ++it) {
      const std::string& f = it->first;
      // The map is sorted, so the keys that start with cle are contiguous and the first other key
      // ends the search.
      if (!f.starts_with(cle)) break;
      // This must be a continue: '-' sorts before '/', so for "/P/Son" the neighbour
      // "/P/Son-2.wav" comes before "/P/Son/a.wav". A break would miss the files inside the
      // folder.
      if (f.size() != cle.size() && f[cle.size()] != '/') continue;
      if (!examines_.insert(f).second) continue;
      // Each record gets its own look, as a file may have come back since its folder was reported
      // gone.
      if (examiner(fs::path(f)) == Vue::absent) disparu(f, it->second);
    }
  }

  void disparu(const std::string& chemin, const registre::Fiche& fiche) {
    tri.disparus.push_back({fs::path(chemin), fiche.fichier, fiche.empreinte, fiche.taille});
  }

  bool tient_des_fiches(const fs::path& dossier) const {
    // The final slash keeps "/P/Son-2.wav" from counting as inside "/P/Son". The first key not
    // below the prefix is enough to decide.
    const std::string prefixe = registre::cle_du_chemin(dossier) + "/";
    const auto it = reg_.fichiers.lower_bound(prefixe);
    return it != reg_.fichiers.end() && it->first.starts_with(prefixe);
  }

  void parcourir(const fs::path& depart) {
    // An explicit stack instead of recursion, so the depth of the tree does not weigh on the
    // thread's stack.
    std::vector<fs::path> pile{depart};
    while (!pile.empty()) {
      fs::path p = std::move(pile.back());
      pile.pop_back();
      ++tri.parcourus;
      struct stat s {};
      // An item can vanish between the listing of its folder and this look; it is then passed
      // over.
      if (examiner(p, s) != Vue::present) continue;
      if (S_ISDIR(s.st_mode)) {
        std::error_code ec;
        fs::directory_iterator it(p, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          // Names are filtered as they are pushed; the starting path has already passed the same
          // filter in trier.
          if (!nom_ignore(it->path())) pile.push_back(it->path());
        }
        continue;
      }
      // The look does not follow links, so a link is neither a folder nor a regular file and stops
      // here, as do empty files.
      if (!S_ISREG(s.st_mode) || s.st_size <= 0) continue;
      fichier(p, s);
    }
  }

  void fichier(const fs::path& p, const struct stat& s) {
    std::string cle = registre::cle_du_chemin(p);
    // A batch can name both a folder and a file inside it; the first visit counts and the second
    // adds nothing.
    if (!examines_.insert(cle).second) return;
    const auto taille = static_cast<std::uint64_t>(s.st_size);
    const auto fiche = reg_.fichiers.find(cle);
    // Tested before any fingerprint, which would need the content. An unknown placeholder is kept
    // with its size alone, for apparier to match by name; a known one is left as it is.
    if (app_.nuage().sans_donnees(p)) {
      if (fiche == reg_.fichiers.end() && !faits_.contains(cle)) tri.en_ligne.push_back({p, taille});
      return;
    }
    if (fiche != reg_.fichiers.end()) {
      // The registry holds whole seconds as an unsigned number, so a time before 1970 is brought
      // to 0 instead of wrapping to a huge value.
      const auto modifie = static_cast<std::uint64_t>(std::max<decltype(s.st_mtime)>(s.st_mtime, 0));
      if (fiche->second.taille != taille || fiche->second.modifie != modifie) tri.changes.push_back(p);
      return;
    }
    if (faits_.contains(cle)) return;
    // Must come before the new file is recorded as a plain arrival: on a volume that ignores case,
    // lstat on "Kick.wav" still succeeds after a rename to "kick.wav", so the old record would not
    // look gone. Listing it as vanished lets apparier pair the two as a rename.
    changement_de_casse(cle);
    // A failed fingerprint becomes an empty string, which apparier does not match with anything.
    tri.nouveaux.push_back({p, taille, importation::empreinte(app_, p, taille).value_or("")});
  }

  // The entry of the same folder whose name differs by letter case only,
  // and whose own name is no longer there in that case. An entry already
  // examined or already vanished gives no second record.
  void changement_de_casse(const std::string& cle) {
    // Built at the first new file and then reused, so a batch without arrivals does not pay for
    // it. Grouping by parent avoids a scan of the whole registry for each new file.
    if (!par_dossier_) {
      par_dossier_.emplace();
      for (const auto& entree : reg_.fichiers) (*par_dossier_)[cle_du_parent(entree.first)].push_back(&entree);
    }
    const auto freres = par_dossier_->find(cle_du_parent(cle));
    if (freres == par_dossier_->end()) return;
    const std::string nom = nom_texte(fs::path(cle));
    for (const auto* entree : freres->second) {
      if (examines_.contains(entree->first)) continue;
      if (!commun::differe_par_la_casse(nom_texte(fs::path(entree->first)), nom)) continue;
      if (nom_present(fs::path(entree->first))) continue;
      // Marked as examined so that a later path of the batch does not report the same record gone
      // a second time.
      examines_.insert(entree->first);
      disparu(entree->first, entree->second);
      return;
    }
  }

  Appli& app_;
  const registre::Registre& reg_;
  std::unordered_set<std::string> faits_;
  // Keys already sorted in this batch, whether they came from the disk or from the registry.
  std::unordered_set<std::string> examines_;
  using Entree = std::pair<const std::string, registre::Fiche>;
  // The records by parent folder; the pointers hold because the registry is not modified during
  // the sorting.
  std::optional<std::unordered_map<std::string, std::vector<const Entree*>>> par_dossier_;
};

bool meme_parent(const fs::path& a, const fs::path& b) {
  return cle_du_parent(registre::cle_du_chemin(a)) == cle_du_parent(registre::cle_du_chemin(b));
}

// The names of the new parent below the project folder; empty when it is
// not under it or a name is not valid text.
std::vector<std::string> dossiers_sous(const fs::path& projet, const fs::path& parent) {
  if (!commun::commence_par(parent, projet)) return {};
  // The components beyond those of the project are the folders to have on the site: /V/P and
  // /V/P/Samples/Imported give {"Samples", "Imported"}. A file directly in the project folder
  // gives an empty list, and its p_dossier is then null.
  const auto p = commun::composantes(projet);
  const auto c = commun::composantes(parent);
  std::vector<std::string> noms;
  for (std::size_t i = p.size(); i < c.size(); ++i) {
    if (c[i] == "." || !texte::utf8_valide(c[i])) return {};
    noms.push_back(c[i]);
  }
  return noms;
}

// Adds one line to the queue that rejouer_la_file reads later in the same pass.
void ajouter_a_jeter(Appli& app, const Disparu& d) {
  const auto chemin = chemin_a_jeter(app);
  if (!chemin) return;
  std::ofstream f(*chemin, std::ios::app | std::ios::binary);
  f << ligne_a_jeter({d.chemin.string(), d.fichier}) << '\n';
}

// The pairs of step 7; an error ends the pass.
asio::awaitable<Resultat<void>> renommer_et_deplacer(Appli& app, const miroir::Acces& acces,
                                                    const registre::Registre& reg, const std::vector<Paire>& paires) {
  // For each pair the site is told first, by a rename, a move or both, and the registry and the
  // facts follow. An error returns before that last step, so the local records of the pair keep
  // the old path.
  for (const auto& paire : paires) {
    const auto projet = projet_contenant(reg.projets, paire.nouveau);
    if (!projet) {
      noter(app, fmt::format("suivi du Mac : « {} » hors de tout projet, laissé", paire.nouveau.string()));
      continue;
    }
    const std::string nom = nom_texte(paire.nouveau);
    if (nom_texte(paire.ancien) != nom) {
      // Invalid bytes are replaced because the JSON library throws when it writes out text that is
      // not UTF-8.
      json corps = {{"p_file", paire.fichier}, {"p_nom", texte::remplacer_invalides(nom)}};
      auto r = co_await miroir::rpc(app, acces, std::string("renommer_fichier"), std::move(corps));
      if (!r) co_return Erreur(std::move(r.error()));
      if (r->is_object() && r->value("aller_retour", json()) == json(true)) {
        const json n = r->value("nom", json());
        noter(app, fmt::format("suivi du Mac : « {} » garde « {} » sur le site (aller-retour de nom refusé, 1215)",
                               paire.nouveau.string(), n.is_string() ? n.get<std::string>() : std::string("?")));
      }
    }
    if (!meme_parent(paire.ancien, paire.nouveau)) {
      const auto ancien = projet_contenant(reg.projets, paire.ancien);
      // Projects are compared by id, not by folder, so a move between two folders of one project
      // still counts as inside it.
      if (!ancien || ancien->second != projet->second) {
        noter(app, fmt::format("suivi du Mac : « {} » a changé de projet ; il montera comme nouveau",
                               paire.nouveau.string()));
        continue;
      }
      std::optional<std::string> dossier;
      // Goes down one level at a time, with the id of one folder as the parent of the next:
      // "Samples" gets no parent, "Imported" gets the id of "Samples".
      for (const auto& n : dossiers_sous(projet->first, paire.nouveau.parent_path())) {
        auto id = co_await miroir::creer_dossier_fichiers(app, acces, projet->second, n, dossier);
        if (!id) co_return Erreur(std::move(id.error()));
        dossier = std::move(*id);
      }
      json corps = {{"p_file", paire.fichier}, {"p_dossier", dossier ? json(*dossier) : json()}};
      auto r = co_await miroir::rpc(app, acces, std::string("deplacer_fichier"), std::move(corps));
      if (!r) co_return Erreur(std::move(r.error()));
    }
    auto suivre = [&app, &paire] {
      registre::renommer(app, paire.ancien, paire.nouveau);
      miroir::deplacer_faits(app, paire.ancien, paire.nouveau);
    };
    co_await app.bloquant(suivre);
    noter(app, fmt::format("suivi du Mac : « {} » → « {} » (site suivi)", paire.ancien.string(), paire.nouveau.string()));
  }
  co_return Resultat<void>{};
}

// Blocking: the suppressions whose site file lives on under another path
// leave the list, and their entries are forgotten.
void retirer_presents(Appli& app, const registre::Registre& reg, std::vector<Disparu>& suppressions) {
  // The ids are gathered first, so the disk is looked at only for records that share one. If F is
  // recorded at /P/a.wav and /P/b.wav and a.wav alone is gone, the suppression of F is dropped and
  // the record of a.wav erased; trashing F would have removed b.wav from the site too.
  std::set<std::string> ids;
  for (const auto& s : suppressions) ids.insert(s.fichier);
  std::set<std::string> presents;
  for (const auto& [chemin, fiche] : reg.fichiers) {
    if (ids.contains(fiche.fichier) && examiner(fs::path(chemin)) == Vue::present) presents.insert(fiche.fichier);
  }
  std::set<std::string> oublies;
  std::erase_if(suppressions, [&](const Disparu& s) {
    // A path that could not be looked at is not in presents, so it does not cancel a suppression.
    if (s.fichier.empty() || !presents.contains(s.fichier)) return false;
    oublies.insert(registre::cle_du_chemin(s.chemin));
    return true;
  });
  if (oublies.empty()) return;
  registre::modifier(app, [&oublies](registre::Registre& r) {
    bool change = false;
    // With |= the erase runs for all the keys; a short-circuit "or" would stop at the first one
    // erased.
    for (const auto& c : oublies) change |= r.fichiers.erase(c) > 0;
    return change;
  });
  noter(app, fmt::format("suivi du Mac : {} fichier(s) jetés ici mais présents sous un autre chemin, oubliés, rien "
                         "jeté sur le site",
                         oublies.size()));
}

std::string chemins_cites(const std::vector<Disparu>& suppressions) {
  std::vector<std::string> cites;
  for (std::size_t i = 0; i < suppressions.size() && i < CHEMINS_CITES; ++i) {
    cites.push_back(fmt::format("« {} »", suppressions[i].chemin.string()));
  }
  std::string liste = fmt::format("{}", fmt::join(cites, ", "));
  // What is over the limit is counted: CHEMINS_CITES + 2 paths end with "et 2 autre(s)".
  if (suppressions.size() > CHEMINS_CITES) liste += fmt::format(" et {} autre(s)", suppressions.size() - CHEMINS_CITES);
  return liste;
}

// Step 11: the queue replayed, then written again whole.
asio::awaitable<void> rejouer_la_file(Appli& app, const miroir::Acces& acces) {
  // rejouer adds its failed deletions before calling this, because the write at the end replaces
  // the file with the lines read here and kept.
  auto lire = [&app]() -> std::optional<std::pair<fs::path, std::string>> {
    const auto chemin = chemin_a_jeter(app);
    if (!chemin) return std::nullopt;
    auto texte = fichiers::lire_tout(*chemin);
    if (!texte) return std::nullopt;
    return std::pair{*chemin, std::move(*texte)};
  };
  const auto file = co_await app.bloquant(lire);
  if (!file) co_return;
  std::vector<std::string> gardees;
  std::size_t debut = 0;
  const std::string& texte = file->second;
  while (debut < texte.size()) {
    auto fin = texte.find('\n', debut);
    // A last line without a line break is still read; debut then passes the end and the loop
    // stops.
    if (fin == std::string::npos) fin = texte.size();
    const std::string ligne = texte.substr(debut, fin - debut);
    debut = fin + 1;
    const auto a = lire_a_jeter(ligne);
    // A line that does not parse is not kept, so it leaves the queue at the rewrite.
    if (!a) continue;
    auto voir = [&a] { return examiner(fs::path(a->chemin)); };
    const Vue v = co_await app.bloquant(voir);
    // The file is back at its path, so its deletion no longer holds and the line is dropped.
    if (v == Vue::present) continue;
    // Whether it is gone cannot be told: asked again next time.
    if (v == Vue::inconnu) {
      gardees.push_back(ligne);
      continue;
    }
    auto r = co_await jeter_sur_le_site(app, acces, a->fichier);
    if (!r) {
      gardees.push_back(ligne);
      continue;
    }
    // The record goes once the site has accepted; until then it still ties the path to its site
    // file.
    auto oublier = [&app, &a] { registre::oublier(app, fs::path(a->chemin)); };
    co_await app.bloquant(oublier);
  }
  std::string contenu;
  for (const auto& l : gardees) contenu += l + "\n";
  auto ecrire = [&file, &contenu] { (void)fichiers::ecrire_atomique(file->first, contenu); };
  co_await app.bloquant(ecrire);
}

// Step 12: new files and changed ones to their project's upload.
asio::awaitable<void> monter(Appli& app, const std::string& org, const registre::Registre& reg,
                             const std::vector<fs::path>& nouveaux, const std::vector<fs::path>& changes) {
  std::vector<fs::path> chemins;
  // When the flag is set, new files are left out and changed ones alone go up from here.
  if (!miroir::boucle_prevue.load()) chemins = nouveaux;
  chemins.insert(chemins.end(), changes.begin(), changes.end());
  // Grouped by project id and folder, so monter_projet is called once for a group instead of once
  // for each file.
  std::map<std::pair<std::string, fs::path>, std::vector<fs::path>> par_projet;
  for (const auto& c : chemins) {
    const auto projet = projet_contenant(reg.projets, c);
    if (projet) {
      par_projet[{projet->second, projet->first}].push_back(c);
      continue;
    }
    // Left to the mirror, scheduled again.
    if (const auto etat = co_await miroir::etat_de_attendu(app, org)) miroir::activer(app, org, etat->racine);
  }
  for (auto& [projet, liste] : par_projet) {
    const std::string id = projet.first;
    auto demander = [&app, &id] { return reglages::import_auto(app, id); };
    // The setting is asked per group; when it is off, the files stay unsent and their number goes
    // to the journal.
    if (!co_await app.bloquant(demander)) {
      noter(app, fmt::format("suivi du Mac : {} fichier(s) laissés, importation automatique coupée pour ce projet",
                             liste.size()));
      continue;
    }
    co_await ouvrir::monter_projet(app, id, projet.second, std::move(liste));
  }
}

}  // namespace

bool nom_ignore(const fs::path& chemin) {
  const std::string nom = importation::nom_fichier(chemin);
  // Hidden names are added to the shared rules, so ".cache.als" is ignored.
  return commun::nom_ignore(nom) || commun::chemin_exclu(chemin) || nom.starts_with('.');
}

Tri trier(Appli& app, const registre::Registre& registre, const std::vector<std::pair<std::string, std::string>>& faits,
          const fs::path& racine, const std::vector<fs::path>& chemins) {
  Trieur t(app, registre, faits);
  struct stat s {};
  // With the root gone, for example on an unplugged disk, all the records below it would look
  // vanished and their site files would be headed for the trash. The batch is therefore given up
  // before any path is sorted.
  if (examiner(racine, s) != Vue::present) {
    t.tri.racine_absente = true;
    return std::move(t.tri);
  }
  for (const auto& c : chemins) {
    if (!commun::commence_par(c, racine) || nom_ignore(c)) continue;
    t.chemin(c);
  }
  return std::move(t.tri);
}

// Pairs vanished records with arrivals, in the order of the records. Content decides first, then
// size and name for cloud placeholders; a record without a partner becomes a suppression, and a
// new file without one an upload.
Appariement apparier(const Tri& tri) {
  Appariement a;
  std::unordered_map<CleContenu, std::vector<std::size_t>, HachageContenu> candidats;
  for (std::size_t i = 0; i < tri.nouveaux.size(); ++i) {
    candidats[{tri.nouveaux[i].taille, tri.nouveaux[i].empreinte}].push_back(i);
  }
  // An arrival can be taken once, so two vanished copies of one content need two new files to make
  // two pairs.
  std::vector<bool> pris(tri.nouveaux.size(), false);
  std::vector<bool> pris_en_ligne(tri.en_ligne.size(), false);
  for (const auto& d : tri.disparus) {
    std::optional<std::size_t> gagnant;
    if (!d.empreinte.empty()) {
      if (const auto it = candidats.find({d.taille, d.empreinte}); it != candidats.end()) {
        std::pair<bool, bool> meilleure{true, true};
        for (const auto i : it->second) {
          if (pris[i]) continue;
          const auto& n = tri.nouveaux[i].chemin;
          // false sorts first, so the same folder outweighs the same name. For a vanished
          // /P/a.wav, the copies /P/b.wav {false, true} and /Q/a.wav {true, false} give /P/b.wav.
          // On equal keys the first one found stays.
          const std::pair<bool, bool> cle{!meme_parent(n, d.chemin), nom_texte(n) != nom_texte(d.chemin)};
          // The test on gagnant is needed for a file that changed both folder and name: its key
          // {true, true} is not below the starting value.
          if (!gagnant || cle < meilleure) {
            gagnant = i;
            meilleure = cle;
          }
        }
      }
    }
    if (gagnant) {
      pris[*gagnant] = true;
      a.paires.push_back({d.fichier, d.chemin, tri.nouveaux[*gagnant].chemin});
      continue;
    }
    bool trouve = false;
    // A placeholder has no fingerprint here, so its size and exact name stand in for one. Those
    // left unpaired go nowhere: they are not uploads.
    for (std::size_t i = 0; i < tri.en_ligne.size() && !trouve; ++i) {
      const auto& e = tri.en_ligne[i];
      if (pris_en_ligne[i] || e.taille != d.taille || nom_texte(e.chemin) != nom_texte(d.chemin)) continue;
      pris_en_ligne[i] = true;
      a.paires.push_back({d.fichier, d.chemin, e.chemin});
      trouve = true;
    }
    if (!trouve) a.suppressions.push_back(d);
  }
  for (std::size_t i = 0; i < tri.nouveaux.size(); ++i) {
    if (!pris[i]) a.nouveaux.push_back(tri.nouveaux[i].chemin);
  }
  return a;
}

std::optional<AJeter> lire_a_jeter(std::string_view ligne) {
  // Parsing without exceptions: a damaged line gives a discarded value and then nullopt, which the
  // queue drops.
  const json j = json::parse(ligne, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto c = j.find("chemin");
  const auto f = j.find("fichier");
  if (c == j.end() || f == j.end() || !c->is_string() || !f->is_string()) return std::nullopt;
  return AJeter{c->get<std::string>(), f->get<std::string>()};
}

std::string ligne_a_jeter(const AJeter& a) {
  const nlohmann::ordered_json j = {{"chemin", a.chemin}, {"fichier", a.fichier}};
  // Line breaks inside a path are escaped and no indentation is asked for, so an entry stays on
  // one line. Invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<fs::path> chemin_a_jeter(Appli& app) { return fichiers::chemin(app, A_JETER); }

asio::awaitable<Resultat<void>> jeter_sur_le_site(Appli& app, const miroir::Acces& acces, std::string fichier) {
  json corps = {{"p_id", std::move(fichier)}};
  auto r = co_await miroir::rpc(app, acces, std::string("trash_file"), std::move(corps));
  // A file the site no longer knows counts as trashed; otherwise its line would stay in the queue
  // for good.
  if (!r && r.error().find("\"message\":\"not_found\"") == std::string::npos) co_return Erreur(std::move(r.error()));
  co_return Resultat<void>{};
}

// One pass over a batch of changed paths: sort, pair, tell the site of the moves, then the
// deletions, the queue and the uploads. All steps work from the registry as read at the start. An
// access or pairing error ends the pass before any deletion is sent.
asio::awaitable<Resultat<void>> rejouer(Appli& app, std::string org, fs::path racine, std::vector<fs::path> chemins) {
  const auto debut = app.horloge().instant();
  const auto reg = co_await registre::lire_attendu(app);
  auto lire_faits = [&app] { return miroir::faits_par_fichier(app); };
  const auto faits = co_await app.bloquant(lire_faits);
  if (const double s = secondes_depuis(app, debut); s > 2.0) {
    noter(app, fmt::format("lenteur : suivi du Mac, lecture du registre et des faits {:.1f} s ({} chemins)", s,
                           chemins.size()));
  }

  auto trier_lot = [&] { return trier(app, *reg, faits, racine, chemins); };
  const Tri tri = co_await app.bloquant(trier_lot);
  // Measured from the same start as the reading above, so this time includes it.
  if (const double s = secondes_depuis(app, debut); s > 2.0) {
    noter(app, fmt::format("lenteur : suivi du Mac, tri de {} chemins ({} éléments parcourus) {:.1f} s",
                           chemins.size(), tri.parcourus, s));
  }
  if (tri.racine_absente) co_return Resultat<void>{};
  // Placeholders alone do not keep the pass going, since they serve only to find a vanished file
  // again.
  if (tri.disparus.empty() && tri.nouveaux.empty() && tri.changes.empty()) co_return Resultat<void>{};

  Appariement a = apparier(tri);

  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(std::move(acces.error()));
  if (auto r = co_await renommer_et_deplacer(app, *acces, *reg, a.paires); !r) co_return r;

  auto presents = [&app, &reg, &a] { retirer_presents(app, *reg, a.suppressions); };
  co_await app.bloquant(presents);

  // Counted after the pairing and after retirer_presents, so a folder moved with its files does
  // not reach the limit. Past it the pass ends here, before the queue and the uploads, and the
  // records stay in the registry.
  if (a.suppressions.size() > SUPPRESSIONS_MAX) {
    noter(app, fmt::format("suivi du Mac : {} suppressions d'un coup, suspendues (rien n'est envoyé au site) ; à "
                           "vérifier : {}",
                           a.suppressions.size(), chemins_cites(a.suppressions)));
    co_return Resultat<void>{};
  }

  for (const auto& s : a.suppressions) {
    auto r = co_await jeter_sur_le_site(app, *acces, s.fichier);
    if (r) {
      auto oublier = [&app, &s] { registre::oublier(app, s.chemin); };
      co_await app.bloquant(oublier);
      noter(app, fmt::format("suivi du Mac : « {} » supprimé sur le Mac, à la corbeille du site", s.chemin.string()));
    } else {
      // The record is not forgotten here; rejouer_la_file does that once the site accepts the
      // deletion.
      auto mettre = [&app, &s] { ajouter_a_jeter(app, s); };
      co_await app.bloquant(mettre);
      noter(app, fmt::format("suivi du Mac : « {} » supprimé sur le Mac ; la corbeille du site sera rejouée ({})",
                             s.chemin.string(), r.error()));
    }
  }
  co_await rejouer_la_file(app, *acces);
  co_await monter(app, org, *reg, a.nouveaux, tri.changes);
  if (app.a_un_bureau()) app.bureau().emettre(std::string(activite::EVENEMENT_ACTIVITES), "{}");
  co_return Resultat<void>{};
}

asio::awaitable<void> tache_rejeu(Appli& app, std::string org, fs::path racine, std::vector<fs::path> chemins) {
  // org is copied, not moved, because the journal line below still needs it.
  auto r = co_await rejouer(app, org, std::move(racine), std::move(chemins));
  if (!r) journal::ecrire(app, fmt::format("suivi du Mac {} : {}", org, r.error()));
}

}  // namespace vrix::suivi_mac
