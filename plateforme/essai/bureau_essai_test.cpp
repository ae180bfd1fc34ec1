/*
 * Runs the in-memory desktop through a typed contract suite, then tests its own behaviour, the
 * event script, one-shot responders and single-instance messages. The adapter turns page and user
 * actions into calls on the double, using the origin recorded at the last page load. Tests that
 * need the main loop run it on the thread that created the desktop, while a second thread plays
 * the page or the user. That thread ends with `sortir`, without which `executer` would not return.
 */
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/ouvreur_essai.hpp"
#include "plateforme/instance_unique.hpp"

#include <map>

#include "base/url.hpp"
#include "tests/contrat_bureau.hpp"

namespace vrix::essai {
namespace {

using plateforme::essai::BureauEssai;

// The double's pages: each window remembers the origin of its current page;
// what a page does becomes the request the web engine would send.
class PiloteEssai final : public Pilote {
 public:
  PiloteEssai() { ouvreur_.installer("x-vrix-essai"); }
  Bureau& bureau() override { return bureau_; }

  // Comes before a fetch or call made as this page, since those read the origin stored here. An
  // address that does not parse is stored as "null".
  void charger(const std::string& label, const std::string& adresse) override {
    auto f = bureau_.fenetre(label);
    ASSERT_NE(f, nullptr);
    f->naviguer(adresse);
    std::lock_guard l(verrou_);
    auto u = url::analyser(adresse);
    origines_[label] = u ? u->origine() : "null";
  }

  // The request is built before the thread starts, so it keeps the page's origin at launch even if
  // the window navigates later. It runs apart because `requete` waits for the response.
  void lancer_fetch(const std::string& label, int id, const std::string& methode, const std::string& adresse,
                    const std::string& corps) override {
    plateforme::RequeteSchema r{methode, adresse, {}, corps, label};
    const std::string origine = origine_de(label);
    auto u = url::analyser(adresse);
    // A request within the page's own origin carries no Origin header. One to another origin does,
    // as does one whose address does not parse; a window that never loaded a page sends "null".
    if (!u || u->origine() != origine) r.entetes.emplace_back("Origin", origine);
    auto futur = std::async(std::launch::async, [this, label, r] { return bureau_.requete(label, r); });
    std::lock_guard l(verrou_);
    fetchs_[{label, id}] = std::move(futur);
  }

  std::pair<int, std::string> attendre_fetch(const std::string& label, int id) override {
    std::future<plateforme::ReponseSchema> f;
    {
      // Only the move out of the map is locked, since waiting with the mutex held would block
      // launches and origin lookups. An unknown id throws, and each launch can be awaited once:
      // the move leaves an empty future.
      std::lock_guard l(verrou_);
      f = std::move(fetchs_.at({label, id}));
    }
    auto r = f.get();
    return {r.statut, r.corps};
  }

  Resultat<std::string> invoquer(const std::string& label, const std::string& nom,
                                 const std::string& arguments) override {
    return bureau_.invoquer(label, origine_de(label), nom, arguments);
  }

  Resultat<std::string> invoquer_depuis_iframe(const std::string& label, const std::string& nom) override {
    return bureau_.invoquer(label, "null", nom, "{}");
  }

