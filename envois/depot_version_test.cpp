/*
 * Runs the upload jobs to their end against a double of the site, then checks the requests it saw,
 * the returned value, the registry and the application's log. A test queues faults on a deposit
 * route, drives the coroutine with `mener`, and reads the `/init` bodies back through `inits()`.
 * Faults are consumed in the order they were queued, and the double's journal keeps growing, so a
 * test with several runs clears it before looking at the first request again. Retry delays are
 * read from the application's clock, as gaps between the arrivals of `/init`.
 */
#include "envois/depot_version.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "envois/depot.hpp"
#include "service/registre.hpp"
#include "tests/double/jeton.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/octets.hpp"

namespace vrix::depot {
namespace {

using essai::PROJET_ENVOI;
using essai::double_service::Panne;
using essai::double_service::RequeteVue;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using json = nlohmann::json;

// Expected in two cases: the file's date moves while `/fin` is held, and the answer to `/fin`
// can't be read.
constexpr std::string_view CHANGE_EN_ROUTE = "le fichier a changé pendant l'envoi : il repartira entier";

// Fixture for both entry points, `envoyer_version` and `envoyer_fichier`. Its helpers queue faults
// and read back what the double and the log recorded.
class Version_ : public essai::EnvoiEssai {
 protected:
  // The empty neighbours go in while `app` still exists, hence before the base tears down. Without
  // this, the throwing `empreinte` of one test would stay installed until then.
  void TearDown() override {
    installer_voisins(*app, {});
    EnvoiEssai::TearDown();
  }

