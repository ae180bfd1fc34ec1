// The library "~/VRIX/<activity>/…" follows the site: file renames made on
// the site reach the linked folders after this follow-up's own cursor,
// folders out of place go to their place unless too many differ, and each
// project's set takes the project's title on the site and here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "dossiers/rangement.hpp"
#include "dossiers/suivi_bibliotheque.hpp"
#include "miroir/faits.hpp"
#include "miroir/monter_projet.hpp"
#include "service/bibliotheque.hpp"
#include "service/registre.hpp"
#include "tests/double/gestes_du_site.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/site_descente.hpp"

namespace vrix::bibliotheque {
namespace {

using essai::double_service::GestesDuSite;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;
using plateforme::ProcessusNomme;

const std::string ORG = "0e1e0000-0000-4000-8000-00000000000a";

std::string id_projet(int n) { return fmt::format("0e1e0000-0000-4000-8000-{:012}", 100 + n); }

class SuiviBibliotheque : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
    bib = maison / "VRIX" / "Nord";
    gestes = std::make_unique<GestesDuSite>(*d);
    while (SUIVIS_DEPLACES.entrees().size() > 0) SUIVIS_DEPLACES.prendre(SUIVIS_DEPLACES.entrees()[0].projet);
  }

  // A site project in the site folder "En cours", its folder here at
  // `relatif` (under the activity's folder) with a sound, linked.
  fs::path projet(const std::string& id, const std::string& titre, const std::string& relatif) {
    essai::projet_du_site(*d, ORG, id, titre, "En cours");
    const fs::path dossier = bib / relatif;
    fs::create_directories(dossier);
    ecrire(dossier / "piste.wav", "x");
    liens[id] = dossier.string();
    reg.projets[dossier.string()] = id;
    poser();
    return dossier;
  }
  // A site file of the project and its copy here, known to the registry and the done ledger.
  fs::path fichier(const std::string& projet_id, const std::string& id, const fs::path& chemin,
                   const std::string& contenu) {
    essai::fichier_du_site(*d, projet_id, id, chemin.filename().string(), contenu);
    ecrire(chemin, contenu);
    reg.fichiers[chemin.string()] = {id, projet_id, 1, "", contenu.size(), 0, "site"};
    faits += miroir::ligne_de_fait({chemin.string(), contenu.size(), 0, id}) + "\n";
    poser();
    return chemin;
  }
  void poser() {
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(reg));
    ecrire(donnees() / miroir::NOM_FAITS, faits);
    ecrire(donnees() / NOM_LIENS, json(liens).dump(2));
  }

  void suivre() { mener(suivre_le_site(*app)); }
  fs::path chemin_curseur() const { return donnees() / fmt::format("suivi-site-{}.noms.json", ORG); }
  std::string curseur() const { return lire(chemin_curseur()); }
  void poser_curseur(std::uint64_t n) { ecrire(chemin_curseur(), fmt::format(R"({{"curseur":{}}})", n)); }
  // Reads of the site's project journal after a cursor.
  std::size_t pages() const {
    std::size_t n = 0;
    for (const auto& v : d->journal()) n += v.chemin == "/rest/v1/evenements_projet" && v.cible.find("id=gt.") != std::string::npos;
    return n;
  }
  // `n` rows that concern no file rename, after the journal's last.
  void evenements(std::uint64_t depuis, std::uint64_t n) {
    json lignes = json::array();
    for (std::uint64_t i = depuis + 1; i <= depuis + n; ++i) {
      lignes.push_back({{"id", i}, {"org_id", ORG}, {"project_id", nullptr}, {"objet", "projet"},
                        {"objet_id", "x"}, {"action", "sortie"}, {"avant", nullptr}, {"apres", nullptr}});
    }
    d->base().ajouter("evenements_projet", lignes);
  }
  std::vector<SuiviDeplace> deplaces() const { return SUIVIS_DEPLACES.entrees(); }

  fs::path bib;
  std::unique_ptr<GestesDuSite> gestes;
  registre::Registre reg;
  std::string faits;
  std::map<std::string, std::string> liens;
};

