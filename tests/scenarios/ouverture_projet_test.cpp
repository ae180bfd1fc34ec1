// Opening a project as the user asks for it on the site: its folder found or
// made in the library, what the site has brought down (in session mode the
// session first and, for a Live set, the sounds it names before the rest),
// cloud placeholders asked back and waited for; then the music program
// launched on the set, and the project followed.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dossiers/bibliotheque.hpp"
#include "dossiers/integration.hpp"
#include "logiciels/ouvrir.hpp"
#include "logiciels/preparer_ouverture.hpp"
#include "logiciels/suivi_projet.hpp"
#include "miroir/monter_projet.hpp"
#include "plateforme/lancement_session.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/attendre.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/octets.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::ouvrir {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using json = nlohmann::json;

const std::string ORG = "0a850000-0000-4000-8000-00000000000a";
const std::string CHANSON = "0a850000-0000-4000-8000-000000000101";
const std::string REPRISE = "0a850000-0000-4000-8000-000000000102";
const std::string AUTRE = "0a850000-0000-4000-8000-000000000103";

std::string id_fichier(int n) { return fmt::format("0a850000-0000-4000-8000-000000000{:03}", 200 + n); }

class OuvertureProjet : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    seule_activite(ORG, "Nord");
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  // A site project in the site folder "En cours", and its place in the library.
  fs::path projet(const std::string& id, const std::string& titre) {
    essai::projet_du_site(*d, ORG, id, titre, "En cours");
    return maison / "VRIX" / "Nord" / "En cours" / titre;
  }
  // A stored file of `projet`, in the site folder `dossier` when given.
  void publier(const std::string& projet, int n, const std::string& nom, const std::string& octets,
               std::optional<std::string> dossier = std::nullopt) {
    essai::fichier_du_site(*d, projet, id_fichier(n), nom, octets, std::move(dossier));
  }

  // Prepares the opening, the clock moving while it waits; `pendant` runs at
  // each turn, as the cloud gives files back.
  Resultat<fs::path> preparer(const std::string& id, const std::string& p, bool session,
                              const std::function<void()>& pendant = {}) {
    auto f = asio::co_spawn(app->executeur(), preparer_ouverture(*app, id, p, session), asio::use_future);
    if (!derouler([&] {
          if (pendant) pendant();
          return f.wait_for(0ms) == std::future_status::ready;
        }))
      throw std::runtime_error("ouverture sans fin");
    return f.get();
  }

  // The "vrix-bureau-ouverture" events of one step, payloads parsed.
  std::vector<json> evenements(const std::string& etape) const {
    std::vector<json> r;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom != EVENEMENT_OUVERTURE) continue;
      auto j = json::parse(charge);
      if (j["etape"] == etape) r.push_back(std::move(j));
    }
    return r;
  }
  // The names of the files the store served, in the order they were asked.
  std::vector<std::string> servis() const {
    std::vector<std::string> r;
    for (const auto& v : d->journal())
      if (v.service == Service::Stockage && v.methode == "GET") r.push_back(fs::path(v.chemin).filename().string());
    return r;
  }
  std::string ligne_finale(const std::string& p, std::size_t n, std::size_t coquilles) const {
    return fmt::format("ouvrir : projet {} local ({} à descendre, {} coquille(s) téléchargée(s))", p, n, coquilles);
  }
  // The cloud gives a placeholder back once it was asked for it (among the
  // requests from the `depuis`-th on).
  void rendre_si_demande(const fs::path& chemin, std::size_t depuis = 0) {
    const auto demandes = nuage->demandes();
    for (std::size_t i = depuis; i < demandes.size(); ++i)
      if (demandes[i].first == "telecharger" && demandes[i].second == chemin) nuage->effacer(chemin);
  }
  bool demande(const fs::path& chemin) const {
    const auto demandes = nuage->demandes();
    return std::ranges::any_of(demandes, [&](const auto& p) { return p.second == chemin; });
  }
};

