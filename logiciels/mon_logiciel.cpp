// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "logiciels/mon_logiciel.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "logiciels/logiciels.hpp"
#include "noyau/appli.hpp"
#include "service/acces.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/session.hpp"
#include "service/sessions.hpp"

namespace vrix::mon_logiciel {

namespace {

constexpr std::int64_t MARGE_SESSION = 300;
constexpr std::string_view ENVOYE = "mon logiciel : rien de choisi sur le site, « {} » deviné et envoyé";

}  // namespace

// Null covers every way of having no answer: no access, a failed call, an empty or unexpected
// reply, or an id the table does not know. Only the first element is read, and the size and type
// checks must come before it.
asio::awaitable<const Logiciel*> lire_mes_logiciels(Appli& app) {
  const auto acces = co_await miroir::acces(app);
  if (!acces) co_return nullptr;
  const auto reponse = co_await miroir::rpc(app, *acces, "mes_logiciels", nlohmann::json::object());
  if (!reponse || !reponse->is_array() || reponse->empty() || !(*reponse)[0].is_string()) co_return nullptr;
  co_return logiciels::par_id((*reponse)[0].get<std::string>());
}

// Sends a guess only when the profile was read and holds no choice. Any step that fails ends the
// coroutine quietly, with nothing logged or recorded.
asio::awaitable<void> deviner_et_envoyer(Appli& app) {
  const auto session = co_await main::session_valable(app, MARGE_SESSION);
  if (!session || !session->utilisateur) co_return;
  const auto acces = co_await miroir::acces(app);
  if (!acces) co_return;
  rest::Parametres parametres;
  parametres.emplace_back("select", "logiciel_prefere");
  parametres.emplace_back("id", "eq." + *session->utilisateur);
  const auto lignes = co_await miroir::lire_table(app, *acces, "profiles", std::move(parametres));
  // A failed read or a missing row is not taken for an absence of choice, so no guess is sent.
  if (!lignes || lignes->empty()) co_return;
  const auto& profil = lignes->front();
  if (profil.is_object()) {
    const auto choisi = profil.find("logiciel_prefere");
    // A missing key, a null, another type or an empty string all count as nothing chosen.
    if (choisi != profil.end() && choisi->is_string() && !choisi->get<std::string>().empty()) co_return;
  }
  // installes() reads folders on disk, so the guess goes through app.bloquant.
  const Logiciel* devine = co_await app.bloquant(
      [&app] { return logiciels::prefere(logiciels::comptes_par_logiciel(app), logiciels::installes()); });
  if (devine == nullptr) co_return;
  // Access is asked for again after the disk search instead of reusing the earlier value.
  const auto encore = co_await miroir::acces(app);
  if (!encore) co_return;
  const std::string id(devine->id);
  nlohmann::json corps = nlohmann::json::object();
  corps["p_ids"] = nlohmann::json::array();
  corps["p_ids"].push_back(id);
  const auto envoi = co_await miroir::rpc(app, *encore, "definir_mes_logiciels", std::move(corps));
  if (!envoi) co_return;
  journal::ecrire(app, fmt::format(ENVOYE, devine->nom));
  // Runs only once the call has succeeded, so the record names a program that was sent. The lambda
  // borrows id, which stays alive in the coroutine frame during the wait.
  co_await app.bloquant([&app, &id] {
    // Only a record: a folder that cannot be resolved or a failed write is ignored.
    nlohmann::json fiche = nlohmann::json::object();
    fiche["logiciel"] = id;
    if (const auto fichier = ouvrir::fichier_de_donnees(app, NOM_ENVOYE))
      (void)fichiers::ecrire_atomique(*fichier, fiche.dump());
    return true;
  });
}

}  // namespace vrix::mon_logiciel
