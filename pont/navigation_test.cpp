#include "pont/navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/url.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/connexion.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix {
namespace {

std::string repeter(std::string_view t, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += t;
  return r;
}

TEST(AdresseCourte, SchemaHoteEtCheminCoupe) {
  const std::string long80(80, 'a');
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"https://vrix.app/app/projects?x=1#f", "https://vrix.app/app/projects"},
      {"https://vrix.app:8443/a", "https://vrix.app/a"},
      {"https://vrix.app/" + std::string(79, 'a'), "https://vrix.app/" + std::string(79, 'a')},
      {"https://vrix.app/" + long80, "https://vrix.app/" + std::string(79, 'a') + "…"},
      {"vrix-local://localhost/ouverture.html", "vrix-local://localhost/ouverture.html"},
      // Cut on characters, never inside one.
      {"https://vrix.app/" + repeter("é", 90), "https://vrix.app/" + repeter("é", 79) + "…"},
      {"pas une adresse", "pas une adresse"},
      {"https://moi:secret@vrix.app/p?jeton=x", "https://vrix.app/p"},
      {"https://a@b@vrix.app/p", "https://vrix.app/p"},
  };
  for (const auto& [entree, attendu] : cas) EXPECT_EQ(navigation::adresse_courte(entree), attendu) << entree;
}

TEST(AdresseCourte, SansAutorite) {
  EXPECT_EQ(navigation::adresse_courte("mailto:moi@vrix.app"), "mailto://?moi@vrix.app");
  EXPECT_EQ(navigation::adresse_courte("https://vrix.app/" + std::string(99, 'b')),
            "https://vrix.app/" + std::string(79, 'b') + "…");
}

using Type = navigation::Classe::Type;

Reglages reglages_essai() {
  Reglages r = Reglages::de_construction();
  r.site = "https://vrix.app";
  r.domaine_supabase = "supabase.co";
  r.reference = "abcdefghijklmnopqrst";
  return r;
}

navigation::Classe classer(const std::string& adresse) {
  auto a = navigation::lire(adresse);
  EXPECT_TRUE(a) << adresse;
  return a ? navigation::classer_adresse(reglages_essai(), *a) : navigation::Classe{};
}

TEST(ClasserAdresse, Table) {
  const std::vector<std::pair<std::string, Type>> cas = {
      // Hidden sections and the root, on the service's host and its "www." host only.
      {"https://vrix.app/", Type::HorsDuRadivo},
      {"https://vrix.app", Type::HorsDuRadivo},
      {"https://www.vrix.app/gear", Type::HorsDuRadivo},
      {"https://vrix.app/gear/x", Type::HorsDuRadivo},
      {"https://vrix.app/app/tastes", Type::HorsDuRadivo},
      {"https://vrix.app/gearbox", Type::Dedans},
      {"https://vrix.app/app/projects", Type::Dedans},
      {"https://vrix.app/go/x", Type::HorsDuRadivo},
      {"https://studio.vrix.app/gear", Type::Dedans},
      {"https://studio.vrix.app/", Type::Dedans},
      {"https://a.b.vrix.app/go/x", Type::Dehors},
      {"https://studio.vrix.app/go", Type::Dedans},
      {"https://evilvrix.app/x", Type::Dehors},
      // The backend keeps two prefixes.
      {"https://abcdefghijklmnopqrst.supabase.co/auth/v1/callback", Type::Dedans},
      {"https://abcdefghijklmnopqrst.supabase.co/storage/v1/object/sign/a", Type::Dedans},
      {"https://abcdefghijklmnopqrst.supabase.co/rest/v1/x", Type::Dehors},
      {"https://autre.supabase.co/auth/v1/callback", Type::Dehors},
      {"about:blank", Type::Dedans},
      {"blob:https://vrix.app/1234", Type::Dedans},
      {"vrix-local://localhost/ouverture.html", Type::Dedans},
      {"http://localhost/x", Type::Dedans},
      // Embedded players.
      {"https://www.youtube-nocookie.com/embed/abcdefghijk", Type::Dedans},
      {"https://www.youtube.com/embed/abcdefghijk", Type::Dedans},
      {"http://www.youtube.com/embed/abcdefghijk", Type::Dehors},
      {"https://player.vimeo.com/video/1", Type::Dedans},
      {"https://vimeo.com/video/1", Type::Dehors},
      {"https://w.soundcloud.com/player/?u=1", Type::Dedans},
      {"https://open.spotify.com/embed/track/1", Type::Dedans},
      {"https://bandcamp.com/EmbeddedPlayer/a=1", Type::Dedans},
      {"https://x.y.bandcamp.com/EmbeddedPlayer/a=1", Type::Dedans},
      {"https://bandcamp.com/embeddedplayer/a=1", Type::Dehors},
      {"https://embed.music.apple.com/fr/album/1", Type::Dedans},
      {"https://widget.deezer.com/widget/dark", Type::Dedans},
      {"https://www.deezer.com/plugins/player?x", Type::Dedans},
      {"https://deezer.com/plugins/player?x", Type::Dehors},
      {"https://www.youtube.com/watch?v=abcdefghij", Type::Dehors},
      {"https://exemple.org/", Type::Dehors},
      {"file:///etc/passwd", Type::Dehors},
      {"data:text/html,x", Type::Dehors},
  };
  for (const auto& [adresse, type] : cas) EXPECT_EQ(classer(adresse).type, type) << adresse;
  EXPECT_EQ(classer("https://www.youtube.com/watch?v=abcdefghijk"),
            (navigation::Classe{Type::Video, "abcdefghijk"}));
}

