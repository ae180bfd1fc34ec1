// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/differe.hpp"
#include "base/texte.hpp"
#include "envois/depot.hpp"
#include "envois/depot_porte.hpp"
#include "envois/empreinte.hpp"
#include "miroir/adoption_appel.hpp"
#include "miroir/descente.hpp"
#include "miroir/faits.hpp"
#include "miroir/liberes.hpp"
#include "miroir/rangement_appel.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/programmes.hpp"
#include "service/session.hpp"
#include "service/suivi_mac.hpp"
#include "service/telechargement.hpp"

namespace vrix::descente {

namespace fs = std::filesystem;

std::optional<fs::path> original_de_copie(const fs::path& copie, std::string_view horodatage) {
  const std::string nom = copie.filename().string();
  const bool dans_backup = copie.parent_path().filename() == "Backup";
  const std::string marque =
      dans_backup ? fmt::format(" [{}]", horodatage) : fmt::format(" (VRIX {})", horodatage);
  const auto pos = nom.rfind(marque);
  if (pos == std::string::npos) return std::nullopt;
  const std::string sans = nom.substr(0, pos) + nom.substr(pos + marque.size());
  const fs::path original = (dans_backup ? copie.parent_path().parent_path() : copie.parent_path()) / sans;
  if (nom_de_copie(original, horodatage) != copie) return std::nullopt;
  return original;
}

std::optional<fs::path> derniere_copie(const fs::path& chemin) {
  // Two copies only differ by their date text: the marker around it is that of
  // a copy dated with an empty text, cut in two.
  const fs::path modele = nom_de_copie(chemin, "");
  const std::string nom_modele = modele.filename().string();
  const bool session = logiciels::logiciel_du_fichier(chemin) != nullptr;
  const std::string_view fermeture = session ? "]" : ")";
  const auto coupe = nom_modele.rfind(fermeture);
  if (coupe == std::string::npos) return std::nullopt;
  const std::string avant = nom_modele.substr(0, coupe);
  const std::string apres = nom_modele.substr(coupe);

  std::optional<std::pair<std::string, fs::path>> meilleure;
  std::error_code ec;
  for (fs::directory_iterator it(modele.parent_path(), ec), fin; !ec && it != fin; it.increment(ec)) {
    const std::string nom = it->path().filename().string();
    if (nom.size() < avant.size() + apres.size() || !nom.starts_with(avant) || !nom.ends_with(apres)) continue;
    std::string date = nom.substr(avant.size(), nom.size() - avant.size() - apres.size());
    if (nom_de_copie(chemin, date).filename() != it->path().filename()) continue;
    std::error_code e2;
    if (!fs::is_regular_file(it->symlink_status(e2))) continue;
    if (!meilleure || date > meilleure->first) meilleure.emplace(std::move(date), it->path());
  }
  if (!meilleure) return std::nullopt;
  return meilleure->second;
}

std::vector<CorpsNomme> nommer_ensemble(Appli& app, const std::vector<CorpsANommer>& corps) {
  std::vector<CorpsNomme> nommes(corps.size());
  std::map<dev_t, std::expected<void, std::error_code>> forces;
  for (std::size_t i = 0; i < corps.size(); ++i) {
    const fs::path partiel = activite::chemin_partiel(corps[i].recu->destination);
    struct stat s {};
    std::expected<void, std::error_code> force;
    if (::stat(partiel.c_str(), &s) != 0) {
      force = std::unexpected(std::error_code(errno, std::generic_category()));
    } else if (const auto it = forces.find(s.st_dev); it != forces.end()) {
      force = it->second;
    } else {
      force = fichiers::synchroniser_systeme(partiel);
      forces.emplace(s.st_dev, force);
    }
    if (!force) nommes[i].erreur = force.error();
  }
  std::map<fs::path, std::vector<std::size_t>> par_dossier;
  for (std::size_t i = 0; i < corps.size(); ++i) {
    if (nommes[i].erreur) continue;
    const auto n = activite::nommer_force(app, *corps[i].recu, corps[i].vers, corps[i].nommage);
    if (!n) {
      nommes[i].erreur = n.error();
      continue;
    }
    const fs::path dossier = corps[i].vers.parent_path();
    par_dossier[dossier.empty() ? fs::path(".") : dossier].push_back(i);
  }
  for (const auto& [dossier, indices] : par_dossier) {
    const auto force = fichiers::synchroniser(dossier);
    for (const std::size_t i : indices) {
      if (!force) {
        nommes[i].erreur = force.error();
        continue;
      }
      // Taken from the bytes seen coming down; else read here, while they
      // are still in the cache.
      struct stat s {};
      if (::lstat(corps[i].vers.c_str(), &s) == 0) {
        const auto taille = static_cast<std::uint64_t>(s.st_size);
        nommes[i].sur_place = SurPlace{s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec),
                                       importation::empreinte_descendue(app, corps[i].vers, taille, corps[i].lue)};
      }
    }
  }
  return nommes;
}

