// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dossiers/rattrapage.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/texte.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/nettoyage.hpp"
#include "envois/empreinte.hpp"
#include "miroir/monter_projet.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"
#include "service/etat_montee.hpp"
#include "service/journal.hpp"

namespace vrix::bibliotheque {

namespace {

// The names of the folder's entries as `nom_simplifie` gives them; listed
// once per parent folder.
const std::set<std::string>& entrees_de(std::map<fs::path, std::set<std::string>>& vues, const fs::path& parent) {
  auto [it, neuf] = vues.try_emplace(parent);
  if (neuf) {
    std::error_code ec;
    fs::directory_iterator i(parent, ec);
    for (; !ec && i != fs::directory_iterator(); i.increment(ec)) {
      it->second.insert(commun::nom_simplifie(i->path().filename().string()));
    }
  }
  return it->second;
}

// Records that only letter case tells from another one, and whose name the
// disk does not hold as written.
std::set<std::string> variantes_de_casse(const std::vector<const std::string*>& cles) {
  std::vector<std::string> bas;
  bas.reserve(cles.size());
  for (const auto* c : cles) bas.push_back(texte::minuscules(*c));
  std::unordered_map<std::string_view, std::size_t> effectifs;
  effectifs.reserve(bas.size());
  for (const auto& b : bas) ++effectifs[b];
  std::set<std::string> variantes;
  std::map<fs::path, std::set<std::string>> vues;
  for (std::size_t i = 0; i < cles.size(); ++i) {
    if (effectifs[bas[i]] < 2) continue;
    const fs::path p(*cles[i]);
    const auto& entrees = entrees_de(vues, p.parent_path());
    if (!entrees.contains(commun::nom_simplifie(p.filename().string()))) variantes.insert(*cles[i]);
  }
  return variantes;
}

// The site's organisation of the project; none on any failure.
asio::awaitable<std::optional<std::string>> org_du_projet(Appli& app, std::string projet) {
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return std::nullopt;
  rest::Parametres parametres = {{"select", "org_id"}, {"id", "eq." + projet}, {"deleted_at", "is.null"}};
  auto lignes = co_await miroir::lire_table(app, *acces, "projects", std::move(parametres));
  if (!lignes || lignes->empty()) co_return std::nullopt;
  const auto& premiere = lignes->front();
  if (!premiere.is_object() || !premiere.contains("org_id") || !premiere["org_id"].is_string()) co_return std::nullopt;
  co_return premiere["org_id"].get<std::string>();
}

}  // namespace

Examen examiner(Appli& app, const registre::Registre& registre, const fs::path& dossier,
               const std::vector<FichierVu>& vus) {
  std::vector<const std::string*> cles;
  std::vector<const registre::Fiche*> fiches;
  for (const auto& [cle, fiche] : registre.fichiers) {
    if (!commun::commence_par_texte(cle, dossier)) continue;
    cles.push_back(&cle);
    fiches.push_back(&fiche);
  }
  const auto variantes = variantes_de_casse(cles);
  // A record the walk saw is judged from that look; any other is stat'ed.
  std::unordered_map<std::string_view, const FichierVu::Details*> vu;
  vu.reserve(vus.size());
  for (const auto& v : vus)
    if (v.details) vu.emplace(v.chemin.native(), &*v.details);
  Examen examen;
  for (std::size_t i = 0; i < cles.size(); ++i) {
    const std::string& cle = *cles[i];
    std::optional<FichierVu::Details> details;
    if (const auto it = vu.find(cle); it != vu.end()) {
      details = *it->second;
    } else if (struct stat st {}; ::stat(cle.c_str(), &st) == 0) {
      details = FichierVu::Details{static_cast<std::uint64_t>(st.st_size),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.st_mtim.tv_sec))};
    }
    if (!details || variantes.contains(cle)) {
      examen.sans_fichier.push_back(cle);
      continue;
    }
    const auto& fiche = *fiches[i];
    const auto [taille, modifie] = *details;
    if (taille != fiche.taille || modifie == fiche.modifie || fiche.empreinte.empty()) continue;
    if (importation::empreinte(app, fs::path(cle), taille) == fiche.empreinte) examen.redates.emplace(cle, modifie);
  }
  return examen;
}

