/*
 * Prepares a signed-in session whose clock, service double and local files describe the same
 * activity, then lets a test run the project's descent and look at what it left. A test puts rows
 * on the double with au_site, calls descendre, and reads the result through the registry, the
 * folder on disk and the desktop's emitted events. The two ids below link the local folder, the
 * membership and the project, so they must agree in each row.
 */
#pragma once

// One activity with a followed folder and one site project on the service
// double, in Paris on 2024-03-05 at 09:07 local time, signed in as Ana.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "activites/arbre.hpp"
#include "activites/descente_projet.hpp"
#include "dossiers/dossier.hpp"
#include "service/registre.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/fuseau_horaire.hpp"
#include "tests/site_descente.hpp"

namespace vrix::essai {

inline const std::string ORG_ACTIVITE = "0a000000-0000-4000-8000-00000000000c";
inline const std::string PROJET_ACTIVITE = "5c000000-0000-4000-8000-000000000001";

class ProjetActivite : public EnvoiEssai {
 protected:
  void SetUp() override {
    // The zone is set before the base fixture starts and released after it has ended, so the
    // base's set-up and tear-down both run in Paris time.
    fuseau = std::make_unique<FuseauHoraire>("Europe/Paris");
    EnvoiEssai::SetUp();
    // From 2024-10-04 00:00 UTC back to 2024-03-05 08:07 UTC (09:07 in Paris).
    horloge->reculer_date(std::chrono::days(213));
    horloge->avancer(std::chrono::hours(8) + std::chrono::minutes(7));
    // The double gets the moved clock's instant in whole seconds, 1709626020 for 08:07 UTC, so
    // both sides agree on the time before the sign-in.
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    connecter(3600);
    son = racine / "Son";
    fs::create_directories(son);
    fs::create_directories(donnees());
    ecrire(donnees() / "activites.json", nlohmann::json{{ORG_ACTIVITE, son.string()}}.dump());
    using nlohmann::json;
    d->base().remplacer("organizations", json::array({{{"id", ORG_ACTIVITE}, {"name", "Nord"}, {"kind", "group"}}}));
    d->base().remplacer("organization_members",
                        json::array({{{"id", "m1"}, {"org_id", ORG_ACTIVITE}, {"user_id", ANA.id},
                                      {"role", "owner"}, {"status", "active"}}}));
    d->base().remplacer("projects", json::array({{{"id", PROJET_ACTIVITE},
                                                  {"title", "Chanson"},
                                                  {"slug", "chanson"},
                                                  {"org_id", ORG_ACTIVITE},
                                                  {"created_at", "2024-01-01"},
                                                  {"updated_at", "2024-03-01T00:00:00Z"},
                                                  {"deleted_at", nullptr}}}));
  }
  void TearDown() override {
    EnvoiEssai::TearDown();
    fuseau.reset();
  }

  // The project's folder, made as a download makes it.
  fs::path dossier_projet() {
    // A refusal becomes an exception carrying its message, so the test stops there instead of
    // reading a path that does not exist.
    auto p = attendre(dossier::creer_dossiers(*app, PROJET_ACTIVITE));
    if (!p) throw std::runtime_error(p.error());
    return *p;
  }
  // A site file of the project, its id `id` (rows are read in id order).
  void au_site(const std::string& id, const std::string& nom, std::string octets,
               std::optional<std::string> dossier = std::nullopt) {
    fichier_du_site(*d, PROJET_ACTIVITE, id, nom, std::move(octets), std::move(dossier));
  }
  Resultat<activite::BilanDescente> descendre(activite::AvantRecuperation avant = {}) {
    return mener(activite::descendre_projet(*app, ORG_ACTIVITE, PROJET_ACTIVITE, std::move(avant)));
  }
  std::optional<registre::Fiche> fiche(const fs::path& chemin) {
    // Applied before the read so that the lookup sees changes still waiting. A path without a
    // record gives nullopt.
    registre::appliquer(*app);
    const auto r = registre::lire(*app);
    const auto it = r->fichiers.find(registre::cle_du_chemin(chemin));
    if (it == r->fichiers.end()) return std::nullopt;
    return it->second;
  }
  // The names of the project folder's files, sorted.
  static std::vector<std::string> noms(const fs::path& dossier) {
    std::vector<std::string> r;
    // Looks at this one level without entering subfolders. The sort is needed because directory
    // iteration has no set order.
    for (const auto& e : fs::directory_iterator(dossier))
      if (e.is_regular_file()) r.push_back(e.path().filename().string());
    std::ranges::sort(r);
    return r;
  }
  std::vector<std::string> evenements(std::string_view nom) const {
    // Keeps the order of the desktop's list, repeats included; a name not emitted gives an empty
    // vector.
    std::vector<std::string> r;
    for (const auto& [n, charge] : bureau->evenements_emis())
      if (n == nom) r.push_back(charge);
    return r;
  }

  std::unique_ptr<FuseauHoraire> fuseau;
  fs::path son;
};

}  // namespace vrix::essai
