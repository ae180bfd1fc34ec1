/*
 * Drives the opening steps from the test thread while the coroutines under test run on the
 * application's executor. Time is a manual clock: the helpers start a coroutine, then move the
 * clock a second at a time when something is asleep on it, so waits of an hour take little real
 * time. Placeholders are marks set on a cloud double, and the site and its storage are a double
 * whose failures are queued before the call. Results are read back from the files on disk, the
 * registry, the journal, the emitted events and the requests the double saw.
 */
#include "logiciels/ouverture_fichiers.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <csignal>
#include <future>

#include "noyau/appli.hpp"
#include "plateforme/attributs.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/registre.hpp"
#include "service/telechargement.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"
#include "tests/double/double_service.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"

namespace vrix::ouvrir {
namespace {

using namespace std::chrono_literals;
using essai::octets_pseudo_aleatoires;
using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;
using nlohmann::json;

constexpr std::uint64_t Mio = 1024 * 1024;
// The ceiling at which the estimate in seconds saturates instead of wrapping.
constexpr auto MAX64 = std::numeric_limits<std::uint64_t>::max();

// The events of one kind the application sent, payloads parsed.
std::vector<json> evenements(const plateforme::essai::BureauEssai& bureau) {
  // Keeps the order of emission, so an index in the result is the rank of the event. Parsing into
  // plain `json` sorts the keys: comparisons made on this result say nothing of the key order.
  std::vector<json> r;
  for (const auto& [nom, charge] : bureau.evenements_emis())
    if (nom == EVENEMENT_OUVERTURE) r.push_back(json::parse(charge));
  return r;
}

// Built as an ordered object so that its text can be compared with the real payload, key order
// included. `secondes` is a `json` because it is either null or a number.
nlohmann::ordered_json ouverture(const std::string& etape, std::uint64_t fait, std::uint64_t total,
                                 std::uint64_t octets, std::uint64_t octets_total, std::uint64_t reste, json secondes) {
  return nlohmann::ordered_json{{"id", "x"},           {"etape", etape},   {"fait", fait},          {"total", total},
          {"octets", octets},    {"octets_total", octets_total}, {"reste", reste}, {"secondes", secondes}};
}

TEST(ChargeOuverture, ResteEtSecondes) {
  struct Cas {
    std::uint64_t octets, octets_total;
    std::optional<plateforme::Horloge::duree> ecoule;
    std::uint64_t reste;
    json secondes;
  };
  // The estimate is the bytes left × time spent ÷ bytes done, rounded up to a whole second. In the
  // last case 1 × 0.001 s ÷ 1 gives 0.001, hence 1; in the saturated one almost MAX64 × 3600 s
  // does not fit in 64 bits.
  const std::vector<Cas> cas = {
      {0, 100, 10s, 100, nullptr},              // nothing yet: no estimate
      {10, 100, std::nullopt, 90, nullptr},     // no start
      {25, 100, 10s, 75, 30},                   // 75 × 10 ÷ 25
      {30, 100, 1s, 70, 3},                     // 2.33 rounded up
      {150, 100, 10s, 0, 0},                    // more than announced: never below 0
      {1, MAX64, std::chrono::hours(1), MAX64 - 1, MAX64},  // saturated
      {1, 2, 1ms, 1, 1},
  };
  for (const auto& c : cas) {
    const auto j = charge_ouverture("x", "descente", 3, 7, c.octets, c.octets_total, c.ecoule);
    EXPECT_EQ(j.dump(), ouverture("descente", 3, 7, c.octets, c.octets_total, c.reste, c.secondes).dump())
        << c.octets << "/" << c.octets_total;
  }
  // The eight keys in the table's order.
  EXPECT_EQ(charge_ouverture("p1", "creation", 0, 1, 0, 0, std::nullopt).dump(),
            R"({"id":"p1","etape":"creation","fait":0,"total":1,"octets":0,"octets_total":0,"reste":0,"secondes":null})");
}

// There is nothing to observe here but the return of the call; the assertion before it makes sure
// that the application really has no desktop.
TEST(EmettreOuverture, SansBureauRien) {
  Appli::Options o;
  o.horloge = std::make_unique<plateforme::essai::HorlogeManuelle>();
  Appli app(std::move(o));
  ASSERT_FALSE(app.a_un_bureau());
  emettre_ouverture(app, "x", "ouverture", 1, 1, 0, 0, std::nullopt);
}

// ---- cloning ------------------------------------------------------------------

class Clonage : public essai::RegistreEssai {
 protected:
  // A journal that was never written reads as empty, so a search for an absent line works before
  // the first entry too.
  std::string journal() const {
    const fs::path j = donnees() / "journal.txt";
    return fs::exists(j) ? lire(j) : std::string();
  }
  // A complete record with fixed values; the 5 is the length of "kick!", the content the test
  // gives to the file it describes. Every field is set so that a field lost in the copy shows in
  // the comparison.
  registre::Fiche fiche(const std::string& id) {
    return {id, "p1", 3, std::string(64, 'a'), 5, 1'700'000'000, "poste"};
  }
};

// Two folders are tied to the project and the empty one comes first, both by name and by order of
// registration, so the clone has to choose by content. Of the seven entries in the full folder
// only Set.als and kick.wav may be copied: the others are two working files, a placeholder, a link
// and a name already taken at the destination.
TEST_F(Clonage, DepuisLeDossierPleinSansLesFichiersDeTravail) {
  const fs::path vide = maison / "A vide";
  const fs::path plein = maison / "B plein";
  const fs::path place = maison / "VRIX" / "Projet";
  fs::create_directories(vide);
  ecrire(plein / "Set.als", "set");
  ecrire(plein / "Samples" / "kick.wav", "kick!");
  ecrire(plein / "Samples" / "snare.wav.vrixpart", "coupé");
  ecrire(plein / "Samples" / "hat.wav.vrixnouveau", "neuf");
  ecrire(plein / "Samples" / "nuage.wav", "placeholder");
  // The file has real bytes on disk; the mark alone makes it a placeholder, and that must be
  // enough to leave it out.
  nuage->marquer(plein / "Samples" / "nuage.wav");
  fs::create_symlink(plein / "Set.als", plein / "lien.als");
  ecrire(plein / "deja.wav", "source");
  ecrire(place / "deja.wav", "déjà là");
  registre::relier(*app, vide, "p1");
  registre::relier(*app, plein, "p1");
  registre::relier(*app, maison / "Autre", "p2");
  registre::noter_fiche(*app, plein / "Samples" / "kick.wav", fiche("f-kick"));
  registre::appliquer(*app);

  cloner_copie_locale(*app, "p1", place);
  EXPECT_EQ(lire(place / "Set.als"), "set");
  EXPECT_EQ(lire(place / "Samples" / "kick.wav"), "kick!");
  // The copy keeps the modification time of its source, not the time of the clone.
  EXPECT_EQ(fs::last_write_time(place / "Samples" / "kick.wav"), fs::last_write_time(plein / "Samples" / "kick.wav"));
  EXPECT_EQ(lire(place / "deja.wav"), "déjà là");
  for (const char* absent : {"Samples/snare.wav.vrixpart", "Samples/hat.wav.vrixnouveau", "Samples/nuage.wav",
                             "lien.als", "Set.als.vrixpart"}) {
    // `symlink_status` looks at the entry itself: a copied link would be seen even if its target
    // were missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(place / absent))) << absent;
  }
  const auto r = registre::lire(*app);
  ASSERT_TRUE(r->fichiers.contains(registre::cle_du_chemin(place / "Samples" / "kick.wav")));
  EXPECT_EQ(r->fichiers.at(registre::cle_du_chemin(place / "Samples" / "kick.wav")), fiche("f-kick"));
  // Records follow the files that had one. Set.als had none in the source folder, so the clone
  // makes none up for it.
  EXPECT_FALSE(r->fichiers.contains(registre::cle_du_chemin(place / "Set.als")));
  // The count leaves out deja.wav, which was kept as it stood. The two copies weigh 3 + 5 bytes,
  // shown as 0 Mo.
  EXPECT_NE(journal().find("ouvrir : 2 fichier(s) (0 Mo) clonés depuis « " + plein.string() +
                           " », rien ne redescend pour eux\n"),
            std::string::npos)
      << journal();
}

// Tells two outcomes apart by the journal: without a usable source no line is written, while a
// source that exists but has nothing to copy gives a line with a count of 0.
TEST_F(Clonage, SansCandidatRienEtUneSourceSansFichierDonneZero) {
  const fs::path place = maison / "VRIX" / "Projet";
  // Its own folder and a folder inside it are no sources.
  registre::relier(*app, place, "p1");
  ecrire(place / "Sous" / "a.wav", "a");
  registre::relier(*app, place / "Sous", "p1");
  // Tied in the registry but never created on disk, so it is no candidate either.
  registre::relier(*app, maison / "Disparu", "p1");
  cloner_copie_locale(*app, "p1", place);
  EXPECT_EQ(journal().find("ouvrir : "), std::string::npos);

  ecrire(maison / "Source" / "x.wav.vrixpart", "coupé");
  registre::relier(*app, maison / "Source", "p1");
  cloner_copie_locale(*app, "p1", place);
  EXPECT_NE(journal().find("ouvrir : 0 fichier(s) (0 Mo) clonés depuis « " + (maison / "Source").string() + " »"),
            std::string::npos)
      << journal();
}

// A copy cut midway (here by the file size limit) leaves nothing under the
// project's name, so the next clone or the download plan does not take it
// for the project's file.
TEST_F(Clonage, UneCopieCoupeeNeLaisseRienALaDestination) {
  // The small file fits under the 1 MiB limit set below and the 3 MiB one does not, whichever of
  // the two is copied first.
  const fs::path source = maison / "Source";
  const fs::path place = maison / "VRIX" / "Projet";
  ecrire(source / "petit.wav", "petit");
  ecrire(source / "gros.wav", octets_pseudo_aleatoires(3 * Mio, 4));
  registre::relier(*app, source, "p1");

  rlimit avant{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &avant), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
  // the write fails with an error that the copy can handle.
  auto signal_avant = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limite = avant;
  // Only the soft limit is lowered: the hard one stays as it was, which lets an ordinary process
  // raise the soft one again afterwards.
  limite.rlim_cur = Mio;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limite), 0);
  cloner_copie_locale(*app, "p1", place);
  // The limit belongs to the whole process, so it is lifted before anything else is written, and
  // before the signal gets its former action back.
  setrlimit(RLIMIT_FSIZE, &avant);
  std::signal(SIGXFSZ, signal_avant);

