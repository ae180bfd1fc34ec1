/*
 * Joins two sources into the user's list of activities: the membership rows of the site and a
 * local JSON file that ties an organisation id to a folder. The listing obtains an access, reads
 * the rows with the retrying read, loads the file through app.bloquant, then converts the rows one
 * by one and sorts them. The file is parsed again for each lookup, and a defect in it gives an
 * empty map, so the listing still succeeds, with no folders.
 */
#include "service/activites.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "base/texte.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"

namespace vrix::activite {

std::string_view genre_lisible(std::string_view genre) {
  static constexpr std::pair<std::string_view, std::string_view> LIBELLES[] = {
      {"solo", "artiste"}, {"group", "groupe"},    {"venue", "lieu"},
      {"label", "label"},  {"studio", "studio"},   {"company", "société"},
      {"association", "association"},
  };
  for (const auto& [g, libelle] : LIBELLES) {
    if (g == genre) return libelle;
  }
  return "activité";
}

std::optional<Membre> lire_membre(const nlohmann::json& ligne, std::set<std::string>& pris,
                                  const std::map<std::string, std::string>& dossiers) {
  if (!ligne.is_object()) return std::nullopt;
  const auto org = ligne.find("organizations");
  // A membership whose organisation the site no longer has arrives with none embedded, and is
  // dropped here.
  if (org == ligne.end() || !org->is_object()) return std::nullopt;
  const auto id = org->find("id");
  if (id == org->end() || !id->is_string()) return std::nullopt;
  if (!pris.insert(id->get<std::string>()).second) return std::nullopt;
  const auto texte_de = [](const nlohmann::json& o, const char* cle) -> std::optional<std::string> {
    auto it = o.find(cle);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Past this point the row is kept: an absent or non-text field takes its default. An empty name
  // is a text, so it stays empty instead of becoming "Activité".
  Membre m;
  m.org = id->get<std::string>();
  m.nom = texte_de(*org, "name").value_or("Activité");
  m.genre = texte_de(*org, "kind").value_or("");
  m.genre_lisible = std::string(genre_lisible(m.genre));
  m.role = texte_de(ligne, "role").value_or("");
  if (auto d = dossiers.find(m.org); d != dossiers.end()) m.dossier = d->second;
  return m;
}

nlohmann::ordered_json en_json(const Membre& m) {
  nlohmann::ordered_json o;
  // ordered_json writes the keys in the order they are set here, where plain json would sort them.
  o["org"] = m.org;
  o["nom"] = m.nom;
  o["genre"] = m.genre;
  o["genre_lisible"] = m.genre_lisible;
  o["role"] = m.role;
  o["dossier"] = m.dossier ? nlohmann::ordered_json(*m.dossier) : nlohmann::ordered_json(nullptr);
  return o;
}

asio::awaitable<Resultat<std::vector<Membre>>> lister(Appli& app) {
  auto acces = co_await dossier::acces(app, "Tes activités s'afficheront");
  if (!acces) co_return Erreur(std::move(acces.error()));
  // A single request without paging, so at most 200 memberships are read.
  rest::Parametres parametres = {{"select", "org_id,role,status,organizations(id,name,kind)"},
                                 {"status", "eq.active"},
                                 {"limit", "200"}};
  if (acces->utilisateur) parametres.emplace_back("user_id", "eq." + *acces->utilisateur);
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "organization_members", std::move(parametres));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  // A small file read whole; the runtime does not wait on the disk for long.
  const auto dossiers = co_await app.bloquant([&app] { return lire_activites(app); });
  std::set<std::string> pris;
  std::vector<Membre> membres;
  for (const auto& ligne : *lignes) {
    if (auto m = lire_membre(ligne, pris, dossiers)) membres.push_back(std::move(*m));
  }
  std::vector<std::pair<std::string, Membre>> tries;
  // The lower-cased key is built before the member is moved, as both arguments are evaluated
  // before the pair is constructed.
  for (auto& m : membres) tries.emplace_back(texte::minuscules(m.nom), std::move(m));
  // Stable, so "Alpha" and "alpha", which share a key, keep the order of the rows. Keys compare
  // byte by byte, which puts "Écho" after "beta".
  std::ranges::stable_sort(tries, {}, &std::pair<std::string, Membre>::first);
  membres.clear();
  for (auto& [cle, m] : tries) membres.push_back(std::move(m));
  co_return membres;
}

std::map<std::string, std::string> lire_activites(Appli& app) {
  const auto chemin = fichiers::chemin(app, FICHIER_ACTIVITES);
  if (!chemin) return {};
  const auto contenu = fichiers::lire_tout(*chemin);
  if (!contenu) return {};
  // With exceptions off, a text that does not parse gives a discarded value, which is no object
  // and so falls into the next test.
  const auto valeur = nlohmann::json::parse(*contenu, nullptr, false);
  if (!valeur.is_object()) return {};
  std::map<std::string, std::string> activites;
  for (const auto& [org, dossier] : valeur.items()) {
    // One wrong value voids the whole map: {"o1": "/m/A", "o2": 3} loses o1 too.
    if (!dossier.is_string()) return {};
    activites[org] = dossier.get<std::string>();
  }
  return activites;
}

std::optional<std::string> dossier_de(Appli& app, std::string_view org) {
  auto activites = lire_activites(app);
  const auto it = activites.find(std::string(org));
  if (it == activites.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace vrix::activite
