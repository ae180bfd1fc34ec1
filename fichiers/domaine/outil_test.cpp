/*
 * Checks the domain tool's runs end to end against a fake system and a hand-driven clock. One
 * table feeds most scenarios through `executer`, each comparing the printed line and status, the
 * domains left and the signals sent, and for some the full call log. Separate tests cover a run
 * without a container, the order in which `voulus` returns activities, and the time limit. The
 * fake is set up before `executer` starts, because the run works on a thread of its own.
 */
#include "fichiers/domaine/outil.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "plateforme/essai/domaines_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "tests/bac_a_sable.hpp"

namespace vrix::domaine {
namespace {

using namespace std::chrono_literals;
using plateforme::DomaineFournisseur;
using plateforme::essai::DomainesEssai;
using plateforme::essai::HorlogeManuelle;

// Passed first, as `main` does: `executer` searches the whole vector for its options, comparing
// whole strings, so this path matches none of them.
const std::string PROGRAMME = "/Applications/Vrix.app/Contents/MacOS/vrix-fichiers-domaine";

// bibliotheque.json as the application writes it, keys the tool ignores included.
std::string biblio(const std::vector<Activite>& activites) {
  // Made an array from the start: a default json value is null, and an empty input would then
  // write null instead of [].
  nlohmann::json liste = nlohmann::json::array();
  for (const auto& a : activites)
    liste.push_back({{"org", a.org}, {"nom", a.nom}, {"studio", false}, {"projets", nlohmann::json::array()}});
  return nlohmann::json{{"activites", liste}, {"version", 2}}.dump();
}

// One scenario. Rows fill the fields by position, so a new field belongs at the end with a
// default, or existing rows shift.
struct Cas {
  std::string nom;
  // Order matters: removals and signals follow the system's list, and so do the parts of the
  // printed line.
  std::vector<DomaineFournisseur> depart;
  std::optional<std::string> bibliotheque;  // none: no file
  std::vector<std::string> arguments;
  Issue attendu;
  // Compared as a vector, so order counts: a renamed domain is expected in its old place, an added
  // one at the end.
  std::vector<DomaineFournisseur> apres;
  // Identifiers in the order of the calls. A refused signal is listed too, since the request was
  // made; a domain without a manager is not.
  std::vector<std::string> signales;
  std::vector<std::array<std::string, 3>> refus = {};  // operation, identifier, description
  std::vector<std::string> sans_gestionnaire = {};
  // When true, answers arrive on another thread, and the task continues there instead of on the
  // thread that made the request.
  bool d_ailleurs = false;
  // The exact sequence of calls; left unset, the row does not check it.
  std::optional<std::vector<std::string>> appels = {};
};

class OutilDomaine : public essai::BacASable {
 protected:
  fs::path conteneur() const { return racine / "conteneur"; }
};

TEST_F(OutilDomaine, CheminsEtTextes) {
  const DomaineFournisseur a{"org-a", "Alpha"}, b{"org-b", "Beta Été"}, v{"org-v", "Vieux"}, w{"org-w", "Autre"};
  const std::vector<Activite> ab = {{"org-a", "Alpha"}, {"org-b", "Beta Été"}};
  // Take the refused removal: the system holds v, w, a and the file wants a, b. Removing v is
  // refused, which sets the status to 1 but stops nothing; w goes, b is added, and the names close
  // the line. The second listing then gives v, a, b, so v is signalled as well.
  const std::vector<Cas> cas = {
      {"--signaler avec --retirer retire tout et ne signale rien", {a, b}, biblio(ab),
       {PROGRAMME, "--signaler", "--retirer"}, {"Alpha retiré ; Beta Été retiré", 0}, {}, {}},
      {"aucun argument reconnu : une ligne vide après la liste", {a}, biblio(ab), {PROGRAMME, "--autre", "retirer"},
       {"", 0}, {a}, {}, {}, {}, false, std::vector<std::string>{"domaines"}},
      {"le chemin du programme compte parmi les arguments", {a}, {}, {"--retirer"}, {"Alpha retiré", 0}, {}, {}},
      {"--retirer sans domaine", {}, {}, {PROGRAMME, "--retirer"}, {"", 0}, {}, {}},
      {"--signaler sans domaine", {}, {}, {PROGRAMME, "--signaler"}, {"", 0}, {}, {}},
      {"--activites déjà alignées : seulement les noms, tout signalé", {a, b}, biblio(ab), {PROGRAMME, "--activites"},
       {"Alpha, Beta Été", 0}, {a, b}, {"org-a", "org-b"}, {}, {}, false,
       std::vector<std::string>{"domaines", "domaines", "gestionnaire org-a", "signaler org-a", "gestionnaire org-b",
                                "signaler org-b"}},
      {"--activites devant --signaler", {a, b}, biblio(ab), {PROGRAMME, "--signaler", "--activites"},
       {"Alpha, Beta Été", 0}, {a, b}, {"org-a", "org-b"}},
      {"un autre nom : renommé avant les noms", {{"org-a", "Ancien"}, b}, biblio(ab), {PROGRAMME, "--activites"},
       {"Alpha renommé ; Alpha, Beta Été", 0}, {a, b}, {"org-a", "org-b"}},
      {"un domaine périmé retiré d'abord", {v, a}, biblio(ab), {PROGRAMME, "--activites"},
       {"Vieux retiré ; Beta Été ajouté ; Alpha, Beta Été", 0}, {a, b}, {"org-a", "org-b"}},
      {"les réponses viennent d'un autre fil", {v, a}, biblio(ab), {PROGRAMME, "--activites"},
       {"Vieux retiré ; Beta Été ajouté ; Alpha, Beta Été", 0}, {a, b}, {"org-a", "org-b"}, {}, {}, true},
      {"un retrait refusé n'arrête pas les autres", {v, w, a}, biblio(ab), {PROGRAMME, "--activites"},
       {"Vieux refusé (emplacement occupé) ; Autre retiré ; Beta Été ajouté ; Alpha, Beta Été", 1}, {v, a, b},
       {"org-v", "org-a", "org-b"}, {{{"retirer", "org-v", "emplacement occupé"}}}, {}, true},
      {"--retirer : un refus, l'autre retiré", {a, b}, {}, {PROGRAMME, "--retirer"},
       {"Alpha refusé (verrouillé) ; Beta Été retiré", 1}, {a}, {}, {{{"retirer", "org-a", "verrouillé"}}}},
      {"un ajout refusé porte le nom de l'activité", {}, biblio(ab), {PROGRAMME, "--activites"},
       {"Alpha refusé (disque plein) ; Beta Été ajouté ; Alpha, Beta Été", 1}, {b}, {"org-b"},
       {{{"ajouter", "org-a", "disque plein"}}}},
      {"un renommage refusé", {{"org-a", "Ancien"}}, biblio({{"org-a", "Alpha"}}), {PROGRAMME, "--activites"},
       {"Alpha refusé (non) ; Alpha", 1}, {{"org-a", "Ancien"}}, {"org-a"}, {{{"ajouter", "org-a", "non"}}}},
      {"un signal refusé pendant --activites ne se dit pas", {a}, biblio({{"org-a", "Alpha"}}),
       {PROGRAMME, "--activites"}, {"Alpha", 0}, {a}, {"org-a"}, {{{"signaler", "org-a", "hors ligne"}}}},
      {"--signaler sans gestionnaire dit quand même signalé", {a, b}, {}, {PROGRAMME, "--signaler"},
       {"Alpha signalé ; Beta Été signalé", 0}, {a, b}, {"org-b"}, {}, {"org-a"}},
      {"--signaler refusé", {a, b}, {}, {PROGRAMME, "--signaler"}, {"Alpha signalé ; Beta Été refusé (hors ligne)", 1},
       {a, b}, {"org-a", "org-b"}, {{{"signaler", "org-b", "hors ligne"}}}},
      {"une liste refusée sert quand même, sans le dire", {a}, {}, {PROGRAMME, "--retirer"}, {"Alpha retiré", 0}, {},
       {}, {{{"domaines", "", "lent"}}}},
      {"pas de fichier", {a}, {}, {PROGRAMME, "--activites"}, {"aucune activité lue", 1}, {a}, {}, {}, {}, false,
       std::vector<std::string>{"domaines"}},
      {"une liste vide", {a}, R"({"activites":[]})", {PROGRAMME, "--activites"}, {"aucune activité lue", 1}, {a}, {}},
      {"une entrée sans nom", {a}, R"({"activites":[{"org":"org-a","nom":"Alpha"},{"org":"org-b"}]})",
       {PROGRAMME, "--activites"}, {"aucune activité lue", 1}, {a}, {}},
      {"un nom qui n'est pas un texte", {a}, R"({"activites":[{"org":"org-a","nom":7}]})", {PROGRAMME, "--activites"},
       {"aucune activité lue", 1}, {a}, {}},
      {"sans activites", {a}, R"({"activities":[{"org":"org-a","nom":"Alpha"}]})", {PROGRAMME, "--activites"},
       {"aucune activité lue", 1}, {a}, {}},
      {"pas du JSON", {a}, "{\"activites\":[", {PROGRAMME, "--activites"}, {"aucune activité lue", 1}, {a}, {}},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    // Rows share one directory; without this, a row with no file would read the previous row's.
    fs::remove_all(conteneur());
    fs::create_directories(conteneur());
    if (c.bibliotheque) ecrire(conteneur() / "bibliotheque.json", *c.bibliotheque);
    // This clock is not advanced here, so no row can end through the time limit.
    HorlogeManuelle horloge;
    DomainesEssai domaines(c.depart, racine / "temporaires");
    for (const auto& [operation, id, description] : c.refus) domaines.refuser(operation, id, description);
    for (const auto& id : c.sans_gestionnaire) domaines.sans_gestionnaire(id);
    if (c.d_ailleurs) domaines.repondre_d_ailleurs();

    // The outcome is given only after the last request is answered, so the state and calls read
    // below are final.
    EXPECT_EQ(executer(domaines, conteneur(), c.arguments, horloge), c.attendu);
    EXPECT_EQ(domaines.etat(), c.apres);
    std::vector<std::string> signales;
    // Keeps what follows "signaler ", nine characters: "signaler org-a" gives "org-a".
    for (const auto& appel : domaines.appels())
      if (appel.starts_with("signaler ")) signales.push_back(appel.substr(9));
    EXPECT_EQ(signales, c.signales);
    if (c.appels) {
      EXPECT_EQ(domaines.appels(), *c.appels);
    }
  }
}

// No container must not count as "no activity wanted", which would make every domain stale and
// remove it: Alpha has to stay.
TEST_F(OutilDomaine, SansConteneurAucuneActivite) {
  HorlogeManuelle horloge;
  DomainesEssai domaines(std::vector<DomaineFournisseur>{{"org-a", "Alpha"}});
  EXPECT_EQ(executer(domaines, std::nullopt, {PROGRAMME, "--activites"}, horloge), (Issue{"aucune activité lue", 1}));
  EXPECT_EQ(domaines.etat(), (std::vector<DomaineFournisseur>{{"org-a", "Alpha"}}));
}

// Neither sorted nor merged: z comes before a, and two activities may share the name Zèbre under
// different `org` values.
TEST_F(OutilDomaine, VoulusDansLOrdreDuFichier) {
  fs::create_directories(conteneur());
  ecrire(conteneur() / "bibliotheque.json", biblio({{"z", "Zèbre"}, {"a", "Abricot"}, {"m", "Zèbre"}}));
  EXPECT_EQ(voulus(conteneur()), (std::vector<Activite>{{"z", "Zèbre"}, {"a", "Abricot"}, {"m", "Zèbre"}}));
}

// The manager takes the signal and never answers: after 60 s of the clock,
// and not before, the tool gives up.
TEST_F(OutilDomaine, UnGestionnaireMuetDonneLeTexteDuDelai) {
  for (const bool d_ailleurs : {false, true}) {
    SCOPED_TRACE(d_ailleurs);
    HorlogeManuelle horloge;
    DomainesEssai domaines(std::vector<DomaineFournisseur>{{"org-a", "Alpha"}, {"org-b", "Beta"}});
    domaines.gestionnaire_muet("org-b");
    if (d_ailleurs) domaines.repondre_d_ailleurs();
    // `executer` blocks until the clock reaches the limit, so it runs aside while this thread
    // moves the clock.
    auto issue = std::async(std::launch::async, [&] {
      return executer(domaines, conteneur(), {PROGRAMME, "--signaler"}, horloge);
    });
    // domaines, gestionnaire org-a, signaler org-a, gestionnaire org-b, signaler org-b
    ASSERT_TRUE(domaines.attendre_appels(5, 10s));
    // `executer` sets its deadline before making any request, so the fifth call proves it was
    // counted from the unmoved clock. Advancing sooner could push the deadline back by 59 s.
    horloge.avancer(59s);
    // 200 ms of real time covers several of the tool's 20 ms looks at the clock.
    EXPECT_EQ(issue.wait_for(200ms), std::future_status::timeout);
    // 59 + 1 lands exactly on the limit, which is enough: the tool waits only while the clock is
    // strictly before it.
    horloge.avancer(1s);
    ASSERT_EQ(issue.wait_for(10s), std::future_status::ready);
    // Alpha's signal was answered, yet the line does not mention it: giving up replaces the
    // partial results.
    EXPECT_EQ(issue.get(), (Issue{"le système n'a pas répondu en 60 s", 1}));
  }
}

}  // namespace
}  // namespace vrix::domaine
