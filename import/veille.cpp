#include "import/veille.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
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

std::string nouvel_id() {
  thread_local boost::uuids::random_generator generateur;
  return boost::uuids::to_string(generateur());
}

// The sound files already in a folder, links not followed, unreadable entries skipped.
std::vector<std::string> sons_presents(const fs::path& dossier) {
  std::vector<std::string> sons;
  std::error_code ec;
  fs::recursive_directory_iterator it(dossier, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec_type;
    if (it->is_regular_file(ec_type) && !it->is_symlink(ec_type) && a_prendre(it->path())) {
      sons.push_back(it->path().string());
    }
  }
  return sons;
}

}  // namespace

nlohmann::ordered_json en_json(const Veille& v) {
  nlohmann::ordered_json o;
  o["id"] = v.id;
  o["dossier"] = v.dossier;
  o["projet"] = v.projet;
  o["projet_titre"] = v.projet_titre;
  o["pour_import"] = v.pour_import;
  return o;
}

std::vector<Veille> lister(Appli& app) {
  return app.etat<Veilles>().avec([](const Veilles& v) { return v.veilles; });
}

Resultat<Veille> ajouter(Appli& app, const fs::path& dossier, std::string projet, std::string projet_titre,
                         bool pour_import) {
  std::error_code ec;
  if (!fs::is_directory(dossier, ec)) return Erreur("Ce n'est pas un dossier.");
  const std::string texte = texte::remplacer_invalides(dossier.native());
  auto ajoutee = app.etat<Veilles>().avec([&](Veilles& etat) -> Resultat<Veille> {
    for (const auto& v : etat.veilles) {
      if (v.dossier == texte) return Erreur(fmt::format("Ce dossier est déjà veillé pour « {} ».", v.projet_titre));
    }
    for (const auto& v : etat.veilles) {
      if (commun::commence_par(texte, v.dossier) || commun::commence_par(v.dossier, texte)) {
        return Erreur(fmt::format("Ce dossier en contient un déjà veillé, ou y est contenu (« {} »).", v.projet_titre));
      }
    }
    etat.veilles.push_back({nouvel_id(), texte, std::move(projet), std::move(projet_titre), pour_import});
    return etat.veilles.back();
  });
  if (!ajoutee) return ajoutee;
  if (pour_import) {
    // What is there already never enters the plan: only what arrives later.
    app.etat<Veilles>().avec([&](Veilles& etat) {
      for (auto& son : sons_presents(dossier)) etat.vus.insert(std::move(son));
    });
  }
  enregistrer(app);
  journal::ecrire(app, fmt::format("veille posée sur « {} » pour « {} »", ajoutee->dossier, ajoutee->projet_titre));
  return ajoutee;
}

void cesser(Appli& app, std::string_view id) {
  app.etat<Veilles>().avec([&](Veilles& etat) { std::erase_if(etat.veilles, [&](const Veille& v) { return v.id == id; }); });
  enregistrer(app);
  (void)emettre(app, EVENEMENT_VEILLES, lister(app));
}

void enregistrer(Appli& app) {
  auto chemin = chemin_veilles(app);
  if (!chemin) return;
  nlohmann::ordered_json doc;
  app.etat<Veilles>().avec([&doc](const Veilles& etat) {
    doc["veilles"] = nlohmann::ordered_json::array();
    for (const auto& v : etat.veilles) doc["veilles"].push_back(en_json(v));
    doc["vus"] = etat.vus;
  });
  (void)fichiers::ecrire_atomique(*chemin, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool emettre(Appli& app, std::string_view evenement, const std::vector<Veille>& veilles) {
  nlohmann::ordered_json liste = nlohmann::ordered_json::array();
  for (const auto& v : veilles) liste.push_back(en_json(v));
  try {
    app.bureau().emettre(std::string(evenement), liste.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return true;
  } catch (...) {
    return false;
  }
}

bool a_prendre(const fs::path& chemin) {
  return commun::est_audio(chemin) && !commun::nom_ignore(texte::remplacer_invalides(chemin.filename().native())) &&
         !commun::chemin_exclu(chemin);
}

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
