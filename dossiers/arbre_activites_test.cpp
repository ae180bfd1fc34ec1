/*
 * Runs `ecrire_arbre` against a fake site, a test home folder and a shell script that stands in
 * for the domain tool, then checks the file's bytes, the journal and the tool's recorded calls.
 * The fixture's helpers fill the site's tables, the links file and the registry; a test then
 * starts a run and reads the result back through `arbre()`, which also checks the shape that the
 * readers need. `carte_des_liens` is also tested alone, on real temporary folders. The journal and
 * the tool's record grow over a test, so counts after a second run include the first.
 */
#include "dossiers/arbre_activites.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/bibliotheque.hpp"
#include "service/fichiers.hpp"
#include "service/registre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/site_descente.hpp"

namespace vrix::bibliotheque {
namespace {

using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using json = nlohmann::json;
using plateforme::ProcessusNomme;

const std::string NORD = "0e1f0000-0000-4000-8000-00000000000a";
const std::string SUD = "0e1f0000-0000-4000-8000-00000000000b";

// Padded to twelve digits, so text order follows the numbers: 1 gives an id ending in
// `000000000101`. The ids of `NORD` and `SUD` end in a letter and cannot collide with these.
std::string id_projet(int n) { return fmt::format("0e1f0000-0000-4000-8000-{:012}", 100 + n); }

// What the Finder extension and the domain tool require of the file: every
// activity with `org`, `nom`, `studio` and `projets`, every project with `id`,
// `titre` and `place`; `lien` and `modifie` texts, null or absent.
::testing::AssertionResult lisible_par_l_extension(const std::string& octets) {
  // Parsing without exceptions gives a discarded value for broken text; it is not an object, so
  // the failure below shows the text itself.
  const json j = json::parse(octets, nullptr, false);
  if (!j.is_object() || !j.contains("activites") || !j["activites"].is_array())
    return ::testing::AssertionFailure() << "pas d'activites : " << octets;
  for (const auto& a : j["activites"]) {
    // The null default makes a missing key fail the same type test as a key of the wrong type,
    // without an exception.
    if (!a.is_object() || !a.value("org", json()).is_string() || !a.value("nom", json()).is_string() ||
        !a.value("studio", json()).is_boolean() || !a.value("projets", json()).is_array())
      return ::testing::AssertionFailure() << "activité incomplète : " << a;
    for (const auto& p : a["projets"]) {
      if (!p.is_object() || !p.value("id", json()).is_string() || !p.value("titre", json()).is_string() ||
          !p.value("place", json()).is_array())
        return ::testing::AssertionFailure() << "projet incomplet : " << p;
      // An empty `place` passes; only an element that is not a text is refused.
      for (const auto& n : p["place"])
        if (!n.is_string()) return ::testing::AssertionFailure() << "place : " << p;
      for (const char* facultatif : {"lien", "modifie"}) {
        // Absent and null both give null here, so the two optional keys may take either form.
        const json v = p.value(facultatif, json());
        if (!v.is_null() && !v.is_string()) return ::testing::AssertionFailure() << facultatif << " : " << p;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Sets up a site without activities, a fake bundle with its tool, and the shared container. Each
// test adds the rows and folders it needs before calling `ecrire_l_arbre`.
class ArbreActivites : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    // The four tables are emptied after the base set-up, so the file holds only what the test
    // itself adds.
    d->base().remplacer("organizations", json::array());
    d->base().remplacer("organization_members", json::array());
    d->base().remplacer("projects", json::array());
    d->base().remplacer("project_folders", json::array());
    paquet = racine / "Vrix.app";
    fs::create_directories(paquet / "Contents" / "MacOS");
    // The script appends its arguments to `appels`, prints `ligne`, then reads `statut`: "tue"
    // makes it kill itself with signal 9, anything else is its exit code. Both files are read at
    // each run, so `outil` changes the behaviour without touching the script.
    ecrire(paquet / OUTIL_DOMAINE,
           fmt::format("#!/bin/sh\necho \"$@\" >> '{0}/appels'\ncat '{0}/ligne'\ns=$(cat '{0}/statut')\n"
                       "[ \"$s\" = tue ] && kill -9 $$\nexit $s\n",
                       racine.string()));
    // Without the execute permission the tool could not be started.
    fs::permissions(paquet / OUTIL_DOMAINE, fs::perms::owner_all);
    outil("2 emplacements à jour", "0");
    // Replaces the bundle root held in the application's state; the test program itself has none,
    // and a run stops at once without it.
    app->etat_ou_nouveau<fichiers::Paquet>().avec([this](fichiers::Paquet& p) { p.racine = paquet; });
    // `ecrire_fichier` does not create the folder, so it has to exist before the first run.
    fs::create_directories(conteneur());
  }

  // The fake domain tool prints `ligne` and ends with `statut` ("tue": SIGKILL).
  void outil(const std::string& ligne, const std::string& statut) {
    ecrire(racine / "ligne", ligne + "\n");
    ecrire(racine / "statut", statut);
  }
  // The arguments of each run of the tool, one line per run.
  std::string appels_outil() const { return fs::exists(racine / "appels") ? lire(racine / "appels") : ""; }

  // Takes two rows: the activity and Ana's active membership. With the membership removed, the
  // activity no longer appears in the file, even though its own row stays.
  void activite(const std::string& org, const std::string& nom, const std::string& genre) {
    d->base().ajouter("organizations", json::array({{{"id", org}, {"name", nom}, {"kind", genre}}}));
    d->base().ajouter("organization_members", json::array({{{"id", "m-" + org},
                                                            {"org_id", org},
                                                            {"user_id", essai::ANA.id},
                                                            {"role", "owner"},
                                                            {"status", "active"}}}));
  }
  // A site project in the site folder `dossier` (none: at the activity's top).
  void projet(const std::string& org, const std::string& id, const std::string& titre,
              std::optional<std::string> dossier, std::optional<std::string> modifie = std::nullopt) {
    if (dossier) {
      essai::projet_du_site(*d, org, id, titre, *dossier);
    } else {
      d->base().ajouter("projects", json::array({{{"id", id}, {"org_id", org}, {"title", titre},
                                                  {"folder_id", nullptr}, {"deleted_at", nullptr}}}));
    }
    if (modifie) {
      // The stamp is set on the row afterwards, found by its id, so projects with and without a
      // folder go through the same step.
      essai::changer_lignes(*d, "projects", [&](json& p) {
        if (p.value("id", "") == id) p["updated_at"] = *modifie;
      });
    }
  }
  void liens(const std::map<std::string, std::string>& l) { ecrire(donnees() / NOM_LIENS, json(l).dump(2)); }
  // Written with the registry's own serialiser, so the run reads the format it expects. The map
  // goes from folder to project, which lets several folders claim one project.
  void enregistrer(const std::map<std::string, std::string>& projets) {
    registre::Registre reg;
    reg.projets = projets;
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(reg));
  }

  // Dereferenced without a check: it holds only while the home folder is defined.
  fs::path conteneur() const { return *fichiers::conteneur_partage(); }
  fs::path fichier() const { return conteneur() / NOM_ARBRE; }
  // The file as written, checked against the readers' contract.
  std::string arbre() const {
    const std::string octets = lire(fichier());
    // A non-fatal check: the text is returned in any case, so the test can still compare it.
    EXPECT_TRUE(lisible_par_l_extension(octets));
    return octets;
  }
  void ecrire_l_arbre() { mener(ecrire_arbre(*app)); }
  // Every read of the site's projects answers 500: no activity's tree loads.
  void arbres_illisibles() {
    Panne p;
    p.methode = "GET";
    p.service = Service::Rest;
    p.chemin = "/rest/v1/projects";
    p.statuts = {500};
    p.fois = -1;
    d->ajouter_panne(p);
  }

  fs::path paquet;
};

// Compares the whole file byte for byte, which fixes the key order, the compact form, the nulls
// and the order of activities and projects.
TEST_F(ArbreActivites, DeuxActivitesDontUnStudioOctetPourOctet) {
  // Added before Nord but expected after it: the file's order is not that of the insertions.
  activite(SUD, "Sud", "studio");
  activite(NORD, "Nord", "solo");
  const fs::path aube = maison / "VRIX" / "Nord" / "En cours" / "Collabs" / "Aube";
  fs::create_directories(aube);
  projet(NORD, id_projet(1), "Aube", "Collabs", "2025-03-07T14:05:00Z");
  // Same title in the same site folder as the project above: its place title becomes "Aube (2)".
  // Having neither stamp nor link, it shows both nulls.
  projet(NORD, id_projet(2), "Aube", "Collabs");
  projet(NORD, id_projet(3), "Brume", std::nullopt, "2025-01-02T08:00:00Z");
  projet(SUD, id_projet(4), "Chant", "Artiste A", "2024-12-31T23:59:59Z");
  liens({{id_projet(1), aube.string()}});

  // The umask belongs to the whole process. At 0 the file keeps the full 0666 asked of `open`,
  // which the mode check below relies on; it is put back right after the run.
  const mode_t avant = ::umask(0);
  ecrire_l_arbre();
  ::umask(avant);
  // The text is a format string, so each literal brace is doubled. The "Aube (2)" line needs the
  // `j` delimiter because its `)"` would end a plain raw string. The solo activity places a
  // project under "En cours" then the folder; the studio puts the folder first.
  const std::string attendu = fmt::format(
      R"({{"activites":[)"
      R"({{"nom":"Nord","org":"{}","projets":[)"
      R"({{"id":"{}","lien":"{}","modifie":"2025-03-07T14:05:00Z","place":["En cours","Collabs"],"titre":"Aube"}},)"
      R"j({{"id":"{}","lien":null,"modifie":null,"place":["En cours","Collabs"],"titre":"Aube (2)"}},)j"
      R"({{"id":"{}","lien":null,"modifie":"2025-01-02T08:00:00Z","place":["En cours"],"titre":"Brume"}}],"studio":false}},)"
      R"({{"nom":"Sud","org":"{}","projets":[)"
      R"({{"id":"{}","lien":null,"modifie":"2024-12-31T23:59:59Z","place":["Artiste A","En cours"],"titre":"Chant"}}],)"
      R"("studio":true}}]}})",
      NORD, id_projet(1), aube.string(), id_projet(2), id_projet(3), SUD, id_projet(4));
  EXPECT_EQ(arbre(), attendu) << journal_appli();
  struct stat s{};
  ASSERT_EQ(::stat(fichier().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0666u);
  // The rename took the temporary name away; a file left there would mean the last step did not
  // happen.
  EXPECT_FALSE(fs::exists(conteneur() / NOM_ARBRE_ECRITURE));
  // One request per activity with projects, their ids in place order.
  const auto appels = d->appels("mesures_des_projets");
  ASSERT_EQ(appels.size(), 2u);
  EXPECT_EQ(appels[0], json({{"p_projets", {id_projet(1), id_projet(2), id_projet(3)}}}));
  EXPECT_EQ(appels[1], json({{"p_projets", {id_projet(4)}}}));
  EXPECT_EQ(appels_outil(), "--activites\n");
  EXPECT_EQ(fois("fichiers : emplacements du Finder : 2 emplacements à jour\n"), 1u);
}

// Goes through two kinds of empty: first an activity without projects, then no activity at all.
// Both are valid results to write, and the tool runs after each.
TEST_F(ArbreActivites, SansActiviteUnTableauVideEtLOutilTourneQuandMeme) {
  activite(NORD, "Nord", "solo");
  ecrire_l_arbre();
  EXPECT_EQ(arbre(), R"({"activites":[{"nom":"Nord","org":")" + NORD + R"(","projets":[],"studio":false}]})");
  // No project: nothing to ask the site.
  EXPECT_TRUE(d->appels("mesures_des_projets").empty());

  // Only the membership goes. The list then succeeds with nothing in it, which is not the failure
  // path that keeps the old file.
  d->base().remplacer("organization_members", json::array());
  ecrire_l_arbre();
  EXPECT_EQ(arbre(), R"({"activites":[]})");
  EXPECT_EQ(appels_outil(), "--activites\n--activites\n");
}

// The links file wins; among registered folders, the one holding Live's set,
// even outside the library; a folder in a trash or a cloud folder never.
TEST_F(ArbreActivites, LeLienDuFichierPuisLeDossierDuSetDeLive) {
  activite(NORD, "Nord", "solo");
  for (int i = 1; i <= 3; ++i) projet(NORD, id_projet(i), fmt::format("T{}", i), "Collabs");
  const fs::path bib = maison / "VRIX" / "Nord" / "En cours" / "Collabs";
  const fs::path du_fichier = bib / "T1";
  const fs::path ailleurs = maison / "Musique" / "T1";
  const fs::path dans_la_bib = bib / "T2";
  const fs::path de_live = maison / "Ailleurs" / "T2 live";
  const fs::path corbeille = maison / ".Trash" / "T3";
  const fs::path en_ligne = maison / "Library" / "CloudStorage" / "Drive" / "T3";
  // Each folder gets a file, so none is empty and that rank cannot decide between them.
  for (const auto& p : {du_fichier, ailleurs, dans_la_bib, de_live, corbeille, en_ligne}) {
    fs::create_directories(p);
    ecrire(p / "son.wav", "x");
  }
  ecrire(de_live / "T2.als", "set");
  liens({{id_projet(1), du_fichier.string()}});
  // Project 1 has a registered folder besides its link, project 2 has two registered folders, and
  // project 3 has only folders that are set aside.
  enregistrer({{ailleurs.string(), id_projet(1)},
               {dans_la_bib.string(), id_projet(2)},
               {de_live.string(), id_projet(2)},
               {corbeille.string(), id_projet(3)},
               {en_ligne.string(), id_projet(3)}});
  // Live runs with its set loaded last, as its log says.
  liste_processus->poser_processus(std::vector<ProcessusNomme>{{"7", "Live"}});
  ecrire(maison / "Library" / "Preferences" / "Ableton" / "Live 12.1" / "Log.txt",
         fmt::format("2025-03-07T14:05:00: info: Loading document \"{}\"\n", (de_live / "T2.als").string()));

  ecrire_l_arbre();
  const json j = json::parse(arbre());
  const auto& projets = j["activites"][0]["projets"];
  ASSERT_EQ(projets.size(), 3u) << j;
  // The registered folder in "Musique" exists too, but the links file had already filled this
  // project.
  EXPECT_EQ(projets[0]["lien"], du_fichier.string());
  // The Live folder ranks (false, true, false) and the library one (true, false, false); the first
  // field decides.
  EXPECT_EQ(projets[1]["lien"], de_live.string());
  // Both its folders exist on disk, so the null comes from `a_ecarter` and not from the directory
  // check.
  EXPECT_EQ(projets[2]["lien"], nullptr);

  // Live gone: the folder inside the library wins.
  liste_processus->poser_processus(std::vector<ProcessusNomme>{});
  // Same folders and registry as before. With no open set the first field is true for both, and
  // being inside the library decides.
  ecrire_l_arbre();
  EXPECT_EQ(json::parse(arbre())["activites"][0]["projets"][1]["lien"], dans_la_bib.string());
}

// Needs no fixture: the function takes its inputs as arguments and looks only at the disk, here at
// real folders under the temporary directory.
TEST(CarteDesLiens, OrdreDesDossiersEnregistres) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path base = fs::temp_directory_path() / fmt::format("carte-liens-{}", ::getpid());
  const fs::path racine_bib = base / "VRIX";
  // Creates the folder, with a file in it when `plein`, and returns its path in the form used by
  // the registry.
  auto dossier = [&](const fs::path& p, bool plein) {
    fs::create_directories(p);
    if (plein) std::ofstream(p / "son.wav") << "x";
    return p.string();
  };
  const std::string bib_plein = dossier(racine_bib / "A" / "plein", true);
  const std::string bib_vide = dossier(racine_bib / "A" / "vide", false);
  const std::string dehors_plein = dossier(base / "Dehors" / "plein", true);
  const std::string b_plein = dossier(base / "b", true);
  const std::string a_plein = dossier(base / "a", true);
  const std::string lie = dossier(base / "lie", false);
  // A folder named like the library but only by its first letters is outside it.
  const std::string voisin = dossier(base / "VRIX2" / "x", true);
  // Named but never created, so it can rank first and still be refused by the directory check.
  const std::string absent = (base / "absent").string();
  // An empty `set` means that no Live set is open.
  struct Cas {
    const char* nom;
    std::map<std::string, std::string> registre;
    std::optional<fs::path> set;
    std::map<std::string, std::string> attendu;
  };
  // Each case isolates one step of the ranking. An empty folder inside the library beats a full
  // one outside, because the library counts before the content; between two full ones outside, "a"
  // comes before "b". The vanished folder would hold Live's set and ranks first, yet "b" gets the
  // project. `VRIX2` shares only its first letters with `VRIX`, so the empty library folder wins
  // over it.
  const std::vector<Cas> cas = {
      {"dans la bibliothèque avant dehors", {{dehors_plein, "p"}, {bib_vide, "p"}}, {}, {{"p", bib_vide}}},
      {"plein avant vide", {{bib_vide, "p"}, {bib_plein, "p"}}, {}, {{"p", bib_plein}}},
      {"puis les octets", {{b_plein, "p"}, {a_plein, "p"}}, {}, {{"p", a_plein}}},
      {"le set de Live d'abord", {{bib_plein, "p"}, {b_plein, "p"}}, fs::path(b_plein) / "x.als", {{"p", b_plein}}},
      {"un dossier disparu ne compte pas", {{absent, "p"}, {b_plein, "p"}}, fs::path(absent) / "x.als", {{"p", b_plein}}},
      {"le fichier des liens garde le sien", {{bib_plein, "q"}}, {}, {{"q", lie}}},
      {"voisin de la bibliothèque", {{voisin, "p"}, {bib_vide, "p"}}, {}, {{"p", bib_vide}}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // "q" starts linked in each case. The expected map gets that same link when the case does not
    // name it, which also checks that existing entries survive.
    EXPECT_EQ(carte_des_liens({{"q", lie}}, c.registre, c.set, racine_bib),
              [&] {
                auto a = c.attendu;
                a.try_emplace("q", lie);
                return a;
              }());
  }
  fs::remove_all(base);
}

// 4,500 projects: 2,000, 2,000 then 500 ids; a failed batch leaves its
// projects without a stamp and the next one is still asked.
TEST_F(ArbreActivites, MesuresParLotsDeDeuxMille) {
  activite(NORD, "Nord", "solo");
  json lignes = json::array();
  // Ids and titles are padded to four digits, so text order and number order agree and each
  // batch's bounds can be foretold.
  for (int i = 1; i <= 4500; ++i) {
    lignes.push_back({{"id", fmt::format("p{:04}", i)}, {"org_id", NORD}, {"title", fmt::format("T{:04}", i)},
                      {"folder_id", nullptr}, {"deleted_at", nullptr}});
  }
  d->base().ajouter("projects", lignes);
  std::mutex verrou;
  std::vector<json> lots;
  d->procedure("mesures_des_projets", [&](const AppelProcedure& a) {
    // Held for the whole answer, so the list and the count read from it stay consistent.
    std::lock_guard l(verrou);
    lots.push_back(a.arguments["p_projets"]);
    // The batch has already been added, so size 2 means the second request, ids p2001 to p4000. It
    // alone is refused.
    if (lots.size() == 2) return ReponseRest{500, R"({"message":"lent"})", {}};
    json r = json::array();
    for (const auto& id : a.arguments["p_projets"]) r.push_back({{"projet", id}, {"modifie", "m-" + id.get<std::string>()}});
    return ReponseRest{200, r.dump(), {}};
  });
  ecrire_l_arbre();
  // Three requests also show that the refused batch is not sent again; a repeat would add a
  // fourth.
  ASSERT_EQ(lots.size(), 3u);
  EXPECT_EQ(lots[0].size(), 2000u);
  EXPECT_EQ(lots[1].size(), 2000u);
  EXPECT_EQ(lots[2].size(), 500u);
  EXPECT_EQ(lots[0][0], "p0001");
  EXPECT_EQ(lots[1][0], "p2001");
  EXPECT_EQ(lots[2][499], "p4500");
  const json projets = json::parse(arbre())["activites"][0]["projets"];
  ASSERT_EQ(projets.size(), 4500u);
  // Index n holds project n + 1. The checks sit on the batch edges: 1999 is the last of the first
  // batch, 2000 and 3999 bound the refused one, and 4000 opens the third.
  EXPECT_EQ(projets[1999]["modifie"], "m-p2000");
  EXPECT_EQ(projets[2000]["modifie"], nullptr);
  EXPECT_EQ(projets[3999]["modifie"], nullptr);
  EXPECT_EQ(projets[4000]["modifie"], "m-p4001");
  // Nothing of it in the journal.
  EXPECT_EQ(fois("mesures_des_projets"), 0u);
}

// What the site answers, row by row.
TEST_F(ArbreActivites, LignesDeMesuresQuiComptent) {
  activite(NORD, "Nord", "solo");
  projet(NORD, id_projet(1), "Un", std::nullopt);
  projet(NORD, id_projet(2), "Deux", std::nullopt);
  struct Cas {
    const char* nom;
    int statut;
    json corps;
    json un;
    json deux;
  };
  // In the first case project 1 gets "a" then "b" and keeps "b", while project 2 has only a number
  // and a row without `modifie`, so it stays null. In the second, the stray 3 discards the valid
  // row beside it. A lone object and a 403 bring nothing either.
  const std::vector<Cas> cas = {
      {"la dernière ligne gagne, les autres types ne comptent pas",
       200,
       json::array({{{"projet", id_projet(1)}, {"modifie", "a"}},
                    {{"projet", id_projet(1)}, {"modifie", "b"}},
                    {{"projet", id_projet(2)}, {"modifie", 5}},
                    {{"projet", 7}, {"modifie", "x"}},
                    {{"projet", id_projet(2)}}}),
       "b",
       nullptr},
      {"un tableau qui n'est pas fait d'objets", 200, json::array({{{"projet", id_projet(1)}, {"modifie", "a"}}, 3}),
       nullptr, nullptr},
      {"un seul objet", 200, {{"projet", id_projet(1)}, {"modifie", "a"}}, nullptr, nullptr},
      {"un refus", 403, {{"message", "non"}}, nullptr, nullptr},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    d->reponse_procedure("mesures_des_projets", c.statut, c.corps);
    // Each case rebuilds the file. The nulls expected in the second case also show that the "b" of
    // the first is not carried over: stamps are kept only with a whole previous object.
    ecrire_l_arbre();
    const json projets = json::parse(arbre())["activites"][0]["projets"];
    EXPECT_EQ(projets[0]["modifie"], c.un);
    EXPECT_EQ(projets[1]["modifie"], c.deux);
  }
}

// Three runs: a normal one, one in which no tree loads, then one after the fault is lifted.
TEST_F(ArbreActivites, ArbreDuSiteIllisiblePrecedentGardeOuActiviteAbsente) {
  activite(NORD, "Nord", "solo");
  projet(NORD, id_projet(1), "Aube", std::nullopt);
  ecrire_l_arbre();
  // A previous object is copied whatever its members.
  json precedent = json::parse(arbre());
  // A member that the code never writes. Finding it again later proves that the object was copied
  // and not rebuilt.
  precedent["activites"][0]["ajout"] = {{"garde", true}};
  ecrire(fichier(), precedent.dump());

  // Added after the first write, so the previous file has nothing for Sud to fall back on.
  activite(SUD, "Sud", "studio");
  projet(SUD, id_projet(2), "Chant", "Artiste A");
  arbres_illisibles();
  ecrire_l_arbre();
  const json garde = json::parse(arbre());
  // Nord is carried over and Sud is left out, although the journal reports both with the same
  // message.
  ASSERT_EQ(garde["activites"].size(), 1u) << garde;
  EXPECT_EQ(garde["activites"][0], precedent["activites"][0]);
  for (const char* nom : {"Nord", "Sud"}) {
    EXPECT_EQ(fois(fmt::format("fichiers : « {} » pas relue, arbre précédent gardé (", nom)), 1u) << nom;
  }
  // A run that could load no tree still writes the file and starts the tool.
  EXPECT_EQ(appels_outil(), "--activites\n--activites\n");

  // The next run that reads the trees writes both afresh.
  d->vider_pannes();
  ecrire_l_arbre();
  const json frais = json::parse(arbre());
  ASSERT_EQ(frais["activites"].size(), 2u) << frais;
  // The added member is gone: once its tree loads, Nord is rebuilt and nothing of the old object
  // is merged in.
  EXPECT_FALSE(frais["activites"][0].contains("ajout"));
  EXPECT_EQ(frais["activites"][1]["projets"][0]["id"], id_projet(2));
}

// A damaged previous file never stops the write: the activities whose tree
// fails are then left out.
TEST_F(ArbreActivites, FichierPrecedentAbime) {
  activite(NORD, "Nord", "solo");
  arbres_illisibles();
  const std::string nord = R"({"nom":"Nord","org":")" + NORD + R"(","projets":[],"studio":false})";
  // In order: JSON cut short, plain text, `activites` as an object that even holds the right
  // `org`, an array whose elements do not fit, and bytes that are not UTF-8. Each reaches a
  // different guard in the reading or in `objet_precedent`, or the parser itself, and none may
  // throw.
  for (const std::string& abime : {R"({"activites":[)" + nord.substr(0, 20), std::string("pas du JSON"),
                                  R"({"activites":{"org":")" + NORD + R"("}})",
                                  std::string(R"({"activites":[3,{"org":7},"x"]})"), std::string("\xff\xfe")}) {
    SCOPED_TRACE(abime);
    // Damaged again for each case, because the run before it replaced the file with a valid one.
    ecrire(fichier(), abime);
    ecrire_l_arbre();
    EXPECT_EQ(arbre(), R"({"activites":[]})");
  }
}

TEST_F(ArbreActivites, RapportsDeLOutil) {
  activite(NORD, "Nord", "solo");
  struct Cas {
    const char* nom;
    std::string ligne;
    std::string statut;
    std::string journal;  // the line logged this run; empty: none
  };
  // The order matters, since each report is compared with the one before. Trimming makes the
  // second equal to the first, so it is not logged. The killed tool prints only a newline, trimmed
  // to nothing, which leaves two spaces before the parenthesis. The lone byte `\xe9` is not valid
  // UTF-8 and becomes U+FFFD, the three bytes `\xef\xbf\xbd`.
  const std::vector<Cas> cas = {
      {"d'abord", "  1 emplacement ajouté  ", "0", "fichiers : emplacements du Finder : 1 emplacement ajouté\n"},
      {"la même ligne", "1 emplacement ajouté", "0", ""},
      {"un échec", "aucune activité lue", "1",
       "fichiers : emplacements du Finder : aucune activité lue (l'outil a échoué : exit status: 1)\n"},
      {"le même échec", "aucune activité lue", "1", ""},
      {"tué", "", "tue", "fichiers : emplacements du Finder :  (l'outil a échoué : signal: 9)\n"},
      {"de l'UTF-8 abîmé", "r\xe9sultat", "0", "fichiers : emplacements du Finder : r\xef\xbf\xbdsultat\n"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    outil(c.ligne, c.statut);
    // The journal keeps the lines of earlier cases, so the checks compare counts before and after
    // the run.
    const auto lignes = fois("fichiers : emplacements du Finder");
    const auto celle_ci = c.journal.empty() ? 0u : fois(c.journal);
    ecrire_l_arbre();
    // Counts all report lines, so a silent case also fails if some other report is logged.
    EXPECT_EQ(fois("fichiers : emplacements du Finder"), lignes + (c.journal.empty() ? 0u : 1u)) << journal_appli();
    if (!c.journal.empty()) {
      EXPECT_EQ(fois(c.journal), celle_ci + 1) << journal_appli();
    }
  }
  // A tool that is not there.
  fs::remove(paquet / OUTIL_DOMAINE);
  ecrire_l_arbre();
  EXPECT_EQ(fois("fichiers : l'outil de l'emplacement n'a pas pu tourner ("), 1u) << journal_appli();
  // The tool comes last, so its absence does not keep the file from being written.
  EXPECT_EQ(arbre(), R"({"activites":[{"nom":"Nord","org":")" + NORD + R"(","projets":[],"studio":false}]})");
}

// Two failures at different steps, the member list and then the final rename. Both use the same
// journal message, and neither lets the tool run.
TEST_F(ArbreActivites, RienNEstEcritQuandLaListeOuLEcritureEchoue) {
  activite(NORD, "Nord", "solo");
  ecrire(fichier(), R"({"activites":[]})");
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/organization_members";
  p.statuts = {400};
  d->ajouter_panne(p);
  ecrire_l_arbre();
  EXPECT_EQ(fois("fichiers : arbre des activités pas écrit ("), 1u) << journal_appli();
  // Still the text put there by the test: the run ended before it came to write.
  EXPECT_EQ(lire(fichier()), R"({"activites":[]})");
  EXPECT_EQ(appels_outil(), "");

  // The rename fails on a folder that holds something.
  fs::remove(fichier());
  // A folder under the file's own name lets the temporary file be written in full and stops only
  // the rename.
  fs::create_directories(fichier() / "occupe");
  ecrire_l_arbre();
  EXPECT_EQ(fois("fichiers : arbre des activités pas écrit ("), 2u) << journal_appli();
  EXPECT_TRUE(fs::is_directory(fichier()));
  EXPECT_EQ(appels_outil(), "");
}

// Without the bundle or the shared container nothing runs, not even the
// library follow-up: the site is never asked.
TEST_F(ArbreActivites, SansPaquetNiConteneurRienNeSePasse) {
  activite(NORD, "Nord", "solo");
  liens({{id_projet(1), (maison / "VRIX" / "Nord" / "T").string()}});
  fs::create_directories(maison / "VRIX" / "Nord" / "T");
  // The test program does not run from a bundle.
  app->etat_ou_nouveau<fichiers::Paquet>().avec([](fichiers::Paquet& p) { p.racine = fichiers::racine_paquet(); });
  // Makes sure the missing bundle is really what the next run meets; otherwise the checks below
  // would prove nothing.
  ASSERT_FALSE(fichiers::racine_paquet(*app));
  // Taken before both runs and compared after them, so a single request from either would show.
  const auto requetes = d->journal().size();
  ecrire_l_arbre();
  // No home folder: no container.
  app->etat_ou_nouveau<fichiers::Paquet>().avec([this](fichiers::Paquet& p) { p.racine = paquet; });
  // The bundle is back at this point, so the container is the only thing missing in the second
  // run.
  definir("HOME", std::nullopt);
  definir("USERPROFILE", std::nullopt);
  ASSERT_FALSE(fichiers::conteneur_partage());
  ecrire_l_arbre();
  EXPECT_EQ(d->journal().size(), requetes);
  EXPECT_EQ(appels_outil(), "");
  // Leaving early is silent: no journal line says that the run did nothing.
  EXPECT_EQ(fois("fichiers :"), 0u);
}

// Two runs started together run one after the other; a reader polling the
// file meanwhile always finds a whole one.
TEST_F(ArbreActivites, DeuxToursEnsembleLUnApresLAutre) {
  activite(NORD, "Nord", "solo");
  for (int i = 1; i <= 300; ++i) projet(NORD, id_projet(i), fmt::format("Titre {}", i), "Collabs");
  // Each run of the tool notes its start and its end.
  ecrire(paquet / OUTIL_DOMAINE, fmt::format("#!/bin/sh\necho debut >> '{0}/tours'\nsleep 0.2\necho fin >> '{0}/tours'\n",
                                             racine.string()));
  std::atomic<bool> fini = false;
  std::atomic<int> lectures = 0;
  std::atomic<int> entieres = 0;
  // Polls while the runs write. Before the first rename there is no file, and such a round is not
  // counted. A half-written file would parse to a discarded value, raise `lectures` but not
  // `entieres`, and make the two differ at the end.
  std::thread lecteur([&] {
    while (!fini) {
      if (auto octets = fichiers::lire_tout(fichier())) {
        ++lectures;
        entieres += json::parse(*octets, nullptr, false).is_object();
      }
      std::this_thread::yield();
    }
  });
  // Both are started before either is awaited, so the second finds the permit taken and waits
  // through the first one's tool run as well.
  auto un = asio::co_spawn(app->executeur(), ecrire_arbre(*app), asio::use_future);
  auto deux = asio::co_spawn(app->executeur(), ecrire_arbre(*app), asio::use_future);
  // A zero wait only asks whether the future is ready, without blocking between checks.
  const auto pret = [](std::future<void>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  // Must stay non-fatal: returning here would destroy a thread that has not been joined, which
  // ends the whole program.
  EXPECT_TRUE(derouler([&] { return pret(un) && pret(deux); }));
  // Set before the join, since the reader's loop has no other way to end.
  fini = true;
  lecteur.join();
  // `get` throws again whatever exception ended the coroutine, so a failed run cannot pass unseen.
  un.get();
  deux.get();
  // Overlapping runs would put two "debut" in a row; the tool's pause leaves time for that to
  // happen.
  EXPECT_EQ(lire(racine / "tours"), "debut\nfin\ndebut\nfin\n");
  // Without at least one read, the equality below would hold at zero and show nothing.
  EXPECT_GT(lectures.load(), 0);
  EXPECT_EQ(entieres.load(), lectures.load());
  EXPECT_EQ(json::parse(arbre())["activites"][0]["projets"].size(), 300u);
}

}  // namespace
}  // namespace vrix::bibliotheque
