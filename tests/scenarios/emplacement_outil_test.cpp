// The location as a new user gets it: the domain tool and the host as built,
// over the service double in https; what `ls`, `cmp` and the double's journal
// then say.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fichiers/extension/extension.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/fournisseur.hpp"
#include "plateforme/linux/fournisseur/montages.hpp"
#include "plateforme/processus.hpp"
#include "tests/attendre.hpp"
#include "tests/hote_extension.hpp"
#include "tests/montage_possible.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Copies the built tool and host into a package of the test's own, runs the tool as a separate
// process and looks at the location it leaves mounted. The library file and the site's contents
// are put in place first, then the tool is run with "--activites" and later "--retirer". The host
// lives outside the test process, so the test watches it only through the mount, its socket and
// the double's journal.
const fs::path PAQUET_CONSTRUIT = VRIX_PAQUET_CONSTRUIT;

class EmplacementOutil : public essai::ExtensionSurDouble {
 protected:
  // The variables must be set before the tool is first run, as the processes it leads to take them
  // from this environment. Both programs keep their relative paths inside the package. Nothing is
  // mounted yet: lieu is only the path where the location should appear.
  void SetUp() override {
    if (auto pourquoi = essai::montage_impossible(); !pourquoi.empty()) GTEST_SKIP() << pourquoi;
    ExtensionSurDouble::SetUp();
    ASSERT_NO_FATAL_FAILURE(preparer_extension());
    // The host reaches the double as the application does.
    for (const auto& [k, v] : d->variables_essai()) definir(k, v);
    for (const fs::path relatif : {"Contents/MacOS/vrix-fichiers-domaine",
                                   "Contents/PlugIns/Vrix Fichiers.appex/Contents/MacOS/Vrix Fichiers"}) {
      fs::create_directories((racine / "Vrix.app" / relatif).parent_path());
      fs::copy_file(PAQUET_CONSTRUIT / relatif, racine / "Vrix.app" / relatif);
    }
    lieu = *plateforme::lieu_finder("Mon Studio", maison);
  }
  // Runs the removal again even if the test did it, so a test that failed midway leaves no host
  // behind. The socket's disappearance, awaited for up to 10 s, shows that the host has gone. The
  // last detach is for a mount left over, and its result does not matter.
  void TearDown() override {
    if (IsSkipped()) return;
    (void)outil("--retirer");
    EXPECT_TRUE(essai::attendre([] { return !fs::exists(plateforme::socket_fournisseur()); }, 10s));
    (void)plateforme::fournisseur::detacher(lieu);
    ExtensionSurDouble::TearDown();
  }
  // If the program could not be run, the expectation fails and an empty result comes back, so the
  // caller goes on to its own checks. The error is read only in that failing case.
  plateforme::Sortie outil(const std::string& argument) {
    auto s = plateforme::executer(racine / "Vrix.app/Contents/MacOS/vrix-fichiers-domaine", {argument},
                                  plateforme::Flux::Sortie);
    EXPECT_TRUE(s.has_value()) << s.error();
    return s.value_or(plateforme::Sortie{});
  }
  std::size_t lectures() const {
    const auto vues = d->journal();
    return static_cast<std::size_t>(
        std::count_if(vues.begin(), vues.end(), [](const auto& v) { return v.chemin == "/api/lire-fichier"; }));
  }
  fs::path lieu;
};

TEST_F(EmplacementOutil, ApresLOutilLeLieuMontreLaBibliothequeEtSesFichiersSeLisent) {
  d->publier_fichier("P1", "a.wav", "son a, venu du site");
  ecrire(*extension::conteneur(*app) / "bibliotheque.json",
         essai::bibliotheque_une_activite(org, "Mon Studio",
                                          json::array({essai::projet_bibliotheque("P1", "Demo", "En cours")})));
  const auto s = outil("--activites");
  ASSERT_EQ(s.statut, 0) << s.texte;
  EXPECT_EQ(s.texte, "Mon Studio ajouté ; Mon Studio\n");
  // No wait here: the location must be mounted by the time the tool exits.
  ASSERT_TRUE(plateforme::fournisseur::est_monte(lieu));
  // The folder's name drops the space of "Mon Studio" and gains a prefix.
  EXPECT_EQ(lieu.filename(), "VRIX-MonStudio");

  std::set<std::string> sections;
  for (const auto& e : fs::directory_iterator(lieu)) sections.insert(e.path().filename().string());
  EXPECT_EQ(sections.size(), 6u);
  EXPECT_TRUE(sections.contains("En cours"));
  // "son a, venu du site" is 19 bytes, known before any read.
  EXPECT_EQ(fs::file_size(lieu / "En cours" / "Demo" / "a.wav"), 19u);

  d->vider_journal();
  EXPECT_EQ(lire(lieu / "En cours" / "Demo" / "a.wav"), "son a, venu du site");
  EXPECT_EQ(lectures(), 1u);
  d->vider_journal();
  EXPECT_EQ(lire(lieu / "En cours" / "Demo" / "a.wav"), "son a, venu du site");
  // The second read asks for no address, so the separate host serves it from its cache.
  EXPECT_EQ(lectures(), 0u);

  const auto r = outil("--retirer");
  EXPECT_EQ(r.statut, 0);
  EXPECT_FALSE(plateforme::fournisseur::est_monte(lieu));
}

}  // namespace
}  // namespace vrix