// A published project of 6 files in 2 site folders, not yet on this
// computer, in plain mode: its place is made and linked, each file is the
// site's, and the page follows the descent.
TEST_F(OuvertureProjet, ModeSimpleToutDescendDansLaPlaceCreee) {
  const fs::path place = projet(CHANSON, "Chanson");
  essai::dossier_du_projet(*d, CHANSON, "ff-samples", std::nullopt, "Samples");
  essai::dossier_du_projet(*d, CHANSON, "ff-stems", std::nullopt, "Stems");
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> fichiers = {
      {"Chanson.als", std::nullopt, "Chanson.als"}, {"Notes.txt", std::nullopt, "Notes.txt"},
      {"kick.wav", "ff-samples", "Samples/kick.wav"}, {"snare.wav", "ff-samples", "Samples/snare.wav"},
      {"basse.wav", "ff-stems", "Stems/basse.wav"},   {"voix.wav", "ff-stems", "Stems/voix.wav"},
  };
  std::map<std::string, std::string> attendus;
  int n = 0;
  for (const auto& [nom, dossier, relatif] : fichiers) {
    attendus[relatif] = essai::octets_pseudo_aleatoires(40'000 + static_cast<std::size_t>(n) * 1000,
                                                        static_cast<unsigned>(n));
    publier(CHANSON, ++n, nom, attendus[relatif], dossier);
  }

  const auto r = preparer("ouv-1", CHANSON, false);
  ASSERT_TRUE(r) << r.error() << journal_appli();
  EXPECT_EQ(*r, place);
  for (const auto& [relatif, octets] : attendus) EXPECT_EQ(lire(place / relatif), octets) << relatif;
  EXPECT_EQ(registre::lire(*app)->projets.at(registre::cle_du_chemin(place)), CHANSON);
  const auto descente = evenements("descente");
  ASSERT_EQ(descente.size(), 7u);
  EXPECT_EQ(descente.back()["id"], "ouv-1");
  EXPECT_EQ(descente.back()["fait"], 6);
  EXPECT_EQ(descente.back()["total"], 6);
  EXPECT_TRUE(evenements("icloud").empty());
  EXPECT_EQ(fois(ligne_finale(CHANSON, 6, 0)), 1u) << journal_appli();
}

// A project linked to a folder of its own: neither the library place (here
// taken by a stranger) nor a clone is looked at; nothing is missing. With the
// network down, the opening waits for its return.
TEST_F(OuvertureProjet, DossierLieRienAVerifierNiADescendre) {
  const fs::path place = projet(CHANSON, "Chanson");
  publier(CHANSON, 1, "Chanson.als", "set");
  const fs::path lie = maison / "Musique" / "Chanson";
  ecrire(lie / "Chanson.als", "set");
  registre::relier(*app, lie, CHANSON);
  registre::appliquer(*app);
  bibliotheque::relier(*app, CHANSON, lie);
  ecrire(place / "intrus.txt", "pas à nous");

  const auto r = preparer("ouv-2", CHANSON, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, lie);
  EXPECT_EQ(fois(ligne_finale(CHANSON, 0, 0)), 1u) << journal_appli();
  EXPECT_EQ(fois("clonés"), 0u);
  EXPECT_TRUE(servis().empty());

  reseau::perdu(*app);
  const auto hors_ligne = preparer("ouv-2", CHANSON, true);
  ASSERT_FALSE(hors_ligne);
  EXPECT_EQ(hors_ligne.error(), "Pas de réseau. L'ouverture au retour.");
  reseau::revenu(*app);
}

// A place that is another project's folder, and one that holds files and is
// nobody's: both refused, nothing written.
TEST_F(OuvertureProjet, PlacePriseRefuseeSansRienEcrire) {
  const fs::path place = projet(CHANSON, "Chanson");
  publier(CHANSON, 1, "Chanson.als", "set");
  registre::relier(*app, place, AUTRE);
  registre::appliquer(*app);
  auto r = preparer("ouv-3", CHANSON, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("« {} » est déjà le dossier d'un autre projet : rien n'est créé à côté.",
                                   place.string()));
  EXPECT_FALSE(fs::exists(place));

  const fs::path occupee = projet(REPRISE, "Reprise");
  publier(REPRISE, 2, "Reprise.als", "set");
  ecrire(occupee / "vieux.txt", "à moi");
  r = preparer("ouv-3", REPRISE, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("« {} » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à "
                                   "côté.",
                                   occupee.string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(occupee), fs::directory_iterator()), 1);
  EXPECT_EQ(lire(occupee / "vieux.txt"), "à moi");
  EXPECT_TRUE(servis().empty());
}