  // Leaves `fileId` unset and `profondeur` at 0; tests override what they need. The folder name
  // ends with a mark and a space so that the uploads list can be checked for the bare title
  // "Chanson".
  Version version(const fs::path& chemin) {
    return {.chemin = chemin, .nom = chemin.filename().string(), .nature = "piste", .projet = PROJET_ENVOI,
            .dossier_projet = "Chanson ✅ "};
  }
  // The next requests at this deposit route get these statuses (canned
  // bodies when `corps` is given), with `pendant` run while each is held.
  void panne(const std::string& suite, std::vector<int> statuts, std::optional<std::string> corps = std::nullopt,
             std::optional<std::string> retry_after = std::nullopt, std::function<void()> pendant = {}) {
    // The route is a pattern: `[^/]+` stands for the project segment, so the fault applies
    // whatever the project. An empty `statuts` with a hook leaves the route to answer by itself.
    Panne p;
    p.service = Service::Site;
    p.chemin = "/api/depot/[^/]+" + suite;
    p.statuts = std::move(statuts);
    p.corps_donne = std::move(corps);
    p.retry_after = std::move(retry_after);
    p.pendant = std::move(pendant);
    d->ajouter_panne(p);
  }
  // Gives the `/init` requests in journal order, counted from the last `vider_journal`. A test
  // that skips the clearing would find an earlier run's request at index 0.
  std::vector<RequeteVue> inits() const {
    std::vector<RequeteVue> r;
    for (auto& v : d->journal())
      if (v.chemin.ends_with("/init")) r.push_back(std::move(v));
    return r;
  }
  // The clock, in seconds, when each /init arrived.
  std::vector<std::int64_t> arrivees;
  // Held while a request's hook appends to `arrivees`. The tests read the list without it, once
  // `mener` has returned.
  std::mutex verrou_arrivees;
  // The first /init requests get `statuts`, the later ones the route's answer.
  void noter_arrivees(std::vector<int> statuts, std::optional<std::string> retry_after = std::nullopt) {
    Panne p;
    p.service = Service::Site;
    p.chemin = "/api/depot/[^/]+/init";
    p.pendant = [this] {
      std::lock_guard l(verrou_arrivees);
      arrivees.push_back(secondes());
    };
    // Copied before the statuses and the delay are set, so it carries the hook alone. Queued
    // second, it takes over when the first fault runs out: with {503, 503}, the third arrival is
    // still noted.
    Panne ensuite = p;
    ensuite.fois = -1;
    p.statuts = std::move(statuts);
    p.retry_after = std::move(retry_after);
    d->ajouter_panne(p);
    d->ajouter_panne(ensuite);
  }
  // Counts occurrences of the text in the whole log, not lines: two matches on one line count as
  // two.
  std::size_t lignes(std::string_view morceau) const {
    const std::string j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find(morceau); p != std::string::npos; p = j.find(morceau, p + 1)) ++n;
    return n;
  }
};

// Follows one path through two uploads: the first creates the site file, the second must become
// version 2 of it although the caller gives no id.
TEST_F(Version_, UnNouveauFichierPuisUneNouvelleVersionAvecSaTrace) {
  const std::string contenu = essai::octets_pseudo_aleatoires(5000, 1);
  const auto chemin = fichier("A/piste.wav", contenu);
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  auto corps = json::parse(inits().at(0).corps);
  EXPECT_EQ(corps, json({{"nom", "piste.wav"}, {"octets", 5000}, {"sha256", sha256_hexa(contenu)}, {"nature", "piste"},
                         {"modifieLe", 1'600'000'000}}));
  registre::appliquer(*app);
  const auto fiche = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(chemin));
  EXPECT_EQ(fiche.fichier, *id);
  EXPECT_EQ(fiche.projet, PROJET_ENVOI);
  EXPECT_EQ(fiche.version, 1u);
  EXPECT_EQ(fiche.taille, 5000u);
  EXPECT_EQ(fiche.modifie, 1'600'000'000u);
  EXPECT_EQ(fiche.origine, "poste");
  rien_ne_reste(chemin, sha256_hexa(contenu));

  // Same path again, the caller knowing no site file: the memo's id goes.
  ecrire(chemin, essai::octets_pseudo_aleatoires(5000, 2));
  // Both contents are 5000 bytes long, so the size can't reveal the change; the date moves forward
  // by 100 s.
  dater(chemin, 1'600'000'100);
  d->vider_journal();
  auto id2 = mener(envoyer_version(*app, version(chemin)));
  ASSERT_TRUE(id2) << id2.error();
  EXPECT_EQ(*id2, *id);
  EXPECT_EQ(json::parse(inits().at(0).corps)["fileId"], *id);
  registre::appliquer(*app);
  EXPECT_EQ(registre::lire(*app)->fichiers.at(registre::cle_du_chemin(chemin)).version, 2u);
}

// The two files share a name and a size of 3 bytes but not their content, so a match needs no
// equal bytes. The search starts from the file's folder and climbs `profondeur` levels: 1 leads
// from Audio to L, where Copie is found.
TEST_F(Version_, LeMemeNomEtLaMemeTailleAilleursDansLeProjet) {
  const auto chemin = fichier("L/Audio/x.wav", "xxx");
  fichier("L/Copie/x.wav", "yyy");
  struct Cas {
    std::uint64_t profondeur;
    bool ailleurs;
  };
  // 1: the project folder L holds the copy; 0: Audio does not; far too deep: no project folder at all.
  for (const Cas c : {Cas{1, true}, Cas{0, false}, Cas{40, false}}) {
    SCOPED_TRACE(c.profondeur);
    d->vider_journal();
    Version v = version(chemin);
    v.profondeur = c.profondeur;
    ASSERT_TRUE(mener(envoyer_version(*app, v)));
    EXPECT_EQ(json::parse(inits().at(0).corps).contains("plusieursPlaces"), c.ailleurs);
  }
}

// A busy storage is waited out for the time the site asks: arrivals at 0, 7 and 14 s. The log
// holds no "essai" line, unlike after an ordinary failure.
TEST_F(Version_, LeStockageOccupeNeCompteNiEssaiNiLigne) {
  noter_arrivees({503, 503}, "7");
  const auto chemin = fichier("B/b.wav", "bbb");
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(arrivees.size(), 3u);
  EXPECT_EQ(arrivees[1] - arrivees[0], 7);
  EXPECT_EQ(arrivees[2] - arrivees[1], 7);
  EXPECT_EQ(lignes("essai"), 0u);
}

// Three failures end the job, with waits of 5 then 10 s, so arrivals at 0, 5 and 15 s. A log line
// is written when another attempt follows; the third failure is returned as the error instead.
TEST_F(Version_, TroisEchecsOrdinairesDeuxLignesCinqPuisDixSecondes) {
  noter_arrivees({500, 502, 504});
  const auto chemin = fichier("C/c.wav", "ccc");
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("Refusé par le site (504).")) << id.error();
  ASSERT_EQ(arrivees.size(), 3u);
  EXPECT_EQ(arrivees[1] - arrivees[0], 5);
  EXPECT_EQ(arrivees[2] - arrivees[1], 10);
  EXPECT_EQ(lignes("miroir : « c.wav » essai 1 raté (Refusé par le site (500)."), 1u);
  EXPECT_EQ(lignes("miroir : « c.wav » essai 2 raté (Refusé par le site (502)."), 1u);
  EXPECT_EQ(lignes("essai 3"), 0u);
  rien_ne_reste(chemin, sha256_hexa("ccc"));
}

// A refusal of the project is final: one `/init`, no retry and no "essai" line.
TEST_F(Version_, UnProjetFermeArreteAuPremierEssai) {
  d->interdire_projet(PROJET_ENVOI);
  const auto chemin = fichier("D/d.wav", "ddd");
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("Ce projet ne t'est pas ouvert. [POST /init")) << id.error();
  EXPECT_EQ(inits().size(), 1u);
  EXPECT_EQ(lignes("essai"), 0u);
}

// Each renewal uses up one of the three attempts. The 500 therefore arrives on the last one and is
// returned at once, whereas a 500 on a first attempt is retried after 5 s.
TEST_F(Version_, DeuxSessionsExpireesEnRouteUsentLesEssais) {
  noter_arrivees({401, 401, 500});
  const auto chemin = fichier("E/e.wav", "eee");
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("Refusé par le site (500).")) << id.error();
  EXPECT_EQ(arrivees.size(), 3u);
  EXPECT_EQ(lignes("miroir : « e.wav » session expirée en route, renouvelée, l'envoi repart"), 2u);
  EXPECT_EQ(lignes("essai"), 0u);
}

// The missing session is noticed before any request: the double sees no `/init`, and the caller
// gets the text asking to reconnect.
TEST_F(Version_, SansSessionRienNePart) {
  deconnecter();
  const auto chemin = fichier("F/f.wav", "fff");
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), SESSION_EXPIREE);
  EXPECT_TRUE(inits().empty());
  rien_ne_reste(chemin, sha256_hexa("fff"));
}

TEST_F(Version_, UnFichierDuSiteDisparuRepartNeufEtLeMemoGardeLeNouveau) {
  const auto chemin = fichier("G/g.wav", "version 1");
  Version v = version(chemin);
  // Well formed but unknown to the double, so `/init` refuses it as not found.
  const std::string disparu = "0b6c1f7e-0000-4000-8000-00000000dead";
  v.fileId = disparu;
  auto id = mener(envoyer_version(*app, v));
  ASSERT_TRUE(id) << id.error();
  EXPECT_NE(*id, disparu);
  auto j = inits();
  ASSERT_EQ(j.size(), 2u);  // one attempt: refused as not found, then sent as a new file
  EXPECT_EQ(json::parse(j[0].corps)["fileId"], disparu);
  EXPECT_FALSE(json::parse(j[1].corps).contains("fileId"));

  ecrire(chemin, "version 2");
  dater(chemin, 1'600'000'100);
  d->vider_journal();
  auto id2 = mener(envoyer_version(*app, v));  // the caller still gives the old id
  ASSERT_TRUE(id2) << id2.error();
  // The id stored by the first run wins over the stale one in `v.fileId`, which is why a single
  // `/init` is enough this time.
  EXPECT_EQ(*id2, *id);
  j = inits();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(json::parse(j[0].corps)["fileId"], *id);
}

// An answer without `fileId` leaves no id: an empty one would be sent as the
// next upload's `fileId`, refused, and the file would go up twice.
TEST_F(Version_, UneReponseSansFileIdNeLaissePasDIdVide) {
  const std::string contenu = "sans identifiant";
  const auto chemin = fichier("H/h.wav", contenu);
  // `aEnvoyer` false with the right digest and size means that the site already holds the content,
  // so the upload succeeds without a transfer. The answer just lacks `fileId`.
  panne("/init", {200},
        json({{"aEnvoyer", false}, {"sha256", sha256_hexa(contenu)}, {"octets", contenu.size()}}).dump());
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "");

  d->vider_journal();
  Version v = version(chemin);
  // An empty id from the caller must count as none too: the key is left out of the body rather
  // than sent empty.
  v.fileId = "";
  ASSERT_TRUE(mener(envoyer_version(*app, v)));
  EXPECT_FALSE(json::parse(inits().at(0).corps).contains("fileId"));
}

// The run must reach `/fin`, as the hook placed there makes the checks; `vu_en_cours` proves that
// it ran.
TEST_F(Version_, UnFichierTouchePendantLaFinOuUneFinIlliblePartEnEntier) {
  const std::string contenu = essai::octets_pseudo_aleatoires(9'000'000, 3);
  const auto chemin = fichier("I/long.wav", contenu);
  bool vu_en_cours = false;
  panne("/fin", {}, std::nullopt, std::nullopt, [&] {
    for (const auto& t : envois::taches_et_directs(*app))
      vu_en_cours = vu_en_cours || (t.chemin == chemin.string() && t.projet_titre == "Chanson");
    // The date changes while `/fin` is held, after the upload has begun and before the job has its
    // answer. The site may have accepted bytes that no longer match the file.
    dater(chemin, 1'600'000'500);
  });
  auto id = mener(envoyer_version(*app, version(chemin)));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), CHANGE_EN_ROUTE);
  EXPECT_TRUE(vu_en_cours);
  registre::appliquer(*app);
  auto fiche = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(chemin));
  // Size and date are stored as 0, which don't describe this file, so it can't pass for up to
  // date. The site's id is kept, which lets the next upload be a new version.
  EXPECT_EQ(fiche.taille, 0u);
  EXPECT_EQ(fiche.modifie, 0u);
  EXPECT_EQ(fiche.fichier.size(), 36u);
  rien_ne_reste(chemin, sha256_hexa(contenu));

  const auto autre = fichier("I/autre.wav", essai::octets_pseudo_aleatoires(9'000'000, 4));
  Panne texte;
  texte.service = Service::Site;
  texte.chemin = "/api/depot/[^/]+/fin";
  // A plain text body isn't the JSON expected. This file wasn't touched, yet the outcome is the
  // same: the end of the upload can't be confirmed.
  texte.corps = Panne::Corps::Texte;
  d->ajouter_panne(texte);
  id = mener(envoyer_version(*app, version(autre)));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), CHANGE_EN_ROUTE);
}

