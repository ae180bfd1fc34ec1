// The locations' host with the real extension over the service double: what
// its replica and cache hold after the working set's passes, as the domain
// tool drives them through the socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "fichiers/extension/bibliotheque.hpp"
#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"
#include "service/session_partagee.hpp"
#include "tests/appli_essai.hpp"
#include "tests/client_hote.hpp"
#include "tests/hote_extension.hpp"
#include "tests/session_double.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using plateforme::fournisseur::Hote;
using plateforme::fournisseur::Replique;
using Ids = std::set<std::string>;

const std::string R(extension::RACINE);

class EmplacementsHote : public essai::ExtensionSurDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    ASSERT_NO_FATAL_FAILURE(preparer_extension());
    ecrire(*extension::conteneur(*app) / "bibliotheque.json",
           json{{"activites", json::array({{{"org", org},
                                            {"nom", "Ana"},
                                            {"studio", false},
                                            {"projets", json::array({{{"id", "P1"}, {"titre", "Demo"},
                                                                      {"place", json::array({"En cours"})}},
                                                                     {{"id", "P2"}, {"titre", "Vieux"},
                                                                      {"place", json::array({"Sortis"})}}})}}})}}
               .dump());

    ASSERT_NO_FATAL_FAILURE(demarrer());
    client = std::make_unique<essai::ClientHote>(racine / "run" / "fichiers.sock");
    ASSERT_EQ(client->demander({{"op", "ajouter"}, {"identifiant", org}, {"nom", "Ana"}}), json::object());
    hote->attendre_passes();
    replique = hote->replique(org);
    ASSERT_NE(replique, nullptr);
  }
  void TearDown() override {
    client.reset();
    if (hote) hote->attendre_passes();
    hote.reset();
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    SessionDouble::TearDown();
  }

  // A host running the real extension over this application.
  void demarrer() {
    auto o = essai::options_hote_extension(*app, types, racine, maison);
    auto h = Hote::demarrer(std::move(o));
    ASSERT_TRUE(h && *h);
    hote = std::move(*h);
  }
  // What --signaler does for this activity, and the pass it starts.
  void signaler() {
    ASSERT_EQ(client->demander({{"op", "signaler"}, {"identifiant", org}}), json::object());
    hote->attendre_passes();
  }
  // garder.json is read at most once a second of the clock.
  void garder(const std::vector<std::string>& ids) {
    ecrire(*extension::conteneur(*app) / "garder.json", json(ids).dump());
    horloge->avancer(2s);
  }
  Ids ids_de(const std::vector<plateforme::ProprietesElement>& elements) {
    Ids r;
    for (const auto& e : elements) r.insert(e.identifiant);
    return r;
  }
  Ids enfants(const std::string& conteneur) {
    auto l = replique->lister(conteneur);
    EXPECT_TRUE(l);
    return l ? ids_de(*l) : Ids{};
  }

  plateforme::essai::TypesContenuEssai types;
  std::unique_ptr<Hote> hote;
  std::unique_ptr<essai::ClientHote> client;
  std::shared_ptr<Replique> replique;
};

TEST_F(EmplacementsHote, UnePasseTientLArbreDeLaBibliothequeEtUnDepotRemisPart) {
  // The tree as the extension builds it from bibliotheque.json.
  auto a = extension::activite(*app, org);
  ASSERT_TRUE(a);
  Ids attendus;
  for (const auto& e : extension::arbre(*app, *a)) attendus.insert(e.identifiant());
  ASSERT_TRUE(attendus.contains("p:P1") && attendus.contains("p:P2"));
  for (const auto& id : attendus) EXPECT_TRUE(replique->element(id)) << id;
  EXPECT_EQ(replique->element("p:P1")->parent, extension::id_dossier({"En cours"}));

  // A deposit made in the location, then handed over by the deposit pass.
  const std::string depot = extension::nouvel_identifiant();
  ASSERT_TRUE(attendre(app->bloquant(
      [&] { return extension::ecrire_pose(*app, depot, org, {R, "note.txt", true}).has_value(); })));
  signaler();
  ASSERT_TRUE(replique->element("n:" + depot));
  EXPECT_TRUE(enfants(R).contains("n:" + depot));

  ASSERT_TRUE(attendre(app->bloquant([&] {
    extension::retirer_pose(*app, depot, org);
    return fichiers::ecrire_atomique(*extension::depot(*app, org) / "remis.json",
                                     json{{"n:" + depot, true}}.dump())
        .has_value();
  })));
  signaler();
  EXPECT_FALSE(replique->element("n:" + depot));
  for (const auto& id : attendus) EXPECT_TRUE(replique->element(id)) << id;

  // The replica outlives the host: a new one starts from the stored anchor
  // with every item.
  client.reset();
  hote.reset();
  replique.reset();
  ASSERT_NO_FATAL_FAILURE(demarrer());
  hote->attendre_passes();
  replique = hote->replique(org);
  for (const auto& id : attendus) EXPECT_TRUE(replique->element(id)) << id;
}

TEST_F(EmplacementsHote, UnProjetGardeEstEnCacheEtYResteAuFilDesPasses) {
  const std::string a = d->publier_fichier("P1", "a.wav", "son a");
  const std::string b = d->publier_fichier("P1", "b.wav", "son b");
  const std::string ailleurs = d->publier_fichier("P2", "c.wav", "son c");
  garder({"p:P1"});
  signaler();
  ASSERT_EQ(replique->element("p:P1")->politique, plateforme::PolitiqueContenu::TelechargerEtGarder);
  for (const auto& [id, octets] : {std::pair{a, "son a"}, {b, "son b"}}) {
    auto chemin = replique->en_cache("f:" + id);
    ASSERT_TRUE(chemin) << id;
    EXPECT_EQ(fichiers::lire_tout(*chemin), octets);
  }
  EXPECT_FALSE(replique->en_cache("f:" + ailleurs));

  // Later passes, signalled or by the period, keep them.
  signaler();
  horloge->avancer(plateforme::fournisseur::PERIODE_PASSES + 1s);
  hote->signaler();
  hote->attendre_passes();
  EXPECT_TRUE(replique->en_cache("f:" + a));
  EXPECT_TRUE(replique->en_cache("f:" + b));
}

TEST_F(EmplacementsHote, UneVersionDeuxParaitQuandLaListeADeCinqMinutes) {
  const std::string id = d->publier_fichier("P1", "mix.wav", "version un");
  ASSERT_TRUE(enfants("p:P1").contains("f:" + id));
  auto un = replique->lire("f:" + id);
  ASSERT_TRUE(un);
  EXPECT_EQ(fichiers::lire_tout(*un), "version un");

  ASSERT_TRUE(d->publier_version(id, "version deux"));
  // The listing is fresh: the replica still shows the first version.
  enfants("p:P1");
  EXPECT_EQ(fichiers::lire_tout(*replique->lire("f:" + id)), "version un");

  horloge->avancer(plateforme::fournisseur::AGE_LISTE + 1s);
  hote->attendre_passes();
  enfants("p:P1");
  auto deux = replique->lire("f:" + id);
  ASSERT_TRUE(deux);
  EXPECT_EQ(fichiers::lire_tout(*deux), "version deux");
  // The old bytes went with the new version.
  std::vector<fs::path> en_cache;
  for (const auto& e : fs::directory_iterator(deux->parent_path())) en_cache.push_back(e.path());
  EXPECT_EQ(en_cache, std::vector<fs::path>{*deux});
}

}  // namespace
}  // namespace vrix