// Session mode with a Live set naming 2 of 5 missing sounds: the set comes
// first, the 2 named sounds before the call returns, the 3 others after it.
// A later opening whose rest fails says so, and the download pass will
// fetch it.
TEST_F(OuvertureProjet, SessionLiveLesSonsNommesAvantLeRetour) {
  const fs::path place = projet(CHANSON, "Chanson");
  essai::dossier_du_projet(*d, CHANSON, "ff-samples", std::nullopt, "Samples");
  essai::dossier_du_projet(*d, CHANSON, "ff-imported", "ff-samples", "Imported");
  publier(CHANSON, 1, "Chanson.als", essai::set_live({"kick.wav", "snare.wav"}));
  const std::vector<std::string> sons = {"hat.wav", "kick.wav", "clap.wav", "snare.wav", "tom.wav"};
  for (std::size_t i = 0; i < sons.size(); ++i) publier(CHANSON, 2 + static_cast<int>(i), sons[i], "son " + sons[i], "ff-imported");
  // The store holds the unnamed sounds until the preparation has returned.
  std::atomic<bool> rendu{false};
  Panne retenue;
  retenue.service = Service::Stockage;
  retenue.methode = "GET";
  retenue.chemin = ".*/(hat|clap|tom)\\.wav";
  retenue.fois = -1;
  retenue.pendant = [&rendu] {
    for (int i = 0; i < 3000 && !rendu.load(); ++i) std::this_thread::sleep_for(10ms);
  };
  d->ajouter_panne(retenue);

  const auto r = preparer("ouv-4", CHANSON, true);
  rendu = true;
  ASSERT_TRUE(r) << r.error();
  const fs::path imported = place / "Samples" / "Imported";
  EXPECT_TRUE(fs::exists(place / "Chanson.als"));
  EXPECT_EQ(lire(imported / "kick.wav"), "son kick.wav");
  EXPECT_EQ(lire(imported / "snare.wav"), "son snare.wav");
  for (const char* reste : {"hat.wav", "clap.wav", "tom.wav"}) EXPECT_FALSE(fs::exists(imported / reste)) << reste;
  EXPECT_EQ(fois(ligne_finale(CHANSON, 6, 0)), 1u) << journal_appli();
  const auto premiers = servis();
  ASSERT_GE(premiers.size(), 3u);
  EXPECT_EQ(premiers[0], "Chanson.als");
  // The foreground steps: the set alone, then the two named sounds.
  std::vector<std::uint64_t> totaux;
  for (const auto& e : evenements("descente")) totaux.push_back(e["total"].get<std::uint64_t>());
  EXPECT_EQ(totaux, (std::vector<std::uint64_t>{1, 1, 2, 2, 2}));

  ASSERT_TRUE(derouler([&] { return fois("ouvrir : 3 fichier(s) descendu(s)") == 1; })) << journal_appli();
  for (const char* reste : {"hat.wav", "clap.wav", "tom.wav"}) EXPECT_TRUE(fs::exists(imported / reste)) << reste;
  EXPECT_EQ(lire(imported / "tom.wav"), "son tom.wav");
  EXPECT_EQ(evenements("descente").size(), 5u);
  d->vider_pannes();

  // Two sounds lost here; one of them the store now refuses.
  fs::remove(imported / "hat.wav");
  fs::remove(imported / "tom.wav");
  Panne refus;
  refus.service = Service::Stockage;
  refus.methode = "GET";
  refus.chemin = ".*/tom\\.wav";
  refus.statuts = {403};
  d->ajouter_panne(refus);
  const auto encore = preparer("ouv-4b", CHANSON, true);
  ASSERT_TRUE(encore) << encore.error();
  EXPECT_EQ(*encore, place);
  const std::string ligne = fmt::format("ouvrir : le reste du projet {} n'a pas fini de descendre (Lecture refusée "
                                        "par le site (403 Forbidden).), la descente le reprendra",
                                        CHANSON);
  ASSERT_TRUE(derouler([&] { return fois(ligne) == 1; })) << journal_appli();
  EXPECT_EQ(fois(ligne_finale(CHANSON, 2, 0)), 1u) << journal_appli();
}

