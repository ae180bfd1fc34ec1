#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "logiciels/rendus.hpp"
#include "miroir/etat.hpp"
#include "service/registre.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::rendu {
namespace {

using json = nlohmann::json;

const std::string ORG_A = "0a000000-0000-4000-8000-00000000000a";
const std::string ORG_B = "0b000000-0000-4000-8000-00000000000b";
constexpr std::int64_t T = 1700001000;

class SessionsEnRetard : public essai::RegistreEssai {
 protected:
  void SetUp() override {
    RegistreEssai::SetUp();
    suivi = racine / "Suivi";
    fs::create_directories(suivi);
  }
  // A file whose modification time is T + `decalage` seconds.
  fs::path poser(const fs::path& p, std::int64_t decalage) {
    ecrire(p, "x");
    fs::last_write_time(
        p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(T + decalage))));
    return p;
  }
  void suivre(const std::string& org, const fs::path& dossier) {
    miroir::Etat e;
    e.org = org;
    e.racine = dossier.string();
    ecrire(donnees() / ("miroir-" + org + ".json"), *miroir::serialiser_etat(e));
  }
  void relier(const std::map<std::string, std::string>& projets) {
    registre::Registre r;
    r.projets = projets;
    ecrire(dossier_json(), registre::serialiser(r));
  }
  static json ligne(const std::string& projet, const fs::path& als, json logiciel, json lecture, json export_le) {
    return {{"projectId", projet},       {"als", als.string()},        {"logiciel", std::move(logiciel)},
            {"lecture", std::move(lecture)}, {"sessionModifieeLe", T}, {"dernierExportLe", std::move(export_le)}};
  }
  std::multiset<std::string> reponse() {
    std::multiset<std::string> lignes;
    for (const auto& l : en_retard(*app)) lignes.insert(json(l).dump());
    return lignes;
  }

  fs::path suivi;
};

TEST_F(SessionsEnRetard, SansEtatOuSansProjetSousLeDossierSuivi) {
  poser(racine / "Ailleurs" / "A" / "A.als", 0);
  relier({{(racine / "Ailleurs" / "A").string(), "p"}});
  EXPECT_EQ(en_retard(*app), nlohmann::ordered_json::array());
  suivre(ORG_A, suivi);
  EXPECT_EQ(en_retard(*app), nlohmann::ordered_json::array());
}

TEST_F(SessionsEnRetard, LesCasDUnDossierSuivi) {
  const fs::path p = suivi / "Projets";
  const fs::path en_cours = suivi / "En cours";
  std::map<std::string, std::string> projets;
  const auto projet = [&](const std::string& id, const fs::path& dossier) { projets[dossier.string()] = id; };

  // Sounds only in a freeze folder and a side folder: never exported.
  const fs::path gel = poser(p / "Gel" / "Gel.als", 0);
  poser(p / "Gel" / "FREEZE FILES" / "a.wav", 10);
  poser(p / "Gel" / "Samples" / "b.wav", 10);
  projet("p-gel", p / "Gel");
  // An export of the same second is not late; one second earlier is.
  poser(p / "Meme" / "Meme.als", 0);
  poser(p / "Meme" / "Mix.wav", 0);
  projet("p-meme", p / "Meme");
  const fs::path avant = poser(p / "Avant" / "Avant.als", 0);
  poser(p / "Avant" / "Mix.wav", -1);
  projet("p-avant", p / "Avant");
  // Four levels below the root count, five do not.
  poser(p / "Quatre" / "Quatre.als", 0);
  poser(p / "Quatre" / "a" / "b" / "c" / "mix.wav", 5);
  projet("p-quatre", p / "Quatre");
  const fs::path cinq = poser(p / "Cinq" / "Cinq.als", 0);
  poser(p / "Cinq" / "a" / "b" / "c" / "d" / "mix.wav", 5);
  projet("p-cinq", p / "Cinq");
  // A root named like a fades folder: its own tree gives nothing, "En cours" still does.
  const fs::path fades = poser(p / "FADES" / "FADES.als", 0);
  poser(p / "FADES" / "mix.wav", 5);
  poser(en_cours / "_Exports 2024" / "FADES" / "mix.wav", -2);
  projet("p-fades", p / "FADES");
  // "VRIX Rendu" in that exact case is the agent's own.
  const fs::path rendu = poser(p / "Rendu" / "Rendu.als", 0);
  poser(p / "Rendu" / "VRIX Rendu Mix.wav", 5);
  projet("p-rendu", p / "Rendu");
  poser(p / "Rendu2" / "Rendu2.als", 0);
  poser(p / "Rendu2" / "vrix rendu mix.wav", 5);
  projet("p-rendu2", p / "Rendu2");
  // Another program's session.
  const fs::path reaper = poser(p / "Reaper" / "Morceau.rpp", 0);
  projet("p-reaper", p / "Reaper");
  // No session at all: never listed.
  poser(p / "Vide" / "mix.wav", -5);
  projet("p-vide", p / "Vide");
  // The "En cours" exports of a root whose name holds a separator; a
  // folder not named "_Exports " in that case is not one.
  poser(p / "A:B" / "A:B.als", 0);
  poser(en_cours / "_Exports Mars" / "A-B" / "mix.aif", 1);
  projet("p-ab", p / "A:B");
  const fs::path casse = poser(p / "Casse" / "Casse.als", 0);
  poser(en_cours / "_exports Mars" / "Casse" / "mix.wav", 1);
  projet("p-casse", p / "Casse");
  // Under both followed folders: once for each.
  const fs::path double_ = poser(suivi / "Sous" / "Double" / "Double.als", 0);
  projet("p-double", suivi / "Sous" / "Double");
  // Outside every followed folder.
  poser(racine / "Ailleurs" / "Hors" / "Hors.als", 0);
  projet("p-hors", racine / "Ailleurs" / "Hors");

  relier(projets);
  suivre(ORG_A, suivi);
  suivre(ORG_B, suivi / "Sous");

  const json ableton = "ableton";
  const json complete = "Complete";
  const std::multiset<std::string> attendu = {
      ligne("p-gel", gel, ableton, complete, nullptr).dump(),
      ligne("p-avant", avant, ableton, complete, T - 1).dump(),
      ligne("p-cinq", cinq, ableton, complete, nullptr).dump(),
      ligne("p-fades", fades, ableton, complete, T - 2).dump(),
      ligne("p-rendu", rendu, ableton, complete, nullptr).dump(),
      ligne("p-reaper", reaper, "reaper", "Partielle", nullptr).dump(),
      ligne("p-casse", casse, ableton, complete, nullptr).dump(),
      ligne("p-double", double_, ableton, complete, nullptr).dump(),
      ligne("p-double", double_, ableton, complete, nullptr).dump(),
  };
  EXPECT_EQ(reponse(), attendu);
  // The followed folders in their order: the inner one's answer comes last.
  const auto brute = en_retard(*app);
  ASSERT_FALSE(brute.empty());
  EXPECT_EQ(brute.back()["projectId"], "p-double");
}

}  // namespace
}  // namespace vrix::rendu
