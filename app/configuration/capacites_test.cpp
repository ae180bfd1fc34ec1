#include "app/configuration/capacites.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vrix::configuration {
namespace {

constexpr std::string_view SITE = "https://vrix.app";
constexpr std::string_view LOCAL = "vrix-local://localhost";

const TableCapacites& table() {
  static const TableCapacites t = *table_capacites(SITE);
  return t;
}

struct Cas {
  const char* cle;
  const char* fenetre;
  std::string_view origine;
  std::optional<Voie> attendu;  // none: refused
};

TEST(Capacites, ControleDAcces) {
  const Cas cas[] = {
      // The local windows on their local pages.
      {"plugin:window|set_focus", "envois", LOCAL, Voie::cadre},
      {"plugin:window|set_focus", "rendus", LOCAL, Voie::cadre},
      {"plugin:event|listen", "envois", LOCAL, Voie::cadre},
      {"plugin:dialog|open", "envois", LOCAL, Voie::cadre},
      {"plugin:dialog|open", "rendus", LOCAL, Voie::cadre},
      {"plugin:opener|open_url", "envois", LOCAL, Voie::cadre},
      {"plugin:app|version", "rendus", LOCAL, Voie::cadre},
      {"plugin:dialog|message", "envois", LOCAL, std::nullopt},
      {"plugin:dialog|save", "rendus", LOCAL, std::nullopt},
      {"plugin:opener|open_path", "envois", LOCAL, std::nullopt},
      {"plugin:window-state|save_window_state", "envois", LOCAL, std::nullopt},
      {"plugin:window-state|restore_state", "rendus", LOCAL, std::nullopt},
      {"plugin:window|set_title", "envois", LOCAL, std::nullopt},
      {"plugin:window|set_size", "envois", LOCAL, std::nullopt},
      {"plugin:window|hide", "envois", LOCAL, std::nullopt},
      // Granted locally only: a local window showing a remote page gets nothing.
      {"plugin:event|listen", "envois", SITE, std::nullopt},
      {"plugin:window|set_focus", "envois", SITE, std::nullopt},
      // The main window: event subscriptions, on its local page and on the site.
      {"plugin:event|listen", "principale", LOCAL, Voie::cadre},
      {"plugin:event|unlisten", "principale", LOCAL, Voie::cadre},
      {"plugin:event|listen", "principale", SITE, Voie::cadre},
      {"plugin:event|unlisten", "principale", SITE, Voie::cadre},
      {"plugin:event|listen", "principale", "https://vrix.app/app/projects?x=1#y", Voie::cadre},
      {"plugin:event|listen", "principale", "https://VRIX.app:443", Voie::cadre},
      {"plugin:event|listen", "principale", "http://vrix.app", std::nullopt},
      {"plugin:event|listen", "principale", "https://autre.app", std::nullopt},
      {"plugin:event|listen", "principale", "https://www.vrix.app", std::nullopt},
      {"plugin:event|listen", "principale", "https://vrix.app.autre.app", std::nullopt},
      {"plugin:event|listen", "principale", "https://vrix.app:8443", std::nullopt},
      {"plugin:event|listen", "principale", "null", std::nullopt},
      {"plugin:event|listen", "principale", "", std::nullopt},
      {"plugin:event|listen", "principale", "vrix-local://autre", std::nullopt},
      {"plugin:event|emit", "principale", LOCAL, std::nullopt},
      {"plugin:event|emit", "principale", SITE, std::nullopt},
      {"plugin:window|set_focus", "principale", LOCAL, std::nullopt},
      {"plugin:window|set_focus", "principale", SITE, std::nullopt},
      // Any other window: nothing.
      {"plugin:event|listen", "autre", LOCAL, std::nullopt},
      {"plugin:window|set_focus", "Envois", LOCAL, std::nullopt},
      {"plugin:window|set_focus", "", LOCAL, std::nullopt},
      // Application commands: to the application from local pages, never from remote ones.
      {"liste_projets", "principale", LOCAL, Voie::application},
      {"maj_installer", "principale", LOCAL, Voie::application},
      {"version", "envois", LOCAL, Voie::application},
      {"liste_projets", "principale", SITE, std::nullopt},
      {"version", "principale", SITE, std::nullopt},
      {"liste_projets", "envois", "https://autre.app", std::nullopt},
      {"liste_projets", "principale", "null", std::nullopt},
  };
  for (const auto& c : cas) {
    auto r = verifier_acces(table(), c.cle, c.fenetre, c.origine);
    SCOPED_TRACE(testing::Message() << c.cle << " / " << c.fenetre << " / " << c.origine);
    if (c.attendu) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.attendu);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("Command ") + c.cle + " not allowed by ACL");
    }
  }
}

