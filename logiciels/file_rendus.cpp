/*
 * Builds the JSON view of the render queue: each pending or running mission, whether it would be
 * rendered, and the reason when not. file_des_rendus loads the choices, followed roots and
 * missions once, then for each set finds its missing plug-ins, its last export and its estimated
 * length before grouping it under its project. raison alone decides, from values worked out
 * beforehand. Two caches held by the application keep missing plug-ins and export lengths between
 * calls, so repeated views need not read the same sets and audio files again.
 */
#include "logiciels/file_rendus.hpp"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/texte.hpp"
#include "logiciels/choix_rendus.hpp"
#include "logiciels/plugins.hpp"
#include "logiciels/rendus.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"

namespace vrix::rendu {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using plugins::ReferencePlugin;

// Seconds and nanoseconds: a set saved twice within one second still counts as changed.
using Instant = std::pair<std::int64_t, long>;

// Valid only while both the set's time and the inventory's generation are unchanged: installing a
// plug-in can change the answer for a set nobody touched.
struct EntreeSet {
  std::optional<Instant> modifie;
  std::uint64_t generation = 0;
  std::vector<ReferencePlugin> manquants;
};
struct CacheSets {
  std::map<std::string, EntreeSet> sets;
};
// Per export path: its length in whole seconds, or none when it could not be read.
struct CacheDurees {
  std::map<std::string, std::optional<std::uint64_t>> durees;
};

std::optional<Instant> modification(const fs::path& p) {
  struct stat s {};
  if (::stat(p.c_str(), &s) != 0) return std::nullopt;
  return Instant{s.st_mtim.tv_sec, s.st_mtim.tv_nsec};
}

std::optional<std::uint64_t> secondes(const std::optional<Instant>& i) {
  // Times before 1970 are negative and would wrap to huge values in the unsigned result, so they
  // count as unknown.
  if (!i || i->first < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i->first);
}

std::string nom_texte(const fs::path& p) { return texte::remplacer_invalides(commun::nom_final(p).value_or("")); }

// The set's name, then each folder up to the project folder: the first
// that names a live version decides.
bool version_live(const fs::path& set, const fs::path& projet) {
  if (choix::est_version_live(texte::remplacer_invalides(commun::tige(set).value_or("")))) return true;
  // For P/Live/Prise.als in project P, "Prise" is tested, then "Live", which decides. The project
  // folder's own name is tested too, before the loop stops there. The root is its own parent,
  // which ends the climb in any case.
  for (fs::path dossier = set.parent_path();; dossier = dossier.parent_path()) {
    if (!commun::commence_par(dossier, projet)) return false;
    if (choix::est_version_live(nom_texte(dossier))) return true;
    if (commun::meme_chemin(dossier, projet) || dossier == dossier.parent_path()) return false;
  }
}

// The set's missing plug-ins, from the cache while neither the set nor the
// inventory changed. A set that cannot be read misses nothing and is not kept.
std::vector<ReferencePlugin> manquants_du_set(Appli& app, const fs::path& set, const plugins::Inventaire& inv) {
  // Taken before the text is read: if the set is saved meanwhile, the entry keeps the older time
  // and the next call reads the set again.
  const auto modifie = modification(set);
  auto& cache = app.etat_ou_nouveau<CacheSets>();
  const auto connu = cache.avec([&](const CacheSets& c) -> std::optional<std::vector<ReferencePlugin>> {
    const auto it = c.sets.find(set.string());
    if (it == c.sets.end() || it->second.modifie != modifie || it->second.generation != inv.generation) {
      return std::nullopt;
    }
    return it->second.manquants;
  });
  if (connu) return *connu;
  // Returns without storing anything, so the next call tries this set again.
  if (app.nuage().sans_donnees(set)) return {};
  const auto xml = ableton::lire_texte_set(set);
  if (!xml || !texte::utf8_valide(*xml)) return {};
  auto liste = plugins::manquants(plugins::references(*xml), inv);
  // Stored in a second call to avec, so the set is read and parsed outside the cache access. Two
  // callers may do the same work; the last one to finish replaces the entry.
  cache.avec([&](CacheSets& c) { c.sets[set.string()] = {modifie, inv.generation, liste}; });
  return liste;
}

struct Export {
  fs::path chemin;
  std::uint64_t le = 0;
};

void chercher_exports(const fs::path& dossier, std::optional<Export>& dernier) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!importation::a_extension_audio(it->path())) continue;
    const auto le = secondes(modification(it->path()));
    if (!le) continue;
    // `dernier` carries over from one folder to the next, so the newest of them all wins. On equal
    // seconds the one seen later replaces the earlier.
    if (!dernier || *le >= dernier->le) dernier = Export{it->path(), *le};
  }
}