TEST_F(SuiviBibliotheque, LePremierPassageNoteLeDernierEvenementSansRienRejouer) {
  const auto dossier = projet(id_projet(1), "Morceau", "En cours/Morceau");
  const auto voix = fichier(id_projet(1), "f1", dossier / "voix.wav", "voix");
  suivre();
  EXPECT_EQ(curseur(), R"({"curseur":0})");

  const auto n = gestes->renommer_fichier("f1", "chant.wav");
  // A cursor that is not an unsigned integer counts as none: the run starts afresh.
  for (const char* illisible : {R"({"curseur":-3})", R"({"curseur":1.5})", R"({"curseur":"1"})", "{", ""}) {
    SCOPED_TRACE(illisible);
    ecrire(chemin_curseur(), illisible);
    suivre();
    EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n));
    EXPECT_EQ(lire(voix), "voix");
  }

  // The rename after the cursor is replayed once.
  poser_curseur(n - 1);
  suivre();
  const auto chant = dossier / "chant.wav";
  EXPECT_EQ(lire(chant), "voix");
  EXPECT_FALSE(fs::exists(voix));
  EXPECT_EQ(fois(fmt::format("suivi du site : « {} » → « {} »\n", voix.string(), chant.string())), 1u);
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n));
  registre::appliquer(*app);
  EXPECT_EQ(registre::lire(*app)->fichiers.at(chant.string()).fichier, "f1");
  EXPECT_EQ(ouvrir::fait_du_chemin(*app, chant)->fichier, "f1");
  suivre();
  EXPECT_EQ(fois("suivi du site :"), 1u);
}

TEST_F(SuiviBibliotheque, LeJournalSeLitParPagesDeCinqCentsVingtAuPlusParPassage) {
  projet(id_projet(1), "Morceau", "En cours/Morceau");
  poser_curseur(0);
  evenements(0, 1200);
  suivre();
  EXPECT_EQ(pages(), 3u);
  EXPECT_EQ(curseur(), R"({"curseur":1200})");

  evenements(1200, 12000);
  suivre();
  EXPECT_EQ(pages(), 3u + 20u);
  EXPECT_EQ(curseur(), R"({"curseur":11200})");
  // The rest at the next run: four full pages, then an empty one.
  suivre();
  EXPECT_EQ(pages(), 3u + 20u + 5u);
  EXPECT_EQ(curseur(), R"({"curseur":13200})");
}

TEST_F(SuiviBibliotheque, UnFichierQueLiveTientGardeLeCurseurAvantLui) {
  const auto dossier = projet(id_projet(1), "Morceau", "En cours/Morceau");
  const auto voix = fichier(id_projet(1), "f1", dossier / "voix.wav", "voix");
  ecrire(dossier / "Morceau.als", essai::set_live({"basse.wav"}));
  poser_curseur(0);
  const auto n = gestes->renommer_fichier("f1", "chant.wav");
  // Live runs and its open set cannot be told: every folder counts as held.
  liste_processus->poser_processus(std::vector<ProcessusNomme>{{"7", "Live"}});
  suivre();
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n - 1));
  EXPECT_EQ(lire(voix), "voix");

  liste_processus->poser_processus(std::vector<ProcessusNomme>{});
  suivre();
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n));
  EXPECT_EQ(lire(dossier / "chant.wav"), "voix");
}

