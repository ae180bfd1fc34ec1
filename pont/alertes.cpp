#include "pont/alertes.hpp"

#include <nlohmann/json.hpp>

#include "service/fichiers.hpp"
#include "service/json_strict.hpp"

namespace vrix::alertes {

std::optional<fs::path> chemin(Appli& app) { return fichiers::chemin(app, "alertes.json"); }

std::optional<SurDisque> lire_sur_disque(std::string_view texte) {
  auto json = commun::lire_json_strict(texte);
  if (!json || !json->is_object()) return std::nullopt;
  auto annonces = commun::textes_du_membre(*json, "annonces");
  auto question = json->find("question_posee");
  if (!annonces || question == json->end() || !question->is_boolean()) return std::nullopt;
  SurDisque d;
  d.question_posee = question->get<bool>();
  d.annonces = std::move(*annonces);
  if (auto vu = json->find("dernier_vu"); vu != json->end() && !vu->is_null()) {
    if (!vu->is_string()) return std::nullopt;
    d.dernier_vu = vu->get<std::string>();
  }
  return d;
}

}  // namespace vrix::alertes
