/*
 * Runs the upload queue against a test double that plays the site, the store and the database,
 * then checks what an attempt returned, which requests went out, and what the task and the journal
 * kept. Most tests queue a file through the fixture, bend the double's answers if needed, and make
 * single attempts by hand. The later ones start the real loop and move a manual clock, so waits of
 * seconds cost no real time. Faults must be added before the attempt that should meet them, and
 * the clock may move only once the loop sleeps on it. Tests read the task back from the
 * application's state by its id, as the copy they queued does not follow later changes.
 */
#include "envois/tache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"
#include "envois/depot.hpp"
#include "envois/depot_requetes.hpp"
#include "envois/morceaux.hpp"
#include "noyau/appli.hpp"
#include "service/client_http.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"
#include "tests/attendre.hpp"
#include "tests/octets.hpp"
#include "tests/session_double.hpp"

namespace vrix::envois {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;

// 1,048,576 bytes: 24 * MIO is exactly SEUIL_MORCEAUX, and 8 * MIO is the part size these tests
// see when "ouvrir" is not bent.
constexpr std::uint64_t MIO = 1 << 20;
// Has to look like a real identifier: a project such as "../../api/autre" is refused before any
// request goes out.
const std::string PROJET = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Holds what the tests share: the queue lives in the application's state, `numero` names tasks,
// and `notes` collects the fingerprints reported as sent. The application, the clock and the
// double come from the base fixture.
class TacheDeLaFile : public essai::SessionDouble {
 protected:
  // The base goes first, because the lines after it use the application. The queue starts empty,
  // and the installed slot stands in for the import subsystem by writing down what it is told.
  void SetUp() override {
    SessionDouble::SetUp();
    app->gerer(File{});
    // The lock is there because the loop runs on the application's runtime, not on the test's
    // thread. The tests read `notes` without it, after the attempt that could write there has
    // returned.
    installer(*app, {[this](Appli&, const std::string& empreinte, const std::string& fichier) {
      std::lock_guard l(verrou);
      notes.emplace_back(empreinte, fichier);
    }});
  }
  void TearDown() override {
    // Process-wide: never left set for the next test.
    suspendu.store(false);
    // Runs after the pause flag is cleared, since the base takes down what the fixture was built
    // on.
    SessionDouble::TearDown();
  }

  // A file of `taille` bytes (sparse unless content is given), queued for the project.
  Tache mettre_en_file(const std::string& nom, std::uint64_t taille, const std::string& contenu = {},
                       const std::string& projet = PROJET) {
    // Two tasks given the same name would share one file on disk, and the second would overwrite
    // the first; hence a distinct name per task.
    const fs::path chemin = racine / "sons" / nom;
    fs::create_directories(chemin.parent_path());
    // Empty content means "none given", so `taille` then decides the length. With content,
    // `taille` is ignored and the real length is queued.
    if (!contenu.empty()) {
      ecrire(chemin, contenu);
    } else {
      ecrire(chemin, "");
      // Growing an empty file leaves a hole that reads back as zeros, so a 50 MB upload needs no
      // 50 MB written. Zeros would hide parts swapped with each other, so tests about content pass
      // pseudo-random bytes instead.
      fs::resize_file(chemin, taille);
    }
    Tache t;
    // Incremented before use: the first task is "t-1". A caller that builds a file name from
    // `numero` in the arguments still sees the old value, so that same task may be called
    // "mix-0.wav".
    t.id = "t-" + std::to_string(++numero);
    t.chemin = chemin.string();
    t.nom = nom;
    t.taille = contenu.empty() ? taille : contenu.size();
    t.projet = projet;
    t.projet_titre = "Album";
    t.etat = EtatTache::attente;
    // Queued at the end, so tasks are listed in the order of the calls. The returned value is a
    // snapshot: read the task again with tache() to see what an attempt changed.
    app->etat<File>().avec([&](File& f) { f.taches.push_back(t); });
    return t;
  }

  // Works on a copy of the whole queue, so a test can look at a task while the loop is changing
  // it.
  Tache tache(const std::string& id) {
    auto f = app->etat<File>().copie();
    for (auto& t : f.taches)
      if (t.id == id) return t;
    // An unknown id marks the test as failed but lets it go on with an empty task, so a condition
    // polled by derouler() does not throw.
    ADD_FAILURE() << "tâche absente : " << id;
    return {};
  }

  // One attempt as the loop makes it, with the session of the main window.
  Issue tenter(const std::string& id) {
    // The task is read afresh at each call, so a second attempt sees the open upload the first one
    // saved; the resuming tests depend on it. The issue is only returned: without noter_issue(),
    // the task's state and its count of tries stay as they were.
    auto s = session::lire(*app);
    EXPECT_TRUE(s);
    return attendre(envois::tenter(*app, tache(id), *s));
  }

  std::vector<RequeteVue> vues(Service s, const std::string& methode, const std::string& debut = {}) {
    // An empty `debut` matches every path. "/api/depot/" with its final slash leaves out
    // "/api/depot-morceaux", which is how single uploads are told from uploads in parts.
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.service == s && v.methode == methode && v.chemin.starts_with(debut)) r.push_back(std::move(v));
    return r;
  }
  // The bodies of the part route's requests of this action.
  std::vector<json> actions(const std::string& action) {
    std::vector<json> r;
    for (const auto& v : vues(Service::Site, "POST", "/api/depot-morceaux")) {
      // Parsing without exceptions gives a discarded value for a bad body. That value is not an
      // object, so the next line passes over it.
      auto j = json::parse(v.corps, nullptr, false);
      if (j.is_object() && j.value("action", "") == action) r.push_back(j);
    }
    return r;
  }
  // One entry per PUT seen by the store, in the order of the double's journal: comparing with one
  // vector checks the number, the sizes and the order of the parts at once.
  std::vector<std::size_t> tailles_des_morceaux() {
    std::vector<std::size_t> r;
    for (const auto& v : vues(Service::Stockage, "PUT")) r.push_back(v.taille);
    return r;
  }

  // Bends the route's answers to one action of /api/depot-morceaux.
  void plier(const std::string& action, std::function<json(json)> reecrire, int fois = -1) {
    // With `fois` at -1 the change lasts until vider_pannes(), so a loop over cases must call that
    // first. With 1 it bends a single answer, and the next task of the same test meets the plain
    // double again.
    Panne p;
    p.service = Service::Site;
    p.methode = "POST";
    p.chemin = "/api/depot-morceaux";
    p.action = action;
    p.reecrire = std::move(reecrire);
    p.fois = fois;
    d->ajouter_panne(p);
  }
  void panne_depot(std::vector<int> statuts, int fois = 0, std::optional<std::string> retry_after = std::nullopt) {
    // `fois` left at 0 gives one failure per listed status: panne_depot({401}) spoils one POST,
    // and the next case meets its own status. With -1 the status comes back at every POST. Faults
    // added one after the other are used in that order.
    Panne p;
    p.service = Service::Site;
    p.methode = "POST";
    p.chemin = "/api/depot/.*";
    p.statuts = std::move(statuts);
    p.fois = fois;
    p.retry_after = std::move(retry_after);
    d->ajouter_panne(p);
  }

