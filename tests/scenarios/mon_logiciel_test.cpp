/*
 * Checks, against a doubled site and a sandboxed desktop, how the user's music program is read
 * from the site and how one is guessed when nothing was chosen. Reading goes through the procedure
 * "mes_logiciels"; guessing reads the profile, looks at the installed desktop entries, then sends
 * the result through "definir_mes_logiciels". A successful send leaves a log line and a file in
 * the data folder, and the tests use both, with the recorded calls, as evidence. The launch tests
 * drive the same guess through its row in the launch table, on a clock they advance by hand.
 */
#include "logiciels/mon_logiciel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/taches_lancement.hpp"
#include "tests/attendre.hpp"
#include "tests/session_double.hpp"

namespace vrix::mon_logiciel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* ENVOYE_LOGIC = "mon logiciel : rien de choisi sur le site, « Logic Pro » deviné et envoyé";

class MonLogiciel : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // Only the sandbox's application folders: the machine's own entries stay out.
    definir("XDG_DATA_DIRS", (racine / "systeme").string());
  }

  // The entry goes under "applications" because desktop entries are looked up in that subfolder of
  // each XDG_DATA_DIRS folder.
  void installer(const std::string& fichier, const std::string& nom) {
    ecrire(racine / "systeme/applications" / fichier,
           "[Desktop Entry]\nType=Application\nName=" + nom + "\nExec=/bin/true %f\n");
  }
  // Adds a row without replacing an earlier one, so a test needing another choice must empty
  // "profiles" first. A null preference still makes a row, which is not the same as having none.
  void profil(json logiciel_prefere) {
    d->ajouter("profiles", json::array({{{"id", essai::ANA.id}, {"logiciel_prefere", logiciel_prefere}}}));
  }
  fs::path envoye() const { return donnees() / std::string(NOM_ENVOYE); }
  bool au_journal(const std::string& texte) const { return journal_appli().find(texte) != std::string::npos; }
};

TEST_F(MonLogiciel, LePremierDeLaListeDuSite) {
  struct Cas {
    int statut;
    json corps;
    const char* attendu;  // the program's id, or none
  };
  // The outer array is the procedure's result, the inner one the list of ids. " Logic " gives
  // "logic", so spaces and case don't count. [5, "logic"] gives none: a bad first item isn't
  // skipped in favour of the next.
  const std::vector<Cas> cas = {
      {200, json::array({json::array({"logic", "ableton"})}), "logic"},
      {200, json::array({json::array({" Logic "})}), "logic"},
      {200, json::array({json::array({"ABLETON"})}), "ableton"},
      {200, json::array(), nullptr},
      {200, nullptr, nullptr},
      {200, json::array({json::array({5, "logic"})}), nullptr},
      {200, json::array({5}), nullptr},
      {200, json::object({{"logiciel", "logic"}}), nullptr},
      {200, json::array({json::array({"inconnu"})}), nullptr},
      {500, json::object({{"message", "refusé"}}), nullptr},
  };
  for (const auto& c : cas) {
    d->reponse_procedure("mes_logiciels", c.statut, c.corps);
    const Logiciel* l = attendre(lire_mes_logiciels(*app));
    if (c.attendu == nullptr) {
      EXPECT_EQ(l, nullptr) << c.corps.dump();
    } else {
      ASSERT_NE(l, nullptr) << c.corps.dump();
      EXPECT_EQ(l->id, c.attendu) << c.corps.dump();
    }
  }
  // What the double keeps for the user, through its own procedures.
  d->oublier_procedure("mes_logiciels");
  // The canned answer had to be forgotten first, or it would still hide this row.
  d->ajouter("mes_logiciels", json::array({{{"id", "m1"}, {"user_id", essai::ANA.id}, {"logiciels", json::array({"reaper"})}}}));
  const Logiciel* l = attendre(lire_mes_logiciels(*app));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->id, "reaper");
  // Without a session: none.
  deconnecter();
  // Ana's row is still stored, so the null comes from the missing session alone.
  EXPECT_EQ(attendre(lire_mes_logiciels(*app)), nullptr);
}

