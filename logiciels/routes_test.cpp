// The routes through which the site's page opens a project's folder, a file,
// a project in its program or a video, lists the programs and drives Live:
// through the real router, against the service double, with the platform's
// opener double.
#include "logiciels/routes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/use_future.hpp>

#include "dossiers/bibliotheque.hpp"
#include "logiciels/creer_projet.hpp"
#include "logiciels/lien_live.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "pont/ouverture.hpp"
#include "pont/pont.hpp"
#include "service/commun.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/requete_pont.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::logiciels {
namespace {

using json = nlohmann::json;
using essai::double_service::Service;

const std::string ORG = "0a870000-0000-4000-8000-00000000000a";
const std::string CHANSON = "0a870000-0000-4000-8000-000000000101";
const std::string REPRISE = "0a870000-0000-4000-8000-000000000102";
const std::string AUTRE = "0a870000-0000-4000-8000-000000000103";
const std::string SET = "0a870000-0000-4000-8000-000000000301";

// Pads 200 + n to three digits, so n = 1 ends in 201 and n = 99 in 299. Keep n at 100 or below:
// 101 would give the same id as SET.
std::string id_fichier(int n) { return fmt::format("0a870000-0000-4000-8000-000000000{:03}", 200 + n); }

// Fixture of all the tests below. It runs the application against the service double, replaces the
// platform's opener with a recording double, and gives each test short helpers to put programs,
// site projects, published files and linked local folders in place before calling a route.
class RoutesLogiciels : public essai::MiroirEssai {
 protected:
  // The raw pointer is taken before the move, because the options then own the double. The tests
  // read what was opened or launched through that pointer and must never delete it.
  void completer(Appli::Options& o) override {
    MiroirEssai::completer(o);
    auto ov = std::make_unique<plateforme::essai::OuvreurEssai>();
    ouvreur = ov.get();
    o.ouvreur = std::move(ov);
  }
  // The base goes first, since the root folder and the application used here come from it.
  // XDG_DATA_DIRS then points under the test's root, where installer() writes its desktop entries,
  // so that a test decides which programs are found there. The routes go in last, on the finished
  // application.
  void SetUp() override {
    MiroirEssai::SetUp();
    definir("XDG_DATA_DIRS", (racine / "systeme").string());
    seule_activite(ORG, "Nord");
    installer_routes(*app);
  }
  // The checks run before the base is torn down because they still need the application and its
  // journal. The Live link is put back to false here, as CommandeLive turns it on and does not
  // undo it itself.
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    EXPECT_TRUE(ouvrir::OUVERTURES_EN_COURS.copie().empty());
    ableton::lien_live(*app).store(false);
    MiroirEssai::TearDown();
  }

  // A music program installed as a desktop entry of the system's data folders.
  void installer(const std::string& fichier, const std::string& nom) {
    // The name is what the tests vary: "Ableton Live 12" and "REAPER" are both recognised from it.
    // The command is /bin/true, so the entry would do nothing even if it were really executed.
    ecrire(racine / "systeme/applications" / fichier, "[Desktop Entry]\nType=Application\nName=" + nom +
                                                         "\nExec=/bin/true %f\n");
  }
  fs::path entree(const std::string& fichier) const { return racine / "systeme/applications" / fichier; }
  // A site project in the site folder "En cours", and its place in the library.
  fs::path projet(const std::string& id, const std::string& titre) {
    // The path is returned whether or not the folder exists yet: the project is only declared on
    // the site, and some tests check that nothing was created on disk.
    essai::projet_du_site(*d, ORG, id, titre, "En cours");
    return maison / "VRIX" / "Nord" / "En cours" / titre;
  }
  void publier(const std::string& p, int n, const std::string& nom, const std::string& octets = "octets") {
    essai::fichier_du_site(*d, p, id_fichier(n), nom, octets);
  }
  // A folder of this computer linked to the project, holding these sessions
  // (later in the list: more recent).
  fs::path local(const std::string& p, const std::string& nom, const std::vector<std::string>& sessions) {
    // Dates are set explicitly, 100 seconds apart, so that "most recent" does not depend on how
    // fast the files are written. With {"Un.als", "Trois.als", "Deux.als"} they are 1600000100,
    // 1600000200 and 1600000300, which makes Deux.als the latest.
    const fs::path dossier = maison / "Musique" / nom;
    std::int64_t quand = 1'600'000'000;
    for (const auto& s : sessions) {
      ecrire(dossier / s, "set");
      dater(dossier / s, quand += 100);
    }
    bibliotheque::relier(*app, p, dossier);
    return dossier;
  }