  // Hashes the file on disk again, so comparing it with the stored object proves that every byte
  // arrived, in the right order.
  std::string sha_fichier(const Tache& t) { return depot::empreinte_octets(lire(t.chemin)); }
  // The object registered for the task: the double's `files` row's path.
  std::optional<essai::double_service::ObjetStocke> objet_inscrit(const std::string& nom) {
    // Goes through the registered row, not a listing of the store, so it also proves that the
    // registration points at the uploaded object. The first row with the name wins, one more
    // reason for distinct names.
    for (const auto& f : d->base().lire("files"))
      if (f.value("name", "") == nom) return d->objet(f.value("storage_path", ""));
    return std::nullopt;
  }

  // Searches the application's own log, which is not the request journal that vider_journal()
  // empties. A line from an earlier step can still match, so tests look for text that carries the
  // file's name.
  bool au_journal(std::string_view texte) { return journal_appli().find(texte) != std::string::npos; }

  // The loop on the application's runtime.
  void lancer_boucle() { app->lancer("envois::tache", envois::tache(*app)); }
  // Moves the clock by `pas` whenever `boucles` loops wait on it, until `fin` holds.
  bool derouler(const std::function<bool()>& fin, std::size_t boucles = 1, std::chrono::milliseconds pas = 500ms) {
    // The limit is in real time, so a stuck loop fails the test instead of hanging it. The manual
    // clock has no part in it.
    const auto limite = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limite) {
      if (fin()) return true;
      // Time moves only when enough loops are asleep; otherwise a wait could run out while a
      // request is still under way. When a second loop runs beside the queue, `boucles` must be 2,
      // or one sleeper would be enough to move the clock.
      if (horloge->en_attente() >= boucles) {
        horloge->avancer(pas);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
    // Asked once more after the limit, for a condition that came true during the last step.
    return fin();
  }
  std::vector<json> evenements(std::string_view nom) {
    std::vector<json> r;
    // The payload is parsed without a guard: an event under that name that is not JSON throws, and
    // the test fails.
    for (const auto& [n, charge] : bureau->evenements_emis())
      if (n == nom) r.push_back(json::parse(charge));
    return r;
  }

  // Number of tasks queued so far by this test; some tests also use it as the seed of their
  // content, so that no two files are alike.
  int numero = 0;
  std::mutex verrou;
  // Pairs of fingerprint and file identifier, in the order they were reported; guarded by
  // `verrou`.
  std::vector<std::pair<std::string, std::string>> notes;
};

// ---- readers -----------------------------------------------------------------

TEST(MorceauxDuSite, OuSeTrouveChaqueMorceau) {
  // The largest value makes the products wrap, so a range computed without a check would come out
  // small and look valid.
  constexpr std::uint64_t MAX = UINT64_MAX;
  struct Cas {
    std::uint64_t numero, morceau, taille;
    std::optional<Plage> attendu;
  };
  // Part 4 of 30,000,000 bytes starts at 3 × 8,388,608 = 25,165,824, which leaves 4,834,176. Part
  // 5 would start at 33,554,432, past the end. With parts of 10,000,000, the third ends exactly at
  // the end of the file and keeps its full size. Part 2 of size MAX starts at the very end and
  // holds nothing, so there is no range.
  const std::vector<Cas> cas = {
      {1, 8 * MIO, 30'000'000, Plage{0, 8 * MIO}},
      {4, 8 * MIO, 30'000'000, Plage{24 * MIO, 4'834'176}},
      {5, 8 * MIO, 30'000'000, std::nullopt},  // starts past the end
      {0, 8 * MIO, 30'000'000, std::nullopt},  // would start before the file
      {MAX, 8 * MIO, 30'000'000, std::nullopt},  // (numero - 1) * size would wrap
      {2, MAX, MAX, std::nullopt},
      {1, 0, 30'000'000, std::nullopt},
      {3, 10'000'000, 30'000'000, Plage{20'000'000, 10'000'000}},
  };
  for (const auto& c : cas) EXPECT_EQ(plage_du_morceau(c.numero, c.morceau, c.taille), c.attendu) << c.numero;
  // 30,000,000 / 8,388,608 is about 3.6 and rounds up to 4. At the threshold the division is
  // exact, so 3 and no empty fourth part.
  EXPECT_EQ(nombre_morceaux(30'000'000, 8 * MIO), 4u);
  EXPECT_EQ(nombre_morceaux(SEUIL_MORCEAUX, 8 * MIO), 3u);
}

TEST(MorceauxDuSite, CeQueRecusRetient) {
  // Each element is judged alone: negative, fractional, textual or absent values and a bare 7 drop
  // out without spoiling the rest. For a number given twice the last size wins, so part 1 counts
  // 20 and not 10. Number 0 is kept here; plage_du_morceau() is what refuses it.
  const auto recus = lire_recus(json::parse(R"({"recus": [
      {"numero": 1, "octets": 10}, {"numero": 2, "octets": -1}, {"numero": 3.5, "octets": 1},
      {"numero": "4", "octets": 1}, {"numero": 5}, 7, {"numero": 1, "octets": 20}, {"numero": 0, "octets": 3}]})"));
  EXPECT_EQ(recus, (std::map<std::uint64_t, std::uint64_t>{{0, 3}, {1, 20}}));
  // A "recus" that is not a list, or an answer that is not an object, counts as nothing received
  // rather than as an error.
  EXPECT_TRUE(lire_recus(json::parse(R"({"recus": {"numero": 1, "octets": 1}})")).empty());
  EXPECT_TRUE(lire_recus(json::parse("[]")).empty());
}

TEST(MorceauxDuSite, LesMessagesDuneTentative) {
  // The value must be a JSON string: the number 1 is not turned into text. An absent or wrong
  // field gives an issue that allows another try, and names the field.
  EXPECT_EQ(texte_requis(json{{"chemin", "c"}}, "chemin"), Etape<std::string>("c"));
  EXPECT_EQ(texte_requis(json{{"chemin", 1}}, "chemin"),
            Etape<std::string>(std::unexpected(Issue(AReprendre{"Le site n'a pas renvoyé « chemin »."}))));
  EXPECT_EQ(texte_requis(json::array(), "envoiId"),
            Etape<std::string>(std::unexpected(Issue(AReprendre{"Le site n'a pas renvoyé « envoiId »."}))));
}

TEST_F(TacheDeLaFile, LesMessagesDErreurLocaleEtDeReponseIllisible) {
  // The system's own text goes to the journal, while the returned message, the one a user may
  // read, stops at the short sentence.
  EXPECT_EQ(message_erreur(*app, "Lecture impossible", "Permission denied"), "Lecture impossible.");
  EXPECT_TRUE(au_journal("envoi : Lecture impossible : Permission denied"));
  EXPECT_EQ(reponse_illisible(*app, "syntax error at 1"), "Réponse illisible.");
  EXPECT_TRUE(au_journal("envoi : Réponse illisible : syntax error at 1"));
}

// ---- forms ------------------------------------------------------------------

