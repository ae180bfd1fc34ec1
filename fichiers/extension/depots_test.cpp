/*
 * Checks the deposit functions against real files in a test container: what they create, list,
 * refuse and remove. The fixture's deposer makes a deposit through ecrire_pose, while tests that
 * need a damaged or foreign state write raw files with `ecrire`. lire_comme_l_application reads
 * the folder with its own code, so the format is also checked from the other side. Where exact
 * times matter, dater sets them on the files, and one test runs a reader thread against a writer.
 */
#include "fichiers/extension/depots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fichiers.hpp"
#include "fichiers/extension/session.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;

// A std::string, so that the tests can join it into JSON text with +.
const std::string R(RACINE);
const std::string ORG = "org-1";
// A library folder's identifier: a precomposed accent and the separator.
const std::string IDEES_LIVE = "r:Id\u00E9es\x1fLive";

// A deposit identifier as the extension makes them.
std::string uuid(unsigned n) {
  // `n` fills the first eight digits, so a greater `n` gives a later file name: uuid(5) starts
  // with 00000005. The closing ABCD makes a lower-cased copy differ whatever `n` is.
  char t[40];
  std::snprintf(t, sizeof t, "%08X-0000-4000-8000-00000000ABCD", n);
  return t;
}

// Keeps the order of the items, so comparing the result checks the sorting as well as the content.
std::vector<std::string> ids(const std::vector<Element>& elements) {
  std::vector<std::string> v;
  for (const auto& e : elements) v.push_back(e.identifiant());
  return v;
}

// The application's reading of a deposit folder: names longer than four
// bytes ending ".json" but remis.json, a strict record (a key twice is no
// record), keyed "n:" + the name's stem, with the record entry's own time.
struct PoseLue {
  std::string parent;
  std::string nom;
  bool dossier = false;
  // The record's time even for a file deposit, where element_pose gives the content's time
  // instead.
  Date quand{};
};
std::map<std::string, PoseLue> lire_comme_l_application(const fs::path& dossier) {
  using json = nlohmann::json;
  std::map<std::string, PoseLue> lues;
  std::error_code ec;
  for (fs::directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) {
    const auto nom = it->path().filename().string();
    if (nom.size() <= 4 || !nom.ends_with(".json") || nom == "remis.json") continue;
    auto octets = fichiers::lire_tout(it->path());
    if (!octets) continue;
    // One set of keys for each object still open, so the same key in an outer and a nested object
    // does not count as twice.
    std::vector<std::set<std::string>> cles;
    bool deux_fois = false;
    auto j = json::parse(
        *octets,
        [&](int, json::parse_event_t ev, json& v) {
          if (ev == json::parse_event_t::object_start) cles.emplace_back();
          if (ev == json::parse_event_t::object_end) cles.pop_back();
          // The parser itself accepts a repeated key silently, so only this callback can see it. A
          // key event comes inside an open object, hence back() has a set to use.
          if (ev == json::parse_event_t::key && !cles.back().insert(v.get<std::string>()).second) deux_fois = true;
          return true;
        },
        false);
    if (deux_fois || !j.is_object() || !j.contains("parent") || !j["parent"].is_string() || !j.contains("nom") ||
        !j["nom"].is_string() || !j.contains("dossier") || !j["dossier"].is_boolean()) {
      continue;
    }
    struct stat s {};
    if (::lstat(it->path().c_str(), &s) != 0) continue;
    const Date quand = Date{} + std::chrono::duration_cast<Date::duration>(std::chrono::seconds(s.st_mtim.tv_sec) +
                                                                           std::chrono::nanoseconds(s.st_mtim.tv_nsec));
    // Five is the length of ".json".
    lues["n:" + nom.substr(0, nom.size() - 5)] = {j["parent"], j["nom"], j["dossier"].get<bool>(), quand};
  }
  return lues;
}

