// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "import/versions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dates.hpp"
#include "envois/depot_requetes.hpp"
#include "noyau/appli.hpp"
#include "service/dossier.hpp"

namespace vrix::versions {

namespace {

using json = nlohmann::json;

// The field's value when it is a non-negative integer.
std::optional<std::uint64_t> entier(const json& ligne, std::string_view cle) {
  const auto it = ligne.find(cle);
  if (it == ligne.end()) return std::nullopt;
  return depot::entier_positif(*it);
}

// Deleted on the site: the file waits in its trash, no longer a file of the project.
bool supprime(const json& ligne) {
  const auto it = ligne.find("deleted_at");
  return it != ligne.end() && !it->is_null();
}

}  // namespace

asio::awaitable<std::optional<registre::Fiche>> fiche(Appli& app, std::string chemin) {
  const registre::Instantane r = co_await registre::lire_attendu(app);
  const auto it = r->fichiers.find(registre::cle_du_texte(chemin));
  if (it == r->fichiers.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<Resultat<Versions>> lire(Appli& app, std::string fichier) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  // Named: g++ 12 cannot carry a braced list of literals across co_await.
  rest::Parametres du_fichier;
  du_fichier.emplace_back("select", "current_version,deleted_at");
  du_fichier.emplace_back("id", "eq." + fichier);
  auto fichiers = co_await dossier::get_avec_reprise(app, *acces, "files", std::move(du_fichier));
  if (!fichiers) co_return Erreur(std::move(fichiers.error()));
  if (fichiers->empty() || supprime(fichiers->front())) co_return Erreur(std::string(PLUS_SUR_VRIX));
  const auto courante = entier(fichiers->front(), "current_version");
  if (!courante) co_return Erreur(std::string(PLUS_SUR_VRIX));
  Versions v;
  v.courante = static_cast<std::uint32_t>(*courante);

  rest::Parametres des_versions;
  des_versions.emplace_back("select", "version_no,size_bytes,created_at");
  des_versions.emplace_back("file_id", "eq." + fichier);
  des_versions.emplace_back("order", "version_no.desc");
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "file_versions", std::move(des_versions));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  for (const auto& l : *lignes) {
    const auto no = entier(l, "version_no");
    const auto quand = l.find("created_at");
    if (!no || quand == l.end() || !quand->is_string()) continue;
    v.liste.push_back({static_cast<std::uint32_t>(*no), quand->get<std::string>(),
                       entier(l, "size_bytes").value_or(0)});
  }
  co_return v;
}

std::optional<std::pair<std::string, std::string>> dates(std::string_view created_at, std::chrono::seconds decalage) {
  const auto d = date::lire_iso8601(created_at);
  if (!d) return std::nullopt;
  const date::Civile c = date::civile(d->secondes + decalage.count());
  return std::pair{fmt::format("{:02}/{:02} {:02}:{:02}", c.jour, c.mois, c.heure, c.minute),
                   fmt::format("{:02}-{:02} {:02}h{:02}", c.jour, c.mois, c.heure, c.minute)};
}

}  // namespace vrix::versions
