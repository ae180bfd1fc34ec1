/*
 * Runs downloads end to end against a test double of the site and its storage, with waits on a
 * manual clock so that retries cost no real seconds. A test stores an object, queues the failures
 * the double is to play, then starts a download through the fixture, which drives the coroutine
 * from the test thread and moves the clock while something waits on it. The outcome is then read
 * from several sides: the file on disk, its partial file and guard, the Range headers the storage
 * saw, the waits asked and the journal. Queued failures and noted waits outlast a single download,
 * so tests that loop over cases clear the double's journal or compare counts. When a test ends,
 * the messages kept and the journal are searched for traces of a signed address, before the
 * application and then the double are taken down.
 */
#include "service/telechargement.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <csignal>
#include <future>
#include <mutex>
#include <span>

#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/eveil_compteur.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/double/double_service.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"

namespace vrix::activite {
namespace {

using namespace std::chrono_literals;
using essai::octets_pseudo_aleatoires;
using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using essai::double_service::Utilisateur;
using nlohmann::json;

constexpr std::uint64_t Mio = 1024 * 1024;
const std::string NE_REPOND_PAS = "Le site n'a pas répondu.";
const std::string REPRISE_REFUSEE = "La reprise n'a pas été acceptée, reprise depuis le début.";
// Starts with a space because it is appended straight to another message. A fetch that used up its
// retries ends with it; a refusal, or a failure before anything was fetched, does not.
const std::string SUITE_REESSAIE = " Réessaie, la reprise repartira d'où elle en est.";

// The manual clock, noting every wait asked of it.
class HorlogeNotee final : public plateforme::Horloge {
 public:
  date_t maintenant() const override { return manuelle.maintenant(); }
  instant_t instant() const override { return manuelle.instant(); }
  void dormir(duree d) override { manuelle.dormir(d); }
  // Not a coroutine itself: it returns the manual clock's awaitable, so the wait is noted when it
  // is asked, even if nobody awaits it yet. Fractions of a second are dropped, so 2.5 s would be
  // noted as 2 s.
  asio::awaitable<void> attendre(duree d) override {
    {
      // Waits are asked on the application's executor while the test thread may read the list. The
      // inner block releases the lock before the call goes on to the manual clock.
      std::lock_guard l(verrou);
      attentes.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    return manuelle.attendre(d);
  }
  // Returns a copy, so that a test can compare the list after the lock is released.
  std::vector<std::chrono::seconds> notees() const {
    std::lock_guard l(verrou);
    return attentes;
  }

  // Public, because the fixture advances it and gives its waits up directly.
  plateforme::essai::HorlogeManuelle manuelle;

 private:
  mutable std::mutex verrou;
  std::vector<std::chrono::seconds> attentes;
};

class Descentes : public essai::double_service::DoubleEnMarche {
 protected:
  // The base class goes first, since `d` serves below for the settings and the token. The raw
  // pointer to the clock is taken before the options move it into the application, which owns it
  // from then on.
  void SetUp() override {
    DoubleEnMarche::SetUp();
    auto h = std::make_unique<HorlogeNotee>();
    horloge = h.get();
    Appli::Options o;
    o.horloge = std::move(h);
    o.reglages = d->reglages();
    o.fils = 2;
    o.fils_bloquants = 2;
    o.eveil = std::make_unique<plateforme::essai::EveilCompteur>();
    o.bureau = std::make_unique<plateforme::essai::BureauEssai>();
    app = std::make_unique<Appli>(std::move(o));
    jeton = d->jeton(ana);
  }

  void TearDown() override {
    // The signed address is a credential: never in a message, never handed
    // to the journal (whose redaction would leave its mark).
    for (const auto& m : messages) EXPECT_EQ(m.find("X-Amz-"), std::string::npos) << m;
    // Read once for both searches, while the application still exists. A test that wrote no
    // journal gives an empty string, in which neither text is found.
    const std::string j = journal();
    EXPECT_EQ(j.find("X-Amz-"), std::string::npos) << j;
    EXPECT_EQ(j.find("[signature retirée]"), std::string::npos) << j;
    // The clock belongs to the application, so this call has to come before `app.reset()`, after
    // which `horloge` points to nothing. The double goes last, because the application may still
    // talk to it until then.
    horloge->manuelle.abandonner();
    app.reset();
    DoubleEnMarche::TearDown();
  }

  // Runs a download to its end, moving the manual clock a second at a time
  // while it waits.
  template <class T>
  T mener(asio::awaitable<T> tache) {
    // The coroutine runs on the application's threads and its result comes back through a future,
    // which leaves this thread free to move the clock.
    auto f = asio::co_spawn(app->executeur(), std::move(tache), asio::use_future);
    // Measured in real time, not on the manual clock: a download that hangs ends as a failed test
    // after two minutes instead of blocking the run.
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (f.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("descente sans fin");
      // One manual second per poll of 5 ms, so a wait of 6 s passes in about six polls. The clock
      // moves just while something waits on it: a download without a retry ends at the instant it
      // began, which lets a test compare its completion time exactly.
      if (horloge->manuelle.en_attente() > 0) horloge->manuelle.avancer(1s);
    }
    T r = f.get();
    // `get` rethrows what the coroutine threw; an ordinary failure is a value, and its text is
    // kept here for the search done at the end of the test.
    if (!r) messages.push_back(r.error());
    return r;
  }

