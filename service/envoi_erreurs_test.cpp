#include "service/envoi_erreurs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/config.hpp"
#include "service/journal.hpp"
#include "tests/session_double.hpp"

namespace vrix::journal {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::ReponseRest;
using nlohmann::json;

std::string ligne(const std::string& texte) { return json{{"ligne", texte}}.dump(); }

class EnvoiErreurs : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // Warm the public key so that the journal of the double shows only the call.
    auto cle = attendre(config::cle_publique(*app, d->reference()));
    ASSERT_TRUE(cle) << cle.error();
    repondre([](const AppelProcedure&) {});
    d->vider_journal();
  }

  // The procedure answers 204 after running `pendant`.
  void repondre(std::function<void(const AppelProcedure&)> pendant) {
    d->procedure(std::string(PROCEDURE_ERREURS), {"p_version", "p_systeme", "p_lignes"},
                 [pendant](const AppelProcedure& a) {
                   pendant(a);
                   return ReponseRest{204, "", {}};
                 });
  }

  fs::path file() const { return *chemin_file(*app); }
  void remplir(const std::vector<std::string>& lignes) {
    std::string t;
    for (const auto& l : lignes) t += l + "\n";
    ecrire(file(), t);
  }
  std::vector<json> appels() const { return d->appels(std::string(PROCEDURE_ERREURS)); }
};

TEST_F(EnvoiErreurs, FileVideOuAbsenteAucuneRequete) {
  attendre(envoyer_erreurs(*app));
  remplir({});
  attendre(envoyer_erreurs(*app));
  remplir({"pas du json", R"({"autre":1})"});
  attendre(envoyer_erreurs(*app));
  EXPECT_TRUE(d->journal().empty());
}

TEST_F(EnvoiErreurs, LignesEnvoyeesRetireesCommeUnMultiensemble) {
  remplir({ligne("a"), "pas du json", ligne("b"), ligne("a")});
  // During the call: one more "a" and a new "c" are queued; they stay.
  repondre([this](const AppelProcedure&) {
    mettre_en_file(*app, "a");
    mettre_en_file(*app, "c");
  });
  attendre(envoyer_erreurs(*app));
  ASSERT_EQ(appels().size(), 1u);
  EXPECT_EQ(appels()[0], (json{{"p_version", "1.6.12"}, {"p_systeme", "linux"}, {"p_lignes", {"a", "b", "a"}}}));
  EXPECT_EQ(lire(file()), ligne("a") + "\n" + ligne("c") + "\n");
  const std::string journal_avant = journal_appli();

  // All sent: an empty file.
  repondre([](const AppelProcedure&) {});
  attendre(envoyer_erreurs(*app));
  EXPECT_EQ(lire(file()), "");
  EXPECT_EQ(appels().back()["p_lignes"], (json{"a", "c"}));
  // The sender logs nothing.
  EXPECT_EQ(journal_appli(), journal_avant);
}

TEST_F(EnvoiErreurs, UnEchecGardeToutLaFile) {
  const std::string contenu = ligne("a") + "\nillisible\n" + ligne("b") + "\n";
  ecrire(file(), contenu);
  d->procedure(std::string(PROCEDURE_ERREURS), [](const AppelProcedure&) {
    return ReponseRest{500, R"({"message":"non"})", {}};
  });
  attendre(envoyer_erreurs(*app));
  EXPECT_EQ(d->journal().size(), 1u);
  EXPECT_EQ(lire(file()), contenu);
  // Without a session no call is made, and the queue stays too.
  deconnecter();
  d->vider_journal();
  attendre(envoyer_erreurs(*app));
  EXPECT_TRUE(d->journal().empty());
  EXPECT_EQ(lire(file()), contenu);
}

}  // namespace
}  // namespace vrix::journal
