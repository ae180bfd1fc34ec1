// The run command's path: the local service with a data folder and its
// demonstration account, the real window, sign-in through the site's form, a
// dropped file sent to a demonstration project; then both stop, start again,
// and the service still lists the file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/demarrer.hpp"
#include "base/fichiers.hpp"
#include "service/session.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ServiceLocalGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    AvecSiteDouble::SetUp();
    demarrer_service();
  }

  // The service as the run command starts it: a data folder, the demonstration account.
  void demarrer_service() {
    if (service) service->arreter();
    service.reset();
    double_service::Options o;
    o.dossier_certificats = racine / "service-local" / "certificats";
    o.dossier_donnees = racine / "service-local";
    service.emplace(o);
    auto r = service->demarrer();
    ASSERT_TRUE(r) << r.error();
    compte = service->semer_demo();
    site = service->site();
    for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
  }

  std::optional<json> fichier_nomme(const std::string& nom) {
    for (const auto& f : service->base().lire("files"))
      if (f.value("name", "") == nom) return f;
    return std::nullopt;
  }

  double_service::CompteDemo compte;
};

TEST_F(ServiceLocalGtk, ConnexionParLeFormulaireDepotEnvoyeEtRetrouveApresRedemarrage) {
  const fs::path prise = racine / "prise.wav";
  {
    // A short WAV: the queue takes audio tracks only.
    std::string wav = "RIFF";
    const char entete[] = {36, 8, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                           0x44, static_cast<char>(0xac), 0, 0, static_cast<char>(0x88), 0x58, 1, 0, 2, 0, 16, 0,
                           'd', 'a', 't', 'a', 0, 8, 0, 0};
    wav.append(entete, sizeof entete);
    wav.append(2048, '\0');
    std::ofstream(prise, std::ios::binary) << wav;
  }
  std::string projet;
  for (const auto& p : service->base().lire("projects"))
    if (p.value("title", "") == "Premier morceau") projet = p.value("id", "");
  ASSERT_FALSE(projet.empty());

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.evaluer("location.href = '/login';");
    ASSERT_TRUE(attendre([&] { return p.adresse() == site + "/login"; }, 20s)) << p.adresse();
    p.evaluer("document.querySelector('[name=email]').value = " + json(compte.email).dump() +
              "; document.querySelector('[name=mot_de_passe]').value = " + json(compte.mot_de_passe).dump() +
              "; document.querySelector('form').submit();");
    ASSERT_TRUE(attendre([&] { return p.adresse() == site + "/app/projects"; }, 20s)) << p.adresse();
    // The application's own reading of the session.
    session::EtatSession e;
    EXPECT_TRUE(attendre([&] { return (e = session::etat(app)).connecte; }, 20s));
    EXPECT_TRUE(e.jeton_valide);
    EXPECT_EQ(e.courriel, compte.email);
    // The page lists the account's projects once it has loaded.
    Resultat<std::string> titres = std::string();
    attendre(
        [&] {
          titres = p.evaluer_attendre("return [...document.querySelectorAll('#projets strong')].map(e => e.textContent);");
          return titres && *titres != "[]";
        },
        20s);
    ASSERT_TRUE(titres) << titres.error();
    EXPECT_EQ(json::parse(*titres), json({"Premier morceau", "Deuxième idée"}))
        << p.evaluer_attendre("return document.documentElement.outerHTML;").value_or("?");

    // Dropped on the window, then sent to the first project from the page.
    main::ouvrir_urls(app, {prise});
    ASSERT_TRUE(attendre(
        [&] {
          auto b = p.evaluer_attendre("return document.querySelectorAll('#depot-choix button').length;");
          return b && *b != "0";
        },
        30s));
    p.evaluer("document.querySelector('#depot-choix button').click();");
    EXPECT_TRUE(attendre([&] { return fichier_nomme("prise.wav").has_value(); }, 60s));
    // The task's end, before the application stops under it.
    EXPECT_TRUE(attendre(
        [&] {
          return fichiers::lire_tout(donnees() / "journal.txt").value_or("").find("« prise.wav » déposé dans le projet") !=
                 std::string::npos;
        },
        30s));
  });
  ASSERT_TRUE(fichier_nomme("prise.wav"));

  demarrer_service();
  const auto garde = fichier_nomme("prise.wav");
  ASSERT_TRUE(garde);
  EXPECT_EQ(service->objet(garde->value("storage_path", ""))->octets, fs::file_size(prise));
  EXPECT_EQ(garde->value("project_id", ""), projet);
}

}  // namespace
}  // namespace vrix::essai
