#include "service/fichiers.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <future>
#include <thread>

#include "noyau/appli.hpp"
#include "plateforme/dossiers.hpp"
#include "service/commun.hpp"
#include "tests/appli_essai.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix {
namespace {

class Fichiers : public essai::BacASable {};

TEST_F(Fichiers, EcritureAtomiqueSansResteEtSurUnResteAncien) {
  const fs::path cible = racine / "dossier.json";
  const fs::path temporaire = fichiers::nom_temporaire(cible);
  EXPECT_EQ(temporaire, racine / ("dossier.json.ecriture." + std::to_string(::getpid()) + "." +
                                  std::to_string(::gettid())));
  ASSERT_TRUE(fichiers::ecrire_atomique(cible, "{\"a\":1}"));
  EXPECT_EQ(lire(cible), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(temporaire));

  ecrire(temporaire, std::string(10000, 'z'));  // left by an interrupted write
  ASSERT_TRUE(fichiers::ecrire_atomique(cible, "{}"));
  EXPECT_EQ(lire(cible), "{}");
  EXPECT_FALSE(fs::exists(temporaire));
}

TEST_F(Fichiers, ChaqueFilEcritSousSonPropreNom) {
  const fs::path cible = racine / "dossier.json";
  fs::path autre;
  std::thread([&] { autre = fichiers::nom_temporaire(cible); }).join();
  EXPECT_NE(autre, fichiers::nom_temporaire(cible));
  EXPECT_EQ(autre.parent_path(), racine);
  EXPECT_TRUE(autre.filename().string().starts_with("dossier.json.ecriture."));
}

// Two processes replace one file over and over: a reader only ever finds one
// writer's whole content, never a splice of both.
TEST_F(Fichiers, DeuxProcessusSurUnFichierSansMelange) {
  const fs::path dossier = racine / "partage";
  fs::create_directories(dossier);
  const fs::path cible = dossier / "erreurs-a-envoyer.jsonl";
  const std::array<std::string, 2> contenus = {std::string(200000, 'a') + "\n", std::string(70000, 'b') + "\n"};
  ASSERT_TRUE(fichiers::ecrire_atomique(cible, contenus[0]));
  auto valide = [&] {
    const std::string c = lire(cible);
    return c == contenus[0] || c == contenus[1];
  };
  std::array<pid_t, 2> enfants{};
  for (std::size_t i = 0; i < enfants.size(); ++i) {
    enfants[i] = ::fork();
    ASSERT_GE(enfants[i], 0);
    if (enfants[i] == 0) {
      int mauvais = 0;
      for (int n = 0; n < 150; ++n) {
        if (!fichiers::ecrire_atomique(cible, contenus[i]) || !valide()) ++mauvais;
      }
      ::_exit(mauvais == 0 ? 0 : 1);
    }
  }
  for (pid_t e : enfants) {
    int statut = 0;
    ASSERT_EQ(::waitpid(e, &statut, 0), e);
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << "contenu mêlé ou écriture ratée";
  }
  EXPECT_TRUE(valide());
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dossier), fs::directory_iterator()), 1);
}

// A writer killed between create and rename leaves its temporary file; the
// next write of that target, or the start-up's sweep of the folder, removes
// those whose process is gone, and nothing else.
TEST_F(Fichiers, LesRestesDEcrivainsDisparusSontBalayes) {
  const fs::path cible = racine / "etat.json";
  const fs::path voisine = racine / "voisine.json";
  // A child writes its temporary files and dies before renaming them.
  const pid_t enfant = ::fork();
  ASSERT_GE(enfant, 0);
  if (enfant == 0) {
    const bool ok = fichiers::ecrire_temporaire(cible, "moitié") && fichiers::ecrire_temporaire(voisine, "moitié");
    ::_exit(ok ? 0 : 1);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(enfant, &statut, 0), enfant);
  ASSERT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0);
  const std::string mort = std::to_string(enfant);
  const std::array<fs::path, 2> restes = {racine / ("etat.json.ecriture." + mort + "." + mort),
                                          racine / ("voisine.json.ecriture." + mort + "." + mort)};
  for (const auto& r : restes) ASSERT_TRUE(fs::exists(r)) << r;

  // Names the sweep must leave: this process, a live one, and what is not a writer's.
  const std::vector<fs::path> gardes = {
      racine / ("etat.json.ecriture." + std::to_string(::getpid()) + ".999999"),
      racine / "etat.json.ecriture.1.1",
      racine / ("etat.json.ecriture." + mort),
      racine / ("etat.json.ecriture." + mort + ".x"),
      racine / "etat.json.ecriture",
  };
  for (const auto& g : gardes) ecrire(g, "garde");

  ASSERT_TRUE(fichiers::ecrire_atomique(cible, "{}"));
  EXPECT_FALSE(fs::exists(restes[0]));
  EXPECT_TRUE(fs::exists(restes[1])) << "une autre cible attend son écriture ou le démarrage";
  fichiers::balayer_dossier(racine);
  EXPECT_FALSE(fs::exists(restes[1]));
  for (const auto& g : gardes) EXPECT_TRUE(fs::exists(g)) << g;
  EXPECT_EQ(lire(cible), "{}");
}

