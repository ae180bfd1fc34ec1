#include "pont/webview.hpp"

#include <fmt/format.h>

#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "pont/pont.hpp"
#include "service/journal.hpp"

namespace vrix::webview {

namespace {

void journaliser(std::string_view texte) {
  if (auto j = JOURNAL.lire()) (*j)(fmt::format("position : {}", texte));
}

}  // namespace

Resultat<void> declarer_schema_sur(plateforme::Fenetre& vue) { return vue.declarer_schema_sur(std::string(pont::SCHEMA)); }

void ajouter_geolocalisation(Appli& app, plateforme::Fenetre& vue) {
  auto site = url::analyser(app.reglages().site);
  std::string hote = site ? site->hote : std::string();
  auto reponse = vue.installer_reponse_position(
      [hote](const std::optional<plateforme::OriginePosition>& origine) { return repondre_position(hote, origine); });
  using plateforme::ReponsePosition;
  switch (reponse) {
    case ReponsePosition::SansDelegue:
      journal::ecrire(app, "position : la fenêtre n'a pas de délégué : la position restera refusée");
      break;
    case ReponsePosition::Ajoutee:
    case ReponsePosition::DejaLa:
      journal::ecrire(app, fmt::format("position : réponse à la demande de position posée ({}), {} seulement",
                                       reponse == ReponsePosition::Ajoutee ? "ajoutée" : "déjà là", hote));
      break;
    case ReponsePosition::Invisible:
      journal::ecrire(app,
                      "position : WebKit ne voit pas la réponse à la demande de position : elle restera refusée");
      break;
  }
}

bool repondre_position(std::string_view hote_service, const std::optional<plateforme::OriginePosition>& origine) {
  bool accordee = false;
  std::string libelle = "origine inconnue";
  if (origine) {
    libelle = origine->protocole + "://" + origine->hote;
    accordee = origine->protocole == "https" && url::sur_hote(origine->hote, hote_service);
  }
  journaliser(fmt::format("la page {} demande la position, {}", libelle,
                          accordee ? "accordée à WebKit (macOS décide ensuite, avec sa fenêtre au premier appel)"
                                   : "refusée"));
  return accordee;
}

}  // namespace vrix::webview