namespace {

using namespace std::string_view_literals;

// Taken without following a link: a dangling link still holds the name, and
// nothing is ever written through it.
bool existe(const fs::path& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

std::optional<TailleEtDate> en_secondes(const fs::path& chemin) {
  const auto e = etat_sur_disque(chemin);
  if (!e || !e->modifie) return std::nullopt;
  using namespace std::chrono;
  const auto s = floor<seconds>(e->modifie->time_since_epoch()).count();
  return TailleEtDate{e->taille, s < 0 ? 0 : static_cast<std::uint64_t>(s)};
}

std::optional<EtatSurDisque> etat_ou_absent(const fs::path& chemin) {
  auto e = etat_sur_disque(chemin);
  if (!e) return std::nullopt;
  return *e;
}

// Same length and same SHA-256 as `empreinte`.
bool meme_contenu(Appli& app, const fs::path& chemin, std::uint64_t taille, std::string_view empreinte) {
  std::error_code ec;
  const auto t = fs::file_size(chemin, ec);
  if (ec || t != taille) return false;
  const auto e = depot::empreinte_fichier(app, chemin);
  return e && *e == empreinte;
}

bool memes_fichiers(Appli& app, const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto ta = fs::file_size(a, ec);
  if (ec) return false;
  const auto eb = depot::empreinte_fichier(app, b);
  return eb && meme_contenu(app, a, ta, *eb);
}

// The side file a download lands in; only its partial file is ever written,
// and renamed straight to its place: a file of the user's by that name stays.
fs::path cote(const fs::path& chemin) {
  fs::path p = chemin;
  p += SUFFIXE_NOUVEAU;
  return p;
}

// How a body differs from the site's file: its size, then its SHA-256 when
// the site gives one (a size of 0 may be one the site did not give), taken
// from the bytes `lue` saw when it saw as many as the file holds. Blocking.
Resultat<std::optional<std::string>> ecart_au_site(Appli& app, const fs::path& corps,
                                                   importation::EmpreintesEnFlux& lue, std::uint64_t taille,
                                                   std::string_view empreinte) {
  std::error_code ec;
  const auto t = fs::file_size(corps, ec);
  if (ec) return Erreur(fichiers::message_disque(app, ec));
  if (taille > 0 && t != taille) return fmt::format("{} octets au lieu de {}", t, taille);
  if (empreinte.empty()) return std::nullopt;
  Resultat<std::string> e = Erreur(std::string());
  if (lue.octets() == t) {
    e = lue.sha256();
  } else {
    e = depot::empreinte_fichier(app, corps);
  }
  if (!e) return Erreur(e.error());
  if (*e != texte::minuscules_ascii(empreinte)) return std::string("empreinte SHA-256 différente");
  return std::nullopt;
}

constexpr std::string_view ECART_JOURNAL = "descente : « {} » reçu différent du site ({}), descendu à nouveau";
constexpr std::string_view REFUS_ECART = "reçu deux fois différent du site ({})";

void retirer_partiel(const activite::Recu& recu) {
  const fs::path partiel = activite::chemin_partiel(recu.destination);
  std::error_code ignore;
  fs::remove(partiel, ignore);
  fs::remove(activite::chemin_garde(partiel), ignore);
}

// A fetched body once checked, and named when its place was given.
struct Placee {
  Resultat<std::uint64_t> octets = Erreur(std::string());
  // The body came down (it may still have failed its checks).
  bool descendu = false;
  // Named `vers`: its time and fingerprint.
  std::optional<SurPlace> sur_place{};
  // How it differed from the site's file; its partial file is gone.
  std::optional<std::string> ecart{};
  // The same as the last side copy, or its place taken meanwhile: dropped.
  bool superflu = false;
  // Not named yet: the caller names it.
  std::shared_ptr<activite::Recu> recu{};
  // Its bytes as they came down.
  std::shared_ptr<importation::EmpreintesEnFlux> lue{};
};

// The body checked against the site's file, then named `vers` when given,
// never over anything that holds that name. Blocking.
Placee placer(Appli& app, std::shared_ptr<activite::Recu> recu, std::shared_ptr<importation::EmpreintesEnFlux> lue,
              std::uint64_t taille, const std::string& empreinte, const std::optional<fs::path>& derniere,
              const std::optional<fs::path>& vers) {
  Placee p;
  auto ecart = ecart_au_site(app, activite::chemin_partiel(recu->destination), *lue, taille, empreinte);
  if (!ecart) {
    p.octets = Erreur(std::move(ecart.error()));
    return p;
  }
  if (*ecart) {
    retirer_partiel(*recu);
    p.ecart = std::move(*ecart);
    return p;
  }
  p.octets = recu->octets;
  if (derniere && memes_fichiers(app, activite::chemin_partiel(recu->destination), *derniere)) {
    retirer_partiel(*recu);
    p.superflu = true;
    return p;
  }
  if (!vers) {
    p.recu = std::move(recu);
    p.lue = std::move(lue);
    return p;
  }
  if (auto n = activite::mettre_a(app, *recu, *vers, activite::Nommage::sans_remplacer); !n) {
    // Taken meanwhile: the other file stays.
    if (n.error() == std::errc::file_exists) {
      retirer_partiel(*recu);
      p.superflu = true;
    } else {
      p.octets = Erreur(fichiers::message_disque(app, n.error()));
    }
  }
  return p;
}

// The body checked, not named: it is forced to disk and named with the
// others of its batch. Blocking.
Placee verifier(Appli& app, std::shared_ptr<activite::Recu> recu, std::shared_ptr<importation::EmpreintesEnFlux> lue,
                std::uint64_t taille, const std::string& empreinte, const std::optional<fs::path>& derniere) {
  Placee p = placer(app, std::move(recu), std::move(lue), taille, empreinte, derniere, std::nullopt);
  if (p.recu) activite::lacher_garde(*p.recu);
  if (p.lue) p.lue->finir();
  return p;
}

// The checked bodies of a batch forced to disk and named together. `vers[i]`
// is the place of `placees[i]`. Blocking.
void nommer_lot(Appli& app, const std::vector<const fs::path*>& vers, std::vector<Placee>& placees) {
  std::vector<CorpsANommer> corps;
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < placees.size(); ++i) {
    if (!placees[i].recu) continue;
    corps.push_back({placees[i].recu.get(), *vers[i], activite::Nommage::sans_remplacer, placees[i].lue.get()});
    indices.push_back(i);
  }
  const auto nommes = nommer_ensemble(app, corps);
  for (std::size_t k = 0; k < indices.size(); ++k) {
    Placee& p = placees[indices[k]];
    if (nommes[k].erreur == std::errc::file_exists) {
      // Taken meanwhile: the other file stays.
      retirer_partiel(*p.recu);
      p.superflu = true;
    } else if (nommes[k].erreur) {
      p.octets = Erreur(fichiers::message_disque(app, nommes[k].erreur));
    } else {
      p.sur_place = nommes[k].sur_place;
    }
    p.recu.reset();
  }
}

// The record of a file this Mac sent, made again from the done ledger when
// the registry lacks it: the ledger is written at each upload, the registry
// in batches, so a run stopped between the two leaves only the ledger's line.
// Only for a file untouched since (the ledger's size and time), whose site
// file the pass read. It takes the site's version when the site holds the
// same content; otherwise it is older than any, and the newer one comes down.
class Retrouvees {
 public:
  Retrouvees(Appli& app, const std::unordered_map<std::string, const FichierSite*>& par_id)
      : app_(app), par_id_(par_id) {}

