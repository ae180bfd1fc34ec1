// The domain tool and the provider host as built, in a bundle of the test's
// own: the tool starts the host, which keeps the locations in its registry
// and leaves once none is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desinstaller.hpp"
#include "app/taches_lancement.hpp"
#include "plateforme/domaines_hote.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/fournisseur.hpp"
#include "plateforme/processus.hpp"
#include "service/fichiers.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/contrat_domaines.hpp"
#include "tests/montage_possible.hpp"
#include "plateforme/linux/fournisseur/montages.hpp"
#include "base/url.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path PAQUET_CONSTRUIT = VRIX_PAQUET_CONSTRUIT;
const fs::path OUTIL = "Contents/MacOS/vrix-fichiers-domaine";
const fs::path HOTE = "Contents/PlugIns/Vrix Fichiers.appex/Contents/MacOS/Vrix Fichiers";

class DomaineHote : public essai::BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    paquet = racine / "Vrix.app";
    copier(OUTIL);
    conteneur = *fichiers::conteneur_partage();
    fs::create_directories(conteneur);
  }
  void TearDown() override {
    // Whatever host this test started and left behind, and its mounts.
    for (pid_t pid : hotes()) ::kill(pid, SIGKILL);
    for (const char* nom : {"Alpha", "Beta", "BetaÉté", "Gamma"})
      (void)plateforme::fournisseur::detacher(maison / "Library" / "CloudStorage" / (std::string("VRIX-") + nom));
    BacASable::TearDown();
  }

  // The host mounts each location it keeps: a machine without FUSE skips.
  void copier_hote() {
    if (auto pourquoi = essai::montage_impossible(); !pourquoi.empty()) GTEST_SKIP() << pourquoi;
    copier(HOTE);
  }

  void copier(const fs::path& relatif) {
    fs::create_directories((paquet / relatif).parent_path());
    fs::copy_file(PAQUET_CONSTRUIT / relatif, paquet / relatif);
  }

  // The hosts running from this test's bundle.
  std::vector<pid_t> hotes() const {
    std::vector<pid_t> r;
    std::error_code ec;
    const auto hote = fs::weakly_canonical(paquet / HOTE, ec);
    for (fs::directory_iterator it("/proc", ec), fin; !ec && it != fin; it.increment(ec)) {
      const auto nom = it->path().filename().string();
      if (nom.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code e;
      if (fs::read_symlink(it->path() / "exe", e) == hote) r.push_back(std::stoi(nom));
    }
    return r;
  }

  void activites(const std::vector<std::pair<std::string, std::string>>& liste) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& [org, nom] : liste) a.push_back({{"org", org}, {"nom", nom}, {"studio", false}, {"projets", nlohmann::json::array()}});
    ecrire(conteneur / "bibliotheque.json", nlohmann::json{{"activites", a}}.dump());
  }

  plateforme::Sortie outil(const std::string& argument) {
    auto sortie = plateforme::executer(paquet / OUTIL, {argument}, plateforme::Flux::Sortie);
    EXPECT_TRUE(sortie.has_value()) << sortie.error();
    return sortie.value_or(plateforme::Sortie{});
  }

  fs::path registre() const { return plateforme::dossier_hote_fournisseur() / "domaines.json"; }

  std::vector<std::pair<std::string, std::string>> enregistres() const {
    std::vector<std::pair<std::string, std::string>> r;
    auto j = nlohmann::json::parse(lire(registre()), nullptr, false);
    if (!j.is_object() || !j.contains("domaines")) return {{"illisible", lire(registre())}};
    for (const auto& d : j["domaines"]) r.emplace_back(d["identifiant"].get<std::string>(), d["nom"].get<std::string>());
    return r;
  }

  fs::path paquet;
  fs::path conteneur;
};

