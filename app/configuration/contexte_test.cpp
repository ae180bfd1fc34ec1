#include "app/configuration/contexte.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "reglages_construction.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::configuration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Contexte : public essai::BacASable {};

std::string base64(const std::string& texte) {
  std::string octets(texte.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(octets.data()),
                                reinterpret_cast<const unsigned char*>(texte.data()), static_cast<int>(texte.size()));
  if (n < 0) return {};
  const auto remplissage = texte.size() - texte.find_last_not_of('=') - 1;
  octets.resize(static_cast<size_t>(n) - remplissage);
  return octets;
}

TEST_F(Contexte, IdentitePaquetEtInterrupteurs) {
  const auto c = main::contexte_genere();
  const auto& id = c.configuration.identite;
  EXPECT_EQ(id.nom_produit, "Vrix");
  EXPECT_EQ(id.version, "1.6.12");
  EXPECT_EQ(id.identifiant, "app.vrix.radivo");
  EXPECT_FALSE(id.executable);
  EXPECT_FALSE(id.schema);

  EXPECT_EQ(c.paquet.nom, "Vrix");
  EXPECT_EQ(c.paquet.version, (VersionSemantique{1, 6, 12, "", ""}));
  EXPECT_EQ(c.paquet.auteurs, "");
  EXPECT_EQ(c.paquet.description, "Vrix pour Mac et Windows");
  EXPECT_EQ(c.paquet.programme, "vrix-desktop");

  const auto& app = c.configuration.application;
  EXPECT_TRUE(app.interface_globale);
  EXPECT_TRUE(app.interfaces_privees_macos);
  EXPECT_FALSE(app.politique_contenu);
  EXPECT_FALSE(app.fenetres_declarees);
  EXPECT_FALSE(app.capacites_declarees);
  EXPECT_TRUE(app.appel_direct);
  EXPECT_EQ(c.configuration.dossier_interface, "../interface");
  EXPECT_THAT(c.configuration.icones, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                  "icons/icon.icns", "icons/icon.ico"));
}

TEST_F(Contexte, ReglagesDesGreffons) {
  const auto c = main::contexte_genere();
  const auto& config = c.configuration;
  EXPECT_EQ(config.greffons.size(), 2u);
  for (const char* absent : {"autostart", "dialog", "notification", "opener", "window-state", "single-instance"}) {
    EXPECT_EQ(config.reglages_greffon(absent), nullptr) << absent;
  }
  ASSERT_NE(config.reglages_greffon("deep-link"), nullptr);
  EXPECT_EQ(*config.reglages_greffon("deep-link"), nlohmann::json::parse(R"({"desktop":{"schemes":["vrix-bureau"]}})"));

  const auto* maj = config.reglages_greffon("updater");
  ASSERT_NE(maj, nullptr);
  EXPECT_EQ(maj->size(), 3u);
  EXPECT_EQ((*maj)["endpoints"],
            nlohmann::json::array({std::string(construction::site) +
                                   "/telechargements/maj.json?depuis={{current_version}}"}));
  EXPECT_EQ((*maj)["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
  EXPECT_EQ((*maj)["pubkey"], construction::cle_publique_maj);
}

TEST_F(Contexte, LaCleDeMiseAJourEstUnFichierDeClePubliqueMinisign) {
  const std::string cle = construction::cle_publique_maj;
  ASSERT_EQ(cle.size(), 152u);
  const std::string fichier = base64(cle);
  ASSERT_EQ(fichier.back(), '\n');
  const auto fin1 = fichier.find('\n');
  const std::string commentaire = fichier.substr(0, fin1);
  const std::string ligne = fichier.substr(fin1 + 1, fichier.size() - fin1 - 2);
  EXPECT_EQ(fichier.find('\n', fin1 + 1), fichier.size() - 1);  // two lines
  EXPECT_THAT(commentaire, ::testing::StartsWith("untrusted comment: minisign public key "));
  ASSERT_EQ(ligne.size(), 56u);
  const std::string brut = base64(ligne);
  ASSERT_EQ(brut.size(), 42u);
  EXPECT_EQ(brut[0], 'E');
  EXPECT_EQ(brut[1], 'd');
  // The comment names the key by the identifier it carries (little-endian).
  std::string id;
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(brut[i]));
  EXPECT_THAT(commentaire, ::testing::EndsWith(id));
}

TEST_F(Contexte, FenetreIconeScriptsMagasinEtTable) {
  const auto c = main::contexte_genere();
  EXPECT_EQ(c.icone_fenetre.largeur, 32u);
  EXPECT_EQ(c.icone_fenetre.hauteur, 32u);
  EXPECT_EQ(c.icone_fenetre.rgba.size(), 4096u);
  // Transparent corners, an opaque centre.
  EXPECT_EQ(static_cast<unsigned char>(c.icone_fenetre.rgba[3]), 0);
  EXPECT_EQ(static_cast<unsigned char>(c.icone_fenetre.rgba[(16 * 32 + 16) * 4 + 3]), 255);

  std::vector<std::string> noms;
  for (const auto& s : c.scripts) {
    noms.push_back(s.nom);
    EXPECT_FALSE(s.texte.empty()) << s.nom;
  }
  EXPECT_THAT(noms, ElementsAre("cadre", "autostart", "deep-link", "dialog", "notification", "opener", "updater",
                                "window-state"));
  EXPECT_THAT(std::string(c.scripts[0].texte), HasSubstr("window.__VRIX_CADRE__"));
  for (size_t i = 1; i < c.scripts.size(); ++i) {
    EXPECT_THAT(std::string(c.scripts[i].texte), HasSubstr("if (!c) return;")) << c.scripts[i].nom;
  }

  EXPECT_EQ(c.magasin.fichiers().data(), MagasinPages::embarque().fichiers().data());
  EXPECT_TRUE(c.magasin.chercher("/jetons.css"));
  EXPECT_EQ(c.capacites.permises.size(), 121u);
  EXPECT_TRUE(verifier_acces(c.capacites, "plugin:event|listen", "principale", construction::site));
}

TEST_F(Contexte, LeSiteDEssaiAtteintLaTableEtLePointDeMaj) {
#ifdef VRIX_TEST_SETTINGS
  definir("VRIX_TEST_SITE", "https://127.0.0.1:4443");
  const auto c = main::contexte_genere();
  EXPECT_TRUE(verifier_acces(c.capacites, "plugin:event|listen", "principale", "https://127.0.0.1:4443"));
  EXPECT_FALSE(verifier_acces(c.capacites, "plugin:event|listen", "principale", construction::site));
  EXPECT_EQ((*c.configuration.reglages_greffon("updater"))["endpoints"][0],
            "https://127.0.0.1:4443/telechargements/maj.json?depuis={{current_version}}");
#else
  GTEST_SKIP() << "build without test settings";
#endif
}

TEST(VersionSemantique, Lecture) {
  EXPECT_EQ(*VersionSemantique::lire("1.6.12"), (VersionSemantique{1, 6, 12, "", ""}));
  EXPECT_EQ(*VersionSemantique::lire("2.0.0-rc.1+abc.5"), (VersionSemantique{2, 0, 0, "rc.1", "abc.5"}));
  for (const char* non : {"1.6", "1.6.12.1", "01.6.12", "1.6.x", "v1.6.12", "1.6.12-", "1.6.12+", " 1.6.12", "",
                          "1.6.12-01", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(VersionSemantique::lire(non)) << non;
  }
}

TEST(PointDeMaj, LeGabaritResteCommeEcrit) {
  EXPECT_EQ(point_de_maj("https://vrix.app"), "https://vrix.app/telechargements/maj.json?depuis={{current_version}}");
}

Sources sources(std::string site, std::string version) {
  auto s = Sources::de_construction();
  s.site = std::move(site);
  s.version = std::move(version);
  return s;
}

TEST(ConstruireContexte, EchoueSurUneVersionOuUnMotifInvalide) {
  auto v = construire_contexte(sources("https://vrix.app", "1.6"), MagasinPages::embarque());
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error(), HasSubstr("1.6"));
  auto m = construire_contexte(sources("http://vrix.app", "1.6.12"), MagasinPages::embarque());
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error(), HasSubstr("http://vrix.app/*"));
}

