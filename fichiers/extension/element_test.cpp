/*
 * Checks items, identifiers, the kept set and dates, mostly through tables of cases run against a
 * test application. The fixture writes garder.json into the application's container and builds
 * folders under the root. An item reads the kept set at construction, so the file has to be
 * written before the items are built. A rewritten file is seen only after the test clock has moved
 * on by a full second, and several tests count on that.
 */
#include "fichiers/extension/element.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fichiers/extension/session.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "service/fichiers.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;
namespace cap = plateforme::capacite;

const std::string R(RACINE);

class ElementExtension : public essai::AppliEssai {
 protected:
  // The directory is created first because nothing may have made it yet. A failed ASSERT_TRUE
  // leaves this helper only, not the calling test. The cached set is untouched: after a rewrite,
  // the caller has to advance the clock.
  void garder_json(std::string_view contenu) {
    auto dossier = conteneur(*app);
    ASSERT_TRUE(dossier);
    fs::create_directories(*dossier);
    ecrire(*dossier / "garder.json", contenu);
  }
  // Size, version and date keep their defaults, which is why the folders below expect a content
  // version of "1-".
  Element dossier(std::string id, std::string nom = "Mix") { return Element(*app, std::move(id), R, nom, true); }
};

TEST_F(ElementExtension, ProprietesParSorteDElement) {
  // This comes before any folder is built, since the first one would cache an empty set for a
  // second. "f:F1" is listed on purpose, to show that a file stays unkept all the same.
  garder_json(R"(["p:P1","f:F1","n:N1"])");
  const auto types = plateforme::types_contenu_systeme();
  // This is 2024-05-03T10:15:30Z, the instant the date test reads from text.
  const Date midi = Date{} + 1714731330s;
  struct Cas {
    const char* nom;
    Element e;
    std::string type;
    std::uint32_t capacites;
    std::optional<std::int64_t> taille;
    plateforme::PolitiqueContenu politique;
    std::string version_contenu;
  };
  using P = plateforme::PolitiqueContenu;
  const std::string lien = "/home/ana/VRIX/En cours/Mix";
  // The linked project is given a size of 99 and must report none, and its content version ends
  // with the link target. 47 is the union of a deposit's five capabilities written as a plain
  // number, so a change in the value of a flag shows up here.
  const std::vector<Cas> cas = {
      {"fichier WAV", Element(*app, "f:F1", "p:P1", "Kick.WAV", false, 1234, 3, midi), "audio/x-wav", cap::LIRE, 1234,
       P::Heritee, "3-"},
      {"sans extension", Element(*app, "f:F2", "p:P1", "Lisez-moi", false, 7), "application/octet-stream", cap::LIRE, 7,
       P::Heritee, "1-"},
      {"projet lié", Element(*app, "l:P2", R, "Mix", false, 99, 1, midi, lien), "inode/symlink", cap::LIRE,
       std::nullopt, P::Heritee, "1-" + lien},
      {"projet gardé", dossier("p:P1"), "inode/directory", cap::LIRE, std::nullopt, P::TelechargerEtGarder, "1-"},
      {"projet non gardé", dossier("p:P9"), "inode/directory", cap::LIRE, std::nullopt, P::Heritee, "1-"},
      {"dossier du site", dossier("d:P1:D1"), "inode/directory", cap::LIRE, std::nullopt, P::Heritee, "1-"},
      {"rubrique", dossier("r:En cours"), "inode/directory", cap::LIRE | cap::ECRIRE, std::nullopt, P::Heritee, "1-"},
      {"racine", dossier(R), "inode/directory", cap::LIRE | cap::ECRIRE, std::nullopt, P::Heritee, "1-"},
      {"dépôt fichier", Element(*app, "n:N2", R, "a.txt", false, 5, 1700), "text/plain", 47, 5, P::Heritee, "1700-"},
      {"dépôt dossier gardé", dossier("n:N1"), "inode/directory", 47, std::nullopt, P::TelechargerEtGarder, "1-"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const auto p = c.e.proprietes(*types);
    EXPECT_EQ(p.type_contenu, c.type);
    EXPECT_EQ(p.capacites, c.capacites);
    EXPECT_EQ(p.taille, c.taille);
    EXPECT_EQ(p.politique, c.politique);
    EXPECT_EQ(p.version_contenu, c.version_contenu);
    EXPECT_EQ(p.identifiant, c.e.identifiant());
    EXPECT_EQ(p.parent, c.e.parent());
    EXPECT_EQ(p.modifie, c.e.modifie());
    EXPECT_EQ(p.cible_lien, c.e.lien());
    if (c.e.lien()) {
      EXPECT_EQ(p.decorations, std::vector<std::string>{"app.vrix.radivo.fichiers.surCeMac"});
    } else {
      EXPECT_FALSE(p.decorations);
    }
  }
  // A listed identifier keeps only a folder.
  EXPECT_FALSE(Element(*app, "f:F1", "p:P1", "x", false).garde());
  // The parts are FORME, the version, the name, the kept flag and the parent, joined by dashes.
  EXPECT_EQ(dossier("p:P1").version_metadonnees(), "4-1-Mix-true-NSFileProviderRootContainerItemIdentifier");
}

TEST_F(ElementExtension, NomEtVersionDeMetadonnees) {
  // Each slash becomes a colon, a trailing one included, while a colon already in the name stays.
  EXPECT_EQ(dossier("r:x", "AC/DC").nom(), "AC:DC");
  EXPECT_EQ(dossier("r:x", "a/b/").nom(), "a:b:");
  EXPECT_EQ(dossier("r:x", "10:30").nom(), "10:30");
  EXPECT_EQ(dossier("r:x").version_metadonnees(), "4-1-Mix-false-NSFileProviderRootContainerItemIdentifier");
  // Only the name is rewritten: "n/m" becomes "n:m", and the parent's own colons pass through as
  // they are.
  EXPECT_EQ(Element(*app, "f:F", "d:P:D", "n/m", false, 0, 12).version_metadonnees(), "4-12-n:m-false-d:P:D");
}

TEST_F(ElementExtension, TypesDuDoubleParTable) {
  plateforme::essai::TypesContenuEssai types;
  types.table = {{"wav", "audio/x-wav"}};
  EXPECT_EQ(Element(*app, "f:1", R, "a.wav", false).proprietes(types).type_contenu, "audio/x-wav");
  // The double matches the extension exactly, so capitals miss the table, unlike "Kick.WAV" with
  // the system's types above. A name without a dot has no extension to look up.
  EXPECT_EQ(Element(*app, "f:1", R, "a.WAV", false).proprietes(types).type_contenu, "application/octet-stream");
  EXPECT_EQ(Element(*app, "f:1", R, "wav", false).proprietes(types).type_contenu, "application/octet-stream");
}

TEST_F(ElementExtension, IdentifiantsEtEcrivable) {
  struct Cas {
    std::string id;
    Sorte sorte;
    std::string charge;
    bool ecrivable;
  };
  // Prefixes are case-sensitive, so "R:x" is unknown. The working set's identifier is neither the
  // root nor prefixed, so it is unknown and not writable.
  const std::vector<Cas> cas = {
      {R, Sorte::Racine, "", true},
      {"r:En cours\x1fX", Sorte::Rubrique, "En cours\x1fX", true},
      {"n:0b0c", Sorte::Depot, "0b0c", true},
      {"p:P", Sorte::Projet, "P", false},
      {"l:P", Sorte::Lien, "P", false},
      {"d:P:D", Sorte::Dossier, "P:D", false},
      {"f:F", Sorte::Fichier, "F", false},
      {"R:x", Sorte::Inconnue, "", false},
      {"NSFileProviderWorkingSetContainerItemIdentifier", Sorte::Inconnue, "", false},
      {"", Sorte::Inconnue, "", false},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.id);
    const auto i = lire_identifiant(c.id);
    EXPECT_EQ(i.sorte, c.sorte);
    EXPECT_EQ(i.charge, c.charge);
    EXPECT_EQ(ecrivable(c.id), c.ecrivable);
  }
  struct Coupe {
    std::string charge;
    std::optional<DossierDuSite> attendu;
  };
  // A payload made of colons alone has nothing left once the leading ones are skipped, and "P:"
  // lacks its folder part.
  const std::vector<Coupe> coupes = {
      {"P:D", DossierDuSite{"P", "D"}},       {"::P:D", DossierDuSite{"P", "D"}},
      {"P:D:E", DossierDuSite{"P", "D:E"}},  {"P::D", DossierDuSite{"P", ":D"}},
      {"P:", std::nullopt},                  {"P", std::nullopt},
      {":::", std::nullopt},                 {"", std::nullopt},
  };
  for (const auto& c : coupes) EXPECT_EQ(lire_dossier_du_site(c.charge), c.attendu) << c.charge;
  EXPECT_EQ(id_dossier({}), R);
  EXPECT_EQ(id_dossier({"En cours"}), "r:En cours");
  // The literal is split because a hex escape swallows each hex digit after it: the E of "En" and
  // the final B would otherwise join "\x1f".
  EXPECT_EQ(id_dossier({"A", "En cours", "B"}), "r:A\x1f" "En cours\x1f" "B");
}

