/*
 * Runs the activity commands through the desktop's own invocation path, with the application
 * started against a local double of the service. The fixture fills the double's tables, launches
 * the application, then signs a user in through cookies on the site's window. The tests compare
 * answers as exact JSON text and look at the traces left behind: activites.json, the journal,
 * emitted events and the requests the double received. Calls come from two windows, `envois` for
 * the panel and `principale` for the site, since some commands are refused to the second.
 */
#include "app/commandes_activites.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/activites.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"
#include "tests/registre_essai.hpp"

namespace vrix::main {
namespace {

using nlohmann::json;

// Seeded as the organisation's row and also the key under which activites.json holds its folder.
const std::string ORG = "0a000000-0000-4000-8000-000000000001";
const std::string PROJET = "00000000-0000-4000-8000-000000000001";

// The whole start-up against the service double, signed in as Ana.
class CommandesActivites : public essai::Demarrage {
 protected:
  // The order matters: the double is started and its tables are filled before the application is
  // launched, and the session is opened last, once the application's clock and window exist.
  void SetUp() override {
    Demarrage::SetUp();
    registre::repartir_de_zero();
    essai::double_service::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<essai::double_service::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    // Taken from the started double and set before `lancer()`, so that the application is launched
    // with them.
    reglages = d->reglages();
    d->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Nord"}, {"kind", "solo"}}}));
    // The user id is the one the session is opened for below; this active row makes that user the
    // owner, which the list answers as `"role":"owner"`.
    d->base().remplacer("organization_members",
                        json::array({{{"id", "m1"}, {"org_id", ORG}, {"user_id", "3f0c8e9a-0000-4000-8000-000000000001"},
                                      {"role", "owner"}, {"status", "active"}}}));
    d->base().remplacer("projects", json::array({{{"id", PROJET}, {"title", "Titre"}, {"slug", "titre"},
                                                  {"org_id", ORG}, {"created_at", "2025-01-01"},
                                                  {"updated_at", "2026-01-01T00:00:00Z"}, {"deleted_at", nullptr}}}));
    lancer();
    // The double is set to the application's time, in whole seconds, before the session is made,
    // so that both count its 3600 seconds from the same moment.
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    auto s = d->session({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600);
    essai::poser_cookies(*bureau->fenetre("principale"), s.cookies);
  }
  void TearDown() override {
    // The registry's writer lives with the application: it ends first.
    if (horloge != nullptr) essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    Demarrage::TearDown();
    // The double goes last, so it is still there for whatever the application does while it
    // closes.
    d.reset();
  }

  Resultat<std::string> appeler(const std::string& fenetre, const std::string& nom, const std::string& args = "{}") {
    // The origin is the local one in these calls, so a refusal here depends on the window and not
    // on the page's address.
    return bureau->invoquer(fenetre, std::string(plateforme::ORIGINE_LOCALE), nom, args);
  }
  // `activite_choisir` from the panel, the picker answered with `dossier` (none: cancelled).
  Resultat<std::string> choisir(std::optional<fs::path> dossier) {
    // The command does not answer until the picker does, so it runs on a second thread while this
    // one plays the user. The references it captures hold because `r.get()` waits for it before
    // the return.
    auto r = std::async(std::launch::async, [&] { return appeler("envois", "activite_choisir", json{{"org", ORG}}.dump()); });
    // A missing picker is noted but does not stop the helper, which still has to reply and collect
    // the answer.
    EXPECT_TRUE(essai::attendre([&] { return bureau->dialogue_ouvert().has_value(); }));
    if (auto ouvert = bureau->dialogue_ouvert(); ouvert && ouvert->choix) {
      EXPECT_EQ(ouvert->choix->titre, "Quel dossier contient les sons de cette activité ?");
      EXPECT_TRUE(ouvert->choix->dossier);
      EXPECT_FALSE(ouvert->choix->plusieurs);
    }
    if (dossier) {
      bureau->repondre_choix(std::vector<plateforme::Choisi>{{.chemin = *dossier}});
    } else {
      bureau->repondre_choix(std::nullopt);
    }
    return r.get();
  }
  std::string journal() const { return lire(donnees() / "journal.txt"); }
  fs::path fichier() const { return donnees() / "activites.json"; }

  std::unique_ptr<essai::double_service::DoubleService> d;
};

TEST_F(CommandesActivites, ChoisirAnnuleRefuseRetenuPuisOublier) {
  // Cancelled: null, nothing written, no line.
  EXPECT_EQ(choisir(std::nullopt), "null");
  EXPECT_FALSE(fs::exists(fichier()));
  EXPECT_EQ(journal().find("dossier suivi"), std::string::npos);

  // A file of garbage reads empty and is not rewritten by a refusal.
  ecrire(fichier(), "pas du JSON \xff");
  // The home folder is refused by the service after the picker has closed, so the refusal comes
  // back as the command's error.
  EXPECT_EQ(choisir(maison), Resultat<std::string>(std::unexpected(
                                 std::string("Choisis le dossier des sons, pas le disque entier ni ton dossier personnel."))));
  EXPECT_EQ(lire(fichier()), "pas du JSON \xff");

  // The site's window gets the guard's answer, and no picker.
  const Resultat<std::string> refus = std::unexpected(std::string(REFUS_PAGE_DU_SITE));
  EXPECT_EQ(appeler("principale", "activite_choisir", json{{"org", ORG}}.dump()), refus);
  EXPECT_EQ(appeler("principale", "activite_oublier", json{{"org", ORG}}.dump()), refus);
  EXPECT_FALSE(bureau->dialogue_ouvert());

  // The byte 0xff never occurs in UTF-8, so the folder's real name and the text answered for it
  // differ.
  const fs::path son = racine / "Son \xff";
  fs::create_directories(son);
  EXPECT_EQ(choisir(son), json(texte::remplacer_invalides(son.native())).dump());
  // The record holds the replaced text too, the same as the answer, and not the raw bytes.
  EXPECT_EQ(activite::lire_activites(*app).at(ORG), texte::remplacer_invalides(son.native()));
  EXPECT_TRUE(attendre_evenement("envois", "vrix-bureau-activites"));

  EXPECT_EQ(appeler("envois", "activite_oublier", json{{"org", ORG}}.dump()), "null");
  // The garbage was replaced when the folder was recorded; with its single entry forgotten, the
  // file is an empty object.
  EXPECT_EQ(lire(fichier()), "{}");
  // Forgetting touches the record alone: the folder stays on disk.
  EXPECT_TRUE(fs::is_directory(son));
}

TEST_F(CommandesActivites, ListeArbreEtEtatDuProjet) {
  const fs::path son = racine / "Son";
  // Four bytes, which is the `"taille":4` expected in the tree.
  ecrire(son / "Titre" / "a.wav", "RIFF");
  // Written directly, so this test needs no picker: the file maps an organisation's id to its
  // folder.
  ecrire(fichier(), json{{ORG, son.string()}}.dump());

  const auto liste = appeler("envois", "activites");
  EXPECT_EQ(liste, R"([{"org":")" + ORG + R"(","nom":"Nord","genre":"solo","genre_lisible":"artiste","role":"owner",)"
                       R"("dossier":")" + son.string() + R"("}])");

  const auto a = appeler("envois", "activite_arbre", json{{"org", ORG}, {"recherche", nullptr}}.dump());
  ASSERT_TRUE(a) << a.error();
  // The project `Titre` is paired with the folder Son/Titre. Its one file has no counterpart on
  // the site (`fichier` null, `pistes_site` 0), so it is `a_envoyer` and the count for that state
  // is 1.
  EXPECT_EQ(*a, R"({"activite":{"org":")" + ORG + R"(","nom":"Nord","genre":"solo","genre_lisible":"artiste",)"
                    R"("role":"owner","dossier":")" + son.string() + R"("},"projets":[{"id":")" + PROJET +
                    R"(","slug":"titre","titre":"Titre","artiste":null,"chemin":")" + (son / "Titre").string() +
                    R"(","present":true,"garde":false,"pistes_site":0,"fichiers":[{"nom":"a.wav","sous_dossier":null,)"
                    R"("chemin":")" + (son / "Titre/a.wav").string() +
                    R"(","fichier":null,"taille":4,"etat":"a_envoyer","etat_lisible":"à envoyer"}],)"
                    R"("comptes":{"a_envoyer":1}}],"borne":false})");
  // The site's window reads them too.
  EXPECT_TRUE(appeler("principale", "activite_arbre", json{{"org", ORG}}.dump()));
  const auto e = appeler("principale", "activite_etat", json{{"projet", PROJET}}.dump());
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(json::parse(*e)["suivi"], true);

  // An id outside the user's organisations gets its own sentence, not an empty tree.
  EXPECT_EQ(appeler("envois", "activite_arbre", json{{"org", "autre"}}.dump()),
            Resultat<std::string>(std::unexpected(std::string("Cette activité n'est pas dans ta liste."))));
  // From here the application takes the network as lost, and the list answers an error meant for
  // the reader.
  reseau::perdu(*app);
  EXPECT_EQ(appeler("envois", "activites"), Resultat<std::string>(std::unexpected(
                                                std::string("Pas de réseau. Tes activités s'afficheront au retour."))));
}

