/*
 * Checks the upload of single files against a test service: what monter_fichier records when
 * several tasks end together, and when monter_ou_fichier_neuf sends a refused version again as a
 * new file. The first fixture keeps one shared state and one failure run for the whole test, so
 * each batch starts from the counts the batch before left. The second reads the /init requests the
 * service received, which show how many attempts were made and whether they named a site file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "miroir/faits.hpp"
#include "miroir/montee.hpp"
#include "miroir/tables_montee.hpp"
#include "tests/envoi_essai.hpp"

namespace vrix::miroir {
namespace {

const std::string ORG = "0e0e0000-0000-4000-8000-0000000000a1";

using essai::PROJET_ENVOI;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;

const std::string PROJET_FERME = "2a9c4e11-5d3f-4a70-9b2e-3d4c5b6a7f81";

class MonterFichier : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    EnvoiEssai::SetUp();
    suivi = racine / "suivi";
    Etat e;
    e.org = ORG;
    e.racine = suivi.string();
    e.actif = true;
    e.fichiers_total = 40;
    e.octets_total = 4000;
    // Four short of 25, the step at which noter_issue tells the page: three successes stay silent
    // and the fourth triggers the event.
    e.fichiers_faits = 21;
    e.octets_faits = 2100;
    // Stored before the move below empties `e`. The file and the shared state start equal, and
    // since noter_issue adds the same amounts to both, the tests can compare them whole.
    ecrire_etat(*app, e);
    etat = std::make_shared<EtatPartage>(std::move(e));
    ouvrir_table_montee(*app, ORG,
                        std::vector<ResumeDeFichier>{{"En cours/Beat", 3, false},
                                                     {"En cours/Beat", 3, false},
                                                     {"En cours/Beat", 3, false},
                                                     {"En cours/Beat", 3, false},
                                                     {"Sortis/Démo", 3, false}});
  }

  // A file of a real project folder of the followed folder, old enough that nobody writes it.
  TacheFichier tache(const std::string& place, const std::string& projet_local, std::vector<std::string> sous,
                     const std::string& nom, const std::string& projet) {
    fs::path dossier = suivi / place / projet_local;
    for (const auto& s : sous) dossier /= s;
    fs::create_directories(dossier);
    // The first three characters of the name make the content, so the size on disk is the 3 that
    // `taille` announces below.
    ecrire(dossier / nom, nom.substr(0, 3));
    dater(dossier / nom, 1'600'000'000);
    TacheFichier t;
    t.fichier = {.chemin = dossier / nom,
                 .place = place,
                 .nom_du_projet = projet_local,
                 .sous_dossiers = std::move(sous),
                 .nom = nom,
                 .nature = "piste",
                 .taille = 3,
                 .modifie = 1'600'000'000,
                 .sans_donnees = false};
    t.projet = projet;
    return t;
  }

  // Every task at once, each holding one permit of `fin` until it ends:
  // taking them all back waits for the last one.
  static asio::awaitable<void> tenir(depot::Semaphore::Permis, asio::awaitable<void> tache) {
    // The unnamed permit lives in this coroutine's frame, so it is given back only once the upload
    // has ended and its outcome is recorded.
    co_await std::move(tache);
  }
  asio::awaitable<void> ensemble(std::vector<TacheFichier>* taches) {
    // As many permits as tasks: the loop below never waits for an upload to finish, so they all
    // run at the same time.
    depot::Semaphore fin(static_cast<unsigned>(taches->size()));
    auto ex = co_await asio::this_coro::executor;
    for (auto& t : *taches) {
      auto permis = co_await fin.prendre(1);
      asio::co_spawn(ex, tenir(std::move(permis), monter_fichier(*app, t, etat, serie)), asio::detached);
    }
    auto tous = co_await fin.prendre(static_cast<unsigned>(taches->size()));
  }
  // `taches` is passed by address and must outlive the coroutine, which holds as long as mener
  // returns only when it has ended.
  void monter(std::vector<TacheFichier> taches) { mener(ensemble(&taches)); }

  std::vector<std::string> suivis() {
    std::vector<std::string> sortie;
    for (const auto& [nom, charge] : bureau->evenements_emis())
      if (nom == "miroir") sortie.push_back(charge);
    return sortie;
  }
  // A key without a row makes at() throw, which fails the test rather than giving zeros.
  etat_montee::Ligne ligne(const std::string& cle) { return table_montee(*app).copie().lignes.at(cle); }
  std::size_t fois(std::string_view morceau) const {
    const std::string j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find(morceau); p != std::string::npos; p = j.find(morceau, p + 1)) ++n;
    return n;
  }

  fs::path suivi;
  std::shared_ptr<EtatPartage> etat;
  std::shared_ptr<Partage<SerieEchecs>> serie = std::make_shared<Partage<SerieEchecs>>(SerieEchecs{});
};

// Three batches on one state: three successes with one refusal, then the success that reaches 25,
// then two refusals with a vanished file. The tasks of a batch may end in any order, so only
// totals are checked.
TEST_F(MonterFichier, QuatreALaFoisPuisLaSerieDesEchecs) {
  d->interdire_projet(PROJET_FERME);
  const auto a = tache("En cours", "Beat", {"Audio"}, "a.wav", PROJET_ENVOI);
  const auto b = tache("En cours", "Beat", {}, "b.wav", PROJET_ENVOI);
  const auto c = tache("En cours", "Beat", {"Audio", "Prises"}, "c.wav", PROJET_ENVOI);
  const auto x = tache("Sortis", "Démo", {}, "x.wav", PROJET_FERME);
  monter({a, b, c, x});

  const Etat apres = etat->etat;
  EXPECT_EQ(apres.fichiers_faits, 24u);
  // Three files of 3 bytes on top of 2100; the refused one adds no bytes.
  EXPECT_EQ(apres.octets_faits, 2109u);
  EXPECT_EQ(apres.echecs, 1u);
  EXPECT_EQ(lire_etat_fichier(donnees() / ("miroir-" + ORG + ".json")), apres);
  const auto faits = index_des_faits(*app);
  for (const auto* t : {&a, &b, &c})
    EXPECT_EQ(faits.at(t->fichier.chemin), (std::pair<std::uint64_t, std::uint64_t>{3, 1'600'000'000}));
  EXPECT_FALSE(faits.contains(x.fichier.chemin));
  // Each done line holds the site file id the registry recorded for the file.
  registre::appliquer(*app);
  const auto fiches = registre::lire(*app)->fichiers;
  for (const auto& [chemin, id] : faits_par_fichier(*app))
    EXPECT_EQ(id, fiches.at(registre::cle_du_chemin(chemin)).fichier) << chemin;
  EXPECT_EQ(faits_par_fichier(*app).size(), 3u);
  EXPECT_EQ(ligne("En cours/Beat").montes, 3u);
  EXPECT_EQ(ligne("En cours/Beat").octets_montes, 9u);
  EXPECT_EQ(ligne("Sortis/Démo").echecs, 1u);
  EXPECT_EQ(fois("miroir : « " + x.fichier.chemin + " » en échec (Ce projet ne t'est pas ouvert."), 1u);
  const auto echecs = lire(donnees() / "miroir-echecs.jsonl");
  EXPECT_EQ(std::count(echecs.begin(), echecs.end(), '\n'), 1);
  // The count goes from 21 to 24 and never meets a multiple of 25, wherever the refusal falls
  // among the successes.
  EXPECT_TRUE(suivis().empty());

  // A success ends the run and keeps its signature; the 25th file tells the page.
  const auto d1 = tache("En cours", "Beat", {}, "d.wav", PROJET_ENVOI);
  monter({d1});
  const SerieEchecs remise = serie->copie();
  // Only `nombre` is reset by a success. The kept signature lets the same failure count from 1
  // again, and a different one starts its own run at 1 too.
  EXPECT_EQ(remise.nombre, 0u);
  EXPECT_TRUE(remise.signature.starts_with("Ce projet ne t'est pas ouvert.")) << remise.signature;
  // nlohmann::json sorts object keys, so this order is alphabetical and not the one noter_issue
  // writes them in.
  const std::string vingt_cinq = R"({"faits":25,"octets":2112,"octets_total":4000,"total":40})";
  EXPECT_EQ(suivis(), std::vector<std::string>{vingt_cinq});
  EXPECT_EQ(fois("miroir : 25 / 40 fichiers, 2112 / 4000 octets"), 1u);

  // Two refusals at once make a run of two; a file deleted before its upload is only logged.
  auto y = tache("Sortis", "Démo", {}, "y.wav", PROJET_FERME);
  auto z = tache("Sortis", "Démo", {"Stems"}, "z.wav", PROJET_FERME);
  auto parti = tache("En cours", "Beat", {}, "parti.wav", PROJET_ENVOI);
  // Removed after the task was built, as when a file goes away between the listing and its upload:
  // stat fails, and noter_issue then counts neither a success nor a failure.
  fs::remove(parti.fichier.chemin);
  monter({y, z, parti});
  // Both refusals match the kept signature, so the run goes from 0 to 2; the vanished file leaves
  // it alone.
  EXPECT_EQ(serie->copie(), (SerieEchecs{remise.signature, 2}));
  EXPECT_EQ(etat->etat.fichiers_faits, 25u);
  EXPECT_EQ(etat->etat.echecs, 3u);
  EXPECT_EQ(lire_etat_fichier(donnees() / ("miroir-" + ORG + ".json")), etat->etat);
  EXPECT_EQ(ligne("Sortis/Démo").echecs, 3u);
  EXPECT_EQ(ligne("En cours/Beat").echecs, 0u);
  EXPECT_EQ(fois("miroir : « " + parti.fichier.chemin + " » n'est plus là, rien à monter"), 1u);
  EXPECT_EQ(fois(parti.fichier.chemin + " » en échec"), 0u);
  // Each outcome recorded while the count stays at 25 tells the page again.
  EXPECT_EQ(suivis(), std::vector<std::string>(4, vingt_cinq));
}

class MonterOuFichierNeuf : public essai::EnvoiEssai {
 protected:
  depot::Version version(const std::string& nom, std::optional<std::string> id) {
    return {.chemin = fichier("P/" + nom, nom), .nom = nom, .nature = "piste", .projet = PROJET_ENVOI,
            .dossier_projet = "P", .fileId = std::move(id)};
  }
  // The next `n` /init requests are refused with `statut`, and these bytes when given.
  void refuser_init(int statut, int n, std::optional<std::string> corps = std::nullopt) {
    Panne p;
    p.corps_donne = std::move(corps);
    p.service = Service::Site;
    p.chemin = "/api/depot/[^/]+/init";
    // One status per refused request; once the `n` are used up, the next /init gets through, which
    // the last test relies on.
    p.statuts = std::vector<int>(static_cast<std::size_t>(n), statut);
    d->ajouter_panne(p);
  }
  std::vector<json> inits() const {
    std::vector<json> r;
    for (const auto& v : d->journal())
      if (v.chemin.ends_with("/init")) r.push_back(json::parse(v.corps));
    return r;
  }
  std::size_t lignes_neuf() const {
    const std::string j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find("envoyé comme fichier neuf"); p != std::string::npos;
         p = j.find("envoyé comme fichier neuf", p + 1))
      ++n;
    return n;
  }
};

const std::string ID_DU_SITE = "5e1d2c3b-0000-4000-8000-00000000beef";

// Without a `fileId` there is no version to turn into a new file, so the first result comes back
// as it is.
TEST_F(MonterOuFichierNeuf, SansIdDuSiteJamaisRepris) {
  refuser_init(400, 3);
  auto v = version("a.wav", std::nullopt);
  auto issue = mener(monter_ou_fichier_neuf(*app, v, "a.wav"));
  ASSERT_FALSE(issue);
  EXPECT_TRUE(issue.error().starts_with("Refusé par le site (400).")) << issue.error();
  EXPECT_EQ(inits().size(), 3u);  // the engine's own attempts, nothing more
  EXPECT_EQ(lignes_neuf(), 0u);
}

// Each error speaks of the session in its own way, and sending again without the id could leave a
// second file on the site. The first case has status 400 and is caught only by the "(401" in its
// quoted text.
TEST_F(MonterOuFichierNeuf, UnRefusDeSessionRenduTelQuel) {
  struct Cas {
    std::string nom;
    std::function<void()> preparer;
    std::string debut;  // of the error returned
    std::size_t inits;  // all of them for the site file
  };
  // The order matters: the first two cases use up their three refusals, and nothing in the loop
  // undoes deconnecter(), so the case without a session comes last.
  const std::vector<Cas> cas = {
      {"(401 in the service's words", [this] { refuser_init(400, 3, R"j({"error":"jeton du stockage refusé (401)"})j"); },
       R"j(Refusé par le site (400). "jeton du stockage refusé (401)")j", 3},
      {"session a expiré", [this] { refuser_init(401, 3); }, "La session a expiré pendant l'envoi", 3},
      {"no session", [this] { deconnecter(); }, std::string(depot::SESSION_EXPIREE), 0},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Makes inits() see this case's requests alone. The app's own journal is not emptied, so the
    // check after the loop covers all the cases.
    d->vider_journal();
    c.preparer();
    auto v = version("b.wav", ID_DU_SITE);
    auto issue = mener(monter_ou_fichier_neuf(*app, v, "b.wav"));
    ASSERT_FALSE(issue);
    EXPECT_TRUE(issue.error().starts_with(c.debut)) << issue.error();
    const auto vues = inits();
    EXPECT_EQ(vues.size(), c.inits);
    // A missing `fileId` reads as an empty string and fails here, so an attempt as a new file
    // would show.
    for (const auto& corps : vues) EXPECT_EQ(corps.value("fileId", ""), ID_DU_SITE);
  }
  EXPECT_EQ(lignes_neuf(), 0u);
}

TEST_F(MonterOuFichierNeuf, UneVersionRefuseeRepartCommeFichierNeuf) {
  refuser_init(400, 3);
  auto v = version("d.wav", ID_DU_SITE);
  // The name given for the journal differs from the version's own `nom`, which proves which of the
  // two the journal line uses.
  auto issue = mener(monter_ou_fichier_neuf(*app, v, "Démo/d.wav"));
  ASSERT_TRUE(issue) << issue.error();
  EXPECT_FALSE(issue->empty());
  EXPECT_NE(*issue, ID_DU_SITE);
  const auto vues = inits();
  // Three refused attempts with the id, then one without it, which the service accepts under a new
  // id.
  ASSERT_EQ(vues.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vues[i].value("fileId", ""), ID_DU_SITE);
  EXPECT_FALSE(vues[3].contains("fileId"));
  const std::string j = journal_appli();
  const auto p = j.find("montée : nouvelle version refusée pour « Démo/d.wav » (Refusé par le site (400).");
  ASSERT_NE(p, std::string::npos) << j;
  // Searched from `p` on, because the rest of the error text may stand between the two halves of
  // the sentence.
  EXPECT_NE(j.find("), envoyé comme fichier neuf", p), std::string::npos);
  EXPECT_EQ(lignes_neuf(), 1u);
}

}  // namespace
}  // namespace vrix::miroir
