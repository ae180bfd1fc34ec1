/*
 * Runs `signaler_echecs` against a doubled service whose `signaler_non_montes` accepts or refuses
 * on demand. Two linked projects, "Un" and "Deux", lie under the followed root. The tests pass
 * local files, then compare the lists the service received with the table left on disk, because
 * that table decides whether the next pass sends anything.
 */
#include "miroir/signalement.hpp"

#include <gtest/gtest.h>

#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"
#include "tests/envoi_essai.hpp"

namespace vrix::miroir {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using json = nlohmann::json;

// P1 sorts before P2, and the groups are held in a map by id: the expected sends rely on that
// order.
const std::string P1 = "11111111-1111-4111-8111-111111111111";
const std::string P2 = "22222222-2222-4222-8222-222222222222";

class Signalement : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    // The handler reads `refuser` at each call, so a test can switch from refusal to success
    // between two passes.
    d->procedure("signaler_non_montes", [this](const AppelProcedure&) {
      return ReponseRest{refuser ? 500 : 200, refuser ? R"({"message":"panne"})" : "null", {}};
    });
    registre::relier(*app, suivi() / "Un", P1);
    registre::relier(*app, suivi() / "Deux", P2);
    registre::appliquer(*app);
  }
  fs::path suivi() const { return racine / "projets"; }
  FichierLocal local(const std::string& relatif, const std::string& contenu, bool sans_donnees = false) {
    const auto chemin = fichier(relatif, contenu);
    // The fixed modification time lets a test record a fact that matches the file exactly.
    return FichierLocal{.chemin = chemin, .place = "", .nom_du_projet = "", .sous_dossiers = {}, .nom = "",
                        .nature = "", .taille = contenu.size(), .modifie = 1'600'000'000,
                        .sans_donnees = sans_donnees};
  }
  void signaler(const std::vector<FichierLocal>& fichiers,
                std::optional<std::vector<std::string>> projets = std::nullopt) {
    mener(signaler_echecs(*app, suivi(), fichiers, std::move(projets)));
  }
  // The lists sent since the last call, project → items.
  std::vector<std::pair<std::string, json>> envois() {
    std::vector<std::pair<std::string, json>> r;
    const auto appels = d->appels("signaler_non_montes");
    for (std::size_t i = vus; i < appels.size(); ++i) r.emplace_back(appels[i]["p_project"], appels[i]["p_fichiers"]);
    vus = appels.size();
    return r;
  }
  // Calls already returned by `envois`; refused ones count too, since the service did receive
  // them.
  std::size_t vus = 0;
  std::string etat() const { return lire(donnees() / std::string(NOM_NON_MONTES)); }
  void ecrire_echecs(const std::string& texte) const { ecrire(donnees() / std::string(NOM_ECHECS), texte); }
  bool refuser = false;
};

// Both empty lists go out once, then the saved "[]" silences the second pass. A retry asked for P2
// sends that project alone.
TEST_F(Signalement, UneListeVideEnvoyeeUneFoisPuisRienSaufReessaiDemande) {
  signaler({});
  EXPECT_EQ(envois(), (std::vector<std::pair<std::string, json>>{{P1, json::array()}, {P2, json::array()}}));
  EXPECT_EQ(json::parse(etat()), json({{P1, "[]"}, {P2, "[]"}}));
  EXPECT_NE(journal_appli().find("non montés : liste envoyée au site pour 2 projet(s)"), std::string::npos);

  signaler({});
  EXPECT_TRUE(envois().empty());

  d->procedure("radivo_reglages_projets", [](const AppelProcedure&) {
    return ReponseRest{200, json::array({{{"projet", P2}, {"reessayerDemandeLe", "2026-12-17T08:00:00Z"}}}).dump(), {}};
  });
  // Loads the settings the pass consults; without it the retry request would be unknown.
  ASSERT_TRUE(mener(reglages::lire_projets(*app, "org")));
  signaler({});
  EXPECT_EQ(envois(), (std::vector<std::pair<std::string, json>>{{P2, json::array()}}));
  // Nothing has cleared the request, so the same list leaves again.
  signaler({});
  EXPECT_EQ(envois(), (std::vector<std::pair<std::string, json>>{{P2, json::array()}}));
}

