/*
 * Runs the operations of `Extension` through a test host, with the service replaced by a double.
 * The fixture writes a session file and gives the host a factory that builds an extension for a
 * domain. Each test calls the host, receives a completion, and compares it with the deposits on
 * disk, the item memory or the double's request journal. Deposits carry `n:` identifiers and
 * belong to one domain, while the item memory belongs to the process and outlives the fixture.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/texte.hpp"
#include "fichiers/extension/depots.hpp"
#include "fichiers/extension/enumerateurs.hpp"
#include "fichiers/extension/extension.hpp"
#include "fichiers/extension/session.hpp"
#include "plateforme/essai/hote_fournisseur.hpp"
#include "plateforme/essai/types_contenu_essai.hpp"
#include "service/session_partagee.hpp"
#include "tests/session_double.hpp"

namespace vrix::extension {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using plateforme::ErreurFournisseur;
using plateforme::ModeleElement;
using plateforme::essai::Completion;
using plateforme::essai::HoteFournisseur;
using json = nlohmann::json;
namespace fs = std::filesystem;

const std::string R(RACINE);

// Replaces any earlier contents, since opening the stream truncates the file. The stream is a
// temporary, so it is flushed and closed before the function returns and the file can be read at
// once.
void poser(const fs::path& chemin, const std::string& octets) {
  fs::create_directories(chemin.parent_path());
  std::ofstream(chemin, std::ios::binary) << octets;
}
std::string lu(const fs::path& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// A folder that doesn't exist gives an empty list, because the iterator reports through `ec`
// instead of throwing. Directory order is unspecified, hence the sort before lists are compared.
std::vector<std::string> noms(const fs::path& dossier) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dossier, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The domain is named after the running test, so the deposits of one test don't appear in the
// listing of another.
class OperationsExtension : public essai::SessionDouble {
 protected:
  // The base goes first because `app` and `d` are used right after it. The journal is emptied
  // last, so a test starts counting requests from zero.
  void SetUp() override {
    SessionDouble::SetUp();
    org = std::string("org-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parallel copies of the test executable share the temporary folder.
    tmp = fs::path(::testing::TempDir()) / ("operations-" + std::to_string(::getpid()) + "-" + org);
    auto doc = fichiers::document_session(*app, d->cle_anon(), d->jeton(essai::ANA, 3600), app->reglages().reference);
    ASSERT_TRUE(doc);
    // Fetching the contents of a site file depends on this session; `FichierDuSiteEnEchec` removes
    // the file to check what happens without it.
    poser(*conteneur(*app) / "session.json", *doc);
    hote = std::make_unique<HoteFournisseur>(
        tmp / "hote",
        [this](const std::string& domaine, const plateforme::GestionnaireFournisseur& g) {
          return std::make_unique<Extension>(*app, types, domaine, &g);
        });
    d->vider_journal();
  }
  // The host goes first: its extensions keep references to `*app` and `types`, and work in folders
  // under `tmp`. The error code keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    hote.reset();
    std::error_code ec;
    fs::remove_all(tmp, ec);
    SessionDouble::TearDown();
  }

  fs::path depots() const { return *depot(*app, org); }
  // No `octets` means a folder, while an empty string still means a file, with no bytes in it. The
  // source file is the same path at each call and is overwritten, so a deposit must have its own
  // copy of the bytes.
  std::optional<Completion> creer(const std::string& parent, const std::string& nom,
                                  std::optional<std::string> octets, std::uint32_t options = 0) {
    std::optional<fs::path> contenu;
    ModeleElement m{"", parent, nom, std::nullopt};
    if (octets) {
      contenu = tmp / "source";
      poser(*contenu, *octets);
    } else {
      m.type_contenu = std::string(plateforme::TYPE_DOSSIER);
    }
    return hote->creer(org, m, contenu, options);
  }
  // Drops the two-character prefix: `n:1234` gives `1234`, the name of the deposit on disk. The
  // completion must hold an element, so callers assert that first.
  static std::string depot_de(const Completion& c) { return c.element->identifiant.substr(2); }

  plateforme::essai::TypesContenuEssai types;
  std::string org;
  fs::path tmp;
  std::unique_ptr<HoteFournisseur> hote;
};

// A change taken in full leaves no field for the system to send again and doesn't ask it to fetch
// the contents anew.
void sans_reste(const Completion& c) {
  EXPECT_EQ(c.champs_restants, 0u);
  EXPECT_FALSE(c.recharger);
}

TEST_F(OperationsExtension, RacineEtCacheALInstantSansReseauDepotsLusSurLeDisque) {
  auto haut = hote->element(org, R);
  ASSERT_TRUE(haut);
  EXPECT_TRUE(haut->a_l_instant);
  EXPECT_EQ(haut->element->nom, "VRIX");
  EXPECT_EQ(haut->element->parent, R);
  EXPECT_EQ(haut->element->modifie, Date{});

  Extension::garder({Element(*app, "f:connu-ops", "p:P", "a.wav", false, 10)});
  auto connu = hote->element(org, "f:connu-ops");
  ASSERT_TRUE(connu);
  EXPECT_TRUE(connu->a_l_instant);
  EXPECT_EQ(connu->element->nom, "a.wav");

  auto cree = creer(R, "neuf.txt", "abc");
  ASSERT_TRUE(cree && cree->element);
  // Puts an outdated name in memory under the deposit's identifier. The lookup below must still
  // give `neuf.txt`, which shows that a deposit is read from disk and not from memory.
  Extension::garder({Element(*app, cree->element->identifiant, R, "ancien.txt", false, 1)});
  auto relu = hote->element(org, cree->element->identifiant);
  ASSERT_TRUE(relu && relu->element);
  EXPECT_EQ(relu->element->nom, "neuf.txt");
  // Covers the whole test: the root, the remembered item, the creation and the deposit were all
  // answered without a request.
  EXPECT_TRUE(d->journal().empty());
}

TEST_F(OperationsExtension, FichierDuSiteTelechargeSousUnUuidAvecDeuxEntetes) {
  const std::string id = d->publier_fichier("p4", "un.wav", "contenu du son");
  Extension::garder({Element(*app, "f:" + id, "p:p4", "un.wav", false, 14)});
  // Emptied after publishing, so that the two entries counted below come from the fetch alone.
  d->vider_journal();
  auto c = hote->contenu(org, "f:" + id);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->erreur) << c->erreur->texte;
  ASSERT_TRUE(c->fichier);
  EXPECT_EQ(c->fichier->parent_path(), hote->dossier_temporaire(org));
  EXPECT_TRUE(texte::est_uuid(c->fichier->filename().string()));
  EXPECT_EQ(lu(*c->fichier), "contenu du son");
  EXPECT_EQ(noms(hote->dossier_temporaire(org)).size(), 1u);
  EXPECT_EQ(c->progression->completedUnitCount, 100);
  EXPECT_EQ(c->progression->totalUnitCount, 100);
  EXPECT_EQ(c->element->identifiant, "f:" + id);
  const auto j = d->journal();
  // The first request asks the site for the file's address and carries the session's token; the
  // second downloads from that address and must not carry the token along.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].chemin, "/api/lire-fichier");
  EXPECT_EQ(json::parse(j[0].corps), json({{"fileId", id}}));
  EXPECT_EQ(j[0].entetes.at("content-type"), "application/json");
  EXPECT_EQ(j[0].entetes.at("authorization").rfind("Bearer ", 0), 0u);
  EXPECT_FALSE(j[0].entetes.contains("apikey"));
  EXPECT_FALSE(j[1].entetes.contains("authorization"));
  EXPECT_FALSE(j[1].entetes.contains("content-type"));
}

TEST_F(OperationsExtension, FichierDuSiteEnEchec) {
  const std::string id = d->publier_fichier("p4", "un.wav", "contenu");
  Extension::garder({Element(*app, "f:" + id, "p:p4", "un.wav", false, 7)});
  const auto injoignable = ErreurFournisseur::serveur_injoignable();
  // `panne` installs the fault in the double before the fetch; `attendu` checks the error that
  // comes out of it.
  struct Cas {
    std::string nom;
    std::function<void()> panne;
    std::function<void(const ErreurFournisseur&)> attendu;
  };
  // Takes the fault by value and limits it to the request for the address, so each case sets just
  // the answer it wants.
  auto lire_fichier = [&](Panne p) {
    p.service = Service::Site;
    p.chemin = "/api/lire-fichier";
    d->ajouter_panne(p);
  };
  std::vector<Cas> cas = {
      {"401",
       [&] {
         Panne p;
         p.statuts = {401};
         lire_fichier(p);
       },
       [&](auto& e) { EXPECT_EQ(e, injoignable); }},
      {"url nombre",
       [&] {
         Panne p;
         // Valid JSON with the right key but a number where text is expected; it must end as an
         // error, not as an exception.
         p.reecrire = [](json) { return json{{"url", 12}}; };
         lire_fichier(p);
       },
       [&](auto& e) { EXPECT_EQ(e, injoignable); }},
      {"pas du JSON",
       [&] {
         Panne p;
         p.corps_donne = "pas du json";
         lire_fichier(p);
       },
       [&](auto& e) {
         // Unlike the other cases, unreadable JSON is passed on as an underlying error with its
         // own text, so the test doesn't fix the wording.
         EXPECT_EQ(e.domaine, ErreurFournisseur::Domaine::Dessous);
         EXPECT_FALSE(e.texte.empty());
       }},
      {"fichier local",
       [&] {
         Panne p;
         // The answer is well formed but names a local file. It must count as an unreachable
         // server, and nothing may be copied into the temporary folder.
         p.reecrire = [](json) { return json{{"url", "file:///etc/hostname"}}; };
         lire_fichier(p);
       },
       [&](auto& e) { EXPECT_EQ(e, injoignable); }},
      {"redirection vers un fichier local",
       [&] {
         // Here the address from the site is good and the local one arrives in the `Location`
         // header of the download, so checking the first answer isn't enough to refuse it.
         Panne p;
         p.service = Service::Stockage;
         p.methode = "GET";
         p.statuts = {302};
         p.corps_donne = "";
         p.entetes_donnes = {{"Location", "file:///etc/hostname"}};
         d->ajouter_panne(p);
       },
       [&](auto& e) { EXPECT_EQ(e, injoignable); }},
      {"404 au telechargement",
       [&] {
         Panne p;
         p.service = Service::Stockage;
         p.methode = "GET";
         p.statuts = {404};
         d->ajouter_panne(p);
       },
       [&](auto& e) { EXPECT_EQ(e, injoignable); }},
  };
  for (auto& k : cas) {
    SCOPED_TRACE(k.nom);
    // Clears the fault of the previous case, which could otherwise answer in place of the new one.
    d->vider_pannes();
    k.panne();
    auto c = hote->contenu(org, "f:" + id);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->erreur);
    k.attendu(*c->erreur);
    EXPECT_FALSE(c->fichier);
    EXPECT_EQ(c->progression->completedUnitCount, 0);
    EXPECT_TRUE(noms(hote->dossier_temporaire(org)).empty());
  }
  d->vider_pannes();
  // Without a session the item is reported as unknown, even though it is still in memory, and no
  // request is sent.
  fs::remove(*conteneur(*app) / "session.json");
  d->vider_journal();
  auto sans = hote->contenu(org, "f:" + id);
  ASSERT_TRUE(sans && sans->erreur);
  EXPECT_EQ(*sans->erreur, ErreurFournisseur::element_inconnu());
  EXPECT_TRUE(d->journal().empty());
}

TEST_F(OperationsExtension, ContenuDUnDepotEstUneCopieEtUnProjetNEnAPas) {
  auto cree = creer(R, "note.txt", "octets");
  ASSERT_TRUE(cree && cree->element);
  auto c = hote->contenu(org, cree->element->identifiant);
  ASSERT_TRUE(c && c->fichier);
  EXPECT_TRUE(texte::est_uuid(c->fichier->filename().string()));
  EXPECT_EQ(lu(*c->fichier), "octets");
  // The deposit keeps its bytes after the fetch: the host received a copy, so using up that file
  // can't lose the user's addition.
  EXPECT_EQ(lu(depots() / depot_de(*cree)), "octets");
  auto p = hote->contenu(org, "p:P1");
  ASSERT_TRUE(p && p->erreur);
  EXPECT_EQ(*p->erreur, ErreurFournisseur::element_inconnu());
}

TEST_F(OperationsExtension, CreationsALaRacineDansUnDossierEtSousUnProjet) {
  auto fichier = creer(R, "a.wav", "aaa");
  ASSERT_TRUE(fichier && fichier->element);
  sans_reste(*fichier);
  EXPECT_TRUE(fichier->a_l_instant);
  const std::string id = depot_de(*fichier);
  EXPECT_TRUE(identifiant_de_depot(id));
  EXPECT_EQ(lu(depots() / id), "aaa");
  EXPECT_EQ(lire_pose(*app, id, org), (Pose{R, "a.wav", false}));

  auto dossier = creer(R, "Stems", std::nullopt);
  ASSERT_TRUE(dossier && dossier->element);
  auto un = creer(dossier->element->identifiant, "1.wav", "1");
  auto deux = creer(dossier->element->identifiant, "2.wav", "2");
  ASSERT_TRUE(un && un->element && deux && deux->element);
  EXPECT_EQ(lire_pose(*app, depot_de(*un), org)->parent, "n:" + depot_de(*dossier));
  EXPECT_EQ(lire_pose(*app, depot_de(*deux), org)->parent, "n:" + depot_de(*dossier));
  EXPECT_TRUE(lire_pose(*app, depot_de(*dossier), org)->dossier);

  // Taken before the refused creations and compared after them, to show that a refusal leaves
  // nothing behind in the deposit folder.
  const auto avant = noms(depots());
  for (const std::string parent : {"p:P1", "d:P1:D1"}) {
    auto refus = creer(parent, "x.wav", "x");
    ASSERT_TRUE(refus && refus->erreur);
    EXPECT_EQ(*refus->erreur, ErreurFournisseur::non_pris_en_charge());
  }
  ModeleElement lien{"", R, "lien", std::string(plateforme::TYPE_LIEN)};
  auto refus = hote->creer(org, lien, std::nullopt);
  ASSERT_TRUE(refus && refus->erreur);
  EXPECT_EQ(*refus->erreur, ErreurFournisseur::non_pris_en_charge());
  EXPECT_EQ(noms(depots()), avant);
}

TEST_F(OperationsExtension, PeutExisterDejaTrouveLeFrereEnFormeCanonique) {
  auto dossier = creer(R, "Prises", std::nullopt);
  ASSERT_TRUE(dossier && dossier->element);
  const std::string parent = dossier->element->identifiant;
  auto frere = creer(parent, "caf\xC3\xA9.wav", "c");  // composed
  ASSERT_TRUE(frere && frere->element);
  const auto avant = noms(depots());
  // Same visible name, other bytes: `C3 A9` is a single composed letter, `65 CC 81` is an `e`
  // followed by a combining accent. A plain byte comparison would miss the sibling.
  auto meme = creer(parent, "cafe\xCC\x81.wav", "c", plateforme::option_creation::PEUT_EXISTER_DEJA);
  ASSERT_TRUE(meme && meme->element);
  EXPECT_EQ(meme->element->identifiant, frere->element->identifiant);
  EXPECT_TRUE(Extension::trouver(frere->element->identifiant));
  // With this option and no sibling of that name, the call is refused instead of creating the
  // item; the listing below stays the same.
  auto aucun = creer(parent, "autre.wav", "c", plateforme::option_creation::PEUT_EXISTER_DEJA);
  ASSERT_TRUE(aucun && aucun->erreur);
  EXPECT_EQ(*aucun->erreur, ErreurFournisseur::non_pris_en_charge());
  EXPECT_EQ(noms(depots()), avant);
}

TEST_F(OperationsExtension, ChangementsDeDepots) {
  auto f = creer(R, "a.wav", "vieux");
  ASSERT_TRUE(f && f->element);
  const std::string id = depot_de(*f);
  ModeleElement m{f->element->identifiant, R, "b.wav", std::nullopt};
  auto renomme = hote->modifier(org, m, plateforme::champ::NOM);
  ASSERT_TRUE(renomme && renomme->element);
  sans_reste(*renomme);
  EXPECT_EQ(lire_pose(*app, id, org), (Pose{R, "b.wav", false}));

  ModeleElement deplace{f->element->identifiant, "p:P1", "c.wav", std::nullopt};
  // The move is not supported, so the rename sent with it must not be applied either: the deposit
  // keeps `b.wav`, not `c.wav`.
  auto refus = hote->modifier(org, deplace, plateforme::champ::NOM | plateforme::champ::PARENT);
  ASSERT_TRUE(refus && refus->erreur);
  EXPECT_EQ(*refus->erreur, ErreurFournisseur::non_pris_en_charge());
  EXPECT_EQ(lire_pose(*app, id, org), (Pose{R, "b.wav", false}));

  const fs::path neuf = tmp / "neuf";
  poser(neuf, "nouveau");
  auto contenu = hote->modifier(org, m, plateforme::champ::CONTENU, neuf);
  ASSERT_TRUE(contenu && contenu->element);
  EXPECT_EQ(lu(depots() / id), "nouveau");
  // The new bytes pass through a neighbouring `.neuf` file, which must be gone once the change is
  // done.
  EXPECT_FALSE(fs::exists(depots() / (id + ".neuf")));

  auto dossier = creer(R, "Dossier", std::nullopt);
  ASSERT_TRUE(dossier && dossier->element);
  // Leaves some time between creation and change, since the versions compared below must differ.
  std::this_thread::sleep_for(20ms);
  ModeleElement md{dossier->element->identifiant, R, "Dossier", std::string(plateforme::TYPE_DOSSIER)};
  // Contents sent for a folder are ignored without an error. The change still gives a new version,
  // and no data file appears under the folder's identifier.
  auto ignore = hote->modifier(org, md, plateforme::champ::CONTENU, neuf);
  ASSERT_TRUE(ignore && ignore->element);
  // Joining both versions lets the check pass whichever of the two has changed.
  EXPECT_NE(ignore->element->version_metadonnees + ignore->element->version_contenu,
            dossier->element->version_metadonnees + dossier->element->version_contenu);
  EXPECT_FALSE(fs::exists(depots() / depot_de(*dossier)));

  ModeleElement absent{"n:00000000-0000-4000-8000-000000000000", R, "x", std::nullopt};
  auto inconnu = hote->modifier(org, absent, plateforme::champ::NOM);
  ASSERT_TRUE(inconnu && inconnu->erreur);
  EXPECT_EQ(*inconnu->erreur, ErreurFournisseur::element_inconnu());

  ModeleElement site{"f:F1", "p:P1", "x.wav", std::nullopt};
  auto avec_contenu = hote->modifier(org, site, plateforme::champ::CONTENU, neuf);
  ASSERT_TRUE(avec_contenu && avec_contenu->erreur);
  EXPECT_EQ(*avec_contenu->erreur, ErreurFournisseur::non_pris_en_charge());
}

TEST_F(OperationsExtension, UnFichierDuSiteRenommeResteSousSonNom) {
  const std::string id = d->publier_fichier("p4", "un.wav", "contenu");
  // The rename succeeds, yet the answer carries the old name and no pending field, so the system
  // goes back to `un.wav` without trying again.
  auto c = hote->modifier(org, ModeleElement{"f:" + id, "p:p4", "deux.wav", std::nullopt}, plateforme::champ::NOM);
  ASSERT_TRUE(c && c->element);
  sans_reste(*c);
  EXPECT_EQ(c->element->nom, "un.wav");
  auto absent = hote->modifier(org, ModeleElement{"f:absent", "p:p4", "x.wav", std::nullopt}, plateforme::champ::NOM);
  ASSERT_TRUE(absent && absent->erreur);
  EXPECT_EQ(*absent->erreur, ErreurFournisseur::non_pris_en_charge());
}

TEST_F(OperationsExtension, SuppressionsEtEnumerateurs) {
  auto dossier = creer(R, "Haut", std::nullopt);
  ASSERT_TRUE(dossier && dossier->element);
  auto dedans = creer(dossier->element->identifiant, "x.wav", "x");
  ASSERT_TRUE(dedans && dedans->element);
  auto s = hote->supprimer(org, dossier->element->identifiant);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->a_l_instant);
  EXPECT_FALSE(s->erreur);
  // Deleting the folder also removes what was deposited in it, both its record and its bytes.
  EXPECT_FALSE(lire_pose(*app, depot_de(*dedans), org));
  EXPECT_FALSE(fs::exists(depots() / depot_de(*dedans)));
  auto site = hote->supprimer(org, "f:F1");
  ASSERT_TRUE(site && site->erreur);
  EXPECT_EQ(*site->erreur, ErreurFournisseur::non_pris_en_charge());

  EXPECT_TRUE(dynamic_cast<Vide*>(hote->enumerateur(org, std::string(plateforme::CONTENEUR_ENSEMBLE_DE_TRAVAIL)).get()));
  auto e = hote->enumerateur(org, "r:Live");
  auto* en = dynamic_cast<Enumerateur*>(e.get());
  ASSERT_TRUE(en);
  EXPECT_EQ(en->conteneur(), "r:Live");
  EXPECT_EQ(en->org(), org);
}

TEST_F(OperationsExtension, HuitFilsSurDeuxDomaines) {
  const std::string autre = org + "-b";
  std::vector<std::thread> fils;
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop goes on changing it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before the test ends.
    fils.emplace_back([&, i] {
      const std::string dom = i % 2 == 0 ? org : autre;
      for (int k = 0; k < 5; ++k) {
        auto c = hote->creer(dom, ModeleElement{"", R, "f" + std::to_string(i) + "-" + std::to_string(k), std::nullopt},
                             std::nullopt);
        EXPECT_TRUE(c && c->erreur);  // neither contents nor folder
        auto r = hote->element(dom, R);
        EXPECT_TRUE(r && r->element);
        auto p = hote->contenu(dom, "p:P" + std::to_string(i));
        EXPECT_TRUE(p && p->erreur);
        auto s = hote->supprimer(dom, "f:F" + std::to_string(i));
        EXPECT_TRUE(s && s->erreur);
      }
    });
  }
  for (auto& f : fils) f.join();
  // Each round makes four calls, so 8 threads of 5 rounds give 160 completions. A lost answer or a
  // double one would change the count.
  EXPECT_EQ(hote->completions().size(), 8u * 5u * 4u);
}

}  // namespace
}  // namespace vrix::extension