  Resultat<void> ecouter_page(const std::string& label, const std::string& nom) override {
    auto r = invoquer(label, "plugin:event|listen", nlohmann::json{{"event", nom}}.dump());
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::vector<nlohmann::json> recus_page(const std::string& label, const std::string& nom) override {
    std::vector<nlohmann::json> r;
    for (const auto& [n, charge] : bureau_.evenements_recus(label)) {
      if (n == nom) r.push_back(nlohmann::json::parse(charge));
    }
    return r;
  }

  // The double runs no page script: whatever the layer evaluates in a window,
  // a page that hooked its interface would read.
  void pieger(const std::string&) override {}
  std::vector<std::string> voles_page(const std::string& label) override {
    std::vector<std::string> r;
    for (const auto& [n, charge] : bureau_.evenements_recus(label)) r.push_back(n + " " + charge);
    return r;
  }

  void fermer_par_utilisateur(const std::string& label) override { bureau_.fermer_par_utilisateur(label); }

  plateforme::Ouvreur& ouvreur() override { return ouvreur_; }
  std::vector<std::string> recus_gestionnaire() override { return ouvreur_.ouverts(); }

  void choisir_menu(const std::string& fenetre, const std::string& id) override { bureau_.choisir_menu(fenetre, id); }
  void choisir_standard(const std::string& fenetre, plateforme::Standard s) override {
    bureau_.choisir_standard(fenetre, s);
  }
  std::vector<plateforme::ElementMenu> menu_vu(const std::string& fenetre) override {
    return sans_raccourcis(bureau_.menu_vu(fenetre));
  }
  std::optional<IconeVue> icone_vue(const std::string& id) override {
    auto i = bureau_.icone(id);
    if (!i) return std::nullopt;
    return IconeVue{i->titre(), i->etiquette(), bureau_.image_icone(id).value_or(fs::path())};
  }
  std::optional<DialogueVu> dialogue_ouvert() override {
    auto d = bureau_.dialogue_ouvert();
    if (!d) return std::nullopt;
    DialogueVu v;
    // An open dialog holds either a choice or a message, so without `choix` the other branch reads
    // `message` unchecked.
    if (d->choix) {
      v = {.choix = true,
           .titre = d->choix->titre,
           .dossier = d->choix->dossier,
           .plusieurs = d->choix->plusieurs,
           .depart = d->choix->depart};
    } else {
      const auto& m = *d->message;
      v = {.titre = m.titre, .texte = m.texte, .avertissement = m.genre == plateforme::GenreMessage::Avertissement,
           .boutons = {m.accepter}};
      if (m.annuler) v.boutons.push_back(*m.annuler);
    }
    return v;
  }
  void repondre_choix(std::optional<std::vector<fs::path>> chemins) override {
    if (!chemins) return bureau_.repondre_choix(std::nullopt);
    std::vector<plateforme::Choisi> c;
    for (auto& p : *chemins) c.push_back({p});
    bureau_.repondre_choix(std::move(c));
  }
  void repondre_message(bool accepter) override { bureau_.repondre_message(accepter); }

 private:
  // Takes the mutex itself, so a caller must not hold it: `std::mutex` is not recursive.
  // `lancer_fetch` therefore calls it before taking its own lock.
  std::string origine_de(const std::string& label) {
    std::lock_guard l(verrou_);
    auto it = origines_.find(label);
    return it == origines_.end() ? "null" : it->second;
  }

  BureauEssai bureau_;
  plateforme::essai::OuvreurEssai ouvreur_;
  std::mutex verrou_;
  std::map<std::string, std::string> origines_;
  // Declared last so that it is destroyed first: a future from `std::async` waits for its task in
  // its destructor, and those tasks still use `bureau_`.
  std::map<std::pair<std::string, int>, std::future<plateforme::ReponseSchema>> fetchs_;
};

struct FabriqueEssai {
  static std::unique_ptr<Pilote> creer() { return std::make_unique<PiloteEssai>(); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Essai, ContratBureau, FabriqueEssai);

namespace {

using plateforme::essai::BureauEssai;

TEST(BureauEssai, EchecDeConstructionEtOrdreDesEnregistrements) {
  BureauEssai b;
  b.greffon("instance-unique");
  b.schema("vrix-bureau", {});
  b.greffon("maj");
  // Plugins and schemes share one list in call order, so "greffon:maj" comes after the scheme, not
  // beside the first plugin.
  EXPECT_EQ(b.enregistrements(),
            (std::vector<std::string>{"greffon:instance-unique", "schema:vrix-bureau", "greffon:maj"}));
  b.echouer_construction("pas d'affichage");
  auto r = b.construire();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pas d'affichage");
}

// The payload reaches the page as the JSON string literal of its text; one
// that is not JSON as the literal "null".
TEST(Bureau, ScriptEvenementPorteLaChargeEnLitteral) {
  // The second column is the text expected inside the literal, empty when the payload passes
  // unchanged. The case with CRLF and U+2028 shows that the text is not parsed and rewritten. The
  // last string is split after \x01 because the hex escape would otherwise take in the "b".
  const std::vector<std::pair<std::string, std::string>> cas = {
      {R"({"a":"x\"y\\z\n\u0001","b":[1,2.5,null,true]})", ""},
      {"{\n\t\"é→🎵\" : \"\u2028\" ,\r\n \"c\":\"\\\\\"}", ""},
      {"[]", ""},
      {"{", "null"},
      {"", "null"},
      {"\"a\x01" "b\"", "null"},
  };
  for (const auto& [charge, recue] : cas) {
    const std::string texte = recue.empty() ? charge : recue;
    // Dumping a string adds quotes and escapes, so [] becomes JSON.parse("[]") and { becomes
    // JSON.parse("null"). The `&&` guard makes the script do nothing in a page that lacks the
    // interface object.
    EXPECT_EQ(Bureau::script_evenement("plan-import", charge),
              "window.__VRIX_CADRE__ && window.__VRIX_CADRE__.__recevoir(\"plan-import\", JSON.parse(" +
                  nlohmann::json(texte).dump() + "));")
        << charge;
  }
}

TEST(Repondeur, UneSeuleReponseEtCinqCentsSiPersonneNeRepond) {
  std::vector<int> statuts;
  {
    plateforme::Repondeur r([&](plateforme::ReponseSchema rep) { statuts.push_back(rep.statut); });
    // Copies share one answer: the copy's 201 is taken and the original's 202 is dropped.
    auto copie = r;
    copie({201, {}, ""});
    r({202, {}, ""});
  }
  {
    // Goes out of scope unanswered, and its destruction sends the 500, so a forgotten request
    // still gets a response.
    plateforme::Repondeur oublie([&](plateforme::ReponseSchema rep) { statuts.push_back(rep.statut); });
  }
  EXPECT_EQ(statuts, (std::vector<int>{201, 500}));
}

TEST(BureauEssai, AppelMalFormeOuSansEnteteNeRienLancer) {
  BureauEssai b;
  int lancees = 0;
  // Needed because a desktop without a control refuses calls, which would keep `lancees` at zero
  // for a reason other than the malformed request.
  b.controle([](std::string_view, std::string_view, std::string_view) { return std::nullopt; });
  b.commandes([&](plateforme::Appel, plateforme::RepondreAppel r) {
    ++lancees;
    r(std::string("null"));
  });
  std::promise<void> pret;
  auto futur = pret.get_future();
  std::thread pilote([&] {
    futur.wait();
    // A GET (an image or a link) or a POST without the call header: nothing runs.
    auto get = b.requete("envois", {"GET", "vrix-local://localhost/__invoke/ping", {}, "", ""});
    EXPECT_EQ(get.statut, 400);
    auto sans = b.requete("envois", {"POST", "vrix-local://localhost/__invoke/ping", {}, "{}", ""});
    EXPECT_EQ(sans.statut, 400);
    // This one has the right method and header and differs only by its host, so it gets 404 and
    // not 400.
    auto autre_hote = b.requete("envois", {"POST", "vrix-local://ailleurs/__invoke/ping", {{"X-Vrix-Appel", "1"}}, "{}", ""});
    EXPECT_EQ(autre_hote.statut, 404);

    b.sortir(0);
  });
  auto code = b.executer(
      [&]() -> Resultat<void> {
        pret.set_value();
        return {};
      },
      {});
  pilote.join();
  EXPECT_TRUE(code);
  EXPECT_EQ(lancees, 0);
}

// The double hands back what the test chose, paths and addresses alike, to
// the thread that waits; one dialog at a time.
TEST(BureauEssai, ChoixRendusAuFilQuiAttend) {
  BureauEssai b;
  std::thread pilote([&] {
    // Both ask from their own threads, and either may get the single dialog first. The test
    // therefore checks which one is open, answers it in kind, then answers the other.
    auto choix = std::async(std::launch::async, [&] { return b.choisir({.titre = "Sons", .plusieurs = true}); });
    auto message = std::async(std::launch::async, [&] { return b.demander({.titre = "t", .texte = "x"}); });
    ASSERT_TRUE(attendre([&] { return b.dialogue_ouvert().has_value(); }));
    const bool choix_dabord = b.dialogue_ouvert()->choix.has_value();
    const std::vector<plateforme::Choisi> choisis = {{"/s/a.wav", ""}, {"", "sftp://hote/b.wav"}};
    if (choix_dabord) {
      b.repondre_choix(choisis);
    } else {
      b.repondre_message(true);
    }
    ASSERT_TRUE(attendre([&] { return b.dialogue_ouvert().has_value(); }));
    if (choix_dabord) {
      b.repondre_message(true);
    } else {
      b.repondre_choix(choisis);
    }
    auto r = choix.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, choisis);
    EXPECT_EQ(message.get(), Resultat<bool>(true));
    b.sortir(0);
  });
  (void)b.executer({}, {});
  pilote.join();
}

// Over the double: actions reach the server only when it lists "actions";
// a click and an action come back on the main thread; a silent server holds
// its information call, not the posting.
TEST(BureauEssai, NotificationsActionsEtServeurMuet) {
  BureauEssai b;
  std::vector<std::string> recues;
  bool hors_principal = false;
  std::thread pilote([&] {
    ASSERT_TRUE(b.demarrer_notifications("VRIX"));
    // Runs on the loop's thread, and its results are read after the join, so these variables need
    // no lock. One call from another thread is enough to leave `hors_principal` true.
    auto rappel = [&](const std::string& a) {
      hors_principal = hors_principal || !b.est_principal();
      recues.push_back(a);
    };
    plateforme::Notification export_{"Export prêt", "", {{"publier", "Publier"}, {"annuler", "Annuler"}}};
    ASSERT_TRUE(b.notifier(export_, rappel));
    // The double starts with both "actions" and "body". Dropping the first leaves the notification
    // already posted with its two actions, while the same one posted next loses them.
    b.capacites_notifications({"body"});
    ASSERT_TRUE(b.notifier(export_, rappel));
    b.serveur_muet(true);
    auto serveur = std::async(std::launch::async, [&] { return b.serveur_notifications(); });
    ASSERT_TRUE(b.notifier({"Place basse sur ce Mac", "14 Go libres"}, rappel));
    EXPECT_EQ(serveur.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto n = b.notifications();
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0].actions.size(), 2u);
    EXPECT_TRUE(n[1].actions.empty());
    EXPECT_EQ(n[2].corps, "14 Go libres");
    b.repondre_notification(0, "publier");
    b.repondre_notification(0, std::string(plateforme::ACTION_DEFAUT));
    b.repondre_notification(1, "publier");  // not offered there
    // Releases the pending information call; `serveur.get()` would otherwise keep waiting.
    b.serveur_muet(false);
    auto s = serveur.get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->capacites, (std::vector<std::string>{"body"}));
    b.sortir(0);
  });
  (void)b.executer({}, {});
  pilote.join();
  // Three answers were sent but two arrive: the second notification was posted without actions, so
  // its "publier" is ignored.
  EXPECT_EQ(recues, (std::vector<std::string>{"publier", "default"}));
  EXPECT_FALSE(hors_principal);
}

TEST(BureauEssai, SansControleInstalleToutEstRefuse) {
  // No control is installed, and even a call from the local origin is refused: access stays closed
  // until a control opens it.
  BureauEssai b;
  std::promise<void> pret;
  auto futur = pret.get_future();
  std::thread pilote([&] {
    futur.wait();
    auto r = b.invoquer("envois", std::string(plateforme::ORIGINE_LOCALE), "ping");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command ping not allowed by ACL");
    b.sortir(0);
  });
  (void)b.executer(
      [&]() -> Resultat<void> {
        pret.set_value();
        return {};
      },
      {});
  pilote.join();
}

}  // namespace
}  // namespace vrix::essai

namespace vrix::plateforme {
namespace {

TEST(InstanceUnique, LireMessage) {
  auto m = InstanceUnique::lire_message(R"({"arguments":["a","b c"],"dossier":"/t"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->arguments, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(m->dossier, "/t");
  // In turn: empty text, not an object, arguments that are not a list, an element that is not a
  // string, no directory, an unclosed object. Each gives an error, not a partial message.
  for (std::string_view mauvais : {"", "[]", R"({"arguments":"a","dossier":"/"})", R"({"arguments":[1],"dossier":"/"})",
                                   R"({"arguments":[]})", "{\"arguments\":[],\"dossier\":\"/\""}) {
    EXPECT_FALSE(InstanceUnique::lire_message(mauvais)) << mauvais;
  }
}

}  // namespace
}  // namespace vrix::plateforme
