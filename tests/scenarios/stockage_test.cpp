// The storage pass against the service double: library projects whose every
// file is on the site go into quarantine, and a day later away for good.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "dossiers/bibliotheque.hpp"
#include "logiciels/sessions_ouvertes.hpp"
#include "miroir/inventaire.hpp"
#include "miroir/passe_stockage.hpp"
#include "plateforme/essai/liste_processus_essai.hpp"
#include "service/commun.hpp"
#include "tests/attendre.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/tenues.hpp"

namespace vrix {
namespace {

using nlohmann::json;
using plateforme::ProcessusNomme;
using namespace std::chrono_literals;

class PasseStockage : public essai::EnvoiEssai {
 protected:
  void completer(Appli::Options& o) override {
    EnvoiEssai::completer(o);
    auto p = std::make_unique<plateforme::essai::ListeProcessusEssai>();
    processus = p.get();
    o.processus = std::move(p);
  }
  void SetUp() override {
    EnvoiEssai::SetUp();
    Appli* a = app.get();
    stockage::installer_chemin_ouvert(*app, [a](const fs::path& p) { return logiciels::chemin_ouvert(*a, p); });
    ecrire(donnees() / "stockage.json", R"({"actif":true,"delai_jours":1,"limite_go":0,"derniers":0})");
  }

  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    EnvoiEssai::TearDown();
  }

  std::uint64_t maintenant() { return commun::maintenant(*app); }
  fs::path bibliotheque() { return maison / "VRIX"; }
  fs::path quarantaine() { return donnees() / "liberes"; }