// Session mode whose newest session is a REAPER project: everything comes
// down before the return, the session first; a set in "Backup" is not a
// session to bring first.
TEST_F(OuvertureProjet, SessionReaperToutAvantLeRetour) {
  const fs::path place = projet(CHANSON, "Chanson");
  essai::dossier_du_projet(*d, CHANSON, "ff-backup", std::nullopt, "Backup");
  publier(CHANSON, 1, "Ancien.als", essai::set_live({"a.wav"}), "ff-backup");
  publier(CHANSON, 2, "a.wav", "son a");
  publier(CHANSON, 3, "Chanson.rpp", "<REAPER_PROJECT>");
  publier(CHANSON, 4, "b.wav", "son b");

  const auto r = preparer("ouv-5", CHANSON, true);
  ASSERT_TRUE(r) << r.error();
  for (const char* f : {"Backup/Ancien.als", "a.wav", "Chanson.rpp", "b.wav"}) EXPECT_TRUE(fs::exists(place / f)) << f;
  const auto s = servis();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], "Chanson.rpp");
  std::vector<std::uint64_t> totaux;
  for (const auto& e : evenements("descente")) totaux.push_back(e["total"].get<std::uint64_t>());
  EXPECT_EQ(totaux, (std::vector<std::uint64_t>{1, 1, 3, 3, 3, 3}));
  EXPECT_EQ(fois(ligne_finale(CHANSON, 4, 0)), 1u) << journal_appli();
}

