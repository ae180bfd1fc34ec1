/*
 * Opens addresses and files in other programs, reporting failures as values. Without a chosen
 * application, a path is turned into a URI and takes the same route as an address, to GIO's
 * default handler. With one, the file's path is made absolute and the extension decides: a .app
 * folder has its inner executable started detached, and anything else is loaded as a desktop
 * entry. The flag in EchecLancement is true when the application itself could not be reached or
 * loaded, and false when a later step failed.
 */
#include "plateforme/ouvreur.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "plateforme/processus.hpp"

namespace vrix::plateforme {

namespace {

// Consumes the error: the message is copied before g_clear_error frees it. The pointer is passed
// by value, so the caller's own copy is not reset and must not be used afterwards. A null error
// gives the fallback text.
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

  std::expected<void, EchecLancement> ouvrir_avec(const std::filesystem::path& application,
                                                   const std::filesystem::path& fichier) override {
    // A relative path would be resolved again by the launched program, whose working directory may
    // differ.
    const auto absolu = std::filesystem::absolute(fichier);
    if (application.extension() == ".app") return lancer_paquet(application, absolu);
    return lancer_entree(application, absolu);
  }

 private:
  static std::unexpected<EchecLancement> refus(std::string texte) {
    return std::unexpected(EchecLancement{false, std::move(texte)});
  }

  // The bundle form: its executable, named like the folder, gets the file as
  // its only argument.
  static std::expected<void, EchecLancement> lancer_paquet(const std::filesystem::path& paquet,
                                                           const std::filesystem::path& fichier) {
    struct stat st {};
    // A bundle that cannot be looked up is reported with true, unlike the refusals below, where
    // the folder exists but cannot be started.
    if (::stat(paquet.c_str(), &st) != 0) {
      return std::unexpected(EchecLancement{true, std::error_code(errno, std::generic_category()).message()});
    }
    // stem() drops the extension: "/opt/Studio.app" gives "/opt/Studio.app/Contents/MacOS/Studio".
    const auto programme = paquet / "Contents" / "MacOS" / paquet.stem();
    if (::access(programme.c_str(), X_OK) != 0) return refus(programme.string() + " : pas d'exécutable");
    if (auto lance = demarrer_detache(programme, {fichier.string()}); !lance) return refus(lance.error());
    return {};
  }

  // A desktop entry, through GIO: its Exec line is split into arguments, the
  // file's path taking the place of its field code, and spawned directly.
  static std::expected<void, EchecLancement> lancer_entree(const std::filesystem::path& entree,
                                                           const std::filesystem::path& fichier) {
    GKeyFile* cles = g_key_file_new();
    GError* erreur = nullptr;
    if (!g_key_file_load_from_file(cles, entree.c_str(), G_KEY_FILE_NONE, &erreur)) {
      g_key_file_unref(cles);
      return std::unexpected(EchecLancement{true, texte_erreur(erreur)});
    }
    // Null here means the key file was read but GIO cannot make an application of it, hence a
    // refusal and not the true flag used for a failed load.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(cles);
    g_key_file_unref(cles);
    if (info == nullptr) return refus(entree.string() + " : pas une application");
    GFile* cible = g_file_new_for_path(fichier.c_str());
    GList* fichiers = g_list_append(nullptr, cible);
    const gboolean lance = g_app_info_launch(G_APP_INFO(info), fichiers, nullptr, &erreur);
    // g_list_free releases the list's links and not what they point to, so cible still needs its
    // own unref.
    g_list_free(fichiers);
    g_object_unref(cible);
    g_object_unref(info);
    if (!lance) return refus(texte_erreur(erreur));
    return {};
  }
};

}  // namespace

std::unique_ptr<Ouvreur> ouvreur_systeme() { return std::make_unique<OuvreurGio>(); }

}  // namespace vrix::plateforme