  std::optional<registre::Fiche> fiche(const fs::path& chemin, const std::string& cle) {
    if (!faits_) {
      faits_ = miroir::lire_faits(app_);
      for (const auto& f : *faits_) par_chemin_.insert_or_assign(std::string_view(f.chemin), &f);
    }
    const auto it = par_chemin_.find(std::string_view(cle));
    if (it == par_chemin_.end()) return std::nullopt;
    const miroir::Fait& fait = *it->second;
    const auto site = par_id_.find(fait.fichier);
    if (site == par_id_.end()) return std::nullopt;
    const auto etat = en_secondes(chemin);
    if (!etat || etat->taille != fait.taille || etat->modifie != fait.modifie) return std::nullopt;
    if (app_.nuage().sans_donnees(chemin)) return std::nullopt;
    auto empreinte = importation::empreinte(app_, chemin, fait.taille);
    if (!empreinte) return std::nullopt;
    const FichierSite& f = *site->second;
    const bool le_meme =
        f.taille == fait.taille && (f.empreinte.empty() || meme_contenu(app_, chemin, f.taille, f.empreinte));
    registre::Fiche fiche{.fichier = fait.fichier,
                          .projet = f.projet,
                          .version = le_meme ? static_cast<std::uint32_t>(f.version) : 0,
                          .empreinte = std::move(*empreinte),
                          .taille = fait.taille,
                          .modifie = fait.modifie,
                          .origine = "poste"};
    if (le_meme) a_noter_.emplace_back(chemin, fiche);
    return fiche;
  }

  // Those that match the site, queued in the registry.
  std::size_t noter() {
    for (auto& [chemin, fiche] : a_noter_) registre::noter_fiche(app_, chemin, std::move(fiche));
    return std::exchange(a_noter_, {}).size();
  }