  // A linked project of the library whose files the site holds identical;
  // the site ids are "<id>-0", "<id>-1"…
  fs::path projet(const std::string& id, const std::vector<std::pair<std::string, std::string>>& fichiers) {
    const fs::path dossier = bibliotheque() / "Musique" / ("Projet " + id);
    fs::create_directories(dossier);
    registre::relier(*app, dossier, id);
    for (std::size_t i = 0; i < fichiers.size(); ++i) {
      const fs::path f = dossier / fichiers[i].first;
      fs::create_directories(f.parent_path());
      ecrire(f, fichiers[i].second);
      dater(f, 1'600'000'000);
      const std::string fid = id + "-" + std::to_string(i);
      const auto empreinte = depot::empreinte_fichier(*app, f);
      registre::noter_fiche(*app, f,
                            {.fichier = fid, .projet = id, .version = 1, .empreinte = *empreinte,
                             .taille = fichiers[i].second.size(), .modifie = 1'600'000'000, .origine = "poste"});
      d->base().ajouter("files", json::array({{{"id", fid}, {"project_id", id}, {"current_version", 1}, {"deleted_at", nullptr}}}));
      d->base().ajouter("file_versions", json::array({{{"file_id", fid}, {"version_no", 1},
                                                       {"size_bytes", fichiers[i].second.size()},
                                                       {"contenu_sha256", *empreinte}}}));
    }
    registre::appliquer(*app);
    registre::vider(*app);
    auto liens = json::parse(fichiers::lire_tout(donnees() / "bibliotheque-liens.json").value_or("{}"));
    liens[id] = dossier.string();
    ecrire(donnees() / "bibliotheque-liens.json", liens.dump(2));
    dater(dossier, 1'600'000'000);
    return dossier;
  }
  void deja_passe() { ecrire(donnees() / "stockage-premier-passage.json", "[]"); }

  Resultat<stockage::Examen> examiner(const std::string& id, const fs::path& dossier) {
    return mener(stockage::examiner_projet(*app, id, dossier));
  }
  stockage::Bilan passer(bool immediat) { return mener(stockage::passe(*app, immediat)); }

  std::size_t lectures_files() {
    const auto j = d->journal();
    return static_cast<std::size_t>(std::ranges::count_if(j, [](const auto& r) { return r.chemin == "/rest/v1/files"; }));
  }
  std::string journal_q() { return fichiers::lire_tout(donnees() / "liberes.jsonl").value_or(""); }
  json liens() { return json::parse(fichiers::lire_tout(donnees() / "bibliotheque-liens.json").value_or("{}")); }

  plateforme::essai::ListeProcessusEssai* processus = nullptr;
};

TEST_F(PasseStockage, LeProjetPartEnQuarantaineAvecSaLigne) {
  const auto dossier = projet("p1", {{"Samples/k.wav", "kick"}, {".DS_Store", "x"}});
  const auto avant = maintenant();
  auto r = examiner("p1", dossier);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 1u);
  // The clock moves while the examination waits on it: the move's own time names the folder.
  std::vector<fs::path> entrees(fs::directory_iterator(quarantaine()), fs::directory_iterator{});
  ASSERT_EQ(entrees.size(), 1u);
  const fs::path vers = entrees[0];
  const auto quand = std::stoull(vers.filename().string());
  EXPECT_GE(quand, avant);
  EXPECT_EQ(vers.filename().string(), std::to_string(quand) + "-p1");
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_EQ(lire(vers / "Samples/k.wav"), "kick");
  EXPECT_FALSE(liens().contains("p1"));
  const auto reg = registre::lire(*app);
  EXPECT_TRUE(reg->projets.empty());
  EXPECT_TRUE(reg->fichiers.empty());
  const std::string attendu = R"({"de":")" + dossier.string() + R"(","fichiers":["p1-0"],"octets":)" +
                              std::to_string(r->octets) + R"(,"projet":"p1","quand":)" + std::to_string(quand) +
                              R"(,"vers":")" + vers.string() + "\"}\n";
  EXPECT_EQ(journal_q(), attendu);
  EXPECT_EQ(r->octets, stockage::taille_du_dossier(vers));
}

TEST_F(PasseStockage, ChaqueRefusAvecSonTexteEtRienNeBouge) {
  struct Cas {
    std::string nom;
    std::function<void(const fs::path&)> preparer;
    std::string raison;
  };
  const std::vector<Cas> cas = {
      {"session d'un autre logiciel",
       [this](const fs::path& dos) {
         processus->poser_processus(std::vector<ProcessusNomme>{{"9", "REAPER"}});
         processus->poser_fichiers("9", {dos / "a.als" / "x.rpp"});
       },
       "ouvert dans un logiciel"},
      {"Live dont le set ne se dit pas",
       [this](const fs::path&) {
         processus->poser_processus(std::vector<ProcessusNomme>{{"7", "Live"}});
       },
       "ouvert dans un logiciel"},
      {"un envoi en attente",
       [this](const fs::path& dos) {
         envois::Tache tache;
         tache.id = "t";
         tache.chemin = (dos / "a.als").string();
         tache.projet = "p";
         tache.etat = envois::EtatTache::attente;
         app->etat<envois::File>().avec([&](envois::File& f) { f.taches.push_back(tache); });
       },
       "un envoi est en cours"},
      {"registre illisible",
       [this](const fs::path&) {
         registre::modifier(*app, [](registre::Registre& r) {
           r.illisible = true;
           return false;
         });
       },
       "registre illisible"},
      {"un projet rangé dedans",
       [this](const fs::path& dos) { fs::create_directories(dos / "Sous");
         registre::relier(*app, dos / "Sous", "autre"); }, "un autre projet est rangé dedans"},
      {"gardé", [](const fs::path& dos) { ecrire(dos / ".garder-sur-le-mac", ""); }, "gardé sur ce poste"},
      {"un lien dedans", [](const fs::path& dos) { fs::create_symlink("/etc", dos / "lien"); }, "un raccourci dedans"},
      {"un fichier resté dans le nuage",
       [this](const fs::path& dos) { nuage->marquer(dos / "b.wav"); },
       "un fichier n'est pas entier sur ce poste"},
      {"un fichier sans fiche",
       [](const fs::path& dos) { ecrire(dos / "nouveau.wav", "n"); },
       "un fichier n'est pas identique sur VRIX"},
      {"un fichier changé sur le site",
       [this](const fs::path&) {
         d->base().remplacer("file_versions", json::array({{{"file_id", "p-0"}, {"version_no", 1}, {"size_bytes", 3},
                                                               {"contenu_sha256", std::string(64, '0')}}}));
       },
       "un fichier n'est pas identique sur VRIX"},
      {"touché pendant la lecture du site",
       [this](const fs::path& dos) {
         essai::double_service::Panne p;
         p.service = essai::double_service::Service::Rest;
         p.chemin = "/rest/v1/files";
         p.pendant = [f = dos / "b.wav"] { ecrire(f, "beaucoup plus long"); };
         d->ajouter_panne(p);
       },
       "un fichier a changé pendant la vérification"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(bibliotheque());
    d->base().remplacer("files", json::array());
    d->base().remplacer("file_versions", json::array());
    d->vider_pannes();
    processus->poser_processus(std::vector<ProcessusNomme>{});
    app->etat<envois::File>().avec([](envois::File& f) { f.taches.clear(); });
    registre::modifier(*app, [](registre::Registre& r) {
      r = {};
      return true;
    });
    const auto dossier = projet("p", {{"a.als", "set"}, {"b.wav", "son"}});
    nuage->effacer(dossier / "b.wav");
    c.preparer(dossier);
    auto r = examiner("p", dossier);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.raison);
    EXPECT_EQ(lire(dossier / "b.wav").empty(), false);
    EXPECT_TRUE(liens().contains("p"));
    EXPECT_FALSE(fs::exists(quarantaine()) && !fs::is_empty(quarantaine()));
  }
}

TEST_F(PasseStockage, SeulementUnDSStoreNEstPasIdentique) {
  const auto dossier = projet("p", {{".DS_Store", "x"}});
  auto r = examiner("p", dossier);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "un fichier n'est pas identique sur VRIX");
}

TEST_F(PasseStockage, LiensIllisiblesLeDossierResteEtLaLigneAussi) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  ecrire(donnees() / "bibliotheque-liens.json", "{pas du json");
  auto r = examiner("p", dossier);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("bibliotheque-liens.json illisible, rien n'est récrit (")) << r.error();
  EXPECT_TRUE(fs::exists(dossier / "a.als"));
  EXPECT_NE(journal_q().find(R"("projet":"p")"), std::string::npos);
  EXPECT_EQ(lire(donnees() / "bibliotheque-liens.json"), "{pas du json");
  EXPECT_FALSE(registre::lire(*app)->projets.empty());
}