TEST_F(TacheDeLaFile, SousVingtQuatreMioUnSeulPostAvecLesCookiesDuSiteSansJeton) {
  // One byte under the threshold, the largest file that still goes whole; the next test starts at
  // the threshold itself.
  const auto t = mettre_en_file("Été 01.wav", SEUIL_MORCEAUX - 1);
  EXPECT_EQ(tenter(t.id), Issue(Depose{}));
  const auto posts = vues(Service::Site, "POST", "/api/depot/");
  ASSERT_EQ(posts.size(), 1u);
  const auto& p = posts[0];
  EXPECT_EQ(p.chemin, "/api/depot/" + PROJET);
  EXPECT_EQ(p.taille, SEUIL_MORCEAUX - 1);
  // The site knows the caller by the cookies alone, so the token must not travel with this
  // request.
  EXPECT_FALSE(p.entetes.contains("authorization"));
  EXPECT_EQ(p.entetes.at("cookie"), session::lire(*app)->cookies);
  EXPECT_EQ(p.entetes.at("content-type"), "audio/wav");
  EXPECT_EQ(p.entetes.at("content-length"), std::to_string(SEUIL_MORCEAUX - 1));
  // The double hands header values decoded; the encoding is the one percent-encoder's.
  EXPECT_EQ(p.entetes.at("x-nom-fichier"), "Été 01.wav");
  EXPECT_EQ(url::encoder_pourcent("Été 01.wav"), "%C3%89t%C3%A9%2001.wav");
  // No PUT at all: a file sent whole passes through the site, not straight to the store.
  EXPECT_TRUE(vues(Service::Stockage, "PUT").empty());
  const auto o = objet_inscrit("Été 01.wav");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sha256, sha_fichier(t));
  // The room check and the registration, with the key and the token.
  const auto autorise = d->appels("depot_autorise");
  ASSERT_EQ(autorise.size(), 1u);
  // The room check is asked for the full size of the file, once per attempt.
  EXPECT_EQ(autorise[0], (json{{"p_projet", PROJET}, {"p_octets", SEUIL_MORCEAUX - 1}}));
  const auto inscrits = d->appels("register_file");
  ASSERT_EQ(inscrits.size(), 1u);
  EXPECT_EQ(inscrits[0]["p_kind"], "audio");
  EXPECT_EQ(inscrits[0]["p_provider"], "r2");
  EXPECT_EQ(inscrits[0]["p_size"], SEUIL_MORCEAUX - 1);
  // No folder and no fingerprint are sent as JSON null, not as empty text.
  EXPECT_TRUE(inscrits[0]["p_folder"].is_null());
  EXPECT_TRUE(inscrits[0]["p_empreinte"].is_null());
  // The attempt itself writes the file's identifier and its storage path on the task;
  // noter_issue() has not been called here.
  const auto apres = tache(t.id);
  EXPECT_TRUE(apres.fichier_id);
  EXPECT_TRUE(apres.chemin_r2);
  EXPECT_TRUE(au_journal(fmt::format("envoi de « Été 01.wav » ({} octets) vers le projet {}", SEUIL_MORCEAUX - 1, PROJET)));
}

TEST_F(TacheDeLaFile, DesVingtQuatreMioEnMorceauxDuSite) {
  struct Cas {
    std::uint64_t taille;
    std::optional<json> taille_morceau;  // what "ouvrir" is bent to answer
    std::vector<std::size_t> morceaux;
  };
  // 24 MiB gives exactly three parts of 8 MiB. An answer of 64 MiB is still accepted and makes one
  // part of the whole file. -1 and 1.5 are not whole positive numbers, so the size falls back to 8
  // MiB, unlike 0 or 64 MiB + 1, which the next test sees refused.
  const std::vector<Cas> cas = {
      {SEUIL_MORCEAUX, std::nullopt, {8 * MIO, 8 * MIO, 8 * MIO}},
      {30'000'000, std::nullopt, {8 * MIO, 8 * MIO, 8 * MIO, 4'834'176}},
      {30'000'000, json(10'000'000), {10'000'000, 10'000'000, 10'000'000}},
      {30'000'000, json(64 * MIO), {30'000'000}},
      {30'000'000, json(-1), {8 * MIO, 8 * MIO, 8 * MIO, 4'834'176}},
      {30'000'000, json(1.5), {8 * MIO, 8 * MIO, 8 * MIO, 4'834'176}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.taille_morceau ? c.taille_morceau->dump() : "double");
    // The journal is emptied so that only this case's parts are counted, the faults because the
    // change of "ouvrir" below has no end of its own.
    d->vider_journal();
    d->vider_pannes();
    if (c.taille_morceau) {
      plier("ouvrir", [m = *c.taille_morceau](json r) {
        r["tailleMorceau"] = m;
        return r;
      });
    }
    // Name and seed both take `numero` before the call raises it: the first case is "mix-0.wav"
    // with seed 0. Content differs between cases, so a part taken from another upload would change
    // the hash.
    const auto t = mettre_en_file("mix-" + std::to_string(numero) + ".wav", c.taille,
                                  essai::octets_pseudo_aleatoires(c.taille, static_cast<unsigned>(numero)));
    EXPECT_EQ(tenter(t.id), Issue(Depose{}));
    EXPECT_TRUE(vues(Service::Site, "POST", "/api/depot/").empty());
    EXPECT_EQ(tailles_des_morceaux(), c.morceaux);
    // Nothing but the length goes with a part.
    for (const auto& v : vues(Service::Stockage, "PUT")) {
      EXPECT_FALSE(v.entetes.contains("authorization"));
      EXPECT_FALSE(v.entetes.contains("content-type"));
    }
    const auto o = objet_inscrit(t.nom);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->sha256, sha_fichier(t));
    const auto apres = tache(t.id);
    // Once the upload is complete its saved state is dropped, so nothing is left to resume, and
    // the progress stands at the full size.
    EXPECT_FALSE(apres.envoi);
    EXPECT_EQ(apres.envoye, c.taille);
    EXPECT_TRUE(au_journal(fmt::format("« {} » complet : {} morceaux, {} octets", t.nom, c.morceaux.size(), c.taille)));
  }
}

TEST_F(TacheDeLaFile, UneTailleDeMorceauHorsBornesEstRefusee) {
  // Just outside both ends of the accepted range: 67,108,865 bytes, and 0, which would cut the
  // file into no parts at all.
  for (const std::uint64_t m : {64 * MIO + 1, std::uint64_t{0}}) {
    d->vider_pannes();
    plier("ouvrir", [m](json r) {
      r["tailleMorceau"] = m;
      return r;
    });
    const auto t = mettre_en_file("gros-" + std::to_string(m) + ".wav", SEUIL_MORCEAUX);
    const auto issue = tenter(t.id);
    EXPECT_EQ(issue, Issue(Abandonne{fmt::format("Le site demande des morceaux de {} octets : refusé.", m)}));
    // Nothing saved: the next attempt opens anew.
    EXPECT_FALSE(tache(t.id).envoi);
    Attentes503 attentes;
    // Giving up ends the task at the first attempt: it goes straight to failed without using up
    // the allowed tries.
    noter_issue(*app, t.id, issue, attentes);
    EXPECT_EQ(tache(t.id).etat, EtatTache::echec);
  }
  EXPECT_TRUE(vues(Service::Stockage, "PUT").empty());
}

