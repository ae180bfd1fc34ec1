// The pretty host name lives in machine-info, a file of shell assignments
// (what `hostnamectl --pretty` shows); the plain host name stands in for it.
#include "plateforme/ordinateur.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>
#include <string_view>

namespace vrix::plateforme {

namespace {

// One value of a shell assignment: quotes removed, backslash escapes read.
std::string valeur_shell(std::string_view v) {
  std::string sortie;
  char guillemet = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (guillemet == '\'') {
      if (c == '\'') guillemet = 0;
      else sortie += c;
    } else if (c == '\\' && i + 1 < v.size()) {
      sortie += v[++i];
    } else if (guillemet == '"') {
      if (c == '"') guillemet = 0;
      else sortie += c;
    } else if (c == '"' || c == '\'') {
      guillemet = c;
    } else {
      sortie += c;
    }
  }
  return sortie;
}

std::optional<std::string> nom_joli(const std::filesystem::path& infos) {
  std::ifstream f(infos);
  if (!f) return std::nullopt;
  constexpr std::string_view CLE = "PRETTY_HOSTNAME=";
  std::optional<std::string> trouve;
  for (std::string ligne; std::getline(f, ligne);) {
    if (ligne.starts_with(CLE)) trouve = valeur_shell(std::string_view(ligne).substr(CLE.size()));
  }
  return trouve;
}

std::string nom_d_hote() {
  char nom[HOST_NAME_MAX + 1] = {};
  if (::gethostname(nom, sizeof nom - 1) != 0) return {};
  return nom;
}

class OrdinateurLinux final : public Ordinateur {
 public:
  explicit OrdinateurLinux(std::filesystem::path infos) : infos_(std::move(infos)) {}
  std::string nom() override {
    if (auto joli = nom_joli(infos_); joli && !joli->empty()) return *joli;
    return nom_d_hote();
  }

 private:
  std::filesystem::path infos_;
};

}  // namespace

std::unique_ptr<Ordinateur> ordinateur_systeme(std::filesystem::path infos_machine) {
  return std::make_unique<OrdinateurLinux>(std::move(infos_machine));
}

}  // namespace vrix::plateforme