// The rename never replaces an entry: one already at the target makes it fail.
TEST_F(PasseStockage, UnDeplacementRateLaisseLienFichesEtDossier) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  const auto avant = *registre::lire(*app);
  // Whatever second the move comes at, its target is taken.
  const auto t = maintenant();
  for (std::uint64_t s = t; s < t + 120; ++s) fs::create_directories(quarantaine() / (std::to_string(s) + "-p"));
  const fs::path occupe = quarantaine() / (std::to_string(t) + "-p");
  ecrire(occupe / "autre", "à garder");
  auto r = examiner("p", dossier);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("déplacement : ")) << r.error();
  EXPECT_EQ(lire(dossier / "a.als"), "set");
  EXPECT_EQ(lire(occupe / "autre"), "à garder");
  EXPECT_EQ(liens()["p"], dossier.string());
  EXPECT_EQ(registre::lire(*app)->projets, avant.projets);
  EXPECT_EQ(registre::lire(*app)->fichiers, avant.fichiers);
}

TEST_F(PasseStockage, LePremierPassageEstABlancPuisLesSuivantsSontReels) {
  const auto dossier = projet("p", {{"a.als", "set"}});
  EXPECT_EQ(passer(false), (stockage::Bilan{0, 0}));
  EXPECT_TRUE(fs::exists(dossier));
  const auto marque = json::parse(lire(donnees() / "stockage-premier-passage.json"));
  ASSERT_EQ(marque.size(), 1u);
  EXPECT_EQ(marque[0]["dossier"], dossier.string());
  EXPECT_TRUE(journal_appli().find("stockage, à blanc : 1 projet(s) sur 1 repasseraient en ligne seulement (0 Mo), "
                                   "rien ne bouge ce coup-ci : " + dossier.string()) != std::string::npos)
      << journal_appli();
  const auto [projets, octets] = passer(false);
  EXPECT_EQ(projets, 1u);
  EXPECT_GT(octets, 0u);
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_NE(journal_appli().find("stockage : « " + dossier.string() + " » repasse en ligne seulement (1 fichiers "
                                 "identiques sur VRIX, 0 Mo, en quarantaine un jour)"),
            std::string::npos);
  EXPECT_NE(journal_appli().find("stockage : 1 projet(s) en ligne seulement (0 Mo), 0 Mo rendus au disque"),
            std::string::npos);
}

TEST_F(PasseStockage, ABlancAvecUnChoixVideEtImmediatToutDeSuite) {
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto dossier = projet("p", {{"a.als", "set"}});
  EXPECT_EQ(passer(false), (stockage::Bilan{0, 0}));
  EXPECT_EQ(lire(donnees() / "stockage-premier-passage.json"), "[]");
  EXPECT_NE(journal_appli().find("stockage, à blanc : 0 projet(s) sur 1 repasseraient en ligne seulement (0 Mo), "
                                 "rien ne bouge ce coup-ci : "),
            std::string::npos);
  fs::remove(donnees() / "stockage-premier-passage.json");
  ecrire(donnees() / "stockage.json", R"({"actif":true,"delai_jours":1,"limite_go":0,"derniers":0})");
  EXPECT_EQ(passer(true).first, 1u);
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_FALSE(fs::exists(donnees() / "stockage-premier-passage.json"));
}

