// A project of an activity sent up through the real direct engine, and
// brought down again: new files, new versions, the engine's waits and
// renewals, and the user's edits kept through both ways.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "activites/montee_projet.hpp"
#include "envois/depot_controles.hpp"
#include "envois/empreinte.hpp"
#include "envois/tache.hpp"
#include "import/importation.hpp"
#include "tests/attendre.hpp"
#include "tests/double/jeton.hpp"
#include "tests/occurrences.hpp"
#include "tests/projet_activite_essai.hpp"

namespace vrix::activite {
namespace {

using essai::PROJET_ACTIVITE;
using essai::double_service::Panne;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using nlohmann::json;

// Sends a local project folder to a service double and checks four things after each pass: the
// returned tally, the registry record of the file, the events and journal lines, and the requests
// the double received. A test writes dated files with local, may queue refusals with panne_init,
// then runs monter; a second local on the same path with a later date stands for an edit by the
// user. The double, the registry and the journal live through the whole test, so later passes
// build on earlier ones and counts add up unless the double's journal is emptied.
class ProjetMonte : public essai::ProjetActivite {
 protected:
  // Two hooks tie sending to the import side: noter_envoye is handed to the sending code,
  // deja_envoye answers whether a fingerprint has already gone up. The lambda reads app through
  // this, so it must not be called once the fixture is gone.
  void SetUp() override {
    ProjetActivite::SetUp();
    app->gerer(importation::Importation{});
    envois::installer(*app, {importation::noter_envoye});
    installer_deja_envoye(*app, [this](const std::string& e) { return importation::deja_envoye(*app, e); });
    projet = son / "Chanson";
    fs::create_directories(projet);
  }
  // Default neighbours replace the installed ones while the app still exists, hence before the
  // base teardown.
  void TearDown() override {
    depot::installer_voisins(*app, {});
    ProjetActivite::TearDown();
  }

  // A local file old enough that nobody writes it.
  fs::path local(const std::string& relatif, const std::string& contenu, std::int64_t date = 1'600'000'000) {
    const auto chemin = projet / relatif;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    dater(chemin, date);
    return chemin;
  }
  Resultat<BilanMontee> monter() { return mener(monter_projet(*app, essai::ORG_ACTIVITE, PROJET_ACTIVITE)); }
  // Queues answers for the init request of a deposit, whatever the id in its path. Each status
  // serves one request, in order: {503, 503, 503} refuses three times and the fourth request
  // reaches the normal service.
  void panne_init(std::vector<int> statuts, std::optional<std::string> retry_after = std::nullopt,
                  std::optional<std::string> corps = std::nullopt) {
    Panne p;
    p.service = Service::Site;
    p.chemin = "/api/depot/[^/]+/init";
    p.statuts = std::move(statuts);
    p.retry_after = std::move(retry_after);
    p.corps_donne = std::move(corps);
    d->ajouter_panne(p);
  }
  // Counts since the double's journal was last emptied; call vider_journal first to measure a
  // single pass.
  std::size_t inits() const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.ends_with("/init")) ++n;
    return n;
  }
  std::size_t lignes(std::string_view morceau) const { return essai::occurrences(journal_appli(), morceau); }
  // Returns null when the id is unknown, so a test that indexes the result fails on its comparison
  // instead of crashing.
  json fichier_du_site(const std::string& id) const {
    for (const auto& f : d->base().lire("files"))
      if (f.value("id", "") == id) return f;
    return nullptr;
  }
  std::string imports() const { return lire(donnees() / "imports.json"); }

  fs::path projet;
};

