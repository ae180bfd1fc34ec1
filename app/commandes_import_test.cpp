/*
 * Follows an import from the picker to the upload queue, through the commands as the panel calls
 * them. The fixture lays out two song folders, one whose title matches a project the site knows
 * and one it does not. The tests check the answer against the other places where a plan shows: the
 * `import_plan` command, the events emitted and the journal's lines. Most of them read the folder
 * first, because adjusting and validating act on the plan that reading left.
 */
#include "app/commandes_import.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/site_deux_projets.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

const std::string CHANSON(essai::PROJET_CHANSON);
// Counts for the fixture's four files: prise.wav and voix.wav are to be sent, Chanson.als is the
// session, and k.wav under Samples is in neither count. `Inconnue` is the batch without a project.
const std::string LIGNE_PLAN =
    "plan : 2 lot(s), 2 fichier(s) à envoyer, 0 déjà envoyé(s), 0 doublon(s), 1 session(s), 1 sans projet";

Resultat<std::string> erreur(std::string texte) { return std::unexpected(std::move(texte)); }

// A folder of two songs, one the site knows.
class CommandesImport : public essai::SiteDeuxProjets {
 protected:
  // The base goes first, and the song folders are then written under its `racine`.
  void SetUp() override {
    SiteDeuxProjets::SetUp();
    musique = racine / "Musique";
    for (const auto& [chemin, contenu] : std::vector<std::pair<std::string, std::string>>{
             {"Chanson Project/prise.wav", "prise"}, {"Chanson Project/Chanson.als", "set"},
             {"Chanson Project/Samples/k.wav", "kick"}, {"Inconnue/voix.wav", "voix"}}) {
      fs::create_directories((musique / chemin).parent_path());
      ecrire(musique / chemin, contenu);
    }
  }

  // A failed reading is reported and gives a null JSON value, so the caller goes on to its own
  // checks.
  json lire_plan(const fs::path& dossier) {
    auto r = appeler("import_lire", {{"racine", dossier.string()}});
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(*r) : json();
  }
  json plan() { return json::parse(*appeler("import_plan")); }
  // Moves on by one character after each match, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  static std::size_t compter(const std::string& texte, const std::string& motif) {
    std::size_t n = 0;
    for (auto p = texte.find(motif); p != std::string::npos; p = texte.find(motif, p + 1)) ++n;
    return n;
  }

  fs::path musique;
};

TEST_F(CommandesImport, ChoisirUnDossier) {
  struct Cas {
    std::string nom;
    std::optional<std::vector<plateforme::Choisi>> choix;
    std::string reponse;
  };
  // A choice with an address but no path is answered like a cancel. The lone byte 0xe9 is not
  // UTF-8 and becomes EF BF BD, the replacement character.
  const std::vector<Cas> cas = {
      {"annulé", std::nullopt, "null"},
      {"un dossier", std::vector<plateforme::Choisi>{{.chemin = musique}}, json(musique.string()).dump()},
      {"une adresse qui n'est pas locale", std::vector<plateforme::Choisi>{{.adresse = "https://ailleurs.example/x"}},
       "null"},
      {"des octets qui ne sont pas de l'UTF-8", std::vector<plateforme::Choisi>{{.chemin = "/m/b\xe9"}},
       json("/m/b\xef\xbf\xbd").dump()},
  };
  for (const auto& c : cas) {
    // The command waits for the picker, so it runs aside while this thread finds the dialogue and
    // answers it.
    auto reponse = std::async(std::launch::async, [&] { return appeler("import_choisir"); });
    std::optional<plateforme::essai::BureauEssai::Dialogue> ouvert;
    // Up to 2000 waits of 5 ms, about ten seconds, before the case is given up.
    for (int i = 0; i < 2000 && !(ouvert = bureau->dialogue_ouvert()); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ouvert && ouvert->choix) << c.nom;
    EXPECT_EQ(ouvert->choix->titre, "Quel dossier importer dans VRIX ?");
    EXPECT_TRUE(ouvert->choix->dossier);
    EXPECT_FALSE(ouvert->choix->plusieurs);
    bureau->repondre_choix(c.choix);
    EXPECT_EQ(reponse.get(), c.reponse) << c.nom;
  }
  // Start-up lines may still come in: none of them about the picker.
  const auto j = journal();
  for (const auto& mot : {"import", "Musique", "/m/b", "ailleurs", "choi"}) EXPECT_EQ(j.find(mot), std::string::npos) << j;
  EXPECT_TRUE(plans_emis().empty());
}