  // Sends one request through the bridge's real entry point and waits for the coroutine's answer,
  // so origin and method checks are exercised along with the route itself. Without an origin
  // given, the choice is left to the request helper; only the foreign origin test passes one.
  plateforme::ReponseSchema demander(std::string methode, std::string chemin, std::string corps = {},
                                     std::optional<std::string> origine = std::nullopt) {
    auto reponse = mener(pont::repondre(*app, essai::requete_pont(*app, std::move(methode), chemin, std::move(corps),
                                                                  origine)));
    // Whatever the outcome, no opening is left marked.
    EXPECT_TRUE(ouvrir::OUVERTURES_EN_COURS.copie().empty()) << chemin;
    return reponse;
  }
  // The record always belongs to CHANSON; a test that needs another project has to set the field
  // itself.
  static registre::Fiche fiche(const std::string& fichier) {
    registre::Fiche f;
    f.fichier = fichier;
    f.projet = CHANSON;
    return f;
  }
  // Describes a fault of the REST service answering 500 on one path. It has no effect until handed
  // to the double with ajouter_panne, so a test may still change it, as SetLiveLuDuSite does to
  // cut the connection instead.
  static essai::double_service::Panne panne(std::string chemin) {
    essai::double_service::Panne p;
    p.service = Service::Rest;
    p.chemin = std::move(chemin);
    p.statuts = {500};
    return p;
  }
  // Parsing without exceptions turns an unreadable or empty body into a discarded value. The
  // comparison then fails and shows the answer, where a throw would hide it.
  static json corps(const plateforme::ReponseSchema& r) { return json::parse(r.corps, nullptr, false); }
  static json erreur(std::string_view texte) { return json{{"erreur", texte}}; }
  // Lists the files really downloaded, by the last part of their storage path. An empty or
  // unchanged list is how the tests prove that a refusal came before any transfer.
  std::vector<std::string> servis() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal())
      if (v.service == Service::Stockage && v.methode == "GET") r.push_back(fs::path(v.chemin).filename().string());
    return r;
  }

  // Not owned: the application's options received the double in completer().
  plateforme::essai::OuvreurEssai* ouvreur = nullptr;
};

// ---- finder/<projet>

TEST_F(RoutesLogiciels, FinderCreeLesDossiersPuisLesMontre) {
  // The activity has no folder on this computer yet, so there is nowhere to create the project.
  // The route must answer 409 and name the activity, even though the project and its "Stems"
  // folder exist on the site.
  projet(CHANSON, "Chanson");
  essai::dossier_du_projet(*d, CHANSON, "ff-stems", std::nullopt, "Stems");
  const auto sans_dossier = demander("GET", "finder/" + CHANSON);
  EXPECT_EQ(sans_dossier.statut, 409);
  EXPECT_EQ(corps(sans_dossier), erreur("Choisis d'abord le dossier de l'activité « Nord »."));

  const fs::path sons = maison / "Sons";
  fs::create_directories(sons);
  // Once the activity follows a folder, the same request succeeds. The path given to the opener
  // must lie inside that folder, and "Stems" must already be there, since the folders are made
  // before being shown.
  suivre(ORG, sons);
  const auto r = demander("GET", "finder/" + CHANSON);
  EXPECT_EQ(r.statut, 204) << r.corps << journal_appli();
  const auto ouverts = ouvreur->ouverts();
  ASSERT_EQ(ouverts.size(), 1u);
  const fs::path place(ouverts[0]);
  EXPECT_EQ(place.filename(), "Chanson");
  EXPECT_TRUE(commun::est_dans(place, sons)) << place;
  EXPECT_TRUE(fs::is_directory(place / "Stems"));

  // AUTRE was never declared on the site in this test, so it is unknown to the list.
  const auto absent = demander("GET", "finder/" + AUTRE);
  EXPECT_EQ(absent.statut, 409);
  EXPECT_EQ(corps(absent), erreur("Ce projet n'est pas dans ta liste."));

  // An opener failure is a 500, not a 409. The page receives a fixed sentence while the opener's
  // own reason is found only in the journal.
  ouvreur->echouer("refusé par le bureau");
  const auto echec = demander("GET", "finder/" + CHANSON);
  EXPECT_EQ(echec.statut, 500);
  EXPECT_EQ(corps(echec), erreur("Le Finder n'a pas pu l'ouvrir."));
  EXPECT_EQ(fois("Finder : refusé par le bureau"), 1u);
}

// ---- ouvrir/<fichier>