TEST_F(ProjetMonte, NeufPuisNouvelleVersionPuisRienAEnvoyer) {
  const auto a = local("a.wav", "aaaa");
  const auto b = local("Prises/b.wav", "bbbbbb");

  auto r = monter();
  ASSERT_TRUE(r) << r.error();
  // 4 bytes of a.wav and 6 of b.wav.
  EXPECT_EQ(*r, (BilanMontee{.nouveaux = 2, .versions = 0, .octets = 10}));
  const auto fa = fiche(a);
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->origine, "poste");
  EXPECT_EQ(fa->projet, PROJET_ACTIVITE);
  EXPECT_EQ(fa->version, 1u);
  EXPECT_EQ(fa->taille, 4u);
  EXPECT_EQ(fa->modifie, 1'600'000'000u);
  const std::string empreinte_a = importation::empreinte(*app, a, 4).value();
  EXPECT_EQ(fa->empreinte, empreinte_a);
  // Shows that the hook installed in SetUp has run: the fingerprint is now known to the import
  // side, and imports.json maps it to the site file.
  EXPECT_EQ(importation::deja_envoye(*app, empreinte_a), true);
  EXPECT_NE(imports().find(fmt::format("\"{}\": \"{}\"", empreinte_a, fa->fichier)), std::string::npos) << imports();
  EXPECT_EQ(lignes(fmt::format("montée projet {} : 2 neuf(s), 0 version(s) — 10 octets", PROJET_ACTIVITE)), 1u);
  EXPECT_EQ(lignes("« a.wav » déposé : {"), 1u);
  const auto montees = evenements("montee");
  ASSERT_EQ(montees.size(), 2u);
  // Progress is told once per file, so the second event already reads 2 of 2, while the state
  // event below comes once for the whole pass.
  EXPECT_EQ(json::parse(montees[1]), (json{{"projet", PROJET_ACTIVITE}, {"fait", 2}, {"total", 2}}));
  EXPECT_EQ(evenements("vrix-bureau-etat"), (std::vector<std::string>{json{{"projet", PROJET_ACTIVITE}}.dump()}));

  // Changed here: a new version of the same site file.
  local("a.wav", "aaaa aaaa", 1'600'000'100);
  r = monter();
  ASSERT_TRUE(r) << r.error();
  // The tally covers b.wav too, which is unchanged and adds nothing: the 9 bytes are those of
  // "aaaa aaaa".
  EXPECT_EQ(*r, (BilanMontee{.nouveaux = 0, .versions = 1, .octets = 9}));
  EXPECT_EQ(fiche(a)->fichier, fa->fichier);
  EXPECT_EQ(fiche(a)->version, 2u);
  EXPECT_EQ(fichier_du_site(fa->fichier)["current_version"], 2);

  // Nothing new: no line, no event, no request.
  d->vider_journal();
  // Events and journal lines pile up over the test, so their state is noted here and compared
  // after the idle pass.
  const auto etats = evenements("vrix-bureau-etat").size();
  const std::string avant = journal_appli();
  r = monter();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, BilanMontee{});
  EXPECT_EQ(inits(), 0u);
  EXPECT_EQ(evenements("vrix-bureau-etat").size(), etats);
  EXPECT_EQ(journal_appli(), avant);
}

TEST_F(ProjetMonte, SupprimeSurLeSiteRepartNeufEtCompteEnVersion) {
  const auto a = local("a.wav", "aaaa");
  ASSERT_TRUE(monter());
  const std::string id = fiche(a)->fichier;
  local("a.wav", "autre contenu", 1'600'000'100);
  // The site file goes once the tree has been read: the new version is refused.
  panne_init({404}, std::nullopt, json({{"error", "Fichier introuvable"}}).dump());
  const auto r = monter();
  ASSERT_TRUE(r) << r.error();
  // The file goes up again under a new id and starts at version 1, but the tally still files it
  // under versions, as it was planned; 13 is the length of "autre contenu".
  EXPECT_EQ(*r, (BilanMontee{.nouveaux = 0, .versions = 1, .octets = 13}));
  EXPECT_NE(fiche(a)->fichier, id);
  EXPECT_EQ(fiche(a)->version, 1u);
}

TEST_F(ProjetMonte, OccupeTroisFoisPuisTrenteEtUnFois) {
  const auto a = local("a.wav", "aaaa");
  panne_init({503, 503, 503}, "7");
  const auto debut = secondes();
  auto r = monter();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->nouveaux, 1u);
  EXPECT_EQ(inits(), 4u);
  // Three refusals, each asking for 7 seconds: 3 × 7 = 21. The fourth init goes through.
  EXPECT_GE(secondes() - debut, 21);

  local("b.wav", "bbbb");
  d->vider_journal();
  // One refusal more than the engine puts up with: thirty are followed by another try, the
  // thirty-first ends the pass with the error. The journal was emptied just above and a.wav is
  // already sent, so the 31 requests are for b.wav.
  panne_init(std::vector<int>(31, 503), "7");
  r = monter();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nouvel essai dans 7"), std::string::npos) << r.error();
  EXPECT_EQ(inits(), 31u);
}