TEST_F(PasseStockage, LesQuarantainesEchuesEtCellesQuiRestent) {
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto t = maintenant();
  const fs::path dehors = racine / "dehors";
  fs::create_directories(dehors / "Musique");
  ecrire(dehors / "Musique/garde.wav", "x");
  fs::create_directories(quarantaine());
  fs::create_symlink(dehors, quarantaine() / "lien-dehors");
  struct Ligne {
    std::string nom;
    std::uint64_t age;
    std::vector<std::string> ids;
    bool efface;
  };
  d->base().ajouter("files", json::array({{{"id", "v1"}, {"deleted_at", nullptr}},
                                          {{"id", "v2"}},
                                          {{"id", "mort"}, {"deleted_at", "2026-01-01T00:00:00Z"}}}));
  const std::vector<Ligne> lignes = {
      {"jeune", 86'399, {"v1"}, false},          {"echue", 86'400, {"v1", "v2"}, true},
      {"sans-fichiers", 90'000, {}, true},        {"un-mort", 90'000, {"v1", "mort"}, false},
  };
  std::string texte;
  for (const auto& l : lignes) {
    fs::create_directories(quarantaine() / l.nom);
    ecrire(quarantaine() / l.nom / "f", "contenu");
    texte += json{{"de", "/x"}, {"fichiers", l.ids}, {"octets", 1}, {"projet", "p"}, {"quand", t - l.age},
                  {"vers", (quarantaine() / l.nom).string()}}
                 .dump() +
             "\n";
  }
  for (const std::string& vers : {(quarantaine() / ".." / "dehors").string(), (dehors / "Musique").string(),
                                 (quarantaine() / "lien-dehors").string()}) {
    texte += json{{"fichiers", json::array()}, {"quand", 0}, {"vers", vers}}.dump() + "\n";
  }
  // A line cut by a crash: the next project line is not glued to it.
  texte += R"({"de":"/coupee","fichiers":[)";
  ecrire(donnees() / "liberes.jsonl", texte);

  passer(false);
  for (const auto& l : lignes) EXPECT_EQ(fs::exists(quarantaine() / l.nom), !l.efface) << l.nom;
  EXPECT_EQ(lire(dehors / "Musique/garde.wav"), "x");
  EXPECT_TRUE(fs::is_symlink(quarantaine() / "lien-dehors"));
  const auto q = journal_q();
  EXPECT_NE(q.find(R"({"efface":")" + (quarantaine() / "echue").string() + R"(","octets":)"), std::string::npos);
  EXPECT_NE(q.find("\"fichiers\":[\n{\"efface\""), std::string::npos) << "la ligne coupée est terminée d'abord";
  const std::string reste = "stockage : « " + (quarantaine() / "un-mort").string() +
                            " » reste en quarantaine (le site ne tient plus tous ses fichiers, ou n'a pas répondu)";
  EXPECT_NE(journal_appli().find(reste), std::string::npos);
  passer(false);
  const auto j = journal_appli();
  EXPECT_NE(j.find(reste, j.find(reste) + 1), std::string::npos) << "à chaque passage";

  // Without access nothing is deleted; the rest of the pass goes on.
  fs::remove_all(quarantaine() / "un-mort");
  fs::create_directories(quarantaine() / "sans-fichiers");
  ecrire(donnees() / "liberes.jsonl", json{{"fichiers", json::array()}, {"quand", 0},
                                           {"vers", (quarantaine() / "sans-fichiers").string()}}
                                          .dump() +
                                          "\n");
  deconnecter();
  ecrire(donnees() / "stockage-commande.json", R"({"projets":["absent"]})");
  passer(false);
  EXPECT_TRUE(fs::exists(quarantaine() / "sans-fichiers"));
  EXPECT_FALSE(fs::exists(donnees() / "stockage-commande.json"));
}

TEST_F(PasseStockage, UneQuarantaineSansFichiersSEffaceSansLecture) {
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  fs::create_directories(quarantaine() / "vide");
  ecrire(donnees() / "liberes.jsonl",
         json{{"fichiers", json::array()}, {"quand", 0}, {"vers", (quarantaine() / "vide").string()}}.dump() + "\n");
  const auto avant = lectures_files();
  passer(false);
  EXPECT_FALSE(fs::exists(quarantaine() / "vide"));
  EXPECT_EQ(lectures_files(), avant);
}