  Resultat<std::uint64_t> descendre(const std::string& adresse, const fs::path& destination) {
    return mener(telecharger_avec_reprise(*app, adresse, destination));
  }
  Resultat<std::uint64_t> descendre_fichier(const std::string& id, const fs::path& destination,
                                            std::optional<std::uint32_t> version = std::nullopt) {
    return mener(telecharger(*app, jeton, id, version, destination));
  }
  Resultat<std::string> demander_adresse(const std::string& id, std::optional<std::uint32_t> version = std::nullopt) {
    return mener(adresse_de_lecture(*app, jeton, id, version));
  }

  // A stored object and its signed read address.
  std::string stocker(const std::string& chemin, const std::string& octets) {
    d->deposer_objet(chemin, octets);
    return d->adresse_signee("GET", chemin);
  }

  // Storage reads in the order the double received them. The request for an address goes to the
  // site with POST and is not among them.
  std::vector<RequeteVue> lectures() const {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == Service::Stockage && v.methode == "GET") r.push_back(v);
    return r;
  }
  // One entry per read, with an empty string for a request that carried no Range. The list thus
  // gives the number of attempts as well: {"bytes=1000-", ""} is a resume followed by a read from
  // the first byte.
  std::vector<std::string> plages() const {
    std::vector<std::string> r;
    for (const auto& v : lectures()) r.push_back(v.entetes.contains("range") ? v.entetes.at("range") : "");
    return r;
  }
  std::vector<RequeteVue> demandes_adresse() const {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == Service::Site && v.chemin == ROUTE_LECTURE) r.push_back(v);
    return r;
  }

  // The file may not exist yet when nothing was journaled; that counts as empty rather than as an
  // error.
  std::string journal() const {
    const fs::path j = donnees() / "journal.txt";
    return fs::exists(j) ? lire(j) : std::string();
  }
  std::vector<std::chrono::seconds> attentes() const { return horloge->notees(); }
  // The ETag the double gives `objet`, kept on a partial file as a run that
  // started it would have.
  static void garder(const fs::path& partiel, const std::string& objet) {
    // A fatal assertion leaves just the function it stands in: if the attribute cannot be set, the
    // test is marked failed but its caller goes on.
    ASSERT_TRUE(plateforme::poser_attribut(partiel, ATTRIBUT_ETAG, etag(objet)));
  }
  // The quotes are part of an ETag's value. Without them the guard would not match what the double
  // answers, and a resume would be refused.
  static std::string etag(const std::string& objet) {
    return "\"" + essai::double_service::md5_hexa(objet) + "\"";
  }
  // Spelled out rather than taken from `chemin_garde`, so that a change of the guard's name makes
  // the tests fail instead of following it silently.
  static fs::path garde_voisine(const fs::path& partiel) { return partiel.string() + ".etag"; }
  // Limited to storage reads, so that the request for an address is not hit by it. The caller sets
  // what goes wrong and, with `fois`, for how many requests; left alone, it serves for one.
  static Panne panne_stockage() {
    Panne p;
    p.service = Service::Stockage;
    p.methode = "GET";
    return p;
  }

  // Not owned: valid from `SetUp` until the application is destroyed.
  HorlogeNotee* horloge = nullptr;
  std::unique_ptr<Appli> app;
  Utilisateur ana{"0b7c5d2e-1111-4a6b-9c3d-5e6f7a8b9c0d", "ana@exemple.test"};
  std::string jeton;
  // Filled by `mener`. A test that spawns its downloads directly does not add to it.
  std::vector<std::string> messages;
};

using Attentes = std::vector<std::chrono::seconds>;

// The suffix follows the extension instead of replacing it, so prise.wav and prise.mp3 in one
// folder have separate partial files.
TEST(CheminPartiel, AjouteAuNomEntier) {
  EXPECT_EQ(chemin_partiel("/a/b/prise.wav"), fs::path("/a/b/prise.wav.vrixpart"));
  EXPECT_EQ(chemin_partiel("sans-extension"), fs::path("sans-extension.vrixpart"));
}

TEST(SansAdresse, LaSignatureNeSortJamais) {
  const std::string adresse =
      "https://stockage.vrix.test/vrix/o/a.wav?X-Amz-Date=20240301T100000Z&X-Amz-Signature=ab12";
  // Where the whole address appears, the cut takes the question mark too, at each occurrence. The
  // last case holds the path and query without the host: the query is still found and removed, but
  // its question mark stays.
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"Could not resolve host: stockage.vrix.test", "Could not resolve host: stockage.vrix.test"},
      {"échec de " + adresse + " : coupé", "échec de https://stockage.vrix.test/vrix/o/a.wav : coupé"},
      {"deux fois " + adresse + " et " + adresse,
       "deux fois https://stockage.vrix.test/vrix/o/a.wav et https://stockage.vrix.test/vrix/o/a.wav"},
      {"requête /vrix/o/a.wav?X-Amz-Date=20240301T100000Z&X-Amz-Signature=ab12 refusée",
       "requête /vrix/o/a.wav? refusée"},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(sans_adresse(texte, adresse), attendu) << texte;
  // An address without a query has nothing to hide, and the text comes back as it was.
  EXPECT_EQ(sans_adresse("texte", "https://sans-requete/x"), "texte");
}

