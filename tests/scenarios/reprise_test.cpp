// An upload in parts killed in the middle resumes after a restart: only the
// parts the store lacks go again, and the object is the file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/preparer.hpp"
#include "envois/depot.hpp"
#include "envois/file.hpp"
#include "envois/tache.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/cle.hpp"
#include "tests/attendre.hpp"
#include "tests/octets.hpp"
#include "tests/session_double.hpp"
#include "tests/enfant.hpp"

namespace vrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace ds = essai::double_service;

const std::string PROJET = "00000000-0000-4000-8000-0000000000b2";
constexpr std::uint64_t TAILLE = 30'000'000;
constexpr std::uint64_t MORCEAU = 8u << 20;

// The first run of the queue, in a process of its own that the test kills:
// run through exec, so that it owns no lock another thread held at fork time.
TEST(RepriseEnfant, DISABLED_EnvoieJusquAEtreTue) {
  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  plateforme::essai::BureauEssai* bureau = nullptr;
  Appli app(essai::options_de_l_enfant(horloge, bureau));
  app.gerer(config::Cle{});
  app.gerer(envois::File{});
  ASSERT_TRUE(essai::poser_session_de_l_enfant(*bureau));
  main::charger_envois(app);
  app.lancer("envois::tache", envois::tache(app));
  for (;;) std::this_thread::sleep_for(1s);
}

class Reprise : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    app->gerer(envois::File{});
  }

  std::optional<json> tache_sur_disque() {
    auto j = json::parse(lire(donnees() / "envois.json"), nullptr, false);
    if (!j.is_array() || j.empty()) return std::nullopt;
    return j[0];
  }
  std::vector<ds::RequeteVue> puts() {
    std::vector<ds::RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == ds::Service::Stockage && v.methode == "PUT") r.push_back(std::move(v));
    return r;
  }
  static std::uint64_t numero(const ds::RequeteVue& v) {
    const auto p = v.cible.find("partNumber=");
    return std::strtoull(v.cible.c_str() + p + 11, nullptr, 10);
  }
};

TEST_F(Reprise, TueApresDeuxMorceauxReprendLaOuIlEnEtait) {
  const fs::path son = racine / "sons" / "repris.wav";
  fs::create_directories(son.parent_path());
  const std::string contenu = essai::octets_pseudo_aleatoires(TAILLE, 29);
  ecrire(son, contenu);
  fs::create_directories(donnees());
  ecrire(donnees() / "envois.json",
         json::array({{{"id", "t1"}, {"chemin", son.string()}, {"nom", "repris.wav"}, {"taille", TAILLE},
                       {"projet", PROJET}, {"projet_titre", "Album"}, {"etat", "attente"}, {"envoye", 0},
                       {"message", nullptr}, {"essais", 0}, {"depuis", nullptr}}})
             .dump());
  // Parts 1 and 2 go; the answer to part 3 is held back while the test kills the sender.
  ds::Panne passe;
  passe.service = ds::Service::Stockage;
  passe.methode = "PUT";
  passe.fois = 2;
  d->ajouter_panne(passe);
  ds::Panne retenue = passe;
  retenue.fois = 1;
  retenue.delai = 1500ms;
  d->ajouter_panne(retenue);

  transmettre_aux_enfants(3600);
  const pid_t enfant = essai::relancer_essai("RepriseEnfant.DISABLED_EnvoieJusquAEtreTue");
  ASSERT_GE(enfant, 0);
  const bool deux = essai::attendre(
      [&] {
        auto t = tache_sur_disque();
        return t && (*t)["envoye"] == 2 * MORCEAU;
      },
      60s, 2ms);
  ::kill(enfant, SIGKILL);
  ::waitpid(enfant, nullptr, 0);
  ASSERT_TRUE(deux);
  // Whether part 3 arrived whole decides what the store holds: a torn body
  // is logged at once, a whole one once its held answer is gone.
  const auto troisieme = [&] { return puts().size() == 3 && (puts()[2].coupee || puts()[2].statut != 0); };
  (void)essai::attendre(troisieme, 5s);
  std::set<std::uint64_t> tenus = {1, 2};
  if (troisieme() && !puts()[2].coupee) tenus.insert(3);
  d->vider_journal();

  // The restart: the task waits again from nothing sent, with its open upload.
  main::charger_envois(*app);
  const auto t = app->etat<envois::File>().copie().taches.at(0);
  EXPECT_EQ(t.etat, envois::EtatTache::attente);
  EXPECT_EQ(t.envoye, 0u);
  ASSERT_TRUE(t.envoi);
  EXPECT_EQ(t.envoi->taille, TAILLE);
  EXPECT_EQ(t.envoi->taille_morceau, MORCEAU);

  app->lancer("envois::tache", envois::tache(*app));
  const auto fait = [&] { return app->etat<envois::File>().copie().taches.at(0).etat == envois::EtatTache::fait; };
  ASSERT_TRUE(essai::attendre(fait, 30s));
  std::uint64_t deja = 0;
  for (auto n : tenus) deja += std::min<std::uint64_t>(MORCEAU, TAILLE - (n - 1) * MORCEAU);
  EXPECT_NE(journal_appli().find(fmt::format("« repris.wav » reprend : {} morceaux sur 4 déjà chez R2 ({} octets), reste {} à envoyer",
                                             tenus.size(), deja, 4 - tenus.size())),
            std::string::npos);
  std::set<std::uint64_t> envoyes;
  for (const auto& v : puts()) envoyes.insert(numero(v));
  std::set<std::uint64_t> manquants;
  for (std::uint64_t n = 1; n <= 4; ++n)
    if (!tenus.contains(n)) manquants.insert(n);
  EXPECT_EQ(envoyes, manquants);
  bool trouve = false;
  for (const auto& f : d->base().lire("files")) {
    if (f.value("name", "") != "repris.wav") continue;
    trouve = true;
    const auto o = d->objet(f.value("storage_path", ""));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sha256, depot::empreinte_octets(contenu));
  }
  EXPECT_TRUE(trouve);
}

}  // namespace
}  // namespace vrix
