// What the user changes in a followed folder reaches the site: renames and
// moves of files known by their content, deletions to the site's trash with
// a queue for the refused ones, nothing for a mass deletion, nothing at all
// when the disk cannot tell what is gone, and the user's files never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "app/taches_lancement.hpp"
#include "dossiers/suivi_mac_rejeu.hpp"
#include "envois/empreinte.hpp"
#include "miroir/descente.hpp"
#include "miroir/faits.hpp"
#include "service/suivi_mac.hpp"
#include "miroir/rattrapage.hpp"
#include "service/registre.hpp"
#include "service/reglages_projets.hpp"
#include "tests/attendre.hpp"
#include "tests/enfant.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/site_descente.hpp"

namespace vrix::suivi_mac {
namespace {

using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;

const std::string ORG = "0d0d0000-0000-4000-8000-00000000000b";
const std::string MORCEAU = "0d0d0000-0000-4000-8000-0000000000b1";
const std::string IDEE = "0d0d0000-0000-4000-8000-0000000000b2";

class RejeuDuMac : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    suivi = maison / "Musique";
    fs::create_directories(suivi);
    suivre(ORG, suivi);
    // "Morceau": "Audio/voix.wav" in the site folder "Audio", and "basse.wav" at its top.
    projet(MORCEAU, "Morceau");
    essai::dossier_du_projet(*d, MORCEAU, "d-audio", std::nullopt, "Audio");
    fichier(MORCEAU, "f1", "Morceau/Audio/voix.wav", "voix", "d-audio");
    fichier(MORCEAU, "f2", "Morceau/basse.wav", "basse");
  }