TEST_F(ProjetMonte, DeuxSessionsExpireesPuisUneTroisieme) {
  local("a.wav", "aaaa");
  panne_init({401, 401});
  auto r = monter();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lignes("« a.wav » session expirée en route, renouvelée, l'envoi repart"), 2u);

  local("b.wav", "bbbb");
  // The allowance starts afresh: a.wav used two renewals in the earlier pass, and b.wav gets two
  // of its own before the third 401 ends the sending.
  panne_init({401, 401, 401});
  r = monter();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("La session a expiré pendant l'envoi")) << r.error();
  EXPECT_EQ(lignes("« b.wav » session expirée en route, renouvelée, l'envoi repart"), 2u);
  // a.wav stays sent and recorded; b.wav has no record.
  EXPECT_TRUE(fiche(projet / "a.wav"));
  EXPECT_FALSE(fiche(projet / "b.wav"));
}

TEST_F(ProjetMonte, UnSha256FauxCompteSansOctetsNiTailleNiDate) {
  const auto a = local("a.wav", "aaaa");
  // The site claims to hold the content already (aEnvoyer false), but the sha256 it gives is that
  // of other bytes.
  panne_init({200}, std::nullopt,
             json({{"aEnvoyer", false}, {"sha256", sha256_hexa("pas ça")}, {"fileId", "f-faux"}, {"version", 1}})
                 .dump());
  const auto r = monter();
  ASSERT_TRUE(r) << r.error();
  // The file counts as new with no bytes sent. Its record takes the id from the answer, with size
  // and date left at 0 rather than those of the local file.
  EXPECT_EQ(*r, (BilanMontee{.nouveaux = 1, .versions = 0, .octets = 0}));
  const auto f = fiche(a);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->fichier, "f-faux");
  EXPECT_EQ(f->taille, 0u);
  EXPECT_EQ(f->modifie, 0u);
}

