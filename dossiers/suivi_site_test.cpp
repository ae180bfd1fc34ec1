/*
 * Checks how journal rows become gestures, how site folder trees and the done ledger give paths,
 * which rows and cursors are accepted, and when a Live set makes a file keep its Mac name. The
 * translation tests touch no disk: monde() builds an in-memory state, traduire() exposes it
 * through the callbacks of a ContexteTraduction, and decrire() turns the resulting gesture into
 * text to compare. The tests of sets write real files under the fixture's folder and run the
 * coroutine on the app's executor, blocking on a future. In the case-by-case one, a single cache
 * is carried from call to call, so the order of its calls matters.
 */
#include "dossiers/suivi_site.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <future>
#include <set>

#include "service/ableton.hpp"
#include "service/commun.hpp"
#include "tests/appli_essai.hpp"
#include "tests/set_live_essai.hpp"

namespace vrix::suivi_site {
namespace {

using json = nlohmann::json;

// ---- Translation ----------------------------------------------------------------

const std::string PROJET = "p1";
// A project id that monde() gives neither a local folder nor a tree, for the rows about a project
// unknown on this Mac.
const std::string AUTRE = "p2";

// Everything a translation can read, held in plain containers so that a case can change one fact
// before traduire() runs.
struct Monde {
  Chemins fichiers;
  Chemins projets;
  Arbres arbres;
  // Stands for the disk. The lookup is on the exact path text, so a volume that ignores letter
  // case has to be imitated by inserting the second spelling as well.
  std::set<std::string> presents;
  // Empty unless a case fills it, so by default no ledger entry contradicts a deletion.
  IndexDesFaits faits;
  fs::path racine = "/m/Musique";
};

// The project "Morceau" with its site folders "Audio" (d1) and "Audio/Prises" (d2).
Monde monde() {
  Monde m;
  m.projets[PROJET] = "/m/Musique/Morceau";
  m.fichiers["f1"] = "/m/Musique/Morceau/Audio/voix.wav";
  m.fichiers["f2"] = "/m/Musique/Morceau/Audio/basse.wav";
  // f3 has a known path that is left out of `presents`: it plays the file the site knows but whose
  // local copy is gone. Adding it there would change the outcome of each case that uses f3.
  m.fichiers["f3"] = "/m/Musique/Morceau/Audio/Voix.wav";
  // The tree describes the site as it is after the event, since rename and move cases edit it
  // before translating. The former place of a folder comes from the row's `avant`, as with d2
  // going from "Prises" to "Bonnes prises".
  m.arbres[PROJET] = {{"d1", {std::nullopt, "Audio"}}, {"d2", {"d1", "Prises"}}, {"d3", {std::nullopt, "Vieux"}}};
  m.presents = {"/m/Musique/Morceau", "/m/Musique/Morceau/Audio", "/m/Musique/Morceau/Audio/voix.wav",
                "/m/Musique/Morceau/Audio/basse.wav", "/m/Musique/Morceau/Audio/Prises",
                "/m/Musique/Morceau/Vieux"};
  return m;
}

// The context holds references to the maps of `m` and its callbacks capture `m` by reference,
// which is sound because the context lives only for this call and the gesture is returned by
// value.
GesteDuSite traduire(const Monde& m, const Evenement& e) {
  const ContexteTraduction c{
      .fichiers = m.fichiers,
      .projets = m.projets,
      .dossier_du_site = [&m](const std::string& p,
                              const std::optional<std::string>& d) { return dossier_du_site(m.arbres, p, d); },
      .existe = [&m](const fs::path& p) { return m.presents.contains(p.string()); },
      .fichier_du_fait = [&m](const fs::path& p) { return fichier_du_fait(m.faits, m.racine, p); },
  };
  return traduire_evenement(e, c);
}

// Builds a row with the fixed id 1. A null `avant` or `apres` means the row carries none, and
// passing std::nullopt as the last argument makes a row without project, which is different from
// AUTRE, a project without a folder.
Evenement ev(std::string objet, std::string action, std::string objet_id, json avant = nullptr, json apres = nullptr,
             std::optional<std::string> projet = PROJET) {
  return {1, std::move(projet), std::move(objet), std::move(objet_id), std::move(action), std::move(avant),
          std::move(apres)};
}

// The text starts with the name of the alternative, so two different gestures on the same path
// never compare equal, and a failed case prints something readable. std::visit needs a call that
// accepts each alternative: a type added to GesteDuSite needs an overload here before this
// compiles.
std::string decrire(const GesteDuSite& g) {
  struct {
    std::string operator()(const Deplacer& d) { return "Deplacer " + d.de.string() + " -> " + d.vers.string(); }
    std::string operator()(const Ecarter& e) { return "Ecarter " + e.chemin.string(); }
    std::string operator()(const CreerDossier& c) { return "CreerDossier " + c.chemin.string(); }
    std::string operator()(const Descendre& d) { return "Descendre " + d.projet; }
    std::string operator()(const Ranger&) { return "Ranger"; }
    std::string operator()(const Rien& r) { return "Rien " + r.raison; }
  } v;
  return std::visit(v, g);
}

TEST(TraduireEvenement, TableDesCas) {
  // `preparer` may be left empty, in which case the world stays as monde() built it.
  struct Cas {
    std::string nom;
    std::function<void(Monde&)> preparer;
    Evenement evenement;
    GesteDuSite attendu;
  };
  const auto rien = [](std::string_view r) { return GesteDuSite(Rien{std::string(r)}); };
  const fs::path audio = "/m/Musique/Morceau/Audio";
  // A folder chain 65 deep: d1 at the top, c64 at the bottom.
  const auto chaine = [](Monde& m) {
    // The chain hangs below d1, which itself counts for one name: c63 resolves to 1 + 63 = 64
    // names, exactly PROFONDEUR_MAX, while c64 makes 65 and is refused.
    std::optional<std::string> parent = "d1";
    for (int i = 1; i <= 64; ++i) {
      const std::string id = "c" + std::to_string(i);
      m.arbres[PROJET][id] = {parent, "n" + std::to_string(i)};
      parent = id;
    }
  };
  // Some reasons cover several causes: a project title that is not text gives PROJET_SANS_DOSSIER,
  // a folder to create that is too deep to resolve gives DEJA_LA, and a moved file whose copy is
  // gone gives DEJA_EN_PLACE. Names count in their local form: "a/b.wav" is written "a:b.wav", so
  // a file already called that stays put. The title " Song " is trimmed and leaves a folder "Song
  // Project" as it is. A rename from "basse.wav" to "Basse.wav" goes through although the target
  // is reported as existing, because it is the same item.
  const std::vector<Cas> cas{
      {"project created", {}, ev("projet", "cree", "p9"), Descendre{"p9"}},
      {"project restored", {}, ev("projet", "restaure", "p9"), Descendre{"p9"}},
      {"project released", {}, ev("projet", "sortie", PROJET), Ranger{}},
      {"project moved", {}, ev("projet", "deplace", PROJET), Ranger{}},
      {"project deleted", {}, ev("projet", "supprime", PROJET), Ecarter{"/m/Musique/Morceau"}},
      {"project erased without a folder here", {}, ev("projet", "efface", AUTRE), rien(DEJA_ABSENT)},
      {"project deleted whose folder is gone",
       [](Monde& m) { m.presents.erase("/m/Musique/Morceau"); },
       ev("projet", "supprime", PROJET), rien(DEJA_ABSENT)},
      {"project renamed", {}, ev("projet", "renomme", PROJET, nullptr, {{"titre", "Chanson"}}),
       Deplacer{"/m/Musique/Morceau", "/m/Musique/Chanson"}},
      {"project renamed to Song while its folder is Song Project",
       [](Monde& m) { m.projets[PROJET] = "/m/Musique/Song Project"; },
       ev("projet", "renomme", PROJET, nullptr, {{"titre", " Song "}}), rien(TITRE_SANS_PROJECT)},
      {"project renamed to its folder's name", {}, ev("projet", "renomme", PROJET, nullptr, {{"titre", "Morceau"}}),
       rien(TITRE_SANS_PROJECT)},
      {"project renamed, title not text", {}, ev("projet", "renomme", PROJET, nullptr, {{"titre", 3}}),
       rien(PROJET_SANS_DOSSIER)},
      {"project renamed onto a folder taken",
       [](Monde& m) { m.presents.insert("/m/Musique/Chanson"); },
       ev("projet", "renomme", PROJET, nullptr, {{"titre", "Chanson"}}), rien(DEJA_A_CE_NOM)},
      {"file renamed", {}, ev("fichier", "renomme", "f2", nullptr, {{"nom", "guitare.wav"}}),
       Deplacer{audio / "basse.wav", audio / "guitare.wav"}},
      {"file renamed to the same name", {}, ev("fichier", "renomme", "f2", nullptr, {{"nom", "basse.wav"}}),
       rien(NOM_PRIS)},
      {"file renamed to the name it already has after the local form",
       [](Monde& m) { m.fichiers["f2"] = "/m/Musique/Morceau/Audio/a:b.wav"; m.presents.insert("/m/Musique/Morceau/Audio/a:b.wav"); },
       ev("fichier", "renomme", "f2", nullptr, {{"nom", "a/b.wav"}}), rien(NOM_PRIS)},
      {"file renamed by letter case only, the target reported as existing",
       [](Monde& m) { m.presents.insert("/m/Musique/Morceau/Audio/Basse.wav"); },
       ev("fichier", "renomme", "f2", nullptr, {{"nom", "Basse.wav"}}),
       Deplacer{audio / "basse.wav", audio / "Basse.wav"}},
      {"file renamed to a name another file holds", {},
       ev("fichier", "renomme", "f2", nullptr, {{"nom", "voix.wav"}}), rien(NOM_PRIS)},
      {"file renamed, no local copy", {}, ev("fichier", "renomme", "f3", nullptr, {{"nom", "x.wav"}}),
       rien(FICHIER_ABSENT)},
      {"file renamed, unknown here", {}, ev("fichier", "renomme", "f9", nullptr, {{"nom", "x.wav"}}),
       rien(FICHIER_ABSENT)},
      {"file moved into a site folder", {}, ev("fichier", "deplace", "f2", nullptr, {{"folderId", "d2"}}),
       Deplacer{audio / "basse.wav", audio / "Prises/basse.wav"}},
      {"file moved to the project's top", {}, ev("fichier", "deplace", "f2", nullptr, json::object()),
       Deplacer{audio / "basse.wav", "/m/Musique/Morceau/basse.wav"}},
      {"file moved onto a file present",
       [](Monde& m) { m.presents.insert("/m/Musique/Morceau/basse.wav"); },
       ev("fichier", "deplace", "f2", nullptr, {{"folderId", nullptr}}), rien(DEJA_EN_PLACE)},
      {"file moved whose copy is gone", {}, ev("fichier", "deplace", "f3", nullptr, json::object()),
       rien(DEJA_EN_PLACE)},
      {"file moved into an unknown folder", {}, ev("fichier", "deplace", "f2", nullptr, {{"folderId", "zz"}}),
       rien(DOSSIER_INCONNU)},
      {"file moved to a project without a folder", {},
       ev("fichier", "deplace", "f2", nullptr, json::object(), AUTRE), rien(PROJET_SANS_DOSSIER)},
      {"file moved, row without project", {},
       ev("fichier", "deplace", "f2", nullptr, json::object(), std::nullopt), rien(FICHIER_ABSENT)},
      {"file moved into a folder 65 deep", chaine,
       ev("fichier", "deplace", "f2", nullptr, {{"folderId", "c64"}}), rien(DOSSIER_INCONNU)},
      {"file deleted", {}, ev("fichier", "supprime", "f2"), Ecarter{audio / "basse.wav"}},
      {"file deleted while the done ledger names another file there",
       [](Monde& m) { m.faits["/m/Musique/Morceau/Audio/basse.wav"] = "f7"; },
       ev("fichier", "efface", "f2"), rien(DOUBLON)},
      {"file deleted, the ledger's id is the same",
       [](Monde& m) { m.faits["/m/Musique/Morceau/Audio/basse.wav"] = "f2"; },
       ev("fichier", "supprime", "f2"), Ecarter{audio / "basse.wav"}},
      {"file deleted, the ledger says vide",
       [](Monde& m) { m.faits["/m/Musique/Morceau/Audio/basse.wav"] = "vide"; },
       ev("fichier", "supprime", "f2"), Ecarter{audio / "basse.wav"}},
      {"file deleted, gone already", {}, ev("fichier", "supprime", "f3"), rien(DEJA_ABSENT)},
      {"file created", {}, ev("fichier", "cree", "f9"), Descendre{PROJET}},
      {"file restored without project", {}, ev("fichier", "restaure", "f9", nullptr, nullptr, std::nullopt),
       rien(SANS_PROJET)},
      {"version created", {}, ev("version", "cree", "v1"), Descendre{PROJET}},
      {"version created without project", {}, ev("version", "cree", "v1", nullptr, nullptr, std::nullopt),
       rien(SANS_PROJET)},
      {"version deleted", {}, ev("version", "supprime", "v1"), rien(SANS_EFFET)},
      {"Projet with a capital", {}, ev("Projet", "supprime", PROJET), rien(SANS_EFFET)},
      {"unknown action on a folder", {}, ev("dossier", "sortie", "d1"), rien(SANS_EFFET)},
      {"folder created",
       [](Monde& m) { m.arbres[PROJET]["d4"] = {"d1", "Voix"}; },
       ev("dossier", "cree", "d4"), CreerDossier{audio / "Voix"}},
      {"folder created already there", {}, ev("dossier", "cree", "d2"), rien(DEJA_LA)},
      {"folder created 65 deep", chaine, ev("dossier", "cree", "c64"), rien(DEJA_LA)},
      {"folder created 64 deep",
       chaine, ev("dossier", "cree", "c63"), CreerDossier{[] {
         // Audio followed by n1 to n63 makes 64 names inside the project folder, the deepest path
         // still accepted.
         fs::path p = "/m/Musique/Morceau/Audio";
         for (int i = 1; i <= 63; ++i) p /= "n" + std::to_string(i);
         return p;
       }()}},
      {"folder created in a project without a folder", {}, ev("dossier", "cree", "d4", nullptr, nullptr, AUTRE),
       rien(PROJET_SANS_DOSSIER)},
      {"folder renamed",
       [](Monde& m) { m.arbres[PROJET]["d2"] = {"d1", "Bonnes prises"}; },
       ev("dossier", "renomme", "d2", {{"nom", "Prises"}}), Deplacer{audio / "Prises", audio / "Bonnes prises"}},
      {"top folder renamed",
       [](Monde& m) { m.arbres[PROJET]["d3"] = {std::nullopt, "Anciens"}; },
       ev("dossier", "renomme", "d3", {{"nom", "Vieux"}}),
       Deplacer{"/m/Musique/Morceau/Vieux", "/m/Musique/Morceau/Anciens"}},
      {"folder renamed already", {}, ev("dossier", "renomme", "d2", {{"nom", "Prises"}}), rien(DEJA_EN_PLACE)},
      {"folder renamed, former name unknown", {}, ev("dossier", "renomme", "d2", json::object()),
       rien(ANCIEN_INCONNU)},
      {"folder moved to the top",
       [](Monde& m) { m.arbres[PROJET]["d2"] = {std::nullopt, "Prises"}; },
       ev("dossier", "deplace", "d2", {{"parentId", "d1"}}),
       Deplacer{audio / "Prises", "/m/Musique/Morceau/Prises"}},
      {"folder moved, unknown now", {}, ev("dossier", "deplace", "zz", {{"parentId", "d1"}}), rien(DOSSIER_INCONNU)},
      {"folder moved from an unknown parent",
       [](Monde& m) { m.arbres[PROJET]["d2"] = {std::nullopt, "Prises"}; },
       ev("dossier", "deplace", "d2", {{"parentId", "zz"}}), rien(ANCIEN_INCONNU)},
      {"folder deleted", {}, ev("dossier", "supprime", "d2", {{"parentId", "d1"}, {"nom", "Prises"}}),
       Ecarter{audio / "Prises"}},
      {"folder deleted at the top", {}, ev("dossier", "efface", "d3", {{"nom", "Vieux"}}),
       Ecarter{"/m/Musique/Morceau/Vieux"}},
      {"folder deleted, gone already", {}, ev("dossier", "supprime", "d9", {{"nom", "Autre"}}), rien(DEJA_ABSENT)},
      {"folder deleted, name unknown", {}, ev("dossier", "supprime", "d2", {{"parentId", "d1"}}),
       rien(EMPLACEMENT_INCONNU)},
      {"folder deleted under an unknown parent", {},
       ev("dossier", "supprime", "d2", {{"parentId", "zz"}, {"nom", "Prises"}}), rien(EMPLACEMENT_INCONNU)},
  };
  for (const auto& c : cas) {
    // A fresh world for each case, so that what one `preparer` erases or inserts cannot leak into
    // the next.
    Monde m = monde();
    // Calling an empty std::function throws std::bad_function_call, hence the test before the
    // call.
    if (c.preparer) c.preparer(m);
    EXPECT_EQ(decrire(traduire(m, c.evenement)), decrire(c.attendu)) << c.nom;
  }
}

// Hostile site names never give a path outside the folder they are written in.
TEST(TraduireEvenement, UnNomHostileResteDansSonDossier) {
  const fs::path audio = "/m/Musique/Morceau/Audio";
  // Names that climb, contain a separator, are empty or are only dots; each goes through the four
  // gestures that build a path from a site name.
  for (const std::string nom : {"../../x", "a/b", "", ".", "..", "/", "../"}) {
    Monde m = monde();
    const auto fichier = traduire(m, ev("fichier", "renomme", "f2", nullptr, {{"nom", nom}}));
    // A refusal is also an acceptable answer to a rename, so the target is checked only when a
    // move is proposed.
    if (const auto* d = std::get_if<Deplacer>(&fichier)) {
      EXPECT_EQ(d->vers.parent_path(), audio) << nom;
      // The parent alone proves too little: parent_path() works on the text, so for "Audio/.." it
      // still gives "Audio" although the path leads out of it. The last component must therefore
      // be a real name too.
      EXPECT_TRUE(commun::nom_final(d->vers)) << nom;
    }
    const auto projet = traduire(m, ev("projet", "renomme", PROJET, nullptr, {{"titre", nom}}));
    if (const auto* d = std::get_if<Deplacer>(&projet)) {
      EXPECT_EQ(d->vers.parent_path(), fs::path("/m/Musique")) << nom;
    }

    // The same name now comes from the site tree instead of the row, which is the other way a name
    // reaches a path.
    m.arbres[PROJET]["d4"] = {"d1", nom};
    const auto cree = traduire(m, ev("dossier", "cree", "d4"));
    // Creation must still give a folder, under a harmless form of the name. The assertion stops
    // the test here because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<CreerDossier>(cree)) << nom;
    EXPECT_EQ(std::get<CreerDossier>(cree).chemin.parent_path(), audio) << nom;
    // No item of this world bears one of these names, so nothing may be put aside. If ".." were
    // resolved, the path would become the project folder, which is present, and the whole project
    // would go to the bin.
    const auto supprime = traduire(m, ev("dossier", "supprime", "d4", {{"parentId", "d1"}, {"nom", nom}}));
    EXPECT_TRUE(std::holds_alternative<Rien>(supprime)) << nom << " " << decrire(supprime);
  }
}

TEST(DossierDuSite, ChainesEtBoucles) {
  Arbres a;
  // x and y are each other's parent, so climbing from either never reaches the top. u is resolved
  // from leaf to top and gives "Haut" then "a/b", whose slash is written as a colon.
  a["p"] = {{"x", {"y", "X"}}, {"y", {"x", "Y"}}, {"t", {std::nullopt, "Haut"}}, {"u", {"t", "a/b"}}};
  // A known project without a folder id gives the empty path, meaning its top. That is distinct
  // from none, which a project without a tree gives below; a caller must not confuse the two.
  EXPECT_EQ(dossier_du_site(a, "p", std::nullopt), fs::path());
  EXPECT_EQ(dossier_du_site(a, "p", "u"), fs::path("Haut/a:b"));
  EXPECT_EQ(dossier_du_site(a, "p", "x"), std::nullopt);  // a loop
  EXPECT_EQ(dossier_du_site(a, "p", "absent"), std::nullopt);
  EXPECT_EQ(dossier_du_site(a, "q", std::nullopt), std::nullopt);
  // 64 names pass, a 65th is refused.
  Arbres b;
  std::optional<std::string> parent;
  // Folder number i lies i names deep: "1" has no parent and each next one hangs below the
  // previous.
  for (int i = 1; i <= 65; ++i) {
    b["p"][std::to_string(i)] = {parent, "n"};
    parent = std::to_string(i);
  }
  const auto profond = dossier_du_site(b, "p", "64");
  ASSERT_TRUE(profond);
  EXPECT_EQ(commun::composantes(*profond).size(), 64u);
  EXPECT_EQ(dossier_du_site(b, "p", "65"), std::nullopt);
}

TEST(DossierDuSite, LignesDesDossiers) {
  // A parent that is not text counts as no parent, so "b" lands at the top. The last three rows
  // are skipped: an id that is a number, a null name, and a row that is not an object.
  const auto arbre = arbre_de_lignes({json{{"id", "a"}, {"parent_id", nullptr}, {"name", "A"}},
                                      json{{"id", "b"}, {"parent_id", 4}, {"name", "B"}},
                                      json{{"id", 3}, {"name", "C"}}, json{{"id", "d"}, {"name", nullptr}}, json(2)});
  EXPECT_EQ(arbre, (ArbreDuProjet{{"a", {std::nullopt, "A"}}, {"b", {std::nullopt, "B"}}}));
}

TEST(FichierDuFait, IndexEtRacine) {
  // Both "vide" and the empty text are ledger entries that name no site file. They must read as
  // none, otherwise a deletion would take them for another file's id and be refused as a
  // duplicate.
  const IndexDesFaits index{{"/m/Musique/a.wav", "f1"}, {"/m/Musique/v.wav", "vide"}, {"/m/Musique/e.wav", ""}};
  EXPECT_EQ(fichier_du_fait(index, "/m/Musique", "/m/Musique/a.wav"), "f1");
  // The followed folder's own spelling of its name.
  EXPECT_EQ(fichier_du_fait(index, "/m/Musique", "/m/MUSIQUE/a.wav"), "f1");
  EXPECT_EQ(fichier_du_fait(index, "/m/Musique", "/m/Musique/v.wav"), std::nullopt);
  EXPECT_EQ(fichier_du_fait(index, "/m/Musique", "/m/Musique/e.wav"), std::nullopt);
  EXPECT_EQ(fichier_du_fait(index, "/m/Musique", "/m/Musique/b.wav"), std::nullopt);
}

TEST(ReporterFaits, LesEntreesSousLAncienCheminSontAjouteesSousLeNouveau) {
  // "/m/AB/z.wav" begins with the text "/m/A" without lying under that folder, so a plain prefix
  // comparison would wrongly carry it over. The entry "/m/A" itself is the case of a single file
  // being moved.
  IndexDesFaits index{{"/m/A/x.wav", "f1"}, {"/m/A/s/y.wav", "f2"}, {"/m/AB/z.wav", "f3"}, {"/m/A", "f4"}};
  reporter_faits(index, "/m/A", "/m/B");
  // The old entries stay beside the new ones: the index only grows, from four entries to seven.
  EXPECT_EQ(index, (IndexDesFaits{{"/m/A/x.wav", "f1"},
                                  {"/m/A/s/y.wav", "f2"},
                                  {"/m/AB/z.wav", "f3"},
                                  {"/m/A", "f4"},
                                  {"/m/B/x.wav", "f1"},
                                  {"/m/B/s/y.wav", "f2"},
                                  {"/m/B", "f4"}}));
}

TEST(NomPris, CasDeLaPartie) {
  // Holds both "b.wav" and "B.wav" in the same folder, as a volume that ignores letter case would
  // answer for one single file.
  const std::set<std::string> la{"/d/b.wav", "/d/B.wav", "/e/a.wav", "b.wav"};
  const auto existe = [&](const fs::path& p) { return la.contains(p.string()); };
  EXPECT_FALSE(nom_pris(existe, "/d/a.wav", "/d/c.wav"));
  EXPECT_TRUE(nom_pris(existe, "/d/a.wav", "/d/b.wav"));
  EXPECT_FALSE(nom_pris(existe, "/d/b.wav", "/d/B.wav"));  // letter case only: the item itself
  EXPECT_TRUE(nom_pris(existe, "/f/a.wav", "/e/a.wav"));   // other parent
  EXPECT_TRUE(nom_pris(existe, "/d/a.wav", "b.wav"));      // one parent only
  // The doubled slash does not make the parents differ, so this is still a change of letter case
  // within one folder.
  EXPECT_FALSE(nom_pris(existe, "/d//b.WAV", "/d/b.wav"));
}

// ---- Rows and cursor -------------------------------------------------------------

TEST(EvenementDeLigne, ChampsEtLignesRejetees) {
  const auto e = evenement_de_ligne(json::parse(
      R"({"id":7,"project_id":"p","objet":"fichier","objet_id":"f","action":"renomme","avant":{"nom":"a"},"apres":null})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Evenement{7, "p", "fichier", "f", "renomme", json{{"nom", "a"}}, nullptr}));
  // Optional fields of the wrong type do not reject the row: the numeric `objet_id` becomes empty
  // and the numeric `project_id` becomes none. An id of 0 is valid.
  const auto defauts = evenement_de_ligne(json::parse(R"({"id":0,"objet":"x","action":"y","objet_id":5,"project_id":1})"));
  ASSERT_TRUE(defauts);
  EXPECT_EQ(*defauts, (Evenement{0, std::nullopt, "x", "", "y", nullptr, nullptr}));
  // The parser keeps -1 as a signed integer and 1.5 as a float, so neither passes as an unsigned
  // id. Values that are not objects give none instead of throwing.
  for (const char* t : {R"({"id":"7","objet":"a","action":"b"})", R"({"id":-1,"objet":"a","action":"b"})",
                        R"({"id":1.5,"objet":"a","action":"b"})", R"({"id":1,"objet":2,"action":"b"})",
                        R"({"id":1,"action":"b"})", R"({"id":1,"objet":"a","action":null})", R"([1])", "null"}) {
    EXPECT_EQ(evenement_de_ligne(json::parse(t)), std::nullopt) << t;
  }
}

TEST(ConcerneLeMac, SeulesLesLignesQuiPeuventBougerQuelqueChose) {
  const auto e = [](std::string o, std::string a) { return Evenement{1, "p", std::move(o), "x", std::move(a), {}, {}}; };
  // A folder "efface" does not count although a folder "supprime" does, and these five rows
  // together are still not enough.
  EXPECT_FALSE(concerne_le_mac({e("fichier", "renomme"), e("dossier", "deplace"), e("dossier", "efface"),
                                e("fichier", "efface"), e("version", "cree")}));
  // One row that counts is enough, wherever it stands in the list.
  EXPECT_TRUE(concerne_le_mac({e("fichier", "renomme"), e("projet", "renomme")}));
  EXPECT_TRUE(concerne_le_mac({e("fichier", "deplace")}));
  EXPECT_TRUE(concerne_le_mac({e("dossier", "supprime")}));
  EXPECT_FALSE(concerne_le_mac({}));
}

TEST(Curseur, LectureEtEcriture) {
  EXPECT_EQ(texte_du_curseur(12), R"({"curseur":12})");
  // The largest 64-bit value must survive the round trip; passing through a double or a signed
  // integer would change it.
  EXPECT_EQ(curseur_du_texte(texte_du_curseur(18446744073709551615ull)), 18446744073709551615ull);
  // A cursor of 0 is a real position, not the absence of one, and spaces in the text do not
  // matter.
  EXPECT_EQ(curseur_du_texte(R"({ "curseur" : 0 })"), 0u);
  for (const char* t : {R"({"curseur":"12"})", R"({"curseur":-3})", R"({"curseur":1.5})", R"({"autre":3})", "[3]",
                        "3", "", "{", R"({"curseur":null})"}) {
    EXPECT_EQ(curseur_du_texte(t), std::nullopt) << t;
  }
}

// ---- Sets ----------------------------------------------------------------------------

// A set whose text is `octets` zero bytes, written without ever holding them.
void set_de_zeros(const fs::path& chemin, std::uint64_t octets) {
  fs::create_directories(chemin.parent_path());
  // Zeros compress so well that the file stays small on disk while its text is huge.
  gzFile f = gzopen(chemin.c_str(), "wb6");
  ASSERT_NE(f, nullptr);
  static const std::array<char, 1 << 20> zeros{};
  // Whole blocks of 1 MiB are written, so a size that is not a multiple is rounded up; 600 MiB
  // takes exactly 600 writes.
  for (std::uint64_t ecrit = 0; ecrit < octets; ecrit += zeros.size()) {
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_GT(gzwrite(f, zeros.data(), zeros.size()), 0);
  }
  // Closing writes out the buffered data and the gzip trailer. Without it the file would be cut
  // short, and reading it could fail for a reason other than its size.
  gzclose(f);
}

class SonsDesSets : public essai::AppliEssai {};

TEST_F(SonsDesSets, NomsDesSetsDuDossier) {
  const fs::path p = racine / "Projet";
  ecrire(p / "Projet.als", essai::set_live({"Voix.wav", "Écho.WAV"}));
  // The set lies in a subfolder and its extension is in capitals: the search goes down the tree
  // and ignores the case of ".als".
  ecrire(p / "Versions/ancien.ALS", essai::set_live({"basse.aif"}));
  // Neither what "Samples" holds nor hidden sets count.
  ecrire(p / "Samples/caché.als", "pas un gzip");
  // This file and the one in "Samples" are not gzip, so reading either would turn the whole answer
  // into none; a result below proves that both were skipped.
  ecrire(p / "._Projet.als", "pas un gzip");
  const auto noms = sons_des_sets(p);
  ASSERT_TRUE(noms);
  // The expected names go through nom_comparable as well, so the test does not depend on the exact
  // form it gives to accents and capitals.
  EXPECT_EQ(*noms, (std::set<std::string>{commun::nom_comparable("Voix.wav"), commun::nom_comparable("Écho.WAV"),
                                          commun::nom_comparable("basse.aif")}));

  // One set that cannot be read voids the answer for the whole folder. A partial list would let a
  // rename break the set that was not understood.
  ecrire(p / "Versions/abime.als", "\x1f\x8b pas vraiment");
  EXPECT_EQ(sons_des_sets(p), std::nullopt);
  EXPECT_EQ(sons_des_sets(racine / "absent"), std::nullopt);
}

// A set that expands to 600 MiB is a set that cannot be read: the Mac name is
// kept, and the memory never holds its text.
TEST_F(SonsDesSets, UnSetQuiGonflePlusQueLePlafondGardeLeNom) {
  const fs::path p = racine / "Projet";
  set_de_zeros(p / "Projet.als", 600ull << 20);
  // Called without a limit, so the default ceiling is the one that refuses the text.
  const auto texte = ableton::lire_texte_set(p / "Projet.als");
  EXPECT_FALSE(texte);

  Chemins projets{{"p1", p}};
  NomsDesSets cache;
  const Evenement e{1, "p1", "fichier", "f", "renomme", nullptr, nullptr};
  // The coroutine takes `projets` and `cache` by reference, so both are declared before it and
  // outlive the wait on the future.
  auto f = asio::co_spawn(app->executeur(), utilise_par_un_set(*app, p / "voix.wav", e, projets, cache),
                          asio::use_future);
  // The time limit turns a read that never ends into a failure instead of a blocked test run.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // The failure is cached too, under the folder's path text. at() throws when the key is missing,
  // so this also shows that an entry was stored.
  EXPECT_EQ(cache.at(p.string()), std::nullopt);
  struct rusage u {};
  // The peak covers the whole process since its start, so tests run earlier in the same process
  // count towards it.
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &u), 0);
  EXPECT_LT(u.ru_maxrss, 1024L * 1024L) << "Kio";  // below 1 GiB
  // Keeping the name must leave a line in the journal, as the file then has different names on the
  // site and on the Mac.
  EXPECT_NE(lire(donnees() / "journal.txt")
                .find("suivi du site : « " + (p / "voix.wav").string() + " » garde son nom sur le Mac, un set en a besoin"),
            std::string::npos);
}

TEST_F(SonsDesSets, LeTestDuSetCasParCas) {
  const fs::path p = racine / "Projet";
  ecrire(p / "Projet.als", essai::set_live({"voix.wav"}));
  const Chemins projets{{"p1", p}};
  // Shared by all the calls below on purpose, as one pass would do; the last check relies on what
  // the earlier ones stored.
  NomsDesSets cache;
  // get() blocks until the coroutine has finished, which keeps the local event `e`, passed by
  // reference, alive for as long as it is read.
  const auto tester = [&](const fs::path& chemin, std::optional<std::string> projet) {
    const Evenement e{1, std::move(projet), "fichier", "f", "renomme", nullptr, nullptr};
    auto f = asio::co_spawn(app->executeur(), utilise_par_un_set(*app, chemin, e, projets, cache), asio::use_future);
    return f.get();
  };
  // The set says "voix.wav" and the file is "VOIX.wav": names are matched in their comparable
  // form, whatever the file's folder.
  EXPECT_TRUE(tester(p / "Audio/VOIX.wav", "p1"));
  EXPECT_FALSE(tester(p / "Audio/basse.wav", "p1"));
  EXPECT_TRUE(tester(p / "Samples/basse.wav", "p1"));   // whatever the sets say
  EXPECT_FALSE(tester(p / "samples/basse.wav", "p1"));  // "Samples" exactly
  // Without a known project folder there are no sets to look at, and doubt keeps the Mac name.
  EXPECT_TRUE(tester(p / "basse.wav", "p2"));           // no folder for the project here
  EXPECT_TRUE(tester(p / "basse.wav", std::nullopt));
  // The folder is read once per pass: a set written since is not seen.
  ecrire(p / "Autre.als", essai::set_live({"basse.wav"}));
  // The new set does name "basse.wav", so an empty cache would give true here.
  EXPECT_FALSE(tester(p / "Audio/basse.wav", "p1"));
}

TEST_F(SonsDesSets, LePlafondDuTexte) {
  const fs::path set = racine / "a.als";
  // The 1000 repeated characters compress to far fewer bytes, so the limits below can only concern
  // the expanded text, not the size of the file.
  ecrire(set, essai::gzip(std::string(1000, 'x')));
  ASSERT_TRUE(ableton::lire_texte_set(set, 1000));
  EXPECT_EQ(ableton::lire_texte_set(set, 1000)->size(), 1000u);
  // One byte over the limit gives a failure, not a text cut at 999, which could hide names the set
  // refers to.
  EXPECT_FALSE(ableton::lire_texte_set(set, 999));
  EXPECT_FALSE(ableton::lire_texte_set(racine / "absent.als"));
}

}  // namespace
}  // namespace vrix::suivi_site