TEST_F(CommandesActivites, RefuseesAUnePageDOrigineEtrangere) {
  const std::vector<std::pair<std::string, std::string>> appels = {
      {"activites", "{}"},
      {"activite_choisir", json{{"org", ORG}}.dump()},
      {"activite_oublier", json{{"org", ORG}}.dump()},
      {"activite_arbre", json{{"org", ORG}}.dump()},
      {"activite_etat", json{{"projet", PROJET}}.dump()},
      {"activite_descendre", json{{"org", ORG}, {"projet", PROJET}}.dump()},
      {"activite_monter", json{{"org", ORG}, {"projet", PROJET}}.dump()},
  };
  // One record is in place beforehand: the size of 1 checked at the end shows that it was neither
  // forgotten nor joined by another.
  ecrire(fichier(), json{{ORG, (racine / "Son").string()}}.dump());
  // Drops the requests made during the start-up, so that what remains at the end comes from the
  // refused calls or from background work.
  d->vider_journal();
  for (const auto& [nom, args] : appels) {
    const Resultat<std::string> refus = std::unexpected(fmt::format("Command {} not allowed by ACL", nom));
    // Even the site's own address is refused: seven commands, two origins and two windows make 28
    // refusals, all with the same text for a given command.
    for (const std::string& origine : {app->reglages().site, std::string("https://ailleurs.example")}) {
      EXPECT_EQ(bureau->invoquer("principale", origine, nom, args), refus) << nom;
      EXPECT_EQ(bureau->invoquer("envois", origine, nom, args), refus) << nom;
    }
  }
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_EQ(activite::lire_activites(*app).size(), 1u);
  for (const auto& v : d->journal()) EXPECT_FALSE(v.chemin.starts_with("/rest/")) << v.cible;
}