TEST_F(ElementExtension, GardesRelusAuPlusUneFoisParSeconde) {
  garder_json(R"(["p:A"])");
  EXPECT_TRUE(dossier("p:A").garde());
  // The new list is on disk, but the set cached by the folder above still answers at 999 ms. One
  // more millisecond makes its age exactly one second, which is no longer under the limit, and the
  // file is read again.
  garder_json(R"(["p:B"])");
  horloge->avancer(999ms);
  EXPECT_TRUE(dossier("p:A").garde());
  EXPECT_FALSE(dossier("p:B").garde());
  horloge->avancer(1ms);
  EXPECT_FALSE(dossier("p:A").garde());
  EXPECT_TRUE(dossier("p:B").garde());
}

TEST_F(ElementExtension, GardesIllisiblesDonnentLEnsembleVidePourUneSeconde) {
  for (const char* contenu : {R"({"p:A":true})", "12", "[\"p:A\"", R"(["p:A",3])"}) {
    SCOPED_TRACE(contenu);
    // Ages the set cached by the previous round by a full second, so that this round's content is
    // really read.
    horloge->avancer(1s);
    garder_json(contenu);
    EXPECT_TRUE(gardes(*app).empty());
    garder_json(R"(["p:A"])");
    // The good list is already in place, but the empty result was cached like any other: at 500 ms
    // "p:A" is still unkept, at 1000 ms it is kept.
    horloge->avancer(500ms);
    EXPECT_FALSE(dossier("p:A").garde());
    horloge->avancer(500ms);
    EXPECT_TRUE(dossier("p:A").garde());
  }
  fs::remove(*conteneur(*app) / "garder.json");
  horloge->avancer(1s);
  EXPECT_TRUE(gardes(*app).empty());
}