// The whole path through `telecharger`. The token goes to the site alone: the signed address
// carries its own right to read, so the storage must receive no Authorization header.
TEST_F(Descentes, FichierNeufDe30MioSansAutorisationVersLeStockage) {
  const std::string source = octets_pseudo_aleatoires(30 * Mio, 1);
  const std::string id = d->publier_fichier("p1", "prise.wav", source);
  const fs::path destination = maison / "Musique" / "prise.wav";

  auto taille = descendre_fichier(id, destination);
  ASSERT_TRUE(taille) << taille.error();
  EXPECT_EQ(*taille, source.size());
  const auto fichiers = d->base().lire("files");
  ASSERT_EQ(fichiers.size(), 1u);
  EXPECT_EQ(sha256_hexa(lire(destination)), d->objet(fichiers[0]["storage_path"])->sha256);
  EXPECT_FALSE(fs::exists(chemin_partiel(destination)));
  // A rename keeps a file's attributes, so the guard has to be taken off the partial file or it
  // would follow it to the user's name.
  EXPECT_FALSE(plateforme::lire_attribut(destination, ATTRIBUT_ETAG));

  const auto demandes = demandes_adresse();
  ASSERT_EQ(demandes.size(), 1u);
  EXPECT_EQ(demandes[0].methode, "POST");
  EXPECT_EQ(demandes[0].entetes.at("authorization"), "Bearer " + jeton);
  // Compared as a whole object, so an extra key such as a version number would fail here.
  EXPECT_EQ(json::parse(demandes[0].corps), json({{"fileId", id}}));
  const auto l = lectures();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_FALSE(l[0].entetes.contains("authorization"));
  EXPECT_FALSE(l[0].entetes.contains("range"));
  EXPECT_TRUE(attentes().empty());

  const auto recentes = descentes_recentes(*app);
  ASSERT_EQ(recentes.size(), 1u);
  EXPECT_EQ(recentes[0].chemin, destination);
  // Holds exactly because no wait was asked, so the manual clock did not move.
  EXPECT_EQ(recentes[0].fin, app->horloge().instant());
}

TEST_F(Descentes, PartielVideRecreeSansPlage) {
  const std::string source = octets_pseudo_aleatoires(3 * Mio + 17, 2);
  const std::string adresse = stocker("o/vide.wav", source);
  const fs::path destination = maison / "vide.wav";
  // A partial file of zero bytes has nothing to resume: the fetch must send no Range at all, and
  // the journal must not speak of a resume.
  ecrire(chemin_partiel(destination), "");

  auto taille = descendre(adresse, destination);
  ASSERT_TRUE(taille) << taille.error();
  EXPECT_EQ(lire(destination), source);
  EXPECT_EQ(plages(), std::vector<std::string>{""});
  EXPECT_EQ(journal().find("reprise d'une descente"), std::string::npos);
}

TEST_F(Descentes, PartielDe15MioReprisParUnePlage) {
  const std::string source = octets_pseudo_aleatoires(30 * Mio, 3);
  const std::string adresse = stocker("o/quinze.wav", source);
  const fs::path destination = maison / "quinze.wav";
  // The real first half and the matching ETag are both needed here: without the guard the file
  // would be started again from its first byte.
  ecrire(chemin_partiel(destination), source.substr(0, 15 * Mio));
  garder(chemin_partiel(destination), source);

  auto taille = descendre(adresse, destination);
  ASSERT_TRUE(taille) << taille.error();
  EXPECT_EQ(*taille, source.size());
  EXPECT_EQ(sha256_hexa(lire(destination)), sha256_hexa(source));
  // The range starts at the first missing byte: 15 × 1048576 = 15728640, with bytes 0 to 15728639
  // already held.
  EXPECT_EQ(plages(), std::vector<std::string>{"bytes=15728640-"});
  EXPECT_NE(journal().find("reprise d'une descente à 15 Mio\n"), std::string::npos);
  EXPECT_TRUE(attentes().empty());
}

