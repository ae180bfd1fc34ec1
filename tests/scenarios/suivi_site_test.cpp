// What someone does on the site reaches the followed folder here: renames and
// moves without overwriting, deletions put aside into "_Corbeille VRIX" and
// nothing deleted, files a set needs keeping their names, busy folders
// waiting, and the journal's cursor moving only past what was handled.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "dossiers/suivi_site.hpp"
#include "miroir/faits.hpp"
#include "plateforme/essai/renommages_essai.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/double/gestes_du_site.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::suivi_site {
namespace {

using namespace std::chrono_literals;
using essai::double_service::GestesDuSite;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;

const std::string ORG = "0d0d0000-0000-4000-8000-00000000000a";
const std::string MORCEAU = "0d0d0000-0000-4000-8000-0000000000a1";
const std::string IDEE = "0d0d0000-0000-4000-8000-0000000000a2";
const std::string NOUVEAU = "0d0d0000-0000-4000-8000-0000000000a3";
const std::string VIEUX = "0d0d0000-0000-4000-8000-0000000000a4";

class SuiviDuSite : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    suivi = maison / "Musique";
    fs::create_directories(suivi);
    suivre(ORG, suivi);
    gestes = std::make_unique<GestesDuSite>(*d);
    // "Morceau": its folder here with "Audio/voix.wav" and "basse.wav".
    projet(MORCEAU, "Morceau", "Morceau");
    essai::dossier_du_projet(*d, MORCEAU, "d1", std::nullopt, "Audio");
    fichier(MORCEAU, "f1", "Morceau/Audio/voix.wav", "voix", "d1");
    fichier(MORCEAU, "f2", "Morceau/basse.wav", "basse");
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    // An arrangement the passes proposed is declined.
    if (bureau->dialogue_ouvert()) bureau->repondre_message(false);
    MiroirEssai::TearDown();
  }

  // A site project with its folder here, linked in the registry.
  void projet(const std::string& id, const std::string& titre, const std::string& relatif) {
    essai::projet_du_site(*d, ORG, id, titre, "En cours");
    fs::create_directories(suivi / relatif);
    reg.projets[k(relatif)] = id;
    poser();
  }
  // A site file and its copy here, known to the registry and the done ledger.
  void fichier(const std::string& projet_id, const std::string& id, const std::string& relatif,
               const std::string& contenu, std::optional<std::string> dossier = std::nullopt) {
    essai::fichier_du_site(*d, projet_id, id, fs::path(relatif).filename().string(), contenu, std::move(dossier));
    ecrire(suivi / relatif, contenu);
    reg.fichiers[k(relatif)] = {id, projet_id, 1, "", contenu.size(), 0, "site"};
    faits += miroir::ligne_de_fait({k(relatif), contenu.size(), 0, id}) + "\n";
    poser();
  }
  void poser() {
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(reg));
    ecrire(donnees() / miroir::NOM_FAITS, faits);
  }
  std::string k(const std::string& relatif) const { return (suivi / relatif).string(); }

  Resultat<std::uint64_t> passer() { return mener(passe(*app, ORG, suivi)); }
  // The first pass: the follow-up starts at the journal's newest row.
  void demarrer() {
    auto r = passer();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, 0u);
  }
  std::optional<std::string> curseur() const {
    const auto chemin = donnees() / fmt::format("suivi-site-{}.json", ORG);
    if (!fs::exists(chemin)) return std::nullopt;
    return lire(chemin);
  }
  std::size_t evenements() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        bureau->evenements_emis(), [](const auto& e) { return e.first == "vrix-bureau-activites" && e.second == "{}"; }));
  }
  // Every file under the followed folder with its content, by relative path.
  std::map<std::string, std::string> arbre() const {
    std::map<std::string, std::string> r;
    for (fs::recursive_directory_iterator it(suivi), fin; it != fin; ++it) {
      if (it->is_regular_file()) r[fs::relative(it->path(), suivi).string()] = lire(it->path());
    }
    return r;
  }
  static std::multiset<std::string> contenus(const std::map<std::string, std::string>& a) {
    std::multiset<std::string> r;
    for (const auto& [chemin, contenu] : a) r.insert(contenu);
    return r;
  }
  // Every read of that table answers the status from now on.
  void refuser(const std::string& chemin, int statut) {
    Panne p;
    p.service = Service::Rest;
    p.methode = "GET";
    p.chemin = chemin;
    p.statuts = {statut};
    p.fois = -1;
    d->ajouter_panne(p);
  }
  std::size_t lectures(std::string_view morceau) const {
    std::size_t n = 0;
    for (const auto& v : d->journal()) n += v.cible.find(morceau) != std::string::npos;
    return n;
  }

  fs::path suivi;
  std::unique_ptr<GestesDuSite> gestes;
  registre::Registre reg;
  std::string faits;
};

