// The activities tree as a user lives it: the application runs from a bundle
// that holds the Finder extension, the session round hands the session over
// every minute, and the tree in the shared container follows the site: a
// project created there shows up at the next round that rebuilds the tree,
// with its place, and with its folder once it is linked here.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "app/taches_lancement.hpp"
#include "dossiers/arbre_activites.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "tests/double/gestes_du_site.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::bibliotheque {
namespace {

using essai::double_service::GestesDuSite;
using json = nlohmann::json;

const std::string NORD = "0e1f0000-0000-4000-8000-0000000000c1";
const std::string AUBE = "0e1f0000-0000-4000-8000-000000000201";
const std::string NOUVEAU = "0e1f0000-0000-4000-8000-000000000202";

class ArbreHistoire : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    d->base().remplacer("organizations", json::array({{{"id", NORD}, {"name", "Nord"}, {"kind", "solo"}}}));
    d->base().remplacer("organization_members",
                        json::array({{{"id", "m1"}, {"org_id", NORD}, {"user_id", essai::ANA.id}, {"role", "owner"},
                                      {"status", "active"}}}));
    d->base().remplacer("projects", json::array());
    d->base().remplacer("project_folders", json::array());
    const fs::path paquet = racine / "Vrix.app";
    fs::create_directories(paquet / "Contents" / "PlugIns" / "Vrix Fichiers.appex");
    fs::create_directories(paquet / "Contents" / "MacOS");
    ecrire(paquet / OUTIL_DOMAINE, fmt::format("#!/bin/sh\necho \"$@\" >> '{}'\necho 1 emplacement\n", outil().string()));
    fs::permissions(paquet / OUTIL_DOMAINE, fs::perms::owner_all);
    app->gerer(fichiers::Paquet{paquet});
  }
  void TearDown() override {
    fichiers::bibliotheque_a_refaire = false;
    MiroirEssai::TearDown();
  }

  fs::path outil() const { return racine / "outil-lance"; }
  std::size_t tours_de_l_outil() const { return fs::exists(outil()) ? essai::occurrences(lire(outil()), "--activites\n") : 0; }
  // The project's object in the tree, null while it is not there.
  json projet_dans_l_arbre(const std::string& id) const {
    const auto octets = fichiers::lire_tout(*fichiers::conteneur_partage() / NOM_ARBRE);
    if (!octets) return nullptr;
    const json j = json::parse(*octets, nullptr, false);
    if (!j.is_object()) return nullptr;
    for (const auto& a : j["activites"])
      for (const auto& p : a["projets"])
        if (p["id"] == id) return p;
    return nullptr;
  }
};

TEST_F(ArbreHistoire, UnProjetCreeSurLeSiteArriveAvecSaPlacePuisSonDossier) {
  essai::projet_du_site(*d, NORD, AUBE, "Aube", "Collabs");
  const auto& table = main::taches_lancement();
  const auto r27 = std::find_if(table.begin(), table.end(), [](const main::Rangee& r) { return r.numero == 27; });
  ASSERT_NE(r27, table.end());
  ASSERT_TRUE(main::lancer_rangee(*app, *r27, main::lanceur_fond(*app)));

  // The first round, 20 s after launch, writes the tree and runs the tool.
  ASSERT_TRUE(derouler([&] { return tours_de_l_outil() == 1; }));
  EXPECT_GE(secondes(), 20);
  EXPECT_EQ(projet_dans_l_arbre(AUBE)["place"], json({"En cours", "Collabs"}));
  EXPECT_TRUE(projet_dans_l_arbre(NOUVEAU).is_null());

  // Created on the site: rounds 1 to 4 leave the tree alone, the fifth takes it in.
  GestesDuSite(*d).creer_projet(NORD, NOUVEAU, "Nouveau");
  ASSERT_TRUE(derouler([&] { return !projet_dans_l_arbre(NOUVEAU).is_null(); }));
  EXPECT_GE(secondes(), 20 + 5 * 60);
  const json nouveau = projet_dans_l_arbre(NOUVEAU);
  EXPECT_EQ(nouveau["place"], json({"En cours"}));
  EXPECT_EQ(nouveau["titre"], "Nouveau");
  EXPECT_EQ(nouveau["lien"], nullptr);
  ASSERT_TRUE(derouler([&] { return tours_de_l_outil() == 2; }));

  // Its folder is linked here: the very next round writes the link.
  const fs::path dossier = maison / "Musique" / "Nouveau";
  fs::create_directories(dossier);
  ecrire(dossier / "voix.wav", "voix");
  const auto avant = secondes();
  registre::relier(*app, dossier, NOUVEAU);
  ASSERT_TRUE(derouler([&] { return projet_dans_l_arbre(NOUVEAU)["lien"] == dossier.string(); }));
  // The round a minute later, long before the next fifth one.
  EXPECT_LT(secondes() - avant, 120);
  ASSERT_TRUE(derouler([&] { return tours_de_l_outil() == 3; }));
  EXPECT_EQ(fois("fichiers : emplacements du Finder : 1 emplacement\n"), 1u);
  EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vrix::bibliotheque