// Bytes kept from an earlier run are resumed only under the ETag that started
// them, in the partial's attribute or in the file beside it where attributes
// cannot be set; nothing of the guard outlives the download.
TEST_F(Descentes, RepriseSeulementSousLaGardeDeSonEtag) {
  const std::string source = octets_pseudo_aleatoires(4096, 20);
  const std::string debut = source.substr(0, 1000);
  // Bytes that are not the object's, as long as `debut`. If they were resumed by mistake the size
  // would still be right, and the hash would show it.
  const std::string reste(1000, 'x');
  struct Cas {
    std::string nom;
    std::string partiel;
    std::optional<std::string> attribut;
    std::optional<std::string> voisine;
    std::vector<std::string> plages;
  };
  // With no guard, or an empty one beside the file, a single read without Range is expected. A
  // guard of another content costs two reads: the range is asked first, then, as the content
  // differs, the file is read from its first byte.
  const std::vector<Cas> cas = {
      {"reste sans garde", reste, std::nullopt, std::nullopt, {""}},
      {"garde en attribut", debut, etag(source), std::nullopt, {"bytes=1000-"}},
      {"garde à côté", debut, std::nullopt, etag(source), {"bytes=1000-"}},
      {"garde à côté d'un autre contenu", reste, std::nullopt, "\"autre\"", {"bytes=1000-", ""}},
      {"garde à côté vide", reste, std::nullopt, "", {""}},
  };
  for (const auto& c : cas) {
    // The case's index in the vector gives it an object and a destination of its own. This needs
    // `c` to be a reference: the address of a copy would give a meaningless difference.
    const std::string chemin = "o/garde-" + std::to_string(&c - cas.data());
    const std::string adresse = stocker(chemin, source);
    const fs::path destination = maison / "gardes" / (chemin.substr(2) + ".wav");
    const fs::path partiel = chemin_partiel(destination);
    fs::create_directories(destination.parent_path());
    ecrire(partiel, c.partiel);
    if (c.attribut) {
      ASSERT_TRUE(plateforme::poser_attribut(partiel, ATTRIBUT_ETAG, *c.attribut));
    }
    if (c.voisine) ecrire(garde_voisine(partiel), *c.voisine);
    // Keeps `plages` to the requests of this case.
    d->vider_journal();

    auto taille = descendre(adresse, destination);
    ASSERT_TRUE(taille) << c.nom << " : " << taille.error();
    EXPECT_EQ(sha256_hexa(lire(destination)), sha256_hexa(source)) << c.nom;
    EXPECT_EQ(plages(), c.plages) << c.nom;
    EXPECT_FALSE(fs::exists(partiel)) << c.nom;
    EXPECT_FALSE(fs::exists(garde_voisine(partiel))) << c.nom;
    EXPECT_FALSE(plateforme::lire_attribut(destination, ATTRIBUT_ETAG)) << c.nom;
  }
}

TEST_F(Descentes, TroisCoupuresRepriseChaqueFoisApres2_4_6Secondes) {
  const std::uint64_t taille_objet = 20 * Mio;
  const std::string source = octets_pseudo_aleatoires(taille_objet, 4);
  const std::string adresse = stocker("o/coupee.wav", source);
  const fs::path destination = maison / "coupee.wav";
  // Cut at 10 %, then 50 %, then 90 % of the object.
  for (std::uint64_t octets : {taille_objet / 10, taille_objet * 4 / 10, taille_objet * 4 / 10}) {
    // The cut counts the bytes of one answer, not the position in the object. Of 20 Mio, the
    // answers bring 2, 8 and 8 Mio, so the file stands at 2, 10 and 18 Mio and the last range
    // brings the remaining 2.
    Panne p = panne_stockage();
    p.couper_reponse_apres = octets;
    d->ajouter_panne(p);
  }

  auto taille = descendre(adresse, destination);
  ASSERT_TRUE(taille) << taille.error();
  EXPECT_EQ(sha256_hexa(lire(destination)), sha256_hexa(source));
  EXPECT_EQ(plages(), (std::vector<std::string>{"", fmt::format("bytes={}-", taille_objet / 10),
                                                fmt::format("bytes={}-", taille_objet / 2),
                                                fmt::format("bytes={}-", taille_objet * 9 / 10)}));
  // Three waits are all that the retries allow; a fourth cut would have ended the download with an
  // error.
  EXPECT_EQ(attentes(), (Attentes{2s, 4s, 6s}));
  EXPECT_NE(journal().find("reprise d'une descente à 2 Mio\n"), std::string::npos);
  EXPECT_NE(journal().find("reprise d'une descente à 18 Mio\n"), std::string::npos);
}

