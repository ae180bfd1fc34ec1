#include "plateforme/ouvreur.hpp"

#include <gio/gio.h>

namespace vrix::plateforme {

namespace {

std::string texte_erreur(GError* erreur) {
  std::string t = erreur != nullptr && erreur->message != nullptr ? erreur->message : "échec de l'ouverture";
  g_clear_error(&erreur);
  return t;
}

class OuvreurGio final : public Ouvreur {
 public:
  Resultat<void> ouvrir_adresse(const std::string& adresse) override {
    GError* erreur = nullptr;
    // No launch context: nothing here needs the display, so any thread may ask.
    if (!g_app_info_launch_default_for_uri(adresse.c_str(), nullptr, &erreur)) {
      return std::unexpected(texte_erreur(erreur));
    }
    return {};
  }

  Resultat<void> ouvrir_chemin(const std::filesystem::path& chemin) override {
    GFile* fichier = g_file_new_for_path(chemin.c_str());
    gchar* uri = g_file_get_uri(fichier);
    g_object_unref(fichier);
    std::string adresse = uri != nullptr ? uri : "";
    g_free(uri);
    // The type of a missing file cannot be known: GIO's own error says so.
    return ouvrir_adresse(adresse);
  }

  bool application_pour(const std::string& adresse) override {
    gchar* schema = g_uri_parse_scheme(adresse.c_str());
    if (schema == nullptr) return false;
    GAppInfo* app = g_app_info_get_default_for_uri_scheme(schema);
    g_free(schema);
    if (app == nullptr) return false;
    g_object_unref(app);
    return true;
  }
};

}  // namespace

std::unique_ptr<Ouvreur> ouvreur_systeme() { return std::make_unique<OuvreurGio>(); }

}  // namespace vrix::plateforme