TEST_F(ProjetMonte, UnMemeCheminEnvoyeDeuxFoisMetAJourLePremierFichier) {
  const auto a = local("a.wav", "aaaa");
  ASSERT_TRUE(monter());
  const std::string id = fiche(a)->fichier;
  // Renamed on the site and forgotten by the registry, then changed here:
  // the tree shows a new file, with no site file.
  essai::changer_lignes(*d, "files", [&](json& f) {
    // With the name changed on the site and the local record dropped below, nothing links a.wav to
    // its site file when the tree is read.
    if (f.value("id", "") == id) f["name"] = "renomme.wav";
  });
  registre::oublier(*app, a);
  registre::appliquer(*app);
  local("a.wav", "aaaa bbbb", 1'600'000'100);
  const auto r = monter();
  ASSERT_TRUE(r) << r.error();
  // Planned as new and counted so, yet the deposit lands on the first file: same id, now at
  // version 2.
  EXPECT_EQ(r->nouveaux, 1u);
  EXPECT_EQ(fiche(a)->fichier, id);
  EXPECT_EQ(fiche(a)->version, 2u);
}

TEST_F(ProjetMonte, UnFichierEcritSansCesseAttendPuisEchoueApres1800Secondes) {
  const auto a = projet / "prise.wav";
  // A child holds the file open for writing and writes a byte every second.
  const pid_t enfant = ::fork();
  ASSERT_GE(enfant, 0);
  // The child never returns into the test: it loops until killed, or leaves by _exit, which skips
  // the exit handlers inherited from the parent.
  if (enfant == 0) {
    const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (;;) {
      if (fd >= 0 && ::write(fd, "x", 1) < 0) ::_exit(1);
      ::sleep(1);
    }
  }
  ASSERT_TRUE(essai::attendre([&] {
    std::error_code ec;
    return fs::file_size(a, ec) > 0;
  }));
  const auto debut = secondes();
  // The 60 seconds bound the run itself; the 1800 checked below are measured by secondes().
  const auto r = mener(monter_projet(*app, essai::ORG_ACTIVITE, PROJET_ACTIVITE), std::chrono::seconds(60));
  ::kill(enfant, SIGKILL);
  ::waitpid(enfant, nullptr, 0);
  // The child is killed and reaped before these checks, so a failed one cannot leave it writing.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "« prise.wav » est encore en cours d'écriture.");
  EXPECT_GE(secondes() - debut, 1800);
  // The wait comes before the first request: a file still being written is never announced to the
  // site.
  EXPECT_EQ(inits(), 0u);
}

TEST_F(ProjetMonte, UnMorceauDevientUnEvenementUneRepriseUneLigne) {
  // The type of the last argument decides the outcome: a Morceau becomes a "montee-octets" event,
  // a Reprise becomes a journal line and no event.
  noter_reprise_montee(*app, "a.wav", depot::Morceau{.numero = 2, .faits = 16, .taille = 20});
  noter_reprise_montee(*app, "a.wav", depot::Reprise{.recu = 8, .morceaux = 1, .total = 3});
  EXPECT_EQ(evenements("montee-octets"),
            (std::vector<std::string>{R"({"nom":"a.wav","n":2,"envoye":16,"octets":20})"}));
  EXPECT_EQ(lignes("« a.wav » reprend à l'octet 8 : 1 morceaux sur 3 déjà reçus par le site"), 1u);
}

TEST_F(ProjetMonte, LHistoireDUnProjetDescenduModifieRemonteEtChangeAuSite) {
  essai::fichier_du_site(*d, PROJET_ACTIVITE, "f1", "Mix.wav", "mix");
  essai::fichier_du_site(*d, PROJET_ACTIVITE, "f2", "Basse.wav", "basse");
  auto bas = descendre();
  ASSERT_TRUE(bas) << bas.error();
  EXPECT_EQ(bas->recus, 2u);

  local("Mix.wav", "mix retouché", 1'600'000'100);
  auto haut = monter();
  ASSERT_TRUE(haut) << haut.error();
  // Size in bytes, not letters: é counts for two. Basse.wav, unchanged since it came down, is not
  // sent back.
  EXPECT_EQ(*haut, (BilanMontee{.nouveaux = 0, .versions = 1, .octets = std::string("mix retouché").size()}));
  EXPECT_EQ(fichier_du_site("f1")["current_version"], 2);

  auto a = mener(arbre(*app, essai::ORG_ACTIVITE, std::nullopt, std::nullopt));
  ASSERT_TRUE(a) << a.error();
  const auto entree = std::ranges::find(a->projets, std::optional<std::string>(PROJET_ACTIVITE), &ProjetArbre::id);
  ASSERT_NE(entree, a->projets.end());
  const auto mix = std::ranges::find(entree->fichiers, std::string("Mix.wav"), &LigneFichier::nom);
  ASSERT_NE(mix, entree->fichiers.end());
  // Once sent, the edited file reads as up to date in the tree, so the next descent has no reason
  // to replace it.
  EXPECT_EQ(mix->etat, EtatFichier::envoye);

  // Meanwhile Basse changes on the site and here: it comes down beside.
  ASSERT_TRUE(d->publier_version("f2", "basse du site"));
  local("Basse.wav", "basse d'ici", 1'600'000'200);
  bas = descendre();
  ASSERT_TRUE(bas) << bas.error();
  EXPECT_EQ(bas->conflits, 1u);
  // When both sides have changed, the local file keeps its name and content and the site's version
  // is written next to it under a dated conflict name.
  EXPECT_EQ(lire(projet / "Basse.wav"), "basse d'ici");
  EXPECT_EQ(lire(projet / "Basse (conflit, 2024-03-05 09h07).wav"), "basse du site");
  EXPECT_EQ(lire(projet / "Mix.wav"), "mix retouché");
}

}  // namespace
}  // namespace vrix::activite
