// The renders page in a real window: the application opens none, so the test
// opens one labelled "rendus" through the desktop layer. The page reads the
// kept render state, turning the light off reaches the render journal and
// comes back to the page, and the same page in the main window is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "logiciels/rendus.hpp"
#include "plateforme/pages_locales.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string PAGE = std::string(plateforme::ORIGINE_LOCALE) + "/rendus.html";

json lire_page(plateforme::Fenetre& f, const std::string& expression) {
  return evaluer_json(f, "return " + expression + ";");
}

std::string texte(plateforme::Fenetre& f, const std::string& id) {
  const json j = lire_page(f, "document.getElementById(" + json(id).dump() + ")?.textContent ?? null");
  return j.is_string() ? j.get<std::string>() : std::string();
}

class RendusGtk : public AvecSiteDouble {
 protected:
  std::string journal_rendus() { return lire(donnees() / "rendus-journal.txt"); }
};

TEST_F(RendusGtk, LaPageLitLEtatEteintLeFeuEtEstRefuseeDansLaFenetrePrincipale) {
  rendu::Mission m;
  m.id = "m-erreur";
  m.als = (racine / "Album/Album.als").string();
  m.titre = "Album";
  m.etat = rendu::EtatMission::erreur;
  m.origine = "auto";
  m.message = "Live a quitté pendant le rendu.";
  ecrire(donnees() / "rendus.json", rendu::serialiser(rendu::Etat{true, {m}, {}}));

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    auto cree = app.bureau().creer_fenetre(
        {.label = "rendus", .adresse = PAGE, .titre = "Rendus", .largeur = 520, .hauteur = 700, .sombre = true});
    ASSERT_TRUE(cree) << cree.error();
    auto& f = **cree;

    // The kept state: the light on, the failed job with its retry.
    ASSERT_TRUE(attendre([&] { return lire_page(f, "document.getElementById('feu-vert')?.checked") == json(true); }, 20s));
    EXPECT_TRUE(attendre([&] { return texte(f, "missions").starts_with("AlbumLive a quitté pendant le rendu."); }, 20s))
        << texte(f, "missions");
    EXPECT_EQ(lire_page(f, "document.querySelector('[data-reessayer]')?.getAttribute('aria-label')"), json("Réessayer Album"));

    (void)evaluer_json(f, "document.getElementById('feu-vert').click(); return null;");
    EXPECT_TRUE(attendre([&] { return journal_rendus().find(" feu vert éteint\n") != std::string::npos; }, 20s))
        << journal_rendus();
    // Only a refresh repaints the journal: the event brought it back to the page.
    EXPECT_TRUE(attendre([&] { return texte(f, "journal").find("feu vert éteint") != std::string::npos; }, 20s))
        << texte(f, "journal");
    EXPECT_EQ(texte(f, "message"), "Feu vert éteint.");
    EXPECT_EQ(lire_page(f, "document.getElementById('feu-vert').checked"), json(false));
    EXPECT_EQ(json::parse(lire(donnees() / "rendus.json"))["feu_vert"], json(false));

    // Lighting is set aside: the page says so and keeps the box off.
    (void)evaluer_json(f, "document.getElementById('feu-vert').click(); return null;");
    EXPECT_TRUE(attendre(
        [&] { return texte(f, "message") == "Le feu vert reste éteint : les rendus automatiques sont mis de côté."; },
        20s))
        << texte(f, "message");
    EXPECT_EQ(lire_page(f, "document.getElementById('feu-vert').checked"), json(false));

    fs::create_directories(artefacts());
    auto capture = f.capturer(artefacts() / "rendus.png");
    EXPECT_TRUE(capture) << capture.error();

    p.naviguer(PAGE);
    EXPECT_TRUE(attendre(
        [&] { return texte(p, "message") == "Cette action n'est pas offerte à la page du site."; }, 20s))
        << texte(p, "message");
    EXPECT_EQ(lire_page(p, "document.getElementById('message').className"), json("sous grave"));
  });
}

}  // namespace
}  // namespace vrix::essai
