/*
 * Runs monter_projet and renommer_sur_le_site to their end against a double of the site, then
 * judges them by what they leave behind: the requests in the double's journal, the lines of the
 * app's log, the registry records and the done ledger. The fixture gives shorthands to start an
 * upload, plant faults on the site and count those traces. Most tests write files, state what was
 * known of them, run one upload and compare counts. Registry records are noted first and then
 * applied, and that order holds before each read of the registry. Journal and log pile up within a
 * test, so a test either empties the journal or compares with a count taken before.
 */
#include "miroir/monter_projet.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "base/dates.hpp"
#include "base/url.hpp"
#include "miroir/faits.hpp"
#include "plateforme/essai/ordinateur_essai.hpp"
#include "service/registre.hpp"
#include "service/verrou.hpp"
#include "tests/double/jeton.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/fuseau_horaire.hpp"
#include "tests/octets.hpp"
#include "tests/site_descente.hpp"

namespace vrix::ouvrir {
namespace {

using essai::PROJET_ENVOI;
using essai::double_service::AppelProcedure;
using essai::double_service::Panne;
using essai::double_service::ReponseRest;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using json = nlohmann::json;

class MonterProjet : public essai::EnvoiEssai {
 protected:
  // The folder procedure answers with an id made from the name asked for, so "Prises" becomes
  // "d-Prises". The base set-up goes first because `d` is used right after it. A test that wants a
  // refusal registers its own answer under the same name.
  void SetUp() override {
    EnvoiEssai::SetUp();
    d->procedure("creer_dossier_fichiers", [](const AppelProcedure& a) {
      return ReponseRest{200, json::array({{{"id", "d-" + a.arguments.value("p_nom", "")}}}).dump(), {}};
    });
  }
  fs::path projet() const { return racine / "projets" / "Chanson"; }
  // Blocks until the coroutine is done, so a test can look at the journal, the log and the
  // registry as soon as it returns. The project and its folder are fixed: a path outside
  // projets/Chanson counts as foreign to the project.
  std::uint64_t monter(std::vector<fs::path> fichiers) {
    return mener(monter_projet(*app, PROJET_ENVOI, projet(), std::move(fichiers)));
  }
  // The next requests at this deposit route get these statuses, `pendant`
  // run while each is held.
  void panne(const std::string& suite, std::vector<int> statuts, std::function<void()> pendant = {}, int fois = 0) {
    Panne p;
    p.service = Service::Site;
    // The path is a regular expression: one segment after /api/depot/, then `suite`. With "/init"
    // it meets the start of an upload alone; with "(/.*)?" it meets the deposit's other routes as
    // well.
    p.chemin = "/api/depot/[^/]+" + suite;
    p.statuts = std::move(statuts);
    p.pendant = std::move(pendant);
    // With 0 the listed statuses are used up one by one and later requests go through, as the two
    // 503 followed by a success show. Tests pass -1 where the fault has to last for the whole run.
    p.fois = fois;
    d->ajouter_panne(p);
  }
  // Times at which /init requests arrived, in seconds, pushed by a fault's callback under
  // `verrou_arrivees` and read once the upload has returned.
  std::vector<std::int64_t> arrivees;
  std::mutex verrou_arrivees;
  // Each send of a file opens with one /init, so this counts sends, refused ones included: two
  // refusals and a success give 3.
  std::size_t inits() const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.ends_with("/init")) ++n;
    return n;
  }
  // Counts deposit routes and procedure calls. A read of /rest/v1/files is in neither group, so a
  // zero here says nothing about listings; lectures_des_fichiers covers those.
  std::size_t requetes_du_site() const {
    std::size_t n = 0;
    for (const auto& v : d->journal())
      if (v.chemin.starts_with("/api/depot") || v.chemin.find("/rpc/") != std::string::npos) ++n;
    return n;
  }
  // Counts occurrences of a fragment, not whole lines, so a fragment that is part of a longer
  // message counts too. The search restarts one character further on, which also makes an empty
  // fragment end: past the end of the text, find answers npos.
  std::size_t lignes(std::string_view morceau) const {
    const std::string j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find(morceau); p != std::string::npos; p = j.find(morceau, p + 1)) ++n;
    return n;
  }
  // The queries of the reads of the site's file rows, decoded.
  std::vector<std::string> lectures_des_fichiers() const {
    std::vector<std::string> q;
    // The row path is compared without its query, while the query is taken from the full target.
    // Decoding lets tests look for quotes and accents as written instead of their percent forms.
    for (const auto& v : d->journal())
      if (v.service == Service::Rest && v.chemin == "/rest/v1/files") q.push_back(url::decoder_pourcent(v.cible));
    return q;
  }
  // Gives the file a site id but a size of 1 and a date of 1, which a file fresh from fichier()
  // does not match. The file is therefore known and changed at once, so it has to be looked at
  // again. A test that wants it unchanged must bring the file to those values.
  void connu(const fs::path& chemin, const std::string& id) {
    registre::noter_fiche(*app, chemin,
                          registre::Fiche{.fichier = id, .projet = PROJET_ENVOI, .version = 1, .empreinte = "",
                                          .taille = 1, .modifie = 1, .origine = "poste"});
    registre::appliquer(*app);
  }
  // Applies what was noted before reading. A path without a record makes `at` throw, which fails
  // the test, so absence has to be checked with `contains` instead.
  registre::Fiche fiche(const fs::path& chemin) {
    registre::appliquer(*app);
    return registre::lire(*app)->fichiers.at(registre::cle_du_chemin(chemin));
  }
};

