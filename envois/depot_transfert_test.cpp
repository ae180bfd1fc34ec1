/*
 * Runs the transfer engine against a test double of the site and checks what was sent, what was
 * stored and which notices came out. The fixture writes files in a sandbox, describes them, queues
 * canned answers or cuts, and reads the double's request journal back. Several tests act from
 * inside the progress observer, which is how they touch a file or break the connection at a known
 * part. The last tests call etendue and lire_morceau directly, without a site.
 */
#include "envois/depot_transfert.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "envois/depot.hpp"
#include "service/fond.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"
#include "tests/session_double.hpp"
#include "tests/tenues.hpp"

namespace vrix::depot {
namespace {

using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using json = nlohmann::json;

constexpr std::uint64_t Mio = 1024 * 1024;
const std::string PROJET = "7d3e9a10-4b2c-4f6e-8a1d-2c3b4a5f6e70";
constexpr std::string_view CHANGE = "Le fichier a changé pendant l'envoi : il repartira entier au prochain passage.";

// Journal and queued faults build up over a test, so a test with several uploads clears the
// journal wherever its next counts must start from zero.
class Transfert : public essai::SessionDouble {
 protected:
  Contexte contexte() {
    return {app->reglages().site, &main::client_http(*app), d->jeton(essai::ANA), PROJET, app.get()};
  }

