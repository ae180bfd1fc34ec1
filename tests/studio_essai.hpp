#pragma once

// The partner studio against the service double: its settings file, its tree
// of artists' Live projects tied to site projects, and the site's folders.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/registre.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/site_montee.hpp"

namespace vrix::essai {

class StudioEssai : public EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    brancher_dossiers_du_site(*d);
    studio = maison / "Studio";
    fs::create_directories(studio);
  }

  // The studio's tables as the service has them, rows or not.
  void declarer_tables_du_studio() {
    d->base().declarer_colonnes("projects", {"id", "title", "org_id", "folder_id", "deleted_at"});
    d->base().declarer_colonnes("project_folders", {"id", "name", "org_id", "parent_id", "deleted_at"});
    d->base().declarer_colonnes("contacts", {"id", "org_id", "dossier_id"});
    d->base().declarer_colonnes("project_contacts", {"id", "project_id", "contact_id", "role"});
  }

  fs::path config() const { return donnees() / "studio-artists.json"; }
  fs::path freres() const { return donnees() / "studio-freres.json"; }
  // Placed by hand: the workflow runs on it whether `actif` or not.
  void configurer(bool actif = false) {
    ecrire(config(), nlohmann::json{{"racine", studio.string()}, {"actif", actif}}.dump());
  }

  // A Live set folder: `dossier` holding "<its name>.als".
  fs::path ensemble(const fs::path& dossier) {
    fs::create_directories(dossier);
    ecrire(dossier / (dossier.filename().string() + ".als"), "als");
    return dossier;
  }
  void relier(const fs::path& dossier, const std::string& projet) {
    registre::relier(*app, dossier, projet);
    registre::appliquer(*app);
  }

  void projet_du_site(const std::string& id) {
    d->base().ajouter("projects", nlohmann::json::array({{{"id", id}, {"title", id}, {"deleted_at", nullptr}}}));
  }
  void dossier_du_site(const std::string& id, const std::string& projet, const nlohmann::json& parent,
                       const nlohmann::json& nom) {
    d->base().ajouter("file_folders", nlohmann::json::array({{{"id", id},
                                                              {"project_id", projet},
                                                              {"parent_id", parent},
                                                              {"name", nom},
                                                              {"deleted_at", nullptr}}}));
  }
  // `n` live files of `projet` in `dossier`, named "<prefixe>-000" on; their ids.
  std::vector<std::string> fichiers_du_site(const std::string& projet, int n, const nlohmann::json& dossier,
                                            const std::string& prefixe) {
    auto lignes = nlohmann::json::array();
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(fmt::format("{}-{:03}", prefixe, i));
      lignes.push_back({{"id", ids.back()},
                        {"project_id", projet},
                        {"folder_id", dossier},
                        {"name", ids.back() + ".wav"},
                        {"deleted_at", nullptr}});
    }
    d->base().ajouter("files", lignes);
    return ids;
  }

  // Studio/<artiste>/<chanson> Project holding the main set folder and
  // `frere`, tied to `principal` and `doublon`; the brother folder.
  fs::path chanson(const std::string& artiste, const std::string& chanson, const std::string& frere,
                   const std::string& principal, const std::string& doublon) {
    const fs::path dehors = studio / artiste / (chanson + " Project");
    relier(ensemble(dehors / (chanson + " Project")), principal);
    const fs::path f = ensemble(dehors / frere);
    relier(f, doublon);
    projet_du_site(principal);
    projet_du_site(doublon);
    return f;
  }

  // The site's rows of a table that match `cle` = `valeur`.
  nlohmann::json lignes(const std::string& table, const std::string& cle, const nlohmann::json& valeur) {
    auto sortie = nlohmann::json::array();
    for (const auto& l : d->base().lire(table))
      if (l.value(cle, nlohmann::json()) == valeur) sortie.push_back(l);
    return sortie;
  }
  std::size_t fois(std::string_view morceau) const { return occurrences(journal_appli(), morceau); }

  fs::path studio;
};

}  // namespace vrix::essai
