/*
 * Sends requests through the bridge's router and checks the reply along with what it leaves
 * behind: watches, emitted events, activities.json, the log and the calls made to launch at login.
 * The fixture sets up two activities, one with a followed folder and one without, and the tests
 * play them against each other. Requests run on the application's executor while the test thread
 * waits, or answers the folder picker in between. Cutting the network part-way through a test
 * shows which routes fall back and which fail.
 */
#include "app/reglages_pont.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "import/veille.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/lancement_session_essai.hpp"
#include "pont/pont.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::pont {
namespace {

using nlohmann::json;
using plateforme::ReponseSchema;

// STUDIO has a followed folder from the start and SOLO has none; the expected replies rest on that
// difference.
const std::string STUDIO = "0a000000-0000-4000-8000-000000000001";
const std::string SOLO = "0a000000-0000-4000-8000-000000000002";
const std::string PROJET = "00000000-0000-4000-8000-0000000000a1";

// The routes through the bridge's router, against the service double signed
// in as Ana, the platform double answering the picker and launch at login.
class ReglagesPont : public essai::SessionDouble {
 protected:
  void completer(Appli::Options& o) override {
    auto ls = std::make_unique<plateforme::essai::LancementSessionEssai>();
    // Taken before the move, which leaves ls null. The options own the double from then on; this
    // pointer just lets the tests steer it.
    lancement = ls.get();
    o.lancement_session = std::move(ls);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    // The empty state that poser_veille fills and veille::lister reads.
    app->gerer(veille::Veilles{});
    installer_routes(*app);
    // The studio is inserted first, yet the replies list alpha first: index 1 is STUDIO in the
    // tests below.
    d->base().remplacer("organizations", json::array({{{"id", STUDIO}, {"name", "Studio Nord"}, {"kind", "studio"}},
                                                      {{"id", SOLO}, {"name", "alpha"}, {"kind", "solo"}}}));
    d->base().remplacer("organization_members",
                        json::array({{{"id", "m1"}, {"org_id", STUDIO}, {"user_id", essai::ANA.id}, {"role", "owner"},
                                      {"status", "active"}},
                                     {{"id", "m2"}, {"org_id", SOLO}, {"user_id", essai::ANA.id}, {"role", "member"},
                                      {"status", "active"}}}));
    son = racine / "Son";
    fs::create_directories(son);
    // The file maps an organisation to its folder. SOLO is left out, so its folder reads as null
    // and its projects as not followed.
    ecrire(donnees() / "activites.json", json{{STUDIO, son.string()}}.dump());
  }
  void TearDown() override {
    // The project state reads the registry: its writer ends with the application.
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    // Last, because the reset above still needs the base fixture's clock.
    SessionDouble::TearDown();
  }
  // Returns without waiting for the reply, which lets a test act while the request is suspended.
  // With no origin given, the request carries the site's own.
  std::future<ReponseSchema> lancer(std::string methode, std::string chemin, std::string corps = {},
                                    std::optional<std::string> origine = std::nullopt) {
    plateforme::RequeteSchema r;
    r.methode = std::move(methode);
    r.adresse = "vrix-bureau://localhost/" + chemin;
    r.entetes.emplace_back("Origin", origine.value_or(app->reglages().site));
    r.corps = std::move(corps);
    return asio::co_spawn(app->executeur(), repondre(*app, std::move(r)), asio::use_future);
  }
  // Blocks until the reply. A request that opens the picker would never return from here, since
  // nobody would answer it; those go through choisir.
  ReponseSchema demander(std::string methode, std::string chemin, std::string corps = {}) {
    return lancer(std::move(methode), std::move(chemin), std::move(corps)).get();
  }
  // The picker's title, then the user's answer.
  ReponseSchema choisir(std::string corps, std::optional<fs::path> dossier, std::string* titre = nullptr) {
    auto reponse = lancer("POST", "choisir-dossier", std::move(corps));
    // The request runs on another thread, so the picker may not be open yet when lancer returns.
    EXPECT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
    // Read before the answer is given, while the dialogue is known to be open.
    if (titre != nullptr) *titre = bureau->dialogue_ouvert()->choix->titre;
    if (dossier) {
      bureau->repondre_choix(std::vector<plateforme::Choisi>{{.chemin = *dossier}});
    } else {
      // An empty answer stands for a picker closed without a choice.
      bureau->repondre_choix(std::nullopt);
    }
    return reponse.get();
  }
  static std::string erreur(std::string_view texte) { return json{{"erreur", texte}}.dump(); }
  // Puts the watch straight into the state, past veille::ajouter and its checks, and emits no
  // event of its own. It creates the folder itself.
  void poser_veille(std::string id, fs::path dossier, std::string titre) {
    fs::create_directories(dossier);
    app->etat<veille::Veilles>().avec([&](veille::Veilles& v) {
      v.veilles.push_back({std::move(id), dossier.string(), PROJET, std::move(titre), false});
    });
  }
  std::vector<veille::Veille> veilles() { return veille::lister(*app); }
  std::size_t emis(std::string_view nom) {
    std::size_t n = 0;
    // The comparison counts as 0 or 1, so the sum is the number of events with that name.
    for (const auto& [e, charge] : bureau->evenements_emis()) n += e == nom;
    return n;
  }

