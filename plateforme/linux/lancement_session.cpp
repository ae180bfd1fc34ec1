// Launch at login through the desktop's autostart folder: an entry there is
// started by the session at each login, unless it says `Hidden=true`.
#include "plateforme/lancement_session.hpp"

#include <cerrno>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/fichiers.hpp"
#include "plateforme/dossiers.hpp"

namespace vrix::plateforme {

namespace {

namespace fs = std::filesystem;

// The line as the Desktop Entry rules read it: surrounding spaces and a
// Windows line end left out.
std::string_view sans_blancs(std::string_view t) {
  while (!t.empty() && (t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return t;
}

// `Hidden=true` in the main group turns the entry off as if it were gone.
bool cachee(const std::string& contenu) {
  std::istringstream flux(contenu);
  bool groupe_principal = false;
  for (std::string ligne; std::getline(flux, ligne);) {
    const auto l = sans_blancs(ligne);
    if (l.starts_with('[')) {
      groupe_principal = l == "[Desktop Entry]";
      continue;
    }
    if (!groupe_principal) continue;
    const auto egal = l.find('=');
    if (egal == std::string_view::npos) continue;
    if (sans_blancs(l.substr(0, egal)) == "Hidden" && sans_blancs(l.substr(egal + 1)) == "true") return true;
  }
  return false;
}

class LancementSessionLinux final : public LancementSession {
 public:
  LancementSessionLinux(std::string identifiant, std::optional<fs::path> programme)
      : identifiant_(std::move(identifiant)), programme_(std::move(programme)) {}

  Resultat<void> activer() override {
    auto entree = chemin();
    if (!entree) return Erreur(entree.error());
    auto programme = programme_ ? programme_ : programme_du_paquet();
    if (!programme) return Erreur(std::string("programme de VRIX introuvable"));
    std::error_code ec;
    fs::create_directories(entree->parent_path(), ec);
    if (ec) return Erreur(fmt::format("« {} » non créé : {}", entree->parent_path().string(), ec.message()));
    const std::string contenu = fmt::format(
        "[Desktop Entry]\nType=Application\nName=VRIX\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
        commande_exec(programme->string()));
    if (auto r = fichiers::ecrire_atomique(*entree, contenu); !r) {
      return Erreur(fmt::format("« {} » non écrit : {}", entree->string(), r.error().message()));
    }
    return {};
  }

  Resultat<void> desactiver() override {
    auto entree = chemin();
    if (!entree) return Erreur(entree.error());
    std::error_code ec;
    fs::remove(*entree, ec);
    if (ec) return Erreur(fmt::format("« {} » non retiré : {}", entree->string(), ec.message()));
    return {};
  }

  Resultat<bool> actif() override {
    auto entree = chemin();
    if (!entree) return Erreur(entree.error());
    auto contenu = fichiers::lire_entier(*entree);
    if (!contenu) {
      if (contenu.error() == std::errc::no_such_file_or_directory) return false;
      return Erreur(fmt::format("« {} » illisible : {}", entree->string(), contenu.error().message()));
    }
    return !cachee(*contenu);
  }

 private:
  // Looked up at each call: the place follows the environment.
  Resultat<fs::path> chemin() const {
    auto dossier = lieu(Lieu::DemarrageSession, identifiant_, maison_bureau());
    if (!dossier) return Erreur(std::string("aucun dossier de démarrage de session"));
    return *dossier / (identifiant_ + ".desktop");
  }

  static std::optional<fs::path> programme_du_paquet() {
    auto executable = chemin_executable();
    if (!executable) return std::nullopt;
    if (auto paquet = racine_paquet_de(*executable)) return *paquet / "Contents" / "MacOS" / "vrix-desktop";
    return executable;
  }

  std::string identifiant_;
  std::optional<fs::path> programme_;
};

}  // namespace

std::string commande_exec(std::string_view programme) {
  // Inside the quotes, these four take a backslash; then the value's own
  // escapes apply to the whole text, and a "%" is doubled for the field codes.
  std::string cite = "\"";
  for (char c : programme) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') cite += '\\';
    cite += c;
  }
  cite += '"';
  std::string valeur;
  for (char c : cite) {
    switch (c) {
      case '\\': valeur += "\\\\"; break;
      case '\n': valeur += "\\n"; break;
      case '\t': valeur += "\\t"; break;
      case '\r': valeur += "\\r"; break;
      case '%': valeur += "%%"; break;
      default: valeur += c;
    }
  }
  return valeur;
}

std::unique_ptr<LancementSession> lancement_session_systeme(std::string identifiant,
                                                            std::optional<std::filesystem::path> programme) {
  return std::make_unique<LancementSessionLinux>(std::move(identifiant), std::move(programme));
}

}  // namespace vrix::plateforme
