/*
 * Runs the enumerators against a fake service and real files in the container directory, then
 * checks the calls an observer received. The fixture lays down the session, library, pins,
 * deposits and seen list, each test being its own domain. A change pass is played one page at a
 * time: passe builds a fresh Vide, waits for the observer to finish and folds its calls into a
 * PageVue. Tests of several pages feed the anchor of one page into the next pass, because that
 * text holds the position. The closing tests check the container anchor, a system without a
 * container directory, and the list functions on their own.
 */
#include "fichiers/extension/enumerateurs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "plateforme/essai/observateurs_essai.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "service/session_partagee.hpp"
#include "tests/appli_essai.hpp"
#include "tests/double/jeton.hpp"
#include "tests/session_double.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::hexa;
using essai::double_service::Service;
using plateforme::essai::Appel;
using plateforme::essai::ObservateurChangementsEssai;
using plateforme::essai::ObservateurElementsEssai;
using json = nlohmann::json;
using Ids = std::vector<std::string>;

const std::string R(RACINE);

// Fixed identifiers that stay readable in a failure: uuid(2) gives
// 00000002-0000-4000-8000-00000000ABCD. The 36 characters and the final zero fit in the 40-byte
// buffer.
std::string uuid(unsigned n) {
  char t[40];
  std::snprintf(t, sizeof t, "%08X-0000-4000-8000-00000000ABCD", n);
  return t;
}

// One page of a pass, as the observer saw it.
struct PageVue {
  // Holds the last batch received, since page_de assigns and does not append.
  Ids supprimes;
  Ids mis_a_jour;
  std::string ancre;
  bool encore = false;
  // Counts calls of every kind, so a value of 1 proves that a pass did nothing but finish.
  int appels = 0;
};

// Folds an observer's calls into one page and checks their order on the way: a deletion batch that
// arrives after a non-empty update batch fails the test, and so does a call that belongs to item
// listing.
PageVue page_de(const std::vector<Appel>& appels) {
  PageVue p;
  for (const auto& a : appels) {
    ++p.appels;
    switch (a.sorte) {
      case Appel::Sorte::Supprimes:
        EXPECT_TRUE(p.mis_a_jour.empty()) << "deletions after updates";
        p.supprimes = a.identifiants;
        break;
      case Appel::Sorte::MisAJour:
        p.mis_a_jour = a.identifiants;
        break;
      case Appel::Sorte::FinChangements:
        p.ancre = a.ancre;
        p.encore = a.encore;
        break;
      default:
        ADD_FAILURE() << "unexpected call";
    }
  }
  return p;
}

bool contient(const Ids& ids, const std::string& id) { return std::ranges::find(ids, id) != ids.end(); }