TEST_F(DomaineHote, LOutilDemarreLHoteQuiGardeLesEmplacementsJusquAuRetrait) {
  ASSERT_NO_FATAL_FAILURE(copier_hote());
  if (IsSkipped()) return;
  ASSERT_TRUE(hotes().empty());
  activites({{"org-a", "Alpha"}, {"org-b", "Beta"}});
  auto s = outil("--activites");
  EXPECT_EQ(s.texte, "Alpha ajouté ; Beta ajouté ; Alpha, Beta\n");
  EXPECT_EQ(s.statut, 0);
  using Liste = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(enregistres(), (Liste{{"org-a", "Alpha"}, {"org-b", "Beta"}}));
  EXPECT_EQ(hotes().size(), 1u);

  // Nothing to change: the registry stays as it was.
  const auto avant = lire(registre());
  s = outil("--activites");
  EXPECT_EQ(s.texte, "Alpha, Beta\n");
  EXPECT_EQ(s.statut, 0);
  EXPECT_EQ(lire(registre()), avant);

  activites({{"org-a", "Alpha"}, {"org-b", "Beta Été"}});
  s = outil("--activites");
  EXPECT_EQ(s.texte, "Beta Été renommé ; Alpha, Beta Été\n");
  EXPECT_EQ(s.statut, 0);
  EXPECT_EQ(enregistres(), (Liste{{"org-a", "Alpha"}, {"org-b", "Beta Été"}}));

  s = outil("--signaler");
  EXPECT_EQ(s.texte, "Alpha signalé ; Beta Été signalé\n");
  EXPECT_EQ(s.statut, 0);
  EXPECT_EQ(hotes().size(), 1u);

  // Every location goes before the new one comes: the host, which ends with
  // an empty registry once its clients have gone, serves the whole run.
  activites({{"org-c", "Gamma"}});
  s = outil("--activites");
  EXPECT_EQ(s.texte, "Alpha retiré ; Beta Été retiré ; Gamma ajouté ; Gamma\n");
  EXPECT_EQ(s.statut, 0);
  EXPECT_EQ(enregistres(), (Liste{{"org-c", "Gamma"}}));
  EXPECT_EQ(hotes().size(), 1u);

  activites({{"org-a", "Alpha"}, {"org-b", "Beta Été"}});
  ASSERT_EQ(outil("--activites").statut, 0);
  s = outil("--retirer");
  EXPECT_EQ(s.texte, "Alpha retiré ; Beta Été retiré\n");
  EXPECT_EQ(s.statut, 0);
  EXPECT_EQ(enregistres(), Liste{});
  EXPECT_TRUE(essai::attendre([&] { return hotes().empty(); }, 10s));
}

// The client over the host as built answers as the double does.
TEST_F(DomaineHote, LeClientEtLHoteTiennentLeContrat) {
  ASSERT_NO_FATAL_FAILURE(copier_hote());
  if (IsSkipped()) return;
  auto horloge = plateforme::horloge_reelle();
  {
    auto domaines = plateforme::domaines_du_hote(paquet / HOTE, *horloge);
    essai::verifier_contrat_domaines(*domaines);
    EXPECT_EQ(hotes().size(), 1u);
  }
  // Its registry empty and its one client gone, the host ends.
  EXPECT_TRUE(essai::attendre([&] { return hotes().empty(); }, 10s));
}

TEST_F(DomaineHote, UnPaquetSansVrixFichiersRefuseChaqueDemande) {
  activites({{"org-a", "Alpha"}, {"org-b", "Beta"}});
  const auto s = outil("--activites");
  const std::string refus = "refusé (le service des emplacements n'a pas démarré (" + (paquet / HOTE).string() +
                            " : No such file or directory))";
  EXPECT_EQ(s.texte, "Alpha " + refus + " ; Beta " + refus + " ; Alpha, Beta\n");
  EXPECT_EQ(s.statut, 1);
}

TEST_F(DomaineHote, LaDesinstallationRetireLesEmplacementsEtLHotePart) {
  ASSERT_NO_FATAL_FAILURE(copier_hote());
  if (IsSkipped()) return;
  activites({{"org-a", "Alpha"}, {"org-b", "Beta"}});
  ASSERT_EQ(outil("--activites").statut, 0);
  ASSERT_EQ(hotes().size(), 1u);
  EXPECT_EQ(desinstaller::retirer_emplacement(paquet, conteneur), "Alpha retiré ; Beta retiré");
  EXPECT_TRUE(essai::attendre([&] { return hotes().empty(); }, 10s));
}

// The location is mounted with its bookmark while the activity lasts.
TEST_F(DomaineHote, LEmplacementEstMonteAvecSonSignetTantQueLActiviteDure) {
  ASSERT_NO_FATAL_FAILURE(copier_hote());
  if (IsSkipped()) return;
  const fs::path lieu = maison / "Library" / "CloudStorage" / "VRIX-Alpha";
  const fs::path signets = maison / ".config" / "gtk-3.0" / "bookmarks";
  activites({{"org-a", "Alpha"}});
  ASSERT_EQ(outil("--activites").statut, 0);
  EXPECT_TRUE(plateforme::fournisseur::est_monte(lieu));
  EXPECT_EQ(lire(signets), "file://" + url::encoder_pourcent(lieu.string(), "/") + " VRIX Alpha\n");
  EXPECT_EQ(outil("--retirer").statut, 0);
  EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
  EXPECT_EQ(lire(signets), "");
  EXPECT_TRUE(essai::attendre([&] { return hotes().empty(); }, 10s));
}