TEST_F(TacheDeLaFile, LesReponsesDuSitePliees) {
  // An element without an address: the parts listed before it went.
  plier("morceaux", [](json r) {
    r["urls"][2].erase("url");
    return r;
  }, 1);
  // 50,000,000 bytes make six parts, so index 2 is part 3. Addresses are read one at a time, just
  // as parts go, hence the two PUTs before the issue. The open upload stays saved, so those two
  // parts need not be sent again.
  const auto t = mettre_en_file("sans-adresse.wav", 50'000'000);
  EXPECT_EQ(tenter(t.id), Issue(AReprendre{"Morceau sans adresse."}));
  EXPECT_EQ(tailles_des_morceaux(), (std::vector<std::size_t>{8 * MIO, 8 * MIO}));
  EXPECT_TRUE(tache(t.id).envoi);

  // Part 0 would begin before the file: refused after the parts before it.
  d->vider_journal();
  // Index 1 is the second address of the list: part 1 has already gone when the number 0 is met.
  plier("morceaux", [](json r) {
    r["urls"][1]["numero"] = 0;
    return r;
  }, 1);
  const auto z = mettre_en_file("zero.wav", 30'000'000);
  EXPECT_EQ(tenter(z.id), Issue(AReprendre{"Morceau sans numéro."}));
  EXPECT_EQ(tailles_des_morceaux(), std::vector<std::size_t>{8 * MIO});

  // "terminer" with other bytes only adds its line; without "chemin", the one of "ouvrir".
  d->vider_journal();
  // The store's count differs from the file's size, yet the attempt still ends as delivered: the
  // difference is written to the journal, and the closing line gives the store's figure.
  plier("terminer", [](json r) {
    r["octets"] = 12;
    r.erase("chemin");
    return r;
  }, 1);
  const auto f = mettre_en_file("fin.wav", SEUIL_MORCEAUX);
  EXPECT_EQ(tenter(f.id), Issue(Depose{}));
  EXPECT_TRUE(au_journal(fmt::format("« fin.wav » : {} octets annoncés, 12 reçus par R2", SEUIL_MORCEAUX)));
  EXPECT_TRUE(au_journal("« fin.wav » complet : 3 morceaux, 12 octets"));
  const auto ouvrir = actions("ouvrir");
  ASSERT_FALSE(ouvrir.empty());
  const auto inscrits = d->appels("register_file");
  ASSERT_FALSE(inscrits.empty());
  // The path to compare comes from the body of the "terminer" request, which carries the one given
  // by "ouvrir", since the answer had its own removed.
  EXPECT_EQ(inscrits.back()["p_path"], actions("terminer").back()["chemin"]);

  // Twenty parts missing: 8, 8 and 4 numbers asked.
  d->vider_journal();
  plier("ouvrir", [](json r) {
    // 19 × 1,258,292 = 23,907,548 is short of 25,165,824, so a twentieth part of 1,258,276 bytes
    // is needed. The numbers are asked in groups of at most eight: 8 + 8 + 4 = 20.
    r["tailleMorceau"] = 1'258'292;
    return r;
  }, 1);
  const auto v = mettre_en_file("vingt.wav", SEUIL_MORCEAUX);
  EXPECT_EQ(tenter(v.id), Issue(Depose{}));
  std::vector<std::size_t> groupes;
  for (const auto& m : actions("morceaux")) groupes.push_back(m["numeros"].size());
  EXPECT_EQ(groupes, (std::vector<std::size_t>{8, 8, 4}));
  EXPECT_EQ(tailles_des_morceaux().size(), 20u);
}

// One part in flight at a time, yet the store never waits for the site: the
// next group's addresses are asked while the parts before them go.
TEST_F(TacheDeLaFile, LeGroupeSuivantEstSigneAvantLaFinDuGroupe) {
  // The same small size as above, to get twenty parts and so three groups of addresses.
  plier("ouvrir", [](json r) {
    r["tailleMorceau"] = 1'258'292;
    return r;
  }, 1);
  const auto t = mettre_en_file("signes-d-avance.wav", SEUIL_MORCEAUX);
  ASSERT_EQ(tenter(t.id), Issue(Depose{}));
  const auto parts = vues(Service::Stockage, "PUT");
  ASSERT_EQ(parts.size(), 20u);
  // Parts must not overlap even though addresses are fetched meanwhile; only a signing request may
  // run beside a PUT.
  EXPECT_EQ(essai::double_service::simultanees_max(parts), 1u);
  std::vector<std::size_t> signatures;
  for (const auto& v : vues(Service::Site, "POST", "/api/depot-morceaux")) {
    const auto j = json::parse(v.corps, nullptr, false);
    if (j.is_object() && j.value("action", "") == "morceaux") signatures.push_back(v.numero);
  }
  ASSERT_EQ(signatures.size(), 3u);
  // The double numbers requests across its services, so a lower number means an earlier arrival.
  // parts[7] is the last part of the first group: the second group must be signed before it.
  // parts[15] plays the same role for the third.
  EXPECT_LT(signatures[1], parts[7].numero);
  EXPECT_LT(signatures[2], parts[15].numero);
  EXPECT_EQ(objet_inscrit(t.nom)->sha256, sha_fichier(t));
  EXPECT_EQ(tache(t.id).envoye, SEUIL_MORCEAUX);
}

// ---- resuming ---------------------------------------------------------------

TEST_F(TacheDeLaFile, UnEnvoiRepriseNEnvoieQueLesMorceauxManquants) {
  // Random bytes, because this test must show that parts from two attempts join in the right
  // places.
  const auto t = mettre_en_file("repris.wav", 30'000'000, essai::octets_pseudo_aleatoires(30'000'000, 7));
  // The store refuses part 3: parts 1 and 2 stay there.
  Panne passe;
  passe.service = Service::Stockage;
  passe.methode = "PUT";
  // No status is set here, so this entry lets two PUTs through. Added before the refusal, it is
  // what makes part 3 the first to fail.
  passe.fois = 2;
  d->ajouter_panne(passe);
  Panne refus = passe;
  refus.statuts = {500};
  refus.fois = 0;
  d->ajouter_panne(refus);
  const auto premier = tenter(t.id);
  EXPECT_EQ(premier, Issue(AReprendre{"R2 a refusé le morceau 3 (500)."}));
  ASSERT_TRUE(tache(t.id).envoi);
  d->vider_journal();
  EXPECT_EQ(tenter(t.id), Issue(Depose{}));
  EXPECT_TRUE(au_journal(fmt::format("« repris.wav » reprend : 2 morceaux sur 4 déjà chez R2 ({} octets), reste 2 à envoyer",
                                     16 * MIO)));
  // Only parts 3 and 4 go: 8 MiB, then the remaining 4,834,176 bytes. The 16 MiB of the first
  // attempt are not sent again.
  EXPECT_EQ(tailles_des_morceaux(), (std::vector<std::size_t>{8 * MIO, 4'834'176}));
  EXPECT_EQ(objet_inscrit("repris.wav")->sha256, sha_fichier(t));
  // No text of the failed part carries a signed address.
  for (const auto& [nom, charge] : bureau->evenements_emis()) EXPECT_EQ(charge.find("X-Amz-"), std::string::npos);
  EXPECT_EQ(journal_appli().find("X-Amz-"), std::string::npos);
  EXPECT_EQ(lire(donnees() / "envois.json").find("X-Amz-"), std::string::npos);
}