TEST_F(Descentes, SansReponseQuatreEssaisPuisLeMessageEtLePartielGarde) {
  const std::string adresse = stocker("o/muet.wav", octets_pseudo_aleatoires(Mio, 5));
  const fs::path destination = maison / "muet.wav";
  Panne p = panne_stockage();
  p.couper_requete_apres = 0;
  // Minus one keeps the failure in place for all the attempts, so none of them gets an answer.
  p.fois = -1;
  d->ajouter_panne(p);

  auto taille = descendre(adresse, destination);
  ASSERT_FALSE(taille);
  EXPECT_EQ(taille.error(), NE_REPOND_PAS + SUITE_REESSAIE);
  // The first attempt and three retries.
  EXPECT_EQ(lectures().size(), 4u);
  EXPECT_EQ(attentes(), (Attentes{2s, 4s, 6s}));
  // The partial file is there although no byte came, unlike after a refusal, where none is left.
  EXPECT_TRUE(fs::exists(chemin_partiel(destination)));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_NE(journal().find("réseau : "), std::string::npos);
}

// What sees the body sees the whole file whatever the download went through:
// bytes kept from an earlier run, cuts resumed by a range, a resume refused
// that starts again from the first byte.
TEST_F(Descentes, LeSuiviVoitLeFichierEntierMemeRepris) {
  // Clearing at each start leaves the bytes of the last attempt alone, so the hash is right only
  // if that attempt was handed the bytes already on disk before the new ones. `departs` counts the
  // attempts.
  struct Vu final : SuiviCorps {
    std::string octets;
    int departs = 0;
    void recommencer() override {
      octets.clear();
      ++departs;
    }
    void ajouter(std::span<const unsigned char> piece) override {
      octets.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
  };
  const std::string source = octets_pseudo_aleatoires(6 * Mio + 5, 21);
  struct Cas {
    std::string nom;
    std::string partiel;
    std::optional<std::string> garde;
    std::vector<std::uint64_t> coupures;
    int departs;
  };
  // Starts expected, with an object of 6 Mio and 5 bytes. Cut twice: 1 Mio, then 2 more, then the
  // rest, so 3. Resumed: 3 Mio held, cut at 4 Mio, then finished, so 2. Refused: the first start
  // is handed 4096 wrong bytes, the second begins clean from the object's first byte, so 2 again.
  const std::vector<Cas> cas = {
      {"neuf", "", std::nullopt, {}, 1},
      {"neuf coupé deux fois", "", std::nullopt, {Mio, 2 * Mio}, 3},
      {"repris sous son ETag puis coupé", source.substr(0, 3 * Mio), etag(source), {Mio}, 2},
      {"reprise refusée : un autre contenu", std::string(4096, 'x'), "\"autre\"", {}, 2},
  };
  for (const auto& c : cas) {
    const std::string chemin = "o/suivi-" + std::to_string(&c - cas.data());
    const std::string adresse = stocker(chemin, source);
    const fs::path destination = maison / "suivis" / (chemin.substr(2) + ".wav");
    fs::create_directories(destination.parent_path());
    if (!c.partiel.empty()) ecrire(chemin_partiel(destination), c.partiel);
    if (c.garde) ecrire(garde_voisine(chemin_partiel(destination)), *c.garde);
    for (const auto octets : c.coupures) {
      Panne p = panne_stockage();
      p.couper_reponse_apres = octets;
      d->ajouter_panne(p);
    }
    auto vu = std::make_shared<Vu>();
    // Stops before the rename, so the partial file still has its own name here. `recu` holds the
    // destination until the end of this turn of the loop.
    auto recu = mener(recevoir_avec_reprise(*app, adresse, destination, {}, vu));
    ASSERT_TRUE(recu) << c.nom << " : " << recu.error();
    EXPECT_EQ(recu->octets, source.size()) << c.nom;
    EXPECT_EQ(sha256_hexa(vu->octets), sha256_hexa(source)) << c.nom;
    EXPECT_EQ(vu->departs, c.departs) << c.nom;
  }
}

TEST_F(Descentes, RefusSurUneLectureNeuveUnSeulEssai) {
  const std::string adresse = stocker("o/interdit.wav", octets_pseudo_aleatoires(Mio, 7));
  const fs::path destination = maison / "interdit.wav";
  Panne p = panne_stockage();
  // A refusal to a read without a range is an answer, not a broken transfer: asking again would
  // not help, so there is neither a retry nor a wait, and no partial file is left.
  p.statuts = {403};
  d->ajouter_panne(p);

  auto taille = descendre(adresse, destination);
  ASSERT_FALSE(taille);
  EXPECT_EQ(taille.error(), "Lecture refusée par le site (403 Forbidden).");
  EXPECT_EQ(lectures().size(), 1u);
  EXPECT_TRUE(attentes().empty());
  EXPECT_FALSE(fs::exists(chemin_partiel(destination)));
  EXPECT_FALSE(fs::exists(destination));
}

// A resume the site refuses, serves from elsewhere or leaves short costs one
// more attempt, and the result is always the whole object.
TEST_F(Descentes, RepriseImpossibleUnEssaiDePlus) {
  const std::string source = octets_pseudo_aleatoires(2 * Mio + 3, 8);
  const std::string debut = source.substr(0, Mio);
  struct Cas {
    std::string nom;
    std::string partiel;
    std::optional<Panne> panne;
    std::vector<std::string> plages;
  };
  Panne entier = panne_stockage();
  entier.ignorer_plage = true;
  Panne ailleurs = panne_stockage();
  ailleurs.plage_depuis = 0;
  Panne courte = panne_stockage();
  courte.plage_octets = Mio;  // and the Content-Range says so
  const std::string tout = fmt::format("bytes={}-", source.size());
  // A 200 would append the whole object after the first Mio, and a 206 from byte 0 would misplace
  // its bytes, so both start again. A partial file as long as the object or longer asks for a
  // range past the last byte, which cannot be served. The short body is different: its bytes are
  // good and are kept, so 1048576 + 1048576 = 2097152 is asked next, for the last 3 bytes.
  const std::vector<Cas> cas = {
      {"200 à une plage", debut, entier, {"bytes=1048576-", ""}},
      {"partiel aussi long que l'objet", source, std::nullopt, {tout, ""}},
      {"partiel plus long que l'objet", source + "en trop", std::nullopt,
       {fmt::format("bytes={}-", source.size() + 7), ""}},
      {"206 depuis un autre octet", debut, ailleurs, {"bytes=1048576-", ""}},
      {"corps plus court que le tout annoncé", debut, courte, {"bytes=1048576-", "bytes=2097152-"}},
  };
  for (const auto& c : cas) {
    const std::string chemin = "o/" + std::to_string(&c - cas.data());
    const std::string adresse = stocker(chemin, source);
    const fs::path destination = maison / "reprises" / (chemin.substr(2) + ".wav");
    ecrire(chemin_partiel(destination), c.partiel);
    // The guard matches the object in all the cases, so what is tested is the range itself and not
    // a change of content.
    garder(chemin_partiel(destination), source);
    if (c.panne) d->ajouter_panne(*c.panne);
    d->vider_journal();
    // The noted waits pile up from case to case; the difference gives those of this download. Its
    // one wait is 2 s because the retries are counted afresh for each download.
    const auto avant = attentes().size();

    auto taille = descendre(adresse, destination);
    ASSERT_TRUE(taille) << c.nom << " : " << taille.error();
    EXPECT_EQ(lire(destination), source) << c.nom;
    EXPECT_EQ(plages(), c.plages) << c.nom;
    EXPECT_EQ(attentes().size(), avant + 1) << c.nom;
    EXPECT_EQ(attentes().back(), 2s) << c.nom;
  }
}

TEST_F(Descentes, PartielDUneAutreVersionDeMemeTailleRecommence) {
  const std::string ancienne = octets_pseudo_aleatoires(4 * Mio, 9);
  const std::string nouvelle = octets_pseudo_aleatoires(4 * Mio, 10);
  const std::string adresse = stocker("o/version.wav", ancienne);
  const fs::path destination = maison / "version.wav";
  // A first download stops at half the old content, its partial file kept.
  Panne moitie = panne_stockage();
  // The first answer leaves 2 Mio of the old content on disk.
  moitie.couper_reponse_apres = 2 * Mio;
  d->ajouter_panne(moitie);
  Panne muet = panne_stockage();
  muet.couper_requete_apres = 0;
  // Exactly the three retries: the first download ends in failure, and no queued failure is left
  // for the second.
  muet.fois = 3;
  d->ajouter_panne(muet);
  ASSERT_FALSE(descendre(adresse, destination));
  ASSERT_EQ(fs::file_size(chemin_partiel(destination)), 2 * Mio);
  EXPECT_EQ(plateforme::lire_attribut(chemin_partiel(destination), ATTRIBUT_ETAG),
            "\"" + essai::double_service::md5_hexa(ancienne) + "\"");

  // The site now serves another content of the same size.
  d->deposer_objet("o/version.wav", nouvelle);
  d->vider_journal();
  auto taille = descendre(adresse, destination);
  ASSERT_TRUE(taille) << taille.error();
  EXPECT_EQ(sha256_hexa(lire(destination)), sha256_hexa(nouvelle));
  // The resume is tried at 2097152 first, and its answer reveals the other content; the second
  // read starts from the first byte.
  EXPECT_EQ(plages(), (std::vector<std::string>{"bytes=2097152-", ""}));
  EXPECT_FALSE(plateforme::lire_attribut(destination, ATTRIBUT_ETAG));
}

TEST_F(Descentes, EcritureImpossibleRepriseTroisFoisPuisLeMessageDuDisque) {
  const std::string source = octets_pseudo_aleatoires(4 * Mio, 12);
  const std::string adresse = stocker("o/gros.wav", source);
  const fs::path destination = maison / "gros.wav";
  // Files of this process cannot pass 2 MiB for a while.
  rlimit avant{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &avant), 0);
  // By default this signal kills the process when a write passes the limit. Ignored, the write
  // fails with an error that the download can report.
  auto signal_avant = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limite = avant;
  // The soft limit alone is lowered: a process may raise it again up to the hard one without
  // privilege.
  limite.rlim_cur = 2 * Mio;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limite), 0);
  auto taille = descendre(adresse, destination);
  // Put back before any assertion: a fatal one would leave the function with the limit still on
  // the whole process, and later tests would fail for it.
  setrlimit(RLIMIT_FSIZE, &avant);
  std::signal(SIGXFSZ, signal_avant);

  ASSERT_FALSE(taille);
  EXPECT_EQ(taille.error(), "L'écriture sur le disque a échoué." + SUITE_REESSAIE);
  EXPECT_EQ(attentes(), (Attentes{2s, 4s, 6s}));
  EXPECT_EQ(fs::file_size(chemin_partiel(destination)), 2 * Mio);
  // The first attempt fills the file up to the limit. The retries ask for the byte that follows
  // and cannot write it, so the offset stays the same and the 2 Mio are kept for later.
  EXPECT_EQ(plages(), (std::vector<std::string>{"", "bytes=2097152-", "bytes=2097152-", "bytes=2097152-"}));
  EXPECT_NE(journal().find("disque : "), std::string::npos);
}