TEST_F(Signalement, LesItemsTriesRelatifsAuProjetEtLesEchecsComptes) {
  // Of the five lines, the one that is no JSON and the one whose reason is 42 are dropped: three
  // tries remain, and the last reason, the 500, decides the message. That last line has no line
  // break and must still be read.
  ecrire_echecs(std::string("pas du json\n") + R"({"chemin":")" + (suivi() / "Un/b.wav").string() +
                R"(","raison":"Lecture impossible : x"})" + "\r\n" + R"({"chemin":")" +
                (suivi() / "Un/b.wav").string() + R"(","raison":42})" + "\n" + R"({"chemin":")" +
                (suivi() / "Un/b.wav").string() + R"(","raison":"Refusé par le site (502). [POST /init]"})" + "\r\n" +
                R"({"chemin":")" + (suivi() / "Un/b.wav").string() + R"(","raison":"Refusé par le site (500)."})");
  const auto b = local("Un/b.wav", "bbb");
  const auto a = local("Un/Prises/a.wav", "aa", true);
  const auto vide = local("Un/vide.wav", "");
  const auto dehors = local("Libre/x.wav", "xxx");
  const auto monte = local("Deux/m.wav", "mm");
  // Same size and time as the local file, so "m.wav" counts as sent and the list of P2 is empty.
  noter_fait(*app, monte.chemin, 2, 1'600'000'000, "f-m");
  signaler({b, a, vide, dehors, monte});
  const auto e = envois();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].first, P1);
  // "b.wav" was passed first, but "Prises/a.wav" leads, as capitals sort before small letters in
  // byte order. The empty file and the one outside any project give no item.
  EXPECT_EQ(e[0].second, json::parse(R"([
    {"chemin":"Prises/a.wav","essais":0,"octets":2,"raison":"Dans iCloud, montée au prochain passage"},
    {"chemin":"b.wav","essais":3,"octets":3,"raison":"Le site n'a pas répondu, nouvel essai prévu"}])"));
  EXPECT_EQ(e[1], (std::pair<std::string, json>{P2, json::array()}));
  // The state keeps the exact compact text that was sent.
  EXPECT_EQ(json::parse(etat())[P1], e[0].second.dump());
}

// "ancien" is not even a list: the entry of a project outside the filter is carried over as plain
// text, and its waiting file is not reported.
TEST_F(Signalement, UnFiltreLaisseLesAutresProjetsIntacts) {
  ecrire(donnees() / std::string(NOM_NON_MONTES), json({{P2, "ancien"}}).dump());
  signaler({local("Deux/d.wav", "ddd")}, std::vector<std::string>{P1});
  EXPECT_EQ(envois(), (std::vector<std::pair<std::string, json>>{{P1, json::array()}}));
  EXPECT_EQ(json::parse(etat()), json({{P1, "[]"}, {P2, "ancien"}}));
}

// The damaged text must survive byte for byte, which shows that the pass stopped before the write.
TEST_F(Signalement, SansSessionRienNEstEnvoyeNiReecrit) {
  ecrire(donnees() / std::string(NOM_NON_MONTES), "{abîmé");
  deconnecter();
  signaler({local("Un/u.wav", "uuu")});
  EXPECT_TRUE(envois().empty());
  EXPECT_EQ(etat(), "{abîmé");
}

TEST_F(Signalement, UneProcedureRefuseeNeRetientRienEtRepartEnsuite) {
  ecrire(donnees() / std::string(NOM_NON_MONTES), "{abîmé");
  refuser = true;
  signaler({}, std::vector<std::string>{P1});
  EXPECT_EQ(envois().size(), 1u);
  EXPECT_EQ(journal_appli().find("non montés"), std::string::npos);
  // A damaged table counts as empty and is replaced whole.
  EXPECT_EQ(json::parse(etat()), json::object());
  refuser = false;
  // The same list as in the refused pass goes out again because no entry was kept for it; once
  // accepted, it is recorded.
  signaler({}, std::vector<std::string>{P1});
  EXPECT_EQ(envois().size(), 1u);
  EXPECT_EQ(json::parse(etat()), json({{P1, "[]"}}));
}

}  // namespace
}  // namespace vrix::miroir
