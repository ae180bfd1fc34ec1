#include "import/veille.hpp"

#include <nlohmann/json.hpp>

#include "service/fichiers.hpp"
#include "service/json_strict.hpp"

namespace vrix::veille {

namespace {

std::optional<Veille> lire_veille(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  Veille v;
  for (auto [cle, champ] : {std::pair{"id", &v.id}, std::pair{"dossier", &v.dossier}, std::pair{"projet", &v.projet},
                            std::pair{"projet_titre", &v.projet_titre}}) {
    auto it = o.find(cle);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    *champ = it->get<std::string>();
  }
  if (auto it = o.find("pour_import"); it != o.end()) {
    if (!it->is_boolean()) return std::nullopt;
    v.pour_import = it->get<bool>();
  }
  return v;
}

}  // namespace

std::optional<fs::path> chemin_veilles(Appli& app) { return fichiers::chemin(app, "veilles.json"); }

std::optional<SurDisque> lire_sur_disque(std::string_view texte) {
  auto json = commun::lire_json_strict(texte);
  if (!json || !json->is_object()) return std::nullopt;
  const nlohmann::json& objet = *json;
  auto vus = commun::textes_du_membre(objet, "vus");
  if (!vus || !objet.contains("veilles") || !objet.at("veilles").is_array()) return std::nullopt;
  SurDisque d;
  for (const auto& o : objet.at("veilles")) {
    auto v = lire_veille(o);
    if (!v) return std::nullopt;
    d.veilles.push_back(std::move(*v));
  }
  d.vus = std::move(*vus);
  return d;
}

}  // namespace vrix::veille