 private:
  Appli& app_;
  const std::unordered_map<std::string, const FichierSite*>& par_id_;
  miroir::Faits faits_;
  std::unordered_map<std::string_view, const miroir::Fait*> par_chemin_;
  std::vector<std::pair<fs::path, registre::Fiche>> a_noter_;
};

// A signed address stays good for a while; one asked for too long ago (a
// long download before it) is asked for again rather than risked.
constexpr auto FRAICHEUR_ADRESSE = std::chrono::seconds(30);

struct AdresseDemandee {
  std::string fichier;
  plateforme::Horloge::instant_t quand;
  Differe<Resultat<std::string>> url;
};

struct Pose {
  const FichierAEcrire* e;
  std::optional<fs::path> derniere;
  Differe<Placee> sur_disque;
};

// Bodies named together on the blocking pool while the next ones come down.
struct LotANommer {
  std::vector<Pose> poses{};
  std::vector<Placee> placees{};
  std::vector<const fs::path*> vers{};
};
struct LotEnNommage {
  std::shared_ptr<LotANommer> lot;
  Differe<bool> nomme;
};

struct Passe {
  Appli& app;
  const std::unordered_map<std::string, const FichierSite*>& par_id;
  const std::string& date;
  session::Session session{};
  Refus refus{};
  BilanPasse bilan{};
  std::unique_ptr<depot::Semaphore> descentes = std::make_unique<depot::Semaphore>(DESCENTES_SIMULTANEES);
  // Downloads that failed one after the other as they ended: the loop stops
  // starting new ones and settles the refusals in order.
  std::shared_ptr<std::atomic<std::uint32_t>> echecs_de_suite = std::make_shared<std::atomic<std::uint32_t>>(0);
  // The batch being named: recorded before the next one is named.
  std::optional<LotEnNommage> nommage{};

  // A signed address asked for ahead of its download; it may outlive the pass.
  AdresseDemandee demander_adresse(const std::string& fichier) {
    return {fichier, app.horloge().instant(),
            Differe<Resultat<std::string>>(app.executeur(),
                                           activite::adresse_de_lecture(app, session.jeton, fichier, std::nullopt))};
  }

  // `e` fetched into the partial file of its side file, `lue` seeing its
  // bytes, with its address when already asked for.
  asio::awaitable<Resultat<activite::Recu>> recevoir(const FichierAEcrire& e,
                                                     std::shared_ptr<importation::EmpreintesEnFlux> lue,
                                                     std::optional<Resultat<std::string>> adresse = std::nullopt) {
    if (!adresse) {
      std::string jeton = session.jeton;
      std::string fichier = e.fichier;
      adresse = co_await activite::adresse_de_lecture(app, std::move(jeton), std::move(fichier), std::nullopt);
    }
    if (!*adresse) co_return Erreur(std::move(adresse->error()));
    std::string a = std::move(**adresse);
    co_return co_await activite::recevoir_avec_reprise(app, std::move(a), cote(e.chemin), {}, std::move(lue));
  }

  // The fetched file checked, and named `vers` when given, on the blocking pool.
  Differe<Placee> placer_plus_tard(const FichierAEcrire& e, activite::Recu recu,
                                   std::shared_ptr<importation::EmpreintesEnFlux> lue, std::optional<fs::path> derniere,
                                   std::optional<fs::path> vers) {
    const FichierSite* f = site(e.fichier);
    auto sur_disque = [a = &app, r = std::make_shared<activite::Recu>(std::move(recu)), lue = std::move(lue),
                       taille = e.taille, empreinte = f ? f->empreinte : std::string(), derniere = std::move(derniere),
                       vers = std::move(vers)] { return placer(*a, r, lue, taille, empreinte, derniere, vers); };
    return Differe<Placee>(app.executeur(), app.bloquant(std::move(sur_disque)));
  }

  // A body that was not the site's file is fetched once more; a second one
  // unlike it is a refusal of that file, never a recorded version.
  asio::awaitable<Placee> verifiee(const FichierAEcrire& e, std::optional<fs::path> derniere,
                                   std::optional<fs::path> vers, Placee premiere) {
    if (!premiere.ecart) co_return premiere;
    journal::ecrire(app, fmt::format(ECART_JOURNAL, registre::cle_du_chemin(e.chemin), *premiere.ecart));
    auto lue = std::make_shared<importation::EmpreintesEnFlux>();
    auto recu = co_await recevoir(e, lue);
    if (!recu) co_return Placee{.octets = Erreur(std::move(recu.error()))};
    Placee seconde =
        co_await placer_plus_tard(e, std::move(*recu), std::move(lue), std::move(derniere), std::move(vers)).attendre();
    if (seconde.ecart) seconde.octets = Erreur(fmt::format(REFUS_ECART, *seconde.ecart));
    co_return seconde;
  }