// Through the cloud double: the room a placeholder needs, at the edge; the
// set still a placeholder in session mode (every missing file then comes in
// the background, the set is waited for), then the sounds it names outside
// the project: a placeholder asked and waited for, a present one left alone.
TEST_F(OuvertureProjet, CoquillesDuNuage) {
  projet(CHANSON, "Chanson");
  const fs::path lie = maison / "Musique" / "Chanson";
  const fs::path dehors = maison / "Sons" / "dehors.wav";
  const fs::path present = maison / "Sons" / "present.wav";
  ecrire(dehors, std::string(3000, 'd'));
  ecrire(present, "là");
  const std::string xml = "<Ableton><LiveSet><FileRef><RelativePath Value=\"Samples/kick.wav\" /></FileRef>"
                          "<FileRef><Path Value=\"" + dehors.string() + "\" /></FileRef>"
                          "<FileRef><Path Value=\"" + present.string() + "\" /></FileRef></LiveSet></Ableton>";
  const std::string set = essai::gzip(xml);
  ecrire(lie / "Chanson.als", set);
  ecrire(lie / "Samples" / "kick.wav", "kick");
  registre::relier(*app, lie, CHANSON);
  registre::appliquer(*app);
  bibliotheque::relier(*app, CHANSON, lie);
  nuage->marquer(lie / "Chanson.als");

  // 15,000,000,000 bytes must stay free beside the placeholder.
  nuage->fixer_place_libre(15'000'000'000 + set.size() - 1);
  auto r = preparer("ouv-6", CHANSON, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Ce projet pèse 0.0 Go dans iCloud, et il resterait moins de 15 Go libres. Libère de la place, puis "
            "réessaie.");
  EXPECT_TRUE(nuage->demandes().empty());
  nuage->fixer_place_libre(15'000'000'000 + set.size());
  r = preparer("ouv-6", CHANSON, false, [&] { rendre_si_demande(lie / "Chanson.als"); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fois(ligne_finale(CHANSON, 0, 1)), 1u) << journal_appli();
  nuage->fixer_place_libre(std::nullopt);

  // Session mode: the set evicted again, three sounds new on the site.
  nuage->marquer(lie / "Chanson.als");
  nuage->marquer(dehors);
  essai::dossier_du_projet(*d, CHANSON, "ff-samples", std::nullopt, "Samples");
  for (int i = 0; i < 3; ++i) publier(CHANSON, 10 + i, fmt::format("son{}.wav", i), "son", "ff-samples");
  const std::size_t deja = nuage->demandes().size();
  r = preparer("ouv-7", CHANSON, true, [&] {
    rendre_si_demande(lie / "Chanson.als", deja);
    rendre_si_demande(dehors, deja);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fois("ouvrir : session Live, 1 son(s) nommé(s) à attendre sur 1 coquille(s)"), 1u) << journal_appli();
  EXPECT_EQ(fois(ligne_finale(CHANSON, 3, 1)), 1u) << journal_appli();
  EXPECT_TRUE(demande(dehors));
  EXPECT_FALSE(demande(present));
  // The set was waited for alone, then the outside sound.
  std::vector<std::uint64_t> totaux;
  for (const auto& e : evenements("icloud"))
    if (e["id"] == "ouv-7") totaux.push_back(e["total"].get<std::uint64_t>());
  ASSERT_GE(totaux.size(), 2u);
  EXPECT_EQ(totaux.front(), 1u);
  EXPECT_EQ(totaux.back(), 1u);
  // No named sound: nothing came down in the foreground.
  for (const auto& e : evenements("descente")) EXPECT_NE(e["id"], "ouv-7");
  // The background descent ends, its records applied, before the test does.
  ASSERT_TRUE(derouler([&] { return fois("ouvrir : 3 fichier(s) descendu(s)") == 1; })) << journal_appli();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(lie / "Samples" / fmt::format("son{}.wav", i))) << i;
}

// As a new user lives it, before the page: a published Live project with
// three sounds is prepared in session mode and launched on the stub program
// with its set, once the sounds the set names are on disk; followed, the
// set saved once more goes up as version 2.
TEST_F(OuvertureProjet, HistoireDUnNouveauProjet) {
  installer_monteur(*app, monter_projet);
  bibliotheque::installer_suivi(*app, lancer_suivi);
  const fs::path place = projet(CHANSON, "Chanson");
  essai::dossier_du_projet(*d, CHANSON, "ff-samples", std::nullopt, "Samples");
  essai::dossier_du_projet(*d, CHANSON, "ff-imported", "ff-samples", "Imported");
  publier(CHANSON, 1, "Chanson.als", essai::set_live({"a.wav", "b.wav", "c.wav"}));
  for (int i = 0; i < 3; ++i) publier(CHANSON, 2 + i, fmt::format("{}.wav", char('a' + i)), "son", "ff-imported");

  // The stub notes its arguments and whether the sounds were there.
  const fs::path souche = maison / "bin" / "souche";
  const fs::path sons = place / "Samples" / "Imported";
  fs::create_directories(souche.parent_path());
  ecrire(souche, "#!/bin/sh\nfor s in a b c; do [ -f \"$(dirname \"$1\")/Samples/Imported/$s.wav\" ] || exit 1; done\n"
                 "printf '%s\\n' \"$@\" > \"$0.args\"\n");
  fs::permissions(souche, fs::perms::owner_all);
  const fs::path entree = maison / ".local/share/applications/souche-live.desktop";
  ecrire(entree, "[Desktop Entry]\nType=Application\nName=Ableton Live 12 Suite\nExec=" +
                     plateforme::commande_exec(souche.string()) + " %f\n");

  const auto r = preparer("ouv-8", CHANSON, true);
  ASSERT_TRUE(r) << r.error();
  const fs::path set = *r / "Chanson.als";
  const auto lance = mener(ouvrir_avec(*app, entree, set));
  ASSERT_TRUE(lance) << lance.error();
  // The file is made by the redirection before the program writes to it.
  ASSERT_TRUE(essai::attendre([&] {
    std::error_code ec;
    return fs::exists(souche.string() + ".args", ec) && lire(souche.string() + ".args").ends_with('\n');
  }));
  EXPECT_EQ(lire(souche.string() + ".args"), set.string() + "\n");

  lancer_suivi(*app, CHANSON, *r);
  ASSERT_TRUE(essai::attendre([&] { return fois(fmt::format("ouvrir : suivi de « {} »", r->string())) == 1; }));
  ecrire(set, essai::set_live({"a.wav", "b.wav", "c.wav", "d.wav"}));
  ASSERT_TRUE(derouler([&] { return fois("ouvrir : « Chanson.als » enregistré, monté en version 2") == 1; }))
      << journal_appli();
  for (const auto& f : d->base().lire("files")) {
    if (f.value("id", "") == id_fichier(1)) {
      EXPECT_EQ(f.value("current_version", 0), 2);
    }
  }
}

}  // namespace
}  // namespace vrix::ouvrir
