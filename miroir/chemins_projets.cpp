/*
 * Finds the project folders under a mirrored root and lists their files, and answers questions
 * about where a project belongs on disk. projets_sous_racine must run first: it turns the registry
 * into folded keys, which fichiers_des_projets uses to tell projects from folders that merely
 * group them. The walk then has two modes, visiter above the projects and collecter inside one,
 * sharing a single path buffer. The remaining functions work out a project's expected folders, the
 * upload order of a file, and the project that holds a given path.
 */
#include "miroir/chemins_projets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "base/texte.hpp"
#include "envois/depot.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/noms_fichiers.hpp"
#include "service/programmes.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

namespace {

// An open folder, never reached through a link; its descriptor stays open
// for the names read relative to it.
class Dossier {
 public:
  // The folder `nom` of `parent` itself; `parent` < 0 for an absolute path.
  Dossier(int parent, const char* nom) {
    // Below the root, O_NOFOLLOW makes the opening of a link fail. The root is opened without it,
    // so a root that is itself a link is accepted.
    const int fd = parent < 0 ? ::open(nom, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : ::openat(parent, nom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    d_ = ::fdopendir(fd);
    // Once fdopendir succeeds the stream owns the descriptor and closedir releases both; on
    // failure it is still ours to close.
    if (d_ == nullptr) ::close(fd);
  }
  ~Dossier() {
    if (d_ != nullptr) ::closedir(d_);
  }
  // A copy would close the same stream twice.
  Dossier(const Dossier&) = delete;
  Dossier& operator=(const Dossier&) = delete;
  bool ouvert() const { return d_ != nullptr; }
  // Needs an open folder: check ouvert() first.
  int fd() const { return ::dirfd(d_); }
  DIR* flux() const { return d_; }

 private:
  DIR* d_ = nullptr;
};

// The entries of a listing, their names held in one buffer: whether each is
// a folder (never through a link).
class Listing {
 public:
  // Positions and not pointers, because the buffer may move as names are added.
  struct Entree {
    std::uint32_t debut;
    std::uint32_t taille;
    bool dossier;
  };

  // By name byte by byte.
  void lire(const Dossier& d) {
    noms_.clear();
    entrees_.clear();
    while (dirent* e = ::readdir(d.flux())) {
      const std::string_view nom = e->d_name;
      if (nom == "." || nom == "..") continue;
      bool dossier = e->d_type == DT_DIR;
      // Some file systems do not give the type with the name, so it is asked for separately. An
      // entry that has gone by then is skipped.
      if (e->d_type == DT_UNKNOWN) {
        struct stat s{};
        if (::fstatat(d.fd(), e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
        dossier = S_ISDIR(s.st_mode);
      }
      entrees_.push_back({static_cast<std::uint32_t>(noms_.size()), static_cast<std::uint32_t>(nom.size()), dossier});
      noms_.append(nom);
      noms_ += '\0';  // each name stays usable as a C string
    }
    // readdir promises no order; sorting makes the walk give its files in the same order each
    // time.
    std::ranges::sort(entrees_, [this](const Entree& a, const Entree& b) { return nom(a) < nom(b); });
  }

  std::string_view nom(const Entree& e) const { return {noms_.data() + e.debut, e.taille}; }
  const char* c_nom(const Entree& e) const { return noms_.data() + e.debut; }
  const std::vector<Entree>& entrees() const { return entrees_; }

 private:
  std::string noms_;
  std::vector<Entree> entrees_;
};

// What `commun::contient_session` answers, from a listing already made.
// Both tests read only the last name: the name alone is enough.
bool contient_session(const Listing& l) {
  return std::ranges::any_of(l.entrees(), [&](const Listing::Entree& e) {
    const std::string_view nom = l.nom(e);
    // A cheap test first: a name without a dot is ruled out before a path is built for it.
    if (nom.find('.') == std::string_view::npos) return false;
    const fs::path p(nom);
    return commun::est_session(p) && !depose::a_ignorer(p);
  });
}

// Joins the first `n` names, with `n` at most the size: "En cours", "Album", "Beat" with n=2 give
// "En cours/Album".
std::string joindre(const std::vector<std::string>& noms, std::size_t n) {
  std::string sortie;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sortie += '/';
    sortie += noms[i];
  }
  return sortie;
}

// The state of one walk. `pile` holds the folder names from the root down as they are on disk,
// `cle` the same names folded for comparison with the registry; the two must grow and shrink
// together.
struct Parcours {
  Appli& app;
  const ContexteParcours& contexte;
  bool nuage = false;  // a provider may keep placeholders
  std::vector<FichierLocal> fichiers;
  std::vector<fs::path> autres;
  std::vector<std::string> pile;
  Cle cle;
  // `depot::nature_par_extension` by the text from the name's last dot: it
  // reads the extension alone, and a tree holds few of them.
  std::unordered_map<std::string, std::string_view> natures;

  std::string_view nature_de(std::string_view nom) {
    const auto point = nom.rfind('.');
    // "mix.v2.wav" is looked up as ".wav". A name whose only dot comes first, like ".wav", counts
    // as having no extension.
    const std::string_view suffixe = point == std::string_view::npos || point == 0 ? std::string_view{} : nom.substr(point);
    auto it = natures.find(std::string(suffixe));
    if (it == natures.end()) it = natures.emplace(suffixe, depot::nature_par_extension(fs::path(nom))).first;
    return it->second;
  }

  // The files of one project folder, its sub-folders included. `session`:
  // one of the sub-folders so far makes its files session files.
  void collecter(const Dossier& d, std::string& chemin, const Listing& listing, const std::string& place,
                 const std::string& projet, std::vector<std::string>& sous, bool session) {
    // `chemin` is one buffer for the whole walk. Each entry cuts it back to this length before
    // adding its own name, which also removes what a deeper call or the previous entry left.
    const std::size_t longueur = chemin.size();
    for (const auto& e : listing.entrees()) {
      const std::string_view nom = listing.nom(e);
      if (commun::nom_ignore(nom)) continue;
      chemin.resize(longueur);
      chemin += '/';
      chemin += nom;
      if (e.dossier) {
        const Dossier sous_d(d.fd(), listing.c_nom(e));
        // A folder that cannot be opened, or was replaced by a link since the listing, is passed
        // over with its content.
        if (!sous_d.ouvert()) continue;
        Listing sous_listing;
        sous_listing.lire(sous_d);
        sous.emplace_back(nom);
        // Once a folder name marks a session, the mark passes to everything below it but not to
        // its neighbours.
        collecter(sous_d, chemin, sous_listing, place, projet, sous, session || depot::nom_de_session(nom));
        sous.pop_back();
        continue;
      }
      struct stat s{};
      if (::fstatat(d.fd(), listing.c_nom(e), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links and empty files are left out, as in the disk count of the daily check.
      if (!S_ISREG(s.st_mode) || s.st_size <= 0) continue;
      FichierLocal& f = fichiers.emplace_back();
      f.chemin = chemin;
      f.place = place;
      f.nom_du_projet = projet;
      f.sous_dossiers = sous;
      f.nom = nom;
      // The file's own name can also mark it as a session; the extension decides only when neither
      // does.
      f.nature = session || depot::nom_de_session(nom) ? "session" : nature_de(nom);
      f.taille = static_cast<std::uint64_t>(s.st_size);
      // A time before 1970 would turn into a huge unsigned number, so it becomes 0.
      f.modifie = s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
      // The question is put for each file only when a provider is present.
      f.sans_donnees = nuage && app.nuage().sans_donnees(f.chemin);
    }
    // Gives the caller its path back as it was.
    chemin.resize(longueur);
  }

  void visiter(const Dossier& d, std::string& chemin, const Listing& listing) {
    const std::size_t longueur = chemin.size();
    for (const auto& e : listing.entrees()) {
      const std::string_view nom = listing.nom(e);
      if (commun::nom_ignore(nom)) continue;
      chemin.resize(longueur);
      chemin += '/';
      chemin += nom;
      if (!e.dossier) {
        // Whatever is not a folder and lies outside a project ends up here, links included.
        autres.emplace_back(chemin);
        continue;
      }
      const Dossier sous_d(d.fd(), listing.c_nom(e));
      if (!sous_d.ouvert()) continue;
      Listing sous_listing;
      sous_listing.lire(sous_d);
      // Pushed before the test below, which needs the key of this very folder.
      pile.emplace_back(nom);
      cle.push_back(commun::sans_accents(nom));
      bool projet = false;
      // A folder directly under the root is not taken for a project, whatever it contains.
      if (pile.size() >= 2) {
        // The registry decides first. Otherwise a session file makes the folder a project, unless
        // a known project lies deeper: with "albums/x/beat" registered, a stray session in
        // "albums/x" must not swallow "beat".
        projet = contexte.projets.contains(cle) ||
                 (!contexte.ancetres.contains(cle) && !est_dossier_technique(fs::path(nom)) &&
                  contient_session(sous_listing));
      }
      if (projet) {
        std::vector<std::string> sous;
        // The place is the path without the project's own name: for "Albums/Beat" it is "Albums".
        // From here on collecter takes everything below, so a project nested in another is listed
        // as its sub-folder.
        collecter(sous_d, chemin, sous_listing, joindre(pile, pile.size() - 1), pile.back(), sous, false);
      } else {
        visiter(sous_d, chemin, sous_listing);
      }
      pile.pop_back();
      cle.pop_back();
    }
    chemin.resize(longueur);
  }
};

bool est_nom_special(std::string_view nom) {
  const std::string cle = commun::sans_accents(nom);
  return cle == "en cours" || cle == "sortis";
}

}  // namespace

// The ids are compared first, so the disk is asked only when they match. An error while asking
// counts as absent.
bool nom_egal_et_present(std::string_view dossier, std::string_view projet_du_lien, std::string_view projet) {
  if (projet_du_lien != projet) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(std::string(dossier)), ec);
}

// The state folder comes first. A site folder that bears the name of either state is dropped, so a
// released project filed under "Sortis" and "Album" gives "Sortis" once, then "Album".
std::vector<std::string> dossiers_du_projet(const rangement::ProjetDuSite& projet) {
  std::vector<std::string> sortie{projet.sorti ? "Sortis" : "En cours"};
  for (const auto& d : projet.dossiers) {
    if (!est_nom_special(d)) sortie.push_back(descente::nom_local(d));
  }
  return sortie;
}

// Gives the folders that lead to the project, without the project's own name. A project with a
// known parent goes under the parent's title and its own folders are ignored; only one level of
// parent is followed. If the parent is not in the tree, the project is placed by its own folders.
// An unknown id gives none.
std::optional<std::vector<std::string>> chemin_du_projet(const rangement::ArbreDuSite& arbre, std::string_view id) {
  auto it = arbre.find(std::string(id));
  if (it == arbre.end()) return std::nullopt;
  if (it->second.parent) {
    if (auto parent = arbre.find(*it->second.parent); parent != arbre.end()) {
      auto sortie = dossiers_du_projet(parent->second);
      sortie.push_back(descente::nom_local(parent->second.titre));
      return sortie;
    }
  }
  return dossiers_du_projet(it->second);
}

bool est_dossier_technique(const fs::path& chemin) {
  const std::string nom = texte::minuscules(importation::nom_fichier(chemin));
  if (std::ranges::find(DOSSIERS_ANNEXES, nom) != DOSSIERS_ANNEXES.end()) return true;
  return logiciels::est_dossier_annexe(nom);
}

// Folded for case and accents, precomposed ones too: "Electro" is "Électro".
std::string nom_normalise(std::string_view nom) {
  return commun::sans_accents(commun::nom_comparable(texte::rogner(nom)));
}

std::vector<std::string> composants(const fs::path& chemin) {
  std::vector<std::string> sortie;
  for (const auto& c : commun::composantes(chemin)) sortie.push_back(commun::sans_accents(c));
  return sortie;
}

std::pair<std::vector<FichierLocal>, std::vector<fs::path>> fichiers_des_projets(Appli& app, const fs::path& racine,
                                                                               const ContexteParcours& contexte) {
  // Filled by position, so the values must follow the order of the members of Parcours. Whether a
  // provider is present is asked once for the whole walk.
  Parcours p{app, contexte, app.nuage().present(), {}, {}, {}, {}, {}};
  const Dossier d(-1, racine.c_str());
  // A root that cannot be opened gives two empty lists, the same answer as an empty root.
  if (!d.ouvert()) return {};
  Listing listing;
  listing.lire(d);
  std::string chemin = racine.native();
  while (chemin.size() > 1 && chemin.ends_with('/')) chemin.pop_back();
  // The walk adds "/" before each name; with the root "/" kept, paths would start with "//".
  if (chemin == "/") chemin.clear();
  p.visiter(d, chemin, listing);
  return {std::move(p.fichiers), std::move(p.autres)};
}

// Builds the sort key of a file. The rank is 0 under "En cours", 1 elsewhere and 2 when
// "Fourre-tout" appears at any level, which wins: "En cours/Fourre-tout" gets 2.
OrdreDeMontee ordre_de_montee(const std::set<std::string>& rapatries, const FichierLocal& f) {
  int rang = 1;
  bool fourre_tout = false;
  std::string_view reste = f.place;
  std::string_view premier;
  // Cuts the place at each slash. An empty place still makes one round, with an empty segment, and
  // keeps rank 1.
  for (bool debut = true;; debut = false) {
    const auto barre = reste.find('/');
    const std::string_view segment = reste.substr(0, barre);
    if (debut) premier = segment;
    if (texte::egal_sans_casse_ascii(segment, "Fourre-tout")) fourre_tout = true;
    if (barre == std::string_view::npos) break;
    reste.remove_prefix(barre + 1);
  }
  if (fourre_tout) {
    rang = 2;
  } else if (texte::egal_sans_casse_ascii(premier, "En cours")) {
    rang = 0;
  }
  // The key of the path is worked out only if there is something to look up.
  const bool rapatrie = !rapatries.empty() && rapatries.contains(registre::cle_du_texte(f.chemin));
  // The two conditions are negated because false sorts before true: repatriated files and session
  // files get the lower value.
  return {!rapatrie, rang, f.place, f.nom_du_projet, f.nature != "session"};
}

// The deepest folder wins: with "/m/A" and "/m/A/B" both linked, "/m/A/B/x.wav" belongs to the
// second. At equal depth the first in map order is kept.
std::optional<std::pair<fs::path, std::string>> projet_contenant(const std::map<std::string, std::string>& projets,
                                                                 const fs::path& chemin) {
  std::optional<std::pair<fs::path, std::string>> meilleur;
  std::size_t profondeur = 0;
  for (const auto& [dossier, id] : projets) {
    const fs::path d(dossier);
    if (!commun::chemin_sous(d, chemin)) continue;
    const std::size_t n = commun::composantes(d).size();
    if (!meilleur || n > profondeur) {
      meilleur.emplace(d, id);
      profondeur = n;
    }
  }
  return meilleur;
}

// chemin_sous takes the folder first, the reverse of this function's parameters.
bool est_sous(const fs::path& chemin, const fs::path& dossier) { return commun::chemin_sous(dossier, chemin).has_value(); }

ContexteParcours projets_sous_racine(Appli& app, const fs::path& racine) {
  ContexteParcours c;
  const auto registre = registre::lire(app);
  const std::size_t n_racine = commun::composantes(racine).size();
  for (const auto& [dossier, id] : registre->projets) {
    auto sous = commun::chemin_sous(racine, fs::path(dossier));
    if (!sous) continue;
    auto tous = composants(*sous);
    // Drops the root's own components, so that keys start just below it like those of the walk;
    // the minimum keeps the start within the list.
    Cle cle(tous.begin() + static_cast<std::ptrdiff_t>(std::min(n_racine, tous.size())), tous.end());
    // A link on the root itself has an empty key and cannot be a project of this walk.
    if (cle.empty()) continue;
    // Records the proper prefixes: the key a, b, c adds "a" and "a, b" but not itself. It has to
    // come before the move below, which empties the key.
    for (std::size_t i = 1; i < cle.size(); ++i) c.ancetres.insert(Cle(cle.begin(), cle.begin() + static_cast<std::ptrdiff_t>(i)));
    c.projets.insert(std::move(cle));
  }
  return c;
}

}  // namespace vrix::miroir
