// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/monter_projet.hpp"

#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/depot.hpp"
#include "envois/depot_controles.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/depot_version.hpp"
#include "envois/empreinte.hpp"
#include "base/dates.hpp"
#include "base/texte.hpp"
#include "envois/file.hpp"
#include "miroir/descente.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/journal.hpp"
#include "service/live.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"
#include "service/verrou.hpp"

namespace vrix::ouvrir {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view EVENEMENT_ETAT = "vrix-bureau-etat";
constexpr std::string_view LIGNE_LENTEUR = "lenteur : {} {:.1f} s";
constexpr std::string_view LIGNE_LENTEUR_ENVOI = "lenteur : envoi {:.1f} s ({:.1f} Mo)";
constexpr std::string_view LIGNE_EN_ECRITURE =
    "ouvrir : « {} » encore en écriture après 30 min, laissé au prochain changement";
constexpr std::string_view LIGNE_HORS_DOSSIER = "ouvrir : « {} » hors du dossier du projet, ignoré";
constexpr std::string_view LIGNE_DOSSIER_REFUSE = "ouvrir : « {} » n'a pas pu monter, dossier « {} » refusé ({})";
constexpr std::string_view LIGNE_ESSAI_RATE = "ouvrir : « {} » essai raté ({}), on réessaie";
constexpr std::string_view LIGNE_PAS_MONTE = "ouvrir : « {} » n'a pas pu monter ({})";
constexpr std::string_view LIGNE_ENCORE_DIFFERENT =
    "ouvrir : « {} » diffère encore du site après trois envois, il repartira au prochain changement";
constexpr std::string_view LIGNE_CHANGE = "ouvrir : « {} » a changé pendant l'envoi, il repart entier";
constexpr std::string_view LIGNE_ENREGISTRE = "ouvrir : « {} » enregistré, monté en version {}";
constexpr std::string_view LIGNE_SITE_ILLISIBLE =
    "ouvrir : fichiers du site illisibles ({}), seuls les fichiers déjà connus montent";
constexpr std::string_view LIGNE_EN_COPIE = "ouvrir : « {} » monté en copie « {} » (projet ouvert ailleurs)";
constexpr std::string_view LIGNE_IDENTIQUES = "ouvrir : {} fichier(s) déjà sur le site, identiques, rien n'est monté";

constexpr std::string_view LIGNE_MAC_SEULEMENT = "ouvrir : « {} » renommé sur le Mac, pas sur le site ({})";
constexpr std::string_view LIGNE_ALLER_RETOUR = "ouvrir : « {} » gardé, le site refuse l'aller-retour de nom";
constexpr std::string_view LIGNE_NON_RENOMME = "ouvrir : « {} » non renommé ({})";
constexpr std::string_view LIGNE_RENOMME = "ouvrir : session « {} » renommée « {} »";

constexpr double SEUIL_LENTEUR = 2.0;
constexpr std::int64_t MARGE_SESSION = 30;
constexpr std::uint64_t RENOUVELER_ACCES = 300;
constexpr std::uint8_t DERNIER_ESSAI = 2;  // tries 0, 1 and 2: three sends
constexpr auto PAUSE_5XX = 5s;
constexpr std::size_t LISTE_RESTREINTE_MAX = 40;
// Entries settled without their turn in one go on the blocking pool.
constexpr std::size_t LOT_SANS_TOUR = 2048;

struct Entree {
  fs::path chemin;
  std::uint8_t essais = 0;
};

// What a first try can settle before taking the path's turn.
enum class SansTour {
  non,      // the turn is needed
  ignore,   // nothing to do, nothing counted
  inchange  // on the site as it is: counted
};

// What becomes of one queue entry once its turn is given back.
enum class Suite {
  finie,
  a_refaire,          // to the back of the queue at once
  a_refaire_apres_5s  // to the back of the queue after the 5 s pause
};

double secondes_depuis(Appli& app, plateforme::Horloge::instant_t debut) {
  return std::chrono::duration<double>(app.horloge().instant() - debut).count();
}

// Times the preparation steps, each from the end of the previous one.
class Chrono {
 public:
  explicit Chrono(Appli& app) : app_(app), debut_(app.horloge().instant()) {}
  void etape(std::string_view libelle) {
    const double s = secondes_depuis(app_, debut_);
    if (s > SEUIL_LENTEUR) journal::ecrire(app_, fmt::format(fmt::runtime(LIGNE_LENTEUR), libelle, s));
    debut_ = app_.horloge().instant();
  }
  // The next step counts from now, what came before left out.
  void repartir() { debut_ = app_.horloge().instant(); }