// The launch row: once, 300 s after launch, on the background runtime.
class DevinerAuLancement : public MonLogiciel {
 protected:
  void lancer() {
    const auto& table = main::taches_lancement();
    const auto r = std::find_if(table.begin(), table.end(), [](const main::Rangee& x) { return x.numero == 22; });
    ASSERT_NE(r, table.end());
    EXPECT_EQ(r->nom, "mon_logiciel::deviner_et_envoyer");
    EXPECT_EQ(r->lieu, main::Lieu::Fond);
    EXPECT_EQ(r->premier, main::Duree(300s));
    EXPECT_EQ(r->repetition, main::Repetition::UneFois);
    // Stands in for the background runtime: the task runs on the app's executor, where the test's
    // clock governs its wait.
    main::LanceurFond ici = [this](std::string, std::function<asio::awaitable<void>()> tache) {
      asio::co_spawn(app->executeur(), tache(), asio::detached);
    };
    ASSERT_TRUE(main::lancer_rangee(*app, *r, ici));
    // The task must already be waiting on the clock before a test advances it; otherwise its 300 s
    // would start from the later time.
    ASSERT_TRUE(essai::attendre([&] { return horloge->coroutines_en_attente() >= 1; }));
  }
  void avancer(std::chrono::seconds s) {
    horloge->avancer(s);
    // A real pause, so that work the new time has released can run before a test checks that
    // nothing happened.
    std::this_thread::sleep_for(100ms);
  }
};

TEST_F(DevinerAuLancement, RienAvantTroisCentsSecondesPuisLeChoixDevineEnvoyeUneFois) {
  installer("reaper.desktop", "REAPER");
  installer("logic.desktop", "Logic Pro");
  profil(nullptr);
  lancer();
  avancer(299s);
  EXPECT_TRUE(d->appels("definir_mes_logiciels").empty());
  EXPECT_FALSE(au_journal("mon logiciel"));
  horloge->avancer(1s);
  // 299 s + 1 s reaches the 300 s delay. The call and the log line are then read without waiting,
  // so both must precede the file.
  ASSERT_TRUE(essai::attendre([&] { return fs::exists(envoye()); }, 10s)) << journal_appli();
  // Comparing the whole list proves a single call carrying a single id, although two programs are
  // installed.
  EXPECT_EQ(d->appels("definir_mes_logiciels"), (std::vector<json>{json{{"p_ids", json::array({"logic"})}}}));
  EXPECT_TRUE(au_journal(ENVOYE_LOGIC));
  EXPECT_EQ(lire(envoye()), R"({"logiciel":"logic"})");
  // The site now holds the guess.
  const Logiciel* l = attendre(lire_mes_logiciels(*app));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->id, "logic");
  // Once per launch.
  avancer(3600s);
  EXPECT_EQ(d->appels("definir_mes_logiciels").size(), 1u);
}

TEST_F(MonLogiciel, LeProfilDecide) {
  installer("logic.desktop", "Logic Pro");
  struct Cas {
    const char* nom;
    std::optional<json> prefere;  // none: no profile row
    bool devine;
  };
  const std::vector<Cas> cas = {
      {"un choix", json("ableton"), false},
      {"texte vide", json(""), true},
      {"null", json(nullptr), true},
      {"pas un texte", json(3), true},
      {"sans ligne", std::nullopt, false},
  };
  for (const auto& c : cas) {
    // Each case starts with no profile and no sent file; the call log keeps growing, hence the
    // count taken beforehand.
    d->base().remplacer("profiles", json::array());
    fs::remove(envoye());
    const auto avant = d->appels("definir_mes_logiciels").size();
    if (c.prefere) profil(*c.prefere);
    attendre(deviner_et_envoyer(*app));
    EXPECT_EQ(d->appels("definir_mes_logiciels").size(), avant + (c.devine ? 1 : 0)) << c.nom;
    EXPECT_EQ(fs::exists(envoye()), c.devine) << c.nom;
  }
  // The profile is read for Ana alone.
  const auto requetes = d->journal();
  EXPECT_EQ(std::count_if(requetes.begin(), requetes.end(),
                          [](const auto& r) {
                            return r.chemin.find("/profiles") != std::string::npos &&
                                   r.cible.find("id=eq." + essai::ANA.id) != std::string::npos;
                          }),
            5);
}

TEST_F(MonLogiciel, RienDInstalleOuUnEnvoiRefuseNeLaissentRien) {
  profil(nullptr);
  attendre(deviner_et_envoyer(*app));
  EXPECT_TRUE(d->appels("definir_mes_logiciels").empty());
  EXPECT_FALSE(au_journal("mon logiciel"));
  EXPECT_FALSE(fs::exists(envoye()));

  installer("logic.desktop", "Logic Pro");
  d->reponse_procedure("definir_mes_logiciels", 500, json::object({{"message", "panne"}}));
  attendre(deviner_et_envoyer(*app));
  // Only the prefix is searched, so a differently worded line from the guess would fail this too.
  EXPECT_FALSE(au_journal("mon logiciel"));
  EXPECT_FALSE(fs::exists(envoye()));

  // Without a session, not even the profile is read.
  d->oublier_procedure("definir_mes_logiciels");
  deconnecter();
  const auto requetes = d->journal().size();
  attendre(deviner_et_envoyer(*app));
  EXPECT_EQ(d->journal().size(), requetes);
  EXPECT_FALSE(fs::exists(envoye()));
}

}  // namespace
}  // namespace vrix::mon_logiciel