// Turns a success into nullopt, so that one EXPECT_EQ against the awaited error also fails when
// the write went through.
std::optional<plateforme::ErreurFournisseur> refus(const std::expected<void, plateforme::ErreurFournisseur>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Sets the access and modification times alike, on a link itself as lstat reads it. A failed
// ASSERT leaves only this helper; the calling test goes on.
void dater(const fs::path& chemin, std::int64_t secondes, long nanos) {
  const timespec t[2] = {{secondes, nanos}, {secondes, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << chemin;
}

class DepotsExtension : public essai::AppliEssai {
 protected:
  // Builds the path without making the folder, unlike depot, so a test can see whether it exists.
  // The container is dereferenced unchecked: do not call this once the environment gives none.
  fs::path dossier() { return *conteneur(*app) / "depot" / ORG; }

  // A deposit as the extension makes one: content first, then its record.
  void deposer(const std::string& id, Pose pose, std::string_view contenu = {}) {
    // The folder must be made here, since ecrire_pose, which would make it, runs only after the
    // content is written. For a folder deposit `contenu` is ignored.
    if (!pose.dossier) {
      fs::create_directories(dossier());
      ecrire(dossier() / id, contenu);
    }
    ASSERT_TRUE(ecrire_pose(*app, id, ORG, pose));
  }
  // Every file under `haut`, with its bytes, and every folder.
  static std::map<std::string, std::string> arborescence(const fs::path& haut) {
    // Folders are entered with a fixed mark, so comparing two of these maps also reveals an empty
    // folder made or lost.
    std::map<std::string, std::string> a;
    for (const auto& e : fs::recursive_directory_iterator(haut)) {
      a[fs::relative(e.path(), haut).string()] = e.is_directory() ? "<dossier>" : lire(e.path());
    }
    return a;
  }
  // Either file counts, so a false result proves that content and record are both gone.
  bool present(const std::string& id) { return fs::exists(dossier() / id) || fs::exists(dossier() / (id + ".json")); }
};

TEST_F(DepotsExtension, DossierCreeAuPremierAppel) {
  // Makes sure the fixture has not made the folder itself; otherwise the check after poses would
  // prove nothing.
  ASSERT_FALSE(fs::exists(dossier()));
  EXPECT_TRUE(poses(*app, ORG).empty());
  EXPECT_TRUE(fs::is_directory(dossier()));
  EXPECT_EQ(depot(*app, ORG), dossier());
}

TEST_F(DepotsExtension, SeulLEnregistrementValableEstListe) {
  const std::string bon = uuid(5);
  fs::create_directories(dossier());
  // One entry for each reason to be left out: the application's list, broken JSON, a missing key,
  // a string in place of a boolean, and a content without a record.
  ecrire(dossier() / "remis.json", R"({"n:)" + uuid(1) + R"(":{"chemin":"/x","quand":1}})");
  ecrire(dossier() / (uuid(1) + ".json"), "{pas du json");
  ecrire(dossier() / (uuid(2) + ".json"), R"({"parent":")" + R + R"(","nom":"sans dossier"})");
  ecrire(dossier() / (uuid(3) + ".json"), R"({"parent":")" + R + R"(","nom":"mauvais type","dossier":"false"})");
  ecrire(dossier() / uuid(4), "contenu sans enregistrement");
  deposer(bon, {R, "prise.wav", false}, "0123456789");

  const auto p = poses(*app, ORG);
  ASSERT_EQ(ids(p), std::vector<std::string>{"n:" + bon});
  EXPECT_EQ(p[0].parent(), R);
  EXPECT_EQ(p[0].nom(), "prise.wav");
  EXPECT_FALSE(p[0].est_dossier());
  EXPECT_EQ(p[0].taille(), 10);
  // Listing does not clean up: the content without a record is still there.
  EXPECT_TRUE(fs::exists(dossier() / uuid(4)));
}

TEST_F(DepotsExtension, OrdreDesNomsPasDeLaCreation) {
  const std::string a = uuid(0xA0000000), b = uuid(0xB0000000);
  // Made in the reverse of the expected order, so an order of creation would fail.
  deposer(b, {R, "b", true});
  deposer(a, {R, "a", true});
  EXPECT_EQ(ids(poses(*app, ORG)), (std::vector<std::string>{"n:" + a, "n:" + b}));

  struct Cas {
    const char* contenu;
    std::vector<std::string> cles;
  };
  // An object gives its keys sorted whatever their values are; an array, cut-off text and an empty
  // file give none.
  const std::vector<Cas> cas = {
      {R"({"n:B":{"chemin":"/b","quand":2},"n:A":{"chemin":"/a","quand":1}})", {"n:A", "n:B"}},
      {R"({"n:B":1,"n:A":[]})", {"n:A", "n:B"}},
      {R"(["n:A"])", {}},
      {"{", {}},
      {"", {}},
  };
  for (const auto& c : cas) {
    ecrire(dossier() / "remis.json", c.contenu);
    EXPECT_EQ(remis(*app, ORG), c.cles) << c.contenu;
  }
  fs::remove(dossier() / "remis.json");
  EXPECT_TRUE(remis(*app, ORG).empty());
}

TEST_F(DepotsExtension, RetirerEmporteToutLeDessous) {
  // F holds G and H, and H holds K, so removing F has to go down two levels; `ailleurs` sits
  // beside F and must stay.
  const std::string f = uuid(0xF), g = uuid(0x6), h = uuid(0x8), k = uuid(0xC), ailleurs = uuid(0xE);
  deposer(f, {R, "F", true});
  deposer(g, {"n:" + f, "g.wav", false}, "g");
  deposer(h, {"n:" + f, "H", true});
  deposer(k, {"n:" + h, "k.wav", false}, "k");
  deposer(ailleurs, {R, "ailleurs.wav", false}, "e");
  // The list names F, the very deposit removed, and must still keep its bytes.
  ecrire(dossier() / "remis.json", R"({"n:)" + f + R"(":{"chemin":"/f","quand":1}})");
  const auto remis_avant = lire(dossier() / "remis.json");

  retirer_pose(*app, f, ORG);
  for (const auto& id : {f, g, h, k}) EXPECT_FALSE(present(id)) << id;
  EXPECT_TRUE(fs::exists(dossier() / ailleurs));
  EXPECT_EQ(ids(poses(*app, ORG)), std::vector<std::string>{"n:" + ailleurs});
  EXPECT_EQ(lire(dossier() / "remis.json"), remis_avant);
}

TEST_F(DepotsExtension, RetirerAutourDUnEnregistrementIllisible) {
  // F holds H, whose record is damaged, which holds K: H hangs from nothing
  // in the listing, so F goes alone; asked for itself, H goes with K.
  const std::string f = uuid(0xF), h = uuid(0x8), k = uuid(0xC);
  deposer(f, {R, "F", true});
  deposer(h, {"n:" + f, "H", true});
  deposer(k, {"n:" + h, "k.wav", false}, "k");
  ecrire(dossier() / (h + ".json"), "abîmé");
  retirer_pose(*app, f, ORG);
  EXPECT_FALSE(present(f));
  EXPECT_TRUE(fs::exists(dossier() / (h + ".json")));
  EXPECT_TRUE(fs::exists(dossier() / k));
  // The starting identifier is used without reading its record, and K's own record, still
  // readable, names H as its parent.
  retirer_pose(*app, h, ORG);
  EXPECT_FALSE(present(h));
  EXPECT_FALSE(present(k));
}

TEST_F(DepotsExtension, UneBoucleDeParentsSeTermine) {
  const std::string x = uuid(0x1), y = uuid(0x2);
  deposer(x, {"n:" + y, "X", true});
  deposer(y, {"n:" + x, "Y", true});
  // From X the walk stacks Y, and Y stacks X again. The listing is not refreshed by the removals,
  // so only the set of identifiers already seen ends the loop.
  retirer_pose(*app, x, ORG);
  EXPECT_FALSE(present(x));
  EXPECT_FALSE(present(y));
}

TEST_F(DepotsExtension, NomAvecBarreEtContenuEmporte) {
  const std::string id = uuid(7);
  deposer(id, {"r:En cours", "a/b.wav", false}, "abc");
  EXPECT_EQ(lire_pose(*app, id, ORG), (Pose{"r:En cours", "a/b.wav", false}));
  // The record keeps "/" as given, while the item shows ":" in its place.
  EXPECT_EQ(element_pose(*app, id, ORG)->nom(), "a:b.wav");

  // The application took the content away: the item stays, empty and dated now.
  fs::remove(dossier() / id);
  const auto e = element_pose(*app, id, ORG);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nom(), "a:b.wav");
  EXPECT_EQ(e->parent(), "r:En cours");
  EXPECT_EQ(e->taille(), 0);
  // The equality below needs the test clock to stand still between element_pose and this call.
  const auto maintenant = horloge->maintenant();
  EXPECT_EQ(e->modifie(), maintenant);
  EXPECT_EQ(e->version(), std::chrono::duration_cast<std::chrono::milliseconds>(maintenant.time_since_epoch()).count());
}

TEST_F(DepotsExtension, DatesTaillesEtVersions) {
  const std::string contenu = uuid(1), dossier_d = uuid(2);
  deposer(contenu, {R, "c.wav", false}, std::string(1234, 'x'));
  deposer(dossier_d, {R, "D", true});
  // Both identifiers are listed here, yet the expectations below want garde() true for the folder
  // and false for the file.
  ecrire(*conteneur(*app) / "garder.json", R"(["n:)" + dossier_d + R"(","n:)" + contenu + R"("])");
  // Times past the millisecond: the version truncates them.
  dater(dossier() / contenu, 1700000000, 123999999);
  // The record is dated apart from its content, so an item that took its time from the wrong file
  // would show it.
  dater(dossier() / (contenu + ".json"), 1600000000, 0);
  dater(dossier() / (dossier_d + ".json"), 1650000000, 5000000);
  // The item must still have size 0 and its record's date, although a file now bears the folder's
  // identifier.
  ecrire(dossier() / dossier_d, "un fichier au nom d'un dépôt dossier ne compte pas");

  const auto c = element_pose(*app, contenu, ORG);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->taille(), 1234);
  EXPECT_EQ(c->modifie(), Date{} + 1700000000s + 123999999ns);
  EXPECT_EQ(c->version(), 1700000000123);
  EXPECT_FALSE(c->garde());

  const auto d = element_pose(*app, dossier_d, ORG);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->est_dossier());
  EXPECT_EQ(d->taille(), 0);
  EXPECT_EQ(d->modifie(), Date{} + 1650000000s + 5ms);
  EXPECT_EQ(d->version(), 1650000000005);
  EXPECT_TRUE(d->garde());
}

