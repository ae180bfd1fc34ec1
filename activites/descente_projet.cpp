// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/descente_projet.hpp"

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "activites/arbre.hpp"
#include "base/differe.hpp"
#include "dossiers/dossier.hpp"
#include "envois/depot_porte.hpp"
#include "envois/empreinte.hpp"
#include "noyau/appli.hpp"
#include "service/activites.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/session.hpp"
#include "service/telechargement.hpp"

namespace vrix::activite {

namespace {

constexpr std::string_view LIGNE_FIN = "descente projet {} : {} reçue(s), {} en conflit, {} déjà là — {} octets";
constexpr std::string_view EVENEMENT_AVANCE = "descente";
constexpr std::string_view EVENEMENT_ETAT = "vrix-bureau-etat";

bool existe(const fs::path& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

std::optional<descente::EtatSurDisque> etat_de(const fs::path& chemin) {
  auto e = descente::etat_sur_disque(chemin);
  if (!e) return std::nullopt;
  return *e;
}

void emettre(Appli& app, std::string_view nom, const nlohmann::ordered_json& charge) {
  if (app.a_un_bureau()) app.bureau().emettre(std::string(nom), charge.dump());
}

// State 1 or 0 for a recorded file of this site file, or none: a conflict copy.
std::optional<EtatPlan> selon_la_fiche(Appli& app, const fs::path& chemin, const registre::Fiche& fiche,
                                       std::uint32_t version_site) {
  std::optional<std::string> empreinte;
  std::error_code ec;
  const auto taille = fs::file_size(chemin, ec);
  if (!ec) empreinte = importation::empreinte(app, chemin, taille);
  if (!empreinte) {
    if (fiche.version >= version_site) return EtatPlan::deja_la;
    return std::nullopt;
  }
  if (*empreinte != fiche.empreinte) return std::nullopt;
  return fiche.version < version_site ? EtatPlan::recevoir : EtatPlan::deja_la;
}

// A file coming down, and where it goes.
struct EnRoute {
  const EntreeDescente* entree = nullptr;
  fs::path destination{};
  bool conflit = false;
  Differe<Resultat<Recu>> recu;
  // Its bytes as they came down.
  std::shared_ptr<importation::EmpreintesEnFlux> lue{};
};

// An entry whose place is chosen and whose address is asked for.
struct Prete {
  const EntreeDescente* entree = nullptr;
  fs::path destination{};
  bool conflit = false;
  Differe<Resultat<std::string>> adresse;
};

// Bodies named together on the blocking pool while the next ones come down.
struct Lot {
  std::vector<EnRoute> routes{};
  std::vector<Resultat<Recu>> arrives{};
  std::vector<const Recu*> recus{};  // the first `routes.size()` of `arrives`
};
struct LotEnCours {
  std::shared_ptr<Lot> lot;
  Differe<std::vector<descente::CorpsNomme>> nommes;
};

struct Course {
  Appli& app;
  const std::string& projet;
  const std::string& date;
  std::set<fs::path>& pris;
  registre::Registre& copie;
  BilanDescente bilan{};
  std::uint64_t fait = 0;
  std::uint64_t total = 0;
  // The first failure in the plan's order: nothing after it is named.
  std::optional<std::string> echec{};
  std::deque<EnRoute> en_cours{};
  // The batch being named; its names are reserved against the plan's next ones.
  std::optional<LotEnCours> nommage{};
  std::unique_ptr<std::mutex> verrou_pris = std::make_unique<std::mutex>();
  std::unique_ptr<depot::Semaphore> descentes = std::make_unique<depot::Semaphore>(descente::DESCENTES_SIMULTANEES);
  // A download failed: no new one starts.
  std::shared_ptr<std::atomic<bool>> echoue = std::make_shared<std::atomic<bool>>(false);
};

// Fetched whole into its partial file, `lue` seeing its bytes, not named.
asio::awaitable<Resultat<Recu>> recevoir(Appli& app, depot::Semaphore::Permis permis, std::string adresse,
                                         fs::path destination, std::shared_ptr<std::atomic<bool>> echoue,
                                         std::shared_ptr<importation::EmpreintesEnFlux> lue) {
  // Given back as the body ends, not when the frame goes.
  const depot::Semaphore::Permis tenu = std::move(permis);
  auto recu = co_await recevoir_avec_reprise(app, std::move(adresse), std::move(destination), {}, lue);
  if (!recu) {
    echoue->store(true);
    co_return recu;
  }
  const Recu& r = *recu;
  co_await app.bloquant([&r, &lue] {
    lacher_garde(r);
    lue->finir();
  });
  co_return recu;
}

// The next free conflict copy of the entry's place, reserved. Blocking.
fs::path reserver_copie(Course& c, const EntreeDescente& e) {
  const std::lock_guard garde(*c.verrou_pris);
  fs::path copie = copie_libre(e.chemin, c.date, c.pris);
  c.pris.insert(copie);
  return copie;
}

// The hook run, the place chosen, the address asked for.
asio::awaitable<Prete> preparer(Course& c, const EntreeDescente& e, const std::string& jeton,
                                const AvantRecuperation& avant) {
  Appli& app = c.app;
  if (avant) avant(e);
  Prete p{.entree = &e, .destination = e.chemin, .conflit = e.etat == EtatPlan::conflit,
          .adresse = Differe<Resultat<std::string>>(app.executeur(),
                                                    adresse_de_lecture(app, jeton, e.fichier, std::nullopt))};
  if (!p.conflit) {
    // An edit made since the plan is kept: the site's file comes down beside it.
    const bool change = co_await app.bloquant([&e] { return etat_de(e.chemin) != e.vu; });
    if (change) {
      p.destination = co_await app.bloquant([&c, &e] { return reserver_copie(c, e); });
      p.conflit = true;
    }
  }
  co_return p;
}

// A body that came after a failure: its partial file goes, whole bodies are
// not resumed. Blocking.
void laisser(const Recu& recu) {
  std::error_code ignore;
  fs::remove(chemin_partiel(recu.destination), ignore);
}

// The bodies of a batch forced to disk and named together. A place found
// changed or taken since its fetch started gets the next conflict copy.
// Blocking.
std::vector<descente::CorpsNomme> nommer(Course& c, std::vector<EnRoute>& lot, std::vector<const Recu*>& recus) {
  std::vector<descente::CorpsANommer> corps;
  for (std::size_t i = 0; i < lot.size(); ++i) {
    EnRoute& r = lot[i];
    auto nommage = Nommage::sans_remplacer;
    if (!r.conflit && r.entree->vu) {
      if (etat_de(r.destination) == r.entree->vu) {
        nommage = Nommage::remplacer;
      } else {
        r.destination = reserver_copie(c, *r.entree);
        r.conflit = true;
      }
    }
    corps.push_back({recus[i], r.destination, nommage, r.lue.get()});
  }
  auto nommes = descente::nommer_ensemble(c.app, corps);
  for (std::size_t i = 0; i < lot.size(); ++i) {
    while (nommes[i].erreur == std::errc::file_exists) {
      lot[i].destination = reserver_copie(c, *lot[i].entree);
      lot[i].conflit = true;
      const descente::CorpsANommer corps_seul{recus[i], lot[i].destination, Nommage::sans_remplacer, lot[i].lue.get()};
      nommes[i] = descente::nommer_ensemble(c.app, std::vector<descente::CorpsANommer>{corps_seul}).front();
    }
  }
  return nommes;
}

// The batch being named awaited, then recorded in order: what was named is
// recorded even after a failure among them.
asio::awaitable<void> enregistrer(Course& c) {
  if (!c.nommage) co_return;
  const auto lot = std::move(c.nommage->lot);
  const auto nommes = co_await c.nommage->nommes.attendre();
  c.nommage.reset();
  for (std::size_t i = 0; i < lot->routes.size(); ++i) {
    const EnRoute& r = lot->routes[i];
    if (nommes[i].erreur) {
      if (!c.echec) c.echec = fichiers::message_disque(c.app, nommes[i].erreur);
      continue;
    }
    ++c.fait;
    emettre(c.app, EVENEMENT_AVANCE, {{"projet", c.projet}, {"fait", c.fait}, {"total", c.total}});
    const std::uint64_t taille = lot->recus[i]->octets;
    const auto& lu = nommes[i].sur_place;
    c.copie.fichiers.insert_or_assign(registre::cle_du_chemin(r.destination),
                                      registre::Fiche{.fichier = r.entree->fichier,
                                                      .projet = c.projet,
                                                      .version = r.entree->version,
                                                      .empreinte = lu ? lu->empreinte.value_or("") : std::string(),
                                                      .taille = taille,
                                                      .modifie = lu ? lu->modifie : 0,
                                                      .origine = "site"});
    c.bilan.octets += taille;
    ++(r.conflit ? c.bilan.conflits : c.bilan.recus);
  }
}

// Sends the files on their way, oldest first, to be named until `garder` are
// left, one batch at a time; after the first failure the rest are only
// awaited. With nothing left, the last batch is recorded too.
asio::awaitable<void> conclure(Course& c, std::size_t garder) {
  Appli& app = c.app;
  while (c.en_cours.size() > garder) {
    const std::size_t n = c.en_cours.size() - garder;
    auto lot = std::make_shared<Lot>();
    for (std::size_t i = 0; i < n; ++i) {
      lot->routes.push_back(std::move(c.en_cours.front()));
      c.en_cours.pop_front();
      lot->arrives.push_back(co_await lot->routes.back().recu.attendre());
    }
    co_await enregistrer(c);
    for (auto& a : lot->arrives) {
      if (!c.echec && !a) c.echec = std::move(a.error());
      if (c.echec) break;
      lot->recus.push_back(&*a);
    }
    const auto bons = static_cast<std::ptrdiff_t>(lot->recus.size());
    lot->routes.erase(lot->routes.begin() + bons, lot->routes.end());
    co_await app.bloquant([&lot] {
      for (std::size_t i = lot->recus.size(); i < lot->arrives.size(); ++i)
        if (lot->arrives[i]) laisser(*lot->arrives[i]);
    });
    if (lot->routes.empty()) continue;
    auto nommes = app.bloquant([&c, lot] { return nommer(c, lot->routes, lot->recus); });
    c.nommage.emplace(LotEnCours{lot, Differe<std::vector<descente::CorpsNomme>>(app.executeur(), std::move(nommes))});
  }
  if (garder == 0) co_await enregistrer(c);
}

}  // namespace

std::string nom_de_conflit(std::string_view nom, std::string_view date, std::uint32_t numero) {
  const auto point = nom.rfind('.');
  const bool separe = point != std::string_view::npos && point > 0;
  const std::string_view tige = separe ? nom.substr(0, point) : nom;
  const std::string_view extension = separe ? nom.substr(point) : std::string_view();
  const std::string suffixe = numero < 2 ? std::string() : fmt::format(" ({})", numero);
  return fmt::format("{} (conflit, {}){}{}", tige, date, suffixe, extension);
}

fs::path copie_libre(const fs::path& chemin, std::string_view date, const std::set<fs::path>& pris) {
  const std::string nom = chemin.filename().string();
  for (std::uint32_t n = 1;; ++n) {
    fs::path candidat = chemin.parent_path() / dossier::nom_de_dossier(nom_de_conflit(nom, date, n));
    if (!existe(candidat) && !pris.contains(candidat)) return candidat;
  }
}

std::vector<EntreeDescente> planifier_descente(Appli& app, const fs::path& projet,
                                               const std::vector<FichierSite>& site,
                                               const std::map<std::string, registre::Fiche>& fiches,
                                               std::string_view date) {
  std::vector<EntreeDescente> plan;
  plan.reserve(site.size());
  std::set<fs::path> pris;
  for (const auto& f : site) {
    fs::path dossier = projet;
    if (f.sous_dossier) {
      std::string_view reste = *f.sous_dossier;
      while (!reste.empty()) {
        const auto barre = reste.find('/');
        const std::string_view segment = reste.substr(0, barre);
        if (!segment.empty()) dossier /= dossier::nom_de_dossier(segment);
        reste = barre == std::string_view::npos ? std::string_view() : reste.substr(barre + 1);
      }
    }
    const fs::path candidat = dossier / dossier::nom_de_dossier(f.nom);
    EntreeDescente e{.fichier = f.id, .chemin = candidat, .version = f.version};
    std::optional<EtatPlan> etat;
    if (!existe(candidat) && !pris.contains(candidat)) {
      etat = EtatPlan::recevoir;
    } else if (!pris.contains(candidat)) {
      const auto fiche = fiches.find(registre::cle_du_chemin(candidat));
      if (fiche != fiches.end() && fiche->second.fichier == f.id)
        etat = selon_la_fiche(app, candidat, fiche->second, f.version);
    }
    if (!etat) {
      e.chemin = copie_libre(candidat, date, pris);
      etat = EtatPlan::conflit;
    }
    e.etat = *etat;
    if (e.etat == EtatPlan::recevoir) e.vu = etat_de(e.chemin);
    pris.insert(e.chemin);
    plan.push_back(std::move(e));
  }
  return plan;
}

nlohmann::ordered_json en_json(const BilanDescente& b) {
  return {{"recus", b.recus}, {"conflits", b.conflits}, {"sautes", b.sautes}, {"octets", b.octets}};
}

asio::awaitable<Resultat<BilanDescente>> descendre_projet(Appli& app, std::string org, std::string projet,
                                                          AvantRecuperation avant) {
  const auto activite = co_await app.bloquant([&app, &org] { return dossier_de(app, org); });
  if (!activite) co_return Erreur(std::string(SANS_DOSSIER_ACTIVITE));
  auto dossier_projet = co_await dossier::creer_dossiers(app, projet);
  if (!dossier_projet) co_return Erreur(std::move(dossier_projet.error()));
  const fs::path dossier = std::move(*dossier_projet);
  auto acces = co_await dossier::acces(app, std::string(LIBELLE_DESCENTE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  const auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session) co_return Erreur(std::string(SANS_SESSION));
  auto site = co_await fichiers_du_projet(app, *acces, projet);
  if (!site) co_return Erreur(std::move(site.error()));

  const std::string date = horodatage(app);
  const registre::Instantane lu = co_await registre::lire_attendu(app);
  registre::Registre copie = *lu;
  // By reference: this frame waits for them (g++ 12 mishandles copies captured here).
  const auto plan = co_await app.bloquant(
      [&app, &dossier, &site, &copie, &date] { return planifier_descente(app, dossier, *site, copie.fichiers, date); });
  std::set<fs::path> pris;
  std::uint64_t total = 0;
  for (const auto& e : plan) {
    pris.insert(e.chemin);
    if (e.etat != EtatPlan::deja_la) ++total;
  }

  Course course{.app = app, .projet = projet, .date = date, .pris = pris, .copie = copie, .total = total};
  std::vector<const EntreeDescente*> a_prendre;
  for (const auto& e : plan) {
    if (e.etat == EtatPlan::deja_la) {
      ++course.bilan.sautes;
    } else {
      a_prendre.push_back(&e);
    }
  }
  // Several files come down at once, the next ones' addresses already asked
  // for, while earlier ones go to disk by batches.
  std::optional<std::string> refus;
  std::deque<Prete> pretes;
  std::size_t suivante = 0;
  for (std::size_t i = 0; i < a_prendre.size(); ++i) {
    while (suivante < a_prendre.size() && pretes.size() < descente::ADRESSES_EN_AVANCE) {
      const auto& entree = *a_prendre[suivante];
      ++suivante;
      pretes.push_back(co_await preparer(course, entree, session->jeton, avant));
    }
    Prete p = std::move(pretes.front());
    pretes.pop_front();
    if (course.en_cours.size() >= descente::EN_ROUTE_MAX) co_await conclure(course, descente::EN_ROUTE_MAX - descente::LOT);
    auto permis = co_await course.descentes->prendre(1);
    auto adresse = co_await p.adresse.attendre();
    if (!adresse) {
      refus = std::move(adresse.error());
      break;
    }
    if (course.echec || course.echoue->load()) break;
    auto lue = std::make_shared<importation::EmpreintesEnFlux>();
    course.en_cours.push_back(EnRoute{
        .entree = p.entree,
        .destination = p.destination,
        .conflit = p.conflit,
        .recu = Differe<Resultat<Recu>>(app.executeur(), recevoir(app, std::move(permis), std::move(*adresse),
                                                                 p.destination, course.echoue, lue)),
        .lue = lue});
  }
  co_await conclure(course, 0);
  // Files before the refused address came first.
  std::optional<std::string> echec = course.echec ? std::move(course.echec) : std::move(refus);
  const BilanDescente bilan = course.bilan;

  co_await app.bloquant([&app, &lu, &copie] { registre::fusionner(app, lu, copie); });
  if (echec) co_return Erreur(std::move(*echec));
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_FIN), projet, bilan.recus, bilan.conflits, bilan.sautes,
                                   bilan.octets));
  emettre(app, EVENEMENT_ETAT, {{"projet", projet}});
  co_return bilan;
}

}  // namespace vrix::activite