TEST_F(PasseStockage, LesDemandesGardeesRetireesOuIllisibles) {
  deja_passe();
  ecrire(donnees() / "stockage.json", R"({"actif":false})");
  const auto garde = projet("g", {{"a.als", "set"}});
  ecrire(garde / ".garder-sur-le-mac", "");
  const auto part = projet("q", {{"a.als", "set"}});
  ecrire(donnees() / "stockage-commande.json", R"({"projets":["g","inconnu",7,"q"]})");
  EXPECT_EQ(passer(false).first, 1u);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(lire(donnees() / "stockage-commande.json"), R"({"projets":["g"]})");
  const auto j = journal_appli();
  EXPECT_NE(j.find("stockage, demande : inconnu sans dossier sur ce poste"), std::string::npos);
  EXPECT_NE(j.find("stockage, demande : « " + garde.string() + " » reste sur ce poste (gardé sur ce poste)"),
            std::string::npos);
  EXPECT_NE(j.find("stockage, demande : « " + part.string() + " » repasse en ligne seulement (1 fichiers"),
            std::string::npos);

  ecrire(donnees() / "stockage-commande.json", "{pas lisible");
  passer(false);
  EXPECT_FALSE(fs::exists(donnees() / "stockage-commande.json"));
}

// The command during the timed pass: it waits, then answers its own counts,
// and the two never examine at once.
TEST_F(PasseStockage, DeuxPassagesNeSExaminentJamaisEnMemeTemps) {
  deja_passe();
  const auto dossier = projet("p", {{"a.als", "set"}});
  std::promise<void> tenue, lachee;
  auto lacher = lachee.get_future().share();
  essai::double_service::Panne p;
  p.service = essai::double_service::Service::Rest;
  p.chemin = "/rest/v1/files";
  p.pendant = [&tenue, lacher] {
    tenue.set_value();
    lacher.wait();
  };
  d->ajouter_panne(p);
  auto premiere = asio::co_spawn(app->executeur(), stockage::passe(*app, false), asio::use_future);
  ASSERT_EQ(tenue.get_future().wait_for(30s), std::future_status::ready);
  auto seconde = asio::co_spawn(app->executeur(), stockage::passe(*app, true), asio::use_future);
  EXPECT_EQ(seconde.wait_for(200ms), std::future_status::timeout);
  lachee.set_value();
  ASSERT_EQ(premiere.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(premiere.get().first, 1u);
  ASSERT_EQ(seconde.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(seconde.get(), (stockage::Bilan{0, 0}));
  EXPECT_FALSE(fs::exists(dossier));
  EXPECT_EQ(lectures_files(), 1u);
}

TEST(QuarantainesEchues, UnJourPlusUneSecondeEtLesLignesEcartees) {
  const std::uint64_t t = 1'000'000;
  const std::string texte = std::string(R"({"quand":913600,"vers":"/q/a","fichiers":["x",3,"y"]})") + "\n" +
                            R"({"quand":913601,"vers":"/q/a-jeune","fichiers":[]})" + "\n" +
                            R"({"quand":1,"efface":"/q/b","vers":"/q/b","fichiers":[]})" + "\n" +
                            R"({"quand":1,"efface":null,"vers":"/q/c","fichiers":[]})" + "\n" +
                            R"({"quand":-1,"vers":"/q/d","fichiers":[]})" + "\n" +
                            R"({"quand":1,"vers":7,"fichiers":[]})" + "\n" + R"({"quand":1,"vers":"/q/e"})" + "\n" +
                            R"({"quand":2000000,"vers":"/q/futur","fichiers":[]})" + "\npas du json\n" +
                            R"({"quand":1,"vers":"/q/fin","fichiers":[]})";
  EXPECT_EQ(stockage::quarantaines_echues(texte, t),
            (std::vector<stockage::QuarantaineEchue>{{"/q/a", {"x", "y"}}, {"/q/c", {}}, {"/q/fin", {}}}));
}

TEST(TousIdentiques, ChaqueFichierASonJumeau) {
  const std::unordered_map<std::string, miroir::VersionSite> site = {{"a", {3, "aa"}}, {"b", {4, "bb"}}};
  struct Cas {
    std::vector<stockage::FichierLocal> locaux;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {{}, false},
      {{{"a", 3, "aa"}, {"b", 4, "bb"}}, true},
      {{{"a", 3, "aa"}, {std::nullopt, 4, "bb"}}, false},
      {{{"c", 3, "aa"}}, false},
      {{{"a", 4, "aa"}}, false},
      {{{"a", 3, "AA"}}, false},
  };
  for (std::size_t i = 0; i < cas.size(); ++i) EXPECT_EQ(stockage::tous_identiques(cas[i].locaux, site), cas[i].attendu) << i;
}

}  // namespace
}  // namespace vrix
