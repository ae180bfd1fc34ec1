// A deposit that stays on this computer, as the user sees it: the pass's
// banner on a real notification server (dunst), read back from its history.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <future>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "import/depose.hpp"
#include "noyau/appli.hpp"
#include "pont/bannieres.hpp"
#include "service/fichiers.hpp"
#include "tests/attendre.hpp"
#include "tests/gui/dunst.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Leaves a drawing and its description in the shared container's deposit folder, runs the deposit
// pass, then looks for the banner's text in the notification server's history. Outside a private
// session bus the test only starts itself again under one, and that second run does the work. The
// server must answer and the files must be on disk before the pass starts.
const std::string ORG = "0d5e0000-0000-4000-8000-00000000007c";
const std::string UUID = "7C000000-0000-4000-8000-000000000001";

class DeposeGtk : public AvecSiteDouble {};

TEST_F(DeposeGtk, UnDepotQuiResteSurCeMacSeMontreDansDunst) {
  if (!sous_dbus()) {
    EXPECT_TRUE(relancer_sous_dbus("DeposeGtk.UnDepotQuiResteSurCeMacSeMontreDansDunst"));
    return;
  }
  accueillir("code-essai", {"3f0c8e9a-0000-4000-8000-0000000000e7", "ana@exemple.test"});
  const fs::path config = racine / "dunstrc";
  ecrire(config, "[global]\n    timeout = 0\n");
  Dunst dunst(config);
  ASSERT_TRUE(dunst.pret()) << "dunst ne répond pas";

  // A drawing dropped into "En cours" ten minutes ago, with nobody signed in.
  const fs::path conteneur = *fichiers::conteneur_partage();
  const fs::path depot = conteneur / "depot" / ORG;
  ecrire(conteneur / "bibliotheque.json",
         json{{"activites", {{{"org", ORG}, {"nom", "Nord"}, {"studio", false}}}}}.dump());
  ecrire(depot / UUID, "%PDF");
  const fs::path description = depot / (UUID + ".json");
  ecrire(description, json{{"parent", "r:En cours"}, {"nom", "plan.pdf"}, {"dossier", false}}.dump());
  const std::time_t avant = std::time(nullptr) - 600;
  // The two entries are the access and modification times. This follows the write of the
  // description, which would otherwise set the modification time back to now.
  const struct timespec t[2] = {{avant, 0}, {avant, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, description.c_str(), t, 0), 0);

  avant_boucle = [this](Appli& app) { app.gerer(bannieres::Paquet{racine / "Vrix.app"}); };
  piloter([&](Appli& app, plateforme::Fenetre&) {
    auto f = asio::co_spawn(app.executeur(), depose::traiter_depots(app), asio::use_future);
    // The wait is bounded so that a stuck pass fails the test instead of hanging it, and get()
    // below would rethrow an exception from the coroutine.
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(f.get());
    ASSERT_TRUE(attendre([] { return affichees(1); }, 20s));
    // dunst's history holds closed notifications, so the banner has to be closed before its text
    // can be read there.
    EXPECT_EQ(std::system("dunstctl close-all"), 0);
    std::string historique;
    EXPECT_TRUE(attendre(
        [&] {
          // A failed command gives an empty text, which matches nothing, so the poll tries again.
          historique = sortie("dunstctl history").value_or("");
          return historique.find("« plan.pdf » n'est pas monté") != std::string::npos &&
                 historique.find("Il reste sur ce Mac, dans le Finder.") != std::string::npos;
        },
        20s))
        << historique;
    EXPECT_TRUE(fs::exists(description));
  });
}

}  // namespace
}  // namespace vrix::essai
