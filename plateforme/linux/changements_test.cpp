#include "plateforme/changements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <set>

#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::plateforme {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Ensemble = std::set<fs::path>;
using Nature = Message::Nature;
using Natures = std::set<std::pair<fs::path, Nature>>;

class Inotify : public vrix::essai::BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    suivi = racine / "Musique";
    fs::create_directories(suivi);
    auto cree = changements_systeme()->creer(horloge_reelle());
    ASSERT_TRUE(cree) << cree.error();
    notificateur = std::move(*cree);
    auto g = notificateur->guetter(suivi);
    ASSERT_TRUE(g) << g.error();
  }

  static void ecrire_fichier(const fs::path& p) { std::ofstream(p) << "x"; }

  // The paths of the events, until every path of `attendus` came or `limite` passed.
  Ensemble recueillir(const Ensemble& attendus, std::chrono::milliseconds limite = 6s) {
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin) {
      if (std::includes(vus.begin(), vus.end(), attendus.begin(), attendus.end())) break;
      auto m = notificateur->recevoir(100ms);
      if (m.sorte == Message::Sorte::Evenement) vus.insert(m.chemins.begin(), m.chemins.end());
      if (m.sorte == Message::Sorte::Ferme) break;
    }
    return vus;
  }
  // The (path, kind) pairs of the events, until every pair of `attendus` came.
  Natures natures(const Natures& attendus, std::chrono::milliseconds limite = 6s) {
    Natures recues;
    const auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin &&
           !std::includes(recues.begin(), recues.end(), attendus.begin(), attendus.end())) {
      auto m = notificateur->recevoir(100ms);
      if (m.sorte == Message::Sorte::Evenement) {
        for (const auto& c : m.chemins) recues.emplace(c, m.nature);
      }
    }
    return recues;
  }
  // Takes what is pending, without waiting for anything in particular.
  void vider() {
    recueillir({"/jamais"}, 300ms);
    vus.clear();
  }
  bool vu(const fs::path& p) const { return vus.contains(p); }

  fs::path suivi;
  std::unique_ptr<Notificateur> notificateur;
  Ensemble vus;
};

TEST_F(Inotify, UnDossierCreeAvecSesSousDossiersEtFichiersDonneChaqueFichier) {
  fs::create_directories(suivi / "A" / "B");
  const Ensemble fichiers{suivi / "A" / "1.wav", suivi / "A" / "B" / "2.wav", suivi / "A" / "B" / "3.wav"};
  for (const auto& f : fichiers) ecrire_fichier(f);
  const auto v = recueillir(fichiers);
  for (const auto& f : fichiers) EXPECT_TRUE(v.contains(f)) << f;
  EXPECT_TRUE(v.contains(suivi / "A"));
  // Later writes in the new folders come through their own watches.
  vider();
  ecrire_fichier(suivi / "A" / "B" / "4.wav");
  EXPECT_TRUE(recueillir({suivi / "A" / "B" / "4.wav"}).contains(suivi / "A" / "B" / "4.wav"));
}

TEST_F(Inotify, UnRenommageDonneLesDeuxChemins) {
  fs::create_directories(suivi / "P");
  ecrire_fichier(suivi / "P" / "a.wav");
  vider();
  fs::rename(suivi / "P" / "a.wav", suivi / "P" / "b.wav");
  const auto v = recueillir({suivi / "P" / "a.wav", suivi / "P" / "b.wav"});
  EXPECT_TRUE(v.contains(suivi / "P" / "a.wav"));
  EXPECT_TRUE(v.contains(suivi / "P" / "b.wav"));
}

