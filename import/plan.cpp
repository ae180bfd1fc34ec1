// The import plan: a folder read into batches, written for the panel and sent to it.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "base/texte.hpp"
#include "envois/empreinte.hpp"
#include "import/importation.hpp"
#include "noyau/appli.hpp"
#include "service/balayage.hpp"
#include "service/json_ordonne.hpp"

namespace vrix::importation {

namespace {

using Json = nlohmann::ordered_json;

// The generator belongs to the thread, so it is set up once per thread and needs no lock. Its ids
// are random version 4 UUIDs, so reading the same folder again gives its batches new ids.
std::string nouvel_id() {
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

// A path that is not valid UTF-8 comes out altered, so this text serves for display and JSON and
// may no longer name the file on disk.
std::string texte_de(const fs::path& chemin) { return texte::remplacer_invalides(chemin.native()); }

// Times before 1970 are negative and would wrap to huge values once unsigned. They become 0: -5
// gives 0.
std::uint64_t secondes(const struct stat& s) {
  return s.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(s.st_mtim.tv_sec) : 0;
}

// An absent value is written as null, so its key stays in the JSON.
template <class T>
Json ou_nul(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// What reading the folder carries from one batch to the next.
struct Lecture {
  Appli& app;
  Plan plan;
  // Fingerprint → name of the first file of the plan that had it.
  std::unordered_map<std::string, std::string> vues;
};

// The sound's entry, or none when it is left out (unreadable, or empty and remarked).
std::optional<FichierDuLot> entree_son(Lecture& l, const FichierListe& f) {
  struct stat s {};
  // stat follows links, so a link to a device is judged by the device's own size. A failure here
  // leaves the file out without a line in the exclusions, unlike an empty file.
  if (::stat(f.chemin.c_str(), &s) != 0) return std::nullopt;
  const std::string nom = nom_fichier(f.chemin);
  const auto taille = static_cast<std::uint64_t>(s.st_size);
  // Size 0 also covers pipes and devices, which are never opened.
  if (taille == 0) {
    l.plan.exclusions.push_back(fmt::format("{} : fichier vide", nom));
    return std::nullopt;
  }
  FichierDuLot e{texte_de(f.chemin), nom, f.sous_dossier, taille, secondes(s), Sort::neuf};
  // Without a fingerprint (a cloud placeholder, a file that shrank) it cannot
  // be recognised: it is sent.
  if (auto empreinte_ = empreinte(l.app, f.chemin, taille)) {
    // Tested before the duplicates, and such a fingerprint never enters vues: two copies of a
    // sound already sent both count as already sent, neither as a duplicate.
    if (deja_envoye(l.app, *empreinte_)) {
      e.sort = Sort::dejaenvoye;
      ++l.plan.deja_envoyes;
    } else if (auto vue = l.vues.find(*empreinte_); vue != l.vues.end()) {
      e.sort = Sort::doublon;
      ++l.plan.doublons;
      l.plan.exclusions.push_back(fmt::format("{} : même contenu que {}", nom, vue->second));
    } else {
      // Only the first file met gets here, so later copies are compared with it and name it in
      // their exclusion line.
      l.vues.emplace(std::move(*empreinte_), nom);
    }
  }
  return e;
}

void lire_projet(Lecture& l, const DossierProjet& d, const std::vector<commun::Entree>& projets) {
  std::vector<FichierListe> sons;
  std::vector<Session> sessions;
  lister_fichiers(d.chemin, d.chemin, 0, sons, sessions);
  Lot lot;
  for (const auto& f : sons) {
    if (auto e = entree_son(l, f)) lot.fichiers.push_back(std::move(*e));
  }
  for (const auto& s : sessions) {
    // A session carries no sub-folder and the time 0, and is never fingerprinted.
    lot.fichiers.push_back({texte_de(s.chemin), nom_fichier(s.chemin), std::nullopt, s.taille, 0, Sort::session});
    ++l.plan.sessions;
  }
  // A folder whose sounds were all left out and that holds no session makes no batch, and does not
  // count among those without a project.
  if (lot.fichiers.empty()) return;
  lot.titre = nom_fichier(d.chemin);
  // Names on disk often carry their accents as combining marks, the site's
  // titles precomposed: the same title once composed.
  const auto projet = commun::trouver_par_nom(commun::nom_simplifie(lot.titre), projets);
  if (!projet) ++l.plan.sans_projet;
  // Files without a sub-folder compare as an empty one and come first. The order is that of bytes:
  // A/Y.wav goes before A/y.wav.
  std::ranges::stable_sort(lot.fichiers, [](const FichierDuLot& a, const FichierDuLot& b) {
    const std::string_view sa = a.sous_dossier ? *a.sous_dossier : std::string_view();
    const std::string_view sb = b.sous_dossier ? *b.sous_dossier : std::string_view();
    if (sa != sb) return sa < sb;
    return a.nom < b.nom;
  });
  // Duplicates, sounds already sent and sessions stay listed in the batch but add nothing to the
  // totals to send.
  for (const auto& f : lot.fichiers) {
    if (f.sort != Sort::neuf) continue;
    ++l.plan.total_fichiers;
    l.plan.total_octets += f.taille;
  }
  lot.id = nouvel_id();
  lot.dossier = texte_de(d.chemin);
  lot.artiste = d.artiste;
  if (projet) {
    lot.projet = projet->first;
    lot.projet_titre = projet->second;
  }
  lot.a_creer = !projet;
  // A batch with a known project starts kept. One that would create a project waits for the user
  // to keep it.
  lot.retenu = projet.has_value();
  l.plan.lots.push_back(std::move(lot));
}

}  // namespace

std::string_view nom_du_sort(Sort sort) {
  switch (sort) {
    case Sort::neuf:
      return "neuf";
    case Sort::dejaenvoye:
      return "dejaenvoye";
    case Sort::doublon:
      return "doublon";
    case Sort::session:
      return "session";
  }
  // Reached only by a value outside the enumeration. Without a default case, the compiler can warn
  // when a new Sort is not handled above.
  return "neuf";
}

Plan lire_dossier(Appli& app, const fs::path& dossier, const std::vector<commun::Entree>& projets) {
  Lecture l{app, {}, {}};
  l.plan.racine = texte_de(dossier);
  // All the batches share one Lecture, so a duplicate is found across projects, and the scan's
  // order decides which copy is new.
  for (const auto& d : scanner(dossier)) lire_projet(l, d, projets);
  // Sorted only once everything is read, so the order of titles has no say in which copy is the
  // duplicate.
  std::ranges::stable_sort(l.plan.lots, [](const Lot& a, const Lot& b) { return a.titre < b.titre; });
  // A member of a local is not moved implicitly on return; without std::move the whole plan would
  // be copied.
  return std::move(l.plan);
}

// Keys come out in the order they are set here, and the test compares the text byte for byte:
// moving a line changes the output.
Json plan_json(const Plan& plan) {
  Json lots = Json::array();
  for (const auto& lot : plan.lots) {
    Json fichiers = Json::array();
    for (const auto& f : lot.fichiers) {
      Json o = commun::objet_ordonne(6);
      o["chemin"] = f.chemin;
      o["nom"] = f.nom;
      o["sous_dossier"] = ou_nul(f.sous_dossier);
      o["taille"] = f.taille;
      o["modifie"] = f.modifie;
      o["sort"] = nom_du_sort(f.sort);
      fichiers.push_back(std::move(o));
    }
    Json o = commun::objet_ordonne(9);
    o["id"] = lot.id;
    o["dossier"] = lot.dossier;
    o["artiste"] = ou_nul(lot.artiste);
    o["titre"] = lot.titre;
    o["projet"] = ou_nul(lot.projet);
    o["projet_titre"] = ou_nul(lot.projet_titre);
    o["a_creer"] = lot.a_creer;
    o["retenu"] = lot.retenu;
    o["fichiers"] = std::move(fichiers);
    lots.push_back(std::move(o));
  }
  Json o = commun::objet_ordonne(9);
  o["racine"] = plan.racine;
  o["lots"] = std::move(lots);
  o["exclusions"] = plan.exclusions;
  o["total_fichiers"] = plan.total_fichiers;
  o["total_octets"] = plan.total_octets;
  o["deja_envoyes"] = plan.deja_envoyes;
  o["doublons"] = plan.doublons;
  o["sessions"] = plan.sessions;
  o["sans_projet"] = plan.sans_projet;
  return o;
}

void emettre_plan(Appli& app, const Plan& plan) {
  if (!app.a_un_bureau()) return;
  // With the default handler, dump throws on a string that is not UTF-8; here the bad bytes are
  // replaced instead.
  app.bureau().emettre(std::string(EVENEMENT_PLAN),
                       plan_json(plan).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool ajuster(Plan& plan, const Ajustement& a) {
  auto lot = std::ranges::find(plan.lots, a.lot, &Lot::id);
  if (lot == plan.lots.end()) return false;
  // Applied before the project, so the last rule below can still overrule it: kept, with an empty
  // project and no creation, ends up not kept.
  if (a.retenu) lot->retenu = *a.retenu;
  // Without a project in the request, its title and creation flag are ignored.
  if (!a.projet) return true;
  // An empty project detaches the batch, whereas an absent one leaves it as it is.
  if (a.projet->empty()) {
    lot->projet.reset();
    lot->a_creer = a.creer;
  } else {
    lot->projet = *a.projet;
    lot->a_creer = false;
  }
  // Replaced even when the request has no title. The validation uses a known project only when
  // both its id and its title are there.
  lot->projet_titre = a.projet_titre;
  // A batch going nowhere cannot stay kept.
  if (!lot->projet && !lot->a_creer) lot->retenu = false;
  return true;
}

// The plan is changed and copied inside avec, then sent once avec has returned. An unknown batch
// still sends the plan again, unchanged; with no plan, nothing is sent.
void ajuster_plan(Appli& app, const Ajustement& a) {
  auto copie = app.etat<Importation>().avec([&](Importation& i) -> std::optional<Plan> {
    if (!i.plan) return std::nullopt;
    ajuster(*i.plan, a);
    return i.plan;
  });
  if (copie) emettre_plan(app, *copie);
}

}  // namespace vrix::importation
