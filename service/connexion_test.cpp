/*
 * Checks the sign-in return at two levels. Tables first feed the pure readers accepted and refused
 * texts, with the exact reason expected for each refusal. The fixture then runs whole returns on a
 * desktop double, writing the record itself and judging by what is left: journal lines, the record
 * file, the window's address and its show counts. Refusals are finished when retour comes back, so
 * they are checked at once, while an accepted return navigates from a coroutine and has to be
 * waited for. A wrapping window adds what the double does not tell, the cookies present at each
 * navigation.
 */
#include "service/connexion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "tests/appli_essai.hpp"
#include "tests/attendre.hpp"

namespace vrix::connexion {
namespace {

using plateforme::Cookie;

// Passed straight to examiner in the table test and set as the site by the fixture, so both levels
// expect callbacks under the same prefix, port included.
constexpr std::string_view SITE = "https://localhost:8443";

// ---- Pure readers ---------------------------------------------------------

TEST(LectureAttente, FormesAccepteesEtRefusees) {
  // Pairs each text with the value expected from it. The accepted ones cover the object, the
  // one-element array and the largest 64-bit value; the next number up is refused. A repeated key
  // spoils the record even when it is not "depuis", and so does anything after the first JSON
  // value.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cas[] = {
      {R"({"depuis":5})", 5},
      {R"({"autre":[1,{"x":null}],"depuis":7,"fin":"z"})", 7},
      {R"([9])", 9},
      {R"( {"depuis":18446744073709551615} )", std::numeric_limits<std::uint64_t>::max()},
      {R"({"depuis":5,"depuis":6})", std::nullopt},
      {R"({"depuis":5,"autre":1,"autre":2})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"Depuis":5})", std::nullopt},
      {R"({"depuis":-1})", std::nullopt},
      {R"({"depuis":5.0})", std::nullopt},
      {R"({"depuis":"5"})", std::nullopt},
      {R"({"depuis":null})", std::nullopt},
      {R"({"depuis":18446744073709551616})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(["1"])", std::nullopt},
      {R"(5)", std::nullopt},
      {R"({"depuis":5} {})", std::nullopt},
      {R"({"depuis":5)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [texte, attendu] : cas) {
    // Reduced to an optional number because Attente has no comparison of its own; a refused text
    // becomes nullopt and still compares.
    const auto lu = lire_attente(texte);
    EXPECT_EQ(lu ? std::optional(lu->depuis) : std::nullopt, attendu) << texte;
  }
  // What the navigation policy writes reads back.
  EXPECT_EQ(lire_attente(en_json({1781000000}))->depuis, 1781000000u);
}

// Fixes both the rebuilt address and the order of the checks. Where several reasons apply, the
// expected one is the first reached: unreadable address, wrong scheme, no sign-in under way,
// provider's error, then missing code.
TEST(ExamenRetour, AdresseDeRappelOuRaison) {
  const std::string rappel = std::string(SITE) + "/auth/callback?";
  struct Cas {
    std::string_view adresse;
    bool attente;
    Resultat<std::string> attendu;
  };
  // Some rows break two rules at once to pin that order: a foreign scheme with no sign-in under
  // way reports the scheme, and "error=x" with none under way reports the missing sign-in. "error"
  // refuses even with an empty value, and "codes" is not taken for "code".
  const Cas cas[] = {
      {"vrix-bureau://auth?code=abc", true, rappel + "code=abc"},
      // Every pair, in order, form-encoded again: "+" is a space, "%2B" a plus.
      {"vrix-bureau://auth/retour?etat=a+b%2Bc&code=%41%7e%C3%A9&next=/app", true,
       rappel + "etat=a+b%2Bc&code=A%7E%C3%A9&next=%2Fapp"},
      // Host, path and fragment are not looked at; the scheme is read in lower case.
      {"VRIX-BUREAU://exemple.org:9/x/y?code=1#frag", true, rappel + "code=1"},
      {"vrix-bureau://auth?code", true, rappel + "code="},
      {"vrix-bureau://auth?code=1&error=access_denied", true, std::unexpected("le fournisseur a refusé la connexion")},
      {"vrix-bureau://auth?error=", true, std::unexpected("le fournisseur a refusé la connexion")},
      {"vrix-bureau://auth?etat=1&codes=2&co%64e", true, rappel + "etat=1&codes=2&code="},
      {"vrix-bureau://auth?etat=1&codes=2", true, std::unexpected("retour sans code")},
      {"vrix-bureau://auth", true, std::unexpected("retour sans code")},
      {"https://localhost:8443/auth/callback?code=1", true, std::unexpected("schéma inattendu")},
      {"vrix-bureau-x://auth?code=1", true, std::unexpected("schéma inattendu")},
      {"https://exemple.org/?code=1", false, std::unexpected("schéma inattendu")},
      {"vrix-bureau://auth?code=1", false, std::unexpected("aucun parcours de connexion n'était en cours")},
      {"vrix-bureau://auth?error=x", false, std::unexpected("aucun parcours de connexion n'était en cours")},
      {"vrix-bureau://a b?code=1", true, std::unexpected("adresse illisible")},
      {"vrix-bureau://moi@auth?code=1", true, std::unexpected("adresse illisible")},
      {"code=1", true, std::unexpected("adresse illisible")},
      {"", false, std::unexpected("adresse illisible")},
  };
  // Compares the whole result, so a row fails on a different reason as well as on a different
  // address.
  for (const auto& c : cas) EXPECT_EQ(examiner(c.adresse, c.attente, SITE), c.attendu) << c.adresse;
}

// An empty array is a valid event with no addresses, distinct from nullopt, which stands for a
// payload refused as a whole. One bad element after a good address is enough to lose both.
TEST(LectureLiens, UnTableauDAdressesOuRien) {
  using Liens = std::optional<std::vector<std::string>>;
  const std::pair<std::string_view, Liens> cas[] = {
      {R"(["vrix-bureau://auth?code=1","https://exemple.org/"])",
       std::vector<std::string>{"vrix-bureau://auth?code=1", "https://exemple.org/"}},
      {R"([])", std::vector<std::string>{}},
      {R"(["vrix-bureau://auth?code=1","pas une adresse"])", std::nullopt},
      {R"(["vrix-bureau://auth?code=1",3])", std::nullopt},
      {R"(["vrix-bureau://auth?code=1",null])", std::nullopt},
      {R"("vrix-bureau://auth?code=1")", std::nullopt},
      {R"({"0":"vrix-bureau://auth?code=1"})", std::nullopt},
      {R"(["vrix-bureau://auth?code=1")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [charge, attendu] : cas) EXPECT_EQ(lire_liens(charge), attendu) << charge;
}

// ---- The return on the desktop double -------------------------------------

// A window that notes the cookie names of the store each time it is sent somewhere.
class FenetreTemoin : public plateforme::Fenetre {
 public:
  explicit FenetreTemoin(std::shared_ptr<plateforme::Fenetre> f) : f_(std::move(f)) {}
  // Returns a copy taken under the lock, so a test can poll it while a navigation is being noted
  // on another thread.
  std::vector<std::pair<std::string, std::vector<std::string>>> navigations() {
    std::lock_guard l(verrou_);
    return navigations_;
  }

  const std::string& label() const override { return f_->label(); }
  std::string adresse() override { return f_->adresse(); }
  // The cookies are read before the call is passed on, so each entry shows the store as it stood
  // when the navigation was asked for. That is how a test can tell that clearing came first.
  void naviguer(const std::string& adresse) override {
    std::vector<std::string> noms;
    // A failed read counts as an empty store. The domain is kept beside the name because the same
    // name is set on several domains.
    for (const auto& c : f_->cookies().value_or(std::vector<Cookie>{})) noms.push_back(c.nom + "@" + c.domaine);
    {
      // Held only while the entry is added, not during the calls to the wrapped window.
      std::lock_guard l(verrou_);
      navigations_.emplace_back(adresse, std::move(noms));
    }
    f_->naviguer(adresse);
  }
  void recharger() override { f_->recharger(); }
  void montrer() override { f_->montrer(); }
  void cacher() override { f_->cacher(); }
  void focaliser() override { f_->focaliser(); }
  bool visible() override { return f_->visible(); }
  bool a_le_focus() override { return f_->a_le_focus(); }
  void fermer() override { f_->fermer(); }
  void evaluer(const std::string& s) override { f_->evaluer(s); }
  Resultat<std::string> evaluer_attendre(const std::string& c) override { return f_->evaluer_attendre(c); }
  plateforme::EtatFenetre etat() override { return f_->etat(); }
  Resultat<void> capturer(const fs::path& p) override { return f_->capturer(p); }
  Resultat<std::vector<Cookie>> cookies() override { return f_->cookies(); }
  Resultat<std::vector<Cookie>> cookies_de(const std::string& a) override { return f_->cookies_de(a); }
  Resultat<void> supprimer_cookie(const Cookie& c) override { return f_->supprimer_cookie(c); }
  Resultat<void> poser_cookie(const Cookie& c) override { return f_->poser_cookie(c); }
  Resultat<void> declarer_schema_sur(const std::string& n) override { return f_->declarer_schema_sur(n); }
  plateforme::ReponsePosition installer_reponse_position(plateforme::DeciderPosition d) override {
    return f_->installer_reponse_position(std::move(d));
  }
  Resultat<void> zoomer(double facteur) override { return f_->zoomer(facteur); }
  double zoom() override { return f_->zoom(); }

 private:
  std::shared_ptr<plateforme::Fenetre> f_;
  std::mutex verrou_;
  std::vector<std::pair<std::string, std::vector<std::string>>> navigations_;
};

// Gives each test an application set to SITE, with helpers that write the record and read back its
// traces. The record and the journal are read as files in the data folder, so the tests see what
// was really written.
class Retour : public essai::AppliEssai {
 protected:
  Reglages reglages() const override {
    auto r = Reglages::de_construction();
    r.site = std::string(SITE);
    return r;
  }

  // A failed creation is reported as a test failure and gives a null pointer, so a caller that
  // then uses the window depends on this succeeding.
  std::shared_ptr<plateforme::Fenetre> creer_principale() {
    auto f = bureau->creer_fenetre(
        {.label = "principale", .adresse = "https://localhost:8443/app/projects", .titre = "", .focus = false});
    EXPECT_TRUE(f);
    return f ? *f : nullptr;
  }

  // A sign-in that left `il_y_a` seconds ago on the application's clock.
  void noter(std::int64_t il_y_a) {
    // Signed, so that a negative age can be asked for: with the clock at 1000, noter(-1) writes
    // 1001, a sign-in in the future, and noter(900) writes 100.
    const auto maintenant = static_cast<std::int64_t>(commun::maintenant(*app));
    ecrire(donnees() / "connexion.json", en_json({static_cast<std::uint64_t>(maintenant - il_y_a)}));
  }
  // The raw text rather than the parsed value: comparing it before and after a refusal shows that
  // the file was not rewritten, and nullopt means it is gone.
  std::optional<std::string> attente() {
    if (!fs::exists(donnees() / "connexion.json")) return std::nullopt;
    return lire(donnees() / "connexion.json");
  }

  // Keeps only the lines about a return and cuts off what precedes the phrase, so expectations
  // need not know how the journal starts a line. Without a journal file the list is empty.
  std::vector<std::string> lignes() {
    std::vector<std::string> r;
    std::ifstream f(donnees() / "journal.txt");
    for (std::string l; std::getline(f, l);) {
      if (auto p = l.find("retour de connexion"); p != std::string::npos) r.push_back(l.substr(p));
    }
    return r;
  }

  static std::string rappel(std::string_view requete) {
    return std::string(SITE) + "/auth/callback?" + std::string(requete);
  }
  // Polls, because the navigation runs after retour has returned.
  static bool arrive(plateforme::Fenetre& f, const std::string& adresse) {
    return essai::attendre([&] { return f.adresse() == adresse; });
  }
};

// Both edges of the waiting time, then single use: a refused address leaves the record as it was,
// an accepted one removes it.
TEST_F(Retour, NeufCentsSecondesAccepteesNeufCentUneOuEnAvanceRefusees) {
  auto f = creer_principale();
  const std::string refus = "retour de connexion ignoré : aucun parcours de connexion n'était en cours";
  // 901 is one second past the limit and -1 lies one second ahead of the clock; both must give the
  // same reason.
  for (std::int64_t il_y_a : {901, -1}) {
    noter(il_y_a);
    const auto avant = attente();
    retour(*app, "vrix-bureau://auth?code=1");
    EXPECT_EQ(lignes().back(), refus) << il_y_a;
    EXPECT_EQ(attente(), avant) << il_y_a;
  }
  noter(900);
  retour(*app, "vrix-bureau://auth?code=1");
  EXPECT_EQ(lignes().back(), "retour de connexion reçu : la fenêtre termine l'échange");
  EXPECT_EQ(attente(), std::nullopt);
  EXPECT_TRUE(arrive(*f, rappel("code=1"))) << f->adresse();
  // A second address with the same answer finds no sign-in under way.
  retour(*app, "vrix-bureau://auth?code=1");
  EXPECT_EQ(lignes().back(), refus);
}

// Three different refusals in a row with a valid record present. It must survive all of them, so
// that the genuine answer could still be accepted afterwards.
TEST_F(Retour, UnRefusNeChangeQueLeJournalEtMontreLaFenetre) {
  auto f = creer_principale();
  f->cacher();
  noter(10);
  const auto avant = attente();
  // Carries a code as well, to show that the error wins.
  retour(*app, "vrix-bureau://auth?error=access_denied&code=1");
  retour(*app, "https://localhost:8443/auth/callback?code=1");
  retour(*app, "vrix-bureau://auth?state=x");
  EXPECT_EQ(lignes(), (std::vector<std::string>{
                          "retour de connexion ignoré : le fournisseur a refusé la connexion",
                          "retour de connexion ignoré : schéma inattendu",
                          "retour de connexion ignoré : retour sans code",
                      }));
  EXPECT_EQ(attente(), avant);
  EXPECT_EQ(f->adresse(), "https://localhost:8443/app/projects");
  EXPECT_TRUE(f->visible());
  // One show for each refusal, on a window hidden at the start.
  EXPECT_EQ(bureau->compteurs("principale").montrer, 3);
}

// Three ways of having no usable record: no file, a file with a repeated key, and a folder in the
// file's place, which exists but cannot be read as text. None of them is an error of its own in
// the journal.
TEST_F(Retour, SansParcoursLisibleAucunNEstEnCours) {
  creer_principale();
  retour(*app, "vrix-bureau://auth?code=1");
  ecrire(donnees() / "connexion.json", R"({"depuis":1,"depuis":1})");
  retour(*app, "vrix-bureau://auth?code=1");
  fs::remove(donnees() / "connexion.json");
  fs::create_directories(donnees() / "connexion.json");
  retour(*app, "vrix-bureau://auth?code=1");
  EXPECT_EQ(lignes(),
            std::vector<std::string>(3, "retour de connexion ignoré : aucun parcours de connexion n'était en cours"));
}

// Both addresses are handled within the one event. The first removes the record before the second
// is examined, so the second is refused without waiting for the navigation to end.
TEST_F(Retour, DeuxAdressesDansUnEvenementLaSecondeEstRefusee) {
  auto f = creer_principale();
  ecouter_liens(*app);
  noter(0);
  bureau->emettre(std::string(plateforme::EVENEMENT_LIEN_PROFOND),
                  R"(["vrix-bureau://auth?code=premier","vrix-bureau://auth?code=second"])");
  EXPECT_EQ(lignes(), (std::vector<std::string>{
                          "retour de connexion reçu : la fenêtre termine l'échange",
                          "retour de connexion ignoré : aucun parcours de connexion n'était en cours",
                      }));
  EXPECT_TRUE(arrive(*f, rappel("code=premier"))) << f->adresse();
}

// The event is read completely before any address is acted on. A good first address therefore has
// no effect when a later element is bad: no journal, no show, and the record still there.
TEST_F(Retour, UneAdresseIllisibleDansLEvenementLIgnoreEntier) {
  auto f = creer_principale();
  f->cacher();
  ecouter_liens(*app);
  noter(0);
  // In turn: an unreadable second address, an element that is not a string, an object, a broken
  // text, and a lone string in place of an array.
  for (const char* charge : {R"(["vrix-bureau://auth?code=1","vrix-bureau://a b?code=2"])",
                             R"(["vrix-bureau://auth?code=1",{}])", R"({"a":"vrix-bureau://auth?code=1"})", "[",
                             R"("vrix-bureau://auth?code=1")"}) {
    bureau->emettre(std::string(plateforme::EVENEMENT_LIEN_PROFOND), charge);
  }
  EXPECT_FALSE(fs::exists(donnees() / "journal.txt")) << lire(donnees() / "journal.txt");
  EXPECT_TRUE(attente());
  EXPECT_EQ(bureau->compteurs("principale").montrer, 0);
  EXPECT_EQ(f->adresse(), "https://localhost:8443/app/projects");
}

// Installs functions of its own to count constructions and collect the windows brought forward,
// which separates the installed montrer from the window's own.
TEST_F(Retour, UnePrincipaleManquanteEstConstruiteEtUtilisee) {
  int constructions = 0;
  std::vector<std::shared_ptr<plateforme::Fenetre>> montrees;
  // Looks for the window before building it, so the second return must reuse the first one's and
  // leave the count at 1.
  installer(*app, {[&](Appli&) -> Resultat<std::shared_ptr<plateforme::Fenetre>> {
                     if (auto f = bureau->fenetre("principale")) return f;
                     ++constructions;
                     return creer_principale();
                   },
                   [&](Appli&, std::shared_ptr<plateforme::Fenetre> f) { montrees.push_back(std::move(f)); }});
  noter(0);
  retour(*app, "vrix-bureau://auth?code=1&etat=2");
  EXPECT_EQ(constructions, 1);
  auto f = bureau->fenetre("principale");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(montrees, std::vector<std::shared_ptr<plateforme::Fenetre>>{f});
  EXPECT_TRUE(arrive(*f, rappel("code=1&etat=2"))) << f->adresse();
  // Only the successful return is brought to the front; a refusal is shown.
  retour(*app, "vrix-bureau://auth?code=1");
  EXPECT_EQ(constructions, 1);
  EXPECT_EQ(montrees.size(), 1u);
  // The window's own montrer ran once per return, the success and the refusal. The installed
  // function only records its argument, so it adds nothing to this count.
  EXPECT_EQ(bureau->compteurs("principale").montrer, 2);
}

// Without a window there is nowhere to finish the exchange, so the return stops before the record
// is touched and the sign-in stays under way.
TEST_F(Retour, UneConstructionQuiEchoueArreteLeRetour) {
  installer(*app, {[](Appli&) -> Resultat<std::shared_ptr<plateforme::Fenetre>> {
                     return std::unexpected("aucun affichage");
                   },
                   [](Appli&, std::shared_ptr<plateforme::Fenetre>) { ADD_FAILURE(); }});
  noter(0);
  const auto avant = attente();
  retour(*app, "vrix-bureau://auth?code=1");
  // A foreign scheme, yet the same line is expected: the window is asked for before the verdict is
  // reported.
  retour(*app, "https://exemple.org/");
  EXPECT_EQ(lignes(), std::vector<std::string>(2, "retour de connexion : fenêtre absente (aucun affichage)"));
  EXPECT_EQ(attente(), avant);
  // Nothing installed and no window: the same, with the layer's word.
  installer(*app, {});
  // Empty functions were just installed, so the built-in lookup is used, and it finds no window
  // because this test never creates one.
  retour(*app, "vrix-bureau://auth?code=1");
  EXPECT_EQ(lignes().back(), "retour de connexion : fenêtre absente (aucune fenêtre « principale »)");
}

// A window that cannot be shown.
class FenetreRetive final : public FenetreTemoin {
 public:
  using FenetreTemoin::FenetreTemoin;
  // Throws from the first showing, the one that comes before the verdict is looked at.
  void montrer() override { throw std::runtime_error("pas d'affichage"); }
};

// Both showings throw here, the window's own and the installed one. The return must still consume
// the record and load the callback address.
TEST_F(Retour, UnEchecPourMontrerLaFenetreEstIgnore) {
  auto retive = std::make_shared<FenetreRetive>(creer_principale());
  installer(*app, {[retive](Appli&) -> Resultat<std::shared_ptr<plateforme::Fenetre>> { return retive; },
                   [](Appli&, std::shared_ptr<plateforme::Fenetre>) { throw std::runtime_error("pas devant"); }});
  noter(0);
  retour(*app, "vrix-bureau://auth?code=1");
  // An assertion, not an expectation: front() below would be invalid on an empty list.
  ASSERT_TRUE(essai::attendre([&] { return !retive->navigations().empty(); }));
  EXPECT_EQ(retive->navigations().front().first, rappel("code=1"));
  EXPECT_FALSE(attente());
  // A refusal goes through the same showing.
  retour(*app, "https://exemple.org/");
  const auto l = lignes();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "retour de connexion reçu : la fenêtre termine l'échange");
  EXPECT_TRUE(l[1].starts_with("retour de connexion ignoré : ")) << l[1];
}

// Checks which cookies are cleared and that it happens before the page loads, through the names
// noted by the witness at the moment of navigation.
TEST_F(Retour, LesCookiesRadivoDuSitePartentAvantLeChargement) {
  auto temoin = std::make_shared<FenetreTemoin>(creer_principale());
  // The second function is left empty, so the default montrer is used with the witness.
  installer(*app, {[temoin](Appli&) -> Resultat<std::shared_ptr<plateforme::Fenetre>> { return temoin; }, {}});
  auto cookie = [](std::string nom, std::string domaine, std::string chemin = "/") {
    Cookie c;
    c.nom = std::move(nom);
    c.valeur = "v";
    c.domaine = std::move(domaine);
    c.chemin = std::move(chemin);
    return c;
  };
  // Seven cookies that differ from the target in one respect each: path, domain, letter case or a
  // longer name. Only "radivo" on localhost under "/" and "/auth" applies to /auth/callback.
  for (const auto& c : {cookie("radivo", "localhost"), cookie("radivo", "localhost", "/auth"),
                        cookie("radivo", "autre.test"), cookie("Radivo", "localhost"), cookie("radivo2", "localhost"),
                        cookie("sb-ref-auth-token", "localhost"), cookie("radivo", "localhost", "/app")}) {
    ASSERT_TRUE(temoin->poser_cookie(c));
  }
  noter(0);
  retour(*app, "vrix-bureau://auth?code=1");
  ASSERT_TRUE(essai::attendre([&] { return !temoin->navigations().empty(); }));
  // Five of the seven remain, in the order they were set. The last is the "radivo" under /app, a
  // path that does not cover /auth/callback.
  const std::vector<std::string> restants{"radivo@autre.test", "Radivo@localhost", "radivo2@localhost",
                                          "sb-ref-auth-token@localhost", "radivo@localhost"};
  // The whole list is compared, so a second navigation would fail the test too.
  EXPECT_EQ(temoin->navigations(),
            (std::vector<std::pair<std::string, std::vector<std::string>>>{{rappel("code=1"), restants}}));
}

// Goes through start-up with mixed arguments, then through an event, to show that both routes end
// in the same handling.
TEST_F(Retour, AuLancementLesAdressesDuSchemaPuisLEcoute) {
  auto f = creer_principale();
  noter(0);
  // Three of the seven arguments have the scheme and give the three lines below. The https one is
  // skipped without a word, unlike an https address handed straight to retour.
  suivre_liens(*app, {"--discret", "sons/a.wav", "file:///x.wav", "https://localhost:8443/?code=9",
                      "vrix-bureau://auth?code=1", "vrix-bureau:illisible", "vrix-bureau://auth?code=2"});
  EXPECT_EQ(lignes(), (std::vector<std::string>{
                          "retour de connexion reçu : la fenêtre termine l'échange",
                          "retour de connexion ignoré : adresse illisible",
                          "retour de connexion ignoré : aucun parcours de connexion n'était en cours",
                      }));
  EXPECT_TRUE(arrive(*f, rappel("code=1"))) << f->adresse();
  // Listening already: a second call adds no second listener.
  ecouter_liens(*app);
  // A fresh record is needed, since the first accepted argument used up the previous one.
  noter(0);
  bureau->emettre(std::string(plateforme::EVENEMENT_LIEN_PROFOND), R"(["vrix-bureau://auth?code=3"])");
  // Three lines from the launch and one from the event. A second listener would handle the same
  // address again and add a fifth line, a refusal.
  EXPECT_EQ(lignes().size(), 4u);
  EXPECT_EQ(lignes().back(), "retour de connexion reçu : la fenêtre termine l'échange");
  EXPECT_TRUE(arrive(*f, rappel("code=3"))) << f->adresse();
}

}  // namespace
}  // namespace vrix::connexion