  plateforme::essai::LancementSessionEssai* lancement = nullptr;
  fs::path son;
};

TEST_F(ReglagesPont, LireLesReglagesMembresDansLOrdreDesOctets) {
  poser_veille("w1", racine / "Veillé", "Album");
  const auto r = demander("GET", "reglages");
  EXPECT_EQ(r.statut, 200);
  // Compared as text: parsed objects would be equal whatever the order of their members. SOLO's
  // folder is null, STUDIO's is the one from activities.json.
  EXPECT_EQ(r.corps,
            R"({"activites":[{"dossier":null,"genre":"solo","genre_lisible":"artiste","nom":"alpha","org":")" + SOLO +
                R"(","role":"member"},{"dossier":")" + son.string() +
                R"(","genre":"studio","genre_lisible":"studio","nom":"Studio Nord","org":")" + STUDIO +
                R"(","role":"owner"}],"demarrage_session":false,"envois_suspendus":false,)"
                R"("notifications":"hors_paquet","veilles":[{"dossier":")" + (racine / "Veillé").string() +
                R"(","id":"w1","pour_import":false,"projet":")" + PROJET +
                R"(","projet_titre":"Album"}],"version":"1.6.12"})");

  // The site unreachable: still 200, from the followed folders alone.
  reseau::perdu(*app);
  // Launch at login cannot be read either, which must give false below and not an error.
  lancement->echouer("pas de bus");
  const auto hors_ligne = demander("GET", "reglages");
  EXPECT_EQ(hors_ligne.statut, 200);
  const auto lu = json::parse(hors_ligne.corps);
  // Without the site the entries hold two members, with no name, role or kind, and SOLO disappears
  // because this computer knows no folder for it.
  EXPECT_EQ(lu["activites"], json::array({{{"dossier", son.string()}, {"org", STUDIO}}}));
  EXPECT_EQ(lu["demarrage_session"], false);
}