// In the "_Exports …" folders of the followed root's "En cours", then in the
// project's "Exports"; none when the set lies under no followed root.
std::optional<Export> dernier_export(const fs::path& set, const fs::path& projet, const std::vector<fs::path>& racines) {
  const auto racine = std::ranges::find_if(racines, [&](const fs::path& r) { return commun::commence_par(set, r); });
  if (racine == racines.end()) return std::nullopt;
  std::vector<fs::path> dossiers;
  const std::string nom_projet = commun::nettoyer_nom(nom_texte(projet));
  std::error_code ec;
  fs::directory_iterator it(*racine / "En cours", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string nom = commun::nom_final(it->path()).value_or("");
    // The space after the word counts: "_Exports Mai" is taken, "_Exports" is not. The project's
    // subfolder may not exist; the search then finds nothing there.
    if (nom.size() > 8 && nom.starts_with("_Exports ")) dossiers.push_back(it->path() / nom_projet);
  }
  dossiers.push_back(projet / "Exports");
  std::optional<Export> dernier;
  for (const auto& d : dossiers) chercher_exports(d, dernier);
  return dernier;
}

// Frames over the sample rate, cut to whole seconds.
std::optional<std::uint64_t> lire_duree(Appli& app, const fs::path& chemin) {
  if (app.nuage().sans_donnees(chemin)) return std::nullopt;
  SF_INFO info{};
  SNDFILE* f = sf_open(chemin.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  sf_close(f);
  if (info.samplerate <= 0 || info.frames < 0) return std::nullopt;
  // Integer division drops the rest: 485,099 frames at 44,100 Hz give 10 seconds. The test above
  // keeps out a zero rate.
  return static_cast<std::uint64_t>(info.frames / info.samplerate);
}

// Read once per path for the life of the process, failures included.
std::optional<std::uint64_t> duree(Appli& app, const fs::path& chemin) {
  return app.etat_ou_nouveau<CacheDurees>().avec([&](CacheDurees& c) {
    // try_emplace adds an empty length for a new path, and `nouveau` tells that apart from a
    // failed reading kept as none. An export rewritten under the same path keeps its first length.
    const auto [it, nouveau] = c.durees.try_emplace(chemin.string());
    if (nouveau) it->second = lire_duree(app, chemin);
    return it->second;
  });
}

// The first rule that applies decides; none when the set would be rendered.
std::optional<std::string> raison(const fs::path& set, const std::vector<ReferencePlugin>& manquants,
                                  const choix::Choix& choix, const std::string& cle_projet,
                                  const std::string& cle_session, bool live) {
  // Each component counts, so a set anywhere below such a folder is out, whatever the choices say.
  for (const auto& c : commun::composantes(set)) {
    if (texte::minuscules(commun::nom_comparable(c)) == "sortis") return std::string(RAISON_SORTI);
  }
  const auto session = choix.sessions.find(cle_session);
  // Only a session explicitly set to true passes over missing plug-ins. It does not pass over an
  // excluded project, which is tested next.
  const bool choisie = session != choix.sessions.end() && session->second;
  if (!manquants.empty() && !choisie) {
    std::string r(RAISON_PLUGINS);
    for (std::size_t i = 0; i < manquants.size(); ++i) r += (i > 0 ? ", " : "") + manquants[i].nom;
    return r;
  }
  if (choix.projets_exclus.contains(cle_projet)) return std::string(RAISON_DECOCHE);
  // An explicit choice for the session settles it either way, before the live rule is reached.
  if (session != choix.sessions.end()) {
    if (session->second) return std::nullopt;
    return std::string(RAISON_NE_PAS_RENDRE);
  }
  if (live && !choix.rendre_live) return std::string(RAISON_LIVE);
  return std::nullopt;
}

struct Projet {
  std::string cle;
  std::string titre;
  ojson sessions = ojson::array();
};

}  // namespace

std::string cle_de_chemin(const fs::path& chemin) {
  std::string cle;
  // A flag and not cle.empty(), so an empty first component would still be followed by its slash.
  bool premier = true;
  for (const auto& c : commun::composantes(chemin)) {
    if (!premier) cle += '/';
    premier = false;
    cle += commun::sans_accents(texte::remplacer_invalides(c));
  }
  return cle;
}

bool ordre_des_noms(std::string_view a, std::string_view b) {
  // Names that differ only by case compare as equal, and the stable sort below then keeps them in
  // mission order.
  return texte::minuscules(commun::nom_comparable(a)) < texte::minuscules(commun::nom_comparable(b));
}