TEST_F(ElementExtension, ConteneurFixeAuPremierUsage) {
  // The first call settles the path. A later change of the environment must not move it, or the
  // application would look for its files in another place halfway through its run.
  const auto premier = conteneur(*app);
  ASSERT_TRUE(premier);
  EXPECT_EQ(*premier, *fichiers::conteneur_partage());
  definir("HOME", std::nullopt);
  definir("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(conteneur(*app), premier);
}

TEST(DateExtension, TextesEtAutresValeurs) {
  const Date epoque{};
  const auto j = [](const char* t) { return nlohmann::json::parse(t); };
  struct Cas {
    nlohmann::json valeur;
    Date attendu;
  };
  const Date instant = Date{} + 1714731330s;
  // A bare number is not taken as a timestamp, even one equal to the expected seconds, and a day
  // without a time counts as unreadable. With an offset, 12:15:30+02:00 is 10:15:30Z, the same
  // instant as the plain form.
  const std::vector<Cas> cas = {
      {nullptr, epoque},
      {j("1714731330"), epoque},
      {j("true"), epoque},
      {j(R"(["2024-05-03T10:15:30Z"])"), epoque},
      {"2024-05-03", epoque},
      {"pas une date", epoque},
      {"2024-05-03T10:15:30Z", instant},
      {"2024-05-03T10:15:30.123Z", instant + 123ms},
      {"2024-05-03T12:15:30+02:00", instant},
      {"2024-05-03T12:15:30.5+02:00", instant + 500ms},
  };
  EXPECT_EQ(date(static_cast<const nlohmann::json*>(nullptr)), epoque);
  for (const auto& c : cas) EXPECT_EQ(date(&c.valeur), c.attendu) << c.valeur.dump();
  EXPECT_EQ(date(std::optional<std::string>{}), epoque);
  EXPECT_EQ(date(std::optional<std::string>{"2024-05-03T10:15:30Z"}), instant);
}

}  // namespace
}  // namespace vrix::extension
