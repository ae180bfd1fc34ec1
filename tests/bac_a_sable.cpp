#include "tests/bac_a_sable.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fichiers.hpp"

namespace vrix::essai {

void BacASable::SetUp() {
  std::string modele = (fs::temp_directory_path() / "vrix-essai-XXXXXX").string();
  ASSERT_NE(::mkdtemp(modele.data()), nullptr);
  racine = modele;
  maison = racine / "maison";
  fs::create_directories(maison);
  definir("HOME", maison.string());
  definir("USERPROFILE", std::nullopt);
  definir("XDG_DATA_HOME", (maison / ".local/share").string());
  definir("XDG_CACHE_HOME", (maison / ".cache").string());
  definir("XDG_CONFIG_HOME", (maison / ".config").string());
  fs::create_directories(racine / "run");
  fs::permissions(racine / "run", fs::perms::owner_all);
  definir("XDG_RUNTIME_DIR", (racine / "run").string());
}

void BacASable::TearDown() {
  for (const auto& [nom, valeur] : anciennes_) {
    if (valeur) {
      ::setenv(nom.c_str(), valeur->c_str(), 1);
    } else {
      ::unsetenv(nom.c_str());
    }
  }
  anciennes_.clear();
  std::error_code ec;
  if (!racine.empty()) fs::remove_all(racine, ec);
}

void BacASable::definir(const std::string& nom, std::optional<std::string> valeur) {
  if (!anciennes_.contains(nom)) {
    const char* ancienne = std::getenv(nom.c_str());
    anciennes_[nom] = ancienne ? std::optional<std::string>(ancienne) : std::nullopt;
  }
  if (valeur) {
    ::setenv(nom.c_str(), valeur->c_str(), 1);
  } else {
    ::unsetenv(nom.c_str());
  }
}

fs::path BacASable::donnees() const { return maison / ".local/share/app.vrix.radivo"; }

std::string BacASable::lire(const fs::path& chemin) { return fichiers::lire_tout(chemin).value_or(""); }

void BacASable::ecrire(const fs::path& chemin, std::string_view contenu) {
  fs::create_directories(chemin.parent_path());
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  f.write(contenu.data(), static_cast<std::streamsize>(contenu.size()));
}

}  // namespace vrix::essai