TEST_F(SuiviBibliotheque, PlusDeTrenteEcartsRienNeBouge) {
  for (int i = 1; i <= 31; ++i) {
    const std::string titre = fmt::format("Titre {}", i);
    ecrire(projet(id_projet(i), titre, "Ailleurs/" + titre) / "Ancien.als", "set");
  }
  const auto bilan = [&] {
    std::pair<std::size_t, std::size_t> en_place_et_sets{};
    for (int i = 1; i <= 31; ++i) {
      const std::string titre = fmt::format("Titre {}", i);
      const auto e = bib / "En cours" / titre;
      en_place_et_sets.first += fs::exists(e / "piste.wav");
      en_place_et_sets.second +=
          fs::exists(e / (titre + ".als")) || fs::exists(bib / "Ailleurs" / titre / (titre + ".als"));
    }
    return en_place_et_sets;
  };
  // 31: one line, nothing moves, no set changes its name.
  suivre();
  EXPECT_EQ(fois("bibliothèque : 31 écarts avec le site pour « Nord », rien de déplacé\n"), 1u);
  EXPECT_EQ(bilan(), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_TRUE(deplaces().empty());

  // 30: every one goes to its place and its set takes its title.
  liens.erase(id_projet(31));
  ecrire(donnees() / NOM_LIENS, json(liens).dump(2));
  suivre();
  EXPECT_EQ(fois("écarts avec le site"), 1u);
  EXPECT_EQ(bilan(), (std::pair<std::size_t, std::size_t>{30, 30}));
  EXPECT_TRUE(fs::exists(bib / "Ailleurs" / "Titre 31" / "Ancien.als"));
  ASSERT_EQ(deplaces().size(), 30u);
  const auto premier = deplaces().front();
  EXPECT_EQ(premier, (SuiviDeplace{id_projet(1), (bib / "En cours" / "Titre 1").string()}));
  EXPECT_EQ(SUIVIS_DEPLACES.prendre(id_projet(1)), premier);
  EXPECT_EQ(SUIVIS_DEPLACES.prendre(id_projet(1)), std::nullopt);
  EXPECT_EQ(deplaces().size(), 29u);
}

TEST_F(SuiviBibliotheque, LaCasseSeuleRenommeLesAccentsSeulsNon) {
  // The folder's accent is a combining mark: its comparable key is the title's.
  const auto accent = projet(id_projet(1), "Cafe", "En cours/Cafe\xcc\x81");
  const auto casse = projet(id_projet(2), "Nuit", "En cours/nuit");
  suivre();
  EXPECT_TRUE(fs::exists(accent / "piste.wav"));
  EXPECT_FALSE(fs::exists(bib / "En cours" / "Cafe" / "piste.wav"));
  EXPECT_EQ(fois("« " + accent.string() + " »"), 0u);
  const auto nuit = bib / "En cours" / "Nuit";
  EXPECT_EQ(fois(fmt::format("bibliothèque : « {} » suit le site : « {} »\n", casse.string(), nuit.string())), 1u);
  std::vector<std::string> noms;
  for (const auto& e : fs::directory_iterator(bib / "En cours")) noms.push_back(e.path().filename().string());
  std::ranges::sort(noms);
  EXPECT_EQ(noms, (std::vector<std::string>{"Cafe\xcc\x81", "Nuit"}));
  EXPECT_EQ(deplaces(), (std::vector<SuiviDeplace>{{id_projet(2), nuit.string()}}));
}

TEST_F(SuiviBibliotheque, LesSetsSuiventLeTitreDuProjet) {
  // Renamed on the site: the folder and the set named after the old title
  // follow; the set for the stage does not.
  const auto vieux = projet(id_projet(1), "Vieux titre", "En cours/Vieux titre");
  fichier(id_projet(1), "s1", vieux / "Vieux titre.als", "set");
  ecrire(vieux / "Vieux titre live.als", "scène");
  // Two ordinary sets named otherwise: neither is the project's.
  const auto deux = projet(id_projet(2), "Gamma", "En cours/Gamma");
  ecrire(deux / "Alpha.als", "a");
  ecrire(deux / "Beta.als", "b");
  // The site already has a set of the title at the project's top.
  const auto pris = projet(id_projet(3), "Delta", "En cours/Delta");
  ecrire(pris / "Brouillon.als", "d");
  essai::fichier_du_site(*d, id_projet(3), "s3", "Delta.als", "autre");

  const std::string delta = fmt::format(
      "bibliothèque : « Delta.als » existe déjà sur le site (ou pas de réponse) : « {} » garde son nom\n",
      (pris / "Brouillon.als").string());
  suivre();
  EXPECT_TRUE(fs::exists(vieux / "Vieux titre.als"));
  EXPECT_EQ(fois(delta), 1u);

  gestes->renommer_projet(id_projet(1), "Neuf");
  suivre();
  const auto neuf = bib / "En cours" / "Neuf";
  EXPECT_EQ(lire(neuf / "Neuf.als"), "set");
  EXPECT_EQ(lire(neuf / "Vieux titre live.als"), "scène");
  EXPECT_FALSE(fs::exists(neuf / "Vieux titre.als"));
  EXPECT_EQ(d->appels("renommer_fichier"), (std::vector<json>{{{"p_file", "s1"}, {"p_nom", "Neuf.als"}}}));
  EXPECT_EQ(fois("ouvrir : session « Vieux titre.als » renommée « Neuf.als »\n"), 1u);
  EXPECT_TRUE(fs::exists(deux / "Alpha.als"));
  EXPECT_TRUE(fs::exists(deux / "Beta.als"));
  EXPECT_EQ(lire(pris / "Brouillon.als"), "d");
  EXPECT_EQ(fois(delta), 2u);

  // The registry, the links file and the done ledger follow.
  registre::appliquer(*app);
  const auto r = registre::lire(*app);
  EXPECT_EQ(r->fichiers.at((neuf / "Neuf.als").string()).fichier, "s1");
  EXPECT_EQ(r->projets.at(neuf.string()), id_projet(1));
  EXPECT_FALSE(r->projets.contains(vieux.string()));
  EXPECT_EQ(lire_liens(*app).at(id_projet(1)), neuf.string());
  EXPECT_EQ(ouvrir::fait_du_chemin(*app, neuf / "Neuf.als")->fichier, "s1");
  // The undo log puts the folder back.
  const auto annules = rangement::annuler(*app);
  ASSERT_TRUE(annules) << annules.error();
  EXPECT_TRUE(fs::exists(vieux / "Neuf.als"));
  EXPECT_FALSE(fs::exists(neuf));
}

TEST_F(SuiviBibliotheque, DeuxPassagesLancesEnsembleSeSuivent) {
  projet(id_projet(1), "Morceau", "En cours/Morceau");
  poser_curseur(0);
  // The first listing is held a moment: a second run would ask meanwhile.
  Panne p;
  p.service = Service::Rest;
  p.methode = "GET";
  p.chemin = "/rest/v1/organization_members";
  p.fois = 1;
  p.pendant = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  d->ajouter_panne(p);
  auto a = asio::co_spawn(app->executeur(), suivre_le_site(*app), asio::use_future);
  auto b = asio::co_spawn(app->executeur(), suivre_le_site(*app), asio::use_future);
  ASSERT_TRUE(derouler([&] {
    return a.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready &&
           b.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  // In the order the requests arrived.
  auto vues = d->journal();
  std::ranges::sort(vues, {}, &essai::double_service::RequeteVue::numero);
  std::vector<std::string> suite;
  for (const auto& v : vues) {
    if (v.chemin == "/rest/v1/organization_members" || v.chemin == "/rest/v1/projects") suite.push_back(v.chemin);
  }
  ASSERT_EQ(suite.size(), 4u);
  EXPECT_EQ(suite, (std::vector<std::string>{"/rest/v1/organization_members", "/rest/v1/projects",
                                             "/rest/v1/organization_members", "/rest/v1/projects"}));
}

}  // namespace
}  // namespace vrix::bibliotheque
