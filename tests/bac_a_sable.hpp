#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vrix::essai {

namespace fs = std::filesystem;

// Gives each test its own home and XDG folders; the environment comes back
// as it was afterwards.
class BacASable : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets (or, with none, unsets) a variable until the end of the test.
  void definir(const std::string& nom, std::optional<std::string> valeur);

  // The application's data folder in this sandbox.
  fs::path donnees() const;
  static std::string lire(const fs::path& chemin);
  static void ecrire(const fs::path& chemin, std::string_view contenu);

  fs::path racine;
  fs::path maison;

 private:
  std::map<std::string, std::optional<std::string>> anciennes_;
};

}  // namespace vrix::essai
