#pragma once

// A followed folder against the service double, for the arrangement: the
// site's projects and folders, the registry's project folders, a process
// list that tells which sessions are open, and the watch's deadline as the
// process list saw it while the moves ran.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "miroir/etat.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/registre.hpp"
#include "service/suivi_mac.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::essai {

// The process double, and the watch's deadline at each reading of the list.
class ProcessusEspion final : public plateforme::ListeProcessus {
 public:
  std::optional<std::vector<plateforme::ProcessusNomme>> processus() override {
    if (app != nullptr) {
      std::lock_guard l(verrou);
      pauses.push_back(suivi_mac::pause(*app));
    }
    return liste.processus();
  }
  std::optional<std::vector<std::filesystem::path>> fichiers_ouverts(std::string_view pid) override {
    return liste.fichiers_ouverts(pid);
  }
  std::vector<std::optional<plateforme::Horloge::instant_t>> vues() {
    std::lock_guard l(verrou);
    return pauses;
  }

  plateforme::essai::ListeProcessusEssai liste;
  Appli* app = nullptr;
  std::mutex verrou;
  std::vector<std::optional<plateforme::Horloge::instant_t>> pauses;
};

class RangementEssai : public SessionDouble {
 protected:
  inline static const std::string ORG = "0a000000-0000-4000-8000-0000000000aa";
  inline static const std::string ORG2 = "0a000000-0000-4000-8000-0000000000bb";

  void completer(Appli::Options& o) override {
    auto p = std::make_unique<ProcessusEspion>();
    espion = p.get();
    o.processus = std::move(p);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    espion->app = app.get();
    registre::repartir_de_zero();
    suivi = racine / "Musique";
    std::filesystem::create_directories(suivi);
    std::filesystem::create_directories(donnees());
    suivre(ORG, suivi);
    d->base().remplacer("projects", nlohmann::json::array());
    d->base().remplacer("project_folders", nlohmann::json::array());
  }
  void TearDown() override {
    pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  void suivre(const std::string& org, const std::filesystem::path& dossier) {
    miroir::Etat e;
    e.org = org;
    e.racine = dossier.string();
    e.actif = true;
    miroir::ecrire_etat(*app, e);
  }

  // A project of the site: released when `sortie` is a date not after today.
  void projet(const std::string& id, const nlohmann::json& sortie = nullptr, const nlohmann::json& dossier = nullptr,
              const nlohmann::json& parent = nullptr, const std::string& org = ORG) {
    projets_.push_back({{"id", id},
                        {"title", "Titre " + id},
                        {"org_id", org},
                        {"folder_id", dossier},
                        {"parent_id", parent},
                        {"release_date", sortie},
                        {"deleted_at", nullptr}});
    d->base().remplacer("projects", projets_);
  }
  void dossier_du_site(const nlohmann::json& id, const nlohmann::json& parent, const nlohmann::json& nom) {
    dossiers_.push_back({{"id", id}, {"parent_id", parent}, {"name", nom}, {"deleted_at", nullptr}});
    d->base().remplacer("project_folders", dossiers_);
  }
  void vider_le_site() {
    projets_ = nlohmann::json::array();
    d->base().remplacer("projects", projets_);
  }

  // A folder under the followed one, with `fichiers` files in it.
  std::filesystem::path dossier(const std::string& rel, int fichiers = 1) {
    const auto p = suivi / rel;
    std::filesystem::create_directories(p);
    for (int i = 0; i < fichiers; ++i) ecrire(p / ("piste " + std::to_string(i) + ".wav"), "x");
    return p;
  }
  // The registry as a fresh process finds it: relative folder → project id.
  void inscrire(const std::map<std::string, std::string>& projets) {
    registre::Registre r;
    for (const auto& [rel, id] : projets) r.projets[(suivi / rel).string()] = id;
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(r));
  }

  // Today and tomorrow in the local time the test set.
  std::string jour(int decalage_jours = 0) {
    const std::time_t t = static_cast<std::time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count() +
        decalage_jours * 86'400);
    std::tm local{};
    ::localtime_r(&t, &local);
    char texte[16];
    std::strftime(texte, sizeof texte, "%Y-%m-%d", &local);
    return texte;
  }

  std::size_t lignes(std::string_view motif) { return compter(journal_appli(), motif); }

  ProcessusEspion* espion = nullptr;
  std::filesystem::path suivi;

 private:
  nlohmann::json projets_ = nlohmann::json::array();
  nlohmann::json dossiers_ = nlohmann::json::array();
};

}  // namespace vrix::essai