Compte compter(Appli& app, const fs::path& dossier, const std::vector<FichierVu>& vus) {
  Compte compte;
  for (const auto& v : vus) {
    const fs::path& f = v.chemin;
    // The relative path's components are among the whole one's: only a
    // path that holds an excluded name is looked at again relative.
    if (commun::chemin_exclu(f)) {
      const auto relatif = f.lexically_relative(dossier);
      if (commun::chemin_exclu(relatif.empty() ? f : relatif)) continue;
    }
    const std::string nom = commun::nom_final(f).value_or(f.filename().string());
    if (nom.starts_with(".") || nom.ends_with(".tmp") || commun::nom_ignore(nom)) continue;
    if (app.nuage().sans_donnees(f)) continue;
    if (!v.details || v.details->taille == 0) continue;
    ++compte.fichiers;
    compte.octets += v.details->taille;
  }
  return compte;
}

asio::awaitable<void> rattraper(Appli& app, fs::path dossier, std::string projet) {
  co_await attendre_une_session(app);
  auto reg = co_await app.bloquant([&app] {
    registre::appliquer(app);
    return registre::lire(app);
  });
  // The walk looks at each file once; the records are judged from it.
  auto vus = co_await app.bloquant([&dossier] { return fichiers_vus(dossier); });
  const auto examen = co_await app.bloquant([&] { return examiner(app, *reg, dossier, vus); });
  // Let go of the snapshot first: the edit then needs no copy of the registry.
  reg.reset();
  co_await app.bloquant([&] {
    registre::modifier(app, [&examen](registre::Registre& r) {
      bool change = false;
      for (const auto& [cle, modifie] : examen.redates) {
        auto it = r.fichiers.find(cle);
        if (it == r.fichiers.end()) continue;
        it->second.modifie = modifie;
        change = true;
      }
      for (const auto& cle : examen.sans_fichier) change |= r.fichiers.erase(cle) > 0;
      return change;
    });
  });
  const std::string texte = registre::cle_du_chemin(dossier);
  journal::ecrire(
      app, fmt::format("bibliothèque : « {} » rattrapé ({} fichiers, {} inchangés redatés, {} fiches sans fichier oubliées)",
                       texte, vus.size(), examen.redates.size(), examen.sans_fichier.size()));
  lancer_suivi(app, projet, dossier);

  // A folder may hold a hundred thousand files: sorting them is no work for a runtime worker.
  auto [compte, ordre] = co_await app.bloquant([&] {
    auto c = compter(app, dossier, vus);
    std::vector<fs::path> fichiers;
    fichiers.reserve(vus.size());
    for (auto& v : vus) fichiers.push_back(std::move(v.chemin));
    return std::pair(c, sets_d_abord(dossier, std::move(fichiers)));
  });
  std::uint64_t montes = co_await ouvrir::monter_projet(app, projet, dossier, std::move(ordre.premiers));
  montes += co_await ouvrir::monter_projet(app, projet, dossier, std::move(ordre.reste));

  if (compte.fichiers >= 1 && compte.fichiers <= montes) {
    if (auto org = co_await org_du_projet(app, projet)) {
      auto ligne = etat_montee::nouvelle_ligne(texte, projet);
      ligne.org = std::move(*org);
      ligne.etat = "fini";
      ligne.fichiers = ligne.montes = compte.fichiers;
      ligne.octets = ligne.octets_montes = compte.octets;
      etat_montee::ajouter_lignes(app, {std::move(ligne)});
    }
  }
  co_await anciennes_copies(app, projet, dossier, true);
}

}  // namespace vrix::bibliotheque
