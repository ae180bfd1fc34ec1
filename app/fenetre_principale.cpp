#include "app/fenetre_principale.hpp"

#include <filesystem>

#include "app/appli.hpp"
#include "service/url.hpp"

namespace vrix::main {

std::optional<std::string> adresse_sur_site(const Reglages& reglages, std::string_view place) {
  std::string adresse;
  if (place.substr(0, 4) == "http") {
    adresse = place;
  } else if (place.starts_with('/')) {
    adresse = reglages.site + std::string(place);
  } else {
    adresse = reglages.site + "/" + std::string(place);
  }
  auto a = url::analyser(adresse);
  auto site = url::analyser(reglages.site);
  if (!a || !site || a->schema != "https" || !url::sur_hote(a->hote, site->hote)) return std::nullopt;
  return adresse;
}

bool accueil_a_montrer(Appli& app) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return false;
  std::error_code ec;
  return !std::filesystem::exists(*dossier / MARQUEUR_ACCUEIL_VU, ec) && !ec;
}

Marqueurs lire_marqueurs(Appli& app) {
  Marqueurs m{std::string(ARGUMENTS_NAVIGATEUR), true};
  auto dossier = app.dossier_donnees();
  if (!dossier) return m;
  std::error_code ec;
  if (std::filesystem::exists(*dossier / MARQUEUR_SANS_GPU, ec)) m.arguments_navigateur += " --disable-gpu";
  if (std::filesystem::exists(*dossier / MARQUEUR_RELANCE_DISCRETE, ec)) {
    m.focus = false;
    std::filesystem::remove(*dossier / MARQUEUR_RELANCE_DISCRETE, ec);
  }
  return m;
}

Resultat<std::shared_ptr<plateforme::Fenetre>> creer_fenetre_principale(Appli& app) {
  return app.bureau().creer_fenetre({.label = std::string(LIBELLE_PRINCIPALE),
                                     .adresse = "vrix-local://localhost/ouverture.html",
                                     .titre = "VRIX",
                                     .largeur = 1280,
                                     .hauteur = 820,
                                     .visible = true});
}

void montrer_fenetre(plateforme::Fenetre& fenetre) { fenetre.montrer(); }

}  // namespace vrix::main