TEST_F(TacheDeLaFile, UnFichierToucheRepartDeZero) {
  const auto t = mettre_en_file("touche.wav", 30'000'000);
  Panne refus;
  refus.service = Service::Stockage;
  refus.methode = "PUT";
  refus.statuts = {500};
  d->ajouter_panne(refus);
  // A first attempt that fails on part 1 is the way to get a saved upload with nothing in it.
  EXPECT_EQ(tenter(t.id), Issue(AReprendre{"R2 a refusé le morceau 1 (500)."}));
  const auto avant = tache(t.id).envoi;
  ASSERT_TRUE(avant);
  // Only the modification time moves; size and content stay the same. That alone is enough to give
  // up the saved upload, as parts already sent might belong to an older content.
  fs::last_write_time(t.chemin, fs::last_write_time(t.chemin) + 10s);
  EXPECT_EQ(tenter(t.id), Issue(Depose{}));
  EXPECT_TRUE(au_journal("« touche.wav » a changé : l'envoi repart de zéro"));
  // One opening per attempt: the second did not go on with the saved upload.
  EXPECT_EQ(actions("ouvrir").size(), 2u);
}

TEST_F(TacheDeLaFile, UnEnvoiQueLeSiteAOublieEstAbandonnePuisRouvert) {
  auto t = mettre_en_file("oublie.wav", 30'000'000);
  // A saved upload the site does not know (expired, or an edited envois.json).
  struct stat st {};
  // The saved upload must carry the file's real size and time in seconds. If they differed, the
  // attempt would start from zero by itself and the site's 404 would not be met.
  ASSERT_EQ(::stat(t.chemin.c_str(), &st), 0);
  const auto secondes = st.st_mtim.tv_sec;
  const EnvoiOuvert perdu{"projets/x/inconnu.wav", "inconnu", 8 * MIO, 30'000'000, static_cast<std::uint64_t>(secondes)};
  noter_envoi_ouvert(*app, t.id, perdu);
  // The attempt that meets the 404 only forgets the saved upload and does not open another. The
  // next attempt finds none and opens anew, so the file is not stuck on an identifier the site
  // does not know.
  const auto issue = tenter(t.id);
  ASSERT_TRUE(std::holds_alternative<AReprendre>(issue));
  EXPECT_TRUE(std::get<AReprendre>(issue).message.starts_with("Le site a répondu 404."));
  EXPECT_FALSE(tache(t.id).envoi);
  EXPECT_TRUE(actions("ouvrir").empty());
  EXPECT_EQ(tenter(t.id), Issue(Depose{}));

  // A saved part size out of bounds is never used: a new upload opens.
  d->vider_journal();
  auto g = mettre_en_file("bornes.wav", SEUIL_MORCEAUX);
  // A part size of 0 cannot be used to cut the file, so the attempt opens a new upload at once,
  // without the journal line about a changed file.
  noter_envoi_ouvert(*app, g.id, EnvoiOuvert{"c", "e", 0, SEUIL_MORCEAUX, static_cast<std::uint64_t>(secondes)});
  EXPECT_EQ(tenter(g.id), Issue(Depose{}));
  EXPECT_EQ(actions("ouvrir").size(), 1u);
  EXPECT_FALSE(au_journal("« bornes.wav » a changé"));
}

// ---- bad answers ------------------------------------------------------------

TEST_F(TacheDeLaFile, UneReponseQuiNEstPasDuJsonEstIllisible) {
  Panne texte;
  texte.service = Service::Site;
  texte.methode = "POST";
  texte.chemin = "/api/depot/.*";
  texte.corps = Panne::Corps::Texte;
  d->ajouter_panne(texte);
  // 1,000 bytes, far below the threshold, so this one goes whole and meets the fault on the single
  // route.
  const auto simple = mettre_en_file("simple.wav", 1000, std::string(1000, 'a'));
  EXPECT_EQ(tenter(simple.id), Issue(AReprendre{"Réponse illisible."}));
  EXPECT_TRUE(au_journal("envoi : Réponse illisible : "));

  // "ouvrir": nothing saved.
  texte.chemin = "/api/depot-morceaux";
  texte.action = "ouvrir";
  d->ajouter_panne(texte);
  const auto t = mettre_en_file("parts.wav", SEUIL_MORCEAUX);
  EXPECT_EQ(tenter(t.id), Issue(AReprendre{"Réponse illisible."}));
  EXPECT_FALSE(tache(t.id).envoi);

  // "recus": the saved upload is kept.
  Panne refus;
  // The upload has to be opened and saved before "recus" can be asked at all; refusing part 1 gets
  // it there.
  refus.service = Service::Stockage;
  refus.methode = "PUT";
  refus.statuts = {500};
  d->ajouter_panne(refus);
  EXPECT_EQ(tenter(t.id), Issue(AReprendre{"R2 a refusé le morceau 1 (500)."}));
  const auto garde = tache(t.id).envoi;
  ASSERT_TRUE(garde);
  texte.action = "recus";
  d->ajouter_panne(texte);
  EXPECT_EQ(tenter(t.id), Issue(AReprendre{"Réponse illisible."}));
  // An unreadable list of parts says nothing about the upload itself, so it is kept unchanged for
  // the next try, unlike after a 404.
  EXPECT_EQ(tache(t.id).envoi, garde);
}

TEST_F(TacheDeLaFile, LesStatutsDeLEnvoiSimple) {
  // The check is a function because some messages are known in full, while for others the test
  // fixes only the beginning.
  struct Cas {
    int statut;
    std::function<bool(const Issue&)> attendu;
  };
  // The text is captured by value: the returned function is called later, once this parameter is
  // gone.
  const auto reprendre = [](std::string debut) {
    return [debut](const Issue& i) {
      const auto* r = std::get_if<AReprendre>(&i);
      return r != nullptr && r->message.starts_with(debut);
    };
  };
  const auto abandonner = [](std::string debut) {
    return [debut](const Issue& i) {
      const auto* a = std::get_if<Abandonne>(&i);
      return a != nullptr && a->message.starts_with(debut);
    };
  };
  // 403, 409 and 413 end the task, 401 and the other errors allow another try, and 503 is neither:
  // it asks for a wait. Without a Retry-After header that wait is 10 seconds.
  const std::vector<Cas> cas = {
      {401, [](const Issue& i) { return i == Issue(AReprendre{"Session expirée, renouvelée, l'envoi reprend."}); }},
      {403, [](const Issue& i) { return i == Issue(Abandonne{"Projet interdit. Reconnecte-toi dans la fenêtre VRIX."}); }},
      {409, abandonner("Refusé par le site (409). ")},
      {413, abandonner("Refusé par le site (413). ")},
      {400, reprendre("Le site a répondu 400. ")},
      {502, reprendre("Le site a répondu 502. ")},
      {503, [](const Issue& i) { return i == Issue(Attend{10}); }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.statut);
    // One status for one POST, so the next case does not meet what this one left.
    panne_depot({c.statut});
    const auto t = mettre_en_file("s" + std::to_string(c.statut) + ".wav", 10, "0123456789");
    EXPECT_TRUE(c.attendu(tenter(t.id)));
  }
  // An HTML error page is summarised by its title.
  Panne html;
  html.service = Service::Site;
  html.methode = "POST";
  html.chemin = "/api/depot/.*";
  html.statuts = {502};
  html.corps = Panne::Corps::Html;
  html.titre_html = "Passerelle en panne";
  d->ajouter_panne(html);
  const auto t = mettre_en_file("html.wav", 10, "0123456789");
  EXPECT_EQ(tenter(t.id), Issue(AReprendre{"Le site a répondu 502. page HTML : Passerelle en panne"}));
  // A project that is not an identifier never reaches an address.
  d->vider_journal();
  // The project would become part of the request's path, so it is checked before anything leaves:
  // not even the room check is sent.
  const auto x = mettre_en_file("x.wav", 10, "0123456789", "../../api/autre");
  EXPECT_EQ(tenter(x.id), Issue(Abandonne{"Ce projet ne t'est pas ouvert : identifiant de projet invalide."}));
  EXPECT_TRUE(d->journal().empty());
}

