// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "miroir/rapport_montee.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "base/fichiers.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"

namespace vrix::etat_montee {

namespace {

using nlohmann::json;

// `sortie` changes only on success. A missing member, null or any other type returns false, and
// `lire_ligne` then rejects the line.
bool texte(const json& o, const char* cle, std::string& sortie) {
  auto it = o.find(cle);
  if (it == o.end() || !it->is_string()) return false;
  sortie = it->get<std::string>();
  return true;
}

// The JSON parser types a non-negative integer as unsigned, so 3 is taken while -1, 1.5 and "1"
// return false.
bool compteur(const json& o, const char* cle, std::uint64_t& sortie) {
  auto it = o.find(cle);
  if (it == o.end() || !it->is_number_unsigned()) return false;
  sortie = it->get<std::uint64_t>();
  return true;
}

// Missing or null: none; a text: that text; anything else does not read.
bool texte_optionnel(const json& o, const char* cle, std::optional<std::string>& sortie) {
  auto it = o.find(cle);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  sortie = it->get<std::string>();
  return true;
}

// A file that cannot be read counts as empty, and a line that does not parse is skipped without
// losing those after it.
std::vector<Ligne> lire_fichier(const fs::path& chemin) {
  std::vector<Ligne> lignes;
  const auto contenu = fichiers::lire_tout(chemin);
  if (!contenu) return lignes;
  std::string_view reste = *contenu;
  while (!reste.empty()) {
    const auto fin = reste.find('\n');
    // `fin` is npos on a last line without a line break; substr then takes the rest of the text,
    // and the loop stops below.
    if (auto l = lire_ligne(reste.substr(0, fin))) lignes.push_back(std::move(*l));
    if (fin == std::string_view::npos) break;
    reste.remove_prefix(fin + 1);
  }
  return lignes;
}

// A line whose texts are not UTF-8 cannot be written as JSON and is left out.
std::string en_fichier(const std::vector<Ligne>& lignes) {
  std::string sortie;
  for (const auto& l : lignes) {
    try {
      sortie += en_json(l).dump();
      sortie += '\n';
    } catch (const json::exception&) {
    }
  }
  return sortie;
}

// The service refused the batch itself (4xx other than 401): sending it again
// would be refused again.
bool refus_definitif(std::string_view erreur) {
  // This goes by the error's wording: "refusé (403" is final, while "refusé (401" and "refusé
  // (500" leave the batch for a later cycle.
  return erreur.find("refusé (4") != std::string_view::npos && erreur.find("refusé (401") == std::string_view::npos;
}

// Runs of one organisation, cut into batches of at most 200 lines.
std::vector<std::vector<Ligne>> en_lots(std::vector<Ligne> lignes) {
  std::vector<std::vector<Ligne>> lots;
  for (auto& l : lignes) {
    // Only the last batch is compared, so the lines must come in already grouped by organisation:
    // a, b, a would give three batches, while 450 lines of one organisation give 200, 200 and 50.
    if (lots.empty() || lots.back().size() == LIGNES_PAR_APPEL || lots.back().front().org != l.org) lots.emplace_back();
    lots.back().push_back(std::move(l));
  }
  return lots;
}

}  // namespace

std::optional<Ligne> lire_ligne(std::string_view texte_ligne) {
  // Exceptions are off: bad text gives a discarded value, which is not an object and so returns
  // none.
  const auto o = json::parse(texte_ligne, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  Ligne l;
  if (o.contains("org") && !texte(o, "org", l.org)) return std::nullopt;
  if (!texte_optionnel(o, "projet", l.projet) || !texte(o, "dossier", l.dossier) ||
      !compteur(o, "fichiers", l.fichiers) || !compteur(o, "octets", l.octets) || !compteur(o, "montes", l.montes) ||
      !compteur(o, "octets_montes", l.octets_montes) || !compteur(o, "echecs", l.echecs) ||
      !texte(o, "etat", l.etat) || !texte_optionnel(o, "motif", l.motif) || !compteur(o, "quand", l.quand)) {
    return std::nullopt;
  }
  return l;
}

std::vector<Ligne> lignes_changees(miroir::TableMontee& table, std::uint64_t quand) {
  std::vector<Ligne> lignes;
  if (!table.org) return lignes;
  // The set is emptied even for keys whose line has left the table; those are skipped and not
  // tried again.
  for (const auto& cle : std::exchange(table.changees, {})) {
    auto it = table.lignes.find(cle);
    if (it == table.lignes.end()) continue;
    Ligne l = it->second;
    l.org = *table.org;
    l.quand = quand;
    lignes.push_back(std::move(l));
  }
  return lignes;
}

std::optional<json> element_rapport(const Ligne& l) {
  if (!l.projet) return std::nullopt;
  // nlohmann::json keeps its members in byte order, as every body we build.
  json e;
  e["projectId"] = *l.projet;
  e["fichiersMac"] = l.fichiers;
  e["octetsMac"] = l.octets;
  // Capped at the Mac's totals: 12 files uploaded out of 10 are reported as 10.
  e["fichiersMontes"] = std::min(l.fichiers, l.montes);
  e["octetsMontes"] = std::min(l.octets, l.octets_montes);
  e["echecs"] = l.echecs;
  e["etat"] = l.etat;
  e["motifPause"] = l.etat == "en_pause" && l.motif ? json(*l.motif) : json(nullptr);
  return e;
}

asio::awaitable<void> tache(Appli& app) {
  const std::uint64_t quand = commun::maintenant(app);
  std::optional<std::string> org_du_cycle;
  // The organisation is read under the same lock as the changed lines, so both come from one state
  // of the table.
  std::vector<Ligne> fraiches = miroir::table_montee(app).avec([&](miroir::TableMontee& t) {
    org_du_cycle = t.org;
    return lignes_changees(t, quand);
  });
  // These lines come after the table's, so for the same organisation and folder they replace them
  // in the merge.
  for (auto& l : prendre_lignes(app)) {
    l.quand = quand;
    fraiches.push_back(std::move(l));
  }

  const std::optional<fs::path> chemin = fichiers::chemin(app, NOM_A_ENVOYER);
  std::vector<Ligne> lues;
  if (chemin) lues = co_await app.bloquant([&chemin] { return lire_fichier(*chemin); });

  // The file first, then memory: a later line of the same folder wins.
  std::map<std::pair<std::string, std::string>, Ligne> fusion;
  for (auto* source : {&lues, &fraiches}) {
    for (auto& l : *source) {
      if (l.org.empty()) {
        if (!org_du_cycle) continue;
        l.org = *org_du_cycle;
      }
      // The key is copied before `l` is moved. The map's order, organisation then folder, is what
      // `en_lots` relies on.
      auto cle = std::pair(l.org, l.dossier);
      fusion.insert_or_assign(std::move(cle), std::move(l));
    }
  }
  std::vector<Ligne> lignes;
  for (auto& [cle, l] : fusion) {
    // Filtered after the merge: a newer line without a project still displaces an older one that
    // had a project, and neither is sent.
    if (l.projet) lignes.push_back(std::move(l));
  }

  std::vector<Ligne> gardees;
  if (!lignes.empty()) {
    auto acces = co_await miroir::acces(app);
    if (!acces) {
      gardees = std::move(lignes);
    } else {
      bool garder_la_suite = false;
      bool premier = true;
      for (auto& lot : en_lots(std::move(lignes))) {
        // After one failure that may pass, later batches are kept without a call, so they wait for
        // the next cycle.
        if (garder_la_suite) {
          gardees.insert(gardees.end(), lot.begin(), lot.end());
          continue;
        }
        if (!premier) co_await app.horloge().attendre(std::chrono::seconds(5));
        premier = false;
        json elements = json::array();
        // `element_rapport` cannot return none here, since lines without a project were dropped
        // above.
        for (const auto& l : lot) elements.push_back(*element_rapport(l));
        json corps = {{"p_org", lot.front().org}, {"p_lignes", std::move(elements)}};
        std::string nom(PROCEDURE);
        auto envoi = co_await miroir::rpc(app, *acces, std::move(nom), std::move(corps));
        if (envoi) continue;
        if (refus_definitif(envoi.error())) {
          journal::ecrire(app,
                          fmt::format("état de montée : {} ligne(s) abandonnée(s) ({})", lot.size(), envoi.error()));
          continue;
        }
        gardees.insert(gardees.end(), lot.begin(), lot.end());
        garder_la_suite = true;
      }
    }
  }

  if (!chemin) co_return;
  // With nothing kept the content is empty and the write clears what the file held, or delivered
  // lines would be sent again.
  const std::string contenu = en_fichier(gardees);
  // A failed write loses what memory held this cycle; nothing to tell.
  co_await app.bloquant([&chemin, &contenu] { (void)fichiers::ecrire_atomique(*chemin, contenu); });
}

}  // namespace vrix::etat_montee