TEST_F(SuiviDuSite, UnDossierRenommeSurLeSiteLEstIciUneSeuleFois) {
  demarrer();
  EXPECT_EQ(curseur(), R"({"curseur":0})");
  EXPECT_EQ(fois("suivi du site : départ au journal n° 0\n"), 1u);

  const auto n = gestes->renommer_dossier("d1", "Voix");
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(lire(suivi / "Morceau/Voix/voix.wav"), "voix");
  EXPECT_FALSE(fs::exists(suivi / "Morceau/Audio"));
  EXPECT_EQ(fois(fmt::format("suivi du site : « {} » → « {} »\n", k("Morceau/Audio"), k("Morceau/Voix"))), 1u);
  const auto registre = registre::lire(*app);
  EXPECT_EQ(registre->fichiers.at(k("Morceau/Voix/voix.wav")).fichier, "f1");
  EXPECT_FALSE(registre->fichiers.contains(k("Morceau/Audio/voix.wav")));
  const auto index = miroir::faits_par_fichier(*app);
  EXPECT_NE(std::ranges::find(index, std::pair<std::string, std::string>{k("Morceau/Voix/voix.wav"), "f1"}),
            index.end());
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n));
  EXPECT_EQ(evenements(), 1u);
  // A journal of a rename alone moves nothing else: no adoption.
  EXPECT_EQ(lectures("instrus"), 0u);

  // Nothing new: nothing changes, nothing is told.
  r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(evenements(), 1u);
}

TEST_F(SuiviDuSite, UnFichierDeplaceRejointSonDossierOuLeHautDuProjet) {
  essai::dossier_du_projet(*d, MORCEAU, "d2", "d1", "Prises");
  fs::create_directories(suivi / "Morceau/Audio/Prises");
  demarrer();
  gestes->deplacer_fichier("f2", "d2");
  gestes->deplacer_fichier("f1", std::nullopt);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(arbre(), (std::map<std::string, std::string>{{"Morceau/Audio/Prises/basse.wav", "basse"},
                                                          {"Morceau/voix.wav", "voix"}}));
  EXPECT_EQ(registre::lire(*app)->fichiers.at(k("Morceau/voix.wav")).fichier, "f1");
}

TEST_F(SuiviDuSite, UnSonDontUnSetABesoinGardeSonNom) {
  fichier(MORCEAU, "f3", "Morceau/Samples/kick.wav", "kick");
  ecrire(suivi / "Morceau/Morceau.als", essai::set_live({"voix.wav"}));
  demarrer();
  gestes->renommer_fichier("f3", "grosse caisse.wav");
  gestes->renommer_fichier("f1", "chant.wav");
  gestes->renommer_fichier("f2", "basse finale.wav");
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(lire(suivi / "Morceau/Samples/kick.wav"), "kick");
  EXPECT_EQ(lire(suivi / "Morceau/Audio/voix.wav"), "voix");
  EXPECT_EQ(lire(suivi / "Morceau/basse finale.wav"), "basse");
  EXPECT_FALSE(fs::exists(suivi / "Morceau/basse.wav"));
  for (const auto* garde : {"Morceau/Samples/kick.wav", "Morceau/Audio/voix.wav"}) {
    EXPECT_EQ(fois(fmt::format("suivi du site : « {} » garde son nom sur le Mac, un set en a besoin\n", k(garde))),
              1u);
  }
}

// A rename made here reaches the site, which writes it into its journal: the
// row comes back and finds the file already at its name.
TEST_F(SuiviDuSite, LEchoDUnRenommageFaitIciNeBougeRien) {
  demarrer();
  fs::rename(suivi / "Morceau/basse.wav", suivi / "Morceau/basse 2.wav");
  registre::renommer(*app, suivi / "Morceau/basse.wav", suivi / "Morceau/basse 2.wav");
  registre::appliquer(*app);
  registre::vider(*app);
  gestes->renommer_fichier("f2", "basse 2.wav");
  const auto avant = arbre();
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(arbre(), avant);
  EXPECT_EQ(evenements(), 0u);
}