  void projet(const std::string& id, const std::string& relatif) {
    essai::projet_du_site(*d, ORG, id, relatif, "En cours");
    fs::create_directories(suivi / relatif);
    registre::relier(*app, suivi / relatif, id);
  }
  // A site file and its copy here, known to the registry and the done ledger as they are.
  void fichier(const std::string& projet_id, const std::string& id, const std::string& relatif,
               const std::string& contenu, std::optional<std::string> dossier = std::nullopt) {
    essai::fichier_du_site(*d, projet_id, id, fs::path(relatif).filename().string(), contenu, std::move(dossier));
    const auto chemin = suivi / relatif;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    dater(chemin, 1'600'000'000);
    const auto empreinte = importation::empreinte(*app, chemin, contenu.size());
    ASSERT_TRUE(empreinte);
    fiche(relatif, {id, projet_id, 1, *empreinte, contenu.size(), 1'600'000'000, "site"});
    miroir::noter_fait(*app, chemin, contenu.size(), 1'600'000'000, id);
  }
  void fiche(const std::string& relatif, registre::Fiche f) {
    registre::noter_fiche(*app, suivi / relatif, std::move(f));
    registre::appliquer(*app);
  }
  std::string k(const std::string& relatif) const { return (suivi / relatif).string(); }
  void deplacer(const std::string& de, const std::string& vers) {
    fs::create_directories((suivi / vers).parent_path());
    fs::rename(suivi / de, suivi / vers);
  }

  Resultat<void> rejouer_lot(const std::vector<std::string>& relatifs) {
    std::vector<fs::path> chemins;
    for (const auto& r : relatifs) chemins.push_back(suivi / r);
    return mener(rejouer(*app, ORG, suivi, chemins));
  }
  std::set<std::string> fiches() const {
    std::set<std::string> r;
    for (const auto& [chemin, f] : registre::lire(*app)->fichiers) r.insert(chemin);
    return r;
  }
  std::optional<std::string> fait_de(const std::string& relatif) const {
    for (const auto& [chemin, id] : miroir::faits_par_fichier(*app)) {
      if (chemin == k(relatif)) return id;
    }
    return std::nullopt;
  }
  json ligne_du_site(const std::string& id) const {
    for (const auto& l : d->base().lire("files")) {
      if (l.value("id", "") == id) return l;
    }
    return json();
  }
  std::size_t appels_au_site() const {
    std::size_t n = 0;
    for (const auto* p : {"renommer_fichier", "deplacer_fichier", "trash_file", "creer_dossier_fichiers"})
      n += d->appels(p).size();
    return n;
  }
  std::size_t evenements() const {
    return static_cast<std::size_t>(std::ranges::count_if(
        bureau->evenements_emis(), [](const auto& e) { return e.first == "vrix-bureau-activites" && e.second == "{}"; }));
  }
  void reglages_coupes() {
    app->etat_ou_nouveau<reglages::Reglages>().avec([](reglages::Reglages& r) {
      if (!r.projets) r.projets.emplace();
      (*r.projets)[MORCEAU].import_auto = false;
    });
  }
  fs::path file_a_jeter() const { return donnees() / "a-jeter.jsonl"; }

  fs::path suivi;
};

// Renamed in its folder, the case only included: one rename, the registry
// and the ledger follow, nothing is trashed or sent up, whatever order the
// two paths come in.
TEST_F(RejeuDuMac, UnRenommageDansSonDossierSuitLeSite) {
  struct Cas {
    const char* nom;
    std::string avant;
    std::string apres;
    bool nouveau_d_abord;
  };
  const Cas cas[] = {
      {"autre nom", "Morceau/grave.wav", "Morceau/grosse basse.wav", false},
      {"casse seule", "Morceau/Son.wav", "Morceau/son.wav", false},
      {"casse seule, nouveau chemin d'abord", "Morceau/Pad.wav", "Morceau/pad.wav", true},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string id = fmt::format("r{}", ++n);
    fichier(MORCEAU, id, c.avant, c.nom);
    const auto renommages = d->appels("renommer_fichier").size();
    deplacer(c.avant, c.apres);
    std::vector<std::string> lot = {c.avant, c.apres};
    if (c.nouveau_d_abord) std::ranges::reverse(lot);
    auto r = rejouer_lot(lot);
    ASSERT_TRUE(r) << r.error();
    const auto appels = d->appels("renommer_fichier");
    ASSERT_EQ(appels.size(), renommages + 1);
    const std::string nom = fs::path(c.apres).filename().string();
    EXPECT_EQ(appels.back(), (json{{"p_file", id}, {"p_nom", nom}}));
    EXPECT_EQ(ligne_du_site(id).value("name", ""), nom);
    EXPECT_TRUE(fiches().contains(k(c.apres)));
    EXPECT_FALSE(fiches().contains(k(c.avant)));
    EXPECT_EQ(fait_de(c.apres), id);
    EXPECT_EQ(fois(fmt::format("suivi du Mac : « {} » → « {} » (site suivi)", k(c.avant), k(c.apres))), 1u);
    EXPECT_EQ(d->appels("trash_file").size(), 0u);
    EXPECT_EQ(d->appels("register_file").size(), 0u);
    EXPECT_EQ(lire(suivi / c.apres), c.nom);
  }
}

// Moved inside the project: the missing site folders from the top, then one
// move; to the top, no folder; a renamed folder moves each of its files.
TEST_F(RejeuDuMac, UnDeplacementDansLeProjetCreeLesDossiersPuisDeplace) {
  deplacer("Morceau/basse.wav", "Morceau/Pistes/Bus/basse.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav", "Morceau/Pistes"}));
  const auto dossiers = d->appels("creer_dossier_fichiers");
  ASSERT_EQ(dossiers.size(), 2u);
  EXPECT_EQ(dossiers[0]["p_nom"], "Pistes");
  EXPECT_EQ(dossiers[0]["p_parent"], json());
  EXPECT_EQ(dossiers[1]["p_nom"], "Bus");
  EXPECT_TRUE(dossiers[1]["p_parent"].is_string());
  auto deplacements = d->appels("deplacer_fichier");
  ASSERT_EQ(deplacements.size(), 1u);
  EXPECT_EQ(deplacements[0]["p_file"], "f2");
  EXPECT_TRUE(deplacements[0]["p_dossier"].is_string());
  EXPECT_EQ(ligne_du_site("f2")["folder_id"], deplacements[0]["p_dossier"]);
  EXPECT_EQ(d->appels("renommer_fichier").size(), 0u);
  EXPECT_TRUE(fiches().contains(k("Morceau/Pistes/Bus/basse.wav")));

  deplacer("Morceau/Audio/voix.wav", "Morceau/voix.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/Audio/voix.wav", "Morceau/voix.wav"}));
  deplacements = d->appels("deplacer_fichier");
  ASSERT_EQ(deplacements.size(), 2u);
  EXPECT_EQ(deplacements[1], (json{{"p_file", "f1"}, {"p_dossier", nullptr}}));
  EXPECT_EQ(ligne_du_site("f1")["folder_id"], json());