  EXPECT_EQ(lire(place / "petit.wav"), "petit");
  EXPECT_FALSE(fs::exists(place / "gros.wav"));
  EXPECT_FALSE(fs::exists(activite::chemin_partiel(place / "gros.wav")));
  // The cut copy is not counted, and its failure does not cost the other file its place.
  EXPECT_NE(journal().find("ouvrir : 1 fichier(s) (0 Mo) clonés"), std::string::npos) << journal();
}

// ---- the cloud wait -------------------------------------------------------------

class AttenteICloud : public essai::AppliEssai {
 protected:
  // A sparse file of `taille` bytes, marked as a placeholder.
  fs::path coquille(const std::string& nom, std::uint64_t taille) {
    const fs::path p = maison / "iCloud" / nom;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // Gives the file its logical size without writing data. The wait reports 0 bytes for such a
    // file, so its progress follows what is really stored and not the announced length.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(taille)), 0);
    ::close(fd);
    nuage->marquer(p);
    return p;
  }
  static void remplir(const fs::path& p, std::uint64_t position, std::uint64_t n) {
    // Opened without truncation: the logical size and the blocks written earlier must survive each
    // call.
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string octets(n, 'x');
    ASSERT_EQ(::pwrite(fd, octets.data(), n, static_cast<off_t>(position)), static_cast<ssize_t>(n));
    ::close(fd);
  }