TEST_F(Descentes, DossiersCreesEtDestinationRemplacee) {
  const std::string source = octets_pseudo_aleatoires(Mio + 1, 13);
  const std::string adresse = stocker("o/place.wav", source);
  struct Cas {
    std::string nom;
    fs::path destination;
    std::optional<std::string> deja;
  };
  const std::vector<Cas> cas = {
      {"dossiers absents", maison / "a" / "b" / "c" / "place.wav", std::nullopt},
      {"destination remplacée", maison / "place.wav", std::string("ancien contenu")},
  };
  for (const auto& c : cas) {
    if (c.deja) ecrire(c.destination, *c.deja);
    auto taille = descendre(adresse, c.destination);
    ASSERT_TRUE(taille) << c.nom << " : " << taille.error();
    EXPECT_EQ(lire(c.destination), source) << c.nom;
    EXPECT_FALSE(fs::exists(chemin_partiel(c.destination))) << c.nom;
  }

  // A folder that cannot be made: a plain file holds its name.
  ecrire(maison / "fichier", "x");
  // The two cases above read the storage; without this the check that no read was made would fail.
  d->vider_journal();
  auto taille = descendre(adresse, maison / "fichier" / "sous" / "place.wav");
  ASSERT_FALSE(taille);
  // The message does not invite to retry: the folder could not be made, so nothing was fetched and
  // there is no partial file to resume.
  EXPECT_EQ(taille.error(), "L'écriture sur le disque a échoué.");
  EXPECT_TRUE(lectures().empty());
}