TEST_F(RoutesLogiciels, OuvrirUnFichierRefuseLesProgrammesAvantDeDescendre) {
  const fs::path place = projet(CHANSON, "Chanson");
  // The mixed case of .APP, .Sh and .AppImage checks that the extension is compared without regard
  // to case.
  const std::vector<std::string> programmes = {"Setup.pkg", "Outil.APP", "lance.Sh", "Jeu.AppImage", "paquet.deb"};
  for (std::size_t i = 0; i < programmes.size(); ++i) publier(CHANSON, static_cast<int>(i) + 1, programmes[i]);
  // Three files that the extension check lets through: an ordinary text, a script without
  // extension, and a file marked deleted on the site just below.
  publier(CHANSON, 10, "Notes.txt", "des notes");
  publier(CHANSON, 11, "outil", "#!/bin/sh\n");
  publier(CHANSON, 12, "Vieux.wav");
  essai::changer_lignes(*d, "files", [](json& f) {
    if (f["id"] == id_fichier(12)) f["deleted_at"] = "2026-01-01T00:00:00Z";
  });

  for (std::size_t i = 0; i < programmes.size(); ++i) {
    const auto r = demander("POST", "ouvrir/" + id_fichier(static_cast<int>(i) + 1));
    EXPECT_EQ(r.statut, 409) << programmes[i];
    EXPECT_EQ(corps(r), erreur(pont::TEXTE_PROGRAMME)) << programmes[i];
  }
  // 12 is published but deleted, 99 was never published. Both get the same answer, so the page
  // need not tell them apart.
  for (const auto& parti : {id_fichier(12), id_fichier(99)}) {
    const auto r = demander("POST", "ouvrir/" + parti);
    EXPECT_EQ(r.statut, 409);
    EXPECT_EQ(corps(r), erreur("Ce fichier n'existe plus sur VRIX."));
  }
  // Seven refusals, and neither a download nor an opening: the name and the existence are checked
  // before anything comes down.
  EXPECT_TRUE(servis().empty());
  EXPECT_TRUE(ouvreur->ouverts().empty());

  // The accepted case goes the whole way: the file is downloaded to its place in the project's
  // folder, and that same local path is what the opener receives.
  const auto notes = demander("POST", "ouvrir/" + id_fichier(10));
  ASSERT_EQ(notes.statut, 200) << notes.corps << journal_appli();
  EXPECT_EQ(corps(notes), (json{{"ouvert", "Notes.txt"}, {"projet", CHANSON}}));
  EXPECT_EQ(lire(place / "Notes.txt"), "des notes");
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{(place / "Notes.txt").string()});
  EXPECT_EQ(fois(fmt::format("ouvrir : « {} » ouvert", (place / "Notes.txt").string())), 1u);

  // The script came down as a plain file; once made executable here, it is
  // refused at the door of the opener, and nothing comes down again.
  ::chmod((place / "outil").c_str(), 0755);
  // The count is taken before the request because Notes.txt, and the script itself, may already be
  // in the list. Only an unchanged count shows that the refusal cost no new transfer.
  const auto avant = servis().size();
  const auto outil = demander("POST", "ouvrir/" + id_fichier(11));
  EXPECT_EQ(outil.statut, 409);
  EXPECT_EQ(corps(outil), erreur(pont::TEXTE_PROGRAMME));
  EXPECT_EQ(servis().size(), avant);
  EXPECT_EQ(ouvreur->ouverts().size(), 1u);

  // Here an opener failure is a 409, unlike the folder route's 500. Its reason again goes to the
  // journal and not to the page.
  ouvreur->echouer("pas d'application");
  const auto echec = demander("POST", "ouvrir/" + id_fichier(10));
  EXPECT_EQ(echec.statut, 409);
  EXPECT_EQ(corps(echec), erreur("Le Mac n'a pas pu l'ouvrir."));
  EXPECT_EQ(fois("ouvrir : pas d'application"), 1u);
}

// ---- ouvrir-projet/<projet>

TEST_F(RoutesLogiciels, OuvrirUnProjetDuSiteDansSonLogiciel) {
  // The entry carries a version number, but the answer and the journal below must say plain
  // "Ableton Live".
  installer("live.desktop", "Ableton Live 12");
  const fs::path place = projet(REPRISE, "Reprise");
  publier(REPRISE, 1, "Reprise.als", "set");
  publier(REPRISE, 2, "voix.wav", "RIFF");
  // A project holding only audio has no session to open. The refusal must come before any
  // download, which the empty list of served files confirms.
  projet(AUTRE, "Sons");
  publier(AUTRE, 3, "voix.wav", "RIFF");

  const auto sans = demander("POST", "ouvrir-projet/" + AUTRE);
  EXPECT_EQ(sans.statut, 409);
  EXPECT_EQ(corps(sans), erreur("Ce projet n'a pas de session d'un logiciel de musique : rien n'est téléchargé, ses "
                                "fichiers s'écoutent sur la page."));
  EXPECT_TRUE(servis().empty());

  // An unreadable body is not an error on this route: it counts as no program asked for, and the
  // session's own program is used.
  const auto r = demander("POST", "ouvrir-projet/" + REPRISE, "pas du json");
  ASSERT_EQ(r.statut, 200) << r.corps << journal_appli();
  EXPECT_EQ(corps(r), (json{{"ouvert", "Reprise.als"}, {"logiciel", "Ableton Live"}, {"projet", REPRISE}}));
  // The files the set does not name come down after the answer.
  EXPECT_TRUE(derouler([&] { return fs::exists(place / "voix.wav") && lire(place / "voix.wav") == "RIFF"; }));
  // The launch is checked as a pair, the desktop entry and the session's local path. The two
  // checks after it show what else a successful opening leaves behind: the project's lock is taken
  // on the site and its folder is linked on this computer.
  const auto lances = ouvreur->lances();
  ASSERT_EQ(lances.size(), 1u);
  EXPECT_EQ(lances[0].first, entree("live.desktop"));
  EXPECT_EQ(lances[0].second, place / "Reprise.als");
  EXPECT_TRUE(d->verrou(REPRISE).has_value());
  EXPECT_EQ(bibliotheque::dossier_lie(*app, REPRISE), place.string());
  EXPECT_EQ(fois(fmt::format("ouvrir : session « {} » ouverte dans Ableton Live", (place / "Reprise.als").string())),
            1u);
}