  for (int i = 0; i < 10; ++i) {
    fichier(MORCEAU, fmt::format("p{}", i), fmt::format("Morceau/Prises/prise {}.wav", i), fmt::format("prise {}", i));
  }
  fs::rename(suivi / "Morceau/Prises", suivi / "Morceau/Prises 2");
  ASSERT_TRUE(rejouer_lot({"Morceau/Prises", "Morceau/Prises 2"}));
  EXPECT_EQ(d->appels("deplacer_fichier").size(), 12u);
  EXPECT_EQ(d->appels("renommer_fichier").size(), 0u);
  EXPECT_EQ(d->appels("trash_file").size(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fiches().contains(k(fmt::format("Morceau/Prises 2/prise {}.wav", i))));
}

// Into another project: said, nothing sent, the registry as it was.
TEST_F(RejeuDuMac, UnFichierPasseDansUnAutreProjetMonteraCommeNouveau) {
  projet(IDEE, "Idee");
  const auto avant = fiches();
  deplacer("Morceau/basse.wav", "Idee/basse.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav", "Idee/basse.wav"}));
  EXPECT_EQ(fois(fmt::format("suivi du Mac : « {} » a changé de projet ; il montera comme nouveau", k("Idee/basse.wav"))),
            1u);
  EXPECT_EQ(appels_au_site(), 0u);
  EXPECT_EQ(fiches(), avant);
}

// Two copies of a vanished file: the one in its folder wins, else the one
// with its name; the other is a new file.
TEST_F(RejeuDuMac, DeDeuxCopiesLaPlusProcheGagne) {
  struct Cas {
    const char* nom;
    std::vector<std::string> copies;
    std::string gagnante;
  };
  const std::vector<Cas> cas = {
      {"même dossier avant même nom", {"Morceau/Autre/basse.wav", "Morceau/copie.wav"}, "Morceau/copie.wav"},
      {"même nom avant autre nom", {"Morceau/Autre/copie.wav", "Morceau/Autre/basse.wav"}, "Morceau/Autre/basse.wav"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(suivi / "Morceau/Autre");
    for (const auto& f : fs::directory_iterator(suivi / "Morceau")) {
      if (f.is_regular_file()) fs::remove(f.path());
    }
    registre::oublier(*app, suivi / "Morceau/copie.wav");
    fichier(MORCEAU, "f2", "Morceau/basse.wav", "basse");
    reglages_coupes();
    fs::remove(suivi / "Morceau/basse.wav");
    std::vector<std::string> lot = {"Morceau/basse.wav"};
    for (const auto& copie : c.copies) {
      fs::create_directories((suivi / copie).parent_path());
      ecrire(suivi / copie, "basse");
      lot.push_back(copie);
    }
    ASSERT_TRUE(rejouer_lot(lot));
    EXPECT_EQ(fois(fmt::format("suivi du Mac : « {} » → « {} » (site suivi)", k("Morceau/basse.wav"), k(c.gagnante))),
              1u);
    EXPECT_TRUE(fiches().contains(k(c.gagnante)));
    // The other copy stays new: left to the upload, here cut for the project.
    EXPECT_EQ(fois("suivi du Mac : 1 fichier(s) laissés, importation automatique coupée pour ce projet"),
              static_cast<std::size_t>(&c - cas.data() + 1));
    EXPECT_EQ(d->appels("trash_file").size(), 0u);
  }
}

// Twenty deletions go to the site's trash; twenty-one are held, listed,
// and the registry keeps them all.
TEST_F(RejeuDuMac, UneSuppressionEnMasseEstSuspendue) {
  for (const std::size_t n : {20u, 21u}) {
    SCOPED_TRACE(n);
    const std::string dossier = fmt::format("Morceau/Lot{}", n);
    std::vector<std::string> lot;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string relatif = fmt::format("{}/s{:02}.wav", dossier, i);
      fichier(MORCEAU, fmt::format("s{}-{}", n, i), relatif, fmt::format("son {} {}", n, i));
      lot.push_back(relatif);
    }
    const auto avant = fiches();
    const auto jetes = d->appels("trash_file").size();
    fs::remove_all(suivi / dossier);
    ASSERT_TRUE(rejouer_lot(lot));
    if (n == 20) {
      EXPECT_EQ(d->appels("trash_file").size(), jetes + 20);
      EXPECT_EQ(fiches().size(), avant.size() - 20);
      EXPECT_EQ(fois(fmt::format("suivi du Mac : « {} » supprimé sur le Mac, à la corbeille du site", k(lot[0]))), 1u);
      continue;
    }
    EXPECT_EQ(d->appels("trash_file").size(), jetes);
    EXPECT_EQ(fiches(), avant);
    std::vector<std::string> cites;
    for (std::size_t i = 0; i < 10; ++i) cites.push_back(fmt::format("« {} »", k(lot[i])));
    EXPECT_EQ(fois(fmt::format("suivi du Mac : 21 suppressions d'un coup, suspendues (rien n'est envoyé au site) ; à "
                               "vérifier : {} et 11 autre(s)",
                               fmt::join(cites, ", "))),
              1u);
  }
}