TEST_F(SuiviDuSite, UnProjetSupprimeVaALaCorbeilleDuDossierSuiviSansRienPerdre) {
  projet(IDEE, "Idée", "Idées/Idée");
  fichier(IDEE, "i1", "Idées/Idée/idee.wav", "idée");
  projet(VIEUX, "Vieux", "Vieux");
  fichier(VIEUX, "v1", "Vieux/garde.wav", "gardé");
  // Its file went to "Morceau" on the site before the follow-up started: the old folder stays.
  gestes->deplacer_fichier("v1", std::nullopt, MORCEAU);
  demarrer();
  const auto avant = arbre();

  gestes->supprimer_projet(VIEUX);
  gestes->supprimer_projet(IDEE);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(suivi / "_Corbeille VRIX/Idées/Idée/idee.wav"), "idée");
  EXPECT_FALSE(fs::exists(suivi / "Idées/Idée"));
  EXPECT_EQ(lire(suivi / "Vieux/garde.wav"), "gardé");
  EXPECT_EQ(fois(fmt::format("suivi du site : « {} » gardé, 1 de ses fichiers vivent encore sur le site\n", k("Vieux"))),
            1u);
  EXPECT_EQ(fois("suivi du site : 1 élément(s) mis à la corbeille sur le site rangés dans « _Corbeille VRIX » (rien de "
                 "supprimé)\n"),
            1u);
  EXPECT_FALSE(registre::lire(*app)->projets.contains(k("Idées/Idée")));

  // Another project at the same place, deleted in turn: beside the first.
  const std::string AUTRE = "0d0d0000-0000-4000-8000-0000000000a5";
  projet(AUTRE, "Idée", "Idées/Idée");
  fichier(AUTRE, "a1", "Idées/Idée/autre.wav", "autre");
  registre::relier(*app, suivi / "Idées/Idée", AUTRE);
  registre::appliquer(*app);
  gestes->supprimer_projet(AUTRE);
  r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(suivi / "_Corbeille VRIX/Idées/Idée (2)/autre.wav"), "autre");
  EXPECT_EQ(lire(suivi / "_Corbeille VRIX/Idées/Idée/idee.wav"), "idée");
  auto attendu = contenus(avant);
  attendu.insert("autre");
  EXPECT_EQ(contenus(arbre()), attendu);
}

// Something arrives at the free name between its choice and the rename: it
// stays, and the item goes to the next number.
TEST_F(SuiviDuSite, UnNomPrisPendantLaMiseDeCotePasseAuNumeroSuivant) {
  demarrer();
  const fs::path cible = suivi / "_Corbeille VRIX/Morceau";
  plateforme::essai::RenommagesEssai renommages;
  renommages.avant([cible](const fs::path&, const fs::path& vers) {
    if (vers == cible && !fs::exists(cible)) fs::create_directories(cible / "venu");
  });
  gestes->supprimer_projet(MORCEAU);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(fs::is_directory(cible / "venu"));
  EXPECT_FALSE(fs::exists(cible / "basse.wav"));
  EXPECT_EQ(lire(suivi / "_Corbeille VRIX/Morceau (2)/basse.wav"), "basse");
  EXPECT_EQ(lire(suivi / "_Corbeille VRIX/Morceau (2)/Audio/voix.wav"), "voix");
}

TEST_F(SuiviDuSite, UnDossierOuvertDansLiveAttendQueLiveLeLache) {
  ecrire(suivi / "Morceau/Morceau.als", essai::set_live({}));
  ecrire(maison / "Library/Preferences/Ableton/Live 12.1/Log.txt",
         fmt::format("2026-01-01T10:00:00: info: Loading document \"{}\"\n", k("Morceau/Morceau.als")));
  demarrer();
  liste_processus->poser_processus(std::vector<plateforme::ProcessusNomme>{{"9", "Live"}});
  const auto n = gestes->supprimer_projet(MORCEAU);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fois(fmt::format("suivi du site : « {} » attend, ce dossier est ouvert ou en cours d'ouverture\n",
                             k("Morceau"))),
            1u);
  EXPECT_TRUE(fs::exists(suivi / "Morceau/basse.wav"));
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n - 1));

  liste_processus->poser_processus(std::vector<plateforme::ProcessusNomme>{});
  r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(lire(suivi / "_Corbeille VRIX/Morceau/basse.wav"), "basse");
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n));
}

TEST_F(SuiviDuSite, LeSiteQuiNeDitPasOuSontLesFichiersFaitAttendre) {
  demarrer();
  gestes->supprimer_projet(MORCEAU);
  refuser("/rest/v1/files", 500);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fois(fmt::format("suivi du site : « {} » gardé, le site ne dit pas où sont ses fichiers (", k("Morceau"))),
            1u);
  EXPECT_EQ(fois(") ; au passage suivant\n"), 1u);
  EXPECT_TRUE(fs::exists(suivi / "Morceau/basse.wav"));
  EXPECT_EQ(curseur(), R"({"curseur":0})");
}

