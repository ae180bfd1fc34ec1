#include "service/ouvertures.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "service/fichiers.hpp"
#include "service/fond.hpp"
#include "service/journal.hpp"

namespace vrix::ouvrir {

std::string echec_finder(Appli& app, std::string_view erreur) {
  journal::ecrire(app, fmt::format("Finder : {}", erreur));
  return std::string(FINDER_EN_ECHEC);
}

asio::awaitable<void> ceder_a_l_ouverture(Appli& app) {
  constexpr int TOURS = 900;
  for (int tour = 0; tour < TOURS; ++tour) {
    if (!fond::est_fil_de_fond()) co_return;
    if (OUVERTURES_EN_COURS.avec([](const std::vector<std::string>& o) { return o.empty(); })) co_return;
    co_await app.horloge().attendre(std::chrono::seconds(1));
  }
}

std::optional<std::filesystem::path> fichier_de_donnees(Appli& app, std::string_view nom) {
  return fichiers::chemin(app, nom);
}

std::map<std::string, std::uint64_t> lire_ouvertures(Appli& app) {
  auto chemin = fichier_de_donnees(app, NOM_OUVERTURES);
  if (!chemin) return {};
  auto texte = fichiers::lire_tout(*chemin);
  if (!texte) return {};
  const auto j = nlohmann::json::parse(*texte, nullptr, false);
  if (!j.is_object()) return {};
  std::map<std::string, std::uint64_t> ouvertures;
  for (const auto& [projet, quand] : j.items()) {
    if (!quand.is_number_unsigned()) return {};
    ouvertures[projet] = quand.get<std::uint64_t>();
  }
  return ouvertures;
}

}  // namespace vrix::ouvrir
