// The service's notifications end to end: the real start-up signed in
// against the service double, its realtime channel, dunst on a session bus of
// the test's own, a local page listening; then a restart on the same data.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/configuration/contexte.hpp"
#include "pont/alertes.hpp"
#include "service/session.hpp"
#include "tests/gui/dunst.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Outside a session bus, each test only relaunches itself by name under one, and the relaunched
// run does the work. There, a row added to the double reaches the application through its channel
// and comes out as a dunst banner, an event to the pages, and entries in alertes.json and the
// journal, which the tests read back. Dunst and the page store must be in place before the
// application is launched, and the channel joined before a row is added. Dunst and the data folder
// outlast a single launch, which is what the restart relies on.
const double_service::Utilisateur ANA{"3f0c8e9a-0000-4000-8000-0000000000c3", "ana@exemple.test"};
constexpr std::string_view PAGE_ESSAI = "/nouvelles-essai.html";

// The shipped store and one local page that only listens.
const configuration::MagasinPages& magasin_essai() {
  // The store is built on a span over this vector, so the vector is static too and declared first:
  // it is constructed before the store and destroyed after it.
  static const std::vector<configuration::integre::Fichier> fichiers = [] {
    const auto embarques = configuration::MagasinPages::embarque().fichiers();
    std::vector<configuration::integre::Fichier> f(embarques.begin(), embarques.end());
    f.push_back({PAGE_ESSAI, "<!doctype html><meta charset=utf-8><title>essai</title><p>page locale</p>"});
    return f;
  }();
  static const configuration::MagasinPages magasin{std::span(fichiers)};
  return magasin;
}

std::size_t occurrences(const std::string& texte, std::string_view motif) {
  std::size_t n = 0;
  // The search resumes after the whole match, so overlaps are not counted: "aa" is found twice in
  // "aaaa". The pattern must not be empty, or the position would never advance.
  for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + motif.size())) ++n;
  return n;
}

class NouvellesGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    // The run that only relaunches the test needs the sandbox alone, without the double or dunst.
    if (!sous_dbus()) return BacASable::SetUp();
    AvecSiteDouble::SetUp();
    accueillir("code-essai", ANA);
    // Set before piloter launches the application. The lambda captures nothing, and the store it
    // passes is static, so it stays valid however late it is called.
    preparer_lancement = [](main::Lancement& l) {
      l.contexte = []() -> Resultat<configuration::ContexteDemarrage> {
        return main::contexte_genere(magasin_essai());
      };
    };
    const fs::path config = racine / "dunstrc";
    // A timeout of 0 keeps banners from expiring by themselves; they stay up until the history is
    // read, which closes them.
    std::ofstream(config) << "[global]\n    timeout = 0\n";
    dunst.emplace(config);
    ASSERT_TRUE(dunst->pret()) << "dunst ne répond pas";
  }

  void TearDown() override {
    // Dunst goes first, while the sandbox holding its configuration is still there. In the run
    // that only relaunches, the optional is empty and this does nothing.
    dunst.reset();
    AvecSiteDouble::TearDown();
  }

  // Every banner dunst has shown, once closed into its history.
  static std::string historique() {
    (void)sortie("dunstctl close-all");
    return sortie("dunstctl history").value_or("");
  }
  // The title of each banner in the history.
  static std::vector<std::string> titres() {
    std::vector<std::string> r;
    // Parsing without exceptions gives a discarded value on empty or broken output. It is not an
    // object, so the list comes back empty and a waiting caller simply tries again.
    const auto h = json::parse(historique(), nullptr, false);
    if (!h.is_object() || !h.contains("data") || !h["data"].is_array()) return r;
    // "data" is a list of lists, and each text is wrapped in an object: {"summary": {"data":
    // "Export prêt"}} yields "Export prêt".
    for (const auto& groupe : h["data"])
      for (const auto& n : groupe) r.push_back(n.value("summary", json::object()).value("data", ""));
    return r;
  }
  // Each call closes the banners on display as a side effect, since only closed ones are in the
  // history that gets counted.
  static std::size_t banniere(std::string_view titre) { return static_cast<std::size_t>(std::ranges::count(titres(), titre)); }

  std::string journal() const { return lire(donnees() / "journal.txt"); }

  // "principale" on the local page, listening to both events of the announcer.
  static void ecouter_page_locale(plateforme::Fenetre& p) {
    const std::string adresse = "vrix-local://localhost" + std::string(PAGE_ESSAI);
    p.naviguer(adresse);
    ASSERT_TRUE(attendre(
        [&] {
          // The address is checked along with the ready state because the page being left may also
          // answer "complete".
          auto e = evaluer_json(p, "return [document.readyState, location.href, !!window.__VRIX_CADRE__];");
          return e == json::array({"complete", adresse, true});
        },
        20s))
        << p.adresse();
    // Each listen is awaited, so both are registered before this returns and a row added
    // afterwards cannot be missed. What is received lives in the page's window and is lost on
    // navigation or restart, so every launch needs this call again.
    auto ecoute = evaluer_json(p, R"(window.__recus = { 'nouvelles': [], 'proposer-demarrage': [] };
for (const n of Object.keys(window.__recus))
  await window.__VRIX_CADRE__.event.listen(n, e => window.__recus[n].push(e.payload));
return true;)");
    ASSERT_EQ(ecoute, true) << ecoute.dump();
  }
  static json recus(plateforme::Fenetre& p) { return evaluer_json(p, "return window.__recus;"); }

  // The ids of each "nouvelles" payload the page received.
  static std::vector<std::vector<std::string>> ids_recus(plateforme::Fenetre& p) {
    std::vector<std::vector<std::string>> r;
    const auto tout = recus(p);
    if (!tout.is_object()) return r;
    for (const auto& charge : tout.value("nouvelles", json::array())) {
      // A payload may be a list or a string holding one as JSON; both are read. One that is
      // neither still adds an empty entry, so the outer size remains the number of payloads.
      const auto liste = charge.is_string() ? json::parse(charge.get<std::string>(), nullptr, false) : charge;
      auto& ids = r.emplace_back();
      if (liste.is_array())
        for (const auto& a : liste) ids.push_back(a.value("id", "?"));
    }
    return r;
  }

  std::optional<alertes::SurDisque> sur_disque() const { return alertes::lire_sur_disque(lire(donnees() / "alertes.json")); }

  // Empty unless the test runs under the session bus.
  std::optional<Dunst> dunst;
};

