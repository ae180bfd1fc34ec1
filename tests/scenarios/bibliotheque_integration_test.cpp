// A project folder the mirror put on the site from outside the library waits
// in "integrer.json" while a music program holds it, then moves to its place
// in ~/VRIX, is linked and goes up sets first. The clean-up passes put in the
// Trash what the site holds whole, keep the rest, and the dry run only tells.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "dossiers/integration.hpp"
#include "dossiers/nettoyage.hpp"
#include "dossiers/rangement.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/bibliotheque.hpp"
#include "service/cle.hpp"
#include "service/registre.hpp"
#include "tests/corbeille_essai.hpp"
#include "tests/enfant.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/occurrences.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::bibliotheque {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;
using plateforme::ProcessusNomme;

const std::string ORG = "0f1f0000-0000-4000-8000-00000000000a";
const std::string MORCEAU = "0f1f0000-0000-4000-8000-000000000101";
const std::string AUTRE = "0f1f0000-0000-4000-8000-000000000102";
const std::string TROISIEME = "0f1f0000-0000-4000-8000-000000000103";
// What the child runs: "integrer", "exports", or "copies" with the project and folder below.
constexpr const char* MENER = "VRIX_ESSAI_MENER";
constexpr const char* PROJET_MENE = "VRIX_ESSAI_PROJET";
constexpr const char* DOSSIER_MENE = "VRIX_ESSAI_DOSSIER";