// The order of SetUp matters: the base class provides app and the service double d, and the
// container directory must exist before session.json is written into it.
class Enumerateurs : public essai::SessionDouble {
 protected:
  void SetUp() override {
    SessionDouble::SetUp();
    // The deletion memo is process-wide: each test is its own domain.
    org = std::string("org-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto doc = fichiers::document_session(*app, d->cle_anon(), d->jeton(essai::ANA, 3600), app->reglages().reference);
    ASSERT_TRUE(doc);
    fs::create_directories(*conteneur(*app));
    ecrire(*conteneur(*app) / "session.json", *doc);
    // The three tables start empty, so the rows a test sees are those it puts there itself.
    d->base().remplacer("file_folders", json::array());
    d->base().remplacer("files", json::array());
    d->base().remplacer("file_versions", json::array());
  }

  // Writes the whole library as one activity of the test's domain. A second call replaces the
  // first, which is how a test changes the state between two passes.
  void projets(const json& p) {
    ecrire(*conteneur(*app) / "bibliotheque.json",
           json{{"activites", json::array({{{"org", org}, {"nom", "Ana"}, {"studio", false}, {"projets", p}}})}}.dump());
  }
  // garder.json is read at most once a second of the clock.
  void garder(const Ids& ids) {
    ecrire(*conteneur(*app) / "garder.json", json(ids).dump());
    // Two seconds are past that limit, so the next digest sees the new list.
    horloge->avancer(2s);
  }
  void deposer(const std::string& id, const std::string& nom) {
    // The record is written on a blocking thread and waited for. It describes a folder at the
    // root, the last field being true, so no content file is needed beside it.
    ASSERT_TRUE(attendre(app->bloquant([&] { return ecrire_pose(*app, id, org, {R, nom, true}).has_value(); })));
  }
  // The handed-over deposits are the keys of an object, under their full "n:" identifiers. The
  // directory is made here because a test may hand over deposits without having laid one.
  void remettre(const Ids& ids) {
    json o = json::object();
    for (const auto& id : ids) o[id] = true;
    fs::create_directories(*conteneur(*app) / "depot" / org);
    ecrire(*conteneur(*app) / "depot" / org / "remis.json", o.dump());
  }
  fs::path fichier_vus() const { return *conteneur(*app) / ("vu-" + org + ".json"); }
  // An absent file gives no value instead of an empty text, so a test can tell a pass that
  // recorded nothing from one that recorded an empty list.
  std::optional<std::string> vus() const {
    if (!fs::exists(fichier_vus())) return std::nullopt;
    return lire(fichier_vus());
  }
  void voir(const Ids& ids) { ecrire(fichier_vus(), json(ids).dump()); }

  // Plays one page. The Vide is new on each call, so what links two pages is the anchor, the files
  // and the process-wide deletion memo. Without `lot` the observer suggests no page size.
  PageVue passe(const plateforme::Ancre& depuis, std::optional<std::int64_t> lot = std::nullopt) {
    auto o = std::make_shared<ObservateurChangementsEssai>(lot);
    Vide(*app, types, org).enumerer_changements(o, depuis);
    auto appels = o->fin();
    // A throw, because the ASSERT macros need a function that returns void.
    if (!appels) throw std::runtime_error("passe sans fin");
    return page_de(*appels);
  }
  plateforme::Ancre ancre() { return Vide(*app, types, org).ancre(); }
  // Counts the database requests since the journal was last cleared, which shows whether a page
  // went back to the site.
  int requetes_rest() const {
    int n = 0;
    for (const auto& r : d->journal()) n += r.service == Service::Rest;
    return n;
  }

  std::string org;
  plateforme::essai::TypesContenuEssai types;
};

// The caller already holds the current digest, so the pass is one closing call with the same
// anchor, and the seen list is not even created.
TEST_F(Enumerateurs, AncreEgaleFinitAussitot) {
  projets(json::array({{{"id", "P1"}, {"titre", "Demo"}, {"place", json::array()}}}));
  const auto a = ancre();
  ASSERT_EQ(a.size(), 32u);
  const auto p = passe(a);
  EXPECT_EQ(p.appels, 1);
  EXPECT_EQ(p.ancre, a);
  EXPECT_FALSE(p.encore);
  EXPECT_FALSE(vus());
}

TEST_F(Enumerateurs, QuatreCentCinquantePasEnTroisPages) {
  // Six sections, 221 projects (each with its obsolete link form) and two
  // site items of P0, which gained a link after its folder item was seen.
  json p = json::array();
  // The count: 6 sections and 221 projects make 227 updates; 221 obsolete forms and 2 site items
  // make 223 deletions. p:P0 is both seen and obsolete but counts once, so the total is 450, or
  // 200 + 200 + 50.
  for (int i = 0; i < 221; ++i) {
    json projet = {{"id", "P" + std::to_string(i)}, {"titre", "T"}, {"place", json::array()}};
    if (i == 0) projet["lien"] = "/home/ana/T";
    p.push_back(projet);
  }
  projets(p);
  voir({"p:P0"});
  d->base().remplacer("file_folders", json::array({{{"id", "F"}, {"project_id", "P0"}, {"deleted_at", nullptr}}}));
  d->base().remplacer("files", json::array({{{"id", "X"}, {"project_id", "P0"}, {"deleted_at", "2024-01-01"}}}));
  const auto a = ancre();

  d->vider_journal();
  const auto p1 = passe("ancienne");
  EXPECT_EQ(p1.supprimes.size() + p1.mis_a_jour.size(), 200u);
  EXPECT_EQ(p1.ancre, a + "#200");
  EXPECT_TRUE(p1.encore);
  // The seen list stays as it was until the last page. Written earlier, it would drop p:P0 from
  // the past while the pass could still be cut short.
  EXPECT_EQ(vus(), R"(["p:P0"])");
  EXPECT_GT(requetes_rest(), 0);

  d->vider_journal();
  const auto p2 = passe(p1.ancre);
  EXPECT_EQ(p2.supprimes.size() + p2.mis_a_jour.size(), 200u);
  EXPECT_EQ(p2.ancre, a + "#400");
  EXPECT_TRUE(p2.encore);
  EXPECT_EQ(vus(), R"(["p:P0"])");

  const auto p3 = passe(p2.ancre);
  EXPECT_EQ(p3.supprimes.size() + p3.mis_a_jour.size(), 50u);
  EXPECT_EQ(p3.ancre, a);
  EXPECT_FALSE(p3.encore);
  // The journal was last cleared before the second page, so this covers both later pages: they
  // reuse the kept deletion lists and ask the site nothing.
  EXPECT_EQ(requetes_rest(), 0);

  Ids tout;
  for (const auto* page : {&p1, &p2, &p3}) {
    tout.insert(tout.end(), page->supprimes.begin(), page->supprimes.end());
    tout.insert(tout.end(), page->mis_a_jour.begin(), page->mis_a_jour.end());
  }
  EXPECT_EQ(tout.size(), 450u);
  // One sample of each source: a form that was seen, a site folder, a site file already deleted
  // there, and obsolete links from both ends of the list.
  for (const auto& id : {"p:P0", "d:P0:F", "f:X", "l:P1", "l:P220"}) EXPECT_TRUE(contient(tout, id)) << id;
  const auto ecrit = vus_du_document(*vus());
  // What is recorded is what is present, 6 sections and 221 projects, with none of the deleted
  // identifiers.
  EXPECT_EQ(ecrit.size(), 6u + 221u);
  EXPECT_TRUE(contient(ecrit, "l:P0"));
  EXPECT_TRUE(contient(ecrit, "r:En cours"));
  EXPECT_TRUE(std::ranges::is_sorted(ecrit));
  EXPECT_EQ(*vus(), json(ecrit).dump());  // compact
}

TEST_F(Enumerateurs, TailleDeLotSuggeree) {
  projets(json::array());
  // Six sections: six steps.
  const auto a = ancre();
  // A suggested size of 0 or less still moves the pass on by one step; otherwise the same anchor
  // would come back for ever.
  auto p = passe("", 0);
  EXPECT_EQ(p.mis_a_jour, Ids{"r:Concerts"});
  EXPECT_EQ(p.ancre, a + "#1");
  p = passe(p.ancre, -5);
  EXPECT_EQ(p.mis_a_jour, Ids{"r:En cours"});
  EXPECT_EQ(p.ancre, a + "#2");
  p = passe("");
  EXPECT_EQ(p.mis_a_jour.size(), 6u);
  EXPECT_EQ(p.ancre, a);
  EXPECT_FALSE(p.encore);
}

// An offset counts only when the digest matches in full and the text after "#" is wholly a decimal
// integer with at most one sign. Trailing letters, a second sign, a missing "#" or an overflowing
// number give 0, while "#-3" is returned as -3.
TEST_F(Enumerateurs, ReprisesAZero) {
  projets(json::array());
  const auto a = ancre();
  auto autre = a;
  // One flipped bit keeps the length at 32, so the digest comparison is tested and not a length
  // check.
  autre[0] = static_cast<char>(autre[0] ^ 1);
  struct Cas {
    std::string depuis;
    std::int64_t attendu;
  };
  const std::vector<Cas> cas = {
      {a + "#200", 200}, {a + "#+7", 7},  {a + "#-3", -3},     {a + "#abc", 0},        {a + "#", 0},
      {a + "#12x", 0},   {a + "#+", 0},   {a + "#++1", 0},     {a + "7", 0},           {a, 0},
      {a.substr(0, 31), 0}, {autre + "#5", 0}, {a + "#\xff", 0}, {a + "#99999999999999999999", 0}, {"", 0},
  };
  for (const auto& c : cas) EXPECT_EQ(Vide::debut(c.depuis, a), c.attendu) << hexa(c.depuis);

  // Resuming at 0 reports the first step again.
  for (const auto& depuis : {a + "#abc", autre + "#1", std::string(32, 'x')}) {
    // With one step to the page, the item reported tells exactly where the pass resumed.
    const auto p = passe(depuis, 1);
    EXPECT_EQ(p.mis_a_jour, Ids{"r:Concerts"}) << hexa(depuis);
  }
}

// P1 gained a link, so its project form and its former site contents go; P2 lost its link, so l:P2
// goes.
TEST_F(Enumerateurs, ProjetQuiGagneOuPerdSonLien) {
  projets(json::array({{{"id", "P1"}, {"titre", "Un"}, {"place", json::array()}, {"lien", "/home/ana/Un"}},
                       {{"id", "P2"}, {"titre", "Deux"}, {"place", json::array()}}}));
  voir({"p:P1", "l:P2"});
  // G belongs to P9, which the library does not hold, and must not show among the deletions. Y is
  // deleted already on the site but is still reported, as the system may have kept it.
  d->base().remplacer("file_folders", json::array({{{"id", "F"}, {"project_id", "P1"}, {"deleted_at", nullptr}},
                                                   {{"id", "G"}, {"project_id", "P9"}, {"deleted_at", nullptr}}}));
  d->base().remplacer("files", json::array({{{"id", "X"}, {"project_id", "P1"}, {"deleted_at", nullptr}},
                                            {{"id", "Y"}, {"project_id", "P1"}, {"deleted_at", "2024-01-01"}}}));
  d->vider_journal();
  const auto p = passe("");
  EXPECT_EQ(p.supprimes, (Ids{"d:P1:F", "f:X", "f:Y", "l:P2", "p:P1"}));
  EXPECT_TRUE(contient(p.mis_a_jour, "l:P1"));
  EXPECT_TRUE(contient(p.mis_a_jour, "p:P2"));
  // Site contents are asked for projects that have a link now, so no request may name P2.
  for (const auto& r : d->journal()) EXPECT_EQ(r.cible.find("P2"), std::string::npos) << r.cible;
}

TEST_F(Enumerateurs, DepotsRemisEtIdentifiantsPresents) {
  projets(json::array());
  // Both deposits were handed over, but `reste` still has its record. Being present wins: it is
  // updated and not deleted.
  const std::string parti = "n:" + uuid(1), reste = "n:" + uuid(2);
  deposer(uuid(2), "gardé");
  remettre({parti, reste});
  voir({"r:Live", "r:Ancienne", reste});
  // A page of one step shows that the handed-over deposit leaves before r:Ancienne, which was seen
  // and is gone.
  const auto p = passe("", 1);
  EXPECT_EQ(p.supprimes, Ids{parti});
  EXPECT_TRUE(p.mis_a_jour.empty());

  Ids supprimes;
  Ids mis_a_jour;
  auto depuis = p.ancre;
  // Twenty rounds merely bound the loop, so an anchor that never ends fails the test instead of
  // hanging it.
  for (int i = 0; i < 20; ++i) {
    const auto q = passe(depuis, 3);
    supprimes.insert(supprimes.end(), q.supprimes.begin(), q.supprimes.end());
    mis_a_jour.insert(mis_a_jour.end(), q.mis_a_jour.begin(), q.mis_a_jour.end());
    depuis = q.ancre;
    if (!q.encore) break;
  }
  EXPECT_EQ(supprimes, Ids{"r:Ancienne"});
  EXPECT_TRUE(contient(mis_a_jour, reste));
  EXPECT_TRUE(contient(mis_a_jour, "r:Live"));
}

// The library changes after two steps. The old digest no longer matches the anchor, so the pass
// starts again at the first step and its new anchor carries the new digest.
TEST_F(Enumerateurs, EmpreinteChangeeEntreDeuxPages) {
  projets(json::array());
  const auto a = ancre();
  auto p = passe("", 2);
  EXPECT_EQ(p.mis_a_jour, (Ids{"r:Concerts", "r:En cours"}));
  EXPECT_EQ(p.ancre, a + "#2");
  projets(json::array({{{"id", "P1"}, {"titre", "Demo"}, {"place", json::array()}}}));
  ASSERT_NE(ancre(), a);
  p = passe(p.ancre, 2);
  EXPECT_EQ(p.mis_a_jour, (Ids{"r:Concerts", "r:En cours"}));
  EXPECT_EQ(p.ancre, ancre() + "#2");
}

TEST_F(Enumerateurs, DeuxDomainesDeMemeEmpreinteGardentChacunSesDeparts) {
  // No library: both domains have the same digest, not the same past.
  const std::string premier = org;
  voir({"r:X"});
  const auto a = ancre();
  EXPECT_EQ(passe("").supprimes, Ids{"r:X"});
  org = premier + "-b";
  voir({"r:Y"});
  // Equal digests are the condition of this test: were the memo keyed by digest alone, the second
  // pass would report r:X.
  ASSERT_EQ(ancre(), a);
  EXPECT_EQ(passe("").supprimes, Ids{"r:Y"});
}

// Pins the digest to a fixed value. A change in how the state is written would make the anchors
// already handed out stale, and the whole state would be sent again.
TEST_F(Enumerateurs, EmpreinteDoree) {
  const std::string a = uuid(0xA), b = uuid(0xB);
  auto ecrire_projets = [&](const std::string& cafe, const std::string& modifie) {
    projets(json::array({{{"id", "P2"}, {"titre", "Zèbre"}, {"place", json::array()}, {"lien", "/home/ana/Zèbre"}},
                         {{"id", "P1"}, {"titre", cafe}, {"place", {"En cours", "Demos"}}, {"modifie", modifie}}}));
  };
  ecrire_projets("Café", "2024-01-01T00:00:00Z");
  garder({"r:En cours", "p:P1"});
  deposer(a, "note.txt");
  remettre({"n:" + b});
  const std::string doree = "fbd50469c0b98f36656528fc3edbee18c747bad3c3ece811b2d0805cb50bfdb4";
  EXPECT_EQ(hexa(ancre()), doree);

  // The title is now "e" followed by a combining accent, which composes to the same "é", and the
  // modification date differs. Neither may move the digest.
  ecrire_projets("Cafe\xCC\x81", "2025-06-01T12:00:00Z");
  EXPECT_EQ(hexa(ancre()), doree);

  // A new pin moves the digest and its removal brings the old value back: the digest depends on
  // the present state and not on its history.
  garder({"r:En cours", "p:P1", "p:P2"});
  EXPECT_NE(hexa(ancre()), doree);
  garder({"r:En cours", "p:P1"});
  EXPECT_EQ(hexa(ancre()), doree);

  deposer(a, "note 2.txt");
  EXPECT_NE(hexa(ancre()), doree);
}

TEST_F(Enumerateurs, ListeDUnConteneur) {
  projets(json::array({{{"id", "P1"}, {"titre", "Un"}, {"place", {"En cours"}}},
                       {{"id", "P2"}, {"titre", "Deux"}, {"place", {"En cours"}}}}));
  // The first page and an arbitrary page token give the same full list, closed without a next
  // page.
  for (const auto& page : {std::string(), std::string("page-7")}) {
    auto o = std::make_shared<ObservateurElementsEssai>();
    Enumerateur(*app, types, "r:En cours", org).enumerer_elements(o, page);
    const auto appels = o->fin();
    ASSERT_TRUE(appels);
    ASSERT_EQ(appels->size(), 2u);
    EXPECT_EQ((*appels)[0].sorte, Appel::Sorte::Elements);
    EXPECT_EQ((*appels)[0].identifiants, (Ids{"p:P1", "p:P2"}));
    EXPECT_EQ((*appels)[1].sorte, Appel::Sorte::FinPage);
    EXPECT_FALSE((*appels)[1].page);
  }
  // Listing a container also fills the process-wide cache, where later lookups by identifier find
  // the items.
  const auto trouve = Extension::trouver("p:P2");
  ASSERT_TRUE(trouve);
  EXPECT_EQ(trouve->nom(), "Deux");

  Panne panne;
  panne.service = Service::Rest;
  panne.chemin = "/rest/v1/file_folders";
  panne.statuts = {500};
  d->ajouter_panne(panne);
  // The row exists, so its absence from the cache at the end comes from the failed request and not
  // from an empty table.
  d->base().remplacer("file_folders", json::array({{{"id", "Q"},
                                                    {"name", "Stems"},
                                                    {"project_id", "P8"},
                                                    {"parent_id", nullptr},
                                                    {"deleted_at", nullptr}}}));
  auto o = std::make_shared<ObservateurElementsEssai>();
  Enumerateur(*app, types, "p:P8", org).enumerer_elements(o, {});
  const auto appels = o->fin();
  ASSERT_TRUE(appels);
  // The error is the sole call: no partial list precedes it.
  ASSERT_EQ(appels->size(), 1u);
  ASSERT_TRUE((*appels)[0].erreur);
  EXPECT_EQ((*appels)[0].erreur->code, 500);
  EXPECT_FALSE(Extension::trouver("d:P8:Q"));
}

TEST_F(Enumerateurs, ConteneurSansChangementEtAncreDeCinqMinutes) {
  Enumerateur e(*app, types, "r:Live", org);
  auto o = std::make_shared<ObservateurChangementsEssai>();
  e.enumerer_changements(o, "1234");
  // The calls are read without waiting, since a container answers before enumerer_changements
  // returns.
  const auto p = page_de(o->appels());
  EXPECT_EQ(p.appels, 1);
  EXPECT_EQ(p.ancre, "1234");
  EXPECT_FALSE(p.encore);

  auto courante = [&] {
    plateforme::Ancre a;
    e.ancre_courante([&](plateforme::Ancre r) { a = std::move(r); });
    return a;
  };
  const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch());
  // Moves the clock to the start of the next period. At 1000 seconds it adds 300 - 100 = 200 and
  // reaches 1200, whose anchor is 4, that is 1000 / 300 + 1.
  horloge->avancer(300s - secondes % 300s);
  const auto a = courante();
  EXPECT_EQ(a, std::to_string((secondes.count() / 300) + 1));
  horloge->avancer(299s);
  EXPECT_EQ(courante(), a);
  horloge->avancer(1s);
  EXPECT_EQ(courante(), std::to_string(std::stoll(a) + 1));
  EXPECT_EQ(ancre_de_conteneur(std::chrono::system_clock::time_point{}), "0");
}

