/*
 * Supplies the provider's system side: content types guessed from names through GIO, the host's
 * data folder and the path of its socket. The socket goes in the session's runtime folder when
 * that passes each check, else below the data folder, so two processes agree on the path only if
 * they see the same environment.
 */
#include "plateforme/fournisseur.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "plateforme/dossiers.hpp"
#include "plateforme/instance_unique.hpp"

namespace vrix::plateforme {

namespace {

class TypesGio final : public TypesContenu {
 public:
  std::string par_nom(std::string_view nom) const override {
    const std::string n(nom);
    gboolean incertain = FALSE;
    // Only the name is judged, as no data is passed; n gives GIO the terminated string that a view
    // does not promise.
    gchar* type = g_content_type_guess(n.c_str(), nullptr, 0, &incertain);
    // Remains the answer when the guess is missing, uncertain, not a data type or without a MIME
    // name.
    std::string resultat(TYPE_DONNEES);
    // Every data type derives from application/octet-stream; inode/* do not.
    if (type != nullptr && !incertain && g_content_type_is_a(type, std::string(TYPE_DONNEES).c_str())) {
      gchar* mime = g_content_type_get_mime_type(type);
      if (mime != nullptr) resultat = mime;
      g_free(mime);
    }
    g_free(type);
    return resultat;
  }
};

}  // namespace

std::unique_ptr<TypesContenu> types_contenu_systeme() { return std::make_unique<TypesGio>(); }

std::filesystem::path dossier_hote_fournisseur() {
  auto dossier = lieu(Lieu::DonneesAppli, "app.vrix.radivo.fichiers", variable_absolue("HOME"));
  return dossier ? *dossier : std::filesystem::path();
}

std::filesystem::path socket_fournisseur() {
  const auto donnees = dossier_hote_fournisseur();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Null is ruled out before the first character is read, and the error_code form turns a failed
  // lookup into false instead of an exception.
  if (runtime != nullptr && runtime[0] == '/' && std::filesystem::is_directory(runtime, ec) && dossier_prive(runtime))
    return std::filesystem::path(runtime) / "vrix-fichiers.sock";
  // Never a shared temporary folder, where another user could be there first.
  return donnees / "hote" / "fichiers.sock";
}

}  // namespace vrix::plateforme