// A program still inside the location does not hold its removal up.
TEST_F(DomaineHote, UnProgrammeDansLEmplacementNeRetientPasSonRetrait) {
  ASSERT_NO_FATAL_FAILURE(copier_hote());
  if (IsSkipped()) return;
  const fs::path lieu = maison / "Library" / "CloudStorage" / "VRIX-Alpha";
  activites({{"org-a", "Alpha"}});
  ASSERT_EQ(outil("--activites").statut, 0);
  const pid_t dedans = ::fork();
  if (dedans == 0) {
    if (::chdir(lieu.c_str()) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(dedans, 0);
  std::this_thread::sleep_for(200ms);
  const auto s = outil("--retirer");
  EXPECT_EQ(s.texte, "Alpha retiré\n");
  EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
  EXPECT_TRUE(essai::attendre([&] { return hotes().empty(); }, 10s));
  ::kill(dedans, SIGKILL);
  ::waitpid(dedans, nullptr, 0);
}

// A host killed leaves its mount dead; the next one detaches it and mounts again.
TEST_F(DomaineHote, UnMontageMortDUnHoteTueEstDetacheEtRemonte) {
  ASSERT_NO_FATAL_FAILURE(copier_hote());
  if (IsSkipped()) return;
  const fs::path lieu = maison / "Library" / "CloudStorage" / "VRIX-Alpha";
  activites({{"org-a", "Alpha"}});
  ASSERT_EQ(outil("--activites").statut, 0);
  for (pid_t pid : hotes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(essai::attendre([&] { return hotes().empty(); }, 10s));
  struct stat st;
  // A dead FUSE mount answers that its transport is gone.
  EXPECT_NE(::stat(lieu.c_str(), &st), 0);
  EXPECT_TRUE(errno == ENOTCONN || errno == ECONNABORTED) << errno;
  EXPECT_TRUE(plateforme::fournisseur::est_monte(lieu));

  auto s = outil("--activites");
  EXPECT_EQ(s.texte, "Alpha\n");
  EXPECT_EQ(s.statut, 0);
  EXPECT_EQ(::stat(lieu.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(plateforme::fournisseur::est_monte(lieu));
  ASSERT_EQ(outil("--retirer").statut, 0);
  EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
}

// A machine without the FUSE device: the addition fails with the reason.
TEST_F(DomaineHote, UnMontageRefuseFaitEchouerLAjoutAvecSaRaison) {
  copier(HOTE);
  const fs::path absent = racine / "pas-de-fuse";
  definir("VRIX_TEST_APPAREIL_FUSE", absent.string());
  activites({{"org-a", "Alpha"}});
  const auto s = outil("--activites");
  EXPECT_EQ(s.texte, "Alpha refusé (l'emplacement n'a pas pu être monté (" + absent.string() +
                         " : No such file or directory)) ; Alpha\n");
  EXPECT_EQ(s.statut, 1);
  EXPECT_FALSE(fs::exists(registre()));
  EXPECT_FALSE(plateforme::fournisseur::est_monte(maison / "Library" / "CloudStorage" / "VRIX-Alpha"));
}

// The built bundle holds the extension: from it, every check of the
// application that looks for the extension finds it.
TEST(PaquetConstruit, TientLExtensionEtLOutil) {
  EXPECT_TRUE(fichiers::extension_finder_sous(PAQUET_CONSTRUIT));
  EXPECT_TRUE(fs::exists(PAQUET_CONSTRUIT / OUTIL));
  EXPECT_TRUE(fs::exists(PAQUET_CONSTRUIT / HOTE));
}

class LancementAvecExtension : public essai::AppliEssai {};

// Run from the bundle as built: the shared-session round starts, and the
// library follow-up that stands in for it without the extension does not.
TEST_F(LancementAvecExtension, LaRangee27PartEtPasLa28) {
  app->gerer(fichiers::Paquet{PAQUET_CONSTRUIT});
  const auto& table = main::taches_lancement();
  const auto r27 = std::ranges::find(table, 27, &main::Rangee::numero);
  const auto r28 = std::ranges::find(table, 28, &main::Rangee::numero);
  ASSERT_NE(r27, table.end());
  ASSERT_NE(r28, table.end());
  EXPECT_TRUE(main::lancer_rangee(*app, *r27, main::lanceur_fond(*app)));
  EXPECT_FALSE(main::lancer_rangee(*app, *r28, main::lanceur_fond(*app)));
}

}  // namespace
}  // namespace vrix