// The engine stops a web address whose host is not kept before its request
// leaves: every address the policy keeps has its host there, and the outside
// ones do not.
TEST(HotesGardes, CeuxDeToutCeQueLaPolitiqueGarde) {
  const auto hotes = navigation::hotes_gardes(reglages_essai());
  const auto garde = [&hotes](const std::string& hote) {
    return std::ranges::any_of(hotes, [&hote](std::string_view h) {
      return h.starts_with('.') ? url::sur_hote(hote, h.substr(1)) : hote == h;
    });
  };
  const std::vector<std::string> gardees = {
      "https://vrix.app/app/projects",
      "https://www.vrix.app/app/projects",
      "https://studio.vrix.app/go",
      "https://abcdefghijklmnopqrst.supabase.co/auth/v1/callback",
      "https://abcdefghijklmnopqrst.supabase.co/storage/v1/object/sign/a",
      "http://localhost/x",
      "https://localhost:8443/x",
      "https://www.youtube-nocookie.com/embed/abcdefghijk",
      "https://youtube.com/embed/abcdefghijk",
      "https://player.vimeo.com/video/1",
      "https://w.soundcloud.com/player/?u=1",
      "https://open.spotify.com/embed/track/1",
      "https://x.y.bandcamp.com/EmbeddedPlayer/a=1",
      "https://embed.music.apple.com/fr/album/1",
      "https://widget.deezer.com/widget/dark",
      "https://www.deezer.com/plugins/player?x",
  };
  for (const auto& adresse : gardees) {
    EXPECT_EQ(classer(adresse).type, Type::Dedans) << adresse;
    EXPECT_TRUE(garde(navigation::lire(adresse)->hote)) << adresse;
  }
  const std::vector<std::string> dehors = {
      "https://evilvrix.app/x",         "https://vrix.app.exemple.org/x", "https://autre.supabase.co/auth/v1/callback",
      "https://vimeo.com/video/1",      "https://exemple.org/",           "http://127.0.0.1:8080/x",
      "https://accounts.google.com/o/x", "https://deezer.com/plugins/player?x",
  };
  for (const auto& adresse : dehors) {
    EXPECT_EQ(classer(adresse).type, Type::Dehors) << adresse;
    EXPECT_FALSE(garde(navigation::lire(adresse)->hote)) << adresse;
  }
}

// Addresses without an authority read too; what the strict reader refuses on
// the web's schemes is never guessed at.
TEST(LireAdresse, SansAutoriteEtRefus) {
  auto m = navigation::lire("MailTo:moi@vrix.app?subject=a#f");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->schema, "mailto");
  EXPECT_EQ(m->hote, "");
  EXPECT_EQ(m->chemin, "moi@vrix.app");
  EXPECT_EQ(m->requete, "subject=a");
  auto f = navigation::lire("file:///etc/passwd");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hote, "");
  EXPECT_EQ(f->chemin, "/etc/passwd");
  for (const std::string a : {"https://a b/", "http://moi@vrix.app/", "https://vrix.app\\@evil/", "sans-schema", ""}) {
    EXPECT_FALSE(navigation::lire(a)) << a;
  }
}

