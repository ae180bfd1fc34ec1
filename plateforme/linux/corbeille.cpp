// The Trash through GIO: the freedesktop Trash of the home folder, with its
// `.trashinfo` record, or a volume's own Trash where the rules allow one.
#include "plateforme/corbeille.hpp"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace vrix::plateforme {

Resultat<void> mettre_a_la_corbeille(const std::filesystem::path& chemin) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> fichier(g_file_new_for_path(chemin.c_str()), &g_object_unref);
  GError* erreur = nullptr;
  if (g_file_trash(fichier.get(), nullptr, &erreur)) return {};
  std::string message = erreur != nullptr && erreur->message != nullptr ? erreur->message : "refusé";
  if (erreur != nullptr) g_error_free(erreur);
  return Erreur(std::move(message));
}

}  // namespace vrix::plateforme