  // Runs the wait, giving the test a turn before each second of the clock;
  // answers its outcome and the number of polls (events) it made.
  Resultat<void> attendre(std::vector<Coquille> coquilles, const std::function<void(int)>& a_chaque_seconde = {}) {
    auto f = asio::co_spawn(app->executeur(), attendre_icloud(*app, "p1", std::move(coquilles)), asio::use_future);
    int secondes = 0;
    // A limit in real time, since the manual clock cannot end a wait that hangs.
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (f.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("attente sans fin");
      // The clock moves only once the coroutine sleeps on it; moving it earlier could make a poll
      // fall at the wrong second and upset the counts of events.
      if (!horloge->attendre_en_attente(1, 10ms)) continue;
      // The coroutine is asleep during this call, so what is changed in turn s is seen by the poll
      // at second s + 1.
      if (a_chaque_seconde) a_chaque_seconde(secondes);
      ++secondes;
      horloge->avancer(1s);
    }
    return f.get();
  }
};

// An empty list succeeds at the first poll, yet still sends its event, so the windows hear of the
// step.
TEST_F(AttenteICloud, ListeVideUnEvenementAZero) {
  ASSERT_TRUE(attendre({}));
  const auto e = evenements(*bureau);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], json::parse(R"({"id":"p1","etape":"icloud","fait":0,"total":0,"octets":0,"octets_total":0,"reste":0,"secondes":null})"));
}