TEST_F(RoutesLogiciels, OuvrirUnProjetLeLogicielDemandeOuAbsent) {
  // Both programs are installed, so the refusal below cannot come from a missing one: it comes
  // from the session being an Ableton Live file while Logic Pro was asked for.
  installer("live.desktop", "Ableton Live");
  installer("logic.desktop", "Logic Pro");
  projet(CHANSON, "Chanson");
  const fs::path dossier = local(CHANSON, "Chanson", {"Chanson.als"});
  projet(AUTRE, "Mix");
  local(AUTRE, "Mix", {"Mix.rpp"});

  const auto autre = demander("POST", "ouvrir-projet/" + CHANSON, R"({"logiciel":"Logic Pro"})");
  EXPECT_EQ(autre.statut, 409);
  EXPECT_EQ(corps(autre), (json{{"erreur", "Ce projet est un projet Ableton Live : il s'ouvre dans Ableton Live."},
                                {"code", "autre_logiciel"}}));
  EXPECT_TRUE(ouvreur->lances().empty());

  // A .rpp session needs Reaper, which has no desktop entry here. The answer is 424 with a code
  // and what the page may offer instead. The lock must not have been taken, or the project would
  // stay held without being open anywhere.
  const auto absent = demander("POST", "ouvrir-projet/" + AUTRE);
  EXPECT_EQ(absent.statut, 424);
  EXPECT_EQ(corps(absent),
            (json{{"erreur",
                   "Ce projet est un projet Reaper, et Reaper n'est pas installé sur cet ordinateur. VRIX ne le convertit "
                   "pas dans un autre logiciel. Tu peux récupérer ses pistes et ses exports depuis la page du projet."},
                  {"code", "logiciel_absent"},
                  {"logiciel", "Reaper"},
                  {"proposer", {"pistes", "exports"}}}));
  EXPECT_FALSE(d->verrou(AUTRE).has_value());

  // A short identifier, a blank name and an unknown name all let the opening proceed. Only a known
  // program other than the session's own is refused, as Logic Pro was above.
  for (const std::string demande : {R"({"logiciel":"ableton"})", R"({"logiciel":"  "})", R"({"logiciel":"Inconnu"})"}) {
    const auto r = demander("POST", "ouvrir-projet/" + CHANSON, demande);
    EXPECT_EQ(r.statut, 200) << demande << r.corps;
    EXPECT_EQ(corps(r)["ouvert"], "Chanson.als") << demande;
  }
  // Three launches, one for each accepted body; the earlier refusals and the missing Reaper added
  // none.
  ASSERT_EQ(ouvreur->lances().size(), 3u);
  EXPECT_EQ(ouvreur->lances()[0].second, dossier / "Chanson.als");

  // Held on another computer: its holder named, nothing launched.
  d->tenir_verrou(CHANSON, "Studio B", "Logic Pro");
  // Only the beginning and the end of the sentence are compared, which leaves the part in between
  // free to vary. The launch count staying at 3 shows that the lock is checked before the program
  // starts.
  const auto tenu = demander("POST", "ouvrir-projet/" + CHANSON);
  EXPECT_EQ(tenu.statut, 409);
  const std::string texte = corps(tenu).value("erreur", "");
  EXPECT_TRUE(texte.starts_with("Ouvert par Studio B dans Logic Pro")) << texte;
  EXPECT_TRUE(texte.ends_with(". Il pourra être ouvert ici dès qu'il sera fermé.")) << texte;
  EXPECT_EQ(ouvreur->lances().size(), 3u);
}

