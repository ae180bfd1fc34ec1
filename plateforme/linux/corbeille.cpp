// The Trash through GIO: the freedesktop Trash of the home folder, with its
// `.trashinfo` record, or a volume's own Trash where the rules allow one.
#include "plateforme/corbeille.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plateforme/dossiers.hpp"

namespace vrix::plateforme {

Resultat<void> mettre_a_la_corbeille(const std::filesystem::path& chemin) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> fichier(g_file_new_for_path(chemin.c_str()), &g_object_unref);
  GError* erreur = nullptr;
  if (g_file_trash(fichier.get(), nullptr, &erreur)) return {};
  std::string message = erreur != nullptr && erreur->message != nullptr ? erreur->message : "refusé";
  if (erreur != nullptr) g_error_free(erreur);
  return Erreur(std::move(message));
}

namespace {

std::vector<std::string> composantes(const std::filesystem::path& chemin) {
  std::vector<std::string> c;
  for (const auto& partie : chemin) {
    const auto& nom = partie.native();
    if (nom.empty() || nom == "." || nom == "/") continue;
    c.push_back(nom);
  }
  return c;
}

std::optional<std::filesystem::path> corbeille_personnelle() {
  if (auto donnees = variable_absolue("XDG_DATA_HOME")) return *donnees / "Trash";
  if (auto maison = maison_bureau()) return *maison / ".local/share/Trash";
  return std::nullopt;
}

}  // namespace

bool dans_la_corbeille(const std::filesystem::path& chemin) {
  const auto c = composantes(chemin);
  if (auto corbeille = corbeille_personnelle()) {
    const auto base = composantes(*corbeille);
    if (c.size() > base.size() && std::equal(base.begin(), base.end(), c.begin())) return true;
  }
  const std::string uid = std::to_string(::getuid());
  for (std::size_t i = 0; i + 1 < c.size(); ++i) {
    if (c[i] == ".Trash-" + uid) return true;
    if (c[i] == ".Trash" && c[i + 1] == uid && i + 2 < c.size()) return true;
  }
  return false;
}

}  // namespace vrix::plateforme