TEST_F(ReglagesPont, EcrireLesReglagesRefusEtChangements) {
  // An empty texte means that the status alone is checked.
  struct Cas {
    json corps;
    int statut;
    std::string texte;
  };
  // The identifier's length limit from both sides: 65 characters are refused, 64 accepted although
  // no such watch exists. The fourth body has two faulty fields and gets one message, about
  // demarrage_session.
  const std::vector<Cas> cas = {
      {{{"retirer_veille", ""}}, 400, "retirer_veille : l'identifiant d'une veille."},
      {{{"retirer_veille", std::string(65, 'v')}}, 400, "retirer_veille : l'identifiant d'une veille."},
      {{{"retirer_veille", std::string(64, 'v')}}, 200, ""},
      {{{"oublier_activite", "pas-un-uuid"}, {"demarrage_session", 1}}, 400, "demarrage_session : vrai ou faux."},
      {{{"zoom", 2}}, 400, "Champ non modifiable : zoom."},
      {json::object(), 400, "Rien à écrire."},
  };
  for (const auto& c : cas) {
    const auto r = demander("POST", "reglages", c.corps.dump());
    EXPECT_EQ(r.statut, c.statut) << c.corps;
    if (!c.texte.empty()) {
      EXPECT_EQ(r.corps, erreur(c.texte)) << c.corps;
    }
  }
  EXPECT_EQ(demander("POST", "reglages", "non").corps, erreur("Corps illisible : un objet JSON est attendu."));
  // None of the bodies above reached launch at login, including the one that held
  // demarrage_session with a wrong type.
  EXPECT_TRUE(lancement->changements().empty());

  // Launch at login refused: 409, and the watch after it stays.
  poser_veille("w1", racine / "Veillé", "Album");
  lancement->echouer("AccessDenied");
  // The watch is written first here, but json sorts its keys, so demarrage_session leads in the
  // body. Its change is also applied first, and its failure stops the list before w1 is removed.
  const auto refuse = demander("POST", "reglages", json{{"retirer_veille", "w1"}, {"demarrage_session", true}}.dump());
  EXPECT_EQ(refuse.statut, 409);
  EXPECT_EQ(refuse.corps, erreur("Le Mac n'a pas accepté le changement."));
  EXPECT_EQ(veilles().size(), 1u);
  EXPECT_NE(journal_appli().find("lancement à l'ouverture de session refusé : AccessDenied"), std::string::npos);

  // All three: the whole object as it now stands.
  lancement->echouer(std::nullopt);
  // Counted beforehand because the accepted removal of an unknown watch above has already sent
  // this event.
  const std::size_t avant = emis("veilles-changees");
  const auto fait = demander(
      "POST", "reglages",
      json{{"retirer_veille", "w1"}, {"oublier_activite", STUDIO}, {"demarrage_session", true}}.dump());
  EXPECT_EQ(fait.statut, 200);
  const auto lu = json::parse(fait.corps);
  EXPECT_EQ(lu["demarrage_session"], true);
  EXPECT_EQ(lu["veilles"], json::array());
  // The activity stays in the list, since the membership on the site is untouched; just its folder
  // becomes null.
  EXPECT_EQ(lu["activites"][1]["org"], STUDIO);
  EXPECT_EQ(lu["activites"][1]["dossier"], nullptr);
  EXPECT_EQ(lu.size(), 6u);
  EXPECT_TRUE(veilles().empty());
  EXPECT_GT(emis("veilles-changees"), avant);
  EXPECT_EQ(lire(donnees() / "activites.json"), "{}");
  // Forgetting an activity drops the link and leaves the folder on the disk.
  EXPECT_TRUE(fs::is_directory(son));
  const std::string journal = journal_appli();
  EXPECT_NE(journal.find("lancement à l'ouverture de session (pont) : oui"), std::string::npos);
  EXPECT_NE(journal.find("activité " + STUDIO + " : dossier « " + son.string() + " » plus suivi, rien n'est supprimé"),
            std::string::npos);
  // The double records refused attempts too: the first "activer" is the AccessDenied one, the
  // second the one that succeeded.
  EXPECT_EQ(lancement->changements(), (std::vector<std::string>{"activer", "activer"}));
}