TEST_F(TacheDeLaFile, LeControleDePlace) {
  struct Cas {
    int statut;
    std::string corps;
    std::optional<Issue> issue;  // none: the upload goes on
  };
  // Only a clear `false` stops the upload. An absent "ok", the text "false" or an error of the
  // database lets it go on, since the site can still refuse the file itself. A 200 whose body
  // cannot be read gives another try.
  const std::vector<Cas> cas = {
      {200, R"({"ok":false})", Issue(Abandonne{"L'espace de stockage du projet est plein."})},
      {200, R"({"ok":true})", std::nullopt},
      {200, R"({})", std::nullopt},
      {200, R"({"ok":"false"})", std::nullopt},
      {500, R"({"message":"boum"})", std::nullopt},
      {200, "pas du json",
       Issue(AReprendre{"VRIX n'a pas pu joindre la base. Reconnecte-toi dans la fenêtre, puis réessaie."})},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.corps);
    if (c.corps == "pas du json") {
      // The canned answer takes JSON, so plain text has to come from a procedure written by hand.
      d->procedure("depot_autorise", [](const essai::double_service::AppelProcedure&) {
        return essai::double_service::ReponseRest{200, "pas du json", {}};
      });
    } else {
      d->reponse_procedure("depot_autorise", c.statut, json::parse(c.corps));
    }
    const auto t = mettre_en_file("place-" + std::to_string(numero) + ".wav", 10, "0123456789");
    EXPECT_EQ(tenter(t.id), c.issue.value_or(Issue(Depose{})));
  }
}

TEST_F(TacheDeLaFile, LInscriptionSansIdentifiantEtLEmpreinteNotee) {
  // An answer without an identifier does not undo the delivery: the content is stored, so the
  // attempt succeeds and the task simply has no file identifier.
  d->reponse_procedure("register_file", 200, json::object());
  const auto t = mettre_en_file("sans-id.wav", 10, "0123456789");
  EXPECT_EQ(tenter(t.id), Issue(Depose{}));
  EXPECT_FALSE(tache(t.id).fichier_id);
  EXPECT_TRUE(notes.empty());
  d->oublier_procedure("register_file");

  auto e = mettre_en_file("empreinte.wav", 10, "0123456789");
  // Changed in the queue itself, not in `e`: the attempt reads the task from there by its id.
  app->etat<File>().avec([&](File& f) {
    for (auto& x : f.taches)
      if (x.id == e.id) {
        x.empreinte = "abc";
        x.dossier_id = "d1";
      }
  });
  EXPECT_EQ(tenter(e.id), Issue(Depose{}));
  const auto id = tache(e.id).fichier_id;
  ASSERT_TRUE(id);
  // The fingerprint is reported with the identifier that the registration gave, so it can come
  // only after a successful registration.
  EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{{"abc", *id}}));
  EXPECT_EQ(d->appels("register_file").back()["p_empreinte"], "abc");
  EXPECT_EQ(d->appels("register_file").back()["p_folder"], "d1");
  EXPECT_TRUE(au_journal(fmt::format("« empreinte.wav » enregistré : {} (fichier {})", *tache(e.id).chemin_r2, *id)));

  // Here the content has already arrived and only the registration fails, so the issue allows
  // another try and its message says which half was done.
  d->reponse_procedure("register_file", 500, json{{"message", "non"}});
  const auto r = mettre_en_file("refuse.wav", 10, "0123456789");
  const auto issue = tenter(r.id);
  ASSERT_TRUE(std::holds_alternative<AReprendre>(issue));
  EXPECT_TRUE(std::get<AReprendre>(issue).message.starts_with(
      "Le fichier est arrivé mais n'a pas pu être rattaché au projet (500). "));
}

TEST_F(TacheDeLaFile, UnTourQuiLanceUneExceptionEstUnePaniquePuisLaTacheSuivanteSEnvoie) {
  // What follows a first upload throws: the turn escapes with it.
  installer(*app, {[](Appli&, const std::string&, const std::string&) { throw std::runtime_error("en miettes"); }});
  const auto boum = mettre_en_file("boum.wav", 10, "0123456789");
  // The slot that throws is reached only by a task with a fingerprint; without this the first file
  // would go through quietly.
  app->etat<File>().avec([&](File& f) {
    for (auto& x : f.taches)
      if (x.id == boum.id) x.empreinte = "abc";
  });
  const auto suivante = mettre_en_file("suivante.wav", 10, "9876543210");
  lancer_boucle();
  // The next task's success is the proof that the loop runs again after the exception, and did not
  // die with the turn that threw.
  ASSERT_TRUE(derouler([&] { return tache(suivante.id).etat == EtatTache::fait; }));
  EXPECT_TRUE(au_journal("panique : envois::tache : en miettes"));
  const auto objet = objet_inscrit("suivante.wav");
  ASSERT_TRUE(objet);
  EXPECT_EQ(objet->sha256, depot::empreinte_octets("9876543210"));
}

