/*
 * Runs the folder reading against real trees in a sandbox, and checks the plan's JSON and its
 * adjustments on plans built by hand. The fixture registers the import state and gives each test
 * an import folder; tests fill it with files, read it, then compare a short text of each batch,
 * the exclusions and the totals. What is already on the site is put in the state before reading,
 * as fingerprints of known contents. The last test puts pipes, devices and odd names in the
 * folder, and follows the plan up to the event sent to the panel.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "envois/empreinte.hpp"
#include "import/importation.hpp"
#include "noyau/appli.hpp"
#include "tests/appli_essai.hpp"

namespace vrix::importation {
namespace {

using namespace std::chrono_literals;

// One line per batch: title, artist, project, creation, kept, then its entries.
std::vector<std::string> resume(const Plan& plan) {
  std::vector<std::string> lignes;
  for (const auto& l : plan.lots) {
    // An absent artist or project shows as a dash, and a project without a title as a question
    // mark. A batch to create reads: Alpha (Bob) → - à créer : a.wav=doublon b.wav=neuf.
    std::string ligne = fmt::format("{} ({}) → {}{}{} :", l.titre, l.artiste.value_or("-"),
                                    l.projet ? *l.projet + " " + l.projet_titre.value_or("?") : "-",
                                    l.a_creer ? " à créer" : "", l.retenu ? " retenu" : "");
    for (const auto& f : l.fichiers) {
      ligne += fmt::format(" {}{}={}", f.sous_dossier ? *f.sous_dossier + "/" : "", f.nom, nom_du_sort(f.sort));
    }
    lignes.push_back(std::move(ligne));
  }
  return lignes;
}

// Filled by position in the cases: {2, 10, 0, 1, 0, 2} means 2 files to send for 10 bytes, none
// already sent, 1 duplicate, no session and 2 batches without a project. The defaulted comparison
// checks all six at once.
struct Totaux {
  std::uint64_t fichiers, octets, deja, doublons, sessions, sans_projet;
  bool operator==(const Totaux&) const = default;
};

Totaux totaux(const Plan& p) {
  // Must follow the order of the fields in Totaux: they all have the same type, so a swap would
  // compile.
  return {p.total_fichiers, p.total_octets, p.deja_envoyes, p.doublons, p.sessions, p.sans_projet};
}

class PlanImport : public essai::AppliEssai {
 protected:
  void SetUp() override {
    // The base comes first: app and racine are used right after it.
    AppliEssai::SetUp();
    // The tests and ajuster_plan fetch this state by its type, so it must be registered before
    // they run.
    app->gerer(Importation{});
    dossier = racine / "import";
    fs::create_directories(dossier);
  }
  void poser(const std::string& chemin, std::string_view contenu) {
    // Parents are made on the way, so a case describes a whole tree by its file paths alone.
    fs::create_directories((dossier / chemin).parent_path());
    ecrire(dossier / chemin, contenu);
  }
  // The fingerprint of some content, as a file of the sandbox would have it.
  std::string empreinte_de(std::string_view contenu) {
    // Written beside the import folder, not inside it, and removed afterwards, so that a reading
    // never meets it.
    const fs::path p = racine / "etalon";
    ecrire(p, contenu);
    auto e = empreinte(*app, p, contenu.size());
    fs::remove(p);
    return e.value_or("");
  }
  Plan lire(const std::vector<commun::Entree>& projets = {}) { return lire_dossier(*app, dossier, projets); }

  fs::path dossier;  // in the sandbox, once it exists
};

TEST_F(PlanImport, LectureDUnDossier) {
  struct Cas {
    std::string nom;
    std::vector<std::pair<std::string, std::string>> fichiers;
    std::vector<commun::Entree> projets;
    std::vector<std::string> lots;
    std::vector<std::string> exclusions;
    Totaux totaux;
    // The initialisers of these last two let most cases leave them out.
    std::vector<std::string> envoyes{};  // contents already on the site
    std::vector<std::string> nuage{};    // placeholders without local data
  };
  // Chanson é is there to show that accents count: a folder named Chanson e must match neither it
  // nor Chanson.
  const std::vector<commun::Entree> site = {{"p1", "Chanson"}, {"p2", "Démo"}, {"p3", "Chanson é"}};
  // The totals can be checked by hand. In the first case, même takes 5 bytes, its ê being two, and
  // autre 5: 10 to send, the second même being a duplicate. In the cloud case, both files hold the
  // same 10 bytes, but the placeholder has no fingerprint to compare, so both are new and count
  // for 20.
  const std::vector<Cas> cas = {
      {"le premier rencontré est neuf, pas le premier des lots triés",
       {{"Art/Zeta/z.wav", "même"}, {"Bob/Alpha/a.wav", "même"}, {"Bob/Alpha/b.wav", "autre"}},
       {},
       {"Alpha (Bob) → - à créer : a.wav=doublon b.wav=neuf", "Zeta (Art) → - à créer : z.wav=neuf"},
       {"a.wav : même contenu que z.wav"},
       {2, 10, 0, 1, 0, 2}},
      {"déjà envoyé, jamais doublon",
       {{"A/a.wav", "connu"}, {"A/b.wav", "connu"}, {"B/c.wav", "connu"}, {"B/d.wav", "neuf"}},
       {},
       {"A (-) → - à créer : a.wav=dejaenvoye b.wav=dejaenvoye", "B (-) → - à créer : c.wav=dejaenvoye d.wav=neuf"},
       {},
       {1, 4, 3, 0, 0, 2},
       {"connu"}},
      {"les sons vides sont écartés, un lot qui n'a qu'eux disparaît",
       {{"Chanson/vide.wav", ""}, {"Chanson/a.wav", "x"}, {"Vide/rien.wav", ""}},
       {},
       {"Chanson (-) → - à créer : a.wav=neuf"},
       {"vide.wav : fichier vide", "rien.wav : fichier vide"},
       {1, 1, 0, 0, 0, 1}},
      {"un substitut du nuage est neuf et compté",
       {{"Chanson/nuage.wav", "0123456789"}, {"Chanson/copie.wav", "0123456789"}},
       {},
       {"Chanson (-) → - à créer : copie.wav=neuf nuage.wav=neuf"},
       {},
       {2, 20, 0, 0, 0, 1},
       {},
       {"Chanson/nuage.wav"}},
      {"les titres et les projets du site",
       {{"Chanson Project/a.wav", "1"},
        {"DÉMO/b.wav", "2"},
        {"De\xcc\x81mo/c.wav", "3"},
        {"Chanson é/d.wav", "4"},
        {"Chanson e/e.wav", "5"}},
       site,
       {"Chanson Project (-) → p1 Chanson retenu : a.wav=neuf", "Chanson e (-) → - à créer : e.wav=neuf",
        "Chanson é (-) → p3 Chanson é retenu : d.wav=neuf", "De\xcc\x81mo (-) → p2 Démo retenu : c.wav=neuf",
        "DÉMO (-) → p2 Démo retenu : b.wav=neuf"},
       {},
       {5, 5, 0, 0, 0, 1}},
      {"les sessions sont listées, jamais envoyées",
       {{"Chanson/Chanson.als", "set"}, {"Chanson/Samples/k.wav", "kick"}, {"Chanson/Mix.logicx/x", "abc"}},
       site,
       {"Chanson (-) → p1 Chanson retenu : Mix.logicx=session Samples=session"},
       {},
       {0, 0, 0, 0, 2, 0}},
      {"entrées triées par sous-dossier puis nom, en octets",
       {{"Chanson/b.wav", "b"}, {"Chanson/a.wav", "a"}, {"Chanson/B/z.wav", "z"}, {"Chanson/A/y.wav", "y"},
        {"Chanson/A/Y.wav", "Y"}},
       {},
       {"Chanson (-) → - à créer : a.wav=neuf b.wav=neuf A/Y.wav=neuf A/y.wav=neuf B/z.wav=neuf"},
       {},
       {5, 5, 0, 0, 0, 1}},
  };
  for (const auto& c : cas) {
    // Each case starts from an empty folder, or the files of the previous one would join its
    // batches.
    fs::remove_all(dossier);
    fs::create_directories(dossier);
    for (const auto& [chemin, contenu] : c.fichiers) poser(chemin, contenu);
    Envoyes envoyes;
    for (const auto& contenu : c.envoyes) envoyes.emplace(empreinte_de(contenu), "fichier-du-site");
    // The whole set is replaced, so a case without known contents also clears those of the case
    // before.
    app->etat<Importation>().avec([&](Importation& i) { i.envoyes = envoyes; });
    // Marked once the files exist and before the reading, which must then find no fingerprint for
    // them.
    for (const auto& n : c.nuage) nuage->marquer(dossier / n);
    const Plan plan = lire(c.projets);
    EXPECT_EQ(resume(plan), c.lots) << c.nom;
    EXPECT_EQ(plan.exclusions, c.exclusions) << c.nom;
    EXPECT_EQ(totaux(plan), c.totaux) << c.nom;
    // The mark goes by path and several cases use the same folder names, so it is lifted before
    // the next case.
    for (const auto& n : c.nuage) nuage->effacer(dossier / n);
  }
}

TEST_F(PlanImport, ChaqueLotASonIdentifiantEtSesChamps) {
  poser("Nina/Chanson/Sub/a.wav", "aaa");
  poser("Nina/Chanson/b.wav", "bb");
  poser("Nina/Autre/c.wav", "c");
  // One time for access, one for modification; only the second reaches the plan.
  const timespec temps[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dossier / "Nina/Chanson/b.wav").c_str(), temps, 0), 0);
  // Five seconds before 1970: the plan must show 0, not a negative number turned into a huge
  // unsigned one.
  const timespec avant_1970[2] = {{-5, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dossier / "Nina/Chanson/Sub/a.wav").c_str(), avant_1970, 0), 0);
  const Plan plan = lire({{"p1", "Chanson"}});
  ASSERT_EQ(plan.lots.size(), 2u);
  // The 4 that opens the third group is the UUID's version, and the 8, 9, a or b that opens the
  // fourth is its variant.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(plan.lots[0].id, uuid4)) << plan.lots[0].id;
  EXPECT_TRUE(std::regex_match(plan.lots[1].id, uuid4)) << plan.lots[1].id;
  EXPECT_NE(plan.lots[0].id, plan.lots[1].id);
  // A second reading of the same folder gives other ids, so an id only holds for the plan it came
  // with.
  EXPECT_NE(lire().lots[0].id, plan.lots[0].id);

  // Batches are sorted by title: Autre is first, Chanson second.
  const Lot& chanson = plan.lots[1];
  EXPECT_EQ(plan.racine, dossier.string());
  EXPECT_EQ(chanson.dossier, (dossier / "Nina/Chanson").string());
  EXPECT_EQ(chanson.artiste, "Nina");
  // b.wav comes before a.wav because it has no sub-folder; the names only decide between files of
  // the same one.
  EXPECT_EQ(chanson.fichiers,
            (std::vector<FichierDuLot>{
                {(dossier / "Nina/Chanson/b.wav").string(), "b.wav", std::nullopt, 2, 1'700'000'000, Sort::neuf},
                {(dossier / "Nina/Chanson/Sub/a.wav").string(), "a.wav", "Sub", 3, 0, Sort::neuf}}));
}

TEST_F(PlanImport, LeJsonDuPlanOctetPourOctet) {
  // Built by hand, without a disk, so that every value in the expected text is known. The totals
  // are set here and not worked out from the batches.
  Plan plan;
  plan.racine = "/m/Import";
  plan.exclusions = {"v.wav : fichier vide"};
  plan.total_fichiers = 1;
  plan.total_octets = 12;
  plan.sessions = 1;
  plan.sans_projet = 1;
  plan.lots = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", "/m/Import/Nina/A", "Nina", "A", "p1", "Chanson A", false, true,
       {{"/m/Import/Nina/A/x.wav", "x.wav", "Sub", 12, 1700000000, Sort::neuf},
        {"/m/Import/Nina/A/S.logicx", "S.logicx", std::nullopt, 40, 0, Sort::session}}},
      {"2b4e28ba-2fa1-41d2-883f-0016d3cca427", "/m/Import/B", std::nullopt, "B", std::nullopt, std::nullopt, true,
       false, {{"/m/Import/B/y.wav", "y.wav", std::nullopt, 3, 5, Sort::doublon}}},
  };
  // Compared as text, not parsed, so the order of the keys, the nulls and the numbers without
  // quotes all count.
  EXPECT_EQ(plan_json(plan).dump(),
            R"({"racine":"/m/Import","lots":[{"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","dossier":"/m/Import/Nina/A",)"
            R"("artiste":"Nina","titre":"A","projet":"p1","projet_titre":"Chanson A","a_creer":false,"retenu":true,)"
            R"("fichiers":[{"chemin":"/m/Import/Nina/A/x.wav","nom":"x.wav","sous_dossier":"Sub","taille":12,)"
            R"("modifie":1700000000,"sort":"neuf"},{"chemin":"/m/Import/Nina/A/S.logicx","nom":"S.logicx",)"
            R"("sous_dossier":null,"taille":40,"modifie":0,"sort":"session"}]},)"
            R"({"id":"2b4e28ba-2fa1-41d2-883f-0016d3cca427","dossier":"/m/Import/B","artiste":null,"titre":"B",)"
            R"("projet":null,"projet_titre":null,"a_creer":true,"retenu":false,"fichiers":[{"chemin":"/m/Import/B/y.wav",)"
            R"("nom":"y.wav","sous_dossier":null,"taille":3,"modifie":5,"sort":"doublon"}]}],)"
            R"("exclusions":["v.wav : fichier vide"],"total_fichiers":1,"total_octets":12,"deja_envoyes":0,)"
            R"("doublons":0,"sessions":1,"sans_projet":1})");
  // An empty plan still has all its keys, with empty arrays rather than nulls.
  EXPECT_EQ(plan_json(Plan{}).dump(),
            R"({"racine":"","lots":[],"exclusions":[],"total_fichiers":0,"total_octets":0,"deja_envoyes":0,)"
            R"("doublons":0,"sessions":0,"sans_projet":0})");
}

TEST_F(PlanImport, AjusterUnLot) {
  // Two batches share the id l1, to show that an adjustment touches the first one only.
  Plan depart;
  depart.lots = {{"l1", "/a", std::nullopt, "A", "p1", "Chanson", false, true, {}},
                 {"l2", "/b", std::nullopt, "B", std::nullopt, std::nullopt, true, false, {}},
                 {"l1", "/c", std::nullopt, "C", "p3", "Autre", false, true, {}}};
  struct Cas {
    std::string nom;
    Ajustement a;
    bool trouve;
    Lot attendu;  // the first batch named "l1" afterwards
  };
  const Lot l1 = depart.lots[0];
  // Builds an expected batch from an untouched copy of l1, so each case states only what changes.
  auto avec = [&](auto f) {
    Lot l = l1;
    f(l);
    return l;
  };
  // Gives back a change for avec: no project, no title, and kept or not as asked. It leaves
  // a_creer alone, which is false in l1.
  auto sans_projet = [](bool retenu) {
    return [retenu](Lot& l) {
      l.projet.reset();
      l.projet_titre.reset();
      l.retenu = retenu;
    };
  };
  // Fields left out of an adjustment keep their defaults, which is how a case tells an absent
  // project from an empty one. Both an empty project and none at all appear with creation asked:
  // the first makes the batch one to create, the second changes nothing.
  const std::vector<Cas> cas = {
      {"retenu seul", {.lot = "l1", .retenu = false}, true, avec([](Lot& l) { l.retenu = false; })},
      {"projet vide et création : reste retenu", {.lot = "l1", .projet = "", .creer = true}, true,
       avec([&](Lot& l) {
         sans_projet(true)(l);
         l.a_creer = true;
       })},
      {"projet vide sans création : plus retenu", {.lot = "l1", .projet = ""}, true, avec(sans_projet(false))},
      {"projet vide, retenu demandé, sans création : pas retenu", {.lot = "l1", .retenu = true, .projet = ""}, true,
       avec(sans_projet(false))},
      {"un autre projet", {.lot = "l1", .projet = "p9", .projet_titre = "Neuf", .creer = true}, true,
       avec([](Lot& l) {
         l.projet = "p9";
         l.projet_titre = "Neuf";
       })},
      {"titre et création sans projet : ignorés", {.lot = "l1", .projet_titre = "X", .creer = true}, true, l1},
      {"lot inconnu", {.lot = "l9", .retenu = false}, false, l1},
  };
  for (const auto& c : cas) {
    // Every case starts from a fresh copy, so none sees the changes of another.
    Plan p = depart;
    EXPECT_EQ(ajuster(p, c.a), c.trouve) << c.nom;
    EXPECT_EQ(p.lots[0], c.attendu) << c.nom;
    EXPECT_EQ(p.lots[1], depart.lots[1]) << c.nom;
    // The second l1, which a search that went on past the first match would have changed.
    EXPECT_EQ(p.lots[2], depart.lots[2]) << c.nom;
  }
  // A batch to create, given a project: no longer to create, and not kept for it.
  Plan p = depart;
  ajuster(p, {.lot = "l2", .projet = "p5"});
  EXPECT_FALSE(p.lots[1].a_creer);
  EXPECT_EQ(p.lots[1].projet, "p5");
  // ajuster sets kept only when asked to; giving a project is not enough.
  EXPECT_FALSE(p.lots[1].retenu);
}

TEST_F(PlanImport, EntreesHostilesDansLeDossier) {
  poser("Chanson/a.wav", "son");
  // Opening a pipe to read waits for a writer, and none will come. Its size of 0 is what must keep
  // it from being opened.
  ASSERT_EQ(::mkfifo((dossier / "Chanson/x.wav").c_str(), 0644), 0);
  // The link leads to a device of size 0, so it is left out as an empty file would be.
  fs::create_symlink("/dev/null", dossier / "Chanson/z.wav");
  // A file that says more than it gives: read, it ends before its size.
  const fs::path retreci = "/sys/devices/system/cpu/online";
  // Files under /sys usually announce a fixed size, whatever they hold. Where this one is missing
  // or announces too little, the test goes on without it.
  const bool avec_retreci = fs::exists(retreci) && fs::file_size(retreci) > 16;
  if (avec_retreci) fs::create_symlink(retreci, dossier / "Chanson/retreci.wav");
  // A line break and quotes, which the JSON must escape.
  poser("Ligne\nsaut/\"guillemet\".wav", "g");
  // Bytes that are not UTF-8, in the folder's name and in the file's.
  poser("Octets \xff\xfe/b\xe9.wav", "e");

  // Read on another thread, so that a reading stuck on the pipe ends as a failure after 20 seconds
  // instead of hanging the whole run.
  auto lecture = std::async(std::launch::async, [&] { return lire(); });
  if (lecture.wait_for(20s) != std::future_status::ready) {
    // Let the reader go before failing.
    const int fd = ::open((dossier / "Chanson/x.wav").c_str(), O_WRONLY | O_NONBLOCK);
    // Opening the pipe for writing is enough to wake a reader waiting on it. Without a reader, the
    // non-blocking open fails and there is nothing to close.
    if (fd >= 0) ::close(fd);
    // FAIL leaves the function, and the destructor of a future from std::async waits for its
    // thread: a reader still blocked would hang here.
    FAIL() << "la lecture ne s'est pas terminée";
  }
  const Plan plan = lecture.get();
  EXPECT_EQ(plan.exclusions, (std::vector<std::string>{"x.wav : fichier vide", "z.wav : fichier vide"}));
  const auto chanson = std::ranges::find(plan.lots, std::string("Chanson"), &Lot::titre);
  ASSERT_NE(chanson, plan.lots.end());
  std::vector<std::string> noms;
  for (const auto& f : chanson->fichiers) noms.push_back(f.nom + "=" + std::string(nom_du_sort(f.sort)));
  if (avec_retreci) {
    // The file that ends before its size has no fingerprint, so it stays in the batch as new.
    EXPECT_EQ(noms, (std::vector<std::string>{"a.wav=neuf", "retreci.wav=neuf"}));
  } else {
    EXPECT_EQ(noms, (std::vector<std::string>{"a.wav=neuf"}));
  }

  // This dump uses the strict handler, which throws on invalid UTF-8: getting through shows that
  // the plan's strings were already made valid, before emettre_plan's own replacement.
  const std::string texte = plan_json(plan).dump();
  const auto relu = nlohmann::json::parse(texte, nullptr, false);
  ASSERT_FALSE(relu.is_discarded()) << texte;
  // Each bad byte became one U+FFFD, written ef bf bd: two in the folder's name, one in the
  // file's.
  EXPECT_NE(texte.find("Octets \xef\xbf\xbd\xef\xbf\xbd/b\xef\xbf\xbd.wav"), std::string::npos) << texte;
  std::set<std::string> titres;
  for (const auto& l : relu["lots"]) titres.insert(l["titre"].get<std::string>());
  // A name that is not UTF-8 has no text of its own.
  EXPECT_EQ(titres, (std::set<std::string>{"", "Chanson", "Ligne\nsaut"}));

  emettre_plan(*app, plan);
  const auto emis = bureau->evenements_emis();
  ASSERT_FALSE(emis.empty());
  EXPECT_EQ(emis.back().first, "plan-import");
  // Compared once parsed, where the order of keys does not count; that order is checked in the
  // JSON test.
  EXPECT_EQ(nlohmann::json::parse(emis.back().second), relu);
}

}  // namespace
}  // namespace vrix::importation
