/*
 * Exercises the command table that the local pages call: which rows exist and in what order, how
 * JSON arguments are decoded, which windows and origins may call, and what the calls answer and
 * leave on disk. The first tests use the table, the decoder and the guard directly. The others run
 * through a fixture: lancer_avec installs a table as the call handler and starts the app, then
 * appeler sends a call as a local page would and hands back the JSON text or the error. Effects
 * are read from the answers, the journal, the data folder, the app's state objects and the desktop
 * doubles. A second fixture adds a service double with a signed-in session for the project list.
 */
#include "app/commandes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "app/barre.hpp"
#include "app/maj.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "plateforme/pages_locales.hpp"
#include "pont/alertes.hpp"
#include "reglages_construction.hpp"
#include "service/reglages_projets.hpp"
#include "service/reseau.hpp"
#include "tests/cookies_session.hpp"
#include "tests/demarrage.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::main {
namespace {

using essai::Demarrage;

// The names as the local pages call them.
const std::vector<std::string> NOMS = {
    "file", "relancer", "retirer", "nettoyer", "envoyer_reperes", "veilles", "veiller",
    "cesser_veille", "surveiller_import", "import_plan", "import_ajuster", "regler_import",
    "versions_choisir", "version_restaurer", "version", "nouvelles", "etat_reseau", "place_etat",
    "miroir_etat", "canari_phrase", "maj_disponible", "erreur_panneau", "stockage_regler",
    "demarrage_actif", "demarrage_automatique", "essayer_notification", "accueil", "accueil_vu",
    "ouvrir_lien", "activite_finder", "garder_sur_le_mac", "import_choisir", "import_lire",
    "import_valider", "choisir_dossier", "activites", "activite_choisir", "activite_oublier",
    "activite_monter", "liste_projets", "stockage_etat", "stockage_passer", "rendus_file",
    "etat_session", "dossier_ouvrir", "maj_installer", "reglages_import", "activite_arbre",
    "activite_descendre", "activite_etat", "rendus_etat", "rendus_feu_vert", "rendus_stop",
    "rendus_essai", "rendus_en_retard", "rendus_ajouter", "rendus_choisir", "rendus_live",
    "rendus_reessayer"};

// Finds a row by name and returns a reference into the table itself, not a copy. An unknown name
// throws with that name in the message, so a typo in a test case shows up as such rather than as a
// read past the end.
const Commande& ligne(std::string_view nom) {
  auto it = std::ranges::find(commandes(), nom, &Commande::nom);
  if (it == commandes().end()) throw std::logic_error("pas de commande " + std::string(nom));
  return *it;
}

// Guards the table against accidental edits. The names are compared as an ordered list, so a row
// that is added, dropped, renamed, duplicated or merely moved fails here; NOMS and the guarded
// count have to change along with the table.
TEST(TableDesCommandes, CinquanteNeufLignesTrenteGardeesEtDesCorpsDeLeurGenre) {
  std::vector<std::string> noms;
  int gardees = 0;
  for (const auto& c : commandes()) {
    noms.push_back(c.nom);
    // The comparison adds 0 or 1, so each kind of guard other than Non counts the same.
    gardees += c.garde != Garde::Non;
    // A body that cannot run where its row says would never answer.
    if (c.genre == Genre::Direct) {
      // Rules out the wrong kind of body without demanding the right one, so a row that holds some
      // other alternative of the variant still passes.
      EXPECT_FALSE(std::holds_alternative<CorpsTache>(c.corps)) << c.nom;
    } else {
      EXPECT_FALSE(std::holds_alternative<CorpsDirect>(c.corps)) << c.nom;
    }
  }
  EXPECT_EQ(noms, NOMS);
  EXPECT_EQ(gardees, 30);
}

// One decoding attempt. The error is the full expected message, compared exactly, so both the
// argument blamed and the reason are checked.
struct CasDecodage {
  std::string nom;
  std::string json;
  std::optional<std::string> erreur;  // none: decoded
};

// Covers what makes decoding fail or pass, without looking at the values; the next test reads
// those.
TEST(DecoderArguments, ClesTypesFacultatifsEtObjet) {
  using plateforme::argument_invalide;
  using plateforme::arguments_non_objet;
  // The cases come in contrasts. A null is a type error for a required argument such as id or oui,
  // yet counts as absent for the optional ones of import_ajuster. Unknown keys are ignored, even
  // when their value is a list. For no, 4294967295 (2^32 - 1) is the last accepted value;
  // 4294967296, -1 and 2.5 share one message. For reglages, an object or an array passes and the
  // number 7 does not. Broken JSON, a bare string, a top-level array and an invalid UTF-8 byte all
  // get the same "not an object" error.
  const std::vector<CasDecodage> cas = {
      {"retirer", R"({})", argument_invalide("retirer", "id", "absent")},
      {"retirer", R"({"id":3})", argument_invalide("retirer", "id", "texte attendu")},
      {"retirer", R"({"id":null})", argument_invalide("retirer", "id", "texte attendu")},
      {"retirer", R"({"id":"a","autre":[1,2]})", std::nullopt},
      {"retirer", R"([{"id":"a"}])", arguments_non_objet("retirer")},
      {"retirer", R"("id")", arguments_non_objet("retirer")},
      {"retirer", "id=a", arguments_non_objet("retirer")},
      {"version", "\xff", arguments_non_objet("version")},
      {"version", R"({"x":1})", std::nullopt},
      {"import_ajuster", R"({"lot":"l"})", std::nullopt},
      {"import_ajuster", R"({"lot":"l","retenu":null,"projet":null,"projetTitre":null,"creer":null})", std::nullopt},
      {"import_ajuster", R"({"lot":"l","retenu":"oui"})", argument_invalide("import_ajuster", "retenu", "booléen attendu")},
      // The first argument that fails stops the decoding.
      {"import_ajuster", R"({"lot":1,"retenu":"oui"})", argument_invalide("import_ajuster", "lot", "texte attendu")},
      {"import_ajuster", R"({"retenu":"oui"})", argument_invalide("import_ajuster", "lot", "absent")},
      {"garder_sur_le_mac", R"({"projet":"p","oui":null})", argument_invalide("garder_sur_le_mac", "oui", "booléen attendu")},
      {"garder_sur_le_mac", R"({"projet":"p"})", argument_invalide("garder_sur_le_mac", "oui", "absent")},
      {"version_restaurer", R"({"chemin":"c","no":4294967295})", std::nullopt},
      {"version_restaurer", R"({"chemin":"c","no":4294967296})",
       argument_invalide("version_restaurer", "no", "entier de 0 à 4294967295 attendu")},
      {"version_restaurer", R"({"chemin":"c","no":-1})",
       argument_invalide("version_restaurer", "no", "entier de 0 à 4294967295 attendu")},
      {"version_restaurer", R"({"chemin":"c","no":2.5})",
       argument_invalide("version_restaurer", "no", "entier de 0 à 4294967295 attendu")},
      {"stockage_regler", R"({"reglages":{"a":1}})", std::nullopt},
      {"stockage_regler", R"({"reglages":[]})", std::nullopt},
      {"stockage_regler", R"({"reglages":7})",
       argument_invalide("stockage_regler", "reglages", "struct Reglages attendu : ni objet ni tableau")},
      {"rendus_ajouter", R"({"als":"a.als","stems":false})", std::nullopt},
  };
  for (const auto& c : cas) {
    auto r = decoder_arguments(ligne(c.nom), c.json);
    if (c.erreur) {
      // Has to be an ASSERT: the next line reads error(), which is not allowed on a result that
      // holds a value. The first case that wrongly decodes therefore ends the whole loop.
      ASSERT_FALSE(r) << c.nom << " " << c.json;
      EXPECT_EQ(r.error(), *c.erreur) << c.json;
    } else {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not touched
      // on a decoded result.
      EXPECT_TRUE(r) << c.nom << " " << c.json << " : " << r.error();
    }
  }
}

// Reads back decoded values and shows that an optional argument keeps three states apart: true,
// false and not given. Here retenu was sent as false and reads as false, while creer was not sent
// and reads as nullopt.
TEST(DecoderArguments, LesValeursLues) {
  auto a = decoder_arguments(ligne("import_ajuster"), R"({"lot":"l","retenu":false,"projetTitre":"T","x":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->texte("lot"), "l");
  EXPECT_EQ(a->booleen_facultatif("retenu"), false);
  EXPECT_EQ(a->texte_facultatif("projet"), std::nullopt);
  EXPECT_EQ(a->texte_facultatif("projetTitre"), "T");
  EXPECT_EQ(a->booleen_facultatif("creer"), std::nullopt);
  // x was in the JSON but import_ajuster does not declare it, so asking for it is a programming
  // error and throws instead of returning an empty text.
  EXPECT_THROW((void)a->texte("x"), std::logic_error);
  auto v = decoder_arguments(ligne("version_restaurer"), R"({"chemin":"c","no":4294967295})");
  ASSERT_TRUE(v);
  // The largest accepted number comes back whole; a pass through a signed 32-bit integer would
  // have turned it negative.
  EXPECT_EQ(v->entier("no"), 4294967295u);
}

// The window name is matched exactly. A different case, a longer or shorter name and the empty
// name all pass the check, so renaming the main window would silently lift the refusal.
TEST(RefuserPageDuSite, LaPrincipaleSeule) {
  EXPECT_EQ(refuser_page_du_site("principale"), Resultat<void>(std::unexpected(std::string(REFUS_PAGE_DU_SITE))));
  for (std::string_view f : {"envois", "principale2", "Principale", "principal", "rendus", ""}) {
    EXPECT_TRUE(refuser_page_du_site(f)) << f;
  }
}

// The whole start-up, with the handler's answer (handled or not) recorded.
class Commandes : public Demarrage {
 protected:
  // Wraps repartir in a handler that also records whether the call was taken, then starts the app.
  // The handler must be in place before lancer(). The table is moved into the closure, which keeps
  // the rows alive for the calls that follow. Within this fixture, commandes names the inherited
  // handler member, which is why the tests write main::commandes() to reach the table.
  void lancer_avec(std::vector<Commande> table) {
    commandes = [this, table = std::move(table)](Appli& a, plateforme::Appel appel, plateforme::RepondreAppel r) {
      // The name is copied first because appel is moved into repartir on the next line.
      const std::string nom = appel.nom;
      const bool pris = repartir(a, std::move(appel), std::move(r), table);
      // Taken after repartir has returned, so the lock is not held while a command body runs.
      std::lock_guard l(verrou);
      pris_ou_non.emplace_back(nom, pris);
      return pris;
    };
    lancer();
  }
  // What the handler answered for the last call (it runs on the main thread).
  bool dernier_pris() {
    // The answer can reach the test before the handler has recorded its line. Passing an empty job
    // through the main thread lets the handler finish there first; without it the result of an
    // earlier call could be read.
    bureau->executer_sur_principal([] {});
    std::lock_guard l(verrou);
    // With no call recorded yet, the answer is false rather than a read of an empty list.
    return !pris_ou_non.empty() && pris_ou_non.back().second;
  }
  // Sends a call from the given window with the local origin, the one the pages of the app have.
  // Tests about foreign origins go to bureau->invoquer directly, since the origin is fixed here.
  Resultat<std::string> appeler(const std::string& fenetre, const std::string& nom, const std::string& json = "{}") {
    return bureau->invoquer(fenetre, std::string(plateforme::ORIGINE_LOCALE), nom, json);
  }

  // Protects pris_ou_non, which the handler fills on the main thread and the test reads from its
  // own.
  std::mutex verrou;
  // The name of the call and what repartir returned for it, in the order the calls came in.
  std::vector<std::pair<std::string, bool>> pris_ou_non;
};

// Checks dispatch only: most names are called with "{}", so many of them fail to decode, but a
// failed decoding still counts as taken. A name that is not in the table must be left alone and
// get the "unavailable" error.
TEST_F(Commandes, ChaqueNomEstPrisUneMajusculeOuUnEspaceNon) {
  lancer_avec(main::commandes());
  // A picker that a command opens is closed at once.
  std::atomic<bool> fini = false;
  // appeler waits for the answer, so a command that opens a picker would block the loop below.
  // This thread looks for an open dialog every millisecond and answers it with no choice, as a
  // cancel would.
  std::thread fermeur([&] {
    while (!fini) {
      if (auto d = bureau->dialogue_ouvert(); d && d->choix) bureau->repondre_choix(std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (const auto& nom : NOMS) {
    (void)appeler("envois", nom);
    EXPECT_TRUE(dernier_pris()) << nom;
  }
  // Must be set before the join, otherwise the closing thread keeps looping and the join never
  // returns.
  fini = true;
  fermeur.join();
  // Pairs of the name as sent and the name as the error quotes it. "file%20" is percent-decoded to
  // "file " with a trailing space, and that space is enough to miss the file row.
  for (auto [nom, lu] : {std::pair{"File", "File"}, std::pair{"file%20", "file "}, std::pair{"versions", "versions"}}) {
    auto r = appeler("envois", nom);
    EXPECT_FALSE(dernier_pris()) << nom;
    EXPECT_EQ(r, Resultat<std::string>(std::unexpected(plateforme::commande_indisponible(lu))));
  }
}

// Shows the two ways a guarded command treats the main window. Some answer as if all went well,
// with null or 0, and do nothing; others return the refusal text. Other windows reach the body,
// and unguarded commands do not look at the window at all.
TEST_F(Commandes, GardeDepuisLaPrincipaleEtLesAutresFenetres) {
  lancer_avec(main::commandes());
  const Resultat<std::string> refus = std::unexpected(std::string(REFUS_PAGE_DU_SITE));
  EXPECT_EQ(appeler("principale", "retirer", R"({"id":"t"})"), "null");
  EXPECT_EQ(appeler("principale", "relancer", R"({"id":"t"})"), "null");
  EXPECT_EQ(appeler("principale", "nettoyer"), "null");
  EXPECT_EQ(appeler("principale", "cesser_veille", R"({"id":"v"})"), "null");
  // The quiet refusal answers "null", just like a success, so the answer proves nothing. The
  // missing file does: the body of cesser_veille saves the list even when the id is unknown, as
  // the call from envois shows further down.
  EXPECT_FALSE(fs::exists(donnees() / "veilles.json"));
  EXPECT_EQ(appeler("principale", "envoyer_reperes"), "0");
  EXPECT_EQ(appeler("principale", "activite_finder", R"({"org":"o"})"), refus);
  EXPECT_EQ(appeler("principale", "maj_installer"), refus);
  EXPECT_EQ(appeler("principale", "rendus_live", R"({"oui":true})"), refus);
  // Decoding comes first.
  EXPECT_EQ(appeler("principale", "retirer"),
            Resultat<std::string>(std::unexpected(plateforme::argument_invalide("retirer", "id", "absent"))));
  // Other windows pass the guard and reach the body, which saves the list.
  EXPECT_EQ(appeler("envois", "cesser_veille", R"({"id":"v"})"), "null");
  // Same command and same arguments as the refused call, but this time the file appears, so the
  // body ran.
  EXPECT_TRUE(fs::exists(donnees() / "veilles.json"));
  // This error comes from the body, not from the guard, which proves that principale2 is not taken
  // for the main window.
  EXPECT_EQ(appeler("principale2", "activite_finder", R"({"org":"o"})"),
            Resultat<std::string>(std::unexpected(std::string("Cette activité n'a pas de dossier suivi sur ce poste."))));
  EXPECT_EQ(appeler("principale2", "envoyer_reperes"), "0");
  // Unguarded commands answer every window alike.
  EXPECT_EQ(appeler("principale", "version"), appeler("envois", "version"));
  // A refusal leaves no line.
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_EQ(journal.find(REFUS_PAGE_DU_SITE), std::string::npos);
  EXPECT_EQ(journal.find("activite_finder"), std::string::npos);
}

// Builds a queue entry with 10 bytes sent, a message and 3 tries already set, whatever the state.
// A command that resets a task can then be seen clearing each of these.
envois::Tache tache_de_file(std::string id, envois::EtatTache etat) {
  return {.id = std::move(id), .chemin = "/s/" + id + ".wav", .nom = id + ".wav", .taille = 10, .projet = "p",
          .projet_titre = "Album", .etat = etat, .envoye = 10, .message = "raté", .essais = 3, .depuis = 1};
}

// Follows the upload queue through its commands. The queue is put back to the same five tasks
// before most steps, so each command is judged from a known start.
TEST_F(Commandes, LaFileDuPanneau) {
  lancer_avec(main::commandes());
  const auto journal = [&] { return lire(donnees() / "journal.txt"); };
  EXPECT_EQ(appeler("envois", "file"), "[]");
  EXPECT_EQ(appeler("envois", "envoyer_reperes"), "0");
  EXPECT_NE(journal().find("0 fichier(s) repéré(s) mis en envoi"), std::string::npos);

  using enum envois::EtatTache;
  // Two tasks share the id "a", one done and one waiting, to show how commands treat duplicates.
  // The positions matter too: later checks use index 4 for "f".
  const std::vector<envois::Tache> depart = {tache_de_file("a", fait), tache_de_file("b", echec),
                                             tache_de_file("a", attente), tache_de_file("r", repere),
                                             tache_de_file("f", fait)};
  // Replaces the whole task list in the app's state, undoing what earlier commands did to it.
  const auto poser = [&] { app->etat<envois::File>().avec([&](envois::File& f) { f.taches = depart; }); };
  // Takes a new copy at each call, so a check reads the queue as the latest command left it.
  const auto taches = [&] { return app->etat<envois::File>().copie().taches; };
  poser();
  EXPECT_EQ(appeler("envois", "file"), envois::en_json(depart).dump());

  // Guarded calls from the site's window leave the queue as it was.
  fs::remove(donnees() / "envois.json");
  // These commands are refused quietly: the answers look normal, so the queue is compared with its
  // start after each one. The file was deleted just before, so its absence after the loop shows
  // that nothing was saved either.
  for (const auto& [nom, args, reponse] : {std::tuple{"relancer", R"({"id":"f"})", "null"},
                                           {"retirer", R"({"id":"a"})", "null"},
                                           {"nettoyer", "{}", "null"},
                                           {"envoyer_reperes", "{}", "0"}}) {
    EXPECT_EQ(appeler("principale", nom, args), reponse) << nom;
    EXPECT_EQ(taches(), depart) << nom;
  }
  EXPECT_FALSE(fs::exists(donnees() / "envois.json"));

  // A finished task can be sent again: "f" goes from done back to waiting, with its tries, bytes
  // sent and message cleared.
  EXPECT_EQ(appeler("envois", "relancer", R"({"id":"f"})"), "null");
  EXPECT_EQ(taches()[4].etat, attente);
  EXPECT_EQ(taches()[4].essais, 0u);
  EXPECT_EQ(taches()[4].envoye, 0u);
  EXPECT_EQ(taches()[4].message, std::nullopt);

  poser();
  EXPECT_EQ(appeler("envois", "retirer", R"({"id":"a"})"), "null");
  // Removing "a" takes out both tasks with that id, leaving 3 of the 5.
  EXPECT_EQ(taches().size(), 3u);
  fs::remove(donnees() / "envois.json");
  // An id that matches nothing is not an error, and the queue is still saved: the file had been
  // deleted and is back with the current three tasks.
  EXPECT_EQ(appeler("envois", "retirer", R"({"id":"personne"})"), "null");
  EXPECT_EQ(lire(donnees() / "envois.json"), envois::texte_fichier(taches()));

  poser();
  EXPECT_EQ(appeler("envois", "nettoyer"), "null");
  // Cleaning drops the two finished tasks, the first "a" and "f". The failed, waiting and spotted
  // ones stay in their order. The size is an ASSERT because the indexes below depend on it.
  ASSERT_EQ(taches().size(), 3u);
  EXPECT_EQ(taches()[0].id, "b");
  EXPECT_EQ(taches()[1].id, "a");
  EXPECT_EQ(taches()[2].id, "r");

  // The answer is the number of tasks moved to waiting. Only "r" was in the spotted state, hence
  // 1, and it now sits at index 2 after the cleaning.
  EXPECT_EQ(appeler("envois", "envoyer_reperes"), "1");
  EXPECT_EQ(taches()[2].etat, attente);
  EXPECT_EQ(taches()[2].essais, 0u);
  EXPECT_NE(journal().find("1 fichier(s) repéré(s) mis en envoi"), std::string::npos);
  // What is on disk must match the queue in memory after the last change.
  EXPECT_EQ(lire(donnees() / "envois.json"), envois::texte_fichier(taches()));
}

// Commands whose answer is read straight from a constant or from the app's state. Answers are JSON
// text, so a string comes back with its quotes.
TEST_F(Commandes, LesCorpsDUneLigne) {
  lancer_avec(main::commandes());
  EXPECT_EQ(appeler("envois", "version"), "\"" + std::string(construction::version) + "\"");
  // The literal pins the version itself, which the comparison with the constant cannot do; it has
  // to be updated with each version change.
  EXPECT_EQ(appeler("envois", "version"), "\"1.6.12\"");
  EXPECT_EQ(appeler("envois", "etat_reseau"), R"({"en_ligne":true,"coupe_depuis":null})");
  EXPECT_EQ(appeler("envois", "maj_disponible"), "null");
  // Sets the state as if an update had been found. Until then the command answers null.
  app->etat<maj::Maj>().avec([](maj::Maj& m) { m.version = "1.7.0"; });
  EXPECT_EQ(appeler("envois", "maj_disponible"), "\"1.7.0\"");
  EXPECT_EQ(appeler("envois", "etat_session"), R"({"connecte":false,"jeton_valide":false,"courriel":null})");
}

// The limit on a panel error counts characters, not bytes, so an accented text is not cut in half
// nor shortened twice as much.
TEST_F(Commandes, ErreurDuPanneauCoupeeACinqCentsCaracteres) {
  lancer_avec(main::commandes());
  std::string texte;
  // Each of these letters takes two bytes in UTF-8: the text is 600 characters and 1200 bytes
  // long.
  for (int i = 0; i < 600; ++i) texte += i % 2 == 0 ? "é" : "ü";
  EXPECT_EQ(appeler("envois", "erreur_panneau", nlohmann::json{{"texte", texte}}.dump()), "null");
  const std::string journal = lire(donnees() / "journal.txt");
  const std::string debut = "erreur du panneau : ";
  const auto pos = journal.find(debut);
  ASSERT_NE(pos, std::string::npos);
  const auto fin = journal.find('\n', pos);
  // 500 characters of two bytes make 1000 bytes. The line is read up to its newline, so one
  // character more or less would fail.
  EXPECT_EQ(journal.substr(pos + debut.size(), fin - pos - debut.size()), texte.substr(0, 1000));
}

// Sums up several mirror state files in one answer. A stop reason wins over progress, unfinished
// or running mirrors are added together, and null means there is nothing to report. The files are
// rewritten between calls, so the command has to read them afresh.
TEST_F(Commandes, EtatDuMiroirArretOuSommesOuNul) {
  // Builds one state file. Byte counts are always ten times the file counts, which makes the
  // expected sums easy to follow.
  auto etat = [](std::string org, bool actif, std::optional<std::string> arrete, std::uint64_t faits,
                 std::uint64_t total) {
    nlohmann::ordered_json e{{"org", org}, {"racine", "/m/" + org}, {"actif", actif}};
    e["arrete"] = arrete ? nlohmann::ordered_json(*arrete) : nlohmann::ordered_json(nullptr);
    e["fichiers_total"] = total;
    e["octets_total"] = total * 10;
    e["fichiers_faits"] = faits;
    e["octets_faits"] = faits * 10;
    return e.dump();
  };
  ecrire(donnees() / "miroir-a.json", etat("0e0e0000-0000-4000-8000-00000000000a", true, std::nullopt, 1, 4));
  ecrire(donnees() / "miroir-b.json", etat("0e0e0000-0000-4000-8000-00000000000b", false, "Plus de place sur le disque", 2, 5));
  lancer_avec(main::commandes());
  // Mirror a is still running at 1 of 4, but the stop reason of b takes the whole answer and no
  // figures are given.
  EXPECT_EQ(appeler("envois", "miroir_etat"),
            R"({"phrase":"Envoi du dossier vers Vrix arrêté : Plus de place sur le disque. Il reprendra au prochain lancement."})");
  // Running or not finished count; a finished one that rests does not.
  ecrire(donnees() / "miroir-b.json", etat("0e0e0000-0000-4000-8000-00000000000b", false, std::nullopt, 2, 5));
  ecrire(donnees() / "miroir-c.json", etat("0e0e0000-0000-4000-8000-00000000000c", false, std::nullopt, 7, 7));
  // a gives 1 of 4 and b gives 2 of 5, so 3 of 9 files and 30 of 90 bytes. c, idle at 7 of 7, is
  // left out; with it the sum would be 10 of 16.
  EXPECT_EQ(appeler("envois", "miroir_etat"), R"({"faits":3,"total":9,"octets":30,"octets_total":90})");
  ecrire(donnees() / "miroir-a.json", etat("0e0e0000-0000-4000-8000-00000000000a", false, std::nullopt, 4, 4));
  ecrire(donnees() / "miroir-b.json", etat("0e0e0000-0000-4000-8000-00000000000b", false, std::nullopt, 5, 5));
  // Now a and b are complete and idle like c, so nothing is left to add up.
  EXPECT_EQ(appeler("envois", "miroir_etat"), "null");
  EXPECT_EQ(appeler("principale", "miroir_etat"), "null");
}

// The free space depends on the machine that runs the test, so it is checked for its type only,
// and the phrase is rebuilt from the very figure that came back.
TEST_F(Commandes, PlaceEtatLibresEtRendus) {
  lancer_avec(main::commandes());
  // Nothing handed back yet, or a total that is not a whole count: 0.
  for (const std::optional<std::string>& place : {std::optional<std::string>{}, std::optional<std::string>{R"({"octets":-5})"},
                                                 std::optional<std::string>{R"({"octets":1.5})"}}) {
    // The first round has no value and writes nothing, which tests the missing file; the next two
    // overwrite it with a negative and a fractional total.
    if (place) ecrire(donnees() / "place-liberee.json", *place);
    const auto r = nlohmann::json::parse(appeler("envois", "place_etat").value());
    EXPECT_EQ(r["liberes"], 0);
    EXPECT_TRUE(r["libres"].is_number_unsigned());
    EXPECT_EQ(r["phrase"], main::texte_place(0, r["libres"].get<std::uint64_t>()));
    EXPECT_TRUE(r["phrase"].get<std::string>().starts_with("0,0 Go libérés, ")) << r;
  }
  ecrire(donnees() / "place-liberee.json", R"({"octets":1234567890})");
  const auto r = nlohmann::json::parse(appeler("principale", "place_etat").value());
  EXPECT_EQ(r["liberes"], 1234567890);
  // 1234567890 bytes are about 1.23 decimal gigabytes, shown with one decimal and a French comma.
  EXPECT_TRUE(r["phrase"].get<std::string>().starts_with("1,2 Go libérés, ")) << r;
  // The window is the same as in the call that just worked; only the origin differs. The refusal
  // therefore comes from the origin, before the command is run.
  for (const std::string& origine : {app->reglages().site, std::string("https://ailleurs.example")}) {
    EXPECT_EQ(bureau->invoquer("principale", origine, "place_etat", "{}"),
              Resultat<std::string>(std::unexpected(std::string("Command place_etat not allowed by ACL"))))
        << origine;
  }
}

// The phrase is built from the saved report: one entry in ecarts and 5 identical projects give "1
// projet" and "(5 identiques)". With no report the answer is null.
TEST_F(Commandes, PhraseDuCanariNulleAvantLePremierBilan) {
  lancer_avec(main::commandes());
  EXPECT_EQ(appeler("envois", "canari_phrase"), "null");
  ecrire(donnees() / "canari.json", R"({"quand":1,"org":"o","identiques":5,"ecarts":[{"dossier":"/m/B","projet":"p",)"
                                    R"("disque":{"fichiers":1,"octets":2},"site":{"fichiers":1,"octets":3}}],"sans_projet":[]})");
  EXPECT_EQ(appeler("envois", "canari_phrase"), R"("1 projet ne correspond pas (5 identiques).")");
  EXPECT_EQ(appeler("principale", "canari_phrase"), R"("1 projet ne correspond pas (5 identiques).")");
  // Neither the site's pages nor a foreign one may ask.
  for (const std::string& origine : {app->reglages().site, std::string("https://ailleurs.example")}) {
    EXPECT_EQ(bureau->invoquer("principale", origine, "canari_phrase", "{}"),
              Resultat<std::string>(std::unexpected(std::string("Command canari_phrase not allowed by ACL"))))
        << origine;
  }
  // A cut-off file is treated like a missing report: null, not an error shown to the user.
  ecrire(donnees() / "canari.json", "{");
  EXPECT_EQ(appeler("envois", "canari_phrase"), "null");
}

// News are listed with the last announced first. The JSON names the fields in its own order, and a
// missing body or link is written as null rather than left out.
TEST_F(Commandes, NouvellesEtNotificationDEssai) {
  lancer_avec(main::commandes());
  EXPECT_EQ(appeler("envois", "nouvelles"), "[]");
  // Runs the coroutine on the app's executor and waits for it, so the news are in place before the
  // next call. get() also rethrows whatever the coroutine throws.
  const auto annoncer = [&](std::vector<alertes::Alerte> a) {
    asio::co_spawn(app->executeur(), alertes::annoncer(*app, std::move(a)), asio::use_future).get();
  };
  annoncer({{"n1", "export", "Prêt", "2025-01-01T00:00:00Z", "Le mix", std::nullopt}});
  annoncer({{"n2", "", "Partagé", "2025-01-02T00:00:00Z", std::nullopt, "/app/p"}});
  EXPECT_EQ(appeler("principale", "nouvelles"),
            R"([{"id":"n2","type":"","titre":"Partagé","corps":null,"lien":"/app/p","quand":"2025-01-02T00:00:00Z"},)"
            R"({"id":"n1","type":"export","titre":"Prêt","corps":"Le mix","lien":null,"quand":"2025-01-01T00:00:00Z"}])");

  // Counted just before the call, so notifications posted earlier in the test do not disturb the
  // check.
  const auto avant = bureau->notifications().size();
  EXPECT_EQ(appeler("envois", "essayer_notification"), "true");
  const auto n = bureau->notifications();
  ASSERT_EQ(n.size(), avant + 1);
  EXPECT_EQ(n.back().titre, "VRIX");
  EXPECT_EQ(n.back().corps, "Les notifications fonctionnent. VRIX te préviendra ici.");
  EXPECT_NE(lire(donnees() / "journal.txt").find("bannière d'essai posée\n"), std::string::npos);
  // Even a server that refuses gets a true.
  bureau->echouer_notifications("pas de bus");
  // The answer says that the try was made, not that a banner appeared, so the panel cannot learn
  // of a failure from it.
  EXPECT_EQ(appeler("principale", "essayer_notification"), "true");

  for (const std::string& origine : {app->reglages().site, std::string("https://ailleurs.example")}) {
    for (const std::string nom : {"nouvelles", "essayer_notification"}) {
      EXPECT_EQ(bureau->invoquer("principale", origine, nom, "{}"),
                Resultat<std::string>(std::unexpected("Command " + nom + " not allowed by ACL")))
          << origine;
    }
  }
}

// Before any settings are read, the answer is an empty object rather than null or an error. Once
// they are there, it maps each project to its automatic import flag.
TEST_F(Commandes, ReglagesImportVideAvantToutesLecturesRefuseALaPrincipale) {
  lancer_avec(main::commandes());
  EXPECT_EQ(appeler("envois", "reglages_import"), "{}");
  EXPECT_EQ(appeler("principale", "reglages_import"),
            Resultat<std::string>(std::unexpected(std::string(REFUS_PAGE_DU_SITE))));
  // The state may not exist yet, hence etat_ou_nouveau, and projets is an optional that has to be
  // created before it can be filled.
  app->etat_ou_nouveau<reglages::Reglages>().avec([](reglages::Reglages& r) {
    r.projets.emplace();
    (*r.projets)["p2"] = {.import_auto = true, .reessayer_demande_le = "2026-12-01"};
    (*r.projets)["p1"] = {.import_auto = false, .reessayer_demande_le = std::nullopt};
  });
  // p2 was set first but p1 comes out first, since keys are sorted. The retry date of p2 does not
  // appear: only import_auto is passed on.
  EXPECT_EQ(appeler("envois", "reglages_import"), R"({"p1":false,"p2":true})");
  EXPECT_EQ(bureau->invoquer("envois", "https://ailleurs.example", "reglages_import", "{}"),
            Resultat<std::string>(std::unexpected(std::string("Command reglages_import not allowed by ACL"))));
}

// Bodies the test gives, in place of rows not built yet.
std::vector<Commande> avec_corps(std::initializer_list<std::pair<std::string, Corps>> corps) {
  // Works on a copy, so the real table stays as it is for the other tests.
  auto table = main::commandes();
  // Replaces the body alone; the row keeps its kind, guard and argument list. The new body must
  // therefore suit the kind of that row, and the name must be in the table because the search
  // result is used directly.
  for (const auto& [nom, c] : corps) std::ranges::find(table, nom, &Commande::nom)->corps = c;
  return table;
}

// Each body reports which thread it runs on. A direct one sees the main thread, a task does not,
// and work handed to bloquant is off the main thread as well.
TEST_F(Commandes, UneDirecteSurLeFilPrincipalUneTacheSurLeRuntime) {
  lancer_avec(avec_corps({
      {"file", CorpsDirect([](Contexte& c) -> Resultat<Valeur> { return c.app.bureau().est_principal(); })},
      {"activites", CorpsTache([](Contexte& c) -> asio::awaitable<Resultat<Valeur>> {
         co_return Valeur{{"principal", c.app.bureau().est_principal()}, {"fenetre", c.fenetre}};
       })},
      {"import_lire", CorpsTache([](Contexte& c) -> asio::awaitable<Resultat<Valeur>> {
         auto& a = c.app;
         // The arguments are read after this wait, so the context must outlive the suspension of
         // the task.
         const bool au_bloquant = co_await a.bloquant([&a] { return !a.bureau().est_principal(); });
         co_return Valeur{{"racine", c.arguments.texte("racine")}, {"bloquant", au_bloquant}};
       })},
  }));
  // file is a direct row, so its body may touch what belongs to the main thread; true is the
  // thread check itself coming back as the answer.
  EXPECT_EQ(appeler("envois", "file"), "true");
  EXPECT_EQ(appeler("envois", "activites"), R"({"principal":false,"fenetre":"envois"})");
  EXPECT_EQ(appeler("envois", "import_lire", R"({"racine":"/r"})"), R"({"racine":"/r","bloquant":true})");
  // A task decodes its own arguments.
  EXPECT_EQ(appeler("envois", "import_lire", R"({"racine":1})"),
            Resultat<std::string>(std::unexpected(plateforme::argument_invalide("import_lire", "racine", "texte attendu"))));
}

// Errors are masked whichever way they arise, from a direct body or from a task. The third body
// succeeds, but its value cannot be written as JSON.
TEST_F(Commandes, LesErreursRepartentMasqueesEtUneValeurIllisibleDonneLErreurDeLEcrivain) {
  const std::string secret = "échec https://s3.h/b/k?X-Amz-Signature=abc avec eyJabcdefghijk";
  // The signature query and the token are replaced, while the address before the question mark and
  // the words around them remain readable.
  const std::string masque = "échec https://s3.h/b/k?[signature retirée] avec [jeton retiré]";
  lancer_avec(avec_corps({
      {"import_plan", CorpsDirect([secret](Contexte&) -> Resultat<Valeur> { return std::unexpected(secret); })},
      {"liste_projets", CorpsTache([secret](Contexte&) -> asio::awaitable<Resultat<Valeur>> {
         // The coroutine reads secret through the lambda object, not from a copy of its own, so
         // the body stored in the table must stay alive until the task ends.
         co_return std::unexpected(secret);
       })},
      {"veilles", CorpsDirect([](Contexte&) -> Resultat<Valeur> { return Valeur(std::string("\xff")); })},
  }));
  EXPECT_EQ(appeler("envois", "import_plan"), Resultat<std::string>(std::unexpected(masque)));
  EXPECT_EQ(appeler("envois", "liste_projets"), Resultat<std::string>(std::unexpected(masque)));
  auto illisible = appeler("envois", "veilles");
  ASSERT_FALSE(illisible);
  // An invalid UTF-8 byte makes the JSON writer throw, and its message becomes the error of the
  // call. Only the start is compared, since the rest is worded by the library.
  EXPECT_TRUE(illisible.error().starts_with("[json.exception.type_error.316]")) << illisible.error();
}

// ---- Settings, welcome and navigation.

const std::vector<std::string> NOUVELLES = {"demarrage_actif", "demarrage_automatique", "accueil", "accueil_vu",
                                            "ouvrir_lien", "activite_finder", "liste_projets"};

TEST_F(Commandes, LeLancementALOuvertureEcritLEntreeDuBureauEtLaRelit) {
  // Must be set before the start-up. With it the launch setting goes to a real desktop entry under
  // the test's home folder; the next test uses the lancement_session double instead, which can be
  // told to fail.
  lancement_session_du_systeme = true;
  lancer_avec(main::commandes());
  const fs::path entree = maison / ".config/autostart/app.vrix.radivo.desktop";
  EXPECT_EQ(appeler("envois", "demarrage_actif"), "false");
  // The answer is the state after the change, not a plain success: true here, false when it is
  // switched off below.
  EXPECT_EQ(appeler("envois", "demarrage_automatique", R"({"actif":true})"), "true");
  EXPECT_TRUE(fs::is_regular_file(entree));
  EXPECT_EQ(appeler("envois", "demarrage_actif"), "true");
  EXPECT_NE(lire(donnees() / "journal.txt").find("lancement à l'ouverture de session : oui\n"), std::string::npos);
  // The site's window is refused and changes nothing.
  EXPECT_EQ(appeler("principale", "demarrage_automatique", R"({"actif":false})"),
            Resultat<std::string>(std::unexpected(std::string(REFUS_PAGE_DU_SITE))));
  // The refused call asked for the entry to be removed; it is still there, so the guard acted
  // before the body.
  EXPECT_TRUE(fs::exists(entree));
  EXPECT_EQ(appeler("envois", "demarrage_automatique", R"({"actif":false})"), "false");
  EXPECT_FALSE(fs::exists(entree));
  EXPECT_NE(lire(donnees() / "journal.txt").find("lancement à l'ouverture de session : non\n"), std::string::npos);
}

// When the system refuses, the user gets a fixed sentence and the system's own error goes to the
// journal.
TEST_F(Commandes, UnLancementALOuvertureRefuseNEcritNiOuiNiNon) {
  lancer_avec(main::commandes());
  lancement_session->echouer("org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(appeler("envois", "demarrage_automatique", R"({"actif":true})"),
            Resultat<std::string>(std::unexpected(std::string("Le Mac n'a pas accepté le changement."))));
  // A question that fails reads as off.
  EXPECT_EQ(appeler("envois", "demarrage_actif"), "false");
  const std::string journal = lire(donnees() / "journal.txt");
  EXPECT_NE(journal.find("lancement à l'ouverture de session refusé : org.freedesktop.DBus.Error.AccessDenied"),
            std::string::npos);
  // The text searched here ends in " : " right after "session", so it matches the yes and no lines
  // but not the "refusé" line found above.
  EXPECT_EQ(journal.find("lancement à l'ouverture de session : "), std::string::npos);
  // A single change was asked for: a failure is not retried, and the question about the current
  // state is not counted as a change.
  EXPECT_EQ(lancement_session->changements(), std::vector<std::string>{"activer"});
}

// The welcome hint shows for as long as the accueil-vu file is missing. The file's presence is
// what counts, and both windows may read the hint and dismiss it.
TEST_F(Commandes, LAccueilSeMontreJusquAuMarqueur) {
  lancer_avec(main::commandes());
  const std::string indice = "\"par l'icône VRIX en haut de l'écran, à côté de l'horloge\"";
  EXPECT_EQ(appeler("principale", "accueil"), indice);
  EXPECT_EQ(appeler("envois", "accueil"), indice);
  // A marker holding something is emptied.
  fs::remove_all(donnees());
  // The whole data folder has just been deleted, so the command has to create it again before it
  // can write the marker.
  EXPECT_EQ(appeler("envois", "accueil_vu"), "null");
  EXPECT_TRUE(fs::is_regular_file(donnees() / "accueil-vu"));
  EXPECT_EQ(fs::file_size(donnees() / "accueil-vu"), 0u);
  EXPECT_EQ(appeler("envois", "accueil"), "null");
  EXPECT_NE(lire(donnees() / "journal.txt").find("accueil du premier lancement lu"), std::string::npos);
  ecrire(donnees() / "accueil-vu", "vieux");
  EXPECT_EQ(appeler("principale", "accueil_vu"), "null");
  EXPECT_EQ(fs::file_size(donnees() / "accueil-vu"), 0u);
}

// A link of the site opens in the main window, which is made again if it was closed. A foreign
// link is ignored without an error.
TEST_F(Commandes, OuvrirUnLienDuSiteDansLaPrincipaleRefaiteSiBesoin) {
  lancer_avec(main::commandes());
  const std::string site = app->reglages().site;
  bureau->detruire("principale");
  // The window does not have to vanish at once, so the test waits for it; otherwise the command
  // could find the old window and not build a new one.
  ASSERT_TRUE(essai::attendre([&] { return bureau->fenetre("principale") == nullptr; }));
  EXPECT_EQ(appeler("envois", "ouvrir_lien", R"({"lien":"/app/projects/x"})"), "null");
  auto f = bureau->fenetre("principale");
  ASSERT_NE(f, nullptr);
  // A link that starts with a slash is put after the site's address.
  EXPECT_EQ(f->adresse(), site + "/app/projects/x");
  EXPECT_EQ(appeler("envois", "ouvrir_lien", R"({"lien":"https://ailleurs.example/app/projects/x"})"), "null");
  EXPECT_EQ(f->adresse(), site + "/app/projects/x");
  // One creation at start-up and one for the closed window. The foreign link neither moved the
  // window nor made a third.
  EXPECT_EQ(bureau->fenetres_creees(), (std::vector<std::string>{"principale", "principale"}));
}

// Opens the folder linked to an activity. An activity without a folder and a call from the main
// window both fail before the opener is reached, which the empty list of openings confirms.
TEST_F(Commandes, LeDossierDUneActiviteDansLeGestionnaireDeFichiers) {
  const std::string org = "0a000000-0000-4000-8000-000000000001";
  lancer_avec(main::commandes());
  const Resultat<std::string> sans_dossier =
      std::unexpected(std::string("Cette activité n'a pas de dossier suivi sur ce poste."));
  EXPECT_EQ(appeler("envois", "activite_finder", nlohmann::json{{"org", org}}.dump()), sans_dossier);
  EXPECT_TRUE(ouvreur->ouverts().empty());
  const fs::path son = racine / "Son";
  fs::create_directories(son);
  // Links the activity's id to its folder. It is written after the start-up, yet the next calls
  // see it.
  ecrire(donnees() / "activites.json", nlohmann::json{{org, son.string()}}.dump());
  EXPECT_EQ(appeler("envois", "activite_finder", nlohmann::json{{"org", "autre"}}.dump()), sans_dossier);
  EXPECT_EQ(appeler("principale", "activite_finder", nlohmann::json{{"org", org}}.dump()),
            Resultat<std::string>(std::unexpected(std::string(REFUS_PAGE_DU_SITE))));
  EXPECT_TRUE(ouvreur->ouverts().empty());
  EXPECT_EQ(appeler("envois", "activite_finder", nlohmann::json{{"org", org}}.dump()), "null");
  EXPECT_EQ(ouvreur->ouverts(), std::vector<std::string>{son.string()});
  ouvreur->echouer("aucune application pour inode/directory");
  // The user reads a general message, while the cause given by the opener is kept for the journal.
  EXPECT_EQ(appeler("envois", "activite_finder", nlohmann::json{{"org", org}}.dump()),
            Resultat<std::string>(std::unexpected(std::string("Le Finder n'a pas pu l'ouvrir."))));
  EXPECT_NE(lire(donnees() / "journal.txt").find("Finder : aucune application pour inode/directory\n"),
            std::string::npos);
}

// The origin decides before the window does: both windows are refused when the page comes from the
// site or from elsewhere, even for commands that the same windows may call from a local page.
TEST_F(Commandes, LesNouvellesCommandesRefuseesAUneOrigineEtrangere) {
  lancer_avec(main::commandes());
  // Runs parallel to NOUVELLES, index by index, so both lists must keep the same order and length.
  // The arguments are valid for their command, so the error cannot come from decoding.
  const std::vector<std::string> args = {"{}", R"({"actif":true})", "{}", "{}", R"({"lien":"/app"})",
                                         R"({"org":"o"})", "{}"};
  for (std::size_t i = 0; i < NOUVELLES.size(); ++i) {
    const Resultat<std::string> refus =
        std::unexpected(fmt::format("Command {} not allowed by ACL", NOUVELLES[i]));
    for (const std::string& origine : {app->reglages().site, std::string("https://ailleurs.example")}) {
      EXPECT_EQ(bureau->invoquer("principale", origine, NOUVELLES[i], args[i]), refus) << NOUVELLES[i];
      EXPECT_EQ(bureau->invoquer("envois", origine, NOUVELLES[i], args[i]), refus) << NOUVELLES[i];
    }
  }
  // None of the refused calls had an effect: no launch setting was touched and the welcome was not
  // marked as read.
  EXPECT_TRUE(lancement_session->changements().empty());
  EXPECT_FALSE(fs::exists(donnees() / "accueil-vu"));
}

// The project list against the service double, signed in.
class ListeProjets : public Commandes {
 protected:
  // The base comes first because the certificates go under racine. The double's settings must be
  // in place before a test calls lancer_avec, so that the app talks to the double and not to a
  // real service.
  void SetUp() override {
    Commandes::SetUp();
    essai::double_service::Options o;
    o.dossier_certificats = racine / "certificats";
    d = std::make_unique<essai::double_service::DoubleService>(o);
    auto r = d->demarrer();
    ASSERT_TRUE(r) << r.error();
    reglages = d->reglages();
  }
  void TearDown() override {
    // Stops the app before the double is destroyed, so no request is left talking to a service
    // that is gone.
    Commandes::TearDown();
    d.reset();
  }
  // Signs in by putting session cookies into the main window. That window must exist, so this
  // comes after lancer_avec.
  void connecter() {
    // Gives the double the app's clock in seconds. The session lasts 3600 seconds, and with two
    // different clocks one side could find it expired while the other does not.
    d->regler_horloge(
        std::chrono::duration_cast<std::chrono::seconds>(horloge->maintenant().time_since_epoch()).count());
    auto s = d->session({"3f0c8e9a-0000-4000-8000-000000000001", "ana@exemple.test"}, 3600);
    essai::poser_cookies(*bureau->fenetre("principale"), s.cookies);
  }
  std::unique_ptr<essai::double_service::DoubleService> d;
};

// p1 has a folder but a null title, and p2 a title but no folder, so one answer shows both
// fallbacks: "Sans titre" for the title and null for the folder.
TEST_F(ListeProjets, TitreNulSansDossierEtSansReseau) {
  using nlohmann::json;
  const std::string org = "0a000000-0000-4000-8000-000000000001";
  const std::string p1 = "00000000-0000-4000-8000-000000000001";
  const std::string p2 = "00000000-0000-4000-8000-000000000002";
  d->base().remplacer("project_folders", json::array({{{"id", "f1"}, {"org_id", org}, {"name", "Albums"}}}));
  d->base().remplacer("projects",
                      json::array({{{"id", p1}, {"title", nullptr}, {"org_id", org}, {"folder_id", "f1"},
                                    {"updated_at", "2026-01-02T00:00:00Z"}, {"deleted_at", nullptr}},
                                   {{"id", p2}, {"title", "Beat"}, {"org_id", org},
                                    {"updated_at", "2026-01-01T00:00:00Z"}, {"deleted_at", nullptr}}}));
  lancer_avec(main::commandes());
  connecter();
  // p1 carries the later update date and comes first. Its folder_id has been turned into the
  // folder's name.
  EXPECT_EQ(appeler("envois", "liste_projets"),
            R"([{"id":")" + p1 + R"(","titre":"Sans titre","dossier":"Albums"},{"id":")" + p2 +
                R"(","titre":"Beat","dossier":null}])");
  // The site's window reads it too.
  EXPECT_TRUE(appeler("principale", "liste_projets"));
  // Marks the network as lost in the app while the double keeps running, so the error that follows
  // comes from the app's own network state.
  reseau::perdu(*app);
  EXPECT_EQ(appeler("envois", "liste_projets"),
            Resultat<std::string>(std::unexpected(std::string("Pas de réseau. Tes projets s'afficheront au retour."))));
}

}  // namespace
}  // namespace vrix::main
