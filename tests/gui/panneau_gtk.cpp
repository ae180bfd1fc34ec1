// The uploads panel in its real window: opened from the tray before the user
// signs in, it tells who is connected, keeps its opaque background, is refused
// what its window was not granted, sends its errors to the journal, and
// follows a login made in the main window without reloading.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "plateforme/linux/sonde_gtk.hpp"
#include "service/session.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json invoquer(plateforme::Fenetre& f, const std::string& nom) {
  return evaluer_json(f, "try { return {ok: await window.__VRIX_CADRE__.invoke(" + json(nom).dump() +
                             ", {})}; } catch (e) { return {erreur: String(e)}; }");
}

std::string texte(plateforme::Fenetre& f, const std::string& id) {
  const json j = evaluer_json(f, "return document.getElementById(" + json(id).dump() + ")?.textContent ?? null;");
  return j.is_string() ? j.get<std::string>() : std::string();
}

class PanneauGtk : public AvecSiteDouble {
 protected:
  std::string journal() { return lire(donnees() / "journal.txt"); }
  bool au_journal(const std::string& ligne) { return journal().find(ligne) != std::string::npos; }
};

TEST_F(PanneauGtk, OuvertDeLaBarrePuisConnexionDansLaFenetrePrincipale) {
  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000d1", "ana@exemple.test"};
  service->autoriser_code("code-panneau", ana);
  for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    plateforme::sonde::choisir(app.bureau(), "", "etat-synchro");
    std::shared_ptr<plateforme::Fenetre> panneau;
    ASSERT_TRUE(attendre([&] { return (panneau = app.bureau().fenetre("envois")) != nullptr; }, 20s));
    EXPECT_TRUE(attendre([&] { return texte(*panneau, "qui") == "non connecté"; }, 20s)) << texte(*panneau, "qui");
    EXPECT_EQ(texte(*panneau, "poste"), "Ce Mac");
    EXPECT_TRUE(au_journal("fenêtre « envois » : matériau macOS refusé (")) << journal();
    EXPECT_TRUE(au_journal("), fond opaque gardé\n")) << journal();

    // The start-up stops at its first refused step: the footer is filled only
    // once every command before it answers.
    const json veilles = invoquer(*panneau, "veilles");
    if (veilles.contains("ok")) {
      EXPECT_TRUE(attendre([&] { return texte(*panneau, "version") == "Vrix 1.6.12"; }, 20s))
          << texte(*panneau, "version");
    } else {
      EXPECT_EQ(veilles, json({{"erreur", "la commande veilles n'est pas disponible"}}));
      EXPECT_TRUE(attendre([&] { return au_journal("erreur du panneau : la commande veilles n'est pas disponible\n"); },
                           20s))
          << journal();
      EXPECT_EQ(texte(*panneau, "version"), "");
    }

    EXPECT_EQ(invoquer(*panneau, "plugin:window|set_title"),
              json({{"erreur", "Command plugin:window|set_title not allowed by ACL"}}));

    panneau->evaluer("setTimeout(() => { throw new Error('boum du panneau'); }, 0);");
    EXPECT_TRUE(attendre([&] { return au_journal("erreur du panneau : ") && au_journal("boum du panneau"); }, 20s))
        << journal();

    // A long error is cut by the application, not by the page.
    panneau->evaluer("setTimeout(() => { throw new Error('y'.repeat(100000)); }, 0);");
    EXPECT_TRUE(attendre([&] { return au_journal("erreur du panneau : Error: " + std::string(493, 'y') + "\n"); }, 20s))
        << journal().substr(0, 2000);

    // A mark that a reload would wipe.
    (void)evaluer_json(*panneau, "window.__pas_recharge = true; return null;");
    p.naviguer(site + "/auth/callback?code=code-panneau");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();
    EXPECT_TRUE(attendre([&] { return texte(*panneau, "qui") == ana.email; }, 30s)) << texte(*panneau, "qui");
    EXPECT_EQ(evaluer_json(*panneau, "return window.__pas_recharge === true;"), json(true));

    fs::create_directories(artefacts());
    auto capture = panneau->capturer(artefacts() / "panneau.png");
    EXPECT_TRUE(capture) << capture.error();
  });
}

}  // namespace
}  // namespace vrix::essai
