#include "plateforme/essai/hote_fournisseur.hpp"

#include "plateforme/essai/extension_refusante.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace vrix::plateforme::essai {
namespace {

using namespace std::chrono_literals;

// Answers each lookup as `fois` says: 0 never, 1 once, 2 twice; in a thread when `plus_tard`.
class ExtensionReglable final : public ExtensionRefusante {
 public:
  ExtensionReglable(int fois, bool plus_tard, std::filesystem::path temporaire)
      : fois_(fois), plus_tard_(plus_tard), temporaire_(std::move(temporaire)) {}
  std::shared_ptr<Progression> itemForIdentifier(std::string id, RappelElement fin) override {
    auto repondre = [fois = fois_, id, fin] {
      for (int i = 0; i < fois; ++i) {
        ProprietesElement e;
        e.identifiant = id;
        fin(e, std::nullopt);
      }
    };
    if (plus_tard_)
      std::thread(repondre).detach();
    else
      repondre();
    return std::make_shared<Progression>();
  }
  std::shared_ptr<Progression> fetchContentsForItemWithIdentifier(std::string, RappelContenu fin) override {
    fin(temporaire_, std::nullopt, std::nullopt);
    return std::make_shared<Progression>(100);
  }
  std::shared_ptr<Progression> deleteItemWithIdentifier(std::string, RappelSuppression fin) override {
    fin(std::nullopt);
    return std::make_shared<Progression>();
  }
  std::unique_ptr<EnumerateurFournisseur> enumeratorForContainerItemIdentifier(std::string) override {
    return nullptr;
  }

 private:
  int fois_;
  bool plus_tard_;
  std::filesystem::path temporaire_;
};

HoteFournisseur::Fabrique fabrique(int fois, bool plus_tard) {
  return [=](const std::string&, const GestionnaireFournisseur& g) {
    return std::make_unique<ExtensionReglable>(fois, plus_tard, *g.temporaryDirectory());
  };
}

std::filesystem::path racine() {
  return std::filesystem::path(::testing::TempDir()) / ("hote_fournisseur-" + std::to_string(::getpid()));
}

TEST(HoteFournisseur, UneExtensionParDomaineEtSonDossierTemporaire) {
  HoteFournisseur hote(racine(), fabrique(1, false));
  EXPECT_EQ(&hote.extension("a"), &hote.extension("a"));
  EXPECT_NE(&hote.extension("a"), &hote.extension("b"));
  auto c = hote.contenu("b", "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fichier, hote.dossier_temporaire("b"));
  EXPECT_TRUE(std::filesystem::is_directory(hote.dossier_temporaire("b")));
  EXPECT_NE(hote.dossier_temporaire("a"), hote.dossier_temporaire("b"));
}

TEST(HoteFournisseur, ChaqueRappelNoteAvecSonMoment) {
  HoteFournisseur hote(racine(), fabrique(1, true));
  auto c = hote.element("a", "x");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->element->identifiant, "x");
  EXPECT_FALSE(c->erreur);
  EXPECT_TRUE(hote.supprimer("a", "x")->a_l_instant);
  EXPECT_EQ(hote.completions().size(), 2u);
}

TEST(HoteFournisseur, UnRappelAppeleDeuxFoisOuJamaisFaitEchouer) {
  EXPECT_NONFATAL_FAILURE(
      {
        HoteFournisseur hote(racine(), fabrique(2, false));
        hote.element("a", "x");
      },
      "appelé 2 fois");
  EXPECT_NONFATAL_FAILURE(
      {
        HoteFournisseur hote(racine(), fabrique(0, false), 50ms);
        EXPECT_FALSE(hote.element("a", "x"));
      },
      "rappel absent");
}

}  // namespace
}  // namespace vrix::plateforme::essai