TEST_F(CommandesImport, LireCeQuiNEstPasUnDossier) {
  EXPECT_EQ(appeler("import_plan"), "null");
  ecrire(racine / "fichier.wav", "son");
  // A pipe with no writer would block a reader that opened it; the command has to turn it down
  // from its type alone.
  ASSERT_EQ(::mkfifo((racine / "tube").c_str(), 0644), 0);
  // The link points at itself, so resolving it fails with an error, which must read as "not a
  // folder" and not as an exception.
  fs::create_symlink(racine / "boucle", racine / "boucle");
  const auto premier = lire_plan(musique);
  for (const auto& chemin : {racine / "fichier.wav", racine / "tube", racine / "boucle", racine / "absent"}) {
    EXPECT_EQ(appeler("import_lire", {{"racine", chemin.string()}}), erreur("Ce n'est pas un dossier.")) << chemin;
  }
  // Still the one event of the first reading: the four refusals emitted nothing and left the plan
  // as it was.
  EXPECT_EQ(plans_emis().size(), 1u);
  EXPECT_EQ(plan(), premier);
  // The line is written after the folder check, so refused paths leave none.
  EXPECT_EQ(compter(journal(), "pour un plan d'import"), 1u);
  // The surface checks the argument first.
  EXPECT_EQ(appeler("import_lire", {{"racine", 3}}),
            erreur(plateforme::argument_invalide("import_lire", "racine", "texte attendu")));
}

TEST_F(CommandesImport, LireDeuxFoisGardeLeSecondPlan) {
  const auto premier = lire_plan(musique);
  const auto second = lire_plan(musique);
  // A batch's id belongs to one reading: the same folder read again gets new ones, and ids kept
  // from an older plan no longer match.
  EXPECT_NE(premier["lots"][0]["id"], second["lots"][0]["id"]);
  EXPECT_EQ(plans_emis(), (std::vector<json>{premier, second}));
  EXPECT_EQ(plan(), second);
  const auto j = journal();
  // The newline in the pattern ties the match to the end of the line.
  EXPECT_EQ(compter(j, "lecture de « " + musique.string() + " » pour un plan d'import\n"), 2u) << j;
  EXPECT_EQ(compter(j, LIGNE_PLAN + "\n"), 2u) << j;
  // Matched by title, its own name kept; the other one waits to be made.
  EXPECT_EQ(second["lots"][0]["titre"], "Chanson Project");
  EXPECT_EQ(second["lots"][0]["projet"], CHANSON);
  EXPECT_EQ(second["lots"][0]["retenu"], true);
  EXPECT_EQ(second["lots"][1]["titre"], "Inconnue");
  EXPECT_EQ(second["lots"][1]["a_creer"], true);
  // A batch whose project is still to be created starts unkept; the user has to keep it.
  EXPECT_EQ(second["lots"][1]["retenu"], false);
}

TEST_F(CommandesImport, LireDeconnecte) {
  auto f = bureau->fenetre("principale");
  const auto presents = f->cookies();
  ASSERT_TRUE(presents);
  // Without the site's cookies the user is signed out, and the list of projects cannot be had.
  for (const auto& c : *presents) f->supprimer_cookie(c);
  const auto lu = lire_plan(musique);
  // Both batches are without a project here, against one when signed in: with no list, `Chanson
  // Project` finds no match either.
  EXPECT_EQ(lu["sans_projet"], 2);
  for (const auto& l : lu["lots"]) EXPECT_TRUE(l["projet"].is_null()) << l;
  EXPECT_EQ(plans_emis(), std::vector<json>{lu});
  const auto j = journal();
  EXPECT_EQ(compter(j, "pour un plan d'import\n"), 1u) << j;
  EXPECT_EQ(compter(j, "plan : 2 lot(s), 2 fichier(s) à envoyer, 0 déjà envoyé(s), 0 doublon(s), 1 session(s), 2 sans projet\n"), 1u) << j;
}

TEST_F(CommandesImport, UnLienQuiRevientSurSonParent) {
  // A relative target is resolved from the link's own folder, so `retour` leads back to Musique,
  // which contains the link again. The reading has to come to an end and still find batches.
  fs::create_directory_symlink("..", musique / "Inconnue" / "retour");
  const auto lu = lire_plan(musique / "Inconnue" / "retour");
  EXPECT_FALSE(lu["lots"].empty());
}

