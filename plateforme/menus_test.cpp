/*
 * Checks how a menu shortcut becomes GTK accelerator text, through one table that mixes accepted
 * shortcuts with refused ones, a null expectation marking a refusal.
 */
#include <gtest/gtest.h>

#include "plateforme/menus.hpp"

namespace vrix::plateforme {
namespace {

TEST(Accelerateur, RaccourcisDeLaBarreEnSyntaxeGtk) {
  struct C {
    const char* raccourci;
    const char* attendu;  // none: refused
  };
  // The last "+" of "Ctrl++" is the key itself, hence plus, whereas "CmdOrCtrl+" names no key and
  // is refused. Modifiers come out in the order they were written.
  const std::vector<C> cas = {
      {"CmdOrCtrl+,", "<Control>comma"},     {"CmdOrCtrl+O", "<Control>o"},
      {"CmdOrCtrl+[", "<Control>bracketleft"}, {"CmdOrCtrl+]", "<Control>bracketright"},
      {"CmdOrCtrl+R", "<Control>r"},         {"CmdOrCtrl+0", "<Control>0"},
      {"CmdOrCtrl+Plus", "<Control>plus"},   {"CmdOrCtrl+-", "<Control>minus"},
      {"CmdOrCtrl+1", "<Control>1"},         {"Ctrl++", "<Control>plus"},
      {"Shift+CmdOrCtrl+F5", "<Shift><Control>F5"}, {"F0", nullptr},
      {"CmdOrCtrl+Hyper+a", nullptr},        {"CmdOrCtrl+é", nullptr},
      {"", nullptr},                         {"CmdOrCtrl+", nullptr},
  };
  for (const auto& c : cas) {
    auto r = accelerateur(c.raccourci);
    if (c.attendu == nullptr) {
      EXPECT_FALSE(r) << c.raccourci << " -> " << r.value_or("");
    } else {
      ASSERT_TRUE(r) << c.raccourci << " : " << r.error();
      EXPECT_EQ(*r, c.attendu) << c.raccourci;
    }
  }
}

}  // namespace
}  // namespace vrix::plateforme