TEST_F(CommandesActivites, DescendreEtMonterGardesPuisEchecCoupeAuJournalEntier) {
  const fs::path son = racine / "Son";
  ecrire(son / "Titre" / "a.wav", "RIFF");
  ecrire(fichier(), json{{ORG, son.string()}}.dump());
  const std::string args = json{{"org", ORG}, {"projet", PROJET}}.dump();
  const Resultat<std::string> refus = std::unexpected(std::string(REFUS_PAGE_DU_SITE));
  EXPECT_EQ(appeler("principale", "activite_descendre", args), refus);
  EXPECT_EQ(appeler("principale", "activite_monter", args), refus);
  // The refused calls left no partial file beside the song.
  EXPECT_FALSE(fs::exists(son / "Titre" / "a.wav.vrixpart"));

  // The site refuses the opening: the request's details stay in the journal.
  essai::double_service::Panne init;
  // The double answers 400 to the call that opens an upload, whatever the project's id in the
  // path.
  init.service = essai::double_service::Service::Site;
  init.chemin = "/api/depot/[^/]+/init";
  init.statuts = {400};
  init.corps_donne = json({{"error", "non"}}).dump();
  d->ajouter_panne(init);
  auto r = appeler("envois", "activite_monter", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find(" [POST "), std::string::npos) << r.error();
  const std::string prefixe = fmt::format("montée projet {} : ", PROJET);
  // Gives the error part of the first matching journal line from `depuis` on, or an empty text
  // when there is none. Without a newline after it `fin` is npos, and `substr` then stops at the
  // end of the text.
  auto ligne_entiere = [&](std::size_t depuis) {
    const std::string j = journal();
    const auto debut = j.find(prefixe, depuis);
    if (debut == std::string::npos) return std::string();
    const auto fin = j.find('\n', debut);
    return j.substr(debut + prefixe.size(), fin - debut - prefixe.size());
  };
  const std::string entiere = ligne_entiere(0);
  ASSERT_NE(entiere.find(" [POST /init"), std::string::npos) << entiere;
  // The page's text is exactly the journal's up to the request: what precedes ` [POST ` and
  // nothing after it.
  EXPECT_EQ(r.error(), entiere.substr(0, entiere.find(" [POST ")));

  // A part refused with " : error " in its answer, after the " [PUT " of the request.
  init.statuts = {200};
  // The opening now succeeds and announces parts of 2 bytes: the 4 bytes of a.wav make the 2 parts
  // declared.
  init.corps_donne = json({{"envoiId", "e1"}, {"tailleMorceau", 2}, {"morceauxTotal", 2}}).dump();
  d->ajouter_panne(init);
  essai::double_service::Panne morceau;
  morceau.service = essai::double_service::Service::Site;
  morceau.chemin = "/api/depot/[^/]+/morceau";
  morceau.statuts = {400};
  morceau.corps_donne = json({{"detail", "x : error y"}}).dump();
  d->ajouter_panne(morceau);
  // The journal's length before the second attempt is where the search starts, so the first
  // attempt's line is not found again.
  const auto avant = journal().size();
  r = appeler("envois", "activite_monter", args);
  ASSERT_FALSE(r);
  const std::string seconde = ligne_entiere(avant);
  const auto put = seconde.find(" [PUT ");
  ASSERT_NE(put, std::string::npos) << seconde;
  // The search starts at `put`, which proves the separator lies inside the request's details; the
  // cut must still fall at ` [PUT `, not at that later ` : error `.
  EXPECT_NE(seconde.find(" : error ", put), std::string::npos) << seconde;
  EXPECT_EQ(r.error(), seconde.substr(0, put));
}

}  // namespace
}  // namespace vrix::main