TEST(Capacites, LesFenetresLocalesOntLesMemesCentVingtEtUneCles) {
  const auto& t = table();
  EXPECT_EQ(t.permises.size(), 121u);
  for (const auto& [cle, autorisations] : t.permises) {
    EXPECT_TRUE(cle.starts_with("plugin:")) << cle;
    EXPECT_TRUE(verifier_acces(t, cle, "envois", LOCAL)) << cle;
    EXPECT_TRUE(verifier_acces(t, cle, "rendus", LOCAL)) << cle;
    const bool abonnement = cle == "plugin:event|listen" || cle == "plugin:event|unlisten";
    EXPECT_EQ(autorisations.size(), abonnement ? 3u : 1u) << cle;
    EXPECT_EQ(verifier_acces(t, cle, "principale", LOCAL).has_value(), abonnement) << cle;
    for (const auto& a : autorisations) {
      EXPECT_TRUE(a.vues.empty());
      EXPECT_FALSE(a.portee);
    }
  }
  EXPECT_TRUE(t.refusees.empty());
  EXPECT_TRUE(t.portees_commandes.empty());
  EXPECT_FALSE(t.liste_commandes_application);
  ASSERT_EQ(t.portees_globales.size(), 1u);
}

TEST(Capacites, PorteeDeLOuvreur) {
  for (const char* oui : {"https://vrix.app/aide", "http://exemple.org", "mailto:aide@vrix.app", "tel:+33100000000"}) {
    EXPECT_TRUE(portee_opener_permet(table(), oui)) << oui;
  }
  for (const char* non : {"file:///etc/passwd", "javascript:alert(1)", "vrix-bureau://x", "ftp://x", "", "https:x"}) {
    EXPECT_FALSE(portee_opener_permet(table(), non)) << non;
  }
  TableCapacites vide;
  EXPECT_FALSE(portee_opener_permet(vide, "https://vrix.app"));
}

TEST(Capacites, LOrigineDuSitePeutPorterUnPort) {
  auto t = table_capacites("https://127.0.0.1:8443");
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(verifier_acces(*t, "plugin:event|listen", "principale", "https://127.0.0.1:8443/app"));
  EXPECT_FALSE(verifier_acces(*t, "plugin:event|listen", "principale", "https://127.0.0.1"));
  EXPECT_FALSE(verifier_acces(*t, "plugin:event|listen", "principale", "https://127.0.0.1:8444"));
}

TEST(Capacites, UnMotifQuiNeCompilePasFaitEchouerLaConstruction) {
  for (const char* site : {"pas une adresse", "http://vrix.app", "https://vrix.app/", "https://vrix.app/chemin",
                           "https://*.vrix.app", "https://vrix.app?x", "vrix.app", "", "https://moi@vrix.app"}) {
    EXPECT_FALSE(table_capacites(site)) << site;
  }
  auto t = *table_capacites(SITE);
  t.permises["plugin:event|emit"].push_back({Contexte::local, {}, {"fenêtre*"}, {}, std::nullopt, std::nullopt});
  auto r = compiler(t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("fenêtre*"), std::string::npos);
}

TEST(Origines, Serialisation) {
  const std::pair<const char*, const char*> cas[] = {
      {"https://vrix.app", "https://vrix.app"},
      {"HTTPS://Vrix.App:443/a?b#c", "https://vrix.app"},
      {"http://vrix.app:80", "http://vrix.app"},
      {"http://vrix.app:8080/", "http://vrix.app:8080"},
      {"vrix-local://localhost/index.html", "vrix-local://localhost"},
      {"https://[::1]:9000", "https://[::1]:9000"},
  };
  for (auto [adresse, origine] : cas) {
    auto o = origine_de(adresse);
    ASSERT_TRUE(o) << adresse;
    EXPECT_EQ(o->texte(), origine);
  }
  for (const char* non : {"null", "", "/chemin", "vrix.app", "https://", "https://vrix .app"}) {
    EXPECT_FALSE(origine_de(non)) << non;
  }
  EXPECT_TRUE(est_locale("vrix-local://localhost"));
  EXPECT_FALSE(est_locale("vrix-local://localhost.vrix.app"));
  EXPECT_FALSE(est_locale("https://localhost"));
}

}  // namespace
}  // namespace vrix::configuration