TEST_F(NouvellesGtk, LaNotificationDuCompteArriveUneFoisCelleDUnAutreJamais) {
  if (!sous_dbus()) {
    // The text is this test's own suite and name, and must change with them.
    EXPECT_TRUE(relancer_sous_dbus("NouvellesGtk.LaNotificationDuCompteArriveUneFoisCelleDUnAutreJamais"));
    return;
  }
  // Later than the first launch's marker, in the order the service made them.
  const auto maintenant = std::chrono::system_clock::now();
  // All times derive from one captured moment, so instant(2) gives the same text at each call and
  // can be compared with what the application stored.
  const auto instant = [&](int minutes) { return alertes::instant_rfc3339(maintenant + std::chrono::minutes(minutes)); };
  const json autre = {{"id", "n-autre"},        {"user_id", "3f0c8e9a-0000-4000-8000-0000000000d4"},
                      {"type", "partage"},      {"title", "Pas pour Ana"},
                      {"body", "Bruno t'invite"}, {"created_at", instant(1)}};
  const json pour_ana = {{"id", "n-ana"},       {"user_id", ANA.id},
                         {"type", "partage"},   {"title", "Projet partagé avec toi"},
                         {"body", "Anna t'invite dans « Démo »"},
                         {"link", "/app/projects/demo"},
                         {"created_at", instant(2)}};
  const json suivante = {{"id", "n-suivante"}, {"user_id", ANA.id},  {"type", "export"},
                         {"title", "Export prêt"}, {"created_at", instant(3)}};

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-essai");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();
    // First launch: the marker is now and nothing is asked; the channel opens.
    ASSERT_TRUE(service->attendre_canaux(1, 60s)) << journal();
    EXPECT_NE(journal().find("premier lancement : le repère est posé à maintenant\n"), std::string::npos) << journal();
    ecouter_page_locale(p);

    // The channel filters on the user: only Ana's comes through.
    service->ajouter("notifications", autre);
    service->ajouter("notifications", pour_ana);
    ASSERT_TRUE(attendre([&] { return banniere("Projet partagé avec toi") == 1; }, 30s)) << historique();
    const auto h = historique();
    EXPECT_NE(h.find("Anna t'invite dans « Démo »"), std::string::npos) << h;
    EXPECT_EQ(titres(), std::vector<std::string>{"Projet partagé avec toi"}) << h;

    ASSERT_TRUE(attendre([&] { return !ids_recus(p).empty(); }, 20s)) << recus(p).dump();
    EXPECT_EQ(ids_recus(p), (std::vector<std::vector<std::string>>{{"n-ana"}})) << recus(p).dump();
    const auto premiere = recus(p)["nouvelles"][0];
    // The page gets renamed fields: title becomes "titre", body "corps", link "lien" and
    // created_at "quand". The user's id is not passed on.
    EXPECT_EQ(premiere.is_string() ? json::parse(premiere.get<std::string>()) : premiere,
              json::parse(R"([{"id": "n-ana", "type": "partage", "titre": "Projet partagé avec toi",
                "corps": "Anna t'invite dans « Démo »", "lien": "/app/projects/demo", "quand": ")" +
                          instant(2) + R"("}])"));
    // The first announcement of this installation offers the start at login, once.
    EXPECT_TRUE(attendre([&] { return recus(p)["proposer-demarrage"].size() == 1; }, 10s)) << recus(p).dump();

    const auto fichier = sur_disque();
    ASSERT_TRUE(fichier) << lire(donnees() / "alertes.json");
    EXPECT_EQ(fichier->annonces, std::vector<std::string>{"n-ana"});
    // The marker takes the row's own creation time, two minutes ahead here, not the time of its
    // arrival.
    EXPECT_EQ(fichier->dernier_vu, instant(2));
    EXPECT_TRUE(fichier->question_posee);
    // The comma in the pattern matters: it matches announcement lines but not the catch-up line,
    // which ends right after "nouvelle(s)".
    EXPECT_EQ(occurrences(journal(), "nouvelle(s), "), 1u) << journal();
    EXPECT_NE(journal().find("1 nouvelle(s), 1 bannière(s) posée(s) : partage\n"), std::string::npos) << journal();
  });
  // Waits for the first launch's channel to be gone; otherwise the wait for one channel below
  // could be satisfied by the old one.
  ASSERT_TRUE(attendre([&] { return service->canaux_joints() == 0; }, 20s));

  // Again on the same data: the catch-up finds nothing past the marker, and
  // the channel delivering the same row again announces nothing.
  piloter([&](Appli& app, plateforme::Fenetre& p) {
    // No sign-in this time: the session has to come back from the data the first launch left.
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s));
    ASSERT_TRUE(service->attendre_canaux(1, 60s)) << journal();
    EXPECT_NE(journal().find(fmt::format("rattrapage depuis {} : 0 nouvelle(s)\n", instant(2))), std::string::npos)
        << journal();
    ecouter_page_locale(p);

    service->pousser_notification(pour_ana);
    // Sent after the repeated row, so that its banner marks a point where the repeat should
    // already have been handled. Checking the titles then shows one banner for each row and no
    // second one for the repeat.
    service->ajouter("notifications", suivante);
    ASSERT_TRUE(attendre([&] { return banniere("Export prêt") == 1; }, 30s)) << historique();
    auto vus = titres();
    std::ranges::sort(vus);
    EXPECT_EQ(vus, (std::vector<std::string>{"Export prêt", "Projet partagé avec toi"})) << historique();

    // The kept list lives in memory only: after the restart it holds the new one alone.
    ASSERT_TRUE(attendre([&] { return !ids_recus(p).empty(); }, 20s)) << recus(p).dump();
    EXPECT_EQ(ids_recus(p), (std::vector<std::vector<std::string>>{{"n-suivante"}})) << recus(p).dump();
    // An absence can only be checked by waiting, so a passing run spends the full two seconds
    // here.
    EXPECT_FALSE(attendre([&] { return !recus(p)["proposer-demarrage"].empty(); }, 2s)) << recus(p).dump();

    const auto fichier = sur_disque();
    ASSERT_TRUE(fichier) << lire(donnees() / "alertes.json");
    EXPECT_EQ(fichier->annonces, (std::vector<std::string>{"n-ana", "n-suivante"}));
    EXPECT_EQ(fichier->dernier_vu, instant(3));
    // The journal carries on across launches: one announcement line from each makes two.
    EXPECT_EQ(occurrences(journal(), "nouvelle(s), "), 2u) << journal();
    EXPECT_NE(journal().find("1 nouvelle(s), 1 bannière(s) posée(s) : export\n"), std::string::npos) << journal();
  });
}

