#pragma once

// The whole application against the service double, signed in as Ana, the
// site holding two projects, "Chanson" and "Démo": what the import plan's
// tests read folders against.
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plateforme/pages_locales.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai {

inline constexpr std::string_view ORG_DEUX_PROJETS = "0a000000-0000-4000-8000-000000000001";
inline constexpr std::string_view PROJET_CHANSON = "00000000-0000-4000-8000-000000000001";
inline constexpr std::string_view PROJET_DEMO = "00000000-0000-4000-8000-000000000002";

class SiteDeuxProjets : public Demarrage {
 protected:
  void SetUp() override {
    Demarrage::SetUp();
    double_service::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<double_service::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    reglages = d->reglages();
    d->base().remplacer("organizations", nlohmann::json::array({{{"id", ORG_DEUX_PROJETS}, {"name", "Studio Nord"}}}));
    d->base().remplacer("projects", nlohmann::json::array({{{"id", PROJET_CHANSON},
                                                            {"title", "Chanson"},
                                                            {"org_id", ORG_DEUX_PROJETS},
                                                            {"updated_at", "2026-01-02T00:00:00Z"},
                                                            {"deleted_at", nullptr}},
                                                           {{"id", PROJET_DEMO},
                                                            {"title", "Démo"},
                                                            {"org_id", ORG_DEUX_PROJETS},
                                                            {"updated_at", "2026-01-01T00:00:00Z"},
                                                            {"deleted_at", nullptr}}}));
    lancer();
    connecter();
  }
  // Ana signed in in the main window, the double's clock set to the application's.
  void connecter() {
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    auto s = d->session(double_service::Utilisateur{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600);
    poser_cookies(*bureau->fenetre("principale"), s.cookies);
  }
  // A file written with this modification time, in seconds since 1970.
  void poser_date(const std::filesystem::path& chemin, std::string_view contenu, std::int64_t modifie) {
    std::filesystem::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    const timespec t[2] = {{modifie, 0}, {modifie, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, 0), 0);
  }
  void TearDown() override {
    Demarrage::TearDown();
    d.reset();
  }

  // A command called from the uploads panel (or a page of another origin).
  Resultat<std::string> appeler(const std::string& nom, const nlohmann::json& arguments = nlohmann::json::object(),
                                const std::string& origine = std::string(plateforme::ORIGINE_LOCALE)) {
    return bureau->invoquer("envois", origine, nom, arguments.dump());
  }
  // The plans the "plan-import" events carried, in order.
  std::vector<nlohmann::ordered_json> plans_emis() {
    std::vector<nlohmann::ordered_json> plans;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom == "plan-import") plans.push_back(nlohmann::ordered_json::parse(charge));
    }
    return plans;
  }
  std::string journal() { return lire(donnees() / "journal.txt"); }

  std::unique_ptr<double_service::DoubleService> d;
};

}  // namespace vrix::essai