// The Trash of GLib reads the sandbox's folders once per process: the passes
// that reach it run in a process of their own, started through exec, with
// the parent's sandbox and session.
TEST(BibliothequeEnfant, DISABLED_Mener) {
  const char* quoi = std::getenv(MENER);
  ASSERT_NE(quoi, nullptr);
  plateforme::essai::HorlogeManuelle* horloge = nullptr;
  plateforme::essai::BureauEssai* bureau = nullptr;
  Appli app(essai::options_de_l_enfant(horloge, bureau));
  app.gerer(config::Cle{});
  app.gerer(envois::File{});
  ASSERT_TRUE(essai::poser_session_de_l_enfant(*bureau));

  const std::string action = quoi;
  auto corps = [&]() -> asio::awaitable<void> {
    if (action == "integrer") co_await integrer(app);
    if (action == "exports") co_await passe_corbeille(app);
    if (action == "copies") {
      co_await anciennes_copies(app, std::getenv(PROJET_MENE), fs::path(std::getenv(DOSSIER_MENE)), false);
    }
  };
  auto f = asio::co_spawn(app.executeur(), corps(), asio::use_future);
  const auto limite = std::chrono::steady_clock::now() + 60s;
  while (f.wait_for(0ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), limite);
    if (horloge->attendre_en_attente(1, 2ms)) horloge->avancer(1s);
  }
  f.get();
  registre::vider(app);
  // Out at once: the writer and the runtimes are not wound down here.
  std::fflush(nullptr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

class Integration : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
    essai::projet_du_site(*d, ORG, MORCEAU, "Morceau", "En cours");
    bib = maison / "VRIX" / "Nord";
    place = bib / "En cours" / "Morceau";
    dehors = maison / "Musique" / "Morceau";
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  // A file old enough that nobody writes it.
  void poser(const fs::path& chemin, const std::string& contenu) {
    ecrire(chemin, contenu);
    dater(chemin, 1'600'000'000);
  }
  // The folder outside the library, with a set, a mix, and deeper files.
  void projet_dehors(const fs::path& dossier) {
    poser(dossier / "Morceau.als", "set");
    poser(dossier / "mix.wav", "mix");
    poser(dossier / "Samples/kick.wav", "kick");
    poser(dossier / "Sub/Autre.als", "autre");
    poser(dossier / "Backup/Vieux.als", "vieux");
  }
  void a_integrer(const json& objet) { ecrire(donnees() / "integrer.json", objet.dump(2)); }
  json lu(std::string_view nom) {
    const auto chemin = donnees() / nom;
    return fs::exists(chemin) ? json::parse(lire(chemin)) : json::object();
  }
  // The Trash's records of where each item came from, decoded.
  std::vector<std::string> jetes() const {
    std::vector<std::string> chemins;
    for (const auto& [nom, chemin] : essai::notes_de_corbeille(maison / ".local/share/Trash"))
      chemins.push_back(url::decoder_pourcent(chemin));
    std::ranges::sort(chemins);
    return chemins;
  }
  void tour() { mener(integrer(*app)); }
  std::size_t fois(std::string_view morceau) const { return essai::occurrences(journal_appli(), morceau); }
  void tenir(const fs::path& dossier) {
    liste_processus->poser_processus(std::vector<ProcessusNomme>{{"9", "REAPER"}});
    liste_processus->poser_fichiers("9", {dossier / "x.rpp"});
  }
  void lacher() { liste_processus->poser_processus(std::vector<ProcessusNomme>{}); }
  // Where in the journal the upload of this file was told; npos when never.
  std::size_t monte(std::string_view nom) const {
    return journal_appli().find(fmt::format("ouvrir : « {} » enregistré", nom));
  }
  std::string k(const fs::path& p) const { return registre::cle_du_chemin(p); }
  registre::Registre registre_sur_disque() {
    registre::vider(*app);
    auto r = registre::analyser(lire(donnees() / registre::NOM_FICHIER));
    return r.value_or(registre::Registre{});
  }
  // Runs a pass in a child process over this sandbox; its status.
  int dans_l_enfant(const std::string& action, const std::string& projet = "", const fs::path& dossier = {}) {
    // Written and closed first: this process's writer must not write its
    // older registry over the child's.
    registre::vider(*app);
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    transmettre_aux_enfants(3600);
    definir(MENER, action);
    definir(PROJET_MENE, projet);
    definir(DOSSIER_MENE, dossier.string());
    const pid_t enfant = essai::relancer_essai("BibliothequeEnfant.DISABLED_Mener");
    if (enfant < 0) return -1;
    return essai::attendre_un_enfant(enfant, 120s);
  }

  fs::path bib, place, dehors;
};

// The story: held, nothing moves and nothing is said; let go, the folder
// takes its place, is linked both ways, and its sets and top files go up first.
TEST_F(Integration, TenuRienNeBougeLacheIlPrendSaPlaceEtMonteLesSetsDAbord) {
  projet_dehors(dehors);
  registre::relier(*app, dehors, MORCEAU);
  inscrire(*app, MORCEAU, dehors);
  EXPECT_EQ(lu("integrer.json"), json({{MORCEAU, dehors.string()}}));

  tenir(dehors);
  tour();
  tour();
  EXPECT_TRUE(fs::is_directory(dehors));
  EXPECT_FALSE(fs::exists(place));
  EXPECT_EQ(lu("integrer.json"), json({{MORCEAU, dehors.string()}}));
  EXPECT_EQ(fois("pas intégré"), 0u) << journal_appli();

  lacher();
  tour();
  EXPECT_FALSE(fs::exists(dehors));
  EXPECT_EQ(lire(place / "Morceau.als"), "set");
  EXPECT_EQ(lire(place / "Backup/Vieux.als"), "vieux");
  EXPECT_EQ(lu("integrer.json"), json::object());
  EXPECT_EQ(lu(NOM_LIENS), json({{MORCEAU, place.string()}}));
  EXPECT_EQ(registre_sur_disque().projets, (std::map<std::string, std::string>{{k(place), MORCEAU}}));
  EXPECT_EQ(lire(donnees() / rangement::NOM_GESTES),
            rangement::ligne_de_geste(rangement::Deplacement{k(dehors), k(place)}) + "\n");
  EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » est maintenant « {} »", k(dehors), k(place))), 1u);

  for (const char* premier : {"Morceau.als", "mix.wav", "Autre.als"}) {
    ASSERT_NE(monte(premier), std::string::npos) << premier << "\n" << journal_appli();
    for (const char* apres : {"kick.wav", "Vieux.als"}) {
      ASSERT_NE(monte(apres), std::string::npos) << apres;
      EXPECT_LT(monte(premier), monte(apres)) << premier << " / " << apres;
    }
  }
  const auto site = sur_le_site();
  for (const char* nom : {"Morceau.als", "mix.wav", "kick.wav", "Autre.als", "Vieux.als"}) {
    EXPECT_NE(std::ranges::find(site, nom), site.end()) << nom;
  }

  // Nothing left: the next round reads the file and stops there.
  d->vider_journal();
  tour();
  EXPECT_TRUE(d->journal().empty());
}

// Already at its place (a folder the file names by hand): linked and sent all the same.
TEST_F(Integration, DejaASaPlaceIlEstReliéEtMonte) {
  poser(place / "Morceau.als", "set");
  a_integrer({{MORCEAU, place.string()}});
  tour();
  EXPECT_EQ(lire(place / "Morceau.als"), "set");
  EXPECT_EQ(lu("integrer.json"), json::object());
  EXPECT_EQ(lu(NOM_LIENS), json({{MORCEAU, place.string()}}));
  EXPECT_EQ(registre_sur_disque().projets.at(k(place)), MORCEAU);
  EXPECT_EQ(fois("est maintenant"), 0u);
  EXPECT_NE(monte("Morceau.als"), std::string::npos) << journal_appli();
}

// A place that holds something, or is another project's, is never touched:
// both folders stay and the refusal comes back every round.
TEST_F(Integration, UnePlacePriseEstRefuseeAChaqueTour) {
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
    std::string raison;
  };
  const std::vector<Cas> cas = {
      {"un son", [this] { poser(place / "son.wav", "son"); },
       fmt::format("sa place « {} » est déjà prise : les deux sont gardés, à trancher", k(place))},
      {"le dossier d'un autre projet",
       [this] {
         fs::create_directories(place);
         registre::relier(*app, place, AUTRE);
       },
       fmt::format("« {} » est déjà le dossier d'un autre projet : rien n'est créé à côté.", k(place))},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(maison / "VRIX");
    fs::remove_all(dehors);
    projet_dehors(dehors);
    c.preparer();
    a_integrer({{MORCEAU, dehors.string()}});
    const std::string ligne = fmt::format("bibliothèque : « {} » pas intégré ({})", dehors.string(), c.raison);
    const auto avant = fois(ligne);
    tour();
    tour();
    EXPECT_EQ(fois(ligne), avant + 2) << journal_appli();
    EXPECT_EQ(lire(dehors / "Morceau.als"), "set");
    EXPECT_EQ(lu("integrer.json"), json({{MORCEAU, dehors.string()}}));
    EXPECT_FALSE(lu(NOM_LIENS).contains(MORCEAU));
  }
  EXPECT_TRUE(fs::exists(place / "son.wav") || fs::is_directory(place));
}