TEST_F(Inotify, UnDossierRenommeGardeSesGuetsSousSonNouveauNom) {
  fs::create_directories(suivi / "Ancien" / "Sous");
  recueillir({suivi / "Ancien" / "Sous"});
  vider();
  fs::rename(suivi / "Ancien", suivi / "Nouveau");
  recueillir({suivi / "Ancien", suivi / "Nouveau"});
  EXPECT_TRUE(vu(suivi / "Ancien"));
  EXPECT_TRUE(vu(suivi / "Nouveau"));
  vider();
  ecrire_fichier(suivi / "Nouveau" / "n.wav");
  ecrire_fichier(suivi / "Nouveau" / "Sous" / "m.wav");
  const Ensemble attendus{suivi / "Nouveau" / "n.wav", suivi / "Nouveau" / "Sous" / "m.wav"};
  const auto v = recueillir(attendus);
  for (const auto& f : attendus) EXPECT_TRUE(v.contains(f)) << f;
  for (const auto& p : v) EXPECT_EQ(p.string().find("Ancien"), std::string::npos) << p;
}

TEST_F(Inotify, UnDossierSortiDuDossierSuiviNeParlePlus) {
  fs::create_directories(suivi / "Part");
  recueillir({suivi / "Part"});
  fs::rename(suivi / "Part", racine / "Parti");
  recueillir({suivi / "Part"});
  vider();
  ecrire_fichier(racine / "Parti" / "x.wav");
  ecrire_fichier(suivi / "temoin.wav");
  const auto v = recueillir({suivi / "temoin.wav"});
  EXPECT_EQ(v, (Ensemble{suivi / "temoin.wav"}));
}

TEST_F(Inotify, UnLienVersUnDossierAilleursNestNiSuiviNiParcouru) {
  const auto ailleurs = racine / "Ailleurs";
  fs::create_directories(ailleurs / "Sous");
  ecrire_fichier(ailleurs / "deja.wav");
  fs::create_directory_symlink(ailleurs, suivi / "Lien");
  const auto v = recueillir({suivi / "Lien"});
  EXPECT_TRUE(v.contains(suivi / "Lien"));
  EXPECT_FALSE(v.contains(suivi / "Lien" / "deja.wav"));
  vider();
  ecrire_fichier(ailleurs / "x.wav");
  ecrire_fichier(ailleurs / "Sous" / "y.wav");
  ecrire_fichier(suivi / "temoin.wav");
  EXPECT_EQ(recueillir({suivi / "temoin.wav"}), (Ensemble{suivi / "temoin.wav"}));
}

TEST_F(Inotify, UnDebordementDeLaFileReparcourtLArbreEtDonneLeDossierSuivi) {
  // More events than the queue holds while nobody reads: a folder made in
  // the flood has lost its creation, and the walk after it watches it.
  std::size_t capacite = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> capacite;
  fs::create_directories(suivi / "Flot");
  recueillir({suivi / "Flot"});
  for (std::size_t i = 0; i < capacite + 10; ++i) ecrire_fichier(suivi / "Flot" / ("f" + std::to_string(i)));
  fs::create_directories(suivi / "Neuf");
  const auto v = recueillir({suivi}, 20s);
  EXPECT_TRUE(v.contains(suivi));
  vider();
  ecrire_fichier(suivi / "Neuf" / "apres.wav");
  EXPECT_TRUE(recueillir({suivi / "Neuf" / "apres.wav"}).contains(suivi / "Neuf" / "apres.wav"));
}

TEST_F(Inotify, UnDossierQuiNeSePeutGuetterEstUnEchec) {
  auto autre = changements_systeme()->creer(horloge_reelle());
  ASSERT_TRUE(autre);
  EXPECT_FALSE((*autre)->guetter(racine / "absent"));
  ecrire_fichier(racine / "fichier");
  EXPECT_FALSE((*autre)->guetter(racine / "fichier"));
  EXPECT_EQ((*autre)->recevoir(10ms).sorte, Message::Sorte::Delai);
}

