// The site face of the service double: how its routes read bodies, and
// registrations that run beside requests of the REST interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "tests/double/client_essai.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/double/jeton.hpp"

namespace vrix::essai::double_service {
namespace {

using nlohmann::json;

class DoubleSite : public DoubleEnMarche {
 protected:
  Client client() const { return Client{*d, {}}; }
  std::vector<std::string> acces() const { return {"apikey: " + d->cle_anon(), "Authorization: Bearer " + d->jeton(ana)}; }
  std::string site(const std::string& chemin) const { return d->site() + chemin; }
  std::string table(const std::string& t) const { return d->adresse_rest() + "/" + t; }

  Utilisateur ana{"0b7c5d2e-1111-4a6b-9c3d-5e6f7a8b9c0d", "ana@exemple.test"};
};

// The site's routes read a JSON body whatever Content-Type the client names
// (libcurl names a form when told nothing).
TEST_F(DoubleSite, LesRoutesApiLisentLeJsonQuelQueSoitSonType) {
  auto champ = [](const std::string& corps, const char* cle) {
    const json j = json::parse(corps, nullptr, false);
    return j.is_object() && j.contains(cle) ? j.at(cle) : json();
  };
  auto c = client();
  const std::string auth = "Authorization: Bearer " + d->jeton(ana);
  const std::string id = d->publier_fichier("p6", "prise.wav", "RIFF");
  int n = 0;
  for (const std::vector<std::string>& type : std::vector<std::vector<std::string>>{
           {"Content-Type: application/json"}, {"Content-Type: text/plain;charset=UTF-8"}, {}}) {
    std::vector<std::string> entetes = type;
    entetes.push_back(auth);
    const std::string titre = fmt::format("Démo {}", ++n);
    auto cree = c.post(site("/api/projet"), json({{"titre", titre}, {"orgId", "o1"}}).dump(), entetes);
    EXPECT_EQ(cree.statut, 200) << cree.corps;
    EXPECT_EQ(champ(cree.corps, "existant"), false) << cree.corps;
    auto lu = c.post(site("/api/lire-fichier"), json({{"fileId", id}}).dump(), entetes);
    EXPECT_EQ(lu.statut, 200) << lu.corps;
    auto ouvert = c.post(site("/api/depot-morceaux"),
                         json({{"action", "ouvrir"}, {"projetId", "p6"}, {"nom", "a.wav"}, {"octets", 10}}).dump(),
                         entetes);
    EXPECT_EQ(ouvert.statut, 200) << ouvert.corps;
    // What is not a JSON object is refused the same way, whatever the type.
    for (const char* corps : {"titre=Demo", "[]", ""}) {
      auto refus = c.post(site("/api/projet"), corps, entetes);
      EXPECT_EQ(refus.statut, 400) << corps;
      EXPECT_EQ(champ(refus.corps, "error"), "JSON illisible") << corps;
    }
  }
  EXPECT_EQ(d->base().lire("projects").size(), 3u);
}

// A project asked for without an organisation goes into the one the test
// names, found again by its title there, with the artist kept in its row.
TEST_F(DoubleSite, UnProjetSansOrganisationVaDansCelleQueLEssaiNomme) {
  auto c = client();
  const std::vector<std::string> entetes = {"Authorization: Bearer " + d->jeton(ana), "Content-Type: application/json"};
  auto creer = [&](const json& corps) {
    auto r = c.post(site("/api/projet"), corps.dump(), entetes);
    return std::pair{r.statut, json::parse(r.corps, nullptr, false)};
  };
  const auto [refus, raison] = creer({{"titre", "Nuit"}});
  EXPECT_EQ(refus, 400);
  EXPECT_EQ(raison["error"], "titre et orgId sont requis");

  d->organisation_des_projets("o-essai");
  const auto [statut, cree] = creer({{"titre", "Nuit"}, {"artisteNom", "Nina"}});
  EXPECT_EQ(statut, 200);
  EXPECT_EQ(cree["existant"], false);
  const auto [statut2, retrouve] = creer({{"titre", "Nuit"}});
  EXPECT_EQ(statut2, 200);
  EXPECT_EQ(retrouve["existant"], true);
  EXPECT_EQ(retrouve["id"], cree["id"]);
  // An organisation sent still wins, and a null one is refused as before.
  EXPECT_EQ(creer({{"titre", "Nuit"}, {"orgId", "o-autre"}}).second["existant"], false);
  EXPECT_EQ(creer({{"titre", "Nuit"}, {"orgId", nullptr}}).first, 400);

  const auto projets = d->base().lire("projects");
  ASSERT_EQ(projets.size(), 2u);
  EXPECT_EQ(projets[0]["org_id"], "o-essai");
  EXPECT_EQ(projets[0]["artiste_nom"], "Nina");
  EXPECT_EQ(projets[1]["org_id"], "o-autre");
  EXPECT_TRUE(projets[1]["artiste_nom"].is_null());
}

// A new version is recorded in one step of the tables: rows that the REST
// interface adds meanwhile are never lost to a copy read before them.
TEST_F(DoubleSite, UnEnregistrementNeFaitPerdreAucuneLigneAjouteeEnMemeTemps) {
  json remplissage = json::array();
  for (int i = 0; i < 3000; ++i) remplissage.push_back({{"id", fmt::format("r{}", i)}, {"project_id", "p7"}, {"name", "r"}});
  d->base().ajouter("files", remplissage);
  const std::string id = d->publier_fichier("p7", "a.txt", "v1");
  constexpr int fois = 40;
  auto c = client();
  const std::string auth = "Authorization: Bearer " + d->jeton(ana);
  std::thread versions([&] {
    for (int i = 0; i < fois; ++i) {
      auto r = c.post(site("/api/depot/p7"), fmt::format("v{}", i + 2),
                      {auth, "x-nom-fichier: a.txt", "x-enregistrer: 1", "x-file-id: " + id});
      EXPECT_EQ(r.statut, 200) << r.corps;
    }
  });
  for (int i = 0; i < fois; ++i) {
    auto r = c.post(table("files"), json({{"id", fmt::format("b{}", i)}, {"project_id", "p7"}, {"name", "b"}}).dump(),
                    {acces()[0], acces()[1], "Content-Type: application/json"});
    EXPECT_EQ(r.statut, 201) << r.corps;
  }
  versions.join();
  const json lignes = d->base().lire("files");
  for (int i = 0; i < fois; ++i) {
    const std::string b = fmt::format("b{}", i);
    EXPECT_TRUE(std::any_of(lignes.begin(), lignes.end(), [&](const json& l) { return l["id"] == b; })) << b;
  }
  auto f = std::find_if(lignes.begin(), lignes.end(), [&](const json& l) { return l["id"] == id; });
  ASSERT_NE(f, lignes.end());
  EXPECT_EQ((*f)["current_version"], fois + 1);
  EXPECT_EQ(d->base().lire("file_versions").size(), static_cast<std::size_t>(fois + 1));
}

// A version published from elsewhere: its own object, a `file_versions` row,
// `current_version` raised; the read route serves it, and a file that is gone
// takes none.
TEST_F(DoubleSite, UneNouvelleVersionPublieeEstCelleQuOnLit) {
  const std::string id = d->publier_fichier("p8", "kick.wav", "v1");
  EXPECT_EQ(d->publier_version(id, "version 2"), 2u);
  const json f = d->base().lire("files");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["current_version"], 2);
  const json v = d->base().lire("file_versions");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]["version_no"], 2);
  EXPECT_EQ(v[1]["size_bytes"], 9);
  EXPECT_EQ(v[1]["contenu_sha256"], sha256_hexa("version 2"));
  EXPECT_NE(v[0]["storage_path"], v[1]["storage_path"]);
  EXPECT_EQ(d->contenu_objet(v[0]["storage_path"].get<std::string>()), "v1");

  auto c = client();
  auto lu = c.post(site("/api/lire-fichier"), json({{"fileId", id}}).dump(), {"Authorization: Bearer " + d->jeton(ana)});
  ASSERT_EQ(lu.statut, 200) << lu.corps;
  auto objet = c.get(json::parse(lu.corps)["url"].get<std::string>(), {});
  EXPECT_EQ(objet.corps, "version 2");

  d->base().en_une_fois([](BaseRest::Tables& t) {
    t.modifier("files", [](json& l) {
      l["deleted_at"] = "2026-01-01T00:00:00Z";
      return true;
    });
  });
  EXPECT_EQ(d->publier_version(id, "v3"), std::nullopt);
  EXPECT_EQ(d->publier_version("absent", "v3"), std::nullopt);
}

}  // namespace
}  // namespace vrix::essai::double_service