// The fingerprint throws in the middle of the job. The exception must reach the caller, with the
// job's traces cleaned up on the way out.
TEST_F(Version_, UneExceptionNeLaisseNiCompteNiVerrou) {
  Voisins v;
  v.empreinte = [](Appli&, const fs::path&, std::uint64_t) -> std::optional<std::string> {
    throw std::runtime_error("panne d'empreinte");
  };
  installer_voisins(*app, v);
  const auto chemin = fichier("J/j.wav", "jjj");
  EXPECT_THROW(mener(envoyer_version(*app, version(chemin))), std::runtime_error);
  rien_ne_reste(chemin, sha256_hexa("jjj"));
}

TEST_F(Version_, UnDepotDuFinderNomRogneAttentesEtRenouvellementsComptes) {
  const auto chemin = fichier("K/k.wav", "kkk");
  // Spaces and tabs around the name are trimmed before it is sent; the space inside stays.
  ASSERT_TRUE(mener(envoyer_fichier(*app, PROJET_ENVOI, chemin, "  Prise 1.wav \t", std::nullopt)));
  EXPECT_EQ(json::parse(inits().at(0).corps)["nom"], "Prise 1.wav");
  rien_ne_reste(chemin, sha256_hexa("kkk"));

  d->vider_journal();
  const auto occupe = fichier("K/occupe.wav", "occupé");
  // One first attempt and 30 waits make 31 requests, so every one of these statuses is used and
  // the last 503 is returned.
  panne("/init", std::vector<int>(31, 503), std::nullopt, "1");
  auto r = mener(envoyer_fichier(*app, PROJET_ENVOI, occupe, "occupe.wav", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Refusé par le site (503). Le stockage est occupé, nouvel essai dans 1 s. ["))
      << r.error();
  EXPECT_EQ(inits().size(), 31u);

  d->vider_journal();
  const auto expire = fichier("K/expire.wav", "expiré");
  // Here renewals have their own limit: the first 401 and the second each bring one, and the third
  // is returned. That makes 3 requests and 2 log lines.
  panne("/init", {401, 401, 401});
  r = mener(envoyer_fichier(*app, PROJET_ENVOI, expire, "expire.wav", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("La session a expiré pendant l'envoi : VRIX la renouvelle et relance. ["))
      << r.error();
  EXPECT_EQ(inits().size(), 3u);
  EXPECT_EQ(lignes("« expire.wav » session expirée en route, renouvelée, l'envoi repart"), 2u);

  const auto autre = fichier("K/autre.wav", "autre");
  // The site says there is nothing to send but names the digest of another content, so the answer
  // doesn't count as a confirmation.
  panne("/init", {200}, json({{"aEnvoyer", false}, {"sha256", sha256_hexa("pas ça")}}).dump());
  r = mener(envoyer_fichier(*app, PROJET_ENVOI, autre, "autre.wav", std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "le site n'a pas confirmé l'envoi.");
  rien_ne_reste(autre, sha256_hexa("autre"));
}

}  // namespace
}  // namespace vrix::depot