// A folder already in the library is never written to the file; one the
// user removed leaves after one line; a file that is not JSON is neither
// taken in nor rewritten, and a new registration says why.
TEST_F(Integration, CeQueLeFichierGardeEtCeQuIlPerd) {
  fs::create_directories(place);
  inscrire(*app, MORCEAU, place);
  EXPECT_FALSE(fs::exists(donnees() / "integrer.json"));

  a_integrer({{MORCEAU, (maison / "Parti").string()}});
  tour();
  tour();
  EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » n'existe plus, rien à intégrer", (maison / "Parti").string())), 1u);
  EXPECT_EQ(lu("integrer.json"), json::object());

  projet_dehors(dehors);
  ecrire(donnees() / "integrer.json", "{pas du json");
  tour();
  inscrire(*app, AUTRE, dehors);
  EXPECT_EQ(lire(donnees() / "integrer.json"), "{pas du json");
  EXPECT_TRUE(fs::is_directory(dehors));
  EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » pas inscrit (integrer.json illisible, rien n'est récrit (",
                             dehors.string())),
            1u)
      << journal_appli();
}

// A registration made while a round works survives the round's rewrite.
TEST_F(Integration, UneInscriptionPendantLeTourSurvit) {
  projet_dehors(dehors);
  const fs::path autre = maison / "Musique" / "Autre";
  poser(autre / "a.wav", "a");
  a_integrer({{MORCEAU, dehors.string()}});
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/projects";
  p.pendant = [this, autre] { inscrire(*app, AUTRE, autre); };
  d->ajouter_panne(p);
  tour();
  EXPECT_EQ(lire(place / "Morceau.als"), "set");
  EXPECT_EQ(lu("integrer.json"), json({{AUTRE, autre.string()}}));
}