TEST_F(DepotsExtension, SansConteneurRien) {
  // With both variables gone there is no container. The identifier and activity below are valid,
  // so this is the one reason for each refusal.
  definir("HOME", std::nullopt);
  definir("XDG_DATA_HOME", std::nullopt);
  const std::string id = uuid(1);
  EXPECT_FALSE(depot(*app, ORG));
  EXPECT_EQ(refus(ecrire_pose(*app, id, ORG, {R, "n", false})), plateforme::ErreurFournisseur::ecriture_inconnue());
  EXPECT_FALSE(lire_pose(*app, id, ORG));
  EXPECT_FALSE(element_pose(*app, id, ORG));
  EXPECT_TRUE(poses(*app, ORG).empty());
  EXPECT_TRUE(remis(*app, ORG).empty());
  // Nothing to compare: the call only has to return without throwing.
  retirer_pose(*app, id, ORG);
}

TEST_F(DepotsExtension, EcritureRefuseeTelleQuelle) {
  fs::create_directories(dossier());
  const std::string id = uuid(1);
  // A folder where the record goes: the rename over it fails.
  fs::create_directories(dossier() / (id + ".json") / "plein");
  auto r = ecrire_pose(*app, id, ORG, {R, "n", false});
  ASSERT_FALSE(r);
  // The domain and a code other than 0 tell a failure of the system from an encoder's refusal,
  // which carries 0.
  EXPECT_EQ(r.error().domaine, plateforme::ErreurFournisseur::Domaine::Dessous);
  EXPECT_NE(r.error().code, 0);
}