  // Fetched, checked and forced to disk, not named; the pass's loop always
  // awaits it before it ends.
  asio::awaitable<Placee> descendre(const FichierAEcrire& e, Resultat<std::string> adresse,
                                    std::optional<fs::path> derniere) {
    auto lue = std::make_shared<importation::EmpreintesEnFlux>();
    std::optional<depot::Semaphore::Permis> permis = co_await descentes->prendre(1);
    auto recu = co_await recevoir(e, lue, std::move(adresse));
    // Given back as the body ends: its checks need no transfer slot.
    permis.reset();
    if (!recu) {
      echecs_de_suite->fetch_add(1);
      co_return Placee{.octets = Erreur(std::move(recu.error()))};
    }
    echecs_de_suite->store(0);
    const FichierSite* f = site(e.fichier);
    auto sur_disque = [a = &app, r = std::make_shared<activite::Recu>(std::move(*recu)), lue = std::move(lue),
                       taille = e.taille, empreinte = f ? f->empreinte : std::string(),
                       derniere = std::move(derniere)] { return verifier(*a, r, lue, taille, empreinte, derniere); };
    Placee placee = co_await app.bloquant(std::move(sur_disque));
    placee.descendu = true;
    co_return placee;
  }

  // Fetched and checked, not named.
  asio::awaitable<Placee> chercher(const FichierAEcrire& e) {
    auto lue = std::make_shared<importation::EmpreintesEnFlux>();
    auto recu = co_await recevoir(e, lue);
    if (!recu) co_return Placee{.octets = Erreur(std::move(recu.error()))};
    Placee premiere =
        co_await placer_plus_tard(e, std::move(*recu), std::move(lue), std::nullopt, std::nullopt).attendre();
    co_return co_await verifiee(e, std::nullopt, std::nullopt, std::move(premiere));
  }

  // Names the files on their way to disk, oldest first and together, until
  // `garder` are left, then records them in that order; the message of a
  // fatal end, after which every one is still awaited. The last batch's
  // names are forced to disk while the next files come down, and it is
  // recorded before the next batch is named, or here when nothing is kept.
  asio::awaitable<std::optional<std::string>> conclure(std::deque<Pose>& en_cours, std::size_t garder) {
    std::optional<std::string> fatale;
    while (en_cours.size() > garder || (fatale && !en_cours.empty())) {
      const std::size_t n = fatale ? en_cours.size() : en_cours.size() - garder;
      auto lot = std::make_shared<LotANommer>();
      for (std::size_t i = 0; i < n; ++i) {
        lot->poses.push_back(std::move(en_cours.front()));
        en_cours.pop_front();
        Placee placee = co_await lot->poses.back().sur_disque.attendre();
        lot->placees.push_back(std::move(placee));
        lot->vers.push_back(&lot->poses.back().e->chemin);
      }
      auto m = co_await enregistrer_lot();
      if (!fatale) fatale = std::move(m);
      auto nomme = app.bloquant([a = &app, lot] {
        nommer_lot(*a, lot->vers, lot->placees);
        return true;
      });
      nommage.emplace(LotEnNommage{lot, Differe<bool>(app.executeur(), std::move(nomme))});
    }
    if (garder == 0 || fatale) {
      auto m = co_await enregistrer_lot();
      if (!fatale) fatale = std::move(m);
    }
    co_return fatale;
  }

  // The batch being named, once on disk, recorded in order.
  asio::awaitable<std::optional<std::string>> enregistrer_lot() {
    if (!nommage) co_return std::nullopt;
    const auto lot = std::move(nommage->lot);
    co_await nommage->nomme.attendre();
    nommage.reset();
    std::optional<std::string> fatale;
    for (std::size_t i = 0; i < lot->poses.size(); ++i) {
      auto m = co_await nommer(lot->poses[i], std::move(lot->placees[i]));
      if (!fatale) fatale = std::move(m);
    }
    co_return fatale;
  }

  // A file of a batch once named: checked again when its body was not the
  // site's, then recorded.
  asio::awaitable<std::optional<std::string>> nommer(Pose& pose, Placee placee) {
    const FichierAEcrire& e = *pose.e;
    if (placee.descendu) refus.nombre = 0;
    placee = co_await verifiee(e, pose.derniere, e.chemin, std::move(placee));
    // Still the download's own failure: a refusal like the others.
    if (!placee.octets) co_return noter_refus(refus, registre::cle_du_chemin(e.chemin), placee.octets.error());
    if (placee.superflu) co_return std::nullopt;
    co_return enregistrer(e.chemin, e.fichier, 1, *placee.octets, placee.sur_place);
  }

  const FichierSite* site(const std::string& id) const {
    const auto it = par_id.find(id);
    return it == par_id.end() ? nullptr : it->second;
  }