// A place that only holds the Finder's file goes to the Trash and the folder takes it.
TEST_F(Integration, UnePlaceOuNeResteQueDSStoreVaALaCorbeille) {
  projet_dehors(dehors);
  ecrire(place / ".DS_Store", "finder");
  a_integrer({{MORCEAU, dehors.string()}});
  ASSERT_EQ(dans_l_enfant("integrer"), 0) << journal_appli();
  EXPECT_EQ(lire(place / "Morceau.als"), "set");
  EXPECT_FALSE(fs::exists(place / ".DS_Store"));
  EXPECT_FALSE(fs::exists(dehors));
  EXPECT_EQ(jetes(), std::vector<std::string>{place.string()});
  EXPECT_EQ(lu("integrer.json"), json::object());
}

class Nettoyage : public Integration {
 protected:
  // Linked library folder and an old copy of the same project elsewhere.
  void SetUp() override {
    Integration::SetUp();
    copie = maison / "Musique" / "Vieux Morceau";
    poser(place / "Morceau.als", "set");
    poser(place / "Backup/Nouveau.als", "déjà là");
    poser(copie / "Morceau.als", "set");            // in the library folder, same size
    poser(copie / "Nouveau.als", "nouveau set");    // nowhere else: its own
    poser(copie / "Samples/kick.wav", "kick");      // on the site, at this place
    poser(copie / "Samples/vu.wav", "vu");          // recorded from the site
    essai::dossier_du_projet(*d, MORCEAU, "ff-samples", std::nullopt, "Samples");
    essai::fichier_du_site(*d, MORCEAU, "0f1f0000-0000-4000-8000-0000000002a1", "kick.wav", "kick", "ff-samples");
    registre::relier(*app, place, MORCEAU);
    registre::relier(*app, copie, MORCEAU);
    registre::noter_fiche(*app, copie / "Samples/vu.wav",
                          {.fichier = "f-vu", .projet = MORCEAU, .version = 1, .empreinte = "", .taille = 2,
                           .modifie = 1'600'000'000, .origine = "site"});
    registre::appliquer(*app);
  }
  fs::path copie;
};

// Its own set copied into the library's Backup beside the one there, then
// the copy to the Trash and its records forgotten.
TEST_F(Nettoyage, UneAncienneCopieGardeSesFichiersEnBackupPuisVaALaCorbeille) {
  ASSERT_EQ(dans_l_enfant("copies", MORCEAU, place), 0) << journal_appli();
  EXPECT_FALSE(fs::exists(copie));
  EXPECT_EQ(lire(place / "Backup/Nouveau.als"), "déjà là");
  EXPECT_EQ(lire(place / "Backup/Nouveau (ancienne copie).als"), "nouveau set");
  EXPECT_FALSE(fs::exists(place / "Backup/Samples"));
  EXPECT_FALSE(fs::exists(place / "Backup/Morceau.als"));
  const auto reg = registre_sur_disque();
  EXPECT_EQ(reg.projets, (std::map<std::string, std::string>{{k(place), MORCEAU}}));
  EXPECT_FALSE(reg.fichiers.contains(k(copie / "Samples/vu.wav")));
  EXPECT_EQ(fois(fmt::format("bibliothèque : ancienne copie « {} » à la Corbeille (1 fichier(s) en propre gardés "
                             "dans Backup)",
                             k(copie))),
            1u)
      << journal_appli();
  EXPECT_EQ(jetes(), std::vector<std::string>{copie.string()});
}

// A Trash that cannot be made refuses the move: the copy keeps its records,
// so its files are never taken for new ones.
TEST_F(Nettoyage, LaCorbeilleRefuseLesFichesRestent) {
  ecrire(maison / ".local/share/Trash", "pas un dossier");
  const auto avant = registre_sur_disque();
  ASSERT_EQ(dans_l_enfant("copies", MORCEAU, place), 0) << journal_appli();
  EXPECT_EQ(lire(copie / "Nouveau.als"), "nouveau set");
  const auto apres = registre_sur_disque();
  EXPECT_EQ(apres.projets, avant.projets);
  EXPECT_EQ(apres.fichiers, avant.fichiers);
  EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » n'a pas pu aller à la Corbeille", copie.string())), 1u)
      << journal_appli();
  EXPECT_EQ(fois("à la Corbeille (1 fichier(s)"), 0u);
}

// Strict: a copy with any file the registry does not hold from the site is
// left alone, without a word; the Trash is not reached.
TEST_F(Nettoyage, EnModeStrictUneCopieAvecDesFichiersAElleResteSansUnMot) {
  mener(anciennes_copies(*app, MORCEAU, place, true));
  EXPECT_EQ(lire(copie / "Nouveau.als"), "nouveau set");
  EXPECT_FALSE(fs::exists(place / "Backup/Nouveau (ancienne copie).als"));
  EXPECT_EQ(fois("ancienne copie"), 0u) << journal_appli();
  EXPECT_EQ(registre::lire(*app)->projets.at(k(copie)), MORCEAU);
}

// An open copy, or one that holds another project, stays with its line.
TEST_F(Nettoyage, UneCopieOuverteOuQuiPorteUnProjetResteAvecSaLigne) {
  tenir(copie);
  mener(anciennes_copies(*app, MORCEAU, place, false));
  lacher();
  fs::create_directories(copie / "Dedans");
  registre::relier(*app, copie / "Dedans", TROISIEME);
  mener(anciennes_copies(*app, MORCEAU, place, false));
  EXPECT_EQ(fois(fmt::format("bibliothèque : ancienne copie « {} » gardée (ouverte, ou porte d'autres projets)",
                             k(copie))),
            2u)
      << journal_appli();
  EXPECT_EQ(lire(copie / "Nouveau.als"), "nouveau set");
  EXPECT_FALSE(fs::exists(place / "Backup/Nouveau (ancienne copie).als"));
}

// Dated export folders: what the site holds whole goes to the Trash, the
// rest stays with the names it misses; other names are not looked at.
TEST_F(Nettoyage, LesExportsDatesDontLeSiteATousLesSons) {
  const fs::path sons = maison / "Sons Nord";
  ecrire(donnees() / "activites.json", json({{ORG, sons.string()}}).dump());
  const fs::path en_cours = sons / "En cours";
  const fs::path vide = en_cours / "_Exports 2024-03-07";
  ecrire(vide / ".DS_Store", "");
  ecrire(vide / "._x", "");
  const fs::path present = en_cours / "_Exports 2024-03-08";
  poser(present / "KICK.wav", "kick");
  poser(present / "Mixes/Ide\u0301e.wav", "idée!");
  essai::fichier_du_site(*d, MORCEAU, "0f1f0000-0000-4000-8000-0000000002b1", "Idee.wav", "idée!");
  const fs::path absent = en_cours / "_Exports 2024-03-09";
  poser(absent / "jete.wav", "jeté");
  poser(absent / "kick.wav", "kick");
  essai::fichier_du_site(*d, MORCEAU, "0f1f0000-0000-4000-8000-0000000002c1", "jete.wav", "jeté");
  essai::changer_lignes(*d, "files", [](json& f) {
    if (f.value("id", "") == "0f1f0000-0000-4000-8000-0000000002c1") f["deleted_at"] = "2026-01-01T00:00:00Z";
  });
  for (const char* autre : {"_Exports 2024-3-7", "_Exports du jour", "Exports 2024-03-07"}) {
    ecrire(en_cours / autre / ".DS_Store", "");
  }
  registre::noter_fiche(*app, present / "KICK.wav",
                        {.fichier = "x", .projet = MORCEAU, .version = 1, .empreinte = "", .taille = 4,
                         .modifie = 1'600'000'000, .origine = "poste"});
  registre::appliquer(*app);

  ASSERT_EQ(dans_l_enfant("exports"), 0) << journal_appli();
  EXPECT_FALSE(fs::exists(vide));
  EXPECT_FALSE(fs::exists(present));
  EXPECT_EQ(lire(absent / "jete.wav"), "jeté");
  for (const char* autre : {"_Exports 2024-3-7", "_Exports du jour", "Exports 2024-03-07"}) {
    EXPECT_TRUE(fs::exists(en_cours / autre / ".DS_Store")) << autre;
  }
  EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » gardé, 1 son(s) absent(s) du site : jete.wav", k(absent))), 1u)
      << journal_appli();
  for (const auto& parti : {vide, present}) {
    EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » à la Corbeille (tous ses sons sont sur le site)", k(parti))), 1u);
  }
  EXPECT_EQ(jetes(), (std::vector<std::string>{vide.string(), present.string()}));
  EXPECT_FALSE(registre_sur_disque().fichiers.contains(k(present / "KICK.wav")));
}

class CorbeilleABlanc : public Integration {
 protected:
  void lier(const std::map<std::string, fs::path>& liens) {
    json objet = json::object();
    for (const auto& [id, dossier] : liens) {
      fs::create_directories(dossier);
      objet[id] = dossier.string();
    }
    ecrire(donnees() / NOM_LIENS, objet.dump(2));
  }
};

TEST_F(CorbeilleABlanc, UnProjetJeteSurTroisDitOuIlIrait) {
  essai::projet_du_site(*d, ORG, AUTRE, "Autre", "En cours");
  essai::projet_du_site(*d, ORG, TROISIEME, "Trois \"bis\"", "En cours");
  essai::changer_lignes(*d, "projects", [](json& p) {
    if (p.value("id", "") == TROISIEME) p["deleted_at"] = "2026-01-01T00:00:00Z";
  });
  lier({{MORCEAU, place}, {AUTRE, bib / "En cours/Autre"}, {TROISIEME, bib / "En cours/Trois \"bis\""}});
  mener(corbeille_a_blanc(*app));
  EXPECT_EQ(fois(fmt::format("bibliothèque, à blanc : 1 projet(s) jeté(s) sur le site iraient dans « {}/VRIX/_Corbeille "
                             "VRIX » : [\"{}/VRIX/Nord/En cours/Trois \\\"bis\\\"\"] ; rien n'est déplacé\n",
                             maison.string(), maison.string())),
            1u)
      << journal_appli();
  EXPECT_TRUE(fs::is_directory(bib / "En cours/Trois \"bis\""));

  // Told even when none is.
  lier({{MORCEAU, place}});
  mener(corbeille_a_blanc(*app));
  EXPECT_EQ(fois("bibliothèque, à blanc : 0 projet(s) jeté(s) sur le site iraient dans"), 1u);
  EXPECT_EQ(fois(" : [] ; rien n'est déplacé"), 1u);
}

TEST_F(CorbeilleABlanc, UnEtatIllisibleSeDitEtArrete) {
  lier({{MORCEAU, place}});
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/projects";
  p.statuts = {500, 500, 500, 500};
  p.fois = -1;
  d->ajouter_panne(p);
  mener(corbeille_a_blanc(*app));
  EXPECT_EQ(fois("bibliothèque, à blanc : le site ne dit pas l'état des projets ("), 1u) << journal_appli();
  EXPECT_EQ(fois("iraient dans"), 0u);
}

}  // namespace
}  // namespace vrix::bibliotheque
