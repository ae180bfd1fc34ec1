#pragma once

// The open-project lock against the service double: this computer named
// "Studio A de Léa", music programs as child processes, the keeper's rounds
// every 30 s of the application's clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logiciels/verrou.hpp"
#include "plateforme/essai/ordinateur_essai.hpp"
#include "service/registre.hpp"
#include "service/sessions_ouvertes.hpp"
#include "tests/attendre.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/processus_musique.hpp"

namespace vrix::essai {

inline const std::string ROUTE_VERROU = "/api/lock/" + PROJET_ENVOI;

// Both sets live as long as the process: each test starts them empty.
inline void oublier_les_verrous() {
  verrou::VERROUS_TENUS.avec([](std::map<std::string, verrou::Instant>& t) { t.clear(); });
  verrou::VERROUS_PERDUS.avec([](std::set<std::string>& p) { p.clear(); });
}

class VerrouEssai : public EnvoiEssai {
 protected:
  void completer(Appli::Options& o) override {
    EnvoiEssai::completer(o);
    o.processus = std::make_unique<ListeDesEnfants>();
  }
  void SetUp() override {
    EnvoiEssai::SetUp();
    oublier_les_verrous();
    ordinateur = std::make_shared<plateforme::essai::OrdinateurEssai>("Studio A de Léa");
    verrou::poser_ordinateur(*app, ordinateur);
  }
  void TearDown() override {
    oublier_les_verrous();
    EnvoiEssai::TearDown();
  }

  std::vector<double_service::RequeteVue> au_verrou() const {
    std::vector<double_service::RequeteVue> vues;
    for (auto& v : d->journal())
      if (v.chemin == ROUTE_VERROU) vues.push_back(std::move(v));
    return vues;
  }
  std::size_t fois(std::string_view ligne) const { return occurrences(journal_appli(), ligne); }

  std::shared_ptr<plateforme::essai::OrdinateurEssai> ordinateur;
};

// The keeper's rounds as the launch table runs them: every 30 s of the
// application's clock, against the double.
class GardeVerrousEssai : public VerrouEssai {
 protected:
  void SetUp() override {
    VerrouEssai::SetUp();
    projet = racine / "projets" / "Chanson";
    session = fichier("Chanson/Chanson.rpp", "<REAPER_PROJECT>");
    registre::relier(*app, projet, PROJET_ENVOI);
    registre::appliquer(*app);
    d->vider_journal();
    debut = secondes();
  }
  void TearDown() override {
    reaper.reset();
    live_enfant.reset();
    VerrouEssai::TearDown();
  }

  void tour() {
    horloge->avancer(std::chrono::seconds(30));
    mener(verrou::boucle(*app), std::chrono::milliseconds(10));
  }
  void ouvrir_dans_reaper() {
    reaper = std::make_unique<ProgrammeEnfant>(racine / "bin", "REAPER", session);
    // Seen through /proc once the child runs with the file open.
    ASSERT_TRUE(::vrix::essai::attendre([&] { return !logiciels::sessions_ouvertes(*app).fichiers.empty(); }));
  }
  // Live runs; its log names `set`, or nothing it can tell.
  void ouvrir_live(const std::optional<fs::path>& set) {
    const fs::path dossier = maison / "Library/Preferences/Ableton/Live 12.0";
    fs::create_directories(dossier);
    std::ofstream log(dossier / "Log.txt");
    if (set) log << "2026-12-17T08:00:00: info: Loading document \"" << set->string() << "\"\n";
    log.close();
    live_enfant = std::make_unique<ProgrammeEnfant>(racine / "bin", "Live");
    ASSERT_TRUE(::vrix::essai::attendre(
        [&] { return logiciels::sessions_ouvertes(*app).live.genre != live::EtatLive::Genre::Absent; }));
  }
  std::vector<std::string> methodes() const {
    std::vector<std::string> m;
    for (const auto& v : au_verrou()) m.push_back(v.methode);
    return m;
  }
  std::optional<std::uint64_t> ouverture() const {
    const auto j = nlohmann::json::parse(lire(donnees() / "ouvertures.json"), nullptr, false);
    if (!j.is_object() || !j.contains(PROJET_ENVOI)) return std::nullopt;
    return j[PROJET_ENVOI].get<std::uint64_t>();
  }
  std::uint64_t maintenant_unix() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
  }

  fs::path projet;
  fs::path session;
  std::int64_t debut = 0;
  std::unique_ptr<ProgrammeEnfant> reaper;
  std::unique_ptr<ProgrammeEnfant> live_enfant;
};

}  // namespace vrix::essai