  // Registers the written file; the message of a file that cannot be read.
  // `lu`: the file's time and fingerprint when already read.
  std::optional<std::string> enregistrer(const fs::path& chemin, const std::string& id, std::uint32_t version,
                                         std::uint64_t octets, std::optional<SurPlace> lu = std::nullopt) {
    if (!lu) {
      struct stat s {};
      if (::lstat(chemin.c_str(), &s) != 0) return std::error_code(errno, std::generic_category()).message();
      lu = SurPlace{s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec),
                    importation::empreinte(app, chemin, static_cast<std::uint64_t>(s.st_size))};
    }
    const FichierSite* f = site(id);
    registre::Fiche fiche;
    fiche.fichier = id;
    fiche.projet = f ? f->projet : std::string();
    fiche.version = version;
    fiche.empreinte = std::move(lu->empreinte).value_or("");
    fiche.taille = octets;
    fiche.modifie = lu->modifie;
    fiche.origine = "site";
    registre::noter_fiche(app, chemin, std::move(fiche));
    ++bilan.fichiers;
    bilan.octets += octets;
    return std::nullopt;
  }
};

// Steps 12 to 16; the message of a fatal end.
asio::awaitable<Resultat<BilanPasse>> ecrire(Passe& p, const PlanDescente& plan) {
  Appli& app = p.app;
  for (const auto& d : plan.dossiers) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) co_return Erreur(fichiers::message_disque(app, ec));
  }

  auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session) co_return Erreur(std::string(SANS_SESSION));
  p.session = std::move(*session);

  // Replacements: the site's version lands beside the file first, so a failed
  // or cut download leaves the file as it was.
  for (const auto& e : plan.a_remplacer) {
    if (stockage::place_libre(app) < e.taille + PLANCHER) {
      co_return Erreur(std::string("moins de 15 Go libres : descente arrêtée, elle reprendra"));
    }
    const auto avant = etat_ou_absent(e.chemin);
    // An edit made after the plan was drawn already differs from the record
    // the plan relied on.
    bool change = false;
    if (e.fiche) {
      const auto maintenant = en_secondes(e.chemin);
      change = !maintenant || maintenant->taille != e.fiche->taille || maintenant->modifie != e.fiche->modifie;
    }
    const Placee placee = co_await p.chercher(e);
    if (!placee.octets) {
      const auto& raison = placee.octets.error();
      if (auto fin = noter_refus(p.refus, registre::cle_du_chemin(e.chemin), raison)) co_return Erreur(*fin);
      continue;
    }
    const std::uint64_t n = *placee.octets;
    p.refus.nombre = 0;
    const activite::Recu& recu = *placee.recu;
    change = change || etat_ou_absent(e.chemin) != avant;
    if (change) {
      const fs::path copie = nom_de_copie(e.chemin, p.date);
      // The same site version already beside the file: one copy is enough.
      const bool deja_la = co_await app.bloquant([&] {
        std::error_code ignore;
        fs::create_directories(copie.parent_path(), ignore);
        const auto derniere = derniere_copie(e.chemin);
        return derniere && memes_fichiers(app, activite::chemin_partiel(recu.destination), *derniere);
      });
      if (deja_la) {
        retirer_partiel(recu);
        continue;
      }
      const auto nom = co_await app.bloquant(
          [&] { return activite::mettre_a(app, recu, copie, activite::Nommage::sans_remplacer); });
      if (!nom) {
        retirer_partiel(recu);
        co_return Erreur(fichiers::message_disque(app, nom.error()));
      }
      journal::ecrire(app, fmt::format("descente : « {} » modifié pendant la descente, version du site posée à côté",
                                       registre::cle_du_chemin(e.chemin)));
      if (auto m = p.enregistrer(copie, e.fichier, 1, n)) co_return Erreur(std::move(*m));
      continue;
    }
    const auto nom =
        co_await app.bloquant([&] { return activite::mettre_a(app, recu, e.chemin, activite::Nommage::remplacer); });
    if (!nom) co_return Erreur(fichiers::message_disque(app, nom.error()));
    const FichierSite* f = p.site(e.fichier);
    const auto version = static_cast<std::uint32_t>(f ? f->version : 1);
    if (auto m = p.enregistrer(e.chemin, e.fichier, version, n)) co_return Erreur(std::move(*m));
  }

  // New files, then the site's versions of files changed here: never written
  // over anything. Several files come down and go to disk at once, each
  // named and recorded in the plan's order once its bytes are on disk, and
  // the next address is asked for while the last one comes down: on many
  // small files the disk's flushes and the site's round trips would
  // otherwise add up to more than the transfers.
  const auto nouveaux = plan.manquants.size();
  const auto total = nouveaux + plan.en_conflit.size();
  const auto entree = [&](std::size_t i) -> const FichierAEcrire& {
    return i >= nouveaux ? plan.en_conflit[i - nouveaux] : plan.manquants[i];
  };
  std::deque<Pose> en_cours;
  // Addresses asked for ahead, with their files' places in the plan.
  std::deque<std::pair<std::size_t, AdresseDemandee>> demandees;
  std::size_t a_demander = 0;
  std::size_t bonnes_de_suite = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const bool conflit = i >= nouveaux;
    const FichierAEcrire& e = entree(i);
    if (stockage::place_libre(app) < e.taille + PLANCHER) {
      if (auto m = co_await p.conclure(en_cours, 0)) co_return Erreur(std::move(*m));
      co_return Erreur(
          fmt::format("moins de 15 Go libres : descente arrêtée ({} fichier(s) écrits), elle reprendra", p.bilan.fichiers));
    }
    // A file still on its way whose name this path goes through must have it
    // first: a folder made for this one would take it.
    const auto avant = [&e](const Pose& pose) {
      const std::string& c = pose.e->chemin.native();
      const std::string& ici = e.chemin.native();
      return ici == c || (ici.starts_with(c) && ici.size() > c.size() && ici[c.size()] == '/');
    };
    if (std::ranges::any_of(en_cours, avant)) {
      if (auto m = co_await p.conclure(en_cours, 0)) co_return Erreur(std::move(*m));
    }
    if (existe(e.chemin)) continue;
    std::optional<fs::path> derniere;
    if (conflit) {
      const FichierSite* f = p.site(e.fichier);
      bool deja_la = false;
      std::tie(derniere, deja_la) = co_await app.bloquant([&] {
        std::optional<fs::path> d;
        if (const auto original = original_de_copie(e.chemin, p.date)) d = derniere_copie(*original);
        const bool meme = d && f && !f->empreinte.empty() && meme_contenu(app, *d, f->taille, f->empreinte);
        return std::pair(d, meme);
      });
      if (deja_la) continue;
    }

    // Those of files skipped since go unused.
    while (!demandees.empty() && demandees.front().first < i) demandees.pop_front();
    std::optional<AdresseDemandee> demandee;
    if (!demandees.empty() && demandees.front().first == i) {
      demandee = std::move(demandees.front().second);
      demandees.pop_front();
    }
    Resultat<std::string> adresse = Erreur(std::string());
    if (demandee && demandee->fichier == e.fichier && app.horloge().instant() - demandee->quand < FRAICHEUR_ADRESSE) {
      adresse = co_await demandee->url.attendre();
    } else {
      std::string jeton = p.session.jeton;
      std::string fichier = e.fichier;
      adresse = co_await activite::adresse_de_lecture(app, std::move(jeton), std::move(fichier), std::nullopt);
    }
    // The next ones asked for once this one is answered: one at a time, so
    // that a site that refuses sees the files' requests in order and is not
    // pressed, until it has answered a run of them; then several at once. A
    // conflict's may not be downloaded at all.
    bonnes_de_suite = adresse ? bonnes_de_suite + 1 : 0;
    const std::size_t avance = bonnes_de_suite >= ADRESSES_EN_AVANCE ? ADRESSES_EN_AVANCE : 1;
    for (a_demander = std::max(a_demander, i + 1); a_demander < nouveaux && a_demander <= i + avance; ++a_demander) {
      const FichierAEcrire& suivante = entree(a_demander);
      if (!existe(suivante.chemin)) demandees.emplace_back(a_demander, p.demander_adresse(suivante.fichier));
    }
    if (p.echecs_de_suite->load() >= REFUS_MAX) {
      if (auto m = co_await p.conclure(en_cours, 0)) co_return Erreur(std::move(*m));
    } else if (en_cours.size() >= EN_ROUTE_MAX) {
      if (auto m = co_await p.conclure(en_cours, EN_ROUTE_MAX - LOT)) co_return Erreur(std::move(*m));
    }
    Differe<Placee> sur_disque(app.executeur(), p.descendre(e, std::move(adresse), derniere));
    en_cours.push_back({&e, std::move(derniere), std::move(sur_disque)});
  }
  if (auto m = co_await p.conclure(en_cours, 0)) co_return Erreur(std::move(*m));

  registre::appliquer(app);
  if (!p.refus.textes.empty()) {
    journal::ecrire(app, fmt::format("descente : {} fichier(s) refusé(s), réessayés au prochain passage : {}",
                                     p.refus.textes.size(), fmt::join(p.refus.textes, " ; ")));
  }
  p.bilan.dossiers = plan.dossiers.size();
  journal::ecrire(app, fmt::format("descente : {} dossier(s) créés, {} fichier(s) écrits, {} octets", p.bilan.dossiers,
                                   p.bilan.fichiers, p.bilan.octets));
  co_return p.bilan;
}

}  // namespace