TEST(ConstruireSurFil, TourneSurUnePileDeHuitMio) {
  size_t pile = 0;
  auto r = construire_sur_fil([&]() -> Resultat<ContexteDemarrage> {
    pthread_attr_t a;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstacksize(&a, &pile);
    pthread_attr_destroy(&a);
    return construire_contexte(Sources::de_construction(), MagasinPages::embarque());
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(pile, size_t{8} << 20);
  EXPECT_LT(pile, size_t{9} << 20);
}

using ContexteSortie = Contexte;

TEST_F(ContexteSortie, UneConstructionEchoueeSortAvec101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string ligne = "the generated start-up context failed during its creation: ";
  EXPECT_EXIT(main::contexte_ou_sortie([] {
                return construire_contexte(sources("https://vrix.app", "1.6"), MagasinPages::embarque());
              }),
              ::testing::ExitedWithCode(101), ligne + "version invalide : « 1.6 »\n$");
  EXPECT_EXIT(main::contexte_ou_sortie([] {
                return construire_contexte(sources("pas une adresse", "1.6.12"), MagasinPages::embarque());
              }),
              ::testing::ExitedWithCode(101), ligne + "motif distant invalide");
  EXPECT_EXIT(main::contexte_ou_sortie([]() -> Resultat<ContexteDemarrage> { throw std::runtime_error("boum"); }),
              ::testing::ExitedWithCode(101), ligne + "boum\n$");
#ifdef VRIX_TEST_SETTINGS
  // The real entry point with a site that makes no pattern.
  definir("VRIX_TEST_SITE", "http://127.0.0.1:4443");
  EXPECT_EXIT(main::contexte_ou_sortie(), ::testing::ExitedWithCode(101), ligne + "motif distant invalide");
#endif
}

TEST_F(ContexteSortie, UnFilImpossibleACreerSortAvec101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto r = construire_sur_fil([] { return construire_contexte(Sources::de_construction(), MagasinPages::embarque()); },
                              1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unable to create thread with 8MiB stack: Invalid argument");
  EXPECT_EXIT(main::contexte_ou_sortie(
                  [] { return construire_contexte(Sources::de_construction(), MagasinPages::embarque()); }, 1),
              ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: Invalid argument\n$");
}

TEST_F(ContexteSortie, UneConstructionSaineRendLeContexte) {
  const auto c = main::contexte_ou_sortie();
  EXPECT_EQ(c.configuration.identite.version, "1.6.12");
}

}  // namespace
}  // namespace vrix::configuration