TEST_F(Fichiers, EchecLaisseLaCibleIntacte) {
  const fs::path cible = racine / "occupe";
  fs::create_directories(cible / "dedans");
  auto r = fichiers::ecrire_atomique(cible, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(cible / "dedans"));

  EXPECT_FALSE(fichiers::ecrire_atomique(racine / "absent" / "f.json", "x"));
}

// A file or a folder names its file system; a name that is not there is the
// system's reason, never a silent success.
TEST_F(Fichiers, ForcerLeSystemeDeFichiersParUnDeSesNoms) {
  ASSERT_TRUE(fichiers::ecrire_atomique(racine / "f.json", "{}"));
  EXPECT_TRUE(fichiers::synchroniser_systeme(racine / "f.json"));
  EXPECT_TRUE(fichiers::synchroniser_systeme(racine));
  const auto absent = fichiers::synchroniser_systeme(racine / "absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), std::errc::no_such_file_or_directory);
}

TEST_F(Fichiers, TemporaireSansRenommer) {
  const fs::path cible = racine / "dossier.json";
  auto t = fichiers::ecrire_temporaire(cible, "abc");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, fichiers::nom_temporaire(cible));
  EXPECT_EQ(lire(*t), "abc");
  EXPECT_FALSE(fs::exists(cible));
}

TEST_F(Fichiers, CheminCreeLeDossierDeDonnees) {
  Appli app;
  auto p = fichiers::chemin(app, "config.json");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, donnees() / "config.json");
  EXPECT_TRUE(fs::is_directory(donnees()));
}

TEST_F(Fichiers, DossierDeDonneesOccupeParUnFichier) {
  Appli app;
  ecrire(donnees(), "pas un dossier");
  EXPECT_EQ(fichiers::chemin(app, "config.json"), std::nullopt);
}

TEST_F(Fichiers, DossierPersonnel) {
  struct Cas {
    std::optional<std::string> home, profil;
    std::optional<fs::path> attendu;
  };
  const std::vector<Cas> cas = {
      {"/h", "/p", fs::path("/h")},
      // Empty or relative values would name a folder under the working folder.
      {"", "/p", fs::path("/p")},
      {"", std::nullopt, std::nullopt},
      {"maison", "/p", fs::path("/p")},
      {"./maison", "p", std::nullopt},
      {std::nullopt, "/p", fs::path("/p")},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cas) {
    definir("HOME", c.home);
    definir("USERPROFILE", c.profil);
    EXPECT_EQ(commun::dossier_personnel(), c.attendu) << c.home.value_or("<absent>");
  }
}

TEST_F(Fichiers, ConteneurPartage) {
  EXPECT_EQ(fichiers::conteneur_partage(), maison / ".local/share/QX3TB7LW2N.app.vrix.radivo");
  definir("HOME", std::nullopt);
  EXPECT_EQ(fichiers::conteneur_partage(), std::nullopt);
  // A relative XDG value is ignored, and then a relative home gives no place at all.
  definir("XDG_DATA_HOME", "relatif");
  for (const char* home : {"", "maison"}) {
    definir("HOME", home);
    EXPECT_EQ(fichiers::conteneur_partage(), std::nullopt) << home;
  }
  definir("HOME", maison.string());
  EXPECT_EQ(fichiers::conteneur_partage(), maison / ".local/share/QX3TB7LW2N.app.vrix.radivo");
}