asio::awaitable<Resultat<BilanPasse>> passe(Appli& app, std::string org, fs::path racine,
                                            std::optional<std::vector<std::string>> projets) {
  // Folders already here for projects new on the site are linked first, so
  // the plan finds them rather than making new ones.
  if (const auto adopter = miroir::adoption_installee(app)) {
    if (auto e = co_await adopter(app, org, racine)) {
      journal::ecrire(app, fmt::format("descente : adoption reportée ({})", *e));
    }
  }
  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));

  rest::Parametres p_dossiers = {{"select", "id,name"}, {"deleted_at", "is.null"}};
  auto lignes_dossiers = co_await lire_table(app, *acces, "project_folders", std::move(p_dossiers));
  if (!lignes_dossiers) co_return Erreur(std::move(lignes_dossiers.error()));
  NomsDeDossiers noms;
  for (const auto& l : *lignes_dossiers) {
    auto id = dossier::champ_texte(l, "id");
    auto nom = dossier::champ_texte(l, "name");
    if (id && nom) noms.try_emplace(std::move(*id), std::move(*nom));
  }

  rest::Parametres p_projets = {
      {"select", "id,title,folder_id"}, {"org_id", "eq." + org}, {"deleted_at", "is.null"}};
  auto lignes_projets = co_await lire_table(app, *acces, "projects", std::move(p_projets));
  if (!lignes_projets) co_return Erreur(std::move(lignes_projets.error()));
  std::vector<ProjetDescente> du_site = projets_du_site(*lignes_projets, noms);
  // Space the storage rule freed stays free until the user asks for the project again.
  const auto liberes = co_await app.bloquant([&app] { return stockage::projets_liberes(app); });
  std::vector<std::string> laisses;
  std::erase_if(du_site, [&](const ProjetDescente& p) {
    if (!liberes.contains(p.id)) return false;
    laisses.push_back(p.id);
    return true;
  });
  stockage::dire_laisses(app, "descente", laisses);

  std::vector<FichierSite> fichiers;
  for (const auto& projet : du_site) {
    if (projets && std::ranges::find(*projets, projet.id) == projets->end()) continue;
    std::string id = projet.id;
    auto arbre = co_await lire_projet_du_site(app, *acces, std::move(id), std::nullopt);
    if (!arbre) co_return Erreur(std::move(arbre.error()));
    std::ranges::move(*arbre, std::back_inserter(fichiers));
  }
  std::unordered_map<std::string, const FichierSite*> par_id;
  for (const auto& f : fichiers) par_id.try_emplace(f.id, &f);

  // The disk is read on a blocking thread: the registry's paths, the done
  // ledger, and whatever the plan looks at.
  const registre::Instantane instantane = co_await registre::lire_attendu(app);
  const registre::Registre& reg = *instantane;
  const std::string date = horodatage(app);
  Retrouvees retrouvees(app, par_id);
  const auto planifier_ici = [&]() {
    ContextePlan contexte;
    for (const auto& [chemin, fiche] : reg.fichiers) {
      if (!fiche.fichier.empty() && existe(fs::path(chemin))) contexte.presents.insert(fiche.fichier);
    }
    for (const auto& [chemin, id] : miroir::faits_par_fichier(app)) {
      if (!id.empty() && existe(fs::path(chemin))) contexte.presents.insert(id);
    }
    contexte.fiche_de = [&](const fs::path& c) -> std::optional<registre::Fiche> {
      std::string cle = registre::cle_du_chemin(c);
      const auto it = reg.fichiers.find(cle);
      if (it != reg.fichiers.end()) return it->second;
      // Nothing may be written over an unreadable registry.
      if (reg.illisible) return std::nullopt;
      return retrouvees.fiche(c, cle);
    };
    contexte.etat_de = en_secondes;
    contexte.horodatage = date;
    return planifier(racine, du_site, fichiers, reg.projets, existe, contexte);
  };
  const PlanDescente plan = co_await app.bloquant(planifier_ici);
  if (const auto n = retrouvees.noter(); n > 0)
    journal::ecrire(app, fmt::format("descente : {} fichier(s) montés d'ici repris au registre", n));

  journal::ecrire(app, fmt::format("descente{} : {} dossier(s) à créer, {} fichier(s) à écrire, {} à mettre à jour, "
                                   "{} conflit(s) posé(s) à côté",
                                   projets ? fmt::format(" de {} projet(s)", projets->size()) : std::string(),
                                   plan.dossiers.size(), plan.manquants.size(), plan.a_remplacer.size(),
                                   plan.en_conflit.size()));
  for (const auto& n : plan.nouveaux) registre::relier(app, n.chemin, n.projet);

  suivi_mac::suspendre(app, true);
  Passe etat{.app = app, .par_id = par_id, .date = date};
  auto resultat = co_await ecrire(etat, plan);
  registre::appliquer(app);
  suivi_mac::suspendre(app, false);
  // Folders just linked may sit where the site no longer files them.
  if (const auto appels = miroir::rangement_installe(app); resultat && !plan.nouveaux.empty() && appels.proposer) {
    if (auto e = co_await appels.proposer(app, org, racine)) {
      journal::ecrire(app, fmt::format("descente : rangement reporté ({})", *e));
    }
  }
  co_return resultat;
}

}  // namespace vrix::descente
