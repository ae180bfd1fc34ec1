#include "fichiers/extension/session.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/session_partagee.hpp"
#include "tests/session_double.hpp"

namespace vrix::extension {
namespace {

using essai::double_service::Panne;
using essai::double_service::Service;

class LecturesExtension : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    ecrire_session(d->jeton(essai::ANA, 3600));
  }

  fs::path dossier() { return *conteneur(*app); }

  // As the application writes it.
  void ecrire_session(const std::string& jeton) {
    auto doc = fichiers::document_session(*app, d->cle_anon(), jeton, app->reglages().reference);
    ASSERT_TRUE(doc);
    fs::create_directories(dossier());
    ecrire(dossier() / "session.json", *doc);
  }

  static std::string ident(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%05d", i);
    return id;
  }

  // Added in reverse: the order comes from the request, not the table.
  void remplir(int n) {
    nlohmann::json lignes = nlohmann::json::array();
    for (int i = n - 1; i >= 0; --i) lignes.push_back({{"id", ident(i)}, {"project_id", "P1"}, {"name", "n"}});
    d->base().remplacer("files", lignes);
  }

  std::vector<std::string> cibles_rest() const {
    std::vector<std::string> c;
    for (const auto& v : d->journal()) {
      if (v.service == Service::Rest) c.push_back(v.cible);
    }
    return c;
  }

  std::expected<Lignes, Echec> tout() {
    return attendre(lire_tout(*app, "files", {{"select", "id,name"}, {"project_id", "eq.P1"}}));
  }
  std::expected<Lignes, Echec> une() { return attendre(lire_table(*app, "files", {{"select", "id"}})); }
};

template <class E>
const E* echec(const std::expected<Lignes, Echec>& r) {
  return r ? nullptr : std::get_if<E>(&r.error());
}

bool non_authentifie(const std::expected<Lignes, Echec>& r) {
  auto* e = echec<plateforme::ErreurFournisseur>(r);
  return e != nullptr && *e == plateforme::ErreurFournisseur::non_authentifie();
}

TEST_F(LecturesExtension, PagesDeMilleDansLOrdre) {
  const std::string debut = "/rest/v1/files?select=id%2Cname&project_id=eq.P1&order=id&limit=1000&offset=";
  struct Cas {
    int lignes;
    std::vector<std::string> offsets;
  };
  for (const Cas& c : {Cas{2500, {"0", "1000", "2000"}}, Cas{1000, {"0", "1000"}}, Cas{0, {"0"}}}) {
    SCOPED_TRACE(c.lignes);
    remplir(c.lignes);
    d->vider_journal();
    auto r = tout();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), static_cast<std::size_t>(c.lignes));
    for (int i = 0; i < c.lignes; ++i) {
      if ((*r)[static_cast<std::size_t>(i)]["id"] != ident(i)) {
        ADD_FAILURE() << "ligne " << i << " : " << (*r)[static_cast<std::size_t>(i)].dump();
        break;
      }
    }
    std::vector<std::string> attendu;
    for (const auto& o : c.offsets) attendu.push_back(debut + o);
    EXPECT_EQ(cibles_rest(), attendu);
  }
}

TEST_F(LecturesExtension, EntetesDeLaSession) {
  remplir(1);
  d->vider_journal();
  ASSERT_TRUE(une());
  const auto j = d->journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].methode, "GET");
  EXPECT_EQ(j[0].entetes.at("apikey"), d->cle_anon());
  EXPECT_EQ(j[0].entetes.at("authorization").rfind("Bearer ey", 0), 0u);
}

TEST_F(LecturesExtension, ReponsesRefuseesEtCorpsInattendus) {
  remplir(3);
  for (int statut : {403, 404, 500}) {
    Panne p;
    p.service = Service::Rest;
    p.statuts = {statut};
    d->ajouter_panne(p);
    auto r = une();
    auto* e = echec<Erreur>(r);
    ASSERT_NE(e, nullptr) << statut;
    EXPECT_EQ(*e, (Erreur{Erreur::Cas::Reponse, statut}));
  }
  {
    Panne p;
    p.service = Service::Rest;
    p.statuts = {200};
    p.corps_donne = R"({"message":"pas de table"})";
    d->ajouter_panne(p);
    auto r = une();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  {
    Panne p;
    p.service = Service::Rest;
    p.statuts = {200};
    p.corps_donne = R"([{"id":"a"},3])";
    d->ajouter_panne(p);
    auto r = une();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  {
    Panne p;
    p.service = Service::Rest;
    p.corps = Panne::Corps::Texte;
    d->ajouter_panne(p);
    EXPECT_NE(echec<ErreurLecteur>(une()), nullptr);
  }
  // A failed page drops what came before it.
  remplir(1500);
  Panne p;
  p.service = Service::Rest;
  p.pendant = [&] {
    Panne suivante;
    suivante.service = Service::Rest;
    suivante.statuts = {503};
    d->ajouter_panne(suivante);
  };
  d->ajouter_panne(p);
  d->vider_journal();
  auto r = tout();
  ASSERT_EQ(d->journal().size(), 2u);
  auto* e = echec<Erreur>(r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->statut, 503);
}

TEST_F(LecturesExtension, JetonExpireDonneNonAuthentifie) {
  ecrire_session(d->jeton(essai::ANA, -10));
  d->vider_journal();
  EXPECT_TRUE(non_authentifie(tout()));
  ASSERT_EQ(d->journal().size(), 1u);
  EXPECT_EQ(d->journal()[0].statut, 401);
}

TEST_F(LecturesExtension, SessionInutilisableRienNEstEnvoye) {
  const std::vector<std::string> documents = {
      R"({"rest":"https://x.test/rest/v1","cle":"c","jeton":"j","site":"https://s.test"})",
      R"({"rest":"https://x.test/rest/v1","cle":"c","jeton":12,"site":"https://s.test","org":"o"})",
      R"(["rest"])",
      "pas du json",
  };
  d->vider_journal();
  for (const auto& doc : documents) {
    ecrire(dossier() / "session.json", doc);
    EXPECT_TRUE(non_authentifie(tout())) << doc;
  }
  fs::remove(dossier() / "session.json");
  EXPECT_TRUE(non_authentifie(une()));
  EXPECT_TRUE(d->journal().empty());

  auto s = lire_session(
      R"({"rest":"r","cle":"c","jeton":"j","site":"s","org":"o","autre":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rest + s->cle + s->jeton + s->site + s->org, "rcjso");
}

TEST_F(LecturesExtension, JetonRenouveleEntreDeuxPages) {
  remplir(1200);
  const std::string nouveau = d->jeton(essai::ANA, 7200);
  Panne p;
  p.service = Service::Rest;
  p.pendant = [&] { ecrire_session(nouveau); };
  d->ajouter_panne(p);
  d->vider_journal();
  auto r = tout();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1200u);
  const auto j = d->journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_NE(j[0].entetes.at("authorization"), "Bearer " + nouveau);
  EXPECT_EQ(j[1].entetes.at("authorization"), "Bearer " + nouveau);
}

TEST_F(LecturesExtension, ErreurDeTransportTelleQuelle) {
  Panne p;
  p.service = Service::Rest;
  p.couper_reponse_apres = 0;
  p.statuts = {200};
  p.corps_donne = R"([{"id":"a"}])";
  d->ajouter_panne(p);
  EXPECT_NE(echec<main::ErreurTransport>(une()), nullptr);
}

}  // namespace
}  // namespace vrix::extension
