/*
 * Checks the item memory that `Extension` keeps for the whole process: a later item replaces an
 * earlier one under the same identifier, and storing takes the shared lock even when the list is
 * empty.
 */
#include "fichiers/extension/extension.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/appli_essai.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;

class ConnusExtension : public essai::AppliEssai {};

TEST_F(ConnusExtension, LeDernierGardeGagne) {
  Extension::garder({Element(*app, "r:Connus-Live", std::string(RACINE), "Live", true),
                     Element(*app, "f:connu-1", "p:P", "a.wav", false, 10)});
  Extension::garder({Element(*app, "r:Connus-Live", std::string(RACINE), "Live", true, 0, 1, Date{} + 5s)});
  auto e = Extension::trouver("r:Connus-Live");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->modifie(), Date{} + 5s);
  ASSERT_TRUE(Extension::trouver("f:connu-1"));
  EXPECT_EQ(Extension::trouver("f:connu-1")->taille(), 10);
  EXPECT_FALSE(Extension::trouver("f:jamais-garde"));
}

TEST_F(ConnusExtension, ListeVidePrendEtRendLeVerrou) {
  std::unique_lock tenu(Extension::verrou());
  // Storing must still be waiting after 50 ms because this thread holds the lock. `get` has to
  // come after `unlock`, or the two threads would wait for each other forever.
  auto fini = std::async(std::launch::async, [] { Extension::garder({}); });
  EXPECT_EQ(fini.wait_for(50ms), std::future_status::timeout);
  tenu.unlock();
  fini.get();
  EXPECT_TRUE(Extension::verrou().try_lock());
  Extension::verrou().unlock();
}

}  // namespace
}  // namespace vrix::extension