TEST_F(ReglagesPont, ChoisirUnDossierAVeillerOuPourUneActivite) {
  const std::vector<std::pair<json, std::string>> refus = {
      {{{"pour", "rien"}}, "pour : « activite » ou « veille »."},
      {{{"pour", "veille"}, {"projet", "p"}}, "projet : l'identifiant du projet."},
      {{{"pour", "activite"}, {"org", 3}}, "org : l'identifiant de l'activité."},
  };
  // demander is enough here: these bodies are refused before the picker opens, so nothing has to
  // be answered.
  for (const auto& [corps, texte] : refus) {
    const auto r = demander("POST", "choisir-dossier", corps.dump());
    EXPECT_EQ(r.statut, 400);
    EXPECT_EQ(r.corps, erreur(texte));
  }
  EXPECT_FALSE(bureau->dialogue_ouvert());

  // Closed without a choice: nothing recorded.
  std::string titre;
  const auto ferme = choisir(json{{"pour", "veille"}, {"projet", PROJET}}.dump(), std::nullopt, &titre);
  EXPECT_EQ(titre, "Quel dossier veiller pour ce projet ?");
  EXPECT_EQ(ferme.statut, 200);
  EXPECT_EQ(ferme.corps, R"({"annule":true})");
  EXPECT_TRUE(veilles().empty());
  // Zero can be expected outright, as nothing in this test has changed the watches yet.
  EXPECT_EQ(emis("veilles-changees"), 0u);

  // No title: an empty one; the event with the list.
  const fs::path a = racine / "A";
  fs::create_directories(a);
  const auto pris = choisir(json{{"pour", "veille"}, {"projet", PROJET}}.dump(), a);
  EXPECT_EQ(pris.statut, 200);
  EXPECT_EQ(pris.corps, json({{"annule", false}, {"chemin", a.string()}}).dump());
  ASSERT_EQ(veilles().size(), 1u);
  EXPECT_EQ(veilles()[0].projet_titre, "");
  EXPECT_FALSE(veilles()[0].pour_import);
  EXPECT_EQ(emis("veilles-changees"), 1u);

  // 300 characters cut to 200.
  std::string long_titre;
  // "é" takes two bytes in UTF-8, so this title is 300 characters but 600 bytes.
  for (int i = 0; i < 300; ++i) long_titre += "é";
  const fs::path b = racine / "B";
  fs::create_directories(b);
  EXPECT_EQ(choisir(json{{"pour", "veille"}, {"projet", PROJET}, {"titre", long_titre}}.dump(), b).statut, 200);
  ASSERT_EQ(veilles().size(), 2u);
  // substr counts bytes: 400 of them are the 200 characters kept. A limit of 200 bytes would have
  // left 100 characters.
  EXPECT_EQ(veilles()[1].projet_titre, long_titre.substr(0, 400));

  // The owner's refusals.
  poser_veille("w3", racine / "D", "Album");
  fs::create_directories(racine / "D" / "sous");
  // The chosen folder lies inside D, already watched as w3, so the refusal quotes that watch's
  // title and not the "X" sent here.
  const auto deja = choisir(json{{"pour", "veille"}, {"projet", PROJET}, {"titre", "X"}}.dump(), racine / "D" / "sous");
  EXPECT_EQ(deja.statut, 409);
  EXPECT_EQ(deja.corps, erreur("Ce dossier en contient un déjà veillé, ou y est contenu (« Album »)."));
  // A and B from the picker plus D placed by hand: the refused folder added nothing.
  EXPECT_EQ(veilles().size(), 3u);
  // The home folder itself is refused for an activity, and the file checked below still holds
  // STUDIO alone.
  const auto maison_refusee = choisir(json{{"pour", "activite"}, {"org", SOLO}}.dump(), maison, &titre);
  EXPECT_EQ(titre, "Quel dossier contient les sons de cette activité ?");
  EXPECT_EQ(maison_refusee.statut, 409);
  EXPECT_EQ(maison_refusee.corps,
            erreur("Choisis le dossier des sons, pas le disque entier ni ton dossier personnel."));
  EXPECT_EQ(json::parse(lire(donnees() / "activites.json")), json({{STUDIO, son.string()}}));

  // An activity's folder recorded.
  const fs::path c = racine / "C";
  fs::create_directories(c);
  const auto suivi = choisir(json{{"pour", "activite"}, {"org", SOLO}}.dump(), c);
  EXPECT_EQ(suivi.statut, 200);
  // The new folder joins the file without displacing STUDIO's entry.
  EXPECT_EQ(json::parse(lire(donnees() / "activites.json")), json({{STUDIO, son.string()}, {SOLO, c.string()}}));
  // Exactly one: the refused home folder sent no event.
  EXPECT_EQ(emis("vrix-bureau-activites"), 1u);
}