TEST(DocumentPose, EcritCompactLitSouplement) {
  EXPECT_EQ(document_pose({IDEES_LIVE, "a/\"b\"", true}).value(),
            "{\"parent\":\"r:Id\u00E9es\\u001fLive\",\"nom\":\"a/\\\"b\\\"\",\"dossier\":true}");
  // The byte 0xFF cannot occur in UTF-8, so the encoder refuses the name.
  EXPECT_FALSE(document_pose({R, "\xFF", false}));

  struct Cas {
    const char* document;
    std::optional<Pose> attendu;
  };
  // Two documents are accepted: one with its keys in another order, one with spaces, escapes and
  // an extra key. The rest each break one rule: a key missing, a wrong type, an array around the
  // object, or no text at all.
  const std::vector<Cas> cas = {
      {R"({"dossier":false,"nom":"n","parent":"p"})", Pose{"p", "n", false}},
      {"{ \"parent\" : \"p\",\n\t\"nom\" : \"\\u00e9\\/x\", \"dossier\" : true, \"autre\" : [1] }",
       Pose{"p", "\u00E9/x", true}},
      {R"({"parent":"p","nom":"n"})", std::nullopt},
      {R"({"parent":"p","nom":"n","dossier":0})", std::nullopt},
      {R"({"parent":null,"nom":"n","dossier":false})", std::nullopt},
      {R"({"parent":"p","nom":7,"dossier":false})", std::nullopt},
      {R"([{"parent":"p","nom":"n","dossier":false}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cas) EXPECT_EQ(lire_pose_du_document(c.document), c.attendu) << c.document;
}

TEST_F(DepotsExtension, LecteurConcurrentVoitLAncienOuLeNouveau) {
  const std::string id = uuid(9);
  const Pose courte{R, "court.wav", false};
  // Large enough to take several writes of the system if it were not replaced whole.
  const Pose longue{"r:Sortis", std::string(256 * 1024, 'L'), true};
  deposer(id, courte, "c");
  std::atomic<bool> fini = false;
  // Atomic because both threads add to `mauvaises`.
  std::atomic<int> lectures = 0, mauvaises = 0;
  std::thread lecteur([&] {
    while (!fini) {
      auto p = lire_pose(*app, id, ORG);
      // A half-written record would not parse and would come back as nullopt, so absence counts as
      // a bad reading too.
      if (!p || (*p != courte && *p != longue)) ++mauvaises;
      ++lectures;
    }
  });
  // Even turns write the long record and odd ones the short, so each write changes the whole
  // content.
  for (int i = 0; i < 150; ++i) {
    if (!ecrire_pose(*app, id, ORG, i % 2 == 0 ? longue : courte)) ++mauvaises;
  }
  // Must come before the join, or the reader would never leave its loop.
  fini = true;
  lecteur.join();
  EXPECT_EQ(mauvaises, 0);
  // Without this, a run in which the reader hardly read would pass for a good one.
  EXPECT_GT(lectures, 10);
}

TEST_F(DepotsExtension, LApplicationLitCeQuiEstEcrit) {
  const std::string f = uuid(0xF), g = uuid(0x6);
  deposer(f, {IDEES_LIVE, "Prises / \"brutes\"", true});
  deposer(g, {"n:" + f, "g\\1.wav", false}, "g");
  // An empty list is still a ".json" file; the size of 2 below shows that it was not taken for a
  // record.
  ecrire(dossier() / "remis.json", "{}");

  const auto lues = lire_comme_l_application(dossier());
  ASSERT_EQ(lues.size(), 2u);
  const auto& lf = lues.at("n:" + f);
  EXPECT_EQ(lf.parent, IDEES_LIVE);
  EXPECT_EQ(lf.nom, "Prises / \"brutes\"");
  EXPECT_TRUE(lf.dossier);
  // The two times can be compared because F is a folder, dated by its record in both readings. G's
  // item takes its content's time, so it is not compared.
  EXPECT_EQ(lf.quand, element_pose(*app, f, ORG)->modifie());
  const auto& lg = lues.at("n:" + g);
  EXPECT_EQ(lg.parent, "n:" + f);
  EXPECT_EQ(lg.nom, "g\\1.wav");
  EXPECT_FALSE(lg.dossier);
  // The item identifiers the extension shows are the keys the application files.
  std::set<std::string> montres;
  // Gathered in a set, as only the identifiers matter here, not their order.
  for (const auto& e : poses(*app, ORG)) montres.insert(e.identifiant());
  EXPECT_EQ(montres, (std::set<std::string>{"n:" + f, "n:" + g}));
}

TEST_F(DepotsExtension, IdentifiantsEtActivitesHorsDuDossierNeTouchentRien) {
  const auto c = *conteneur(*app);
  const std::string id = uuid(3);
  std::string minuscule = uuid(0xABC);
  for (auto& ch : minuscule) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  fs::create_directories(dossier());
  // What a path built from a hostile identifier would reach.
  for (const auto& p : {c / "x", c / "x.json", c.parent_path() / "x", c.parent_path() / "x.json", c / id,
                        c / (id + ".json"), c / "depot" / id, c / "depot" / (id + ".json")}) {
    ecrire(p, "sentinelle");
  }
  // Content and record are both valid here, so the lower-case name alone must keep this deposit
  // out of the listing.
  ecrire(dossier() / minuscule, "contenu");
  ecrire(dossier() / (minuscule + ".json"), *document_pose({R, "minuscule", false}));
  // Taken from above the container, because some of the paths climb out of it.
  const auto avant = arborescence(c.parent_path());

  for (const std::string& hostile : {std::string("../../x"), std::string("../../../x"), minuscule, std::string(""),
                                     id + "/../../x", std::string("x")}) {
    SCOPED_TRACE(hostile);
    EXPECT_FALSE(lire_pose(*app, hostile, ORG));
    EXPECT_FALSE(element_pose(*app, hostile, ORG));
    EXPECT_EQ(refus(ecrire_pose(*app, hostile, ORG, {R, "n", false})),
              plateforme::ErreurFournisseur::ecriture_inconnue());
    retirer_pose(*app, hostile, ORG);
  }
  EXPECT_TRUE(poses(*app, ORG).empty());
  for (const std::string& org : {std::string(".."), std::string("a/b"), std::string(""), std::string("."),
                                 std::string("o\0x", 3), std::string("/")}) {
    SCOPED_TRACE(org);
    EXPECT_FALSE(depot(*app, org));
    EXPECT_FALSE(lire_pose(*app, id, org));
    EXPECT_FALSE(element_pose(*app, id, org));
    EXPECT_EQ(refus(ecrire_pose(*app, id, org, {R, "n", false})), plateforme::ErreurFournisseur::ecriture_inconnue());
    EXPECT_TRUE(poses(*app, org).empty());
    EXPECT_TRUE(remis(*app, org).empty());
    retirer_pose(*app, id, org);
  }
  // Names, folders and bytes must all match, so the refused calls above wrote nothing, removed
  // nothing and made no folder.
  EXPECT_EQ(arborescence(c.parent_path()), avant);
}

}  // namespace
}  // namespace vrix::extension