TEST(IdentifiantVideo, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cas = {
      {"https://youtu.be/abcdefghijk", "abcdefghijk"},
      {"http://youtu.be/abcdefghijk?t=3", "abcdefghijk"},
      {"https://www.youtube.com/watch?x=1&v=ab_de-ghijk&v=zzzzzzzzzzz", "ab_de-ghijk"},
      {"https://m.youtube.com/watch?v=abc%2Ddefghij", "abc-defghij"},
      {"https://music.youtube.com/shorts/abcdefghijk", "abcdefghijk"},
      {"https://youtube.com/live/abcdefghijk", "abcdefghijk"},
      {"https://www.youtube.com/watch?v=abcdefghij", std::nullopt},
      {"https://www.youtube.com/watch?v=abcdefghijkl", std::nullopt},
      {"https://www.youtube.com/watch?v=abcdefghij%21", std::nullopt},
      {"https://www.youtube.com/embed/abcdefghijk", std::nullopt},
      {"https://www.youtube.com/shorts", std::nullopt},
      {"https://gaming.youtube.com/watch?v=abcdefghijk", std::nullopt},
      {"ftp://youtu.be/abcdefghijk", std::nullopt},
  };
  for (const auto& [adresse, attendu] : cas) {
    auto a = navigation::lire(adresse);
    ASSERT_TRUE(a) << adresse;
    EXPECT_EQ(navigation::identifiant_video(*a), attendu) << adresse;
  }
}

// The main window's handlers over the desktop double, the opener double and
// the manual clock.
class Politique : public essai::AppliEssai {
 protected:
  void SetUp() override {
    AppliEssai::SetUp();
    plateforme::OptionsFenetre o;
    o.label = "principale";
    o.adresse = "https://vrix.app/app/projects";
    o.sur_navigation = [this](const std::string& adresse, bool nouvelle) {
      return navigation::decider(*app, adresse, nouvelle);
    };
    ASSERT_TRUE(bureau->creer_fenetre(std::move(o)));
  }
  Reglages reglages() const override { return reglages_essai(); }

  bool naviguer(const std::string& adresse, bool nouvelle = false) {
    return bureau->demander_navigation("principale", adresse, nouvelle);
  }
  std::string adresse_fenetre() { return bureau->fenetre("principale")->adresse(); }

  std::vector<std::string> lignes() {
    std::vector<std::string> r;
    std::ifstream f(donnees() / "journal.txt");
    for (std::string l; std::getline(f, l);) {
      for (std::string_view debut : {"navigation : ", "connexion par"}) {
        if (auto p = l.find(debut); p != std::string::npos) r.push_back(l.substr(p));
      }
    }
    return r;
  }
  std::optional<std::string> connexion_json() {
    std::ifstream f(donnees() / "connexion.json");
    if (!f) return std::nullopt;
    std::stringstream t;
    t << f.rdbuf();
    return t.str();
  }
};

TEST_F(Politique, SectionsCacheesRenvoientAuxProjets) {
  EXPECT_FALSE(naviguer("https://vrix.app/deals/1"));
  EXPECT_EQ(adresse_fenetre(), "https://vrix.app/app/projects");
  bureau->fenetre("principale")->naviguer("https://vrix.app/app/x");
  EXPECT_FALSE(naviguer("https://www.vrix.app/"));
  EXPECT_EQ(adresse_fenetre(), "https://vrix.app/app/projects");
  EXPECT_TRUE(naviguer("https://vrix.app/gearbox"));
  EXPECT_TRUE(ouvreur->ouverts().empty());
  EXPECT_TRUE(lignes().empty());
}

TEST_F(Politique, ConnexionParUnFournisseur) {
  horloge->avancer(std::chrono::seconds(7));
  const auto secondes = commun::maintenant(*app);
  const std::string autorisation = "https://abcdefghijklmnopqrst.supabase.co/auth/v1/authorize?provider=google";
  // Other "/auth/v1/" addresses of the backend stay, and write nothing.
  EXPECT_TRUE(naviguer("https://abcdefghijklmnopqrst.supabase.co/auth/v1/callback?code=1"));
  EXPECT_EQ(connexion_json(), std::nullopt);
  EXPECT_FALSE(naviguer(autorisation));
  EXPECT_EQ(connexion_json(), "{\"depuis\":" + std::to_string(secondes) + "}");
  EXPECT_FALSE(fs::exists(donnees() / "connexion.json.ecriture"));
  EXPECT_FALSE(naviguer("https://accounts.google.com/o/oauth2/v2/auth?x=1"));
  EXPECT_FALSE(naviguer("https://idmsa.appleid.apple.com/auth"));
  // On the site too, and tested before the class.
  EXPECT_FALSE(naviguer("https://vrix.app/auth/v1/authorize"));
  EXPECT_EQ(ouvreur->ouverts(),
            (std::vector<std::string>{autorisation, "https://accounts.google.com/o/oauth2/v2/auth?x=1",
                                      "https://idmsa.appleid.apple.com/auth", "https://vrix.app/auth/v1/authorize"}));
  EXPECT_EQ(lignes(), std::vector<std::string>(4, "connexion par un fournisseur : le parcours part dans le navigateur"));
  // A look-alike host is only an outside address.
  EXPECT_FALSE(naviguer("https://evilaccounts.google.com.exemple/x"));
  EXPECT_EQ(lignes().back(), "navigation : https://evilaccounts.google.com.exemple/x part hors de VRIX");
}