TEST_F(RoutesLogiciels, OuvrirUnProjetChoisitLaSession) {
  installer("live.desktop", "Ableton Live");
  projet(CHANSON, "Album");
  // Deux.als is last in the list and therefore the most recent. The project's title, "Album",
  // matches none of the three names, so the first request has no ground for choosing and answers
  // 409 with the count.
  const fs::path dossier = local(CHANSON, "Album", {"Un.als", "Trois.als", "Deux.als"});

  const auto trois = demander("POST", "ouvrir-projet/" + CHANSON);
  EXPECT_EQ(trois.statut, 409);
  EXPECT_EQ(corps(trois), erreur("Ce projet a 3 sessions : mets l'étoile sur celle à ouvrir, dans la carte Session."));

  // Named after the title.
  essai::changer_lignes(*d, "projects", [](json& p) { p["title"] = "trois"; });
  // The title is now "trois" and the file is Trois.als, so the match ignores case. It wins
  // although Deux.als is more recent.
  auto r = demander("POST", "ouvrir-projet/" + CHANSON);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(corps(r)["ouvert"], "Trois.als");

  // A star whose file is not here: the most recent, and a line saying so.
  d->base().ajouter("sessions_en_etoile",
                    json::array({{{"id", "e1"}, {"cle", CHANSON}, {"sorte", "projet"}, {"file_id", "f-absent"}}}));
  // The title still matches Trois.als, yet Deux.als opens: once a star exists, the title is no
  // longer consulted, and a star that cannot be found falls back on the date.
  r = demander("POST", "ouvrir-projet/" + CHANSON);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(corps(r)["ouvert"], "Deux.als");
  EXPECT_EQ(fois(fmt::format("ouvrir : la session en étoile f-absent n'est pas dans « {} », la plus récente est prise",
                             dossier.string())),
            1u);

  // A star the registry knows here.
  registre::noter_fiche(*app, dossier / "Un.als", fiche("f-absent"));
  // The registry now ties Un.als to the starred file id. Un.als is the oldest and does not match
  // the title, so only the star can explain its choice.
  registre::appliquer(*app);
  r = demander("POST", "ouvrir-projet/" + CHANSON);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(corps(r)["ouvert"], "Un.als");

  // A forced session wins over the folder.
  const fs::path forcee = racine / "ailleurs" / "Forcée.als";
  // The forced session lies outside the linked folder and has an accented name. It must be taken
  // in spite of the star that still points to Un.als.
  ecrire(forcee, "set");
  ecrire(donnees() / "sessions-imposees.json", json{{CHANSON, forcee.string()}}.dump());
  r = demander("POST", "ouvrir-projet/" + CHANSON);
  ASSERT_EQ(r.statut, 200) << r.corps;
  EXPECT_EQ(corps(r)["ouvert"], "Forcée.als");
  // A forced file whose extension belongs to no known program is refused outright. There is no
  // falling back on the star, the title or the date, although all three would give a session here.
  ecrire(donnees() / "sessions-imposees.json", json{{CHANSON, (racine / "ailleurs" / "notes.txt").string()}}.dump());
  ecrire(racine / "ailleurs" / "notes.txt", "x");
  r = demander("POST", "ouvrir-projet/" + CHANSON);
  EXPECT_EQ(r.statut, 409);
  EXPECT_EQ(corps(r), erreur("Session imposée sans logiciel connu."));
}

// ---- navigateur