TEST_F(Fichiers, LieuxSousUneMaisonRelative) {
  using plateforme::Lieu;
  definir("XDG_DATA_HOME", "relatif");
  definir("XDG_CACHE_HOME", "");
  definir("XDG_CONFIG_HOME", (racine / "config").string());
  for (Lieu l : {Lieu::DonneesAppli, Lieu::DonneesWeb, Lieu::CacheReseauWeb, Lieu::CookiesWeb, Lieu::Caches,
                 Lieu::ConteneurGroupe}) {
    EXPECT_EQ(plateforme::lieu(l, "id", fs::path("maison")), std::nullopt) << static_cast<int>(l);
    EXPECT_EQ(plateforme::lieu(l, "id", fs::path("")), std::nullopt) << static_cast<int>(l);
    auto absolu = plateforme::lieu(l, "id", fs::path("/m"));
    ASSERT_TRUE(absolu);
    EXPECT_TRUE(absolu->string().starts_with("/m/.")) << *absolu;
  }
  // An absolute XDG value stands on its own.
  EXPECT_EQ(plateforme::lieu(Lieu::DemarrageSession, "id", fs::path("maison")), racine / "config/autostart");
}


TEST(RacinePaquet, TroisiemeParentEnPointApp) {
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cas = {
      {"/Applications/Vrix.app/Contents/MacOS/vrix-desktop", fs::path("/Applications/Vrix.app")},
      {"/home/u/build/normal/bin/vrix-desktop", std::nullopt},
      {"/x/Vrix.APP/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/x/Vrix.app.bak/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/Contents/MacOS/vrix-desktop", std::nullopt},
      {"/a/b", std::nullopt},
  };
  for (const auto& [exe, attendu] : cas) EXPECT_EQ(fichiers::racine_paquet_de(exe), attendu) << exe;
}

TEST_F(Fichiers, ExtensionFinderSeulementEnDossier) {
  const fs::path paquet = racine / "Vrix.app";
  const fs::path plugins = paquet / "Contents" / "PlugIns";
  EXPECT_FALSE(fichiers::extension_finder_sous(paquet));
  EXPECT_FALSE(fichiers::extension_finder_sous(std::nullopt));
  ecrire(plugins / "Vrix Fichiers.appex", "fichier");
  EXPECT_FALSE(fichiers::extension_finder_sous(paquet));
  fs::remove(plugins / "Vrix Fichiers.appex");
  fs::create_directories(racine / "ailleurs");
  fs::create_directory_symlink(racine / "ailleurs", plugins / "Vrix Fichiers.appex");
  EXPECT_TRUE(fichiers::extension_finder_sous(paquet));
}

TEST_F(Fichiers, MessagesDisque) {
  Appli app;
  const std::vector<std::pair<std::error_code, std::string>> cas = {
      {{EACCES, std::system_category()}, "VRIX n'a pas le droit d'écrire à cet endroit."},
      {{EPERM, std::generic_category()}, "VRIX n'a pas le droit d'écrire à cet endroit."},
      {{ENOSPC, std::system_category()}, "Plus de place sur le disque."},
      {{EIO, std::system_category()}, "L'écriture sur le disque a échoué."},
      {std::make_error_code(std::future_errc::no_state), "L'écriture sur le disque a échoué."},
  };
  for (const auto& [erreur, attendu] : cas) EXPECT_EQ(fichiers::message_disque(app, erreur), attendu);
  EXPECT_NE(lire(donnees() / "journal.txt").find(" disque : Permission denied\n"), std::string::npos);
}

class MettreDeCote : public essai::AppliEssai {};

TEST_F(MettreDeCote, LeNomLibreSuivantEtRienNEstRemplace) {
  const fs::path f = donnees() / "veilles.json";
  ecrire(f, "3");
  ecrire(donnees() / "veilles.json.illisible", "1");
  fs::create_directories(donnees() / "veilles.json.illisible.1");
  EXPECT_EQ(fichiers::mettre_de_cote(*app, f), donnees() / "veilles.json.illisible.2");
  EXPECT_EQ(lire(donnees() / "veilles.json.illisible"), "1");
  EXPECT_TRUE(fs::is_directory(donnees() / "veilles.json.illisible.1"));
  EXPECT_EQ(lire(donnees() / "veilles.json.illisible.2"), "3");
}

}  // namespace
}  // namespace vrix