TEST_F(Politique, EchecDEcritureEtDOuvertureIgnores) {
  fs::create_directories(donnees() / "connexion.json");
  ouvreur->echouer("aucune application");
  EXPECT_FALSE(naviguer("https://accounts.google.com/signin"));
  EXPECT_FALSE(naviguer("https://exemple.org/"));
  EXPECT_EQ(ouvreur->ouverts().size(), 2u);
  EXPECT_EQ(lignes().size(), 2u);
}

TEST_F(Politique, VideoLueDansLaPage) {
  EXPECT_TRUE(naviguer("https://www.youtube.com/embed/abcdefghijk"));
  EXPECT_FALSE(naviguer("https://www.youtube.com/watch?v=ab_de-ghijk&t=4"));
  const std::string attendu =
      "window.__VRIX_RADIVO_LIRE_VIDEO__&&window.__VRIX_RADIVO_LIRE_VIDEO__(\"ab_de-ghijk\","
      "\"https://www.youtube.com/watch?v=ab_de-ghijk&t=4\")";
  EXPECT_TRUE(essai::attendre([&] {
    auto s = bureau->scripts_evalues("principale");
    return std::find(s.begin(), s.end(), attendu) != s.end();
  }));
  EXPECT_EQ(lignes(), std::vector<std::string>{"navigation : vidéo ab_de-ghijk lue dans VRIX"});
  // Ten characters: it leaves for the browser.
  EXPECT_FALSE(naviguer("https://www.youtube.com/watch?v=abcdefghij"));
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{"https://www.youtube.com/watch?v=abcdefghij"});
}

TEST_F(Politique, VideoEtSectionSansFenetre) {
  bureau->detruire("principale");
  const auto a = navigation::lire("https://youtu.be/abcdefghijk");
  EXPECT_FALSE(main::politique_navigation(*app, *a, navigation::classer_adresse(*app, *a)));
  const auto b = navigation::lire("https://vrix.app/event");
  EXPECT_FALSE(main::politique_navigation(*app, *b, navigation::classer_adresse(*app, *b)));
  EXPECT_EQ(lignes(), std::vector<std::string>{"navigation : vidéo abcdefghijk lue dans VRIX"});
  EXPECT_TRUE(ouvreur->ouverts().empty());
}

TEST_F(Politique, SchemasRefusesRienNOuvre) {
  for (const std::string a : {"file:///etc/passwd", "data:text/html,<b>x</b>", "javascript:alert(1)", "ftp://exemple.org/"}) {
    EXPECT_FALSE(naviguer(a)) << a;
  }
  EXPECT_TRUE(ouvreur->ouverts().empty());
  EXPECT_EQ(lignes(), (std::vector<std::string>{"navigation : schéma « file » refusé", "navigation : schéma « data » refusé",
                                                "navigation : schéma « javascript » refusé",
                                                "navigation : schéma « ftp » refusé"}));
  EXPECT_FALSE(naviguer("mailto:moi@vrix.app"));
  EXPECT_FALSE(naviguer("tel:+33100000000"));
  EXPECT_EQ(ouvreur->ouverts(), (std::vector<std::string>{"mailto:moi@vrix.app", "tel:+33100000000"}));
  EXPECT_EQ(lignes().at(4), "navigation : mailto://?moi@vrix.app part hors de VRIX");
}

TEST_F(Politique, IllisibleRefuseeSansRienOuvrir) {
  EXPECT_FALSE(naviguer("https://moi@exemple.org/"));
  EXPECT_FALSE(naviguer("https://moi@vrix.app/", true));
  EXPECT_TRUE(ouvreur->ouverts().empty());
  EXPECT_EQ(adresse_fenetre(), "https://vrix.app/app/projects");
}