// A client that dies in the middle of a part leaves nothing the store lists.
TEST_F(TacheDeLaFile, UnMorceauArriveEnPartieNEstJamaisGarde) {
  const auto t = mettre_en_file("court.wav", 600'000, essai::octets_pseudo_aleatoires(600'000, 3));
  auto s = session::lire(*app);
  const std::string adresse = app->reglages().site + "/api/depot-morceaux";
  // Sent by hand, not through an attempt, because an attempt would announce the file's true size.
  // Here 1,000,000 bytes are announced for a file of 600,000.
  auto ouvert = attendre(demander_morceaux(*app, adresse, *s,
                                           json{{"action", "ouvrir"}, {"projetId", PROJET}, {"octets", 1'000'000},
                                                {"nom", "court.wav"}, {"type", "audio/wav"}}));
  ASSERT_TRUE(ouvert);
  // What every later request about this upload has to repeat; each one below adds its action and,
  // for the addresses, the part numbers.
  const json base = {{"projetId", PROJET}, {"chemin", (*ouvert)["chemin"]}, {"envoiId", (*ouvert)["envoiId"]}};
  json q = base;
  q["action"] = "morceaux";
  q["numeros"] = {1};
  auto signes = attendre(demander_morceaux(*app, adresse, *s, q));
  ASSERT_TRUE(signes);
  // Kept open until the client is done with the body, as the request reads from this descriptor
  // while it is being sent.
  const int fd = ::open(t.chemin.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  main::Requete put;
  put.methode = "PUT";
  put.url = (*signes)["urls"][0]["url"];
  // A million bytes announced, 600,000 in the file: the client gives up mid-body.
  put.corps = main::CorpsFichier{fd, 0, 1'000'000, 100'000, {}};
  auto issue = attendre(main::client_http(*app).envoyer(std::move(put)));
  ::close(fd);
  EXPECT_FALSE(issue);
  // The double may notice the cut a little after the client has given up, so the test waits for
  // it; asking for the list at once could come too early.
  ASSERT_TRUE(essai::attendre([&] {
    auto v = vues(Service::Stockage, "PUT");
    return !v.empty() && v.back().coupee;
  }));
  q["action"] = "recus";
  q.erase("numeros");
  auto recus = attendre(demander_morceaux(*app, adresse, *s, q));
  ASSERT_TRUE(recus);
  // Not an entry with a smaller size but no entry at all: a resumed upload would otherwise take
  // the cut part as already sent.
  EXPECT_EQ((*recus)["recus"], json::array());
}

// ---- the loop on the manual clock -----------------------------------------

TEST_F(TacheDeLaFile, EnPauseSansReseauSansSessionLaTacheAttend) {
  // Paused before the loop starts, so it cannot take the task in its first turn.
  suspendu.store(true);
  const auto t = mettre_en_file("attend.wav", 10, "0123456789");
  lancer_boucle();
  // The loop must be asleep before the clock moves; an advance made earlier would not count for
  // its wait, and the test would prove nothing.
  ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  for (int i = 0; i < 5; ++i) {
    horloge->avancer(1s);
    ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  }
  EXPECT_EQ(tache(t.id).etat, EtatTache::attente);
  suspendu.store(false);

  reseau::perdu(*app);
  for (int i = 0; i < 4; ++i) {
    horloge->avancer(3s);
    ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  }
  // Signed out before the network returns: in the other order there would be a moment with both
  // network and session, and the task could go.
  deconnecter();
  reseau::revenu(*app);
  for (int i = 0; i < 4; ++i) {
    horloge->avancer(3s);
    ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
  }
  EXPECT_EQ(tache(t.id).etat, EtatTache::attente);
  // Waiting for the pause, the network or a session is not an attempt, so the three tries are
  // still whole.
  EXPECT_EQ(tache(t.id).essais, 0u);
  EXPECT_TRUE(vues(Service::Site, "POST", "/api/depot/").empty());
  EXPECT_TRUE(evenements(EVENEMENT_FINI).empty());

  connecter(3600);
  // The file is small enough to be sent in one turn, so the test waits for the final event rather
  // than for a number of turns.
  ASSERT_TRUE(derouler([&] { return !evenements(EVENEMENT_FINI).empty(); }));
  const auto fin = evenements(EVENEMENT_FINI);
  ASSERT_EQ(fin.size(), 1u);
  // The whole payload is compared: on success "message" is present as null, not left out.
  EXPECT_EQ(fin[0], (json{{"id", t.id}, {"nom", "attend.wav"}, {"projet", PROJET}, {"projet_titre", "Album"},
                          {"ok", true}, {"message", nullptr}, {"fichier_id", *tache(t.id).fichier_id}}));
  // The line follows the event.
  EXPECT_TRUE(essai::attendre([&] { return au_journal("« attend.wav » déposé dans le projet"); }));
}

TEST_F(TacheDeLaFile, SansTacheLaBouclePatienteSansRienToucher) {
  lancer_boucle();
  // Seven seconds in steps of 0.7: several idle turns, after which neither an event nor a saved
  // queue may exist.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(horloge->attendre_en_attente(1, 5s));
    horloge->avancer(700ms);
  }
  EXPECT_TRUE(bureau->evenements_emis().empty());
  EXPECT_FALSE(fs::exists(donnees() / "envois.json"));
}

TEST_F(TacheDeLaFile, UnFichierEffaceEchoueSansRequete) {
  const auto t = mettre_en_file("parti.wav", 10, "0123456789");
  fs::remove(t.chemin);
  lancer_boucle();
  ASSERT_TRUE(derouler([&] { return tache(t.id).etat == EtatTache::echec; }));
  // A file that is gone counts as a failed try like another, so the task ends only after the
  // third.
  EXPECT_EQ(tache(t.id).essais, 3u);
  EXPECT_EQ(tache(t.id).message, "Le fichier n'est plus à sa place.");
  // The file is looked at before anything is sent, so neither the site nor the room check hears of
  // it.
  for (const auto& v : d->journal()) EXPECT_NE(v.service, Service::Site) << v.chemin;
  EXPECT_TRUE(d->appels("depot_autorise").empty());
  EXPECT_TRUE(essai::attendre([&] { return au_journal("« parti.wav » abandonné : Le fichier n'est plus à sa place."); }));
}

// A file on a volume that is not mounted waits without an attempt while the
// next task goes; once the volume is back, it goes too.
TEST_F(TacheDeLaFile, UnVolumeAbsentAttendSonRetourSansEssai) {
  // Declares the test's own folder as a place where volumes appear. "Disque" does not exist below
  // it yet, so a path through it looks like a disk that is not mounted.
  app->gerer(Volumes{{{racine / "mnt", 1}}});
  const fs::path sur_le_disque = racine / "mnt" / "Disque" / "loin.wav";
  Tache loin = mettre_en_file("loin.wav", 10, "0123456789");
  fs::rename(loin.chemin, racine / "loin.wav");
  // Only one task is queued at this point, so index 0 is "loin.wav". Its file has been moved away,
  // and its path now leads into the absent volume.
  app->etat<File>().avec([&](File& f) { f.taches[0].chemin = sur_le_disque.string(); });
  const auto pres = mettre_en_file("pres.wav", 10, "9876543210");
  lancer_boucle();
  // The tour that took it passed over the first one.
  ASSERT_TRUE(derouler([&] { return tache(pres.id).etat == EtatTache::fait; }));
  EXPECT_EQ(tache(loin.id).etat, EtatTache::attente);
  // In contrast with an erased file, an absent volume costs no try, so the task can wait for the
  // disk as long as needed without failing.
  EXPECT_EQ(tache(loin.id).essais, 0u);
  // Mounted again: its folder and the file appear.
  fs::create_directories(sur_le_disque.parent_path());
  fs::rename(racine / "loin.wav", sur_le_disque);
  ASSERT_TRUE(derouler([&] { return tache(loin.id).etat == EtatTache::fait; }));
}

TEST_F(TacheDeLaFile, TroisEchecsCinqSecondesDIntervalle) {
  // Every POST fails, so the task goes through all its tries.
  panne_depot({500}, -1);
  const auto t = mettre_en_file("trois.wav", 10, "0123456789");
  lancer_boucle();
  auto posts = [&] { return vues(Service::Site, "POST", "/api/depot/").size(); };
  // Both conditions are needed: the request has arrived, and the loop has dealt with its answer
  // and gone to sleep. Moving the clock between the two would upset the count of five seconds.
  ASSERT_TRUE(essai::attendre([&] { return posts() == 1 && horloge->en_attente() == 1; }));
  EXPECT_EQ(tache(t.id).essais, 1u);
  EXPECT_EQ(tache(t.id).etat, EtatTache::attente);
  for (std::size_t n = 2; n <= 3; ++n) {
    // 4,900 ms is not enough and nothing goes; the 100 ms that follow complete the 5,000 and the
    // next try leaves. The loop checks this for the second and the third POST.
    horloge->avancer(4900ms);
    EXPECT_EQ(posts(), n - 1);
    horloge->avancer(100ms);
    ASSERT_TRUE(essai::attendre([&] { return posts() == n && horloge->en_attente() == 1; }));
  }
  ASSERT_TRUE(essai::attendre([&] { return !evenements(EVENEMENT_FINI).empty(); }));
  EXPECT_EQ(tache(t.id).etat, EtatTache::echec);
  EXPECT_EQ(tache(t.id).essais, 3u);
  EXPECT_TRUE(tache(t.id).message->starts_with("Le site a répondu 500. "));
  const auto fin = evenements(EVENEMENT_FINI);
  // One event for three failures: the windows hear of the end of the task, not of each try.
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0]["ok"], false);
  const auto j = journal_appli();
  EXPECT_NE(j.rfind("« trois.wav » à reprendre : Le site a répondu 500."), std::string::npos);
}

