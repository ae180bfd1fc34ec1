// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/signalement.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"

namespace vrix::miroir {

namespace {

using json = nlohmann::json;

constexpr std::string_view PROCEDURE = "signaler_non_montes";
// Goes through `fmt::runtime`, so the build does not check it: it must keep a single placeholder,
// as a second one would throw when the line is logged.
constexpr std::string_view LIGNE_ENVOYEE = "non montés : liste envoyée au site pour {} projet(s)";

// Nothing for an absent path, a file that does not open or a read error. An empty file gives an
// empty text.
std::optional<std::string> lire_texte(const std::optional<fs::path>& chemin) {
  if (!chemin) return std::nullopt;
  std::ifstream f(*chemin, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream o;
  o << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return std::move(o).str();
}

struct Groupe {
  fs::path dossier;
  std::vector<NonMonte> fichiers;
};

// Size and modification time must both match the recorded fact; a file changed since it was sent
// counts as not sent.
bool deja_la(const IndexDesFaits& index, const std::string& cle, const FichierLocal& f) {
  const auto it = index.find(cle);
  return it != index.end() && it->second.first == f.taille && it->second.second == f.modifie;
}

}  // namespace

// One JSON object per line, each a failed try. A later line for the same path replaces the reason
// and adds one to the count, so three valid lines give 3 tries and the third reason. Lines without
// both texts are skipped and not counted.
std::map<std::string, EchecConnu> lire_echecs(Appli& app) {
  std::map<std::string, EchecConnu> echecs;
  const auto texte = lire_texte(chemin_donnees(app, NOM_ECHECS));
  if (!texte) return echecs;
  std::string_view reste = *texte;
  while (!reste.empty()) {
    const auto fin = reste.find('\n');
    std::string_view ligne = reste.substr(0, fin);
    reste = fin == std::string_view::npos ? std::string_view() : reste.substr(fin + 1);
    if (ligne.ends_with('\r')) ligne.remove_suffix(1);
    // With `false` a bad line gives a discarded value, which is no object, in place of an
    // exception.
    const json j = json::parse(ligne, nullptr, false);
    if (!j.is_object()) continue;
    const auto chemin = j.find("chemin");
    const auto raison = j.find("raison");
    if (chemin == j.end() || raison == j.end() || !chemin->is_string() || !raison->is_string()) continue;
    auto& e = echecs[chemin->get<std::string>()];
    e.texte = raison->get<std::string>();
    ++e.essais;
  }
  return echecs;
}

std::map<std::string, std::string> lire_non_montes_signales(Appli& app) {
  std::map<std::string, std::string> table;
  const auto texte = lire_texte(chemin_donnees(app, NOM_NON_MONTES));
  if (!texte) return table;
  const json j = json::parse(*texte, nullptr, false);
  if (!j.is_object()) return table;
  for (const auto& [projet, liste] : j.items())
    if (liste.is_string()) table.emplace(projet, liste.get<std::string>());
  return table;
}

// `fichiers` is read only before the first `co_await`, but the coroutine does not start until it
// is awaited: the caller's array must still be alive then.
asio::awaitable<void> signaler_echecs(Appli& app, fs::path racine, std::span<const FichierLocal> fichiers,
                                      std::optional<std::vector<std::string>> projets) {
  const auto reg = registre::lire(app);
  const auto faits = index_partage(app);
  const auto echecs = lire_echecs(app);

  // Each linked project under the root gets a group even without files, so that an empty list can
  // replace the last one sent once everything is up.
  std::map<std::string, Groupe> groupes;
  for (const auto& [dossier, id] : reg->projets)
    if (est_sous(fs::path(dossier), racine)) groupes.try_emplace(id, Groupe{fs::path(dossier), {}});
  for (const auto& f : fichiers) {
    const std::string cle = registre::cle_du_texte(f.chemin);
    if (deja_la(*faits, cle, f)) continue;
    // The registry is a second proof that a file was sent, under the same rule of equal size and
    // time.
    if (const auto fiche = reg->fichiers.find(cle);
        fiche != reg->fichiers.end() && fiche->second.taille == f.taille && fiche->second.modifie == f.modifie)
      continue;
    const auto projet = projet_contenant(reg->projets, f.chemin);
    if (!projet) continue;
    auto& g = groupes.try_emplace(projet->second, Groupe{projet->first, {}}).first->second;
    g.fichiers.push_back({f.chemin, f.taille, f.sans_donnees});
  }

  auto signales = lire_non_montes_signales(app);
  const auto acces = co_await miroir::acces(app);
  // Leaves before the table is rewritten, so without a session the file on disk stays as it was.
  if (!acces) co_return;
  const auto reessais = reglages::reessais_demandes(app);

  std::uint64_t envoyes = 0;
  for (const auto& [id, groupe] : groupes) {
    // A project left out keeps its entry in `signales`, which is written back below.
    if (projets && std::ranges::find(*projets, id) == projets->end()) continue;
    const RapportProjet rapport{.fichiers = groupe.fichiers,
                                .echecs = echecs,
                                .import_auto = reglages::import_auto(app, id),
                                .racine = groupe.dossier};
    auto items = classer_echec(rapport);
    // The order must not depend on the scan, since the lists are compared as text: the same files
    // in another order would look like a change. Items without a text path come first.
    std::ranges::stable_sort(items, [](const json& a, const json& b) {
      const auto* ta = a.contains("chemin") ? a["chemin"].get_ptr<const std::string*>() : nullptr;
      const auto* tb = b.contains("chemin") ? b["chemin"].get_ptr<const std::string*>() : nullptr;
      if (!ta || !tb) return !ta && tb;
      return *ta < *tb;
    });
    json liste = json::array();
    for (auto& i : items) liste.push_back(std::move(i));
    // Taken before `liste` is moved into the request body.
    std::string texte = liste.dump();
    const auto connu = signales.find(id);
    // A project named in `reessais` is sent again even with an unchanged list, at each pass for as
    // long as it is named there.
    if (connu != signales.end() && connu->second == texte && std::ranges::find(reessais, id) == reessais.end())
      continue;
    json corps = {{"p_project", id}, {"p_fichiers", std::move(liste)}};
    std::string nom(PROCEDURE);
    // A refused call keeps the former text, so a changed list still differs at the next pass and
    // is tried again.
    if (const auto r = co_await rpc(app, *acces, std::move(nom), std::move(corps)); !r) continue;
    signales.insert_or_assign(id, std::move(texte));
    ++envoyes;
  }

  // Through the atomic replacement: a crash mid-write never leaves half a table.
  if (const auto chemin = chemin_donnees(app, NOM_NON_MONTES)) {
    // Written even when nothing was sent, which replaces a damaged table. Starting from an object
    // makes an empty table `{}` and not `null`.
    json table = json::object();
    for (const auto& [id, texte] : signales) table[id] = texte;
    (void)fichiers::ecrire_atomique(*chemin, table.dump());
  }
  if (envoyes > 0) journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ENVOYEE), envoyes));
}

}  // namespace vrix::miroir