// The uploads panel open when the first notification comes: it lists it under
// "Dernières notifications", asks once for launch at login, and "Oui, me
// prévenir" writes the desktop's autostart entry.
TEST_F(NouvellesGtk, LePanneauMontreLaPremiereNotificationPuisPoseLaQuestionDuDemarrage) {
  if (!sous_dbus()) {
    EXPECT_TRUE(relancer_sous_dbus("NouvellesGtk.LePanneauMontreLaPremiereNotificationPuisPoseLaQuestionDuDemarrage"));
    return;
  }
  const fs::path entree = maison / ".config/autostart/app.vrix.radivo.desktop";
  const json mix = {{"id", "n-mix"},        {"user_id", ANA.id},
                    {"type", "mix"},        {"title", "Mix livré"},
                    {"body", "« Démo » est prêt"}, {"link", "/app/projects/demo"},
                    {"created_at", alertes::instant_rfc3339(std::chrono::system_clock::now() + std::chrono::minutes(1))}};

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-essai");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();
    ASSERT_TRUE(service->attendre_canaux(1, 60s)) << journal();
    // The panel is opened before the row is added, so its section is first seen hidden and must
    // then appear without a reload.
    const auto panneau = ouvrir_le_panneau(app);
    ASSERT_TRUE(panneau);
    auto& f = *panneau;
    EXPECT_EQ(evaluer_json(f, "return document.getElementById('section-nouvelles').hidden;"), true);
    EXPECT_FALSE(fs::exists(entree));

    service->ajouter("notifications", mix);
    EXPECT_TRUE(attendre(
        [&] {
          // Gives null while the section is hidden, so the wait goes on. textContent joins the
          // title, the body and the button's label without separators, hence the run-together text
          // expected.
          return evaluer_json(f, "const s = document.getElementById('section-nouvelles'); return s.hidden ? null : "
                                 "[...document.querySelectorAll('#nouvelles .veille')].map(l => l.textContent);") ==
                 json({"Mix livré« Démo » est prêtOuvrir"});
        },
        30s))
        << evaluer_json(f, "return document.getElementById('nouvelles').innerHTML;");
    ASSERT_TRUE(attendre([&] { return evaluer_json(f, "return document.getElementById('section-demarrage').hidden;") == false; }, 20s));

    // click() returns nothing, so the script returns true itself to show that the button was found
    // and clicked.
    ASSERT_EQ(evaluer_json(f, "document.getElementById('demarrage-oui').click(); return true;"), true);
    // Checked without waiting: the question must disappear with the click itself, whereas the
    // autostart entry and the message are given time to follow.
    EXPECT_EQ(evaluer_json(f, "return document.getElementById('section-demarrage').hidden;"), true);
    EXPECT_TRUE(attendre([&] { return fs::exists(entree); }, 20s));
    EXPECT_TRUE(attendre(
        [&] {
          return evaluer_json(f, "return document.getElementById('message').textContent;") ==
                 json("C'est noté : Vrix se lancera à l'ouverture de ta session.");
        },
        20s));
  });
}

}  // namespace
}  // namespace vrix::essai
