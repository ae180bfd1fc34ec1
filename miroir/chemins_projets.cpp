#include "miroir/chemins_projets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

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

// One entry of a listing: its name and whether it is a folder (never
// through a link).
struct Entree {
  std::string nom;
  bool dossier = false;
};

class Descripteur {
 public:
  explicit Descripteur(int fd) : fd_(fd) {}
  ~Descripteur() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  int get() const { return fd_; }
  bool ouvert() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder `nom` of `parent` itself, never a link to one.
int ouvrir_dossier(int parent, const char* nom) {
  return ::openat(parent, nom, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entries of an open folder, by name byte by byte; none when it cannot be read.
std::optional<std::vector<Entree>> lister(int fd) {
  const int copie = ::dup(fd);
  if (copie < 0) return std::nullopt;
  DIR* d = ::fdopendir(copie);
  if (d == nullptr) {
    ::close(copie);
    return std::nullopt;
  }
  std::vector<Entree> entrees;
  while (dirent* e = ::readdir(d)) {
    const std::string_view nom = e->d_name;
    if (nom == "." || nom == "..") continue;
    bool dossier = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat s{};
      if (::fstatat(fd, e->d_name, &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      dossier = S_ISDIR(s.st_mode);
    }
    entrees.push_back({std::string(nom), dossier});
  }
  ::closedir(d);
  std::ranges::sort(entrees, {}, &Entree::nom);
  return entrees;
}

// What `commun::contient_session` answers, from a listing already made.
// Both tests read only the last name: the name alone is enough.
bool contient_session(const std::vector<Entree>& entrees) {
  return std::ranges::any_of(entrees, [&](const Entree& e) {
    if (e.nom.find('.') == std::string::npos) return false;
    const fs::path p(e.nom);
    return commun::est_session(p) && !depose::a_ignorer(p);
  });
}

std::string joindre(const std::vector<std::string>& noms, std::size_t n) {
  std::string sortie;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) sortie += '/';
    sortie += noms[i];
  }
  return sortie;
}

struct Parcours {
  Appli& app;
  const ContexteParcours& contexte;
  std::vector<FichierLocal> fichiers;
  std::vector<fs::path> autres;
  std::vector<std::string> pile;
  Cle cle;

  // The files of one project folder, its sub-folders included.
  // `relatif`: the sub-folders so far, each followed by "/".
  void collecter(int fd, const std::string& chemin, const std::vector<Entree>& entrees, const std::string& place,
                 const std::string& projet, std::vector<std::string>& sous, const std::string& relatif) {
    for (const auto& e : entrees) {
      if (commun::nom_ignore(e.nom)) continue;
      std::string chemin_entree = chemin + "/" + e.nom;
      if (e.dossier) {
        Descripteur sous_fd(ouvrir_dossier(fd, e.nom.c_str()));
        if (!sous_fd.ouvert()) continue;
        auto sous_entrees = lister(sous_fd.get());
        if (!sous_entrees) continue;
        sous.push_back(e.nom);
        collecter(sous_fd.get(), chemin_entree, *sous_entrees, place, projet, sous, relatif + e.nom + "/");
        sous.pop_back();
        continue;
      }
      struct stat s{};
      if (::fstatat(fd, e.nom.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(s.st_mode) || s.st_size <= 0) continue;
      FichierLocal f;
      f.chemin = std::move(chemin_entree);
      f.place = place;
      f.nom_du_projet = projet;
      f.sous_dossiers = sous;
      f.nom = e.nom;
      f.nature = std::string(depot::nature(fs::path(relatif + e.nom)));
      f.taille = static_cast<std::uint64_t>(s.st_size);
      f.modifie = s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
      f.sans_donnees = app.nuage().sans_donnees(f.chemin);
      fichiers.push_back(std::move(f));
    }
  }

  void visiter(int fd, const std::string& chemin, const std::vector<Entree>& entrees) {
    for (const auto& e : entrees) {
      if (commun::nom_ignore(e.nom)) continue;
      const std::string chemin_entree = chemin + "/" + e.nom;
      if (!e.dossier) {
        autres.emplace_back(chemin_entree);
        continue;
      }
      Descripteur sous_fd(ouvrir_dossier(fd, e.nom.c_str()));
      if (!sous_fd.ouvert()) continue;
      auto sous_entrees = lister(sous_fd.get());
      if (!sous_entrees) continue;
      pile.push_back(e.nom);
      cle.push_back(commun::sans_accents(e.nom));
      bool projet = false;
      if (pile.size() >= 2) {
        projet = contexte.projets.contains(cle) ||
                 (!contexte.ancetres.contains(cle) && !est_dossier_technique(e.nom) &&
                  contient_session(*sous_entrees));
      }
      if (projet) {
        std::vector<std::string> sous;
        collecter(sous_fd.get(), chemin_entree, *sous_entrees, joindre(pile, pile.size() - 1), e.nom, sous, "");
      } else {
        visiter(sous_fd.get(), chemin_entree, *sous_entrees);
      }
      pile.pop_back();
      cle.pop_back();
    }
  }
};

bool est_nom_special(std::string_view nom) {
  const std::string cle = commun::sans_accents(nom);
  return cle == "en cours" || cle == "sortis";
}

}  // namespace

bool nom_egal_et_present(std::string_view dossier, std::string_view projet_du_lien, std::string_view projet) {
  if (projet_du_lien != projet) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(std::string(dossier)), ec);
}

std::vector<std::string> dossiers_du_projet(const rangement::ProjetDuSite& projet) {
  std::vector<std::string> sortie{projet.sorti ? "Sortis" : "En cours"};
  for (const auto& d : projet.dossiers) {
    if (!est_nom_special(d)) sortie.push_back(descente::nom_local(d));
  }
  return sortie;
}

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

std::string nom_normalise(std::string_view nom) {
  return texte::minuscules(commun::nom_comparable(texte::rogner(nom)));
}

std::vector<std::string> composants(const fs::path& chemin) {
  std::vector<std::string> sortie;
  for (const auto& c : commun::composantes(chemin)) sortie.push_back(commun::sans_accents(c));
  return sortie;
}

std::pair<std::vector<FichierLocal>, std::vector<fs::path>> fichiers_des_projets(Appli& app, const fs::path& racine,
                                                                               const ContexteParcours& contexte) {
  Parcours p{app, contexte, {}, {}, {}, {}};
  Descripteur fd(::open(racine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ouvert()) return {};
  auto entrees = lister(fd.get());
  if (!entrees) return {};
  std::string chemin = racine.native();
  while (chemin.size() > 1 && chemin.ends_with('/')) chemin.pop_back();
  if (chemin == "/") chemin.clear();
  p.visiter(fd.get(), chemin, *entrees);
  return {std::move(p.fichiers), std::move(p.autres)};
}

OrdreDeMontee ordre_de_montee(const std::set<std::string>& rapatries, const FichierLocal& f) {
  int rang = 1;
  bool fourre_tout = false;
  std::string_view reste = f.place;
  std::string_view premier;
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
  return {!rapatries.contains(registre::cle_du_chemin(f.chemin)), rang, f.place, f.nom_du_projet,
          f.nature != "session"};
}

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

bool est_sous(const fs::path& chemin, const fs::path& dossier) { return commun::chemin_sous(dossier, chemin).has_value(); }

ContexteParcours projets_sous_racine(Appli& app, const fs::path& racine) {
  ContexteParcours c;
  const auto registre = registre::lire(app);
  const std::size_t n_racine = commun::composantes(racine).size();
  for (const auto& [dossier, id] : registre->projets) {
    auto sous = commun::chemin_sous(racine, fs::path(dossier));
    if (!sous) continue;
    auto tous = composants(*sous);
    Cle cle(tous.begin() + static_cast<std::ptrdiff_t>(std::min(n_racine, tous.size())), tous.end());
    if (cle.empty()) continue;
    for (std::size_t i = 1; i < cle.size(); ++i) c.ancetres.insert(Cle(cle.begin(), cle.begin() + static_cast<std::ptrdiff_t>(i)));
    c.projets.insert(std::move(cle));
  }
  return c;
}

}  // namespace vrix::miroir