// A refused deletion waits in the queue, retried at once and at the next
// replay, where the site no longer having the file counts as done.
TEST_F(RejeuDuMac, UneSuppressionRefuseeAttendDansLaFile) {
  Panne refus;
  refus.methode = "POST";
  refus.service = Service::Rest;
  refus.chemin = "/rest/v1/rpc/trash_file";
  refus.statuts = {500, 500};
  d->ajouter_panne(refus);
  fs::remove(suivi / "Morceau/basse.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav"}));
  EXPECT_EQ(lire(file_a_jeter()), R"({"chemin":")" + k("Morceau/basse.wav") + R"(","fichier":"f2"})" + "\n");
  EXPECT_EQ(requetes("/rest/v1/rpc/trash_file"), 2u);
  EXPECT_TRUE(fiches().contains(k("Morceau/basse.wav")));
  EXPECT_EQ(fois("supprimé sur le Mac ; la corbeille du site sera rejouée (trash_file refusé"), 1u);

  // The next batch sends it again; the queue's copy then meets "not_found".
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav"}));
  EXPECT_EQ(d->appels("trash_file").size(), 2u);
  EXPECT_EQ(lire(file_a_jeter()), "");
  EXPECT_FALSE(fiches().contains(k("Morceau/basse.wav")));
  EXPECT_TRUE(ligne_du_site("f2")["deleted_at"].is_string());
}

// The queue's lines: damaged ones dropped, a file back on disk dropped
// without a call, one the site no longer has dropped as done.
TEST_F(RejeuDuMac, LaFileOublieCeQuiNeSeraPlusJete) {
  ecrire(file_a_jeter(), "pas du json\n"
                         R"({"chemin":1,"fichier":"x"})" "\n"
                         R"({"chemin":")" + k("Morceau/Audio/voix.wav") + R"(","fichier":"f1"})" "\n"
                         R"({"chemin":")" + k("Morceau/parti.wav") + R"(","fichier":"inconnu"})" "\n");
  fs::remove(suivi / "Morceau/basse.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav"}));
  EXPECT_EQ(lire(file_a_jeter()), "");
  const auto jetes = d->appels("trash_file");
  ASSERT_EQ(jetes.size(), 2u);
  EXPECT_EQ(jetes[0], (json{{"p_id", "f2"}}));
  EXPECT_EQ(jetes[1], (json{{"p_id", "inconnu"}}));
  EXPECT_TRUE(ligne_du_site("f1")["deleted_at"].is_null());
}

// A vanished file whose site id lives on under another registered path:
// forgotten here, nothing trashed.
TEST_F(RejeuDuMac, UnFichierPresentAilleursEstOublieSansRienJeter) {
  fiche("Morceau/double.wav", registre::lire(*app)->fichiers.at(k("Morceau/basse.wav")));
  ecrire(suivi / "Morceau/double.wav", "autre");
  fs::remove(suivi / "Morceau/basse.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav"}));
  EXPECT_EQ(d->appels("trash_file").size(), 0u);
  EXPECT_FALSE(fiches().contains(k("Morceau/basse.wav")));
  EXPECT_TRUE(fiches().contains(k("Morceau/double.wav")));
  EXPECT_EQ(fois("suivi du Mac : 1 fichier(s) jetés ici mais présents sous un autre chemin, oubliés, rien jeté sur le "
                 "site"),
            1u);
}

