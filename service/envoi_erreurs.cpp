#include "service/envoi_erreurs.hpp"

#include <mutex>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "reglages_construction.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"

namespace vrix::journal {

asio::awaitable<void> envoyer_erreurs(Appli& app) {
  const auto chemin = chemin_file(app);
  if (!chemin) co_return;
  auto lire = [&chemin] {
    VerrouFile verrou(*chemin);
    return lire_file(*chemin);
  };
  const std::vector<std::string> lues = co_await app.bloquant(lire);
  nlohmann::json textes = nlohmann::json::array();
  for (const auto& ligne : lues) {
    if (auto t = lire_ligne(ligne)) textes.push_back(std::move(*t));
  }
  if (textes.empty()) co_return;
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return;
  nlohmann::json corps = {
      {"p_version", construction::version}, {"p_systeme", SYSTEME}, {"p_lignes", std::move(textes)}};
  if (!co_await miroir::rpc(app, *acces, std::string(PROCEDURE_ERREURS), std::move(corps))) co_return;
  // Each line sent removes one equal line, no more: a copy queued meanwhile stays.
  auto retirer = [&chemin, &lues] {
    std::unordered_map<std::string_view, std::size_t> envoyees;
    for (const auto& l : lues) ++envoyees[l];
    VerrouFile verrou(*chemin);
    std::vector<std::string> restantes;
    for (auto& l : lire_file(*chemin)) {
      auto it = envoyees.find(l);
      if (it != envoyees.end() && it->second > 0) {
        --it->second;
      } else {
        restantes.push_back(std::move(l));
      }
    }
    ecrire_file(*chemin, restantes);
  };
  co_await app.bloquant(retirer);
}

}  // namespace vrix::journal