  // A file of the sandbox and its description.
  Fichier fichier(const std::string& nom, const std::string& contenu) {
    const auto chemin = racine / nom;
    ecrire(chemin, contenu);
    // Size and digest come from the string, not from the file on disk. A test that rewrites the
    // file afterwards therefore holds a description that no longer matches.
    return {.chemin = chemin, .nom = nom, .octets = contenu.size(), .sha256 = sha256_hexa(contenu), .nature = "piste"};
  }
  // The next `fois` requests at `chemin` (a pattern) get this answer.
  void repondre(const std::string& chemin, std::vector<int> statuts, std::string corps, int fois = 0) {
    Panne p;
    p.service = Service::Site;
    // The pattern accepts any project segment. With an empty suffix it stands for the single POST,
    // with "/init", "/morceau" or "/fin" for one step of an upload in parts.
    p.chemin = "/api/depot/[^/]+" + chemin;
    p.statuts = std::move(statuts);
    p.corps_donne = std::move(corps);
    p.fois = fois;
    d->ajouter_panne(p);
  }
  // The requests of the direct engine, by suffix: "/init", "/morceau", "/fin" or "" (the single POST).
  std::vector<RequeteVue> requetes(const std::string& suite) const {
    std::vector<RequeteVue> r;
    const std::string base = "/api/depot/" + PROJET;
    for (auto& v : d->journal())
      if (v.chemin == base + suite) r.push_back(std::move(v));
    return r;
  }
  std::vector<std::uint64_t> tailles_des_morceaux() const {
    std::vector<std::uint64_t> t;
    for (const auto& v : requetes("/morceau")) t.push_back(v.taille);
    return t;
  }
  Resultat<json> envoyer(const Fichier& f, std::vector<Notice>* notices = nullptr,
                         std::function<void(const Notice&)> en_plus = {}) {
    // The coroutine holds references to c, f and the observer. They stay valid because attendre
    // gives the result back before this function returns.
    const Contexte c = contexte();
    const Avancement observateur = [&](const Notice& n) {
      if (notices != nullptr) notices->push_back(n);
      if (en_plus) en_plus(n);
    };
    return attendre(envoyer_morceaux(c, f, observateur));
  }
  std::string contenu_stocke(const json& reponse) { return d->contenu_objet(reponse.at("chemin").get<std::string>()); }
};

// One file sent in a single request, one in parts, then the second again once the site holds it:
// the three ways an opening can go.
TEST_F(Transfert, UnPetitFichierEnUnBlocTrenteMioEnMorceauxPuisDejaSansRienEnvoyer) {
  const std::string petit = essai::octets_pseudo_aleatoires(1000, 1);
  const Fichier fp = fichier("petit.wav", petit);
  auto r = envoyer(fp);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(contenu_stocke(*r), petit);
  EXPECT_EQ(requetes("").size(), 1u);

  const std::string gros = essai::octets_pseudo_aleatoires(30 * Mio, 2);
  const Fichier fg = fichier("gros.wav", gros);
  std::vector<Notice> notices;
  r = envoyer(fg, &notices);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(d->objet((*r)["chemin"].get<std::string>())->sha256, fg.sha256);
  // 30 MiB in parts of 8 MiB makes three full parts and a last one of 6 MiB, and the notices below
  // add up to 8, 16, 24 and 30 MiB.
  EXPECT_EQ(tailles_des_morceaux(), (std::vector<std::uint64_t>{8 * Mio, 8 * Mio, 8 * Mio, 6 * Mio}));
  EXPECT_EQ(notices, (std::vector<Notice>{Morceau{1, 8 * Mio, 30 * Mio}, Morceau{2, 16 * Mio, 30 * Mio},
                                          Morceau{3, 24 * Mio, 30 * Mio}, Morceau{4, 30 * Mio, 30 * Mio}}));
  EXPECT_EQ(requetes("/fin").size(), 1u);

  d->vider_journal();
  notices.clear();
  r = envoyer(fg, &notices);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["aEnvoyer"], false);
  EXPECT_EQ((*r)["sha256"], fg.sha256);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(requetes("/init").size(), 1u);
  // The whole journal holds one request, the opening: neither a part nor a closing call followed,
  // and no notice was given.
  EXPECT_EQ(d->journal().size(), 1u);
}

// Cut during part 3, then resumed: only part 3 goes, the site's held bytes counted.
TEST_F(Transfert, VingtMillionsDOctetsCoupesAuTroisiemeMorceauPuisRepris) {
  const std::string contenu = essai::octets_pseudo_aleatoires(20'000'000, 3);
  const Fichier f = fichier("long.wav", contenu);
  auto r = envoyer(f, nullptr, [&](const Notice& n) {
    // The observer runs before the next part is sent, so a cut queued at the notice of part 2
    // falls on part 3. std::get is enough here: a first upload gives no Reprise notice, and any
    // other kind would throw.
    if (std::get<Morceau>(n).numero != 2) return;
    Panne coupe;
    coupe.methode = "PUT";
    coupe.chemin = ".*/morceau";
    coupe.couper_requete_apres = 1'000'000;
    d->ajouter_panne(coupe);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("La connexion s'est interrompue")) << r.error();
  // The failed part ended the attempt before the closing call, so the site keeps parts 1 and 2 of
  // an open upload, which the second attempt finds.
  EXPECT_EQ(requetes("/fin").size(), 0u);

  d->vider_journal();
  std::vector<Notice> notices;
  r = envoyer(f, &notices);
  ASSERT_TRUE(r) << r.error();
  auto morceaux = requetes("/morceau");
  ASSERT_EQ(morceaux.size(), 1u);
  EXPECT_TRUE(morceaux[0].cible.ends_with("&n=3")) << morceaux[0].cible;
  // The last part holds what two full ones leave: 20,000,000 - 2 × 8,388,608 = 3,222,784 bytes.
  EXPECT_EQ(morceaux[0].taille, 3'222'784u);
  // The byte count of the Morceau notice starts from the 16,777,216 bytes held, so sending part 3
  // alone brings it to the full size.
  EXPECT_EQ(notices, (std::vector<Notice>{Reprise{16'777'216, 2, 3}, Morceau{3, 20'000'000, 20'000'000}}));
  EXPECT_EQ(contenu_stocke(*r), contenu);
}

TEST_F(Transfert, LeSiteReclameUnMorceauUneFoisPuisDeuxFois) {
  const std::string contenu = essai::octets_pseudo_aleatoires(20'000'000, 4);
  const Fichier f = fichier("a.wav", contenu);
  // One canned 409: the first closing call is told that part 2 is missing, though it was sent, and
  // the second gets the double's own answer.
  repondre("/fin", {409}, R"({"manquants":[2]})");
  auto r = envoyer(f);
  ASSERT_TRUE(r) << r.error();
  // Parts 1, 2 and 3 go in the first pass, then part 2 alone in the second.
  EXPECT_EQ(tailles_des_morceaux(), (std::vector<std::uint64_t>{8'388'608, 8'388'608, 3'222'784, 8'388'608}));
  EXPECT_TRUE(requetes("/morceau")[3].cible.ends_with("&n=2"));
  EXPECT_EQ(requetes("/fin").size(), 2u);
  EXPECT_EQ(contenu_stocke(*r), contenu);

  d->vider_journal();
  const Fichier g = fichier("b.wav", essai::octets_pseudo_aleatoires(20'000'000, 5));
  // Both closing calls now claim part 2 is missing. That uses up the two passes: 3 parts plus 1
  // sent again make 4 part requests, and no third closing call follows.
  repondre("/fin", {409, 409}, R"({"manquants":[2]})");
  r = envoyer(g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Le site dit qu'il manque encore des morceaux. Réessaie : l'envoi reprendra où il s'est arrêté.");
  EXPECT_EQ(requetes("/fin").size(), 2u);
  EXPECT_EQ(requetes("/morceau").size(), 4u);
}

// Answers the double would never give, canned: what the engine does with
// part numbers outside 1..morceauxTotal.
TEST_F(Transfert, NumerosDeMorceauxHorsDeLEnvoi) {
  const std::string contenu = essai::octets_pseudo_aleatoires(3000, 6);
  const Fichier f = fichier("c.wav", contenu);
  // Left open on purpose: each case adds the value of morceauxTotal, its other fields and the
  // closing brace.
  const std::string init = R"({"aEnvoyer":true,"envoiId":"e1","tailleMorceau":1000,"morceauxTotal":)";
  struct Cas {
    std::string nom;
    std::string init;
    std::vector<std::pair<int, std::string>> fins;
    std::vector<std::string> cibles;  // the parts sent, in order
    std::vector<std::uint64_t> tailles;
    std::vector<Notice> notices;
    std::optional<std::string> erreur;
  };
  // The largest 64-bit value. Its offset, (k - 1) × 1000, overflows, so etendue gives an empty
  // range and the part goes with 0 bytes.
  const std::string huge = "18446744073709551615";
  // With no part at all, the closing call comes directly. A held part 0 counts among the 2 parts
  // of the Reprise notice but adds no bytes: part 1 gives 1000, then 2000 and 3000 follow. A
  // missing part 0 stops the upload before any part is sent. The huge number is sent empty and
  // leaves the count at 3000.
  const std::vector<Cas> cas = {
      {"aucun morceau", init + R"(0})", {{200, R"({"fini":1})"}}, {}, {}, {}, {}},
      {"0 parmi les morceaux tenus", init + R"(3,"recu":1000,"morceaux":[0,1]})", {{200, R"({"fini":1})"}},
       {"n=2", "n=3"}, {1000, 1000}, {Reprise{1000, 2, 3}, Morceau{2, 2000, 3000}, Morceau{3, 3000, 3000}}, {}},
      {"0 parmi les manquants", init + R"(3,"morceaux":[1,2,3]})", {{409, R"({"manquants":[0]})"}}, {}, {},
       {Reprise{0, 3, 3}}, "Morceau sans numéro."},
      {"un numéro loin au-delà", init + R"(3,"morceaux":[1,2,3]})",
       {{409, R"({"manquants":[)" + huge + "]}"}, {200, R"({"fini":2})"}}, {"n=" + huge}, {0},
       {Reprise{0, 3, 3}, Morceau{18446744073709551615ull, 3000, 3000}}, {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Without this, answers queued for the previous case could still serve this one, above all the
    // "/morceau" one, queued with a count of -1.
    d->vider_pannes();
    d->vider_journal();
    repondre("/init", {200}, c.init);
    repondre("/morceau", {200}, R"({"ok":true})", -1);
    // One fault for each closing answer, queued in the order the calls must receive them: in the
    // last case 409, then 200.
    for (const auto& [statut, corps] : c.fins) repondre("/fin", {statut}, corps);
    std::vector<Notice> notices;
    auto r = envoyer(f, &notices);
    if (c.erreur) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.erreur);
    } else {
      ASSERT_TRUE(r) << r.error();
      // What comes back is the body of the last closing answer, unchanged.
      EXPECT_EQ(*r, json::parse(c.fins.back().second));
    }
    const auto morceaux = requetes("/morceau");
    ASSERT_EQ(morceaux.size(), c.cibles.size());
    for (std::size_t i = 0; i < morceaux.size(); ++i) {
      EXPECT_TRUE(morceaux[i].cible.ends_with("&" + c.cibles[i])) << morceaux[i].cible;
      EXPECT_EQ(morceaux[i].taille, c.tailles[i]);
    }
    EXPECT_EQ(requetes("/fin").size(), c.fins.size());
    EXPECT_EQ(notices, c.notices);
  }
}

TEST_F(Transfert, UnBlocDeUnA64MioSeulement) {
  // Raises the size up to which the double asks for a single request above the engine's own
  // SIMPLE_MAX, so that the refusal of 64 MiB + 1 comes from the engine.
  d->regler_seuil_simple(128 * Mio);
  struct Cas {
    std::uint64_t octets;
    bool envoye;
  };
  for (const Cas c : {Cas{0, false}, Cas{64 * Mio + 1, false}, Cas{64 * Mio, true}}) {
    SCOPED_TRACE(c.octets);
    d->vider_journal();
    const std::string contenu = essai::octets_pseudo_aleatoires(c.octets, 7);
    const Fichier f = fichier("bloc-" + std::to_string(c.octets), contenu);
    auto r = envoyer(f);
    // A refused size must not reach the single POST at all, since simple checks it before reading.
    EXPECT_EQ(requetes("").size(), c.envoye ? 1u : 0u);
    if (c.envoye) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(d->objet((*r)["chemin"].get<std::string>())->sha256, f.sha256);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("Le site demande d'envoyer {} octets d'un bloc : refusé.", c.octets));
    }
  }
}

// Three mirror uploads of 40 MiB at once on the background runtime's two
// workers, and a fourth whose file (a FIFO) gets its writer only after
// 600 ms: every read and digest waits on the blocking pool, no worker is held.
TEST_F(Transfert, TroisEnvoisDeQuaranteMioEtUnLecteurQuiBloqueNeTiennentAucunFil) {
  using namespace std::chrono_literals;
  d->regler_seuil_simple(128 * Mio);
  std::vector<Fichier> gros;
  // A different seed for each file gives the three uploads different contents.
  for (unsigned i = 0; i < 3; ++i)
    gros.push_back(fichier(fmt::format("gros-{}.wav", i), essai::octets_pseudo_aleatoires(40 * Mio, 20 + i)));
  const auto tube = racine / "tube.wav";
  // Opening a FIFO for reading normally blocks until a writer opens it, which makes a read of
  // controlled slowness.
  ASSERT_EQ(::mkfifo(tube.c_str(), 0600), 0);
  // Written by hand, because fichier would create a regular file. The size only has to lie within
  // 1 byte and 64 MiB, and the digest is a dummy: the read fails before any comparison.
  const Fichier bloque{.chemin = tube, .nom = "tube.wav", .octets = 1000, .sha256 = std::string(64, 'a'),
                       .nature = "piste"};
  const Contexte c = contexte();
  std::vector<std::future<Resultat<json>>> envois;
  // The coroutines keep references to these files and to c, so pointers are used rather than
  // copies, and the futures are all waited for before the locals go away.
  for (const Fichier* f : std::array<const Fichier*, 4>{&gros[0], &gros[1], &gros[2], &bloque})
    envois.push_back(asio::co_spawn(fond::runtime(*app).executeur(), envoyer_morceaux(c, *f), asio::use_future));
  // The writer opens late and leaves at once: the read finds nothing to send.
  std::thread ecrivain([&tube] {
    std::this_thread::sleep_for(600ms);
    const int fd = ::open(tube.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  for (std::size_t i = 0; i < gros.size(); ++i) {
    auto r = envois[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(d->objet((*r)["chemin"].get<std::string>())->sha256, gros[i].sha256);
  }
  EXPECT_FALSE(envois[3].get());
  ecrivain.join();
  // A hold is journaled when its handler returns, just after it handed its result over.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
}

void dater(const std::filesystem::path& chemin, const struct timespec& quand) {
  // utimensat takes the access time first, then the modification time; the engine compares the
  // second.
  const struct timespec t[2] = {quand, quand};
  ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), t, 0), 0);
}

struct timespec date_de(const std::filesystem::path& chemin) {
  struct stat s {};
  // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_EQ(::stat(chemin.c_str(), &s), 0);
  return s.st_mtim;
}

TEST_F(Transfert, UnFichierQuiChangeEnRoute) {
  const std::string contenu = essai::octets_pseudo_aleatoires(20'000'000, 8);

  // Touched after part 1: nothing more is read or sent.
  Fichier f = fichier("touche.wav", contenu);
  auto r = envoyer(f, nullptr, [&](const Notice& n) {
    // The content stays the same and only the time moves, which is enough: the check before part 2
    // fails and the journal shows part 1 alone.
    if (std::get<Morceau>(n).numero == 1) dater(f.chemin, {1'600'000'000, 5});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CHANGE);
  EXPECT_EQ(requetes("/morceau").size(), 1u);

  // Cut short after part 1, its time put back: the short read tells.
  d->vider_journal();
  f = fichier("coupe.wav", contenu);
  r = envoyer(f, nullptr, [&](const Notice& n) {
    if (std::get<Morceau>(n).numero != 1) return;
    // Saved before the cut and put back after it, so the time check passes and the length of the
    // read is what reveals the change.
    const auto avant = date_de(f.chemin);
    std::filesystem::resize_file(f.chemin, 10'000'000);
    dater(f.chemin, avant);
  });
  ASSERT_FALSE(r);
  // Part 2 starts at 8,388,608 and the file now ends at 10,000,000: 1,611,392 bytes remain of the
  // 8,388,608 asked for.
  EXPECT_EQ(r.error(), "Le fichier a changé pendant l'envoi : fin du fichier atteinte après 1611392 octets sur 8388608");
  EXPECT_EQ(requetes("/morceau").size(), 1u);

  // In one request: the bytes read no longer match the description.
  d->vider_journal();
  f = fichier("simple.wav", "premier contenu");
  // The new text has 16 bytes against 15 described. The read of 15 bytes succeeds, so the digest
  // is what stops the upload, before the POST.
  ecrire(f.chemin, "second contenu !");
  r = envoyer(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CHANGE);
  EXPECT_EQ(requetes("").size(), 0u);
}

TEST_F(Transfert, UnMorceauCoupeEnRouteEstRepris) {
  const std::string contenu = essai::octets_pseudo_aleatoires(20'000'000, 9);
  int i = 0;
  for (const double part : {0.1, 0.5, 0.9}) {
    SCOPED_TRACE(part);
    const Fichier f = fichier("coupe-" + std::to_string(i++) + ".wav", contenu);
    auto r = envoyer(f, nullptr, [&](const Notice& n) {
      if (std::get<Morceau>(n).numero != 1) return;
      Panne coupe;
      coupe.methode = "PUT";
      coupe.chemin = ".*/morceau";
      // Cuts part 2 after 838,860, then 4,194,304, then 7,549,747 bytes. Wherever the cut falls,
      // the partial part must not count as held.
      coupe.couper_requete_apres = static_cast<std::size_t>(8'388'608 * part);
      d->ajouter_panne(coupe);
    });
    ASSERT_FALSE(r);
    std::vector<Notice> notices;
    r = envoyer(f, &notices);
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(notices.empty());
    // Only part 1 was complete: 8,388,608 bytes, 1 part held out of 3.
    EXPECT_EQ(notices[0], Notice(Reprise{8'388'608, 1, 3}));
    EXPECT_EQ(d->objet((*r)["chemin"].get<std::string>())->sha256, f.sha256);
  }
}

TEST(Etendue, LaGeometrieDesMorceaux) {
  constexpr std::uint64_t T = 8'388'608;
  EXPECT_EQ(etendue(1, T, 20'000'000), (Etendue{0, T}));
  // The third part is shorter than T, the fourth would start at 25,165,824, past the end, and
  // number 0 is no part: the last two give an empty range.
  EXPECT_EQ(etendue(3, T, 20'000'000), (Etendue{2 * T, 3'222'784}));
  EXPECT_EQ(etendue(4, T, 20'000'000), (Etendue{}));
  EXPECT_EQ(etendue(0, T, 20'000'000), (Etendue{}));
  EXPECT_EQ(etendue(~0ull, T, ~0ull), (Etendue{}));  // (k-1)·T overflows: past the end
}

TEST(LireMorceau, ExactementLesOctetsDemandes) {
  const auto chemin = std::filesystem::temp_directory_path() / ("vrix-morceau-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of the statement, so the ten bytes are in the file
  // before the first read.
  std::ofstream(chemin) << "0123456789";
  EXPECT_EQ(lire_morceau(chemin, 3, 4), "3456");
  // Position 10 is the end of the file: reading 0 bytes there is a success, not a short read.
  EXPECT_EQ(lire_morceau(chemin, 10, 0), "");
  auto court = lire_morceau(chemin, 8, 4);
  ASSERT_FALSE(court);
  EXPECT_EQ(court.error(), "Le fichier a changé pendant l'envoi : fin du fichier atteinte après 2 octets sur 4");
  std::filesystem::remove(chemin);
  auto absent = lire_morceau(chemin, 0, 1);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Lecture impossible : No such file or directory");
}

}  // namespace
}  // namespace vrix::depot