ojson file_des_rendus(Appli& app) {
  const choix::Choix retenus = choix::lire(app);
  std::vector<fs::path> racines;
  for (const auto& e : miroir::etats(app)) racines.emplace_back(e.racine);
  const Etat etat = charger(app);

  std::uint64_t total = 0;
  std::uint64_t nb_retenues = 0;
  std::uint64_t par_live = 0;
  std::map<std::string, std::uint64_t> comptes;
  std::vector<Projet> projets;
  std::map<std::string, std::size_t> index_projets;
  // Filled at the first mission kept, so an empty queue takes no inventory and the sets of one
  // view are judged against the same one.
  std::optional<plugins::Inventaire> inv;

  for (const auto& m : etat.missions) {
    if (m.etat != EtatMission::en_attente && m.etat != EtatMission::en_cours) continue;
    const fs::path set(m.als);
    const fs::path projet = ableton::racine_du_projet(set);
    const bool live = version_live(set, projet);
    // The same key serves to group the sessions and to look in projets_exclus, so an exclusion has
    // to be stored in this form.
    const std::string cle_projet = m.projet.value_or(cle_de_chemin(projet));
    const std::string cle_session = cle_de_chemin(set);
    if (!inv) inv = plugins::inventaire(app);
    const auto manquants = manquants_du_set(app, set, *inv);
    ojson libelles = ojson::array();
    for (const auto& r : manquants) {
      const std::string l = plugins::libelle(r);
      ++comptes[l];
      libelles.push_back(l);
    }

    ++total;
    const auto pourquoi = raison(set, manquants, retenus, cle_projet, cle_session, live);
    if (!pourquoi) ++nb_retenues;
    // The live rule comes last in raison, so this counts only the sets that no other rule had
    // already held back.
    if (pourquoi == RAISON_LIVE) ++par_live;

    const auto dernier = dernier_export(set, projet, racines);
    std::optional<std::uint64_t> estime = m.estime_s;
    // The mission's own estimate wins. Otherwise the last export's length plus MARGE_ESTIMATION_S
    // is used, and with no readable export the estimate stays null.
    if (!estime && dernier) {
      if (const auto d = duree(app, dernier->chemin)) estime = *d + MARGE_ESTIMATION_S;
    }
    const auto als_le = secondes(modification(set));

    ojson s = ojson::object();
    s["id"] = m.id;
    s["session"] = texte::remplacer_invalides(commun::tige(set).value_or(""));
    s["cle"] = cle_session;
    s["alsModifieLe"] = als_le ? ojson(*als_le) : ojson(nullptr);
    s["dernierExportLe"] = dernier ? ojson(dernier->le) : ojson(nullptr);
    s["estimeS"] = estime ? ojson(*estime) : ojson(nullptr);
    s["live"] = live;
    s["retenue"] = !pourquoi;
    s["raison"] = pourquoi ? ojson(*pourquoi) : ojson(nullptr);
    s["plugins"] = std::move(libelles);

    // Keeps a position and not a pointer, since push_back may move the projects. size() is read
    // before the push, so it is the new project's index. The title comes from the first mission
    // seen.
    const auto [it, nouveau] = index_projets.try_emplace(cle_projet, projets.size());
    if (nouveau) projets.push_back(Projet{cle_projet, m.titre});
    projets[it->second].sessions.push_back(std::move(s));
  }

  std::vector<std::pair<std::string, std::uint64_t>> liste(comptes.begin(), comptes.end());
  // comptes is already in name order and the sort is stable: counts A 1, B 3, C 1 come out as B,
  // A, C.
  std::ranges::stable_sort(liste, [](const auto& a, const auto& b) { return a.second > b.second; });
  ojson manquants = ojson::array();
  for (const auto& [nom, n] : liste) manquants.push_back({{"nom", nom}, {"sessions", n}});

  // Done after the grouping, because it makes the positions in index_projets out of date.
  std::ranges::stable_sort(projets, [](const Projet& a, const Projet& b) { return ordre_des_noms(a.titre, b.titre); });
  ojson liste_projets = ojson::array();
  for (auto& p : projets) {
    ojson o = ojson::object();
    o["cle"] = p.cle;
    o["titre"] = p.titre;
    o["coche"] = !retenus.projets_exclus.contains(p.cle);
    o["sessions"] = std::move(p.sessions);
    liste_projets.push_back(std::move(o));
  }

  // ordered_json writes keys in the order they are added, so moving these lines changes the output
  // text.
  ojson r = ojson::object();
  r["rendreLive"] = retenus.rendre_live;
  r["total"] = total;
  r["retenues"] = nb_retenues;
  r["retireesParLive"] = par_live;
  r["pluginsManquants"] = std::move(manquants);
  r["projets"] = std::move(liste_projets);
  return r;
}

}  // namespace vrix::rendu