TEST_F(Politique, FormesDesApplicationsDeMusique) {
  const std::string spotify = "https://open.spotify.com/intl-fr/track/4uLU6hMCjMI75M1A2tKUQC?si=x";
  EXPECT_FALSE(naviguer(spotify));
  ouvreur->installer("spotify");
  ouvreur->installer("music");
  ouvreur->installer("deezer");
  EXPECT_FALSE(naviguer(spotify));
  EXPECT_FALSE(naviguer("https://open.spotify.com/intl-fr/intl-de/album/abc?x"));
  EXPECT_FALSE(naviguer("https://open.spotify.com/track/abc-d"));
  EXPECT_FALSE(naviguer("https://open.spotify.com/user/abc"));
  EXPECT_FALSE(naviguer("https://music.apple.com/fr/album/x/1?i=2"));
  EXPECT_FALSE(naviguer("https://deezer.com/fr/track/3?utm=x"));
  EXPECT_FALSE(naviguer("http://www.deezer.com/fr/track/3"));
  EXPECT_EQ(ouvreur->ouverts(),
            (std::vector<std::string>{spotify, "spotify:track:4uLU6hMCjMI75M1A2tKUQC", "spotify:album:abc",
                                      "https://open.spotify.com/track/abc-d", "https://open.spotify.com/user/abc",
                                      "music://music.apple.com/fr/album/x/1?i=2", "deezer://www.deezer.com/fr/track/3",
                                      "http://www.deezer.com/fr/track/3"}));
  const auto l = lignes();
  ASSERT_EQ(l.size(), 8u);
  EXPECT_EQ(l[0], "navigation : https://open.spotify.com/intl-fr/track/4uLU6hMCjMI75M1A2tKUQC part hors de VRIX");
  EXPECT_EQ(l[1],
            "navigation : https://open.spotify.com/intl-fr/track/4uLU6hMCjMI75M1A2tKUQC part dans l'app de la plateforme");
  EXPECT_EQ(l[3], "navigation : https://open.spotify.com/track/abc-d part hors de VRIX");
}

TEST_F(Politique, NouvelleFenetre) {
  // A site page loads in the window itself; no window is ever made.
  EXPECT_TRUE(naviguer("https://studio.vrix.app/p", true));
  EXPECT_EQ(adresse_fenetre(), "https://studio.vrix.app/p");
  // An embedded player, kept in a navigation, opens outside.
  EXPECT_TRUE(naviguer("https://player.vimeo.com/video/1"));
  EXPECT_FALSE(naviguer("https://player.vimeo.com/video/1", true));
  EXPECT_EQ(adresse_fenetre(), "https://studio.vrix.app/p");
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{"https://player.vimeo.com/video/1"});
  // Neither a blob.
  EXPECT_FALSE(naviguer("blob:https://vrix.app/1234", true));
  EXPECT_EQ(lignes(), (std::vector<std::string>{"navigation : https://player.vimeo.com/video/1 part hors de VRIX",
                                                "navigation : schéma « blob » refusé"}));
  EXPECT_EQ(bureau->fenetres_creees(), std::vector<std::string>{"principale"});
}

TEST(Connexion, AttenteEnJsonCompact) {
  EXPECT_EQ(connexion::en_json({0}), R"({"depuis":0})");
  EXPECT_EQ(connexion::en_json({18446744073709551615ull}), R"({"depuis":18446744073709551615})");
}

TEST(Url, OrigineEtHote) {
  auto a = url::analyser("HTTPS://Vrix.App:8443/p?q=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->origine(), "https://vrix.app:8443");
  EXPECT_EQ(a->chemin, "/p");
  EXPECT_EQ(a->requete, "q=1");
  EXPECT_EQ(url::analyser("https://vrix.app")->origine(), "https://vrix.app");
  EXPECT_FALSE(url::analyser("/chemin/seul"));
  EXPECT_FALSE(url::analyser("https://vrix.app/a b"));
  EXPECT_TRUE(url::sur_hote("vrix.app", "vrix.app"));
  EXPECT_TRUE(url::sur_hote("api.vrix.app", "vrix.app"));
  EXPECT_FALSE(url::sur_hote("vrix.appx", "vrix.app"));
  EXPECT_FALSE(url::sur_hote("evilvrix.app", "vrix.app"));
  EXPECT_FALSE(url::sur_hote(".vrix.app", "vrix.app"));
}

}  // namespace
}  // namespace vrix