// Two sources make a file known: a registry record (3 bytes) and a ledger line (4 bytes), each
// with the file's own date. Both count without a request. The empty file and the dot file are not
// counted, hence 2 out of 4.
TEST_F(MonterProjet, LesFichiersInchangesComptentSansRequete) {
  const auto au_registre = fichier("Chanson/a.wav", "aaa");
  const auto au_grand_livre = fichier("Chanson/Prises/b.wav", "bbbb");
  const auto vide = fichier("Chanson/vide.wav", "");
  const auto cache = fichier("Chanson/.cache", "ccc");
  registre::noter_fiche(*app, au_registre,
                        registre::Fiche{.fichier = "f-a", .projet = PROJET_ENVOI, .version = 1, .empreinte = "",
                                        .taille = 3, .modifie = 1'600'000'000, .origine = "poste"});
  registre::appliquer(*app);
  miroir::noter_fait(*app, au_grand_livre, 4, 1'600'000'000, "f-b");
  d->vider_journal();
  EXPECT_EQ(monter({au_registre, au_grand_livre, vide, cache}), 2u);
  EXPECT_EQ(requetes_du_site(), 0u);
  EXPECT_EQ(monter({}), 0u);
}

// A ledger line marked "vide" matches the file's size and date, yet carries no site id, so the
// file must still go up.
TEST_F(MonterProjet, UnFaitVideNeCompteePasCommeConnu) {
  const auto chemin = fichier("Chanson/Prises/v.wav", "vvv");
  miroir::noter_fait(*app, chemin, 3, 1'600'000'000, "vide");
  EXPECT_EQ(fait_du_chemin(*app, chemin), std::nullopt);
  EXPECT_EQ(monter({chemin}), 1u);
  const auto f = fiche(chemin);
  EXPECT_EQ(f.fichier.size(), 36u);
  EXPECT_EQ(f.origine, "poste");
  EXPECT_EQ(f.projet, PROJET_ENVOI);
  // The ledger now holds the same id as the registry, with the size and date of the file sent.
  // This is what lets the next call skip it.
  EXPECT_EQ(fait_du_chemin(*app, chemin), (Connu{f.fichier, 3, 1'600'000'000}));
  // The parent is null because Prises sits directly under the project folder. One call is expected
  // for the one folder on the way to the file.
  EXPECT_EQ(d->appels("creer_dossier_fichiers"),
            std::vector<json>({{{"p_projet", PROJET_ENVOI}, {"p_nom", "Prises"}, {"p_parent", nullptr}}}));
  EXPECT_EQ(lignes("ouvrir : « v.wav » enregistré, monté en version 1"), 1u);
  // The interface is told through an event whose payload must be exactly the project id. Other
  // events may be emitted around it, so one match is enough.
  bool emis = false;
  for (const auto& [nom, charge] : bureau->evenements_emis())
    emis = emis || (nom == "vrix-bureau-etat" && json::parse(charge) == json({{"projet", PROJET_ENVOI}}));
  EXPECT_TRUE(emis);

  // Edited: a new version of the same site file.
  ecrire(chemin, "vvvv");
  // Size goes from 3 to 4 and the date moves by 100 seconds, so the file no longer matches its
  // record. The expected version 2 shows that the recorded id was used again instead of a new site
  // file.
  dater(chemin, 1'600'000'100);
  EXPECT_EQ(monter({chemin}), 1u);
  EXPECT_EQ(fiche(chemin).version, 2u);
  EXPECT_EQ(lignes("monté en version 2"), 1u);
}

// Three sends are the limit for a 5xx refusal. The first two failures each log a retry and are
// followed by a pause of at least 5 seconds; the third logs the final line and the file is not
// counted.
TEST_F(MonterProjet, TroisRefus5xxTroisEnvoisDeuxPausesPuisLaLigne) {
  const auto chemin = fichier("Chanson/r.wav", "rrr");
  panne("/init", {502, 502, 502}, [this] {
    std::lock_guard l(verrou_arrivees);
    arrivees.push_back(secondes());
  });
  EXPECT_EQ(monter({chemin}), 0u);
  // Fatal on purpose: the next two checks index up to arrivees[2].
  ASSERT_EQ(arrivees.size(), 3u);
  EXPECT_GE(arrivees[1] - arrivees[0], 5);
  EXPECT_GE(arrivees[2] - arrivees[1], 5);
  EXPECT_EQ(lignes("ouvrir : « r.wav » essai raté (Refusé par le site (502"), 2u);
  EXPECT_EQ(lignes("ouvrir : « r.wav » n'a pas pu monter (Refusé par le site (502"), 1u);
}

// Two refusals are still within what a file may meet: the third /init passes, for 503 as for 401.
// The 401 goes another way, since the session is renewed and the send restarts, with its own log
// line each time.
TEST_F(MonterProjet, StockageOccupeEtSessionsExpireesPuisReussite) {
  const auto occupe = fichier("Chanson/o.wav", "ooo");
  panne("/init", {503, 503});
  EXPECT_EQ(monter({occupe}), 1u);
  EXPECT_EQ(inits(), 3u);

  // Without this, the three sends of the first file would be added to the count of the second.
  d->vider_journal();
  const auto expire = fichier("Chanson/e.wav", "eee");
  panne("/init", {401, 401});
  EXPECT_EQ(monter({expire}), 1u);
  EXPECT_EQ(inits(), 3u);
  EXPECT_EQ(lignes("« e.wav » session expirée en route, renouvelée, l'envoi repart"), 2u);
}

// The file's date moves one second during each /init, so what was sent never matches what is on
// disk afterwards. After two full restarts the third send is the last, and the result is 0
// although the site refused nothing.
TEST_F(MonterProjet, UnFichierQuiChangeAChaqueEnvoiPartTroisFois) {
  const auto chemin = fichier("Chanson/c.wav", "ccc");
  std::int64_t date = 1'600'000'000;
  // No status is given, so the requests get their normal answer and the callback alone does the
  // damage. `date` is captured by reference and keeps growing from one send to the next.
  panne("/init", {}, [&] { dater(chemin, ++date); }, -1);
  EXPECT_EQ(monter({chemin}), 0u);
  EXPECT_EQ(inits(), 3u);
  EXPECT_EQ(lignes("ouvrir : « c.wav » a changé pendant l'envoi, il repart entier"), 2u);
  EXPECT_EQ(lignes("ouvrir : « c.wav » diffère encore du site après trois envois, il repartira au prochain changement"),
            1u);
  // No record may remain: one would make the file look up to date and it would not be sent at the
  // next change.
  EXPECT_FALSE(registre::lire(*app)->fichiers.contains(registre::cle_du_chemin(chemin)));
}

// One list holds a file whose folder is refused, one outside the project and a good one, in that
// order. The good one comes last to show that neither problem stops the loop. The single /init
// shows that the first two were dropped before any send.
TEST_F(MonterProjet, UnDossierRefuseSaLigneEtLeFichierSuivantMonte) {
  d->procedure("creer_dossier_fichiers", [](const AppelProcedure&) {
    return ReponseRest{403, json({{"message", "interdit"}}).dump(), {}};
  });
  const auto refuse = fichier("Chanson/Prises/p.wav", "ppp");
  const auto en_haut = fichier("Chanson/h.wav", "hhh");
  const auto dehors = fichier("Ailleurs/x.wav", "xxx");
  EXPECT_EQ(monter({refuse, dehors, en_haut}), 1u);
  EXPECT_EQ(lignes("ouvrir : « p.wav » n'a pas pu monter, dossier « Prises » refusé ("), 1u);
  EXPECT_EQ(lignes("ouvrir : « " + dehors.string() + " » hors du dossier du projet, ignoré"), 1u);
  EXPECT_EQ(inits(), 1u);
}

// The record points to an id the double does not hold, and its size of 1 against 3 bytes marks the
// file changed. The first /init aims at that id and fails; the second starts a new site file. The
// version therefore restarts at 1 instead of following 4.
TEST_F(MonterProjet, UneCibleQueLeSiteNeConnaitPlusRepartNeuve) {
  const auto chemin = fichier("Chanson/n.wav", "nnn");
  registre::noter_fiche(*app, chemin,
                        registre::Fiche{.fichier = "0b9c3f52-1111-4aaa-8bbb-0123456789ab", .projet = PROJET_ENVOI,
                                        .version = 4, .empreinte = "", .taille = 1, .modifie = 1,
                                        .origine = "poste"});
  registre::appliquer(*app);
  EXPECT_EQ(monter({chemin}), 1u);
  EXPECT_EQ(inits(), 2u);
  const auto f = fiche(chemin);
  EXPECT_NE(f.fichier, "0b9c3f52-1111-4aaa-8bbb-0123456789ab");
  EXPECT_EQ(f.version, 1u);
  rien_ne_reste(chemin, sha256_hexa("nnn"));
}

// The file is new and not empty, so the missing session is the one reason for the zero.
TEST_F(MonterProjet, SansSessionRienNePart) {
  const auto chemin = fichier("Chanson/s.wav", "sss");
  deconnecter();
  EXPECT_EQ(monter({chemin}), 0u);
  EXPECT_EQ(inits(), 0u);
}

// Commas and parentheses separate values in a PostgREST filter. Between double quotes they are
// plain characters, which is why they come out unchanged while quotes and backslashes are escaped.
// An empty text still gives a pair of quotes.
TEST(EntreGuillemets, UneValeurDeFiltreCitee) {
  const std::vector<std::pair<std::string, std::string>> cas = {
      {"kick.wav", R"("kick.wav")"},
      {"  kick.wav \t", R"("kick.wav")"},
      {R"(Le "grand" \ final.wav)", R"("Le \"grand\" \\ final.wav")"},
      {R"(a,b(c).wav)", R"("a,b(c).wav")"},
      {"", R"("")"},
  };
  for (const auto& [texte, attendu] : cas) EXPECT_EQ(entre_guillemets(texte), attendu) << texte;
}

// The listing is narrowed by ids when the file has one and by name, on two columns, when it has
// none. The last two cases expect a listing with neither filter: a known Démo.wav beside an
// unknown file, and 41 known files.
TEST_F(MonterProjet, LaListeDuSiteRestreinteAuxIdentifiantsOuAuxNomsSinonEntiere) {
  struct Cas {
    std::string nom;
    // A function rather than a ready list, because the project folder is wiped before each case
    // and the files must be written after that.
    std::function<std::vector<fs::path>()> preparer;
    std::string attendu;  // what the reads of the file rows carry
  };
  const std::vector<Cas> cas = {
      {"un fichier connu",
       [this] {
         const auto c = fichier("Chanson/a.wav", "aaa");
         connu(c, "f-a");
         return std::vector<fs::path>{c};
       },
       "id=in.(\"f-a\")"},
      {"un kick.wav inconnu",
       [this] { return std::vector<fs::path>{fichier("Chanson/kick.wav", "kkk")}; },
       R"(or=(name.ilike."kick.wav",nom_disque.ilike."kick.wav"))"},
      {"un fait vide ne vaut pas un identifiant",
       [this] {
         const auto c = fichier("Chanson/v.wav", "vvv");
         miroir::noter_fait(*app, c, 1, 1, "vide");
         return std::vector<fs::path>{c};
       },
       R"(or=(name.ilike."v.wav",nom_disque.ilike."v.wav"))"},
      {"Démo.wav près d'un inconnu",
       [this] {
         const auto demo = fichier("Chanson/Démo.wav", "ddd");
         connu(demo, "f-d");
         return std::vector<fs::path>{demo, fichier("Chanson/b.wav", "bbb")};
       },
       ""},
      {"41 fichiers connus",
       [this] {
         std::vector<fs::path> f;
         for (int i = 0; i < 41; ++i) {
           // One byte, like the size in the record, so the date alone (1 against the file's own)
           // marks each of the 41 as changed.
           f.push_back(fichier("Chanson/p" + std::to_string(i) + ".wav", "p"));
           connu(f.back(), "f-" + std::to_string(i));
         }
         return f;
       },
       ""},
  };
  // What comes after the listing does not matter here: every upload refused at once.
  panne("(/.*)?", {400}, {}, -1);
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Files of the case before must not stay in the folder. Registry records do remain, so each
    // case uses names of its own.
    fs::remove_all(projet());
    auto fichiers = c.preparer();
    d->vider_journal();
    (void)monter(fichiers);
    const auto lectures = lectures_des_fichiers();
    // With no read at all, the loop below would check nothing and the case would pass.
    ASSERT_FALSE(lectures.empty());
    for (const auto& l : lectures) {
      // An empty text is found in any string, so an expected full listing is checked by the
      // absence of both filters.
      if (c.attendu.empty()) {
        EXPECT_EQ(l.find("id=in."), std::string::npos) << l;
        EXPECT_EQ(l.find("or="), std::string::npos) << l;
      } else {
        EXPECT_NE(l.find(c.attendu), std::string::npos) << l;
      }
    }
  }
}

// The local content equals the site's second version, not its first, so the comparison must be
// with the current one. The file then gets a record and a ledger line as after an upload, with the
// site's id and version 2, and no /init is made.
TEST_F(MonterProjet, UnFichierDejaIdentiqueSurLeSiteEstNoteSansMonter) {
  const auto id = d->publier_fichier(PROJET_ENVOI, "kick.wav", "kick-v1");
  ASSERT_EQ(d->publier_version(id, "kick-v2"), 2u);
  const auto kick = fichier("Chanson/kick.wav", "kick-v2");
  // Unchanged beside it: counted, no reason to ask the site about it.
  const auto connu_du_registre = fichier("Chanson/a.wav", "a");
  connu(connu_du_registre, "f-a");
  // Brings the one-byte file to the size and date that connu() recorded, so it is unchanged.
  dater(connu_du_registre, 1);
  d->vider_journal();
  EXPECT_EQ(monter({kick, connu_du_registre}), 2u);
  EXPECT_EQ(inits(), 0u);
  const auto f = fiche(kick);
  EXPECT_EQ(f.fichier, id);
  EXPECT_EQ(f.version, 2u);
  EXPECT_EQ(f.origine, "poste");
  EXPECT_EQ(f.projet, PROJET_ENVOI);
  EXPECT_FALSE(f.empreinte.empty());
  // 7 is the length of "kick-v2".
  EXPECT_EQ(fait_du_chemin(*app, kick), (Connu{id, 7, 1'600'000'000}));
  EXPECT_EQ(lignes("ouvrir : 1 fichier(s) déjà sur le site, identiques, rien n'est monté"), 1u);
  // Known now: the next call asks nothing.
  d->vider_journal();
  EXPECT_EQ(monter({kick}), 1u);
  EXPECT_TRUE(lectures_des_fichiers().empty());
  // The log is not emptied between the two calls: still 1 means that the second call added no such
  // line.
  EXPECT_EQ(lignes("identiques, rien n'est monté"), 1u);
}

// Completes the first test, whose count leaves out reads of the file rows: with nothing changed,
// the site's listing is not read either.
TEST_F(MonterProjet, InchangesAucuneLectureDuSite) {
  const auto a = fichier("Chanson/a.wav", "aaa");
  registre::noter_fiche(*app, a,
                        registre::Fiche{.fichier = "f-a", .projet = PROJET_ENVOI, .version = 1, .empreinte = "",
                                        .taille = 3, .modifie = 1'600'000'000, .origine = "poste"});
  registre::appliquer(*app);
  d->vider_journal();
  EXPECT_EQ(monter({a}), 1u);
  EXPECT_TRUE(lectures_des_fichiers().empty());
}

// The same content is already on the site, but the listing fails, so this cannot be known. The
// file goes up instead of being lost, and nothing may be declared identical.
TEST_F(MonterProjet, UneListeIllisibleSaLigneEtRienDIdentique) {
  d->publier_fichier(PROJET_ENVOI, "kick.wav", "kkk");
  const auto kick = fichier("Chanson/kick.wav", "kkk");
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/files";
  p.statuts = {500};
  p.fois = -1;
  d->ajouter_panne(p);
  EXPECT_EQ(monter({kick}), 1u);
  // The message is checked in two pieces because the error detail stands between them.
  EXPECT_EQ(lignes("ouvrir : fichiers du site illisibles ("), 1u);
  EXPECT_EQ(lignes("), seuls les fichiers déjà connus montent"), 1u);
  EXPECT_EQ(lignes("identiques, rien n'est monté"), 0u);
  EXPECT_EQ(inits(), 1u);
}

TEST_F(MonterProjet, UneListeLenteDitSaLenteur) {
  const auto kick = fichier("Chanson/kick.wav", "kkk");
  Panne p;
  p.service = Service::Rest;
  p.chemin = "/rest/v1/files";
  // Time passes on the test clock while the request is held: the log can show 2.5 s without a real
  // wait.
  p.pendant = [this] { horloge->avancer(std::chrono::milliseconds(2500)); };
  d->ajouter_panne(p);
  EXPECT_EQ(mener(monter_projet(*app, PROJET_ENVOI, projet(), {kick}), std::chrono::milliseconds(1)), 1u);
  EXPECT_EQ(lignes("lenteur : fichiers du site 2.5 s\n"), 1u) << journal_appli();
}

// While the project is marked as open elsewhere, each save goes up as a new site file under a copy
// name, and the original is left alone. The name takes the first word of the computer's name, then
// day, month, hour and minute: on 1 March at 09:05, "Refrain (copie Studio 01-03 09h05).als".
TEST_F(MonterProjet, ProjetOuvertAilleursChaqueSauvegardeMonteEnCopie) {
  // The copy name carries a local time. Pinning the zone to UTC makes it agree with the date
  // computed below from the test clock.
  essai::FuseauHoraire utc("UTC0");
  verrou::poser_ordinateur(*app, std::make_shared<plateforme::essai::OrdinateurEssai>("Studio de Léa"));
  const auto id = d->publier_fichier(PROJET_ENVOI, "Refrain.als", "v1");
  const auto set = fichier("Chanson/Refrain.als", "v2");
  connu(set, id);
  verrou::noter_perdu(PROJET_ENVOI, true);
  const auto c = date::civile(
      std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
  const std::string copie = fmt::format("Refrain (copie Studio {:02}-{:02} {:02}h{:02}).als", c.jour, c.mois,
                                        c.heure, c.minute);
  d->vider_journal();
  EXPECT_EQ(monter({set}), 1u);
  ecrire(set, "v3");
  EXPECT_EQ(monter({set}), 1u);
  // The mark is set without an Appli, so it is not tied to this test's own. It is lifted before
  // the first fatal check, which could otherwise leave the function with the mark still set.
  verrou::noter_perdu(PROJET_ENVOI, false);
  std::vector<json> debuts;
  for (const auto& v : d->journal())
    if (v.chemin.ends_with("/init")) debuts.push_back(json::parse(v.corps));
  ASSERT_EQ(debuts.size(), 2u);
  for (const auto& j : debuts) {
    EXPECT_EQ(j.value("nom", ""), copie);
    // Neither upload names an existing site file: with an id, the save would become a version of
    // it.
    EXPECT_FALSE(j.contains("fileId") && !j["fileId"].is_null()) << j;
  }
  EXPECT_EQ(lignes("ouvrir : « Refrain.als » monté en copie « " + copie + " » (projet ouvert ailleurs)"), 2u);
  // Nothing recorded; the site's file keeps its version.
  EXPECT_EQ(fiche(set).fichier, id);
  EXPECT_EQ(fiche(set).version, 1u);
  EXPECT_EQ(fait_du_chemin(*app, set), std::nullopt);
  // The original and the two copies: two saves under the same copy name still make two rows.
  EXPECT_EQ(d->base().lire("files").size(), 3u);
}

// A set renamed on the site, then here: the site's answer decides, and a
// name taken here is never overwritten.
TEST_F(MonterProjet, RenommerSurLeSiteCasParCas) {
  enum class Id { registre, grand_livre, aucun };
  // `pris` puts another file at the new name beforehand; `renomme` says whether the file must end
  // up under it. The refused round trip comes with status 200, so the flag in the body decides and
  // the old name stays. A 500 does not hold back the rename here, it just changes the log line.
  struct Cas {
    std::string nom;
    Id id;
    std::optional<std::pair<int, json>> reponse;  // none: the double's own procedure
    bool pris;
    bool renomme;
    std::string ligne;
  };
  const std::vector<Cas> cas{
      {"id du registre", Id::registre, std::nullopt, false, true, "ouvrir : session « Vieux.als » renommée « Neuf.als »"},
      {"id du grand livre", Id::grand_livre, std::nullopt, false, true,
       "ouvrir : session « Vieux.als » renommée « Neuf.als »"},
      {"sans id", Id::aucun, std::nullopt, false, true, "ouvrir : session « Vieux.als » renommée « Neuf.als »"},
      {"aller-retour refusé", Id::registre, std::pair{200, json{{"id", "f-s"}, {"aller_retour", true}}}, false, false,
       "ouvrir : « Vieux.als » gardé, le site refuse l'aller-retour de nom"},
      {"appel refusé", Id::registre, std::pair{500, json{{"message", "panne"}}}, false, true,
       "ouvrir : « Neuf.als » renommé sur le Mac, pas sur le site ("},
      {"nom pris ici", Id::aucun, std::nullopt, true, false, "» non renommé ("},
  };
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // A folder per case keeps the files, registry keys and ledger lines of earlier cases out of
    // the way.
    const std::string dossier = "Chanson" + std::to_string(++n);
    const auto vieux = fichier(dossier + "/Vieux.als", "set");
    const auto neuf = vieux.parent_path() / "Neuf.als";
    if (c.pris) ecrire(neuf, "autre");
    const std::string id = "f-s" + std::to_string(n);
    // The site has the row in each case, even where this computer holds no id for it. A file
    // without an id must still cause no call.
    essai::fichier_du_site(*d, PROJET_ENVOI, id, "Vieux.als", "set");
    if (c.id == Id::registre) {
      registre::noter_fiche(*app, vieux,
                            registre::Fiche{.fichier = id, .projet = PROJET_ENVOI, .version = 1, .empreinte = "",
                                            .taille = 3, .modifie = 1'600'000'000, .origine = "poste"});
      registre::appliquer(*app);
    } else if (c.id == Id::grand_livre) {
      miroir::noter_fait(*app, vieux, 3, 1'600'000'000, id);
    }
    if (c.reponse) d->reponse_procedure("renommer_fichier", c.reponse->first, c.reponse->second);
    // Calls and log lines add up over the loop, and several cases expect the same line, so each is
    // compared with its count from just before.
    const auto appels_avant = d->appels("renommer_fichier").size();
    const auto lignes_avant = lignes(c.ligne);
    auto acces = mener(miroir::acces(*app));
    ASSERT_TRUE(acces) << acces.error();
    const fs::path rendu = mener(renommer_sur_le_site(neuf, *app, *acces, vieux));
    // Gives the double its own procedure back, or a planned refusal would carry over into the next
    // case.
    d->oublier_procedure("renommer_fichier");

    EXPECT_EQ(rendu, c.renomme ? neuf : vieux);
    EXPECT_EQ(fs::exists(vieux), !c.renomme);
    // Three outcomes: a taken name keeps its "autre", a rename brings "set", and a refusal leaves
    // no file there, which reads as empty.
    EXPECT_EQ(lire(neuf), c.pris ? "autre" : c.renomme ? "set" : "") << "rien n'est écrasé";
    if (c.pris) {
      EXPECT_EQ(lire(vieux), "set");
    }
    EXPECT_EQ(lignes(c.ligne), lignes_avant + 1) << journal_appli();
    const auto appels = d->appels("renommer_fichier");
    if (c.id == Id::aucun) {
      EXPECT_EQ(appels.size(), appels_avant);
    } else if (!c.reponse) {
      ASSERT_EQ(appels.size(), appels_avant + 1);
      EXPECT_EQ(appels.back(), (json{{"p_file", id}, {"p_nom", "Neuf.als"}}));
      std::vector<json> noms;
      for (const auto& f : d->base().lire("files")) {
        if (f.contains("id") && f.at("id") == id) noms.push_back(f.at("name"));
      }
      EXPECT_EQ(noms, std::vector<json>{"Neuf.als"});
    }
    registre::appliquer(*app);
    const auto reg = registre::lire(*app);
    // The record moves from the old path's key to the new one with its id, even when the site
    // answered 500. A record left behind would make the renamed file look unknown.
    if (c.renomme && c.id == Id::registre) {
      EXPECT_FALSE(reg->fichiers.contains(registre::cle_du_chemin(vieux)));
      EXPECT_EQ(reg->fichiers.at(registre::cle_du_chemin(neuf)).fichier, id);
    }
    if (c.renomme && c.id == Id::grand_livre) {
      const auto fait = fait_du_chemin(*app, neuf);
      ASSERT_TRUE(fait);
      EXPECT_EQ(fait->fichier, id);
    }
    if (!c.renomme && c.id == Id::registre) {
      EXPECT_TRUE(reg->fichiers.contains(registre::cle_du_chemin(vieux)));
    }
  }
}

// Session copies at the top of the project take back their clean title, on
// the site and here, unless their place, their name, Live or the site says
// the name must stay.
TEST_F(MonterProjet, LesCopiesDeSessionReprennentLeurTitre) {
  // `sans_set_lisible` means that Live runs but its log names no set. It cannot be ruled out that
  // this one is open, so the name stays as if it were.
  enum class Live { absent, ouvert_sur_le_set, sans_set_lisible };
  struct Cas {
    std::string nom;
    std::string dossier;  // the project folder, under projets/
    std::string relatif;  // the set, from the project folder
    std::optional<std::string> devient;  // none: the set keeps its name
    Live live = Live::absent;
    std::optional<std::pair<int, json>> reponse = std::nullopt;  // none: the double's own procedure
    std::string ligne = {};
    bool titre_pris = false;
  };
  // A date or a bracketed note after the title is dropped, while "(dépôt 3)" is kept. "Chanson
  // (2).als" stays because its project folder bears that very name. A set below the top folder, or
  // one whose clean title already exists beside it, stays too.
  const std::vector<Cas> cas{
      {"copie datée", "Chanson1", "Refrain 2024-03-01.als", "Refrain.als"},
      {"pas au sommet", "Chanson2", "Backup/Refrain 2024-03-01.als", std::nullopt},
      {"crochets", "Chanson3", "Refrain [démo].als", "Refrain.als"},
      {"dépôt", "Chanson4", "Refrain (dépôt 3).als", std::nullopt},
      {"le nom du projet", "Chanson (2)", "Chanson (2).als", std::nullopt},
      {"titre déjà pris", "Chanson6", "Refrain 2024-03-01.als", std::nullopt, Live::absent, std::nullopt, "", true},
      {"ouvert dans Live", "Chanson7", "Refrain 2024-03-01.als", std::nullopt, Live::ouvert_sur_le_set},
      {"Live sans set lisible", "Chanson8", "Refrain 2024-03-01.als", std::nullopt, Live::sans_set_lisible},
      {"aller-retour refusé", "Chanson9", "Refrain 2024-03-01.als", std::nullopt, Live::absent,
       std::pair{200, json{{"aller_retour", true}}},
       "ouvrir : « Refrain 2024-03-01.als » gardé, le site refuse l'aller-retour de nom"},
      {"appel refusé", "Chanson10", "Refrain 2024-03-01.als", "Refrain.als", Live::absent,
       std::pair{500, json{{"message", "panne"}}}, "ouvrir : « Refrain.als » renommé sur le Mac, pas sur le site ("},
  };
  const fs::path log_de_live = maison / "Library/Preferences/Ableton/Live 12.0/Log.txt";
  int n = 0;
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    const auto set = fichier(c.dossier + "/" + c.relatif, "set");
    const std::string id = "f-set" + std::to_string(++n);
    essai::fichier_du_site(*d, PROJET_ENVOI, id, set.filename().string(), "set");
    registre::noter_fiche(*app, set,
                          registre::Fiche{.fichier = id, .projet = PROJET_ENVOI, .version = 1, .empreinte = "",
                                          .taille = 3, .modifie = 1'600'000'000, .origine = "poste"});
    registre::appliquer(*app);
    // Registry and ledger both describe the file exactly as it is on disk. No upload is due, the
    // result is 1, and what moves afterwards is due to the rename.
    miroir::noter_fait(*app, set, 3, 1'600'000'000, id);
    const auto titre = set.parent_path() / "Refrain.als";
    if (c.titre_pris) ecrire(titre, "autre");
    // The log written for an earlier Live case would otherwise still be there for the next one.
    fs::remove(log_de_live);
    std::vector<plateforme::ProcessusNomme> processus;
    if (c.live != Live::absent) {
      ecrire(log_de_live, c.live == Live::ouvert_sur_le_set
                              ? "info: Loading document \"" + set.string() + "\"\n"
                              : std::string("démarrage\n"));
      processus.push_back({"7", "Live"});
    }
    liste_processus->poser_processus(processus);
    if (c.reponse) d->reponse_procedure("renommer_fichier", c.reponse->first, c.reponse->second);
    const auto appels_avant = d->appels("renommer_fichier").size();
    const auto lignes_avant = lignes(c.ligne);
    const std::string ligne_renomme =
        fmt::format("ouvrir : session « {} » renommée « {} »", set.filename().string(), c.devient.value_or(""));
    const auto renommes_avant = lignes(ligne_renomme);

    EXPECT_EQ(mener(monter_projet(*app, PROJET_ENVOI, racine / "projets" / c.dossier, {set})), 1u)
        << "the set, known and unchanged, counts";
    d->oublier_procedure("renommer_fichier");

    // Where the set must be now, renamed or not, so that the checks on content, record and ledger
    // are the same for both.
    const auto neuf = set.parent_path() / c.devient.value_or(set.filename().string());
    EXPECT_EQ(fs::exists(set), !c.devient);
    EXPECT_EQ(lire(neuf), "set");
    if (c.titre_pris) {
      EXPECT_EQ(lire(titre), "autre");
    } else if (!c.devient) {
      EXPECT_FALSE(fs::exists(titre));
    }
    if (!c.ligne.empty()) {
      EXPECT_EQ(lignes(c.ligne), lignes_avant + 1) << journal_appli();
    }
    registre::appliquer(*app);
    const auto reg = registre::lire(*app);
    ASSERT_TRUE(reg->fichiers.contains(registre::cle_du_chemin(neuf)));
    EXPECT_EQ(reg->fichiers.at(registre::cle_du_chemin(neuf)).fichier, id);
    const auto fait = fait_du_chemin(*app, neuf);
    ASSERT_TRUE(fait);
    EXPECT_EQ(fait->fichier, id);
    if (c.devient) {
      EXPECT_FALSE(reg->fichiers.contains(registre::cle_du_chemin(set)));
      EXPECT_EQ(lignes(ligne_renomme), renommes_avant + 1);
    }
    // The site is asked only for a set about to take its title.
    const auto appels = d->appels("renommer_fichier");
    // The condition reads as (devient or reponse) ? 1 : 0. The refused round trip keeps its name
    // but was still asked about, so it counts as one call; a set kept for a local reason counts as
    // none.
    EXPECT_EQ(appels.size(), appels_avant + (c.devient || c.reponse ? 1 : 0));
    std::vector<json> noms;
    for (const auto& f : d->base().lire("files"))
      if (f.contains("id") && f.at("id") == id) noms.push_back(f.at("name"));
    // With a planned answer the double's own procedure does not run, so the row keeps its old
    // name. After the 500, the two sides differ: "Refrain.als" here, the dated name on the site.
    const bool renomme_sur_le_site = c.devient && !c.reponse;
    EXPECT_EQ(noms, std::vector<json>{renomme_sur_le_site ? neuf.filename().string() : set.filename().string()});
    if (renomme_sur_le_site) {
      EXPECT_EQ(appels.back(), (json{{"p_file", id}, {"p_nom", "Refrain.als"}}));
    }
  }
  liste_processus->poser_processus(std::vector<plateforme::ProcessusNomme>{});
}

}  // namespace
}  // namespace vrix::ouvrir