class EnumerateursSansConteneur : public essai::AppliEssai {};

TEST_F(EnumerateursSansConteneur, RienQueLEmpreinteDeQuatre) {
  // With neither variable set there is no container directory. The pass must still finish, with a
  // digest and no item.
  definir("HOME", std::nullopt);
  definir("XDG_DATA_HOME", std::nullopt);
  plateforme::essai::TypesContenuEssai types;
  auto o = std::make_shared<ObservateurChangementsEssai>();
  Vide(*app, types, "org-sans").enumerer_changements(o, "");
  const auto appels = o->fin();
  ASSERT_TRUE(appels);
  const auto p = page_de(*appels);
  EXPECT_EQ(p.appels, 1);
  EXPECT_EQ(hexa(p.ancre), "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdabf8a");
  EXPECT_FALSE(p.encore);
}

TEST(SuppressionsVide, SansPresentsEtTriees) {
  // n:B was seen and handed over, and is listed once, with the handed-over ones. p:P1 is present,
  // so it is dropped although seen and obsolete. The two spellings of Café compare equal once
  // composed, and the repeated f:X is kept once.
  const auto s = suppressions({"n:B", "p:P1", "r:Z", "r:Cafe\xCC\x81"}, {"p:P1", "r:Caf\xC3\xA9"}, {"l:P1", "p:P1"},
                              {"f:X", "f:X"}, {"n:B", "n:A"});
  EXPECT_EQ(s.repris, (Ids{"n:A", "n:B"}));
  EXPECT_EQ(s.rest, (Ids{"f:X", "l:P1", "r:Z"}));
  // Reading keeps the order of the file; sorting belongs to writing.
  EXPECT_EQ(vus_du_document(R"(["b","a"])"), (Ids{"b", "a"}));
  // One element that is not a text discards the whole array, so a damaged list counts as nothing
  // seen.
  for (const auto* mauvais : {"", "{}", R"(["a",1])", "[", "\"a\""}) EXPECT_TRUE(vus_du_document(mauvais).empty());
  // Writing sorts by code point and removes duplicates, hence "é" after "Z".
  EXPECT_EQ(document_vus({"r:Z", "r:é", "p:1", "r:Z"}), R"(["p:1","r:Z","r:é"])");
  EXPECT_FALSE(document_vus({"\xff"}));
}

}  // namespace
}  // namespace vrix::extension
