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
  auto veilles = json->find("veilles");
  auto vus = json->find("vus");
  if (veilles == json->end() || !veilles->is_array() || vus == json->end() || !vus->is_array()) return std::nullopt;
  SurDisque d;
  for (const auto& o : *veilles) {
    auto v = lire_veille(o);
    if (!v) return std::nullopt;
    d.veilles.push_back(std::move(*v));
  }
  for (const auto& t : *vus) {
    if (!t.is_string()) return std::nullopt;
    d.vus.push_back(t.get<std::string>());
  }
  return d;
}

}  // namespace vrix::veille
