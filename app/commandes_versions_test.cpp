/*
 * Runs the version commands through the whole application, against a service double that holds the
 * files and records the requests it gets. The set-up builds a matching trio: files on disk, their
 * versions on the double, and a registry tying one to the other, all in place before the
 * application starts. The tests then compare answers, disk contents and the double's request
 * record; an empty record shows that a refusal came before anything was asked of the site.
 */
#include "app/commandes_versions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commandes.hpp"
#include "import/versions.hpp"
#include "noyau/appli.hpp"
#include "plateforme/pages_locales.hpp"
#include "service/registre.hpp"
#include "tests/attendre.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::main {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ds = essai::double_service;

const std::string PROJET = "00000000-0000-4000-8000-000000000001";
// Calls pass this origin unless a test gives another to see it refused.
const std::string LOCALE(plateforme::ORIGINE_LOCALE);
// India's offset (+5:30, no summer time): the local forms are not the site's UTC ones.
constexpr auto DECALAGE = 5h + 30min;

// Takes a view so that a literal and the command's own constants serve alike as the expected text.
Resultat<std::string> erreur(std::string_view texte) { return std::unexpected(std::string(texte)); }

// The whole application against the service double, signed in; a project
// folder under ~/VRIX whose take and Live set went up twice each.
class CommandesVersions : public essai::Demarrage {
 protected:
  void SetUp() override {
    Demarrage::SetUp();
    registre::repartir_de_zero();
    ds::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<ds::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    reglages = d->reglages();
    // Set before the application starts, so that the offset it works out is the one `DECALAGE`
    // expects. `tzset` makes the C library read the variable again.
    definir("TZ", "Asia/Kolkata");
    ::tzset();

    beat = maison / "VRIX" / "Beat";
    prise = beat / "prise.wav";
    live = beat / "Beat.als";
    // The disk holds the same text as version 2, the current one, so restoring version 1 gives
    // visibly different contents.
    ecrire(prise, "prise deux");
    ecrire(live, "set deux");
    f_prise = d->publier_fichier(PROJET, "prise.wav", "prise un");
    // An hour apart, so that the two versions of the take have different dates and a swap between
    // them would be seen.
    d->avancer(3600);
    ASSERT_EQ(d->publier_version(f_prise, "prise deux"), 2u);
    f_live = d->publier_fichier(PROJET, "Beat.als", "set un");
    ASSERT_EQ(d->publier_version(f_live, "set deux"), 2u);
    // Written by hand in place of a real upload. Paths are the keys, so a file missing from here,
    // such as `autre.wav`, counts as not yet on the site.
    registre::Registre reg;
    reg.projets[beat.string()] = PROJET;
    reg.fichiers[prise.string()] = {f_prise, PROJET, 2, "", 0, 0, "poste"};
    reg.fichiers[live.string()] = {f_live, PROJET, 2, "", 0, 0, "poste"};
    fs::create_directories(donnees());
    ecrire(donnees() / registre::NOM_FICHIER, registre::serialiser(reg));

    lancer();
    // The double takes the application's time, so both judge the session's life by the same clock.
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    // 3600 is well above the 600 of `MARGE_VERSION`, so the session is accepted for a restore.
    auto s = d->session(ds::Utilisateur{"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600);
    essai::poser_cookies(*bureau->fenetre("principale"), s.cookies);
    // Requests made while starting up are dropped; the tests count from zero.
    d->vider_journal();
  }
  void TearDown() override {
    Demarrage::TearDown();
    registre::repartir_de_zero();
    // The double is released last, so it's still there while the base's teardown runs.
    d.reset();
    ::tzset();
  }

  Resultat<std::string> appeler(const std::string& nom, const json& arguments,
                                const std::string& fenetre = "envois", const std::string& origine = LOCALE) {
    return bureau->invoquer(fenetre, origine, nom, arguments.dump());
  }
  Resultat<std::string> restaurer(const fs::path& chemin, std::uint32_t no) {
    return appeler("version_restaurer", {{"chemin", chemin.string()}, {"no", no}});
  }

  // `versions_choisir` with the picker answered by `choix` (none: cancelled);
  // what the picker showed comes back in `vu`.
  Resultat<std::string> choisir(std::optional<fs::path> choix, std::optional<plateforme::essai::BureauEssai::Dialogue>& vu) {
    // The call stays pending until the picker is answered, so it needs its own thread.
    // `appel.get()` then waits for the answer, and the references captured here outlive the call.
    auto appel = std::async(std::launch::async, [&] { return appeler("versions_choisir", json::object()); });
    EXPECT_TRUE(essai::attendre([&] { return (vu = bureau->dialogue_ouvert()).has_value(); }, 20s));
    if (!choix) {
      bureau->repondre_choix(std::nullopt);
    } else {
      bureau->repondre_choix(std::vector<plateforme::Choisi>{{*choix}});
    }
    return appel.get();
  }

  // The text of a version's date in a file name, at the local offset.
  std::string date_du_nom(const std::string& fichier, std::uint64_t no) {
    // Read from the double's own table and not from a command's answer, so an expected name
    // doesn't depend on the code under test.
    for (const auto& l : d->base().lire("file_versions"))
      if (l.value("file_id", "") == fichier && l.value("version_no", 0u) == no)
        return versions::dates(l.value("created_at", ""), DECALAGE)->second;
    // Reached when no row matches; the name built with it then fits no copy and the comparison
    // fails plainly.
    return "?";
  }
  std::size_t requetes(std::string_view debut) const {
    std::size_t n = 0;
    // The comparison adds 1 for each path that begins with `debut` and 0 for the others.
    for (const auto& v : d->journal()) n += v.chemin.starts_with(debut);
    return n;
  }

  std::unique_ptr<ds::DoubleService> d;
  fs::path beat, prise, live;
  std::string f_prise, f_live;
};

// Goes through the picker four times: cancelled, an unregistered file, a registered one, then
// cancelled again without a library folder. The first two must leave the double's record empty.
TEST_F(CommandesVersions, ChoisirListeDeLaPlusRecenteEtSOuvreSurLaBibliotheque) {
  std::optional<plateforme::essai::BureauEssai::Dialogue> vu;
  // Cancelled: null, and nothing asked of the site.
  EXPECT_EQ(choisir(std::nullopt, vu), "null");
  ASSERT_TRUE(vu && vu->choix);
  EXPECT_EQ(vu->choix->titre, "Les versions de quel fichier ?");
  // The library root itself, not the project folder under it.
  EXPECT_EQ(vu->choix->depart, maison / "VRIX");
  EXPECT_FALSE(vu->choix->dossier);
  EXPECT_FALSE(vu->choix->plusieurs);
  EXPECT_TRUE(d->journal().empty());

  // A file the registry does not hold: no request either.
  ecrire(beat / "autre.wav", "x");
  EXPECT_EQ(choisir(beat / "autre.wav", vu), erreur("Ce fichier n'est pas encore sur VRIX : aucune version à montrer."));
  EXPECT_TRUE(d->journal().empty());

  const auto r = choisir(prise, vu);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> quand;
  // Rows come in the order the versions were published, so `quand[0]` belongs to version 1 and
  // `quand[1]` to version 2, the reverse of the answer's order.
  for (const auto& l : d->base().lire("file_versions")) {
    if (l.value("file_id", "") == f_prise) quand.push_back(versions::dates(l.value("created_at", ""), DECALAGE)->first);
  }
  ASSERT_EQ(quand.size(), 2u);
  EXPECT_NE(quand[0], quand[1]);
  // The sizes are those of the published texts: `prise deux` has 10 bytes and `prise un` has 8.
  // This `json` sorts its keys, so the comparison can't see their order; the raw text is checked
  // for that below.
  EXPECT_EQ(json::parse(*r), (json{{"chemin", prise.string()},
                                   {"nom", "prise.wav"},
                                   {"versions",
                                    {{{"no", 2}, {"quand", quand[1]}, {"taille", 10}, {"courante", true}},
                                     {{"no", 1}, {"quand", quand[0]}, {"taille", 8}, {"courante", false}}}}}));
  // The keys in the order the panel reads them.
  EXPECT_TRUE(r->starts_with(R"({"chemin":)")) << *r;
  EXPECT_NE(r->find(R"({"no":2,"quand":)"), std::string::npos) << *r;

  // Without the library folder, the picker opens where the system likes.
  fs::remove_all(maison / "VRIX");
  // A plain file takes the folder's name, so the path exists but isn't a directory and no starting
  // folder is given.
  ecrire(maison / "VRIX", "un fichier, pas un dossier");
  EXPECT_EQ(choisir(std::nullopt, vu), "null");
  ASSERT_TRUE(vu && vu->choix);
  EXPECT_EQ(vu->choix->depart, std::nullopt);
}

// Restores both versions of the take, then provokes four refusals, then restores the Live set. The
// final listing of the folder holds the whole test to account.
TEST_F(CommandesVersions, RestaurerPoseACoteSansJamaisEcraser) {
  // The current version is restored like any other.
  const fs::path deux = beat / ("prise (VRIX version 2 du " + date_du_nom(f_prise, 2) + ").wav");
  // The answer is a JSON string, quotes included, hence the `dump` of the path.
  EXPECT_EQ(restaurer(prise, 2), json(deux.string()).dump());
  EXPECT_EQ(lire(deux), "prise deux");
  const fs::path un = beat / ("prise (VRIX version 1 du " + date_du_nom(f_prise, 1) + ").wav");
  EXPECT_EQ(restaurer(prise, 1), json(un.string()).dump());
  EXPECT_EQ(lire(un), "prise un");
  // The log line gives both paths, the picked file and the copy, so a restored file can be traced
  // to its source.
  EXPECT_NE(lire(donnees() / "journal.txt")
                .find("versions : version 1 de « " + prise.string() + " » posée en « " + un.string() + " »"),
            std::string::npos);

  // Twice the same version: refused before any download, the first copy kept as it is now.
  ecrire(un, "retouchée depuis");
  // Cleared here so that the counts of downloads below cover the refusals alone.
  d->vider_journal();
  EXPECT_EQ(restaurer(prise, 1), erreur("Cette version est déjà à côté : rien n'est écrasé."));
  EXPECT_EQ(lire(un), "retouchée depuis");
  // `/api/lire-fichier` is where a download begins. The version list may have been read, but no
  // contents were asked for.
  EXPECT_EQ(requetes("/api/lire-fichier"), 0u);
  // A folder at that name counts too.
  fs::remove(deux);
  fs::create_directory(deux);
  EXPECT_EQ(restaurer(prise, 2), erreur("Cette version est déjà à côté : rien n'est écrasé."));
  EXPECT_TRUE(fs::is_directory(deux));

  // Only versions 1 and 2 exist, so 7 is looked for in the list and not found.
  EXPECT_EQ(restaurer(prise, 7), erreur("Cette version n'existe plus sur VRIX."));
  EXPECT_EQ(restaurer(beat / "autre.wav", 1), erreur("Ce fichier n'est pas encore sur VRIX."));
  // The picked file is untouched by the restores and the refusals alike.
  EXPECT_EQ(lire(prise), "prise deux");
  EXPECT_EQ(requetes("/api/lire-fichier"), 0u);

  // A Live set goes into a "Backup" folder made for it.
  ASSERT_FALSE(fs::exists(beat / "Backup"));
  // A Live set's name follows another pattern than the take's, with square brackets and a folder
  // of its own.
  const fs::path set = beat / "Backup" / ("Beat [version 1 du " + date_du_nom(f_live, 1) + "].als");
  EXPECT_EQ(restaurer(live, 1), json(set.string()).dump());
  EXPECT_EQ(lire(set), "set un");
  EXPECT_EQ(lire(live), "set deux");
  // Nothing but the copies, no partial file left.
  std::vector<std::string> noms;
  // Walks into subfolders and lists the folders themselves too, so six entries are expected.
  // `deux` is among them as the directory made above. A leftover partial file would be a seventh.
  for (const auto& e : fs::recursive_directory_iterator(beat)) noms.push_back(fs::relative(e.path(), beat).string());
  std::sort(noms.begin(), noms.end());
  std::vector<std::string> attendus{"Backup", fs::relative(set, beat).string(), "Beat.als",
                                    deux.filename().string(), un.filename().string(), "prise.wav"};
  std::sort(attendus.begin(), attendus.end());
  EXPECT_EQ(noms, attendus);
}

// Two ways to be stopped before any request: a version number that isn't acceptable, then a
// missing session.
TEST_F(CommandesVersions, SansSessionOuNumeroHorsBornesRienNEstFait) {
  d->vider_journal();
  // One below the range, one above it (4294967295 is the largest 32-bit value), a number given as
  // text, and null. All four must give the same message, so nothing is converted or wrapped round.
  for (const json& no : {json(-1), json(4294967296ULL), json("1"), json(nullptr)}) {
    EXPECT_EQ(appeler("version_restaurer", {{"chemin", prise.string()}, {"no", no}}),
              erreur(plateforme::argument_invalide("version_restaurer", "no", "entier de 0 à 4294967295 attendu")))
        << no;
  }
  EXPECT_TRUE(d->journal().empty());

  auto f = bureau->fenetre("principale");
  const auto presents = f->cookies();
  ASSERT_TRUE(presents);
  // The session lives in the main window's cookies, so removing them all signs the application
  // out.
  for (const auto& c : *presents) f->supprimer_cookie(c);
  // Signed out: the versions are not even read.
  EXPECT_EQ(restaurer(prise, 1), erreur("Connecte-toi dans la fenêtre VRIX pour voir tes dossiers."));
  EXPECT_TRUE(d->journal().empty());
  std::vector<std::string> noms;
  for (const auto& e : fs::directory_iterator(beat)) noms.push_back(e.path().filename().string());
  std::sort(noms.begin(), noms.end());
  // Just the two files of the set-up: no copy, no `Backup` folder.
  EXPECT_EQ(noms, (std::vector<std::string>{"Beat.als", "prise.wav"}));
}

TEST_F(CommandesVersions, UneOrigineEtrangereEstRefusee) {
  for (const std::string nom : {"versions_choisir", "version_restaurer"}) {
    // Each command gets arguments it would accept, so the refusal can only be due to where the
    // call comes from.
    const json arguments = nom == "version_restaurer" ? json{{"chemin", prise.string()}, {"no", 1}} : json::object();
    const auto refus = erreur("Command " + nom + " not allowed by ACL");
    // Even the site's own pages in the main window are refused, with the same text as an unrelated
    // origin in the `envois` window.
    EXPECT_EQ(appeler(nom, arguments, "principale", app->reglages().site), refus);
    EXPECT_EQ(appeler(nom, arguments, "envois", "https://ailleurs.example"), refus);
  }
  // No picker, no request and no folder: the refusals came before either command had begun.
  EXPECT_FALSE(bureau->dialogue_ouvert());
  EXPECT_TRUE(d->journal().empty());
  EXPECT_FALSE(fs::exists(beat / "Backup"));
}

}  // namespace
}  // namespace vrix::main