TEST_F(TacheDeLaFile, LeStockageOccupeFaitAttendreSansCompterPuisCompte) {
  // Two faults used in turn. A Retry-After of "0" is raised to 1 second, which keeps the loop from
  // asking again at once; the second answer has no such header and gives the 10 seconds by
  // default.
  panne_depot({503}, 1, "0");
  panne_depot({503}, 1);
  const auto t = mettre_en_file("occupe.wav", 10, "0123456789");
  lancer_boucle();
  auto posts = [&] { return vues(Service::Site, "POST", "/api/depot/").size(); };
  ASSERT_TRUE(essai::attendre([&] { return posts() == 1 && horloge->en_attente() == 1; }));
  EXPECT_EQ(tache(t.id).message, "Le stockage est occupé, nouvel essai dans 1 s.");
  // A busy storage is a granted wait and not a failure, so the count does not move.
  EXPECT_EQ(tache(t.id).essais, 0u);
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return posts() == 2 && horloge->en_attente() == 1; }));
  EXPECT_EQ(tache(t.id).message, "Le stockage est occupé, nouvel essai dans 10 s.");
  // The line comes once the wait is over.
  EXPECT_TRUE(au_journal("« occupe.wav » attend : stockage occupé, nouvel essai dans 1 s"));
  // One second short of the ten: no new POST, and no journal line either, as that line is written
  // when the wait ends.
  horloge->avancer(9s);
  EXPECT_EQ(posts(), 2u);
  EXPECT_FALSE(au_journal("« occupe.wav » attend : stockage occupé, nouvel essai dans 10 s"));
  horloge->avancer(1s);
  ASSERT_TRUE(essai::attendre([&] { return tache(t.id).etat == EtatTache::fait; }));
  EXPECT_EQ(tache(t.id).essais, 0u);
  EXPECT_TRUE(au_journal("« occupe.wav » attend : stockage occupé, nouvel essai dans 10 s"));
}

TEST_F(TacheDeLaFile, LeTrenteEtUniemeOccupeCompteCommeUnEchec) {
  // Each wait is one second, so the steps of one second used below release one POST each.
  panne_depot({503}, -1, "1");
  const auto t = mettre_en_file("trente.wav", 10, "0123456789");
  lancer_boucle();
  auto posts = [&] { return vues(Service::Site, "POST", "/api/depot/").size(); };
  // Thirty waits are granted without counting. The 31st refusal is the first to count as a failed
  // try, hence 31 POSTs when the count reaches 1.
  ASSERT_TRUE(derouler([&] { return tache(t.id).essais == 1; }, 1, 1s));
  EXPECT_EQ(posts(), 31u);
  EXPECT_EQ(tache(t.id).message, "Refusé par le site (503). Le stockage est occupé, nouvel essai dans 10 s.");
  // And every later 503 of that task.
  ASSERT_TRUE(derouler([&] { return tache(t.id).etat == EtatTache::echec; }, 1, 1s));
  // The free waits are not given back after a failure: POSTs 32 and 33 count as the second and
  // third tries, and the task fails.
  EXPECT_EQ(posts(), 33u);
}

TEST_F(TacheDeLaFile, LaProgressionDUnFichierDUnMio) {
  const auto t = mettre_en_file("un.wav", MIO, essai::octets_pseudo_aleatoires(MIO, 5));
  lancer_boucle();
  ASSERT_TRUE(derouler([&] { return tache(t.id).etat == EtatTache::fait; }));
  std::vector<std::uint64_t> progres;
  for (const auto& liste : evenements(EVENEMENT_FILE_CHANGEE)) {
    // Every event carries the whole queue, so the task is picked out by its id. Values of 0 are
    // the start of the upload, not progress.
    for (const auto& x : liste)
      if (x["id"] == t.id && x["etat"] == "encours" && x["envoye"] != 0) progres.push_back(x["envoye"]);
  }
  // Reports can fall at 524,288 and at 1,048,576 bytes, so two at most for this size. At least one
  // must be seen; both are multiples of the step.
  EXPECT_GE(progres.size(), 1u);
  EXPECT_LE(progres.size(), 2u);
  for (auto p : progres) EXPECT_EQ(p % PAS_PROGRESSION, 0u);
}

// A connection cut in the middle of a body marks the network lost; the probe
// brings it back and the upload ends whole.
TEST_F(TacheDeLaFile, UnCorpsCoupeReprendApresLaSonde) {
  // A second loop on the same clock: every 15 seconds it asks whether the network is back. Without
  // it the network would stay marked as lost and the cut upload would not start again.
  app->lancer("sonde", [a = app.get()]() -> asio::awaitable<void> {
    for (;;) {
      co_await a->horloge().attendre(15s);
      co_await reseau::sonder(*a);
    }
  });
  struct Cas {
    std::string nom;
    std::uint64_t taille;
    Service service;
    std::string methode;
    double part;
  };
  std::vector<Cas> cas;
  // Each way of sending is cut near the start, in the middle and near the end of its body.
  for (double part : {0.1, 0.5, 0.9}) {
    cas.push_back({"simple", 3 * MIO, Service::Site, "POST", part});
    cas.push_back({"morceau", 30'000'000, Service::Stockage, "PUT", part});
  }
  lancer_boucle();
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom + " " + std::to_string(c.part));
    Panne coupe;
    coupe.service = c.service;
    coupe.methode = c.methode;
    // Only the site's route is named; a PUT to the store goes to a signed address, so the service
    // and the method are enough to catch it.
    if (c.service == Service::Site) coupe.chemin = "/api/depot/.*";
    // The cut must fall inside one request's body, which for a file in parts is at most 8 MiB.
    // With 0.5 that is after 4,194,304 bytes of the first part, not after half of the 30,000,000.
    coupe.couper_requete_apres =
        static_cast<std::size_t>(static_cast<double>(std::min<std::uint64_t>(c.taille, 8 * MIO)) * c.part);
    d->ajouter_panne(coupe);
    const auto t = mettre_en_file(c.nom + "-" + std::to_string(numero) + ".wav", c.taille,
                                  essai::octets_pseudo_aleatoires(c.taille, static_cast<unsigned>(numero)));
    // Two sleepers are required, the queue and the probe. With one, the probe's sleep alone would
    // let time run during an upload.
    ASSERT_TRUE(derouler([&] { return tache(t.id).etat == EtatTache::fait; }, 2, 1s));
    // The cut costs one try and no more: the loop waits for the network instead of using up the
    // others.
    EXPECT_EQ(tache(t.id).essais, 1u);
    EXPECT_EQ(objet_inscrit(t.nom)->sha256, sha_fichier(t));
  }
  EXPECT_TRUE(au_journal("réseau perdu"));
  // A broken connection to the store must not bring its signed address into the log along with the
  // error.
  EXPECT_EQ(journal_appli().find("X-Amz-"), std::string::npos);
}

}  // namespace
}  // namespace vrix::envois