 private:
  Appli& app_;
  plateforme::Horloge::instant_t debut_;
};

std::string nom_de(const fs::path& chemin) { return commun::nom_final(chemin).value_or(chemin.string()); }

// Hidden, temporary and system names never go up.
bool nom_a_ignorer(const fs::path& chemin) {
  const std::string nom = nom_de(chemin);
  return nom.starts_with('.') || nom.ends_with(".tmp") || commun::nom_ignore(nom);
}

std::optional<depot::Releve> relever(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  return depot::Releve{static_cast<std::uint64_t>(s.st_size),
                       s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec)};
}

bool existe(const fs::path& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

// The folders between the project folder and the file, none when the file
// is not inside it.
std::optional<std::vector<std::string>> dossiers_entre(const fs::path& dossier, const fs::path& chemin) {
  if (!commun::commence_par(chemin, dossier)) return std::nullopt;
  const auto d = commun::composantes(dossier);
  const auto c = commun::composantes(chemin);
  if (c.size() <= d.size()) return std::nullopt;
  return std::vector<std::string>(c.begin() + static_cast<std::ptrdiff_t>(d.size()), c.end() - 1);
}

std::uint32_t version_de(const json& reponse) {
  if (reponse.is_object())
    if (auto it = reponse.find("version"); it != reponse.end())
      if (const auto v = depot::entier_positif(*it); v && *v <= std::numeric_limits<std::uint32_t>::max())
        return static_cast<std::uint32_t>(*v);
  return 1;
}

std::string texte_de(const json& reponse, std::string_view cle) {
  if (reponse.is_object())
    if (auto it = reponse.find(cle); it != reponse.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// The last done-ledger line of each path, as `fait_du_chemin` reads it,
// without going over the whole ledger for every file.
class DerniersFaits {
 public:
  // Made again only when the ledger changed since the last call.
  void rafraichir(Appli& app) {
    auto faits = miroir::lire_faits(app);
    if (faits == faits_) return;
    faits_ = std::move(faits);
    index_.clear();
    if (!faits_) return;
    index_.reserve(faits_->size());
    for (const auto& f : *faits_) index_.insert_or_assign(std::string_view(f.chemin), &f);
  }
  std::optional<Connu> de(std::string_view cle) const {
    const auto it = index_.find(cle);
    if (it == index_.end()) return std::nullopt;
    const miroir::Fait& f = *it->second;
    if (f.fichier.empty() || f.fichier == "vide") return std::nullopt;
    return Connu{f.fichier, f.taille, f.modifie};
  }

 private:
  miroir::Faits faits_;
  std::unordered_map<std::string_view, const miroir::Fait*> index_;
};

std::optional<Connu> du_registre(const registre::Instantane& registre, const std::string& cle) {
  if (auto it = registre->fichiers.find(cle); it != registre->fichiers.end())
    return Connu{it->second.fichier, it->second.taille, it->second.modifie};
  return std::nullopt;
}

// What `traiter` would conclude under the turn of a file not skipped by
// name, from one look `s` at it, when it is sure without the turn: the file
// is empty or unchanged and was written long enough ago that no wait for a
// writer applies, and no upload of it in this process left a memo that
// would speak first.
SansTour juger_sans_tour(Appli& app, const fs::path& chemin, const struct stat& s, const std::optional<Connu>& deja) {
  if (!depot::sans_tour_pris(chemin)) return SansTour::non;
  const depot::Date date{static_cast<std::int64_t>(s.st_mtim.tv_sec), static_cast<std::uint32_t>(s.st_mtim.tv_nsec)};
  if (!depot::ecrit_depuis_longtemps(app, date)) return SansTour::non;
  const auto taille = static_cast<std::uint64_t>(s.st_size);
  const auto modifie = s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec);
  if (taille == 0) return SansTour::ignore;
  if (deja && deja->taille == taille && deja->modifie == modifie) return SansTour::inchange;
  return SansTour::non;
}

// A changed file as the site listing needs it.
struct Change {
  std::string nom;
  std::optional<std::string> fichier;  // its known site file id
};

struct Balayage {
  std::vector<Change> changes;
  // The leading run of the list whose first tries the same look settles
  // without their turn, and how many of them are unchanged.
  std::size_t regles = 0;
  std::uint64_t inchanges = 0;
};

// The files of the list whose size or date differs from what was last
// known of them on the site (or that were never known). Blocks.
Balayage fichiers_changes(Appli& app, const registre::Instantane& registre, const std::vector<fs::path>& fichiers) {
  Balayage b;
  auto& changes = b.changes;
  DerniersFaits faits;
  faits.rafraichir(app);
  bool en_tete = true;
  for (const auto& chemin : fichiers) {
    if (nom_a_ignorer(chemin) || depot::dans_icloud(app, chemin)) {
      b.regles += en_tete;
      continue;
    }
    struct stat s {};
    if (::stat(chemin.c_str(), &s) != 0) {
      en_tete = false;
      continue;
    }
    const depot::Releve releve{static_cast<std::uint64_t>(s.st_size),
                               s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec)};
    const std::string cle = registre::cle_du_chemin(chemin);
    std::optional<Connu> connu = du_registre(registre, cle);
    const auto fait = faits.de(cle);
    if (!connu) connu = fait;
    if (en_tete) {
      const SansTour verdict = juger_sans_tour(app, chemin, s, connu);
      en_tete = verdict != SansTour::non;
      b.regles += en_tete;
      b.inchanges += verdict == SansTour::inchange;
    }
    if (releve.taille == 0) continue;
    if (connu && connu->taille == releve.taille && connu->modifie == releve.modifie) continue;
    std::optional<std::string> id;
    if (connu && !connu->fichier.empty())
      id = connu->fichier;
    else if (fait)
      id = fait->fichier;
    changes.push_back({nom_de(chemin), std::move(id)});
  }
  return b;
}

bool ascii_non_blanc(std::string_view nom) {
  return !texte::rogner(nom).empty() && std::ranges::all_of(nom, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The site files the changed ones may match: none asked when nothing
// changed, restricted to their ids or names when there are few of them.
asio::awaitable<Resultat<std::vector<descente::FichierSite>>> lister_site(Appli& app, std::string projet,
                                                                          std::vector<Change> changes) {
  auto acces = co_await dossier::acces(app, "L'envoi");
  if (!acces) co_return Erreur(std::move(acces.error()));
  if (changes.empty()) co_return std::vector<descente::FichierSite>{};
  std::vector<std::string> ids;
  for (const auto& c : changes)
    if (c.fichier) ids.push_back(*c.fichier);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const bool tous_connus = std::ranges::all_of(changes, [](const Change& c) { return c.fichier.has_value(); });
  if (tous_connus && !ids.empty() && ids.size() <= LISTE_RESTREINTE_MAX)
    co_return co_await descente::lire_projet_du_site(app, *acces, std::move(projet), std::move(ids));
  if (changes.size() <= LISTE_RESTREINTE_MAX &&
      std::ranges::all_of(changes, [](const Change& c) { return ascii_non_blanc(c.nom); })) {
    std::string conditions;
    for (const auto& c : changes) {
      if (!conditions.empty()) conditions += ',';
      conditions += "name.ilike." + entre_guillemets(c.nom) + ",nom_disque.ilike." + entre_guillemets(c.nom);
    }
    // Built apart: g++ 12 destroys a braced argument of an awaited call twice.
    std::optional<std::pair<std::string, std::string>> filtre;
    filtre.emplace("or", "(" + conditions + ")");
    co_return co_await descente::lire_projet_du_site_pages(app, *acces, std::move(projet), std::move(filtre));
  }
  co_return co_await descente::lire_projet_du_site(app, *acces, std::move(projet), std::nullopt);
}

// The clean name a session copy lying at the top of the project should take
// back ("Refrain 2024-03-01.als" gives "Refrain.als"), none when it keeps its
// own. Blocks.
std::optional<fs::path> nom_a_reprendre(const fs::path& dossier, const fs::path& chemin) {
  // The name first: most files are no set, and it costs less than the folders.
  const std::string nom = nom_de(chemin);
  if (!texte::minuscules(nom).ends_with(".als")) return std::nullopt;
  const auto dossiers = dossiers_entre(dossier, chemin);
  if (!dossiers || !dossiers->empty()) return std::nullopt;
  if (!commun::est_variante(chemin)) return std::nullopt;
  const std::string tige = nom.substr(0, nom.size() - 4);
  // "Chanson (2).als" in a folder "Chanson (2)" already bears the project's name.
  if (const auto projet = commun::nom_final(dossier);
      projet && commun::nom_comparable(*projet) == commun::nom_comparable(tige))
    return std::nullopt;
  if (nom.find("(dépôt ") != std::string::npos) return std::nullopt;
  const std::string titre = commun::titre_sans_variantes(tige);
  if (titre.empty() || std::ranges::count(titre, '(') != std::ranges::count(titre, ')')) return std::nullopt;
  fs::path neuf = chemin.parent_path() / (titre + ".als");
  if (existe(neuf)) return std::nullopt;
  return neuf;
}

// Session copies at the top of the project take back their clean title, on
// the site and here; each entry of `fichiers` follows its file. Answers
// whether a file was renamed.
asio::awaitable<bool> ranger_copies(Appli& app, const miroir::Acces& acces, const fs::path& dossier,
                                    std::vector<fs::path>& fichiers) {
  bool renomme = false;
  // One pass over the list finds the few candidates; each is looked at again
  // just before its turn, as an earlier rename may have taken its name.
  const auto candidats = co_await app.bloquant([&dossier, &fichiers] {
    std::vector<std::size_t> c;
    for (std::size_t i = 0; i < fichiers.size(); ++i)
      if (nom_a_reprendre(dossier, fichiers[i])) c.push_back(i);
    return c;
  });
  for (const std::size_t i : candidats) {
    auto& chemin = fichiers[i];
    auto neuf = co_await app.bloquant([&dossier, &chemin] { return nom_a_reprendre(dossier, chemin); });
    if (!neuf) continue;
    // A set Live has open keeps its name; so does every set while Live's own is unknown.
    const auto live = co_await app.bloquant([&app] { return live::session_ouverte(app); });
    if (live.genre == live::EtatLive::Genre::Inconnu) continue;
    if (live.genre == live::EtatLive::Genre::Ouvert && commun::est_dans(live.chemin, chemin)) continue;
    fs::path rendu = co_await renommer_sur_le_site(std::move(*neuf), app, acces, chemin);
    if (rendu != chemin) renomme = true;
    chemin = std::move(rendu);
  }
  co_return renomme;
}

// "Refrain (copie Studio 15-12 14h05).als": the date local, UTC without an offset.
std::string nom_de_copie(Appli& app, const fs::path& chemin, const std::string& ordinateur) {
  const auto decalage = verrou::decalage_local(app).value_or(std::chrono::seconds(0));
  const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(app.horloge().maintenant().time_since_epoch());
  const auto c = date::civile((secondes + decalage).count());
  const std::string nom = nom_de(chemin);
  const auto point = nom.rfind('.');
  const bool avec_extension = point != std::string::npos && point != 0;
  const std::string tige = avec_extension ? nom.substr(0, point) : nom;
  const std::string extension = avec_extension ? nom.substr(point) : "";
  return fmt::format("{} (copie {} {:02}-{:02} {:02}h{:02}){}", tige, ordinateur, c.jour, c.mois, c.heure, c.minute,
                     extension);
}

struct Montee {
  Appli& app;
  const std::string& projet;
  const fs::path& dossier;
  registre::Instantane registre;
  miroir::Acces acces;
  // None when the listing failed: nothing is then found identical.
  std::optional<std::vector<descente::FichierSite>> site;
  std::uint64_t fait = 0;
  std::uint32_t identiques = 0;
  DerniersFaits faits{};

  // Blocks. What `traiter` would conclude under the turn, when it is sure
  // without it: the file is skipped anyway, or it is empty or unchanged and
  // was written long enough ago that no wait for a writer applies, and no
  // upload of it in this process left a memo that would speak first.
  SansTour sans_tour(const fs::path& chemin) {
    if (nom_a_ignorer(chemin) || depot::dans_icloud(app, chemin)) return SansTour::ignore;
    if (!depot::sans_tour_pris(chemin)) return SansTour::non;
    struct stat s {};
    if (::stat(chemin.c_str(), &s) != 0) return SansTour::non;
    const std::string cle = registre::cle_du_chemin(chemin);
    auto deja = du_registre(registre, cle);
    if (!deja) deja = faits.de(cle);
    return juger_sans_tour(app, chemin, s, deja);
  }

  // Blocks. How many first tries at the front of `file` are settled without
  // their turn (the unchanged ones counted); stops at the first that needs it.
  std::size_t regler_sans_tour(const std::deque<Entree>& file) {
    faits.rafraichir(app);
    std::size_t n = 0;
    for (; n < file.size() && n < LOT_SANS_TOUR && file[n].essais == 0; ++n) {
      const SansTour s = sans_tour(file[n].chemin);
      if (s == SansTour::non) break;
      if (s == SansTour::inchange) ++fait;
    }
    return n;
  }

  std::optional<descente::FichierSite> ligne_du_site(const std::optional<Connu>& deja, const fs::path& relatif) const {
    if (!site) return std::nullopt;
    std::vector<commun::EntreeDuSite> entrees;
    entrees.reserve(site->size());
    for (const auto& f : *site) entrees.push_back({f.id, f.dossiers, f.nom});
    std::optional<std::string> id;
    if (deja && !deja->fichier.empty()) id = deja->fichier;
    const auto e = commun::trouver_par_chemin(entrees, id, relatif);
    if (!e) return std::nullopt;
    for (const auto& f : *site)
      if (f.id == e->id) return f;
    return std::nullopt;
  }

  // The file is on the site as it is here: recorded, nothing goes up.
  asio::awaitable<void> noter_identique(const fs::path& chemin, const descente::FichierSite& ligne,
                                        const depot::Releve& releve, depot::DernierEnvoi& memo) {
    const std::uint64_t taille = releve.taille;
    const auto contenu =
        co_await app.bloquant([this, &chemin, &taille] { return importation::empreinte(app, chemin, taille); });
    registre::noter_fiche(app, chemin,
                          registre::Fiche{.fichier = ligne.id,
                                          .projet = projet,
                                          .version = static_cast<std::uint32_t>(ligne.version),
                                          .empreinte = contenu.value_or(""),
                                          .taille = releve.taille,
                                          .modifie = releve.modifie,
                                          .origine = "poste"});
    miroir::noter_fait(app, chemin, releve.taille, releve.modifie, ligne.id);
    memo = depot::DernierEnvoi{.fileId = ligne.id, .taille = releve.taille, .modifie = releve.modifie};
    ++identiques;
    ++fait;
  }

  void signaler_etat() {
    if (app.a_un_bureau()) app.bureau().emettre(std::string(EVENEMENT_ETAT), json{{"projet", projet}}.dump());
  }

  std::optional<Connu> connu(const depot::DernierEnvoi& memo, const fs::path& chemin) {
    if (memo.fileId || memo.taille != 0 || memo.modifie != 0)
      return Connu{memo.fileId.value_or(""), memo.taille, memo.modifie};
    if (auto it = registre->fichiers.find(registre::cle_du_chemin(chemin)); it != registre->fichiers.end())
      return Connu{it->second.fichier, it->second.taille, it->second.modifie};
    return fait_du_chemin(app, chemin);
  }

  asio::awaitable<void> renouveler_acces() {
    const auto maintenant = commun::maintenant(app);
    if (acces.expire >= maintenant + RENOUVELER_ACCES) co_return;
    // On failure the old access stays in use.
    if (auto neuf = co_await miroir::acces(app)) acces = std::move(*neuf);
  }

  // The site folder of the file, made folder after folder from the top.
  asio::awaitable<Resultat<std::optional<std::string>>> dossier_du_site(const std::vector<std::string>& dossiers) {
    std::optional<std::string> parent;
    for (const auto& nom : dossiers) {
      std::string projet_copie = projet;
      std::string nom_copie = nom;
      std::optional<std::string> parent_copie = parent;
      auto id = co_await miroir::creer_dossier_fichiers(app, acces, std::move(projet_copie), std::move(nom_copie),
                                                        std::move(parent_copie));
      if (!id) co_return Erreur(fmt::format("{}\x1f{}", nom, id.error()));
      parent = std::move(*id);
    }
    co_return parent;
  }

  asio::awaitable<Suite> traiter(const Entree& entree) {
    const fs::path& chemin = entree.chemin;
    const std::string nom = nom_de(chemin);
    auto tour = co_await depot::attendre_son_tour(chemin);
    std::vector<fs::path> places = depot::PLACES_LSOF;
    if (!co_await depot::attendre_fin_ecriture(app, chemin, places)) {
      if (existe(chemin)) journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_EN_ECRITURE), nom));
      co_return Suite::finie;
    }
    const auto avant = relever(chemin);
    if (!avant) co_return Suite::finie;
    auto& memo = tour.dernier_envoi();
    const auto deja = connu(memo, chemin);
    if (avant->taille == 0) co_return Suite::finie;
    if (deja && deja->taille == avant->taille && deja->modifie == avant->modifie) {
      ++fait;
      co_return Suite::finie;
    }
    const auto dossiers = dossiers_entre(dossier, chemin);
    if (!dossiers) {
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_HORS_DOSSIER), chemin.string()));
      co_return Suite::finie;
    }
    co_await renouveler_acces();
    auto dossier_site = co_await dossier_du_site(*dossiers);
    if (!dossier_site) {
      const auto& e = dossier_site.error();
      const auto coupure = e.find('\x1f');
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_DOSSIER_REFUSE), nom, e.substr(0, coupure),
                                       e.substr(coupure + 1)));
      co_return Suite::finie;
    }
    auto empreinte = co_await app.bloquant([this, &chemin] { return depot::empreinte_fichier(app, chemin); });
    if (!empreinte) co_return Suite::finie;

    fs::path relatif;
    for (const auto& d : *dossiers) relatif /= d;
    relatif /= nom;
    const auto ligne = ligne_du_site(deja, relatif);
    if (ligne && !ligne->empreinte.empty() && ligne->empreinte == *empreinte) {
      co_await noter_identique(chemin, *ligne, *avant, memo);
      co_return Suite::finie;
    }

    // The turn's id first: it is what the last upload of this run left.
    std::optional<std::string> cible;
    if (memo.fileId && !memo.fileId->empty())
      cible = memo.fileId;
    else if (ligne)
      cible = ligne->id;
    else if (deja && !deja->fichier.empty())
      cible = deja->fichier;

    // Another computer holds the project: a dated copy beside the site's file.
    std::optional<std::string> copie;
    if (verrou::est_perdu(projet)) {
      const auto ordinateur = co_await app.bloquant([this] { return verrou::nom_de_l_ordinateur(app); });
      copie = nom_de_copie(app, chemin, ordinateur);
      cible.reset();
    }
    const bool plusieurs = co_await app.bloquant([this, &chemin] { return depot::ailleurs_aussi(chemin, dossier); });
    const depot::Fichier f{.chemin = chemin,
                           .nom = copie.value_or(nom),
                           .octets = avant->taille,
                           .sha256 = std::move(*empreinte),
                           .nature = std::string(depot::nature(relatif)),
                           .fileId = cible,
                           .dossierId = *dossier_site,
                           .modifieLe = avant->modifie,
                           .plusieursPlaces = plusieurs};
    const auto titre = commun::titre_propre(commun::nom_final(dossier).value_or(""));
    const auto inscription = envois::ouvrir_envoi_direct(app, projet, titre, chemin, avant->taille);

    const auto debut = app.horloge().instant();
    auto issue = co_await depot::envoyer_avec_reprises(app, projet, f, nom);
    const double duree = secondes_depuis(app, debut);
    if (duree > static_cast<double>(avant->taille / 1'000'000 + 2))
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_LENTEUR_ENVOI), duree,
                                       static_cast<double>(avant->taille) / 1e6));

    if (!issue) {
      if (entree.essais < DERNIER_ESSAI && depot::est_refus_5xx(issue.error())) {
        journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ESSAI_RATE), nom, issue.error()));
        co_return Suite::a_refaire_apres_5s;
      }
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_PAS_MONTE), nom, issue.error()));
      co_return Suite::finie;
    }

    if (copie) {
      // Nothing recorded: the file still counts as changed, each save one more copy.
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_EN_COPIE), nom, *copie));
      ++fait;
      signaler_etat();
      co_return Suite::finie;
    }

    const json& reponse = *issue;
    const std::string id = texte_de(reponse, "fileId");
    const auto apres = relever(chemin);
    if (!depot::reponse_conforme(reponse, f, apres, *avant)) {
      // Counted as changed next time, whatever the ledgers say.
      memo = depot::DernierEnvoi{.fileId = id, .taille = 0, .modifie = 0};
      if (entree.essais >= DERNIER_ESSAI) {
        journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ENCORE_DIFFERENT), nom));
        co_return Suite::finie;
      }
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_CHANGE), nom));
      co_return Suite::a_refaire;
    }
    memo = depot::DernierEnvoi{.fileId = id, .taille = avant->taille, .modifie = avant->modifie};
    const std::uint64_t taille = avant->taille;
    const auto contenu =
        co_await app.bloquant([this, &chemin, &taille] { return importation::empreinte(app, chemin, taille); });
    const auto version = version_de(reponse);
    registre::noter_fiche(app, chemin,
                          registre::Fiche{.fichier = id,
                                          .projet = projet,
                                          .version = version,
                                          .empreinte = contenu.value_or(""),
                                          .taille = avant->taille,
                                          .modifie = avant->modifie,
                                          .origine = "poste"});
    registre::appliquer(app);
    miroir::noter_fait(app, chemin, avant->taille, avant->modifie, id);
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ENREGISTRE), nom, version));
    ++fait;
    signaler_etat();
    co_return Suite::finie;
  }
};

}  // namespace