TEST_F(ReglagesPont, ActivitesDuSiteOuCinqCentDeux) {
  const auto r = demander("GET", "activites");
  EXPECT_EQ(r.statut, 200);
  const auto lu = json::parse(r.corps);
  ASSERT_EQ(lu.size(), 2u);
  EXPECT_EQ(lu[0]["nom"], "alpha");
  EXPECT_EQ(lu[1]["dossier"], son.string());
  reseau::perdu(*app);
  const auto coupe = demander("GET", "activites");
  // The same cut leaves the settings route at 200 with its fallback; this route has none.
  EXPECT_EQ(coupe.statut, 502);
  EXPECT_EQ(coupe.corps, erreur("Pas de réseau. Tes activités s'afficheront au retour."));
}

TEST_F(ReglagesPont, EtatDUnProjetOuCinqCentDeux) {
  const std::string autre = "00000000-0000-4000-8000-0000000000a2";
  const std::string absent = "00000000-0000-4000-8000-0000000000a3";
  // Builds a project row in which the identifier, title and organisation alone vary.
  const auto ligne = [](const std::string& id, const std::string& titre, const std::string& org) {
    return json{{"id", id}, {"title", titre}, {"org_id", org}, {"created_at", "2025-01-01"},
                {"updated_at", "2026-01-01T00:00:00Z"}, {"deleted_at", nullptr}};
  };
  // PROJET belongs to the followed activity, autre to the one without a folder, and absent has no
  // row at all.
  d->base().remplacer("projects", json::array({ligne(PROJET, "Titre", STUDIO), ligne(autre, "Loin", SOLO)}));
  // The project's folder is found by its title under the activity's folder, so this file must
  // appear as the single one to send.
  ecrire(son / "Titre" / "a.wav", "RIFF");
  // The owner's object passes through as it is.
  const auto r = demander("GET", "etat/" + PROJET);
  EXPECT_EQ(r.statut, 200);
  // The literal is parsed and dumped again, which puts its keys in the same sorted order as the
  // reply.
  EXPECT_EQ(r.corps, json::parse(R"({"chemin":")" + (son / "Titre").string() +
                                 R"(","comptes":{"a_envoyer":1},"fichiers":{},)"
                                 R"("locaux":[{"etat":"a_envoyer","nom":"a.wav","sous_dossier":null}],"projet":")" +
                                 PROJET + R"(","suivi":true})")
                         .dump());
  // An activity without a folder here: not followed.
  EXPECT_EQ(json::parse(demander("GET", "etat/" + autre).corps)["suivi"], false);
  // An unknown project gives the same status as a lost network; the message tells them apart.
  const auto inconnu = demander("GET", "etat/" + absent);
  EXPECT_EQ(inconnu.statut, 502);
  EXPECT_EQ(inconnu.corps, erreur("Ce projet n'est pas dans ta liste."));
  reseau::perdu(*app);
  const auto coupe = demander("GET", "etat/" + PROJET);
  EXPECT_EQ(coupe.statut, 502);
  EXPECT_EQ(coupe.corps, erreur("Pas de réseau. L'état s'affichera au retour."));
}

TEST_F(ReglagesPont, OrigineEtrangereEtAutreMethode) {
  for (const auto& [methode, chemin] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "reglages"}, {"POST", "reglages"}, {"POST", "choisir-dossier"}, {"GET", "activites"},
           {"GET", "etat/" + PROJET}}) {
    // Waiting directly is fine even for choisir-dossier: the foreign origin is turned away before
    // a picker could open.
    EXPECT_EQ(lancer(methode, chemin, "{}", "https://ailleurs.example").get().statut, 403) << chemin;
  }
  // These carry the site's own origin, so the method alone is what gets refused.
  EXPECT_EQ(demander("GET", "choisir-dossier").statut, 405);
  EXPECT_EQ(demander("POST", "activites").statut, 405);
  EXPECT_EQ(demander("POST", "etat/" + PROJET).statut, 405);
  // Neither kind of refusal reached a handler's effects: no picker open, no call to launch at
  // login.
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_TRUE(lancement->changements().empty());
}

}  // namespace
}  // namespace vrix::pont