TEST_F(CommandesImport, AjusterUnLot) {
  // With no plan read yet, an adjustment is answered null and announces nothing.
  EXPECT_EQ(appeler("import_ajuster", {{"lot", "l"}, {"retenu", false}}), "null");
  EXPECT_TRUE(plans_emis().empty());

  const auto lu = lire_plan(musique);
  const std::string chanson = lu["lots"][0]["id"];
  const std::string inconnue = lu["lots"][1]["id"];
  struct Cas {
    std::string nom;
    json arguments;
    json lot;  // the batch afterwards; the other one stays as it was
    std::size_t index;
  };
  json chanson_ote = lu["lots"][0];
  chanson_ote["retenu"] = false;
  json inconnue_creee = lu["lots"][1];
  inconnue_creee["retenu"] = true;
  // Built on the kept state, because the cases run in sequence on one plan and this one follows
  // them.
  json inconnue_nulle_part = inconnue_creee;
  inconnue_nulle_part["a_creer"] = false;
  inconnue_nulle_part["retenu"] = false;
  // Keeping the unknown song is enough to have it created. An empty `projet` takes its destination
  // away: with `creer` it stays kept and to be created, without it both flags fall to false. An
  // unknown batch id changes nothing and is no error.
  const std::vector<Cas> cas = {
      {"retenu seul", {{"lot", chanson}, {"retenu", false}}, chanson_ote, 0},
      {"gardée pour être créée", {{"lot", inconnue}, {"retenu", true}}, inconnue_creee, 1},
      {"projet vide et création : reste retenue", {{"lot", inconnue}, {"projet", ""}, {"creer", true}},
       inconnue_creee, 1},
      {"projet vide sans création", {{"lot", inconnue}, {"projet", ""}}, inconnue_nulle_part, 1},
      {"lot inconnu", {{"lot", "personne"}, {"retenu", true}}, inconnue_nulle_part, 1},
  };
  json attendu = lu;
  for (const auto& c : cas) {
    EXPECT_EQ(appeler("import_ajuster", c.arguments), "null") << c.nom;
    // Changes accumulate in `attendu`, so comparing the whole plan also shows that the other batch
    // did not move.
    attendu["lots"][c.index] = c.lot;
    EXPECT_EQ(plan(), attendu) << c.nom;
    // The whole plan goes with the event.
    EXPECT_EQ(plans_emis().back(), attendu) << c.nom;
  }
  // Taken before the malformed call, to show that it is turned away without an event.
  const auto emis = plans_emis().size();
  EXPECT_EQ(appeler("import_ajuster", {{"lot", chanson}, {"retenu", "non"}}),
            erreur(plateforme::argument_invalide("import_ajuster", "retenu", "booléen attendu")));
  EXPECT_EQ(plans_emis().size(), emis);
  EXPECT_EQ(plan(), attendu);
}

TEST_F(CommandesImport, UneOrigineEtrangereEstRefusee) {
  const std::vector<std::pair<std::string, json>> appels = {
      {"import_choisir", json::object()},
      {"import_lire", {{"racine", musique.string()}}},
      {"import_plan", json::object()},
      {"import_ajuster", {{"lot", "l"}}},
      {"import_valider", json::object()},
  };
  for (const auto& [nom, arguments] : appels) {
    EXPECT_EQ(appeler(nom, arguments, "https://ailleurs.example"), erreur("Command " + nom + " not allowed by ACL"));
    // The site's own address, from its own window, is refused in the same words as a foreign one.
    EXPECT_EQ(bureau->invoquer("principale", app->reglages().site, nom, arguments.dump()),
              erreur("Command " + nom + " not allowed by ACL"));
  }
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_TRUE(plans_emis().empty());
  EXPECT_EQ(journal().find("pour un plan d'import"), std::string::npos);
}

TEST_F(CommandesImport, ValiderLePlanLu) {
  d->organisation_des_projets(std::string(essai::ORG_DEUX_PROJETS));
  std::string inconnue;
  // Batch ids are made by the reading, so the unknown song's id has to be looked up by its title.
  const auto lu = lire_plan(musique);
  for (const auto& l : lu["lots"])
    if (l["titre"] == "Inconnue") inconnue = l["id"];
  ASSERT_FALSE(inconnue.empty());
  // The site's window is refused even from a local page, before any request.
  d->vider_journal();
  // The local origin gets past the check on addresses; the refusal then comes from the validation,
  // which looks at the window.
  EXPECT_EQ(bureau->invoquer("principale", std::string(plateforme::ORIGINE_LOCALE), "import_valider", "{}"),
            erreur(std::string(REFUS_PAGE_DU_SITE)));
  EXPECT_TRUE(d->journal().empty());

  EXPECT_EQ(appeler("import_ajuster", {{"lot", inconnue}, {"retenu", true}}), "null");
  // One file from each of the two batches is queued, and one project is created, for the song the
  // site did not know.
  EXPECT_EQ(appeler("import_valider"), R"({"mis":2,"deja":0,"crees":1})");
  const auto projets = d->base().lire("projects");
  // The new project takes the batch's title and goes to the organisation set at the start.
  EXPECT_TRUE(std::ranges::any_of(projets, [](const auto& p) {
    return p["title"] == "Inconnue" && p["org_id"] == essai::ORG_DEUX_PROJETS;
  }));
  std::vector<std::string> noms;
  for (const auto& t : json::parse(*appeler("file"))) noms.push_back(t["nom"]);
  // The queue holds the two songs in the plan's order; the session and its sample are not in it.
  EXPECT_EQ(noms, (std::vector<std::string>{"prise.wav", "voix.wav"}));
}

}  // namespace
}  // namespace vrix::main