// New files: outside every project the mirror is turned on again; a project
// whose automatic import is off keeps them; placeholders alone do nothing.
TEST_F(RejeuDuMac, LesNouveauxFichiersVontOuIlsDoivent) {
  reglages_coupes();
  ecrire(suivi / "Morceau/neuf.wav", "neuf");
  ecrire(suivi / "Morceau/neuf 2.wav", "neuf 2");
  ASSERT_TRUE(rejouer_lot({"Morceau/neuf.wav", "Morceau/neuf 2.wav"}));
  EXPECT_EQ(fois("suivi du Mac : 2 fichier(s) laissés, importation automatique coupée pour ce projet"), 1u);
  EXPECT_EQ(d->appels("register_file").size(), 0u);
  EXPECT_EQ(evenements(), 1u);

  const auto requetes_avant = d->journal().size();
  ecrire(suivi / "Morceau/Nuage/loin.wav", "loin");
  nuage->marquer(suivi / "Morceau/Nuage/loin.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/Nuage"}));
  EXPECT_EQ(d->journal().size(), requetes_avant);
  EXPECT_EQ(evenements(), 1u);

  // Last: the mirror it turns on runs on its own afterwards.
  ecrire(suivi / "Hors projet/son.wav", "hors");
  ASSERT_TRUE(rejouer_lot({"Hors projet"}));
  EXPECT_EQ(fois(fmt::format("miroir {} : activé sur « {} »", ORG, suivi.string())), 1u);
  EXPECT_EQ(evenements(), 2u);
  // The mirror's own pass ends before the test does.
  const auto au_repos = [] { return !miroir::boucle_prevue.load() && !miroir::rattrapage_en_cours.load(); };
  EXPECT_TRUE(derouler([&] {
    if (!au_repos()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return au_repos();
  }));
}

// The site keeps its own name after a round trip of names: said.
TEST_F(RejeuDuMac, UnAllerRetourRefuseDitLeNomDuSite) {
  d->reponse_procedure("renommer_fichier", 200, {{"aller_retour", true}, {"nom", "basse (site).wav"}});
  deplacer("Morceau/basse.wav", "Morceau/grave.wav");
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav", "Morceau/grave.wav"}));
  EXPECT_EQ(fois(fmt::format("suivi du Mac : « {} » garde « basse (site).wav » sur le site (aller-retour de nom "
                             "refusé, 1215)",
                             k("Morceau/grave.wav"))),
            1u);
  EXPECT_TRUE(fiches().contains(k("Morceau/grave.wav")));
}

// What cannot be examined is not gone: a folder that cannot be searched and
// a followed folder taken away send nothing and keep the registry.
TEST_F(RejeuDuMac, CeQuiNePeutEtreExamineNEstPasSupprime) {
  for (fs::path p = suivi / "Morceau"; p != racine.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  }
  fs::permissions(suivi / "Morceau/Audio", fs::perms::none);
  const auto r = registre::lire(*app);
  const auto faits_lus = miroir::faits_par_fichier(*app);
  const int code = essai::dans_un_enfant(
      [&] {
        const Tri tri = trier(*app, *r, faits_lus, suivi, {suivi / "Morceau/Audio/voix.wav", suivi / "Morceau/Audio"});
        return static_cast<int>(tri.disparus.size() + tri.nouveaux.size() + (tri.racine_absente ? 100 : 0));
      },
      {.sans_privileges = true});
  fs::permissions(suivi / "Morceau/Audio", fs::perms::owner_all);
  EXPECT_EQ(code, 0);

  const auto avant = fiches();
  fs::remove_all(suivi);
  ASSERT_TRUE(rejouer_lot({"Morceau/basse.wav", "Morceau/Audio/voix.wav"}));
  EXPECT_EQ(appels_au_site(), 0u);
  EXPECT_EQ(fiches(), avant);
}

// ---- The watch in front of the replay -------------------------------------

// The watch started as at launch, on this system's own notifications: what
// a user does with `mv` and `rm` in the folder reaches the site.
class VeilleDuMac : public RejeuDuMac {
 protected:
  // As at launch, once the folder holds what the test put there.
  void lancer_veille() {
    miroir::boucle_prevue = false;
    const auto& table = main::taches_lancement();
    const auto r6 = std::ranges::find(table, 6, &main::Rangee::numero);
    ASSERT_NE(r6, table.end());
    ASSERT_TRUE(main::lancer_rangee(*app, *r6, main::lanceur_fond(*app)));
    ASSERT_TRUE(essai::attendre([&] { return fois(fmt::format("suivi du Mac {} : « {} »", ORG, suivi.string())) == 1; }));
  }
  void shell(const std::string& commande) { ASSERT_EQ(std::system(commande.c_str()), 0) << commande; }
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  // After a change on disk: the application's clock moves a second at a time
  // until `condition` holds; the seconds it took, none past a minute.
  template <class F>
  std::optional<int> secondes_jusqua(F condition) {
    // The change reaches the watch before its clock moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int s = 0; s <= 60; ++s) {
      if (condition()) return s;
      horloge->avancer(std::chrono::seconds(1));
      essai::attendre(condition, std::chrono::milliseconds(1500));
    }
    return std::nullopt;
  }
  void attendre_au_moins_cinq(const std::optional<int>& s) {
    ASSERT_TRUE(s.has_value());
    EXPECT_GE(*s, 5);
    EXPECT_LE(*s, 10);
  }
};