std::string entre_guillemets(std::string_view texte) {
  std::string sortie = "\"";
  for (const char c : texte::rogner(texte)) {
    if (c == '\\' || c == '"') sortie += '\\';
    sortie += c;
  }
  return sortie + '"';
}

std::optional<Connu> fait_du_chemin(Appli& app, const fs::path& chemin) {
  const auto faits = miroir::lire_faits(app);
  if (!faits) return std::nullopt;
  const std::string cle = registre::cle_du_chemin(chemin);
  for (auto it = faits->rbegin(); it != faits->rend(); ++it) {
    if (it->chemin != cle) continue;
    if (it->fichier.empty() || it->fichier == "vide") return std::nullopt;
    return Connu{it->fichier, it->taille, it->modifie};
  }
  return std::nullopt;
}

asio::awaitable<fs::path> renommer_sur_le_site(fs::path nouveau, Appli& app, miroir::Acces acces, fs::path ancien) {
  const auto reg = co_await registre::lire_attendu(app);
  std::string id;
  if (auto it = reg->fichiers.find(registre::cle_du_chemin(ancien)); it != reg->fichiers.end()) id = it->second.fichier;
  if (id.empty()) {
    auto chercher = [&app, &ancien] { return fait_du_chemin(app, ancien); };
    if (const auto fait = co_await app.bloquant(chercher)) id = fait->fichier;
  }
  const std::string nom_neuf = nom_de(nouveau);
  if (!id.empty()) {
    json corps{{"p_file", id}, {"p_nom", nom_neuf}};
    const auto reponse = co_await miroir::rpc(app, acces, "renommer_fichier", std::move(corps));
    if (!reponse) {
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_MAC_SEULEMENT), nom_neuf, reponse.error()));
    } else if (reponse->is_object() && reponse->value("aller_retour", json()) == json(true)) {
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ALLER_RETOUR), nom_de(ancien)));
      co_return ancien;
    }
  }
  // Never over a file that appeared at the new name meanwhile.
  auto renommer = [&ancien, &nouveau] { return plateforme::renommer_sans_remplacer(ancien, nouveau); };
  if (const auto ec = co_await app.bloquant(renommer)) {
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_NON_RENOMME), ancien.string(), ec.message()));
    co_return ancien;
  }
  auto suivre = [&app, &ancien, &nouveau] {
    registre::renommer(app, ancien, nouveau);
    miroir::deplacer_faits(app, ancien, nouveau);
  };
  co_await app.bloquant(suivre);
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_RENOMME), nom_de(ancien), nom_neuf));
  co_return nouveau;
}

