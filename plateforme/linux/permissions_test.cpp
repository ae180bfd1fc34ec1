/*
 * Checks the fixed answers about access and signing, then that the memory figure grows once the
 * process has written to a large block.
 */
#include "plateforme/permissions.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace vrix::plateforme {
namespace {

TEST(PermissionsLinux, SurLinuxToutEstAccordeEtRienNEstSigne) {
  auto p = permissions_systeme();
  EXPECT_TRUE(p->acces_disque());
  EXPECT_TRUE(p->accessibilite());
  EXPECT_EQ(p->exigence_signature(), std::nullopt);
  EXPECT_EQ(p->empreinte_code(), std::nullopt);
}

TEST(PermissionsLinux, LEmpreinteMemoireSuitCeQueLeProcessusTouche) {
  const auto avant = empreinte_memoire();
  ASSERT_TRUE(avant);
  EXPECT_GT(*avant, 0u);
  // 64 MiB written to, so they are really held.
  constexpr std::size_t taille = 64u << 20;
  auto bloc = std::make_unique<char[]>(taille);
  std::memset(bloc.get(), 1, taille);
  const auto apres = empreinte_memoire();
  ASSERT_TRUE(apres);
  // Four of the 64 MiB are left as slack, for memory released elsewhere between the two measures.
  EXPECT_GE(*apres, *avant + (60u << 20));
  // Reading the block here keeps it in use beyond the second measure.
  EXPECT_EQ(bloc[taille - 1], 1);
}

}  // namespace
}  // namespace vrix::plateforme