TEST_F(VeilleDuMac, UnFichierRenommeAvecMvEstRenommeSurLeSite) {
  lancer_veille();
  shell(fmt::format("mv {} {}", q(suivi / "Morceau/basse.wav"), q(suivi / "Morceau/grosse basse.wav")));
  attendre_au_moins_cinq(secondes_jusqua([&] { return !d->appels("renommer_fichier").empty(); }));
  const auto appels = d->appels("renommer_fichier");
  ASSERT_EQ(appels.size(), 1u);
  EXPECT_EQ(appels[0], (json{{"p_file", "f2"}, {"p_nom", "grosse basse.wav"}}));
  EXPECT_TRUE(essai::attendre([&] { return fiches().contains(k("Morceau/grosse basse.wav")); }));
  EXPECT_EQ(d->appels("trash_file").size(), 0u);
}

TEST_F(VeilleDuMac, UnFichierMisDansUnSousDossierCreeLeDossierDuSiteEtYPasse) {
  lancer_veille();
  shell(fmt::format("mkdir {} && mv {} {}", q(suivi / "Morceau/Pistes"), q(suivi / "Morceau/basse.wav"),
                    q(suivi / "Morceau/Pistes/basse.wav")));
  attendre_au_moins_cinq(secondes_jusqua([&] { return !d->appels("deplacer_fichier").empty(); }));
  const auto dossiers = d->appels("creer_dossier_fichiers");
  ASSERT_EQ(dossiers.size(), 1u);
  EXPECT_EQ(dossiers[0]["p_nom"], "Pistes");
  const auto deplacements = d->appels("deplacer_fichier");
  ASSERT_EQ(deplacements.size(), 1u);
  EXPECT_EQ(deplacements[0]["p_file"], "f2");
  EXPECT_EQ(ligne_du_site("f2")["folder_id"], deplacements[0]["p_dossier"]);
  EXPECT_EQ(d->appels("renommer_fichier").size(), 0u);
}

TEST_F(VeilleDuMac, VingtCinqFichiersSupprimesAvecRmNeSontPasJetesSurLeSite) {
  for (int i = 0; i < 25; ++i) {
    fichier(MORCEAU, fmt::format("m{}", i), fmt::format("Morceau/Lot/m{:02}.wav", i), fmt::format("son {}", i));
  }
  lancer_veille();
  const auto avant = fiches();
  shell(fmt::format("rm {}/*.wav", q(suivi / "Morceau/Lot")));
  const auto ligne = [&] { return fois("suivi du Mac : 25 suppressions d'un coup, suspendues") == 1; };
  attendre_au_moins_cinq(secondes_jusqua(ligne));
  EXPECT_EQ(d->appels("trash_file").size(), 0u);
  EXPECT_EQ(fiches(), avant);
}

// The download pass holds the watch back while it writes: what it wrote
// goes to the replay with the user's own change after it, and is not sent
// back to the site as new.
TEST_F(VeilleDuMac, CeQueLaDescenteEcritPendantLaPauseNeRemontePas) {
  essai::fichier_du_site(*d, MORCEAU, "f9", "neuf.wav", "neuf du site", std::nullopt);
  lancer_veille();
  auto bilan = mener(descente::passe(*app, ORG, suivi, std::nullopt));
  ASSERT_TRUE(bilan) << bilan.error();
  ASSERT_EQ(lire(suivi / "Morceau/neuf.wav"), "neuf du site");
  const auto fin_de_pause = pause(*app);
  ASSERT_TRUE(fin_de_pause);
  shell(fmt::format("mv {} {}", q(suivi / "Morceau/basse.wav"), q(suivi / "Morceau/grave.wav")));
  ASSERT_TRUE(secondes_jusqua([&] { return !d->appels("renommer_fichier").empty(); }));
  EXPECT_GE(horloge->instant(), *fin_de_pause);
  EXPECT_EQ(d->appels("renommer_fichier")[0], (json{{"p_file", "f2"}, {"p_nom", "grave.wav"}}));
  EXPECT_EQ(d->appels("register_file").size(), 0u);
  EXPECT_EQ(d->appels("trash_file").size(), 0u);
  EXPECT_TRUE(fiches().contains(k("Morceau/neuf.wav")));
}

}  // namespace
}  // namespace vrix::suivi_mac
