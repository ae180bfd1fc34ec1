#include "plateforme/attributs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class Attributs : public essai::BacASable {};

constexpr std::string_view NOM = "user.vrix.essai";

std::error_code systeme(int e) { return {e, std::system_category()}; }

// An absent attribute is none; an item that is not there, or a path the
// system cannot take, is the system's error; the older forms say none / false.
TEST_F(Attributs, AbsentSeDistingueDUneErreur) {
  const fs::path f = racine / "f";
  ecrire(f, "x");
  const fs::path nul = fs::path((racine / "f").native() + "\0x"s);
  struct Cas {
    const char* nom;
    fs::path chemin;
    std::error_code erreur;
  };
  const Cas cas[] = {
      {"sans attribut", f, {}},
      {"absent", racine / "absent", systeme(ENOENT)},
      {"NUL", nul, systeme(EINVAL)},
  };
  for (const auto& c : cas) {
    const auto lu = lire_attribut_ou_erreur(c.chemin, NOM);
    if (c.erreur) {
      ASSERT_FALSE(lu) << c.nom;
      EXPECT_EQ(lu.error(), c.erreur) << c.nom;
      EXPECT_EQ(poser_attribut_ou_erreur(c.chemin, NOM, "v"), c.erreur) << c.nom;
      EXPECT_EQ(retirer_attribut_ou_erreur(c.chemin, NOM), c.erreur) << c.nom;
      EXPECT_FALSE(poser_attribut(c.chemin, NOM, "v")) << c.nom;
    } else {
      ASSERT_TRUE(lu) << c.nom;
      EXPECT_FALSE(*lu) << c.nom;
      EXPECT_EQ(retirer_attribut_ou_erreur(c.chemin, NOM), systeme(ENODATA)) << c.nom;
    }
    EXPECT_FALSE(lire_attribut(c.chemin, NOM)) << c.nom;
  }
}

// Past any first guess of a buffer, the value comes back whole, and an
// empty value is a value, not an absent one.
TEST_F(Attributs, UneGrandeValeurRevientEntiere) {
  const fs::path f = racine / "f";
  ecrire(f, "x");
  std::string grande(3000, '\0');
  for (std::size_t i = 0; i < grande.size(); ++i) grande[i] = static_cast<char>(i * 7);
  // Absent or unreadable: a text no value here takes.
  const auto lu = [&] { return lire_attribut_ou_erreur(f, NOM).value_or("?erreur"); };
  ASSERT_FALSE(poser_attribut_ou_erreur(f, NOM, grande));
  EXPECT_EQ(lu(), grande);
  EXPECT_EQ(lire_attribut(f, NOM), grande);
  ASSERT_FALSE(poser_attribut_ou_erreur(f, NOM, ""));
  EXPECT_EQ(lu(), "");
  ASSERT_FALSE(retirer_attribut_ou_erreur(f, NOM));
  EXPECT_EQ(lu(), std::nullopt);
}

// A link is never followed: Linux keeps user attributes off links, and says so.
TEST_F(Attributs, UnLienNEstPasSuivi) {
  const fs::path cible = racine / "cible";
  ecrire(cible, "x");
  ASSERT_TRUE(poser_attribut(cible, NOM, "cible"));
  fs::create_symlink(cible, racine / "lien");
  const auto lu = lire_attribut_ou_erreur(racine / "lien", NOM);
  ASSERT_TRUE(lu);
  EXPECT_FALSE(*lu);
  EXPECT_EQ(poser_attribut_ou_erreur(racine / "lien", NOM, "lien"), systeme(EPERM));
  EXPECT_EQ(lire_attribut(cible, NOM), "cible");
}

}  // namespace
}  // namespace vrix::plateforme
