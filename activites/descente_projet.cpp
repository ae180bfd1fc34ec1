// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "activites/descente_projet.hpp"

#include <sys/stat.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "activites/arbre.hpp"
#include "base/differe.hpp"
#include "dossiers/dossier.hpp"
#include "envois/empreinte.hpp"
#include "noyau/appli.hpp"
#include "service/activites.hpp"
#include "service/dossier.hpp"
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

std::optional<std::uint64_t> modifie_de(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0 || s.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s.st_mtim.tv_sec);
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

// A file fetched whole, going to disk on the blocking pool while the next one comes down.
struct Place {
  Resultat<std::uint64_t> octets{};
  std::optional<std::string> empreinte{};
  std::optional<std::uint64_t> modifie{};
};

struct EnPlace {
  const EntreeDescente* entree = nullptr;
  fs::path destination{};
  bool conflit = false;
  Differe<Place> place;
};

struct Course {
  Appli& app;
  const std::string& projet;
  registre::Registre& copie;
  BilanDescente bilan{};
  std::uint64_t fait = 0;
  std::uint64_t total = 0;
};

Differe<Place> placer(Appli& app, Recu recu) {
  auto sur_disque = [a = &app, r = std::make_shared<Recu>(std::move(recu))] {
    Place p;
    p.octets = mettre_en_place(*a, *r);
    if (p.octets) {
      p.empreinte = importation::empreinte(*a, r->destination, *p.octets);
      p.modifie = modifie_de(r->destination);
    }
    return p;
  };
  return Differe<Place>(app.executeur(), app.bloquant(std::move(sur_disque)));
}

// The file recorded once on disk; its failure's message otherwise.
asio::awaitable<std::optional<std::string>> conclure(Course& c, EnPlace e) {
  Place p = co_await e.place.attendre();
  if (!p.octets) co_return std::move(p.octets.error());
  ++c.fait;
  emettre(c.app, EVENEMENT_AVANCE, {{"projet", c.projet}, {"fait", c.fait}, {"total", c.total}});
  const std::uint64_t taille = *p.octets;
  c.copie.fichiers.insert_or_assign(registre::cle_du_chemin(e.destination),
                                    registre::Fiche{.fichier = e.entree->fichier,
                                                    .projet = c.projet,
                                                    .version = e.entree->version,
                                                    .empreinte = p.empreinte.value_or(""),
                                                    .taille = taille,
                                                    .modifie = p.modifie.value_or(0),
                                                    .origine = "site"});
  c.bilan.octets += taille;
  ++(e.conflit ? c.bilan.conflits : c.bilan.recus);
  co_return std::nullopt;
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

  Course course{.app = app, .projet = projet, .copie = copie, .total = total};
  std::optional<std::string> echec;
  std::vector<const EntreeDescente*> a_prendre;
  for (const auto& e : plan) {
    if (e.etat == EtatPlan::deja_la) {
      ++course.bilan.sautes;
    } else {
      a_prendre.push_back(&e);
    }
  }
  auto demander = [&app, &session](const EntreeDescente& e) {
    return Differe<Resultat<std::string>>(app.executeur(),
                                          adresse_de_lecture(app, session->jeton, e.fichier, std::nullopt));
  };
  // One file comes down while the one before goes to disk and the next one's
  // address is asked.
  std::optional<EnPlace> en_cours;
  std::optional<Differe<Resultat<std::string>>> prochaine;
  for (std::size_t i = 0; i < a_prendre.size(); ++i) {
    const EntreeDescente& entree = *a_prendre[i];
    if (avant) avant(entree);
    if (!prochaine) prochaine.emplace(demander(entree));
    auto adresse = co_await prochaine->attendre();
    prochaine.reset();
    if (!adresse) {
      echec = std::move(adresse.error());
      break;
    }
    if (i + 1 < a_prendre.size()) prochaine.emplace(demander(*a_prendre[i + 1]));
    fs::path destination = entree.chemin;
    bool conflit = entree.etat == EtatPlan::conflit;
    if (!conflit) {
      // An edit made since the plan is kept: the site's file comes down beside it.
      const bool change = co_await app.bloquant([&entree] { return etat_de(entree.chemin) != entree.vu; });
      if (change) {
        destination = co_await app.bloquant([&entree, &date, &pris] { return copie_libre(entree.chemin, date, pris); });
        pris.insert(destination);
        conflit = true;
      }
    }
    auto recu = co_await recevoir_avec_reprise(app, std::move(*adresse), destination);
    if (en_cours) {
      auto fin = co_await conclure(course, std::move(*en_cours));
      en_cours.reset();
      if (fin) {
        echec = std::move(fin);
        break;
      }
    }
    if (!recu) {
      echec = std::move(recu.error());
      break;
    }
    en_cours.emplace(EnPlace{.entree = &entree, .destination = destination, .conflit = conflit,
                             .place = placer(app, std::move(*recu))});
  }
  if (en_cours) {
    // Placed before the failure that ended the loop: its own failure came first.
    if (auto fin = co_await conclure(course, std::move(*en_cours))) echec = std::move(fin);
    en_cours.reset();
  }
  const BilanDescente bilan = course.bilan;

  co_await app.bloquant([&app, &lu, &copie] { registre::fusionner(app, lu, copie); });
  if (echec) co_return Erreur(std::move(*echec));
  journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_FIN), projet, bilan.recus, bilan.conflits, bilan.sautes,
                                   bilan.octets));
  emettre(app, EVENEMENT_ETAT, {{"projet", projet}});
  co_return bilan;
}

}  // namespace vrix::activite
