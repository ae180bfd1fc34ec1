#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "noyau/appli.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/commun.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::commun {
namespace {

using plateforme::essai::EveilCompteur;
using plateforme::essai::HorlogeManuelle;

TEST(ClasserErreur, Classes) {
  struct C {
    const char* texte;
    std::optional<std::string> code;
  };
  const std::vector<C> cas = {
      {"place_mac", "place_mac"},
      {"PLACE_MAC", "place_mac"},
      {"place_mac ", std::nullopt},
      {"Place basse sur le Mac (401)", "place_mac"},  // first rule wins
      {"3 Go libres seulement", "place_mac"},
      {"plus de place libre", "place_mac"},
      {"Refusé (401)", "reconnexion"},
      {"JWT expired", "reconnexion"},
      {"Reconnecte-toi", "reconnexion"},
      {"RÉSERVE pleine", "reserve_pleine"},
      {"reserve", "reserve_pleine"},
      {"Payload too large (413)", "reserve_pleine"},
      {"le stockage a refusé", "reserve_pleine"},
      {"site (503) stockage occupé", std::nullopt},
      {"site (503) stockage mis en pause", "suspendu"},
      {"Site (502) stockage suspendu", "suspendu"},
      {"envois mis en pause", "suspendu"},
      {"mise en pause", std::nullopt},  // "mis en pause" is not in it
      {"Envois SUSPENDUS", "suspendu"},
      {"Connexion perdue", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(classer_erreur(c.texte), c.code) << c.texte;
}

TEST(EstSessionExpiree, Cas) {
  EXPECT_TRUE(est_session_expiree("Session EXPIRÉE"));
  EXPECT_TRUE(est_session_expiree("la session a expiré"));
  EXPECT_TRUE(est_session_expiree("SESSION refusée (401)"));
  EXPECT_FALSE(est_session_expiree("jeton expiré"));
  EXPECT_FALSE(est_session_expiree("session fermée"));
}

TEST(Maintenant, SurLHorlogeDeLAppli) {
  using namespace std::chrono;
  auto h = std::make_unique<HorlogeManuelle>(system_clock::time_point{seconds(1'700'000'000) + milliseconds(900)});
  auto* horloge = h.get();
  Appli app(Appli::Options{.horloge = std::move(h), .reglages = Reglages::de_construction(), .fils = 1});
  EXPECT_EQ(maintenant(app), 1'700'000'000u);
  horloge->avancer(hours(6));
  EXPECT_EQ(maintenant(app), 1'700'000'000u + 6 * 3600);
  Appli avant(Appli::Options{.horloge = std::make_unique<HorlogeManuelle>(system_clock::time_point{seconds(-5)}),
                             .reglages = Reglages::de_construction(),
                             .fils = 1});
  EXPECT_EQ(maintenant(avant), 0u);
}

TEST(ContenuIdentique, Cas) {
  const std::string d = "ab12";
  struct C {
    const char* ligne;
    bool attendu;
  };
  const std::vector<C> cas = {
      {R"({"sha256":"ab12","octets":1024})", true},
      {R"({"sha256":"ab12","octets":1024.0})", false},
      {R"({"sha256":"AB12","octets":1024})", false},
      {R"({"sha256":"ab12","octets":1025})", false},
      {R"({"sha256":"ab12","octets":-1024})", false},
      {R"({"sha256":"ab12","octets":"1024"})", false},
      {R"({"sha256":"ab12"})", false},
      {R"({"octets":1024})", false},
      {R"({"sha256":null,"octets":1024})", false},
      {R"([1024])", false},
  };
  for (const auto& c : cas) EXPECT_EQ(contenu_identique(nlohmann::json::parse(c.ligne), d, 1024), c.attendu) << c.ligne;
  EXPECT_TRUE(contenu_identique(nlohmann::json::parse(R"({"sha256":"","octets":0})"), "", 0));
  EXPECT_TRUE(contenu_identique(nlohmann::json::parse(R"({"sha256":"x","octets":18446744073709551615})"), "x",
                                18446744073709551615u));
}

TEST(TitrePropre, Decorations) {
  EXPECT_EQ(titre_propre("Mon Morceau ✅  "), "Mon Morceau");
  EXPECT_EQ(titre_propre("Mon Morceau ✔\uFE0F 🔄"), "Mon Morceau");
  EXPECT_EQ(titre_propre("✅ ✔️"), "✅ ✔️");  // only decorations: as the first cleaning gives it
  EXPECT_EQ(titre_propre("Beat Project ✅"), "Beat");
  EXPECT_EQ(titre_propre("Beat_backup.als ✅"), "Beat");
  EXPECT_EQ(titre_propre("✅ Beat"), "✅ Beat");
}

struct AvecEveil {
  EveilCompteur* eveil;
  Appli app;
  AvecEveil(std::unique_ptr<EveilCompteur> e = std::make_unique<EveilCompteur>())
      : eveil(e.get()),
        app(Appli::Options{.horloge = {},
                           .reglages = Reglages::de_construction(), .fils = 1, .eveil = std::move(e)}) {}
};

// The request is answered off the caller's thread: poll for its effect.
template <class F>
bool jusqua(F condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

TEST(GarderEveille, DeuxTransfertsSeChevauchent) {
  AvecEveil a;
  {
    auto premier = garder_eveille(a.app);
    EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
    std::optional<GardeEveil> second = garder_eveille(a.app);
    EXPECT_EQ(a.eveil->commencees(), 1);  // one activity serves both
    {
      GardeEveil fini = std::move(premier);  // the first transfer ends here
    }
    EXPECT_EQ(a.eveil->tenues(), 1);
    second.reset();
    EXPECT_EQ(a.eveil->tenues(), 0);
  }
  relacher_eveil(a.app);  // at zero: nothing changes
  EXPECT_EQ(a.eveil->tenues(), 0);
  auto encore = garder_eveille(a.app);
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
  EXPECT_EQ(a.eveil->commencees(), 2);
  EXPECT_EQ(a.eveil->raisons(), (std::vector<std::string>{"Envoi VRIX en cours", "Envoi VRIX en cours"}));
}

TEST(GarderEveille, FilsConcurrentsNOuvrentQuUneActivite) {
  AvecEveil a;
  std::vector<std::thread> fils;
  auto tenue = garder_eveille(a.app);
  for (int i = 0; i < 8; ++i) {
    fils.emplace_back([&] {
      for (int k = 0; k < 500; ++k) auto g = garder_eveille(a.app);
    });
  }
  for (auto& f : fils) f.join();
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
  EXPECT_EQ(a.eveil->commencees(), 1);
}

TEST(GarderEveille, ChaqueAppliASonPropreCompte) {
  AvecEveil a;
  AvecEveil b;
  auto g = garder_eveille(a.app);
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
  EXPECT_EQ(b.eveil->commencees(), 0);
}

// A system that takes its time never holds up the transfer that asks, nor the
// guards and releases of the others.
TEST(GarderEveille, UneDemandeLenteNeRetientPersonne) {
  AvecEveil a;
  a.eveil->retenir();
  std::optional<GardeEveil> premier = garder_eveille(a.app);
  // Here only because the request runs elsewhere: it is still held back.
  EXPECT_TRUE(jusqua([&] { return a.eveil->demandes_en_attente() == 1; }));
  {
    auto second = garder_eveille(a.app);
  }
  EXPECT_EQ(a.eveil->demandes_en_attente(), 1);
  a.eveil->liberer();
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
  EXPECT_EQ(a.eveil->commencees(), 1);
  premier.reset();
  EXPECT_EQ(a.eveil->tenues(), 0);
}

// The answer comes after its transfers ended and a new one began: the late
// activity is let go, the new transfer's own request holds.
TEST(GarderEveille, ReponseTardiveApresLaFinDesTransferts) {
  AvecEveil a;
  a.eveil->retenir();
  std::optional<GardeEveil> g = garder_eveille(a.app);
  ASSERT_TRUE(jusqua([&] { return a.eveil->demandes_en_attente() == 1; }));
  g.reset();
  a.eveil->liberer();
  EXPECT_TRUE(jusqua([&] { return a.eveil->commencees() == 1; }));
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 0; }));

  a.eveil->retenir();
  g = garder_eveille(a.app);
  ASSERT_TRUE(jusqua([&] { return a.eveil->demandes_en_attente() == 1; }));
  g.reset();
  g = garder_eveille(a.app);  // a second rise while the first answer is pending
  ASSERT_TRUE(jusqua([&] { return a.eveil->demandes_en_attente() == 2; }));
  a.eveil->liberer();
  EXPECT_TRUE(jusqua([&] { return a.eveil->commencees() == 3; }));
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
  g.reset();
  EXPECT_EQ(a.eveil->tenues(), 0);
}

class GarderEveilleBac : public essai::BacASable {};

// No system bus: guards go on without waiting, the failure is logged once and
// asked again only after the count came back to zero.
TEST_F(GarderEveilleBac, RefusNoteUneFoisEtRedemandeApresLeRetourAZero) {
  AvecEveil a;
  a.eveil->refuser(true);
  std::optional<GardeEveil> g = garder_eveille(a.app);
  ASSERT_TRUE(jusqua([&] { return a.eveil->commencees() == 1; }));
  for (int i = 0; i < 10; ++i) auto autre = garder_eveille(a.app);
  EXPECT_EQ(a.eveil->commencees(), 1);
  auto ligne = [&] { return lire(donnees() / "journal.txt"); };
  EXPECT_TRUE(jusqua([&] { return ligne().find("veille : ") != std::string::npos; }));
  g.reset();
  g = garder_eveille(a.app);
  EXPECT_TRUE(jusqua([&] { return a.eveil->commencees() == 2; }));
  g.reset();
  // Once the system answers again, the next transfer holds its activity.
  a.eveil->refuser(false);
  g = garder_eveille(a.app);
  EXPECT_TRUE(jusqua([&] { return a.eveil->tenues() == 1; }));
  EXPECT_EQ(a.eveil->commencees(), 3);
  const std::string j = ligne();
  EXPECT_EQ(j.find("veille : "), j.rfind("veille : ")) << j;
}

}  // namespace
}  // namespace vrix::commun
