// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Where one deposit goes: a new project (or the linked project folder already
// here), the idea box, or the gallery.
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>
#include <utility>

#include "activites/studio.hpp"
#include "base/texte.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/rangement.hpp"
#include "envois/depot_version.hpp"
#include "envois/empreinte.hpp"
#include "import/depose.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "plateforme/renommer.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"
#include "service/registre.hpp"

namespace vrix::depose {

namespace {

using nlohmann::json;

// Paths in messages, journal lines and records are all spelled as the registry spells its keys.
std::string texte_de(const fs::path& chemin) { return registre::cle_du_chemin(chemin); }

// The link itself is looked at, not its target, so a dangling link still occupies the name. A
// status that cannot be read counts as absent.
bool existe(const fs::path& chemin) {
  std::error_code ec;
  const auto t = fs::symlink_status(chemin, ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

// Only a file loses its extension; a folder's name may contain dots that belong to it. If removing
// the variants leaves nothing but blanks, the title from before that step is used.
std::string titre_de(const PoseLue& pose) {
  std::string titre = importation::titre_sans_backup(pose.nom);
  if (!pose.dossier) {
    if (auto tige = commun::tige(fs::path(titre))) titre = std::move(*tige);
  }
  std::string propre = commun::titre_sans_variantes(titre);
  if (texte::rogner(propre).empty()) return titre;
  return propre;
}

// Library root / activity / local place / title, each a local name.
fs::path dossier_du_projet(const fs::path& racine, const Activite& activite, const std::vector<std::string>& chaine,
                           const std::string& titre) {
  // dossiers_du_site drops the section name from the chain, so EN_COURS is put in front again
  // before the local place is worked out.
  std::vector<std::string> noms{std::string(EN_COURS)};
  noms.insert(noms.end(), chaine.begin(), chaine.end());
  fs::path dossier = racine / descente::nom_local(activite.nom);
  for (const auto& section : commun::place_de_projet(noms, activite.studio)) dossier /= descente::nom_local(section);
  return dossier / descente::nom_local(titre);
}

// A folder deposit is the project folder; a file goes inside it.
fs::path destination_de(const fs::path& dossier, const PoseLue& pose) {
  // Both kinds of deposit thus share one project folder: a folder takes its path, a file lands in
  // it under its local name.
  return pose.dossier ? dossier : dossier / descente::nom_local(pose.nom);
}

// The name of the folder holding a registry file that has a set of the
// deposit's content, still on the disk. Blocking.
std::optional<std::string> set_deja_connu(Appli& app, const registre::Registre& registre, const fs::path& depot,
                                          const PoseLue& pose, const Enfants& enfants) {
  for (const auto& [chemin, taille] : sets_du_depot(depot, pose, enfants)) {
    const auto empreinte = importation::empreinte(app, chemin, taille);
    // A set whose fingerprint cannot be had is skipped and does not block the deposit.
    if (!empreinte) continue;
    for (const auto& [cle, fiche] : registre.fichiers) {
      // Size and fingerprint must both agree; the size is compared first because it is the cheaper
      // test.
      if (fiche.taille != taille || fiche.empreinte != *empreinte) continue;
      // An entry whose file has since gone does not count, so its content can be deposited again.
      if (!texte::minuscules(cle).ends_with(".als") || !existe(fs::path(cle))) continue;
      return texte::remplacer_invalides(fs::path(cle).parent_path().filename().native());
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives the chain of site folders for a place, without the EN_COURS or SORTIS section. That
// section is looked for first in an ordinary activity and second in a studio, where the first name
// is always kept. So {EN_COURS, "A"} gives {"A"}, and for a studio {"X", SORTIS, "B"} gives {"X",
// "B"}. A section name found deeper is kept as an ordinary folder.
std::vector<std::string> dossiers_du_site(const std::vector<std::string>& place, bool studio) {
  const auto rubrique = [](const std::string& s) { return s == EN_COURS || s == SORTIS; };
  // The code below reads the first name, so an empty place must leave here.
  if (place.empty()) return {};
  if (!studio) {
    const auto debut = place.begin() + (rubrique(place.front()) ? 1 : 0);
    return {debut, place.end()};
  }
  std::vector<std::string> chaine{place.front()};
  const auto debut = place.begin() + 1 + (place.size() > 1 && rubrique(place[1]) ? 1 : 0);
  chaine.insert(chaine.end(), debut, place.end());
  return chaine;
}

// Collects the ".als" files of a deposit and of everything below it, with their sizes. A folder
// whose name ends in ".als" is not taken itself, but its children are still visited.
std::vector<std::pair<fs::path, std::uint64_t>> sets_du_depot(const fs::path& depot, const PoseLue& pose,
                                                              const Enfants& enfants) {
  std::vector<std::pair<fs::path, std::uint64_t>> sets;
  std::set<std::string> vus;
  // Depth first, in the order of the index; a deposit listed under itself is met once.
  std::vector<const PoseLue*> pile{&pose};
  while (!pile.empty()) {
    const PoseLue* p = pile.back();
    pile.pop_back();
    if (!vus.insert(p->id).second) continue;
    if (!p->dossier && texte::minuscules(p->nom).ends_with(".als")) {
      struct stat s {};
      const fs::path contenu = contenu_de(depot, *p);
      // Content that cannot be examined is left out without an error.
      if (::stat(contenu.c_str(), &s) == 0) sets.emplace_back(contenu, static_cast<std::uint64_t>(s.st_size));
    }
    if (const auto it = enfants.find(p->id); it != enfants.end()) {
      // Pushed in reverse because the last one pushed is taken first: children a, b go in as b, a
      // and come out as a, b.
      for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) pile.push_back(&*e);
    }
  }
  return sets;
}

// Ends in one of three ways: a recorded project only has its content moved, a linked folder
// already here receives the deposit, and otherwise a project is created on the site before the
// move. The order of checks matters, as refusals for an occupied folder or known content come
// before any creation. `enfants` and `remis` are references, so the caller must keep them alive
// until the coroutine ends; the other deposit arguments are held by value.
asio::awaitable<Resultat<void>> placer_projet(Appli& app, PoseLue pose, std::vector<std::string> place,
                                              Activite activite, fs::path depot, const Enfants& enfants,
                                              MapRemis& remis) {
  fs::path dossier;
  std::string projet;
  const auto racine = bibliotheque::racine();
  // A record without a project does not count as an earlier pass here and takes the full route
  // below.
  const auto deja = remis.find(pose.id);
  if (deja != remis.end() && deja->second.projet) {
    // The project was made by an earlier pass; only its content is left to move.
    if (!racine) co_return Erreur(std::string(PAS_DE_DOSSIER_PERSONNEL));
    projet = *deja->second.projet;
    dossier = deja->second.chemin;
    // The record lies in the shared container: a folder it names outside the
    // library is made again from the deposit, never followed.
    if (!commun::est_dans(dossier, *racine)) {
      // Only the folder is worked out again; the project identifier of the record is kept, so no
      // second project is created.
      dossier = dossier_du_projet(*racine, activite, dossiers_du_site(place, activite.studio), titre_de(pose));
    }
  } else {
    const std::string titre = titre_de(pose);
    if (!racine) co_return Erreur(std::string(PAS_DE_DOSSIER_PERSONNEL));
    const auto chaine = dossiers_du_site(place, activite.studio);
    dossier = dossier_du_projet(*racine, activite, chaine, titre);

    // The lambdas capture locals by reference, which holds because the coroutine waits for each
    // result before going on.
    const bool vide = co_await app.bloquant([&dossier] { return commun::dossier_vide(dossier); });
    if (!vide) {
      const auto liens = co_await app.bloquant([&app] { return bibliotheque::lire_liens(app); });
      const bool lie = std::ranges::any_of(
          liens, [&dossier](const auto& l) { return commun::meme_chemin(fs::path(l.second), dossier); });
      // A folder with content that is linked to no project is refused, so unrelated files are not
      // mixed with the deposit.
      if (!lie) co_return Erreur(fmt::format(EXISTE_SUR_CE_MAC, texte_de(dossier)));
      // Taken once, so the whole merge works with a single timestamp.
      const std::string horodatage = descente::horodatage(app);
      auto poses = co_await app.bloquant([&] {
        return poser_dans_projet(app, depot, pose, destination_de(dossier, pose), enfants, remis, horodatage);
      });
      if (!poses) co_return Erreur(std::move(poses.error()));
      journal::ecrire(app, fmt::format(LIGNE_FUSION, texte_de(dossier), *poses));
      // The merge stops here: the folder already has its project, so nothing is created, linked or
      // recorded by the steps below.
      co_return Resultat<void>{};
    }

    // Content already known under another folder is refused before the site is contacted.
    const auto registre = co_await registre::lire_attendu(app);
    const auto connu =
        co_await app.bloquant([&] { return set_deja_connu(app, *registre, depot, pose, enfants); });
    if (connu) co_return Erreur(fmt::format(DEJA_UN_PROJET, *connu));

    auto acces = co_await miroir::acces(app);
    if (!acces) co_return Erreur(std::move(acces.error()));
    // Settled before the project is created, so a failure here leaves no project behind.
    auto range = co_await dossier_activite(app, *acces, activite.org, chaine, activite.studio);
    if (!range) co_return Erreur(std::move(range.error()));
    auto cree = co_await studio::creer_projet(app, *acces, titre, activite.org);
    if (!cree) co_return Erreur(std::move(cree.error()));
    projet = std::move(*cree);
    journal::ecrire(app, fmt::format(LIGNE_PROJET_CREE, titre, projet));
    // Without a folder identifier there is nowhere to move the project, and it stays where it was
    // created.
    if (*range) {
      std::string procedure = "move_project";
      json corps = {{"p_project", projet}, {"p_folder", **range}};
      auto deplace = co_await miroir::rpc(app, *acces, std::move(procedure), std::move(corps));
      if (!deplace) co_return Erreur(std::move(deplace.error()));
    }
    // Written before the move: a failed move resumes here without a second project.
    remis[pose.id] = Remis{texte_de(dossier), projet, commun::maintenant(app)};
    co_await app.bloquant([&] { ecrire_remis(app, depot, remis); });
  }

  // New and resumed deposits meet here, both with `projet` and `dossier` set.
  auto pose_faite =
      co_await app.bloquant([&] { return poser(app, depot, pose, destination_de(dossier, pose), enfants, remis); });
  if (!pose_faite) co_return Erreur(std::move(pose_faite.error()));
  // The links are made only once the content is in place, so a failed move does not tie the
  // project to an incomplete folder.
  registre::relier(app, dossier, projet);
  co_await app.bloquant([&] { bibliotheque::relier(app, projet, dossier); });
  std::string tache = "dépôt du Finder : sons";
  // Started without being awaited: the deposit is reported as done before the sounds are copied,
  // and a failure there does not change the answer.
  app.lancer(std::move(tache), copier_sons(app, dossier, projet));
  co_return Resultat<void>{};
}

// Sends a sound to the activity's idea box, which is a project on the site; unlike the other two
// routes, it gives the sound no place in the library.
asio::awaitable<Resultat<void>> placer_son(Appli& app, PoseLue pose, Activite activite, fs::path depot,
                                           MapRemis& remis) {
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(std::move(acces.error()));
  std::string procedure = "boite_a_idees";
  json corps = {{"p_org", activite.org}};
  auto boite = co_await miroir::rpc(app, *acces, std::move(procedure), std::move(corps));
  if (!boite) co_return Erreur(std::move(boite.error()));
  // `rpc` already answers an array's first element.
  if (!boite->is_string()) co_return Erreur(std::string(PAS_DE_BOITE));
  const std::string projet = boite->get<std::string>();

  const fs::path contenu = contenu_de(depot, pose);
  // The send comes before any change to the local copy, so an error here returns with the record
  // and the description untouched.
  auto envoi = co_await depot::envoyer_fichier(app, projet, contenu, pose.nom, std::nullopt);
  if (!envoi) co_return Erreur(std::move(envoi.error()));
  journal::ecrire(app, fmt::format(LIGNE_BOITE, pose.nom));

  // Under its own name, so the Trash shows what it was.
  const fs::path nomme = depot / descente::nom_local(pose.nom);
  auto jete = co_await app.bloquant([&]() -> Resultat<void> {
    if (plateforme::renommer_sans_remplacer(contenu, nomme)) return {};
    return rangement::mettre_a_la_corbeille(nomme);
  });
  if (!jete) co_return Erreur(std::move(jete.error()));

  // The path is empty because the sound has no folder in the library; only the project is noted.
  remis[pose.id] = Remis{std::string(), projet, commun::maintenant(app)};
  co_await app.bloquant([&] {
    std::error_code ec;
    // The error is ignored: the sound has already been sent, and a leftover description must not
    // turn that into a failure.
    fs::remove(description_de(depot, pose), ec);
  });
  co_return Resultat<void>{};
}

// Puts a visual in two places: the activity's gallery on the site, then the library folder.
// Sections become local names on disk but are passed to the site as they are.
asio::awaitable<Resultat<void>> placer_visuel(Appli& app, PoseLue pose, std::vector<std::string> sous_chemin,
                                              Activite activite, fs::path depot, MapRemis& remis) {
  const auto racine = bibliotheque::racine();
  if (!racine) co_return Erreur(std::string(PAS_DE_DOSSIER_PERSONNEL));
  fs::path destination = *racine / descente::nom_local(activite.nom) / VISUELS;
  for (const auto& section : sous_chemin) destination /= descente::nom_local(section);
  destination /= descente::nom_local(pose.nom);
  // Checked before the upload, so a visual whose name is taken here is not sent to the gallery.
  if (co_await app.bloquant([&destination] { return existe(destination); })) {
    co_return Erreur(fmt::format(EXISTE_SUR_CE_MAC, texte_de(destination)));
  }

  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(std::move(acces.error()));
  std::string table = "projects";
  // The filters keep the activity's projects marked `bac` that are not deleted; of the rows
  // returned, only the first is used.
  rest::Parametres parametres = {
      {"select", "id"}, {"org_id", "eq." + activite.org}, {"bac", "is.true"}, {"deleted_at", "is.null"}};
  auto lignes = co_await miroir::lire_table(app, *acces, std::move(table), std::move(parametres));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  // The order of the tests matters: each one makes the next access valid, from the first row to
  // its "id" as a text.
  if (lignes->empty() || !lignes->front().is_object() || !lignes->front().contains("id") ||
      !lignes->front()["id"].is_string()) {
    co_return Erreur(std::string(PAS_DE_GALERIE));
  }
  const std::string galerie = lignes->front()["id"].get<std::string>();

  auto dossier = co_await miroir::creer_dossier_fichiers(app, *acces, galerie, std::string(GALERIE), std::nullopt);
  if (!dossier) co_return Erreur(std::move(dossier.error()));
  // Each folder is made under the one before: {"A", "B"} gives GALERIE / A / B, and `dossier` ends
  // as the identifier of B. With no sections the visual goes directly into GALERIE.
  for (const auto& section : sous_chemin) {
    dossier = co_await miroir::creer_dossier_fichiers(app, *acces, galerie, section, *dossier);
    if (!dossier) co_return Erreur(std::move(dossier.error()));
  }

  // The upload reads the content from the deposit, so it has to come before `poser` takes it to
  // the library.
  auto envoi = co_await depot::envoyer_fichier(app, galerie, contenu_de(depot, pose), pose.nom, *dossier);
  if (!envoi) co_return Erreur(std::move(envoi.error()));
  journal::ecrire(app, fmt::format(LIGNE_VISUELS, pose.nom, texte_de(destination)));

  // The empty set of children says that a visual is placed alone.
  auto pose_faite = co_await app.bloquant([&] { return poser(app, depot, pose, destination, Enfants{}, remis); });
  if (!pose_faite) co_return Erreur(std::move(pose_faite.error()));
  co_return Resultat<void>{};
}

}  // namespace vrix::depose