// Two files that never grow: a fresh request every 30 polls, and the end
// once 180 s have passed without a byte, naming the first file.
TEST_F(AttenteICloud, SansProgresEchecApres180Secondes) {
  const auto a = coquille("Kick.wav", 8192);
  const auto b = coquille("Snare.wav", 8192);
  std::vector<std::size_t> demandes_par_seconde;
  // Notes the running number of requests at each turn, which shows when they were made and not
  // only how many there were.
  auto r = attendre({{a, 8192}, {b, 8192}}, [&](int) { demandes_par_seconde.push_back(nuage->demandes().size()); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "iCloud ne rend plus rien depuis 3 minutes (« Kick.wav » et 1 autre fichier en attente) : vérifie la "
            "connexion d'iCloud, puis réessaie.");
  const auto e = evenements(*bureau);
  // Polls at 0 to 181 s: the last one finds 181 s without progress.
  ASSERT_EQ(e.size(), 182u);
  EXPECT_EQ(e.front()["fait"], 0);
  EXPECT_EQ(e.front()["total"], 2);
  EXPECT_EQ(e.front()["octets"], 0);
  EXPECT_EQ(e.front()["octets_total"], 16384);
  // One turn fewer than there are polls: the last poll answers the failure without sleeping again.
  ASSERT_EQ(demandes_par_seconde.size(), 181u);
  for (std::size_t s = 0; s < demandes_par_seconde.size(); ++s) {
    // Turn s comes after s + 1 polls. At s = 28 there have been 29 and no request yet; at s = 29
    // the 30th poll has asked for both files, so 2.
    EXPECT_EQ(demandes_par_seconde[s], 2 * ((s + 1) / 30)) << s;
  }
  const auto d = nuage->demandes();
  // Six rounds, at polls 30, 60 and so on up to 180, for two files each, in the order of the list.
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(d[0], (std::pair<std::string, fs::path>{"telecharger", a}));
  EXPECT_EQ(d[1], (std::pair<std::string, fs::path>{"telecharger", b}));
}

// A file that grows a block each second never stalls: only the hour ends it.
TEST_F(AttenteICloud, CroissanceLenteEchecSeulementApres3600Releves) {
  const std::uint64_t bloc = 4096;
  // More blocks than the hour has seconds, so the file is still incomplete when the limit falls.
  const std::uint64_t taille = 4000 * bloc;
  const auto p = coquille("Long.wav", taille);
  auto r = attendre({{p, taille}}, [&](int s) { remplir(p, static_cast<std::uint64_t>(s) * bloc, bloc); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "iCloud n'a pas rendu tous les fichiers du projet en une heure. Réessaie.");
  const auto e = evenements(*bureau);
  // Polls at 0 to 3600 s, both ends included.
  EXPECT_EQ(e.size(), 3601u);
  // A loose bound: 3600 blocks have been written by the last poll.
  EXPECT_GT(e.back()["octets"].get<std::uint64_t>(), 3000 * bloc);
  EXPECT_EQ(e.back()["fait"], 0);
  // 3601 polls hold 120 full groups of 30. The requests are repeated even while the file is
  // growing.
  EXPECT_EQ(nuage->demandes().size(), 120u);
}

TEST_F(AttenteICloud, RenduePendantLAttente) {
  const auto a = coquille("A.wav", 4096);
  const auto b = coquille("B.wav", 4096);
  // Changes made in turn 2 show at the poll of second 3, those of turn 4 at second 5.
  auto r = attendre({{a, 4096}, {b, 4096}}, [&](int s) {
    if (s == 2) {
      remplir(a, 0, 4096);
      nuage->effacer(a);
    }
    // B.wav loses its mark without having received a byte, yet the last event counts 8192: a file
    // that is no longer a placeholder counts for its whole announced size.
    if (s == 4) nuage->effacer(b);
  });
  ASSERT_TRUE(r);
  const auto e = evenements(*bureau);
  // Polls at 0 to 5 s: the first file whole at 3 s, the second at 5 s.
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[2]["fait"], 0);
  EXPECT_EQ(e[3]["fait"], 1);
  EXPECT_EQ(e[3]["octets"], 4096);
  EXPECT_EQ(e[5]["fait"], 2);
  EXPECT_EQ(e[5]["octets"], 8192);
  EXPECT_EQ(e[5]["reste"], 0);
}

// ---- downloads from the site ------------------------------------------------------

class DescenteOuverture : public essai::SessionDouble {
 protected:
  void completer(Appli::Options& o) override {
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    // Taken before the move: the options then own the double, and the test keeps only this pointer
    // to steer it.
    nuage = n.get();
    o.nuage = std::move(n);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
  }
  void TearDown() override {
    // The clock keeps advancing during the reset, so a wait on it cannot block the reset. This
    // comes before the base class's teardown, while the clock is still in use.
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  // Runs a descent to its end, moving the clock a second at a time while it
  // waits (when `avancer`).
  Resultat<void> descendre(std::vector<FichierADescendre> fichiers, std::map<std::string, std::uint32_t> versions = {},
                           bool avancer = true) {
    auto f = asio::co_spawn(app->executeur(),
                            descendre_du_site(*app, "ouv-1", "p1", std::move(fichiers), std::move(versions), true),
                            asio::use_future);
    const auto limite = std::chrono::steady_clock::now() + 120s;
    // Transfers with the double take real time, hence a short real wait at each turn instead of a
    // busy loop.
    while (f.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("descente sans fin");
      // Without `avancer`, a coroutine waiting for its retry stays asleep for good, which lets a
      // test end the descent while retries are pending.
      if (avancer && horloge->coroutines_en_attente() > 0) horloge->avancer(1s);
    }
    return f.get();
  }

  // The destination is the same folder whatever `projet` is: that argument only decides where the
  // site files it, and so who may read it.
  FichierADescendre publier(const std::string& nom, const std::string& octets, const std::string& projet = "p1") {
    const std::string id = d->publier_fichier(projet, nom, octets);
    return {id, maison / "VRIX" / "Projet" / nom, octets.size()};
  }

  std::vector<RequeteVue> vues(Service service, const std::string& methode) const {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == service && v.methode == methode) r.push_back(v);
    return r;
  }
  // One entry for each storage request, empty when it had no Range header, so the size of the list
  // is also the number of transfers tried.
  std::vector<std::string> plages() const {
    std::vector<std::string> r;
    for (const auto& v : vues(Service::Stockage, "GET")) r.push_back(v.entetes.contains("range") ? v.entetes.at("range") : "");
    return r;
  }
  // The requests for a read address, which come before any transfer; none here means that the
  // descent stopped before asking the site for a file.
  std::vector<RequeteVue> lectures_demandees() const {
    std::vector<RequeteVue> r;
    for (const auto& v : vues(Service::Site, "POST"))
      if (v.chemin == activite::ROUTE_LECTURE) r.push_back(v);
    return r;
  }
  // A failure limited to storage reads; the caller adds its effect. Requests to the site itself
  // are left alone.
  static Panne sur_le_stockage() {
    Panne p;
    p.service = Service::Stockage;
    p.methode = "GET";
    return p;
  }

  plateforme::essai::NuageEssai* nuage = nullptr;
};

// 14 files: never more than 6 transfers at once, each file the site's bytes,
// recorded with its site version (1 when the versions do not know it).
TEST_F(DescenteOuverture, QuatorzeFichiersSixAuPlusEnVol) {
  std::vector<FichierADescendre> fichiers;
  std::vector<std::string> contenus;
  for (int i = 0; i < 14; ++i) {
    // Each file has its own length and seed, so contents written under the wrong name would not
    // compare equal.
    contenus.push_back(octets_pseudo_aleatoires(64 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
    fichiers.push_back(publier(fmt::format("Samples/piste {:02}.wav", i), contenus.back()));
  }
  // A second version of two files: the versions name the first one only.
  const std::string v2 = octets_pseudo_aleatoires(70'000, 99);
  ASSERT_EQ(d->publier_version(fichiers[0].fichier, v2), 2u);
  ASSERT_EQ(d->publier_version(fichiers[1].fichier, "courante"), 2u);
  contenus[0] = v2;
  contenus[1] = "courante";
  // The announced sizes must follow the new versions, since the byte totals in the events are
  // built from them.
  fichiers[0].taille = v2.size();
  fichiers[1].taille = contenus[1].size();
  std::map<std::string, std::uint32_t> versions;
  // File 1 is left out although the site holds version 2 of it: its request then carries no
  // version number, it receives the current content, and its record says 1.
  for (std::size_t i = 0; i < fichiers.size(); ++i)
    if (i != 1) versions[fichiers[i].fichier] = i == 0 ? 2 : 1;
  // Each storage read is held long enough for transfers to overlap. The delay is real time and not
  // the application's clock, which is why the journal still says 0.0 s.
  Panne lente = sur_le_stockage();
  lente.delai = 300ms;
  lente.fois = -1;
  d->ajouter_panne(lente);

  ASSERT_TRUE(descendre(fichiers, versions));
  // Equality checks both sides: the limit is kept, and it is also reached.
  EXPECT_EQ(essai::double_service::simultanees_max(vues(Service::Stockage, "GET")), DESCENTES_EN_VOL);
  const auto r = registre::lire(*app);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < fichiers.size(); ++i) {
    EXPECT_EQ(lire(fichiers[i].chemin), contenus[i]) << i;
    const auto cle = registre::cle_du_chemin(fichiers[i].chemin);
    ASSERT_TRUE(r->fichiers.contains(cle)) << i;
    const auto& f = r->fichiers.at(cle);
    EXPECT_EQ(f.fichier, fichiers[i].fichier);
    EXPECT_EQ(f.projet, "p1");
    EXPECT_EQ(f.version, i == 0 ? 2u : 1u) << i;
    EXPECT_EQ(f.origine, "site");
    EXPECT_EQ(f.taille, contenus[i].size());
    EXPECT_EQ(f.empreinte.size(), 64u);
    total += contenus[i].size();
  }
  for (const auto& v : lectures_demandees()) {
    const auto corps = json::parse(v.corps);
    if (corps["fileId"] == fichiers[1].fichier) {
      EXPECT_FALSE(corps.contains("versionNo")) << v.corps;
    } else {
      EXPECT_EQ(corps["versionNo"], corps["fileId"] == fichiers[0].fichier ? 2 : 1) << v.corps;
    }
  }
  const auto e = evenements(*bureau);
  // One event at the start with nothing done, then one for each of the 14 files.
  ASSERT_EQ(e.size(), 15u);
  EXPECT_EQ(e.front(), (json{{"id", "ouv-1"}, {"etape", "descente"}, {"fait", 0}, {"total", 14}, {"octets", 0},
                             {"octets_total", total}, {"reste", total}, {"secondes", nullptr}}));
  EXPECT_EQ(e.back()["fait"], 14);
  EXPECT_EQ(e.back()["octets"], total);
  EXPECT_EQ(e.back()["reste"], 0);
  const std::string j = journal_appli();
  EXPECT_NE(j.find(fmt::format("ouvrir : 14 fichier(s) du site à télécharger pour le projet p1 ({} Mo)\n",
                               total / 1'000'000)),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("ouvrir : 14 fichier(s) descendu(s) en 0.0 s\n"), std::string::npos) << j;
}

// What an earlier run left beside a file: an empty partial starts over
// without a range; one the site answers whole is thrown away.
TEST_F(DescenteOuverture, PartielsLaissesParUneAutreFois) {
  const std::string source = octets_pseudo_aleatoires(Mio + 5, 7);
  struct Cas {
    std::string nom;
    std::string partiel;
    bool ignorer_plage;
    std::vector<std::string> plages;
  };
  // The second case asks from byte 1000, gets an answer that ignores the range, drops the partial
  // and asks again from the start; appending the whole file to those 1000 bytes would have spoiled
  // it.
  const std::vector<Cas> cas = {
      {"vide.wav", "", false, {""}},
      {"entier.wav", source.substr(0, 1000), true, {"bytes=1000-", ""}},
  };
  for (const auto& c : cas) {
    const auto f = publier(c.nom, source);
    ecrire(activite::chemin_partiel(f.chemin), c.partiel);
    // The partial carries the quoted MD5 of the full source as its ETag, so it passes for a piece
    // of the same content and only its length or the ignored range decides what happens.
    ASSERT_TRUE(plateforme::poser_attribut(activite::chemin_partiel(f.chemin), activite::ATTRIBUT_ETAG,
                                           "\"" + essai::double_service::md5_hexa(source) + "\""));
    if (c.ignorer_plage) {
      Panne p = sur_le_stockage();
      p.ignorer_plage = true;
      d->ajouter_panne(p);
    }
    d->vider_journal();
    ASSERT_TRUE(descendre({f})) << c.nom;
    EXPECT_EQ(lire(f.chemin), source) << c.nom;
    EXPECT_EQ(plages(), c.plages) << c.nom;
    EXPECT_FALSE(fs::exists(activite::chemin_partiel(f.chemin))) << c.nom;
  }
}

// Cut answers are resumed after 2, 4 and 6 s of the clock; a fourth ends the
// descent. A refused read address is never asked again.
TEST_F(DescenteOuverture, ReprisesPuisEchecs) {
  // Each cut leaves 256 KiB more on disk, so the ranges start at 262144, then 524288, then 786432.
  // The three waits add up to 2 + 4 + 6 = 12 s, the duration found in the journal.
  const std::string source = octets_pseudo_aleatoires(2 * Mio, 8);
  const auto f = publier("coupe.wav", source);
  for (int i = 0; i < 3; ++i) {
    Panne p = sur_le_stockage();
    p.couper_reponse_apres = 256 * 1024;
    d->ajouter_panne(p);
  }
  ASSERT_TRUE(descendre({f}));
  EXPECT_EQ(lire(f.chemin), source);
  EXPECT_EQ(plages(), (std::vector<std::string>{"", "bytes=262144-", "bytes=524288-", "bytes=786432-"}));
  EXPECT_NE(journal_appli().find("ouvrir : 1 fichier(s) descendu(s) en 12.0 s\n"), std::string::npos)
      << journal_appli();

  const auto g = publier("jamais.wav", source);
  Panne muet = sur_le_stockage();
  muet.couper_reponse_apres = 0;
  // The first try and its three retries; not a byte arrives in any of them.
  muet.fois = 4;
  d->ajouter_panne(muet);
  d->vider_journal();
  auto r = descendre({g});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Le site n'a pas répondu. Réessaie, la reprise repartira d'où elle en est.");
  EXPECT_EQ(plages().size(), 4u);
  EXPECT_FALSE(fs::exists(g.chemin));

  struct Cas {
    int statut;
    std::string corps;
    std::string message;
  };
  // Three ways not to get a read address: a missing route, a success without a usable address, and
  // a server error. Each has its own message, a single request and no transfer.
  const std::vector<Cas> cas = {
      {404, R"({"error":"absent"})", "Le site ne sait pas encore servir les pistes à l'application."},
      {200, R"({"adresse":"ailleurs"})", "Le site n'a pas rendu d'adresse de lecture."},
      {500, R"({"error":"panne"})", "Lecture refusée par le site (500 Internal Server Error)."},
  };
  for (const auto& c : cas) {
    d->reponse_site(std::string(activite::ROUTE_LECTURE), c.statut, "application/json", c.corps);
    d->vider_journal();
    auto echec = descendre({publier("refus.wav", "x")});
    ASSERT_FALSE(echec);
    EXPECT_EQ(echec.error(), c.message);
    EXPECT_EQ(lectures_demandees().size(), 1u) << c.statut;
    EXPECT_TRUE(vues(Service::Stockage, "GET").empty());
  }
}

// The first file that fails ends the descent; the others, abandoned midway,
// keep their partial files, which the next descent resumes.
TEST_F(DescenteOuverture, UnEchecArreteToutEtLesPartielsRestent) {
  // These five hold five of the six places and the small file takes the last one, so the forbidden
  // file, seventh in the list, can start only when the small one is done.
  std::vector<FichierADescendre> coupes;
  std::vector<std::string> contenus;
  for (int i = 0; i < 5; ++i) {
    contenus.push_back(octets_pseudo_aleatoires(3 * Mio, 20 + static_cast<unsigned>(i)));
    coupes.push_back(publier(fmt::format("coupe-{}.wav", i), contenus.back()));
  }
  const auto petit = publier("petit.wav", "petit");
  const auto interdit = publier("interdit.wav", "x", "p2");
  d->interdire_projet("p2");
  // Each of the five is cut after 1 MiB and waits for its retry; the small
  // one completes only then, which lets the forbidden one start.
  Panne coupe = sur_le_stockage();
  // The path is a regular expression that matches the five cut files and not the small one.
  coupe.chemin = ".*/coupe-[0-9]\\.wav";
  coupe.couper_reponse_apres = Mio;
  coupe.fois = 5;
  d->ajouter_panne(coupe);
  Panne attente = sur_le_stockage();
  attente.chemin = ".*/petit\\.wav";
  // Holds the answer for the small file until the five others sleep before their retry with
  // exactly 1 MiB in their partials. Without it the failure could come while they are still
  // writing, and the sizes checked below would vary.
  attente.pendant = [&] {
    essai::attendre([&] {
      if (horloge->coroutines_en_attente() < 5) return false;
      for (const auto& c : coupes) {
        // The partial may not exist yet: this form then returns a value that differs from 1 MiB
        // instead of throwing, and the check is simply made again.
        std::error_code ec;
        if (fs::file_size(activite::chemin_partiel(c.chemin), ec) != Mio) return false;
      }
      return true;
    });
  };
  d->ajouter_panne(attente);

  std::vector<FichierADescendre> liste = coupes;
  liste.push_back(petit);
  liste.push_back(interdit);
  // The clock stays still, so the five retries never wake and the refusal is what ends the
  // descent.
  auto r = descendre(liste, {}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Lecture refusée par le site (403 Forbidden).");
  for (const auto& c : coupes) {
    EXPECT_FALSE(fs::exists(c.chemin));
    EXPECT_EQ(fs::file_size(activite::chemin_partiel(c.chemin)), Mio);
  }
  EXPECT_EQ(journal_appli().find("descendu(s) en"), std::string::npos);

  d->vider_pannes();
  d->vider_journal();
  ASSERT_TRUE(descendre(coupes));
  for (std::size_t i = 0; i < coupes.size(); ++i) {
    EXPECT_EQ(lire(coupes[i].chemin), contenus[i]) << i;
    EXPECT_FALSE(fs::exists(activite::chemin_partiel(coupes[i].chemin))) << i;
  }
  // One request for each file, starting right after the 1 MiB already there: nothing is fetched
  // twice.
  EXPECT_EQ(plages(), std::vector<std::string>(5, "bytes=1048576-"));
}

TEST_F(DescenteOuverture, RienANeRienDemanderSansSessionNiPlace) {
  // An empty list is a success that leaves no trace: no request, no event and no journal line,
  // even with events turned on.
  ASSERT_TRUE(descendre({}));
  EXPECT_TRUE(d->journal().empty());
  EXPECT_TRUE(evenements(*bureau).empty());
  EXPECT_EQ(journal_appli().find("ouvrir"), std::string::npos);

  // 10 bytes over the floor, for a project of 20 bytes.
  nuage->fixer_place_libre(15'000'000'010);
  const auto f = publier("lourd.wav", std::string(20, 'x'));
  auto r = descendre({f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Ce projet pèse 0.0 Go, et il resterait moins de 15 Go libres sur ce Mac : libère de la place, puis "
            "réessaie.");
  EXPECT_TRUE(lectures_demandees().empty());

  // No figure for the free space any more, so the missing session is the reason given.
  nuage->fixer_place_libre(std::nullopt);
  deconnecter();
  r = descendre({f});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Connecte-toi dans la fenêtre VRIX.");
  EXPECT_TRUE(lectures_demandees().empty());
  EXPECT_TRUE(evenements(*bureau).empty());
}

}  // namespace
}  // namespace vrix::ouvrir
