// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "activites/telechargement.hpp"
#include "base/differe.hpp"
#include "dossiers/suivi_mac.hpp"
#include "envois/depot.hpp"
#include "import/importation.hpp"
#include "miroir/descente.hpp"
#include "miroir/faits.hpp"
#include "miroir/stockage.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/programmes.hpp"
#include "service/session.hpp"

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
// Files flushed at once: the file system commits their flushes together.
constexpr std::size_t EN_ROUTE_MAX = 4;

struct AdresseDemandee {
  std::string fichier;
  plateforme::Horloge::instant_t quand;
  Differe<Resultat<std::string>> url;
};

struct Pose {
  const FichierAEcrire* e;
  std::optional<fs::path> derniere;
  Differe<Resultat<std::uint64_t>> sur_disque;
};

struct Passe {
  Appli& app;
  const std::unordered_map<std::string, const FichierSite*>& par_id;
  const registre::Registre& registre;
  const std::string& date;
  session::Session session{};
  Refus refus{};
  BilanPasse bilan{};

  // A signed address asked for ahead of its download; it may outlive the pass.
  AdresseDemandee demander_adresse(const std::string& fichier) {
    return {fichier, app.horloge().instant(),
            Differe<Resultat<std::string>>(app.executeur(),
                                           activite::adresse_de_lecture(app, session.jeton, fichier, std::nullopt))};
  }

  // The fetched file goes to disk under its side name on the blocking pool.
  Pose poser(const FichierAEcrire& e, std::optional<fs::path> derniere, activite::Recu recu) {
    auto r = std::make_shared<activite::Recu>(std::move(recu));
    Appli* a = &app;
    auto sur_disque = [a, r] { return activite::mettre_en_place(*a, *r); };
    return {&e, std::move(derniere), Differe<Resultat<std::uint64_t>>(app.executeur(), app.bloquant(sur_disque))};
  }

  // Names the files on their way to disk, oldest first, until `garder` are
  // left; the message of a fatal end, after which every one is still awaited.
  asio::awaitable<std::optional<std::string>> conclure(std::deque<Pose>& en_cours, std::size_t garder) {
    std::optional<std::string> fatale;
    while (en_cours.size() > garder || (fatale && !en_cours.empty())) {
      Pose pose = std::move(en_cours.front());
      en_cours.pop_front();
      auto m = co_await nommer(pose);
      if (!fatale) fatale = std::move(m);
    }
    co_return fatale;
  }

  asio::awaitable<std::optional<std::string>> nommer(Pose& pose) {
    const auto n = co_await pose.sur_disque.attendre();
    const FichierAEcrire& e = *pose.e;
    // Still the download's own failure: a refusal like the others.
    if (!n) co_return noter_refus(refus, registre::cle_du_chemin(e.chemin), n.error());
    fs::path nouveau = e.chemin;
    nouveau += SUFFIXE_NOUVEAU;
    std::error_code ignore;
    if (pose.derniere && memes_fichiers(app, nouveau, *pose.derniere)) {
      fs::remove(nouveau, ignore);
      co_return std::nullopt;
    }
    if (auto ec = plateforme::renommer_sans_remplacer(nouveau, e.chemin)) {
      // Taken meanwhile: the other file stays.
      fs::remove(nouveau, ignore);
      if (ec == std::errc::file_exists) co_return std::nullopt;
      co_return fichiers::message_disque(app, ec);
    }
    co_return enregistrer(e.chemin, e.fichier, 1, *n);
  }

  const FichierSite* site(const std::string& id) const {
    const auto it = par_id.find(id);
    return it == par_id.end() ? nullptr : it->second;
  }

  // Registers the written file; the message of a file that cannot be read.
  std::optional<std::string> enregistrer(const fs::path& chemin, const std::string& id, std::uint32_t version,
                                         std::uint64_t octets) {
    struct stat s {};
    if (::lstat(chemin.c_str(), &s) != 0) return std::error_code(errno, std::generic_category()).message();
    const FichierSite* f = site(id);
    registre::Fiche fiche;
    fiche.fichier = id;
    fiche.projet = f ? f->projet : std::string();
    fiche.version = version;
    fiche.empreinte = importation::empreinte(app, chemin, static_cast<std::uint64_t>(s.st_size)).value_or("");
    fiche.taille = octets;
    fiche.modifie = s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec);
    fiche.origine = "site";
    registre::noter_fiche(app, chemin, std::move(fiche));
    ++bilan.fichiers;
    bilan.octets += octets;
    return std::nullopt;
  }
};