TEST_F(SuiviDuSite, UnProjetCreeOuRestaureDescendUnProjetSortiOuDeplaceSeRange) {
  demarrer();
  essai::projet_du_site(*d, ORG, NOUVEAU, "Nouveau", "En cours");
  essai::fichier_du_site(*d, NOUVEAU, "n1", "a.wav", "aaa");
  gestes->noter(ORG, {{"project_id", NOUVEAU}, {"objet", "projet"}, {"objet_id", NOUVEAU}, {"action", "cree"}});
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(suivi / "En cours/Nouveau/a.wav"), "aaa");
  EXPECT_GE(*r, 1u);
  // A project row may move things here: adoption read the site first.
  EXPECT_GT(lectures("instrus"), 0u);

  // Restored: brought down with its id too.
  const std::string RETOUR = "0d0d0000-0000-4000-8000-0000000000a6";
  essai::projet_du_site(*d, ORG, RETOUR, "Retour", "En cours");
  essai::fichier_du_site(*d, RETOUR, "r1", "b.wav", "bbb");
  gestes->supprimer_projet(RETOUR);
  gestes->restaurer_projet(RETOUR);
  r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(suivi / "En cours/Retour/b.wav"), "bbb");

  // Released, then moved: each time the arrangement reads the site's tree.
  for (int i = 0; i < 2; ++i) {
    if (i == 0) {
      gestes->sortir_projet(MORCEAU);
    } else {
      gestes->deplacer_projet(MORCEAU, std::nullopt);
    }
    const auto avant = lectures("release_date");
    r = passer();
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(lectures("release_date"), avant) << i;
    if (bureau->dialogue_ouvert()) bureau->repondre_message(false);
  }
}

// A file renamed and a folder moved cannot move a project folder: adoption
// does not run first.
TEST_F(SuiviDuSite, UnRenommageDeFichierEtUnDossierDeplaceSeFontSansAdoption) {
  essai::dossier_du_projet(*d, MORCEAU, "d2", std::nullopt, "Prises");
  fs::create_directories(suivi / "Morceau/Prises");
  demarrer();
  gestes->renommer_fichier("f2", "basse finale.wav");
  gestes->deplacer_dossier("d2", "d1");
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(fs::exists(suivi / "Morceau/basse finale.wav"));
  EXPECT_TRUE(fs::is_directory(suivi / "Morceau/Audio/Prises"));
  EXPECT_EQ(lectures("instrus"), 0u);
}

TEST_F(SuiviDuSite, UneAdoptionQuiEchoueLaisseToutEnPlace) {
  demarrer();
  gestes->deplacer_fichier("f2", "d1");
  refuser("/rest/v1/projects", 500);
  const auto avant = arbre();
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fois("suivi du site : adoption reportée ("), 1u);
  EXPECT_EQ(fois(") ; rien n'est décidé avant\n"), 1u);
  EXPECT_EQ(arbre(), avant);
  EXPECT_EQ(curseur(), R"({"curseur":0})");
}

TEST_F(SuiviDuSite, LeCurseur) {
  // The past is not replayed, even rows that would move things here.
  gestes->supprimer_projet(MORCEAU);
  const auto n = gestes->renommer_dossier("d1", "Voix");
  demarrer();
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n));
  EXPECT_TRUE(fs::exists(suivi / "Morceau/Audio/voix.wav"));

  // At the newest row: no row is asked for.
  d->vider_journal();
  ASSERT_TRUE(passer());
  EXPECT_EQ(lectures("id=gt."), 0u);

  // A cursor written as text counts as none: the follow-up starts again at the newest row.
  ecrire(donnees() / fmt::format("suivi-site-{}.json", ORG), R"({"curseur":"1"})");
  gestes->renommer_fichier("f2", "autre.wav");
  demarrer();
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", n + 1));
  EXPECT_TRUE(fs::exists(suivi / "Morceau/basse.wav"));

  // 501 rows: two passes.
  for (int i = 0; i < 501; ++i) {
    gestes->noter(ORG, {{"project_id", MORCEAU}, {"objet", "version"}, {"objet_id", "v"}, {"action", "supprime"}});
  }
  const auto dernier = n + 1 + 501;
  ASSERT_TRUE(passer());
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", dernier - 1));
  ASSERT_TRUE(passer());
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", dernier));

  // Rows without `objet`, or a number there, are dropped; the cursor file stays as it was.
  gestes->noter(ORG, {{"project_id", MORCEAU}, {"objet_id", "f2"}, {"action", "supprime"}});
  gestes->noter(ORG, {{"project_id", MORCEAU}, {"objet", 3}, {"objet_id", "f2"}, {"action", "supprime"}});
  gestes->noter(ORG, {{"id", std::to_string(dernier + 3)}, {"project_id", MORCEAU}, {"objet", "fichier"},
                      {"objet_id", "f2"}, {"action", "supprime"}});
  const auto ecrit = fs::last_write_time(donnees() / fmt::format("suivi-site-{}.json", ORG));
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(curseur(), fmt::format(R"({{"curseur":{}}})", dernier));
  EXPECT_EQ(fs::last_write_time(donnees() / fmt::format("suivi-site-{}.json", ORG)), ecrit);
  EXPECT_TRUE(fs::exists(suivi / "Morceau/basse.wav"));
}

