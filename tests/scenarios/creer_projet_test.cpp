// Creating a project's first session from a template, as the site's page
// asks for it: every refusal with its code and status, nothing written on
// disk before the creation starts; then the new folder made at its library
// place, linked, uploaded, opened in the program and followed.
#include "logiciels/creer_projet.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dossiers/arbre_activites.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/integration.hpp"
#include "logiciels/ouverture_fichiers.hpp"
#include "logiciels/ouvrir.hpp"
#include "logiciels/suivi_projet.hpp"
#include "miroir/monter_projet.hpp"
#include "plateforme/lancement_session.hpp"
#include "service/bibliotheque.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::ouvrir {
namespace {

using json = nlohmann::json;

// The projects of ORG get a place under "Nord", and those of ETRANGERE get none, since the account
// knows only ORG here. INCONNU is never given a row on the site, and AUTRE serves only as the
// owner of an already linked folder.
const std::string ORG = "0c860000-0000-4000-8000-00000000000a";
const std::string ETRANGERE = "0c860000-0000-4000-8000-00000000000b";
const std::string CHANSON = "0c860000-0000-4000-8000-000000000101";
const std::string SUPPRIME = "0c860000-0000-4000-8000-000000000102";
const std::string LIE = "0c860000-0000-4000-8000-000000000103";
const std::string AILLEURS = "0c860000-0000-4000-8000-000000000104";
const std::string PRIS = "0c860000-0000-4000-8000-000000000105";
const std::string OCCUPE = "0c860000-0000-4000-8000-000000000106";
const std::string AUTRE = "0c860000-0000-4000-8000-000000000107";
const std::string INCONNU = "0c860000-0000-4000-8000-000000000199";

// A creation needs a program found through a desktop entry, a template in that program's folder
// and a project row on the site. The fixture sets up each of them separately, so a test can leave
// one out and get its refusal. Outcomes are read back from the disk, the register, the site's rows
// and the sent events.
class CreerProjet : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    // Only the sandbox's application folders: the machine's own entries stay out.
    definir("XDG_DATA_DIRS", (racine / "systeme").string());
    // The activity's name becomes a folder level of the library, so place() must spell the same
    // "Nord".
    seule_activite(ORG, "Nord");
  }
  void TearDown() override {
    // Checked before the base class tears down, while the log can still be read. Whatever tenues()
    // finds in it fails the test, even when the body passed.
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  fs::path entree_live() const { return maison / ".local/share/applications/live.desktop"; }
  // A desktop entry named as the program's application, running `commande`.
  void installer_live(const std::string& commande = "/bin/true") {
    // In a desktop entry, %f stands for one file path. The command thus receives the opened
    // session as its argument, which the stub can then record.
    ecrire(entree_live(), "[Desktop Entry]\nType=Application\nName=Ableton Live 12\nExec=" + commande + " %f\n");
  }
  fs::path modeles_live() const { return maison / "Music/Ableton/User Library/Templates"; }
  // Computed apart from the code under test: "Chanson" gives VRIX/Nord/En cours/Chanson under the
  // home. The "En cours" level must match the folder passed to projet_du_site().
  fs::path place(const std::string& titre) const { return maison / "VRIX" / "Nord" / "En cours" / titre; }

  // Runs the creation to its end and hands back either the answer's JSON or the refusal. An empty
  // `modele` means that the request names no template, and an empty `logiciel` that it names no
  // program.
  std::expected<json, RefusCreation> creer(const std::string& projet, const std::string& titre,
                                           const std::string& logiciel, const std::string& modele = "") {
    return mener(creer_projet(*app, projet, titre, logiciel, modele));
  }
  // The stub program writes its arguments beside itself; `souche().string() + ".args"`.
  fs::path souche() const { return maison / "bin" / "souche"; }
  std::string installer_souche() {
    fs::create_directories(souche().parent_path());
    // One argument per line: a path with spaces stays on a single line, and a second argument
    // would show as a second line.
    ecrire(souche(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    // The script is started as a program through its first line, so it needs the execute
    // permission.
    fs::permissions(souche(), fs::perms::owner_all);
    return plateforme::commande_exec(souche().string());
  }
  // What the stub received, once it wrote it whole.
  std::string arguments_recus() {
    const fs::path args = souche().string() + ".args";
    // The program runs on its own, so its output has to be waited for. The shell creates the file
    // empty before printf fills it, hence the wait for the final newline and not for the file
    // alone. If it never comes, the empty result makes the caller's comparison fail.
    if (!essai::attendre([&] {
          std::error_code ec;
          return fs::exists(args, ec) && lire(args).ends_with('\n');
        }))
      return "";
    return lire(args);
  }
  // The site's row of the file named `nom` of `projet`; null when there is none.
  json sur_le_site(const std::string& projet, const std::string& nom) const {
    const json projet_et_nom = {{"project_id", projet}, {"name", nom}};
    for (const auto& f : d->base().lire("files")) {
      if (!f.is_object()) continue;
      // Reading a missing key of a const object with operator[] is undefined, so contains() comes
      // first. A missing field counts as null and can't equal the strings looked for.
      const json cle = {{"project_id", f.contains("project_id") ? f["project_id"] : json()},
                        {"name", f.contains("name") ? f["name"] : json()}};
      // The folder plays no part in the match, so a file deep inside a session is found by its
      // bare name. With two files of the same name in a project, the first row wins.
      if (cle == projet_et_nom) return f;
    }
    return nullptr;
  }
  // The follow thread of `dossier` is up: it no longer reaches for the
  // application before its guard, which the end of the test then stops.
  bool suivi(const fs::path& dossier) {
    // Exactly one line is wanted: a folder followed twice would not pass.
    return essai::attendre([&] { return fois(fmt::format("ouvrir : suivi de « {} »", dossier.string())) == 1; });
  }
  // The progress events sent, payloads parsed, in order.
  std::vector<json> progres() const {
    std::vector<json> r;
    for (const auto& [nom, charge] : bureau->evenements_emis())
      if (nom == EVENEMENT_OUVERTURE) r.push_back(json::parse(charge));
    return r;
  }
  // Every path under the library root.
  std::set<std::string> bibliotheque() const {
    // Being a set, it doesn't depend on the order in which the disk lists entries, so two
    // snapshots can be compared directly.
    std::set<std::string> r;
    std::error_code ec;
    const fs::recursive_directory_iterator fin;
    // The error_code forms don't throw: while the library root doesn't exist yet, the result is
    // simply empty. An error during the walk ends it there.
    for (auto it = fs::recursive_directory_iterator(maison / "VRIX", ec); !ec && it != fin; it.increment(ec))
      r.insert(it->path().string());
    return r;
  }
};

TEST_F(CreerProjet, RefusDansLOrdreSansRienEcrire) {
  installer_live();
  essai::projet_du_site(*d, ORG, CHANSON, "Chanson", "En cours");
  essai::projet_du_site(*d, ORG, SUPPRIME, "Supprimé", "En cours");
  // The row stays on the site with a deletion date. The creation must answer for it just as for a
  // project that has no row.
  essai::changer_lignes(*d, "projects", [](json& p) {
    if (p["id"] == SUPPRIME) p["deleted_at"] = "2026-01-01T00:00:00Z";
  });
  // In an activity that gives it no place here.
  essai::projet_du_site(*d, ETRANGERE, LIE, "Lié", "En cours");
  essai::projet_du_site(*d, ETRANGERE, AILLEURS, "Ailleurs", "En cours");
  essai::projet_du_site(*d, ORG, PRIS, "Pris", "En cours");
  // The register alone makes this place taken: the test creates no folder there.
  registre::relier(*app, place("Pris"), AUTRE);
  essai::projet_du_site(*d, ORG, OCCUPE, "Occupé", "En cours");
  // The opposite case: a folder with content on the disk, which no project is linked to.
  ecrire(place("Occupé") / "vieux.txt", "à moi");

  const std::string mes_logiciels = "mes_logiciels";
  std::string accents_120;
  // "é" takes two bytes in UTF-8, so 120 of them make 240 bytes. This title must pass and the one
  // of 121 must not, which shows that the limit counts characters and not bytes.
  for (int i = 0; i < 120; ++i) accents_120 += "é";
  const std::string accents_121 = accents_120 + "é";
  const std::string absent_live =
      "Aucun modèle de Ableton Live trouvé sur ce Mac : enregistre un projet comme modèle dans Ableton Live.";

  // `avant` changes the surroundings just before the call, and `attendu` is compared whole: code,
  // status and message.
  struct Cas {
    std::string nom;
    std::function<void()> avant;
    std::string projet;
    std::string titre;
    std::string logiciel;
    std::string modele;
    RefusCreation attendu;
  };
  const auto rien = [] {};
  // The rows share one sandbox and must keep their order, since what `avant` does lasts. The empty
  // choice answered by the site still holds when the desktop entry is removed, the next row
  // installs it again, and the row after the lost network brings it back. A template exists only
  // from the row that writes Base.als.
  const std::vector<Cas> cas = {
      {"programme inconnu", rien, CHANSON, "Chanson", "Cubis", "",
       {"logiciel_inconnu", 400, "Logiciel inconnu : « Cubis »."}},
      {"le choix du site, absent d'ici",
       [&] { d->reponse_procedure(mes_logiciels, 200, json::array({json::array({"reaper"})})); }, CHANSON, "Chanson",
       "  ", "",
       {"logiciel_absent", 424,
        "Reaper n'est pas installé sur ce Mac : installe-le, ou choisis un autre logiciel dans « Mes logiciels »."}},
      {"sans choix du site, le programme installé",
       [&] { d->reponse_procedure(mes_logiciels, 200, json::array()); }, CHANSON, "Chanson", "", "",
       {"modele_absent", 424, absent_live}},
      {"rien de choisi ni d'installé", [&] { fs::remove(entree_live()); }, CHANSON, "Chanson", "", "",
       {"logiciel_inconnu", 412,
        "VRIX ne sait pas quel logiciel de musique tu utilises : choisis « Mes logiciels » dans ton compte."}},
      {"programme non installé", [&] { installer_live(); }, CHANSON, "Chanson", "Pro Tools", "",
       {"logiciel_absent", 424,
        "Pro Tools n'est pas installé sur ce Mac : installe-le, ou choisis un autre logiciel dans « Mes logiciels »."}},
      {"titre de blancs", rien, CHANSON, " \t ", "ableton", "",
       {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre .", rien, CHANSON, ".", "ableton", "", {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre ..", rien, CHANSON, " .. ", "ableton", "",
       {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre de 121", rien, CHANSON, accents_121, "ableton", "",
       {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre de 120, projet inconnu", rien, INCONNU, accents_120, "Ableton Live", "",
       {"projet_inconnu", 404, "Ce projet n'est pas dans ta liste."}},
      {"réseau coupé", [&] { reseau::perdu(*app); }, CHANSON, "Chanson", "ableton", "",
       {"echec", 500, "Pas de réseau. La création au retour."}},
      {"projet supprimé sur le site", [&] { reseau::revenu(*app); }, SUPPRIME, "Supprimé", "ableton", "",
       {"projet_inconnu", 404, "Ce projet n'est pas dans ta liste."}},
      // Linked to a folder of its own (a Live set, which the preferred program now counts).
      {"déjà relié, avant toute place",
       [&] {
         // LIE also belongs to the foreign activity, which would give 412 for want of a place.
         // Getting 409 shows that the link is looked at first.
         ecrire(maison / "Musique" / "Lié" / "Lié.als", "set");
         registre::relier(*app, maison / "Musique" / "Lié", LIE);
       },
       LIE, "Lié", "ableton", "",
       {"deja_relie", 409, "Ce projet a déjà son dossier sur ce Mac : ouvre-le."}},
      {"sans place", rien, AILLEURS, "Ailleurs", "ableton", "",
       {"sans_place", 412, "Cette activité n'est pas dans ton compte."}},
      {"place d'un autre projet", rien, PRIS, "Pris", "ableton", "",
       {"place_prise", 409,
        fmt::format("« {} » est déjà le dossier d'un autre projet : rien n'est créé à côté.", place("Pris").string())}},
      {"place occupée", rien, OCCUPE, "Occupé", "ableton", "",
       {"place_prise", 409,
        fmt::format("« {} » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à côté.",
                    place("Occupé").string())}},
      {"aucun modèle", rien, CHANSON, "Chanson", "ableton", "", {"modele_absent", 424, absent_live}},
      {"un nom de modèle d'une autre casse", [&] { ecrire(modeles_live() / "Base.als", essai::gzip("<Ableton/>")); },
       CHANSON, "Chanson", "Ableton Live", " base.als ", {"modele_absent", 424, absent_live}},
      {"un nom de modèle inconnu", rien, CHANSON, "Chanson", "ableton", "Autre.als", {"modele_absent", 424, absent_live}},
  };

  for (const auto& c : cas) {
    c.avant();
    // Taken after `avant`, so that what the case itself sets up isn't counted as written by the
    // creation.
    const auto avant_tout = bibliotheque();
    const auto registre_avant = registre::lire(*app)->projets;
    const auto r = creer(c.projet, c.titre, c.logiciel, c.modele);
    // Stops the whole table: a success has no error() to read, and the folder it made would
    // falsify the rows that follow.
    ASSERT_FALSE(r) << c.nom << " : " << r->dump();
    EXPECT_EQ(r.error(), c.attendu) << c.nom << " : " << r.error().code << " " << r.error().statut << " "
                                    << r.error().message;
    EXPECT_EQ(bibliotheque(), avant_tout) << c.nom;
    EXPECT_EQ(registre::lire(*app)->projets, registre_avant) << c.nom;
    // Events add up over the whole test, so the first case reported here is the one that sent
    // something.
    EXPECT_TRUE(progres().empty()) << c.nom;
  }
}

// As a new user lives it: Live installed (a stub that notes what it opens),
// one template saved in Live's template folder, a project just made on the
// site. The creation makes the folder at its library place, with the set and
// Live's project information, links it, puts the set on the site, opens it in
// Live and follows it: the next save goes up as version 2. Asked again, it
// says the folder is already here.
TEST_F(CreerProjet, HistoireDUnNouvelUtilisateur) {
  // The creation uploads through the function registered here. The refusal test does without it,
  // because none of its cases gets as far as an upload.
  installer_monteur(*app, monter_projet);
  // The stub is written first, since its quoted command goes into the Exec line of the entry.
  installer_live(installer_souche());
  const std::string modele = essai::set_live({"kick.wav"});
  ecrire(modeles_live() / "Base.als", modele);
  essai::projet_du_site(*d, ORG, CHANSON, "Nouveau morceau", "En cours");

  // No template is named: Base.als, alone in the folder, is taken.
  const auto r = creer(CHANSON, "Nouveau morceau", "Ableton Live");
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message << journal_appli();
  // The folder is given relative to the library root and the session by its file name alone, so
  // the answer holds no absolute path.
  EXPECT_EQ(*r, json({{"projet", CHANSON},
                      {"dossier", "Nord/En cours/Nouveau morceau"},
                      {"session", "Nouveau morceau.als"},
                      {"logiciel", "Ableton Live"},
                      {"ouvert", true}}));
  const fs::path dossier = place("Nouveau morceau");
  const fs::path set = dossier / "Nouveau morceau.als";
  // The set must be the template byte for byte, only under the project's name.
  EXPECT_EQ(lire(set), modele);
  EXPECT_TRUE(fs::is_regular_file(dossier / "Ableton Project Info" / "Project8_1.cfg"));
  // The link can be read both ways, from folder to project in the register and from project to
  // folder in the links. Both must agree.
  EXPECT_EQ(registre::lire(*app)->projets.at(registre::cle_du_chemin(dossier)), CHANSON);
  EXPECT_EQ(bibliotheque::lire_liens(*app).at(CHANSON), dossier.string());
  EXPECT_EQ(fois(fmt::format("nouveau projet : « {} » créé depuis « {} »", set.string(),
                             (modeles_live() / "Base.als").string())),
            1u)
      << journal_appli();

  const json en_ligne = sur_le_site(CHANSON, "Nouveau morceau.als");
  ASSERT_FALSE(en_ligne.is_null()) << journal_appli();
  EXPECT_EQ(en_ligne["current_version"], 1);
  const auto etapes = progres();
  // An assertion that stops the test, as the lines below index both entries.
  ASSERT_EQ(etapes.size(), 2u);
  EXPECT_EQ(etapes[0]["etape"], "creation");
  EXPECT_EQ(etapes[0]["id"], CHANSON);
  EXPECT_EQ(etapes[0]["fait"], 0);
  EXPECT_EQ(etapes[1]["etape"], "ouverture");
  // The count goes from 0 while creating to 1 of 1 once the program is about to open the set.
  EXPECT_EQ(etapes[1]["fait"], 1);
  EXPECT_EQ(etapes[1]["total"], 1);
  EXPECT_EQ(arguments_recus(), set.string() + "\n");

  // The save below must fall under the follow, so the test waits until its thread is up.
  ASSERT_TRUE(suivi(dossier)) << journal_appli();
  // A second sample makes the content differ from version 1.
  ecrire(set, essai::set_live({"kick.wav", "snare.wav"}));
  ASSERT_TRUE(derouler([&] { return fois("ouvrir : « Nouveau morceau.als » enregistré, monté en version 2") == 1; }))
      << journal_appli();
  EXPECT_EQ(sur_le_site(CHANSON, "Nouveau morceau.als")["current_version"], 2);

  // Another spelling of the same program. The link made by the first creation is enough to refuse,
  // and no further event is sent.
  const auto encore = creer(CHANSON, "Nouveau morceau", "ableton");
  ASSERT_FALSE(encore);
  EXPECT_EQ(encore.error(), (RefusCreation{"deja_relie", 409, "Ce projet a déjà son dossier sur ce Mac : ouvre-le."}));
  EXPECT_EQ(progres().size(), 2u);
}

// A Pro Tools template saved as a folder: copied whole as the session, the
// program's media folders made beside it, every file of it on the site.
TEST_F(CreerProjet, ModeleDossierDeProTools) {
  installer_monteur(*app, monter_projet);
  // The entry's name carries an edition, "Pro Tools Studio". The program must still be recognised
  // and answered under its plain name.
  ecrire(maison / ".local/share/applications/pt.desktop",
         "[Desktop Entry]\nType=Application\nName=Pro Tools Studio\nExec=/bin/true %f\n");
  // Despite its extension, this template is a directory.
  const fs::path modele = maison / "Documents/Pro Tools/Session Templates/Studio.ptx";
  ecrire(modele / "Session.ptx", "session");
  ecrire(modele / "Notes" / "notes.txt", "notes");
  ecrire(modele / "Notes" / "Plus" / "idees.txt", "idées");
  essai::projet_du_site(*d, ORG, CHANSON, "Prise", "En cours");

  const auto r = creer(CHANSON, "Prise", "pro tools", "Studio.ptx");
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message << journal_appli();
  EXPECT_EQ((*r)["session"], "Prise.ptx");
  EXPECT_EQ((*r)["logiciel"], "Pro Tools");
  const fs::path dossier = place("Prise");
  // Only the outer folder takes the project's title. The files inside keep their names, down to
  // the second level.
  EXPECT_EQ(lire(dossier / "Prise.ptx" / "Session.ptx"), "session");
  EXPECT_EQ(lire(dossier / "Prise.ptx" / "Notes" / "notes.txt"), "notes");
  EXPECT_EQ(lire(dossier / "Prise.ptx" / "Notes" / "Plus" / "idees.txt"), "idées");
  for (const char* media : {"Audio Files", "Bounced Files", "Session File Backups"})
    EXPECT_TRUE(fs::is_directory(dossier / media)) << media;
  // This folder belongs to Live's sessions and must not appear for another program.
  EXPECT_FALSE(fs::exists(dossier / "Ableton Project Info"));
  for (const char* nom : {"Session.ptx", "notes.txt", "idees.txt"})
    EXPECT_FALSE(sur_le_site(CHANSON, nom).is_null()) << nom << journal_appli();
  EXPECT_TRUE(suivi(dossier)) << journal_appli();
}

// The session's name: the template's extension, else the program's first.
TEST(FichierDeSession, ExtensionDuModeleSinonDuLogiciel) {
  const auto* live = logiciels::par_id("ableton");
  const auto* pt = logiciels::par_id("pro-tools");
  // Both pointers are dereferenced below.
  ASSERT_NE(live, nullptr);
  ASSERT_NE(pt, nullptr);
  const fs::path place = "/b/Nord/Morceau";
  EXPECT_EQ(fichier_de_session(place, "Morceau", "/m/Base.als", *live), place / "Morceau.als");
  // The extension keeps the template's own case.
  EXPECT_EQ(fichier_de_session(place, "Morceau", "/m/Base.ALS", *live), place / "Morceau.ALS");
  // A template without extension gets the program's first one: .als for Live, .ptx for Pro Tools.
  EXPECT_EQ(fichier_de_session(place, "Morceau", "/m/Base", *live), place / "Morceau.als");
  EXPECT_EQ(fichier_de_session(place, "Morceau", "/m/Studio", *pt), place / "Morceau.ptx");
  // The extension is added to the title and doesn't replace what follows its dot: replacing would
  // turn "v1.2 final" into "v1.als".
  EXPECT_EQ(fichier_de_session(place, "v1.2 final", "/m/Base", *live), place / "v1.2 final.als");
}

// With the Finder extension in the application's bundle, the library file
// shows the new folder before any of its files goes up.
TEST_F(CreerProjet, LeFinderVoitLeDossierAvantLaMontee) {
  installer_monteur(*app, monter_projet);
  const fs::path paquet = racine / "Vrix.app";
  fs::create_directories(paquet / "Contents" / "PlugIns" / "Vrix Fichiers.appex");
  fs::create_directories(paquet / "Contents" / "MacOS");
  // Stands in for the bundle's tool and gives a fixed answer, so no real Finder location is
  // needed.
  ecrire(paquet / bibliotheque::OUTIL_DOMAINE, "#!/bin/sh\necho 1 emplacement\n");
  fs::permissions(paquet / bibliotheque::OUTIL_DOMAINE, fs::perms::owner_all);
  // Makes the application take the sandbox folder for its own bundle, where the extension and the
  // tool are looked for.
  app->gerer(fichiers::Paquet{paquet});
  // The library file is written into this shared folder, so it has to exist beforehand.
  fs::create_directories(*fichiers::conteneur_partage());
  installer_live();
  ecrire(modeles_live() / "Base.als", essai::set_live({}));
  essai::projet_du_site(*d, ORG, CHANSON, "Aube", "En cours");

  // The library file as the upload's first request finds it.
  const fs::path arbre = *fichiers::conteneur_partage() / bibliotheque::NOM_ARBRE;
  // The hook and the end of the test both touch `vu`, so both take this lock.
  std::mutex verrou;
  std::optional<std::string> vu;
  essai::double_service::Panne guet;
  guet.service = essai::double_service::Service::Site;
  guet.chemin = "/api/depot/.*";
  guet.fois = -1;
  guet.pendant = [&] {
    std::lock_guard l(verrou);
    // Only the first request counts, as later ones could see a file written too late. A file not
    // there yet is kept as an empty text, which differs from `vu` never set: that would mean no
    // upload request came at all.
    if (!vu) vu = fichiers::lire_tout(arbre).value_or("");
  };
  d->ajouter_panne(guet);

  const auto r = creer(CHANSON, "Aube", "ableton");
  // This flag outlives the test's application, so it is put back before any assertion can leave
  // the test.
  fichiers::bibliotheque_a_refaire = false;
  ASSERT_TRUE(r) << r.error().code << " " << r.error().message << journal_appli();
  ASSERT_FALSE(sur_le_site(CHANSON, "Aube.als").is_null()) << journal_appli();
  std::lock_guard l(verrou);
  ASSERT_TRUE(vu.has_value());
  // Parsing without exceptions: an empty or broken text gives a value that isn't an object. `lien`
  // then stays null and the comparison fails with the text shown.
  const json j = json::parse(*vu, nullptr, false);
  json lien;
  if (j.is_object())
    for (const auto& a : j["activites"])
      for (const auto& p : a["projets"])
        if (p["id"] == CHANSON) lien = p["lien"];
  EXPECT_EQ(lien, place("Aube").string()) << *vu;
  EXPECT_TRUE(suivi(place("Aube"))) << journal_appli();
}

}  // namespace
}  // namespace vrix::ouvrir
