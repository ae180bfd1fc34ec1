#pragma once

// Followed folders against the service double: each organisation's row on
// the site, its activity on this computer and its mirror state, with the
// site's folder procedures and the real direct engine behind each file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "envois/file.hpp"
#include "miroir/etat.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/site_montee.hpp"

namespace vrix::essai {

class MiroirEssai : public EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    brancher_dossiers_du_site(*d);
  }
  void TearDown() override {
    envois::suspendu.store(false);
    EnvoiEssai::TearDown();
  }

  // Its row on the site, of this kind.
  void organisation(const std::string& org, const nlohmann::json& kind) {
    kinds_[org] = kind;
    auto lignes = nlohmann::json::array();
    for (const auto& [id, k] : kinds_) lignes.push_back({{"id", id}, {"name", "Label"}, {"kind", k}});
    d->base().remplacer("organizations", lignes);
  }
  // The activity follows `activite` here (`dossier` when none is given), and
  // a fresh active state follows `dossier`.
  void suivre(const std::string& org, const fs::path& dossier, std::optional<std::string> activite = std::nullopt) {
    activites_[org] = activite.value_or(dossier.string());
    ecrire(donnees() / "activites.json", nlohmann::json(activites_).dump());
    miroir::Etat e;
    e.org = org;
    e.racine = dossier.string();
    e.actif = true;
    miroir::ecrire_etat(*app, e);
  }

  // The user's one activity on the site, a solo one she owns, with no project yet.
  void seule_activite(const std::string& org, const std::string& nom) {
    d->base().remplacer("organizations", nlohmann::json::array({{{"id", org}, {"name", nom}, {"kind", "solo"}}}));
    d->base().remplacer("organization_members",
                        nlohmann::json::array({{{"id", "m1"}, {"org_id", org}, {"user_id", ANA.id}, {"role", "owner"},
                                                {"status", "active"}}}));
    d->base().remplacer("projects", nlohmann::json::array());
    d->base().remplacer("project_folders", nlohmann::json::array());
  }

  // The names of the site's files, sorted.
  std::vector<std::string> sur_le_site() {
    std::vector<std::string> noms;
    for (const auto& f : d->base().lire("files")) noms.push_back(f.value("name", ""));
    std::ranges::sort(noms);
    return noms;
  }
  std::size_t requetes(std::string_view chemin) const {
    std::size_t n = 0;
    for (const auto& v : d->journal()) n += v.chemin == chemin;
    return n;
  }
  // Times `morceau` stands in the application's journal.
  std::size_t fois(std::string_view morceau) const { return occurrences(journal_appli(), morceau); }

 private:
  std::map<std::string, nlohmann::json> kinds_;
  std::map<std::string, std::string> activites_;
};

}  // namespace vrix::essai