TEST_F(Descentes, DescentesRecentesGardeesMoinsDe600Secondes) {
  noter_descendu(*app, "a.wav");
  // The first entry is 599 s old when the second is added, one second short of being dropped.
  horloge->manuelle.avancer(599s);
  noter_descendu(*app, "b.wav");
  auto l = descentes_recentes(*app);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].chemin, "a.wav");
  EXPECT_EQ(l[1].chemin, "b.wav");
  // Removed only at the next addition once 600 s old.
  horloge->manuelle.avancer(1s);
  EXPECT_EQ(descentes_recentes(*app).size(), 2u);
  // The first entry is now exactly 600 s old, which is enough to be dropped; the second is 1 s old
  // and stays.
  noter_descendu(*app, "c.wav");
  l = descentes_recentes(*app);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].chemin, "b.wav");
  EXPECT_EQ(l[1].chemin, "c.wav");
}

TEST_F(Descentes, DeuxDescentesDUneDestinationLUneApresLAutre) {
  const std::string source = octets_pseudo_aleatoires(8 * Mio, 14);
  const std::string adresse = stocker("o/double.wav", source);
  const fs::path destination = maison / "double.wav";
  // Slow answers, so that the two would meet on the partial file.
  Panne lente = panne_stockage();
  lente.delai = 200ms;
  // One for each of the two reads.
  lente.fois = 2;
  d->ajouter_panne(lente);

  // Spawned without `mener`, which would run one to its end before the other began. Nothing moves
  // the manual clock here, so a retry would wait until the limit of 60 s and fail the test.
  auto premiere = asio::co_spawn(app->executeur(), telecharger_avec_reprise(*app, adresse, destination),
                                 asio::use_future);
  auto seconde = asio::co_spawn(app->executeur(), telecharger_avec_reprise(*app, adresse, destination),
                                asio::use_future);
  ASSERT_EQ(premiere.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(seconde.wait_for(60s), std::future_status::ready);
  auto a = premiere.get();
  auto b = seconde.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, source.size());
  EXPECT_EQ(*b, source.size());
  EXPECT_EQ(sha256_hexa(lire(destination)), sha256_hexa(source));
  // Neither read carries a Range: the second download waited for the first to finish with the
  // partial file, found none left, and fetched the whole object again.
  EXPECT_EQ(plages(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(attentes().empty());
  EXPECT_FALSE(fs::exists(chemin_partiel(destination)));
}

TEST_F(Descentes, AdresseDeLectureRefusOuReponseIllisible) {
  const std::string id = d->publier_fichier("p2", "a.wav", octets_pseudo_aleatoires(1000, 15));
  d->interdire_projet("p3");
  const std::string interdit = d->publier_fichier("p3", "b.wav", "b");
  struct Cas {
    std::string nom;
    std::string fichier;
    std::optional<Panne> panne;
    std::string message;
  };
  Panne erreur;
  erreur.service = Service::Site;
  erreur.statuts = {500};
  Panne texte;
  texte.service = Service::Site;
  texte.corps = Panne::Corps::Texte;
  Panne nombre;
  // Valid JSON whose address is not a string; the next one lacks the key altogether. Both must
  // give the same message, and neither may reach the storage.
  nombre.service = Service::Site;
  nombre.corps_donne = R"({"url":42})";
  Panne sans_url;
  sans_url.service = Service::Site;
  sans_url.corps_donne = R"({"adresse":"https://ailleurs"})";
  const std::vector<Cas> cas = {
      {"fichier inconnu", "absent", std::nullopt, "Le site ne sait pas encore servir les pistes à l'application."},
      {"projet interdit", interdit, std::nullopt, "Lecture refusée par le site (403 Forbidden)."},
      {"erreur du site", id, erreur, "Lecture refusée par le site (500 Internal Server Error)."},
      {"pas du JSON", id, texte,
       "VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie."},
      {"url en nombre", id, nombre, "Le site n'a pas rendu d'adresse de lecture."},
      {"sans url", id, sans_url, "Le site n'a pas rendu d'adresse de lecture."},
  };
  for (const auto& c : cas) {
    if (c.panne) d->ajouter_panne(*c.panne);
    d->vider_journal();
    const fs::path destination = maison / "refus" / (c.nom + ".wav");
    auto taille = descendre_fichier(c.fichier, destination);
    ASSERT_FALSE(taille) << c.nom;
    EXPECT_EQ(taille.error(), c.message) << c.nom;
    // Even the 500 is not asked again: this step has no retry.
    EXPECT_EQ(demandes_adresse().size(), 1u) << c.nom;
    EXPECT_TRUE(lectures().empty()) << c.nom;
    // The folder is shared by all the cases and none of them may create it: nothing touches the
    // disk until an address has been obtained.
    EXPECT_FALSE(fs::exists(destination.parent_path())) << c.nom;
  }
}

TEST_F(Descentes, AdresseDeLectureSansReponseNonRepetee) {
  const std::string id = d->publier_fichier("p2", "a.wav", "a");
  Panne coupe;
  coupe.service = Service::Site;
  coupe.couper_requete_apres = 0;
  d->ajouter_panne(coupe);
  auto adresse = demander_adresse(id);
  ASSERT_FALSE(adresse);
  // Without the invitation to resume, as no transfer had begun.
  EXPECT_EQ(adresse.error(), NE_REPOND_PAS);
  EXPECT_EQ(demandes_adresse().size(), 1u);
  EXPECT_TRUE(attentes().empty());
}

TEST_F(Descentes, NumeroDeVersionSeulementQuandDemande) {
  const std::string source = octets_pseudo_aleatoires(5000, 16);
  const std::string id = d->publier_fichier("p2", "a.wav", source);
  struct Cas {
    std::optional<std::uint32_t> version;
    json corps;
  };
  // Without a version the key is left out rather than sent as null. With one, it is sent as a
  // number.
  for (const auto& c : std::vector<Cas>{{std::nullopt, {{"fileId", id}}}, {1u, {{"fileId", id}, {"versionNo", 1}}}}) {
    d->vider_journal();
    auto adresse = demander_adresse(id, c.version);
    ASSERT_TRUE(adresse) << adresse.error();
    ASSERT_EQ(demandes_adresse().size(), 1u);
    // Compared as text, so spacing and key order count too; `dump` writes compact JSON with its
    // keys sorted, fileId before versionNo.
    EXPECT_EQ(demandes_adresse()[0].corps, c.corps.dump());
    auto taille = descendre(*adresse, maison / "versions" / "a.wav");
    ASSERT_TRUE(taille) << taille.error();
    EXPECT_EQ(lire(maison / "versions" / "a.wav"), source);
  }
  // A version the site does not have.
  auto absente = demander_adresse(id, 7);
  ASSERT_FALSE(absente);
  EXPECT_EQ(absente.error(), "Le site ne sait pas encore servir les pistes à l'application.");
}

}  // namespace
}  // namespace vrix::activite