TEST_F(Inotify, ChaqueEvenementDitSaNature) {
  const auto a = suivi / "a.wav";
  const auto b = suivi / "b.wav";
  ecrire_fichier(a);
  EXPECT_TRUE(natures({{a, Nature::Creation}, {a, Nature::Modification}}).contains({a, Nature::Creation}));
  vider();
  fs::rename(a, b);
  const auto renomme = natures({{a, Nature::Renommage}, {b, Nature::Renommage}});
  EXPECT_TRUE(renomme.contains({a, Nature::Renommage}));
  EXPECT_TRUE(renomme.contains({b, Nature::Renommage}));
  vider();
  fs::remove(b);
  EXPECT_TRUE(natures({{b, Nature::Suppression}}).contains({b, Nature::Suppression}));
  // A folder moved in from outside: a rename for it, creations for what the walk finds.
  fs::create_directories(racine / "Dehors" / "Sous");
  ecrire_fichier(racine / "Dehors" / "Sous" / "c.wav");
  vider();
  fs::rename(racine / "Dehors", suivi / "Dedans");
  const Natures attendus{{suivi / "Dedans", Nature::Renommage}, {suivi / "Dedans" / "Sous" / "c.wav", Nature::Creation}};
  const auto entre = natures(attendus);
  for (const auto& n : attendus) EXPECT_TRUE(entre.contains(n)) << n.first;
}

TEST_F(Inotify, UnDossierGuetteSeulIgnoreSesSousDossiersEtUnGuetCesse) {
  const auto plat = racine / "Plat";
  fs::create_directories(plat / "Sous");
  ASSERT_TRUE(notificateur->guetter(plat, false));
  fs::create_directories(plat / "Neuf");
  ecrire_fichier(plat / "Sous" / "cache.wav");
  ecrire_fichier(plat / "Neuf" / "cache.wav");
  ecrire_fichier(plat / "vu.wav");
  auto v = recueillir({plat / "vu.wav", plat / "Neuf"});
  EXPECT_TRUE(v.contains(plat / "Neuf"));
  EXPECT_FALSE(v.contains(plat / "Sous" / "cache.wav"));
  EXPECT_FALSE(v.contains(plat / "Neuf" / "cache.wav"));
  vider();
  // Stopped, the tree says nothing more; the other watch goes on.
  notificateur->cesser(suivi);
  notificateur->cesser(racine / "jamais guetté");
  fs::create_directories(suivi / "Apres");
  ecrire_fichier(suivi / "apres.wav");
  ecrire_fichier(plat / "temoin.wav");
  EXPECT_EQ(recueillir({plat / "temoin.wav"}), (Ensemble{plat / "temoin.wav"}));
}

TEST_F(Inotify, UnDebordementSimuleDonneChaqueDossierSuivi) {
  const auto plat = racine / "Plat";
  fs::create_directories(plat);
  ASSERT_TRUE(notificateur->guetter(plat, false));
  vider();
  simuler_debordement();
  const auto v = natures({{suivi, Nature::Autre}, {plat, Nature::Autre}});
  EXPECT_EQ(v, (Natures{{suivi, Nature::Autre}, {plat, Nature::Autre}}));
}

class DelaiInotify : public vrix::essai::BacASable {};

TEST_F(DelaiInotify, LeDelaiDeLectureCourtSurLHorlogeDuProprietaire) {
  const auto suivi = racine / "Suivi";
  fs::create_directories(suivi);
  auto horloge = std::make_shared<essai::HorlogeManuelle>();
  auto cree = changements_systeme()->creer(horloge);
  ASSERT_TRUE(cree);
  auto& n = **cree;
  ASSERT_TRUE(n.guetter(suivi));
  std::promise<Message> issue;
  auto lu = issue.get_future();
  std::thread lecteur([&] { issue.set_value(n.recevoir(300ms)); });
  // Real time passes, the clock stands still: no time-out.
  EXPECT_EQ(lu.wait_for(400ms), std::future_status::timeout);
  horloge->avancer(300ms);
  EXPECT_EQ(lu.wait_for(5s), std::future_status::ready);
  lecteur.join();
  EXPECT_EQ(lu.get().sorte, Message::Sorte::Delai);
  // What was written before the clock moved is read before the time-out.
  std::thread second([&] {
    horloge->attendre_en_attente(1, 5s);
    std::ofstream(suivi / "x.wav") << "x";
    horloge->avancer(1s);
  });
  auto m = n.recevoir(300ms);
  second.join();
  EXPECT_EQ(m.sorte, Message::Sorte::Evenement);
  EXPECT_EQ(m.chemins, std::vector<fs::path>{suivi / "x.wav"});
}

}  // namespace
}  // namespace vrix::plateforme