TEST_F(RoutesLogiciels, NavigateurNOuvreQueLesVideosYouTube) {
  // Each kind of refusal has its own text: a body that is not JSON, an address that is not a web
  // one, and a web address that is not a YouTube video. The second body needs the x delimiter
  // because the characters )" inside it would end a plain raw string.
  const std::vector<std::pair<std::string, std::string_view>> refus = {
      {"pas du json", pont::TEXTE_NAVIGATEUR_ILLISIBLE},
      {R"x({"url":"javascript:alert(1)"})x", pont::TEXTE_NAVIGATEUR_URL},
      {R"({"url":"https://exemple.test/watch?v=dQw4w9WgXcQ"})", pont::TEXTE_NAVIGATEUR_VIDEO},
  };
  for (const auto& [c, texte] : refus) {
    const auto r = demander("POST", "navigateur", c);
    EXPECT_EQ(r.statut, 400) << c;
    EXPECT_EQ(corps(r), erreur(texte)) << c;
  }
  // A local file is refused as well, so the route cannot be used to open something of this
  // computer through the browser.
  EXPECT_EQ(demander("POST", "navigateur", R"({"url":"file:///etc/passwd"})").statut, 400);
  EXPECT_TRUE(ouvreur->ouverts().empty());

  // The address must reach the opener unchanged, and exactly once.
  const std::string video = "https://youtu.be/dQw4w9WgXcQ";
  const auto r = demander("POST", "navigateur", json{{"url", video}}.dump());
  EXPECT_EQ(r.statut, 204) << r.corps;
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{video});
  EXPECT_EQ(fois("navigation : https://youtu.be/dQw4w9WgXcQ part dans le navigateur (le lecteur du site la joue "
                 "déjà)"),
            1u);
  // Unlike the folder and file routes, this one puts the opener's own reason in the answer to the
  // page.
  ouvreur->echouer("aucun navigateur");
  const auto echec = demander("POST", "navigateur", json{{"url", video}}.dump());
  EXPECT_EQ(echec.statut, 500);
  EXPECT_EQ(corps(echec), erreur("Le navigateur n'a pas pu s'ouvrir : aucun navigateur"));
}

// ---- logiciels

TEST_F(RoutesLogiciels, LogicielsLePrefereDAbord) {
  // With nothing installed the list is empty and the preferred program is null, not an absent key
  // or an empty text.
  auto r = demander("GET", "logiciels");
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(corps(r), (json{{"installes", json::array()}, {"prefere", nullptr}}));

  // The template is placed in Ableton's User Library so that its file name appears under
  // "modeles"; Reaper, without any, must still give an empty array.
  installer("live.desktop", "Ableton Live");
  installer("reaper.desktop", "REAPER");
  ecrire(maison / "Music/Ableton/User Library/Templates/Base.als", "set");
  // The site's choice, not installed here: the local projects decide.
  d->base().remplacer("mes_logiciels", json::array({{{"id", "m1"}, {"user_id", essai::ANA.id},
                                                      {"logiciels", {"logic"}}}}));
  // The linked folder holds a .rpp session, which makes Reaper the program of the local projects.
  // That is why it comes first below, since the site's choice, "logic", is not installed.
  const fs::path mix = maison / "Musique" / "Mix";
  ecrire(mix / "Mix.rpp", "rpp");
  registre::relier(*app, mix, CHANSON);
  registre::appliquer(*app);
  r = demander("GET", "logiciels");
  EXPECT_EQ(corps(r), (json{{"installes",
                             {{{"id", "reaper"}, {"nom", "Reaper"}, {"modeles", json::array()}},
                              {{"id", "ableton"}, {"nom", "Ableton Live"}, {"modeles", {"Base.als"}}}}},
                            {"prefere", "reaper"}}));

  // The site's choice, installed: first.
  d->base().remplacer("mes_logiciels", json::array({{{"id", "m1"}, {"user_id", essai::ANA.id},
                                                      {"logiciels", {"ableton"}}}}));
  // The local Reaper project is still there, so this shows the order of precedence: the site's
  // choice, when installed, wins over what the local projects suggest, and the list follows.
  r = demander("GET", "logiciels");
  EXPECT_EQ(corps(r)["prefere"], "ableton");
  EXPECT_EQ(corps(r)["installes"][0]["id"], "ableton");
  EXPECT_EQ(corps(r)["installes"][1]["id"], "reaper");
}

// ---- live/set/<projet>

TEST_F(RoutesLogiciels, SetLiveLuDuSite) {
  // Reads the set the application keeps in memory, as a copy, so that each check sees its state at
  // that moment.
  const auto set = [&] { return ableton::set_en_cours(*app).copie().lignes; };
  // No such set exists on the site yet. This is not an error: the answer is 200 with zero rows,
  // and the journal says so.
  auto r = demander("GET", "live/set/" + SET);
  EXPECT_EQ(r.statut, 200);
  EXPECT_EQ(corps(r), (json{{"morceaux", 0}}));
  EXPECT_TRUE(set().empty());
  EXPECT_EQ(fois(fmt::format("ableton : set {} lu, 0 morceaux dont 0 avec une version live", SET)), 1u);

  // Six rows, three of which must survive. Dropped are the row without an id, r3 whose morceauId
  // is a number, and the bare text. r2 stays with an empty title because its title is a number,
  // and r4 stays without a file because its version is a text and not an object.
  d->base().ajouter("scene_sets",
                    json::array({{{"id", SET},
                                  {"lignes",
                                   {{{"id", "r1"}, {"morceauId", "m1"}, {"titre", "Intro"}, {"version", {{"id", "F1"}}}},
                                    {{"id", "r2"}, {"morceauId", "m2"}, {"titre", 3}, {"version", {{"id", "F2"}}}},
                                    {{"morceauId", "m9"}, {"titre", "sans id"}},
                                    {{"id", "r3"}, {"morceauId", 4}},
                                    "pas une ligne",
                                    {{"id", "r4"}, {"morceauId", "m3"}, {"version", "F3"}}}}}}));
  // Among the versions of F1 the expected one is e7. 9.5 is not whole, -2 is negative and the last
  // has no number, so none of them counts; 7 beats 3, and of the two rows numbered 7 the first is
  // kept.
  d->base().ajouter("file_versions", json::array({
                                         {{"id", "v1"}, {"file_id", "F1"}, {"version_no", 3}, {"empreinte", "e3"}},
                                         {{"id", "v2"}, {"file_id", "F1"}, {"version_no", 7}, {"empreinte", "e7"}},
                                         {{"id", "v3"}, {"file_id", "F1"}, {"version_no", 7}, {"empreinte", "e7bis"}},
                                         {{"id", "v4"}, {"file_id", "F1"}, {"version_no", 9.5}, {"empreinte", "e95"}},
                                         {{"id", "v5"}, {"file_id", "F1"}, {"version_no", -2}, {"empreinte", "em"}},
                                         {{"id", "v6"}, {"file_id", "F1"}, {"empreinte", "sans"}},
                                     }));
  // F2 has a project but no version row, so r2 is expected with P2 and no fingerprint: the two are
  // looked up separately.
  d->base().ajouter("files", json::array({{{"id", "F1"}, {"project_id", "P1"}, {"name", "a.als"}},
                                          {{"id", "F2"}, {"project_id", "P2"}, {"name", "b.als"}}}));
  // Only a star of the kind "live" applies to a set. The one on m3 is of the kind "projet", so r4
  // must come out without a starred file.
  d->base().ajouter("sessions_en_etoile",
                    json::array({{{"id", "s1"}, {"cle", "m1"}, {"sorte", "live"}, {"file_id", "S1"}},
                                 {{"id", "s2"}, {"cle", "m3"}, {"sorte", "projet"}, {"file_id", "S9"}}}));
  r = demander("GET", "live/set/" + SET);
  EXPECT_EQ(corps(r), (json{{"morceaux", 3}}));
  const std::vector<ableton::LigneDuSet> attendu = {
      {"r1", "m1", "Intro", "e7", "P1", "S1"},
      {"r2", "m2", "", std::nullopt, "P2", std::nullopt},
      {"r4", "m3", "", std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(set(), attendu);
  // Only r1 has a fingerprint, hence one live version out of three rows.
  EXPECT_EQ(fois(fmt::format("ableton : set {} lu, 3 morceaux dont 1 avec une version live", SET)), 1u);

  // The site out of reach, or an answer without rows: the set stays as it was.
  auto coupe = panne("/rest/v1/rpc/scene_le_set");
  // Without a status to answer and with the request cut at once, the double behaves like a site
  // that cannot be reached, which the route reports as 502.
  coupe.statuts.clear();
  coupe.couper_requete_apres = 0;
  d->ajouter_panne(coupe);
  r = demander("GET", "live/set/" + SET);
  EXPECT_EQ(r.statut, 502);
  EXPECT_TRUE(corps(r).value("erreur", "").starts_with("Le site n'a pas répondu")) << r.corps;
  EXPECT_EQ(set(), attendu);
  d->vider_pannes();
  // Braces around key and value pairs build a JSON object, so "lignes" is not an array in this
  // answer nor in the next. Both count zero rows, even though the second object has the very keys
  // of a valid row.
  d->reponse_procedure("scene_le_set", 200, json{{"lignes", {{"id", "x"}}}}, std::vector<std::string>{"p_set"});
  EXPECT_EQ(corps(demander("GET", "live/set/" + SET)), (json{{"morceaux", 0}}));
  d->reponse_procedure("scene_le_set", 200, json{{"lignes", {{"id", "r1"}, {"morceauId", "m1"}}}},
                       std::vector<std::string>{"p_set"});
  EXPECT_EQ(corps(demander("GET", "live/set/" + SET)), (json{{"morceaux", 0}}));
  // An answer that arrives without usable rows ends with an empty set, whereas the cut connection
  // above left the three rows standing.
  EXPECT_TRUE(set().empty());
  d->reponse_procedure("scene_le_set", 503, json{{"message", "panne"}}, std::vector<std::string>{"p_set"});
  d->oublier_procedure("scene_le_set");
}

// A version read that fails leaves the set as it was; a failed star read only
// loses the stars.
TEST_F(RoutesLogiciels, SetLiveLecturesEnEchec) {
  const auto set = [&] { return ableton::set_en_cours(*app).copie().lignes; };
  d->base().ajouter("scene_sets",
                    json::array({{{"id", SET},
                                  {"lignes", {{{"id", "r1"}, {"morceauId", "m1"}, {"version", {{"id", "F1"}}}},
                                              {{"id", "r2"}, {"morceauId", "m2"}}}}}}));
  d->base().ajouter("sessions_en_etoile",
                    json::array({{{"id", "s1"}, {"cle", "m2"}, {"sorte", "live"}, {"file_id", "S2"}}}));
  // The set was empty before, and must still be: rows read without their versions are not stored
  // halfway.
  d->ajouter_panne(panne("/rest/v1/file_versions"));
  auto r = demander("GET", "live/set/" + SET);
  EXPECT_EQ(r.statut, 502) << r.corps;
  EXPECT_TRUE(set().empty());

  d->ajouter_panne(panne("/rest/v1/sessions_en_etoile"));
  r = demander("GET", "live/set/" + SET);
  EXPECT_EQ(r.statut, 200) << r.corps;
  // m2 does have a live star in the database, so its missing last value is the effect of the
  // failed read. r1 has no fingerprint simply because no version of F1 was added.
  EXPECT_EQ(set(), (std::vector<ableton::LigneDuSet>{{"r1", "m1", "", std::nullopt, std::nullopt, std::nullopt},
                                                     {"r2", "m2", "", std::nullopt, std::nullopt, std::nullopt}}));
}

// ---- live/commande

TEST_F(RoutesLogiciels, CommandeLive) {
  const std::string live_ferme =
      "Live n'est pas écouté (Live fermé, ou AbletonOSC pas choisi dans les préférences de Live).";
  // The Live link is down for all five, yet only the last, well-formed order gets the text about
  // Live. The body and the action are thus checked before the link, and a wrong request is
  // reported as such even with Live closed.
  const std::vector<std::pair<std::string, std::string>> cas = {
      {R"({"action":"stop"})", "ordre inconnu : stop"},
      {"", "Corps illisible : { action, morceau?, position_s? } attendu."},
      {R"({"morceau":null})", "Corps illisible : { action, morceau?, position_s? } attendu."},
      {R"({"action":"pause","position_s":"3"})", "Corps illisible : { action, morceau?, position_s? } attendu."},
      {R"({"action":"pause"})", live_ferme},
  };
  for (const auto& [c, texte] : cas) {
    const auto r = demander("POST", "live/commande", c);
    EXPECT_EQ(r.statut, 409) << c;
    EXPECT_EQ(corps(r), erreur(texte)) << c;
  }
  EXPECT_TRUE(ableton::file_commandes(*app).copie().commandes.empty());
  // Raising the flag stands in for a Live that answers. 202 then means that the order was queued,
  // not carried out: it is still in the queue when read below.
  ableton::lien_live(*app).store(true);
  const auto r = demander("POST", "live/commande", R"({"action":"lancer","morceau":{"id":"m1","titre":"Intro"}})");
  EXPECT_EQ(r.statut, 202);
  EXPECT_EQ(corps(r), (json{{"ok", true}}));
  const auto file = ableton::file_commandes(*app).copie().commandes;
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].action, "lancer");
}

// ---- creer-projet/<projet>, creer-projet-ableton/<projet>

TEST_F(RoutesLogiciels, CreerUnProjetParLesDeuxRoutes) {
  projet(CHANSON, "Chanson");
  // Nothing installed, nothing chosen: the route answers what the creation
  // answers for empty texts, with its code and status.
  const auto attendu = mener(ouvrir::creer_projet(*app, CHANSON, "", "", ""));
  ASSERT_FALSE(attendu);
  const auto vide = demander("POST", "creer-projet/" + CHANSON, "pas du json");
  EXPECT_EQ(vide.statut, pont::statut_de_creation(attendu.error().statut));
  EXPECT_EQ(corps(vide), pont::corps_refus_code(attendu.error().message, attendu.error().code));

  // The two routes differ on an unreadable body: the general one treats it as empty texts, this
  // one refuses it with 400.
  const auto illisible = demander("POST", "creer-projet-ableton/" + CHANSON, "pas du json");
  EXPECT_EQ(illisible.statut, 400);
  EXPECT_EQ(corps(illisible), erreur("Corps illisible."));
  // No program is named in the body and the answer is that the program is missing, not unknown:
  // this route stands for Ableton Live by itself.
  const auto absent = demander("POST", "creer-projet-ableton/" + CHANSON, R"({"titre":"Chanson"})");
  EXPECT_EQ(absent.statut, 424);
  EXPECT_EQ(corps(absent).value("code", ""), "logiciel_absent");

  installer("live.desktop", "Ableton Live 12");
  ecrire(maison / "Music/Ableton/User Library/Templates/Base.als", "set");
  // With Ableton Live now installed, an unrecognised name is still refused; the creation does not
  // replace it with the program available.
  const auto inconnu = demander("POST", "creer-projet/" + CHANSON, R"({"titre":"Chanson","logiciel":"Inconnu"})");
  EXPECT_EQ(inconnu.statut, 400);
  EXPECT_EQ(corps(inconnu).value("code", ""), "logiciel_inconnu");

  // The body carries a "projet" of its own, "x", which must be ignored: the project is the one in
  // the path.
  const auto cree = demander("POST", "creer-projet-ableton/" + CHANSON, R"({"titre":"Chanson","projet":"x"})");
  ASSERT_EQ(cree.statut, 200) << cree.corps << journal_appli();
  EXPECT_EQ(corps(cree)["ouvert"], true);
  EXPECT_EQ(corps(cree)["projet"], CHANSON);
  EXPECT_EQ(corps(cree)["logiciel"], "Ableton Live");
  ASSERT_EQ(ouvreur->lances().size(), 1u);
  EXPECT_EQ(ouvreur->lances()[0].second.filename(), "Chanson.als");
  // The follow thread is up before the test ends.
  EXPECT_TRUE(essai::attendre([&] { return fois("ouvrir : suivi de") == 1; }));
}

// ---- The frame's checks on every route built here

TEST_F(RoutesLogiciels, OrigineEtrangereEtAutreMethode) {
  projet(CHANSON, "Chanson");
  // Every route installed must appear here, each with the method it accepts; a new route is only
  // covered once added to this list.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "finder/" + CHANSON},   {"POST", "ouvrir/" + id_fichier(1)}, {"POST", "ouvrir-projet/" + CHANSON},
      {"POST", "navigateur"},         {"GET", "logiciels"},                {"GET", "live/set/" + SET},
      {"POST", "live/commande"},     {"POST", "creer-projet/" + CHANSON},  {"POST", "creer-projet-ableton/" + CHANSON},
  };
  for (const auto& [methode, chemin] : routes) {
    // The first request uses the right method so that only the origin can explain the 403. The
    // second has an ordinary origin and the other method, so only the method can explain the 405.
    EXPECT_EQ(demander(methode, chemin, "{}", "https://autre.test").statut, 403) << chemin;
    EXPECT_EQ(demander(methode == "GET" ? "POST" : "GET", chemin).statut, 405) << chemin;
  }
  // The project exists on the site, so a finder or opening request that had got through could have
  // created its folder. Its absence shows that the checks come before the routes' own work.
  EXPECT_TRUE(ouvreur->ouverts().empty());
  EXPECT_FALSE(fs::exists(maison / "VRIX"));
}

}  // namespace
}  // namespace vrix::logiciels