asio::awaitable<std::uint64_t> monter_projet(Appli& app, std::string projet, fs::path dossier,
                                             std::vector<fs::path> fichiers) {
  Chrono chrono(app);
  std::erase_if(fichiers, [](const fs::path& c) { return commun::chemin_exclu(c); });
  auto reg = co_await registre::lire_attendu(app);
  chrono.etape("registre");
  const auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session) co_return 0;
  chrono.etape("session");
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return 0;
  chrono.etape("accès au site");

  // Renamed files moved their registry entries: the snapshot is read again.
  if (co_await ranger_copies(app, *acces, dossier, fichiers)) reg = co_await registre::lire_attendu(app);
  chrono.repartir();

  auto balayage = co_await app.bloquant([&app, &reg, &fichiers] { return fichiers_changes(app, reg, fichiers); });
  // When nothing changed, no site listing stands between the scan and the
  // loop: the scan's look settles the leading run without a second one.
  const bool rien_change = balayage.changes.empty();
  auto site = co_await lister_site(app, projet, std::move(balayage.changes));
  if (!site) journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_SITE_ILLISIBLE), site.error()));
  chrono.etape("fichiers du site");

  Montee m{.app = app,
           .projet = projet,
           .dossier = dossier,
           .registre = std::move(reg),
           .acces = std::move(*acces),
           .site = site ? std::optional(std::move(*site)) : std::nullopt};
  std::deque<Entree> file;
  std::size_t debut = 0;
  if (rien_change) {
    debut = balayage.regles;
    m.fait += balayage.inchanges;
  }
  for (std::size_t i = debut; i < fichiers.size(); ++i) file.push_back({std::move(fichiers[i]), 0});
  while (!file.empty()) {
    // Unchanged files are settled in batches: taking and giving back the
    // turn of each, one after the other, would cost far more than the walk.
    if (file.front().essais == 0) {
      const auto regles = co_await app.bloquant([&m, &file] { return m.regler_sans_tour(file); });
      file.erase(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(regles));
      if (file.empty()) break;
    }
    Entree entree = std::move(file.front());
    file.pop_front();
    if (nom_a_ignorer(entree.chemin) || depot::dans_icloud(app, entree.chemin)) continue;
    const Suite suite = co_await m.traiter(entree);
    if (suite == Suite::finie) continue;
    file.push_back({entree.chemin, static_cast<std::uint8_t>(entree.essais + 1)});
    if (suite == Suite::a_refaire_apres_5s) co_await app.horloge().attendre(PAUSE_5XX);
  }
  if (m.identiques >= 1) {
    registre::appliquer(app);
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_IDENTIQUES), m.identiques));
  }
  co_return m.fait;
}

}  // namespace vrix::ouvrir