asio::awaitable<Resultat<std::uint64_t>> descendre(Appli& app, const std::string& jeton, const std::string& id,
                                                   const fs::path& vers) {
  std::string j = jeton;
  std::string f = id;
  fs::path v = vers;
  co_return co_await activite::telecharger(app, std::move(j), std::move(f), std::nullopt, std::move(v));
}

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
    fs::path nouveau = e.chemin;
    nouveau += SUFFIXE_NOUVEAU;
    const auto avant = etat_ou_absent(e.chemin);
    // An edit made after the plan was drawn already differs from the record
    // the plan relied on.
    bool change = false;
    if (const auto it = p.registre.fichiers.find(registre::cle_du_chemin(e.chemin));
        it != p.registre.fichiers.end()) {
      const auto maintenant = en_secondes(e.chemin);
      change = !maintenant || maintenant->taille != it->second.taille || maintenant->modifie != it->second.modifie;
    }
    auto n = co_await descendre(app, p.session.jeton, e.fichier, nouveau);
    if (!n) {
      if (auto fin = noter_refus(p.refus, registre::cle_du_chemin(e.chemin), n.error())) co_return Erreur(*fin);
      continue;
    }
    p.refus.nombre = 0;
    change = change || etat_ou_absent(e.chemin) != avant;
    if (change) {
      const fs::path copie = nom_de_copie(e.chemin, p.date);
      std::error_code ignore;
      fs::create_directories(copie.parent_path(), ignore);
      // The same site version already beside the file: one copy is enough.
      if (const auto derniere = derniere_copie(e.chemin); derniere && memes_fichiers(app, nouveau, *derniere)) {
        fs::remove(nouveau, ignore);
        continue;
      }
      if (auto ec = plateforme::renommer_sans_remplacer(nouveau, copie)) {
        fs::remove(nouveau, ignore);
        co_return Erreur(fichiers::message_disque(app, ec));
      }
      journal::ecrire(app, fmt::format("descente : « {} » modifié pendant la descente, version du site posée à côté",
                                       registre::cle_du_chemin(e.chemin)));
      if (auto m = p.enregistrer(copie, e.fichier, 1, *n)) co_return Erreur(std::move(*m));
      continue;
    }
    std::error_code ec;
    fs::rename(nouveau, e.chemin, ec);
    if (ec) co_return Erreur(fichiers::message_disque(app, ec));
    const FichierSite* f = p.site(e.fichier);
    const auto version = static_cast<std::uint32_t>(f ? f->version : 1);
    if (auto m = p.enregistrer(e.chemin, e.fichier, version, *n)) co_return Erreur(std::move(*m));
  }

  // New files, then the site's versions of files changed here: never written
  // over anything. One download at a time, but the last files fetched go to
  // disk while the next one comes down, and the next address is asked for
  // while this file comes down: on many small files the disk's flushes and
  // the site's round trips would otherwise add up to more than the transfers.
  const auto nouveaux = plan.manquants.size();
  const auto total = nouveaux + plan.en_conflit.size();
  const auto entree = [&](std::size_t i) -> const FichierAEcrire& {
    return i >= nouveaux ? plan.en_conflit[i - nouveaux] : plan.manquants[i];
  };
  std::deque<Pose> en_cours;
  std::optional<AdresseDemandee> suivante;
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
      if (const auto original = original_de_copie(e.chemin, p.date)) derniere = derniere_copie(*original);
      const FichierSite* f = p.site(e.fichier);
      if (derniere && f && !f->empreinte.empty() && meme_contenu(app, *derniere, f->taille, f->empreinte)) continue;
    }

    std::optional<AdresseDemandee> demandee = std::move(suivante);
    suivante.reset();
    Resultat<std::string> adresse = Erreur(std::string());
    if (demandee && demandee->fichier == e.fichier && app.horloge().instant() - demandee->quand < FRAICHEUR_ADRESSE) {
      adresse = co_await demandee->url.attendre();
    } else {
      std::string jeton = p.session.jeton;
      std::string fichier = e.fichier;
      adresse = co_await activite::adresse_de_lecture(app, std::move(jeton), std::move(fichier), std::nullopt);
    }
    // Asked once this one is answered, so the site sees the files' requests in
    // order; a conflict's may not be downloaded at all.
    if (i + 1 < nouveaux && !existe(entree(i + 1).chemin)) suivante.emplace(p.demander_adresse(entree(i + 1).fichier));
    fs::path nouveau = e.chemin;
    nouveau += SUFFIXE_NOUVEAU;
    Resultat<activite::Recu> recu = Erreur(std::string());
    if (adresse) {
      std::string a = std::move(*adresse);
      recu = co_await activite::recevoir_avec_reprise(app, std::move(a), nouveau);
    } else {
      recu = Erreur(std::move(adresse.error()));
    }
    if (!recu) {
      if (auto fin = noter_refus(p.refus, registre::cle_du_chemin(e.chemin), recu.error())) {
        if (auto m = co_await p.conclure(en_cours, 0)) co_return Erreur(std::move(*m));
        co_return Erreur(*fin);
      }
      continue;
    }
    p.refus.nombre = 0;
    if (auto m = co_await p.conclure(en_cours, EN_ROUTE_MAX - 1)) co_return Erreur(std::move(*m));
    en_cours.push_back(p.poser(e, std::move(derniere), std::move(*recu)));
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
  const std::vector<ProjetDescente> du_site = projets_du_site(*lignes_projets, noms);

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
  Passe etat{.app = app, .par_id = par_id, .registre = reg, .date = date};
  auto resultat = co_await ecrire(etat, plan);
  registre::appliquer(app);
  suivi_mac::suspendre(app, false);
  co_return resultat;
}

}  // namespace vrix::descente
