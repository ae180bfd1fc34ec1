#pragma once

// The options of a locations' host that runs the real extension over a
// test's application, in the test's sandbox.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "service/session_partagee.hpp"
#include "tests/session_double.hpp"
#include "noyau/appli.hpp"
#include "plateforme/linux/fournisseur/hote.hpp"

namespace vrix::essai {

inline plateforme::fournisseur::OptionsHote options_hote_extension(Appli& app, const plateforme::TypesContenu& types,
                                                                   const std::filesystem::path& racine,
                                                                   const std::filesystem::path& maison) {
  plateforme::fournisseur::OptionsHote o;
  o.dossier = racine / "hote";
  o.socket = racine / "run" / "fichiers.sock";
  o.fabrique = [&app, &types](const plateforme::DomaineFournisseur& dom, const plateforme::GestionnaireFournisseur& g) {
    return std::make_unique<extension::Extension>(app, types, dom.identifiant, &g);
  };
  o.horloge = app.horloge_partagee();
  o.journal = [](std::string_view) {};
  o.maison = maison;
  return o;
}

// bibliotheque.json of one activity, holding `projets`; a project made by `projet`.
inline nlohmann::json projet_bibliotheque(const std::string& id, const std::string& titre, const std::string& place) {
  return {{"id", id}, {"titre", titre}, {"place", nlohmann::json::array({place})}};
}
inline std::string bibliotheque_une_activite(const std::string& org, const std::string& nom,
                                             nlohmann::json projets) {
  return nlohmann::json{{"activites", nlohmann::json::array({{{"org", org},
                                                              {"nom", nom},
                                                              {"studio", false},
                                                              {"projets", std::move(projets)}}})}}
      .dump();
}

// The extension's container holds Ana's shared session and the double no
// file; each test is its own activity, since the known-items cache and the
// deletion memo are process-wide.
class ExtensionSurDouble : public SessionDouble {
 protected:
  void preparer_extension() {
    org = std::string("org-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto doc = fichiers::document_session(*app, d->cle_anon(), d->jeton(ANA, 24 * 3600), app->reglages().reference);
    ASSERT_TRUE(doc);
    std::filesystem::create_directories(*extension::conteneur(*app));
    ecrire(*extension::conteneur(*app) / "session.json", *doc);
    for (const char* table : {"file_folders", "files", "file_versions"})
      d->base().remplacer(table, nlohmann::json::array());
  }
  std::string org;
};

}  // namespace vrix::essai