TEST_F(SuiviDuSite, UnJournalVideDemarreAZeroEtUnDeplacementRefuseNeDitRien) {
  demarrer();
  EXPECT_EQ(curseur(), R"({"curseur":0})");
  // The folder holds a file still in the cloud: its rename is refused.
  nuage->marquer(suivi / "Morceau/Audio/voix.wav");
  gestes->renommer_dossier("d1", "Voix");
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(fois(fmt::format("suivi du site : « {} » non déplacé (", k("Morceau/Audio"))), 1u);
  EXPECT_TRUE(fs::exists(suivi / "Morceau/Audio/voix.wav"));
  EXPECT_EQ(evenements(), 0u);
}

TEST_F(SuiviDuSite, LesNomsHostilesNeSortentJamaisDeLeurDossier) {
  demarrer();
  const auto avant = arbre();
  for (const std::string nom : {"../../x", "a/b", "", ".", ".."}) {
    gestes->renommer_fichier("f2", nom);
    gestes->renommer_dossier("d1", nom);
    gestes->renommer_projet(MORCEAU, nom);
    auto r = passer();
    ASSERT_TRUE(r) << nom << " : " << r.error();
  }
  // Every file is still below its own folder, under its own name or another.
  const auto apres = arbre();
  EXPECT_EQ(contenus(apres), contenus(avant));
  for (const auto& [chemin, contenu] : apres) {
    const auto c = commun::composantes(fs::path(chemin));
    EXPECT_EQ(c.size(), contenu == "voix" ? 3u : 2u) << chemin;
    EXPECT_EQ(std::ranges::count(c, std::string("..")), 0) << chemin;
  }
  for (fs::recursive_directory_iterator it(maison), fin; it != fin; ++it) {
    if (!it->is_regular_file()) continue;
    const auto p = it->path();
    EXPECT_TRUE(commun::commence_par(p, suivi) || commun::commence_par(p, maison / ".local") ||
                commun::commence_par(p, maison / ".config") || commun::commence_par(p, maison / ".cache"))
        << p;
  }
}

TEST_F(SuiviDuSite, UnArbreDeDossiersIllisibleArreteLaPasseSansToucherAuCurseur) {
  demarrer();
  gestes->renommer_dossier("d1", "Voix");
  refuser("/rest/v1/file_folders", 404);
  auto r = passer();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(curseur(), R"({"curseur":0})");
  EXPECT_TRUE(fs::exists(suivi / "Morceau/Audio/voix.wav"));
}

// One round: the active followed folders only, one after the other; an
// error is the organisation's line in the journal.
TEST_F(SuiviDuSite, UnTourNeSuitQueLesDossiersActifs) {
  const std::string ENDORMIE = "0d0d0000-0000-4000-8000-00000000000b";
  miroir::Etat e;
  e.org = ENDORMIE;
  e.racine = (maison / "Ailleurs").string();
  e.actif = false;
  miroir::ecrire_etat(*app, e);
  mener(boucle(*app));
  EXPECT_EQ(curseur(), R"({"curseur":0})");
  EXPECT_FALSE(fs::exists(donnees() / fmt::format("suivi-site-{}.json", ENDORMIE)));

  reseau::perdu(*app);
  mener(boucle(*app));
  EXPECT_EQ(fois(fmt::format("suivi du site {} : Pas de réseau. Le suivi du site au retour.\n", ORG)), 1u);
  EXPECT_EQ(fois(ENDORMIE), 0u);
}

}  // namespace
}  // namespace vrix::suivi_site
