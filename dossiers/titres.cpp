// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dossiers/titres.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/noms_fichiers.hpp"
#include "service/registre.hpp"

namespace vrix::titres {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// An absent key, a null and a value of another type all give the empty string, so callers need no
// separate test for a row without a title or activity.
std::string texte_de(const json& ligne, std::string_view cle) {
  const auto it = ligne.find(cle);
  return it != ligne.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One instance gathers the results of the whole run. `echec` is set for one case alone, an
// activity whose titles could not be read, and it is what keeps the marker from being written.
struct Bilan {
  std::vector<std::string> conflits;
  std::vector<std::string> ignores;
  std::uint64_t renommes = 0;
  bool echec = false;
};

// The comparison keys of every live title of the activity.
asio::awaitable<Resultat<std::set<std::string>>> titres_de(Appli& app, const miroir::Acces& acces, std::string org) {
  rest::Parametres p{{"select", "title"}, {"org_id", "eq." + org}, {"deleted_at", "is.null"}};
  std::string table = "projects";
  auto lignes = co_await miroir::lire_pages(app, acces, table, std::move(p));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  std::set<std::string> cles;
  for (const auto& l : *lignes) {
    // The keys pass through the same function as the new title in `reparer`, so its `contains`
    // compares like with like.
    if (l.is_object()) cles.insert(commun::nom_comparable(texte_de(l, "title")));
  }
  co_return cles;
}

// Handles one project: reads its row, loads its activity's titles if they are not there yet, then
// renames it when its title still matches the folder and the new one is free. The two references
// belong to the caller's frame, which must wait for this coroutine.
asio::awaitable<void> reparer(Appli& app, const miroir::Acces& acces, std::string nom, std::string projet,
                              std::map<std::string, std::set<std::string>>& activites, Bilan& bilan) {
  rest::Parametres p{{"select", "id,title,org_id"}, {"id", "eq." + projet}};
  std::string table = "projects";
  auto lignes = co_await miroir::lire_table(app, acces, table, std::move(p));
  // A project that cannot be read is listed but does not set `echec`, so the marker may still be
  // written.
  if (!lignes) {
    bilan.ignores.push_back(nom);
    co_return;
  }
  if (lignes->empty() || !lignes->front().is_object()) co_return;
  const std::string titre = texte_de(lignes->front(), "title");
  const std::string org = texte_de(lignes->front(), "org_id");
  auto activite = activites.find(org);
  // Titles are read once per activity and kept for the run. A failed read stores nothing, so the
  // next project of that activity tries again.
  if (activite == activites.end()) {
    auto cles = co_await titres_de(app, acces, org);
    if (!cles) {
      bilan.ignores.push_back(fmt::format("{} : titres de l'activité illisibles ({})", nom, cles.error()));
      bilan.echec = true;
      co_return;
    }
    activite = activites.emplace(org, std::move(*cles)).first;
  }
  // A title that differs from the trimmed folder name was set some other way and stays as it is.
  if (texte::rogner(nom) != titre) co_return;
  const std::string nouveau = importation::titre_sans_backup(nom);
  std::string cle = commun::nom_comparable(nouveau);
  if (activite->second.contains(cle)) {
    bilan.conflits.push_back(
        fmt::format("« {} » : le titre sans « Project » existe déjà dans l'activité, gardé tel quel", titre));
    co_return;
  }
  std::string procedure = "renommer_projet";
  json corps{{"p_project", projet}, {"p_titre", nouveau}};
  auto renomme = co_await miroir::rpc(app, acces, procedure, std::move(corps));
  if (!renomme) {
    bilan.ignores.push_back(fmt::format("{} : {}", nom, renomme.error()));
    co_return;
  }
  ++bilan.renommes;
  // The new title counts as taken from here on. If two folders of one activity reduce to the same
  // title, the first is renamed and the second lands in `conflits`.
  activite->second.insert(std::move(cle));
}

}  // namespace

asio::awaitable<void> retirer_project(Appli& app) {
  const auto marque = fichiers::chemin(app, NOM_MARQUE);
  if (!marque) co_return;
  // A plain pointer into this frame, which outlives both blocking calls that use it.
  const fs::path* m = &*marque;
  const bool presente = co_await app.bloquant([m] {
    struct stat s {};
    // Any failure of stat reads as no marker, so the repair runs again.
    return ::stat(m->c_str(), &s) == 0;
  });
  if (presente) co_return;
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return;

  const auto reg = co_await registre::lire_attendu(app);
  Bilan bilan;
  std::map<std::string, std::set<std::string>> activites;
  for (const auto& [dossier, projet] : reg->projets) {
    std::string nom = commun::nom_final(fs::path(dossier)).value_or("");
    // Only a name that loses a tail is a candidate.
    if (importation::titre_sans_backup(nom) == commun::nom_simplifie(texte::rogner(nom))) continue;
    // Awaited one by one, so `activites` and `bilan` need no lock and each project sees the
    // renames before it.
    co_await reparer(app, *acces, nom, projet, activites, bilan);
  }

  if (!bilan.echec) {
    json j = json::object();
    j["conflits"] = bilan.conflits;
    j["ignores"] = bilan.ignores;
    j["renommes"] = bilan.renommes;
    // Folder names may hold bytes that are not UTF-8; with the default handler, dump would throw
    // on them.
    const std::string texte = j.dump(-1, ' ', false, json::error_handler_t::replace);
    (void)co_await app.bloquant([m, &texte] { return fichiers::ecrire_atomique(*m, texte); });
  }
  journal::ecrire(app, fmt::format("titres : {} projet(s) renommé(s) sans « Project » ; {} conflit(s), {} ignoré(s)",
                                   bilan.renommes, bilan.conflits.size(), bilan.ignores.size()));
}

}  // namespace vrix::titres
