// The mirror as a user lives it: a followed folder switched on, the
// application's own schedule on the manual clock, and at every step each
// file on disk equal to the object the site stores for it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <map>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/taches_lancement.hpp"
#include "base/fichiers.hpp"
#include "envois/depot.hpp"
#include "service/cle.hpp"
#include "miroir/descente.hpp"
#include "miroir/etat.hpp"
#include "miroir/faits.hpp"
#include "miroir/liberes.hpp"
#include "miroir/passe_stockage.hpp"
#include "miroir/rattrapage.hpp"
#include "plateforme/attributs.hpp"
#include "service/registre.hpp"
#include "service/telechargement.hpp"
#include "tests/enfant.hpp"
#include "tests/envoi_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/site_montee.hpp"
#include "tests/tenues.hpp"

namespace vrix::miroir {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using nlohmann::json;

const std::string ORG = "0e000000-0000-4000-8000-000000000001";
const std::string SITE_1 = "0e000000-0000-4000-8000-0000000000a1";
const std::string SITE_2 = "0e000000-0000-4000-8000-0000000000a2";
constexpr std::int64_t DATE = 1'600'000'000;
constexpr std::string_view REJEU = "miroir : échecs à rejouer dans une heure";

// The application in a process of its own, which the test kills: the
// mirror task from its scheduling on, the clock moved whenever it waits.
TEST(HistoireMiroirEnfant, DISABLED_MiroirJusquAEtreTue) {
  // Killed mid-work, and turning its clock by polling beside its workers: its
  // holds go to its standard error; the story judges the runs it sees through.
  Appli::rapporter_tenues_par(nullptr);
  auto h = std::make_unique<plateforme::essai::HorlogeManuelle>();
  auto* horloge = h.get();
  auto b = std::make_unique<plateforme::essai::BureauEssai>();
  auto* bureau = b.get();
  Appli::Options o;
  o.horloge = std::move(h);
  o.reglages = Reglages::lire();
  o.bureau = std::move(b);
  o.eveil = std::make_unique<plateforme::essai::EveilCompteur>();
  o.nuage = std::make_unique<plateforme::essai::NuageEssai>();
  o.processus = std::make_unique<plateforme::essai::ListeProcessusEssai>();
  o.fils = 2;
  o.fils_bloquants = 2;
  Appli app(std::move(o));
  app.gerer(config::Cle{});
  app.gerer(envois::File{});
  ASSERT_TRUE(essai::poser_session_de_l_enfant(*bureau));
  lancer_boucle(app, 20);
  for (;;) {
    if (horloge->attendre_en_attente(1, std::chrono::milliseconds(2))) horloge->avancer(1s);
  }
}

class HistoireMiroir : public essai::EnvoiEssai {
 protected:
  void SetUp() override {
    boucle_prevue.store(false);
    EnvoiEssai::SetUp();
    // Hours of the application's clock go by; the double's stays put.
    connecter(30 * 24 * 3600);
    suivi = maison / "Musique";
    fs::create_directories(suivi);
    essai::brancher_dossiers_du_site(*d);
    d->base().remplacer("organizations", json::array({{{"id", ORG}, {"name", "Label"}, {"kind", "label"}}}));
    ecrire(donnees() / "activites.json", json{{ORG, suivi.string()}}.dump());
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    EnvoiEssai::TearDown();
    boucle_prevue.store(false);
  }

  fs::path local(const std::string& place, const std::string& projet, const std::string& nom,
                 const std::string& contenu, std::int64_t date = DATE) {
    const fs::path chemin = suivi / place / projet / nom;
    fs::create_directories(chemin.parent_path());
    ecrire(chemin, contenu);
    dater(chemin, date);
    return chemin;
  }
  // A local project: its Live set and `n` tracks.
  void projet_local(const std::string& place, const std::string& nom, int n) {
    local(place, nom, nom + ".als", "set " + nom + std::string(remplissage, 'l'));
    for (int i = 0; i < n; ++i)
      local(place, nom, fmt::format("p{:02}.wav", i),
            fmt::format("{} piste {} {}", nom, i, std::string(remplissage + 40 * i, 'x')));
  }
  // A site project of `n` files, spread over two folders of its own.
  void projet_du_site(const std::string& id, const std::string& titre, const std::string& place, int n) {
    essai::projet_du_site(*d, ORG, id, titre, place);
    essai::dossier_du_projet(*d, id, id + "-audio", std::nullopt, "Audio");
    essai::dossier_du_projet(*d, id, id + "-mix", std::nullopt, "Mix");
    for (int i = 0; i < n; ++i)
      essai::fichier_du_site(*d, id, fmt::format("{}-f{:02}", id, i), fmt::format("s{:02}.wav", i),
                             fmt::format("{} du site {} {}", titre, i, std::string(remplissage + 30 * i, 's')),
                             i % 2 ? id + "-mix" : id + "-audio");
  }
  // Three local projects, 40 files; a project made on the site, 15 files in two folders.
  void projets_de_depart() {
    projet_local("En cours", "Aube", 14);
    projet_local("En cours", "Brume", 14);
    projet_local("Maquettes", "Cendre", 9);
    projet_du_site(SITE_1, "Dune", "Albums", 15);
  }
  void modifier(const fs::path& chemin, const std::string& contenu, std::int64_t date) {
    ecrire(chemin, contenu);
    dater(chemin, date);
  }

  // Moves the clock while more than `fond` waits are on it, until `fini`
  // holds: a task asleep for hours (`fond`) must not make the clock run
  // while the others wait for the network.
  template <class F>
  void mener_jusqua(F fini, std::size_t fond = 0, std::chrono::seconds pas = 1s) {
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (!fini()) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("histoire sans fin");
      if (!horloge->attendre_en_attente(fond + 1, std::chrono::milliseconds(2))) continue;
      const auto avant = horloge->dormeurs();
      horloge->avancer(pas);
      for (int i = 0; i < 50 && avant > 0 && horloge->dormeurs() >= avant; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // No mirror task scheduled nor catch-up running, twice a moment apart.
  bool au_repos() const {
    const auto repos = [] { return !boucle_prevue.load() && !rattrapage_en_cours.load(); };
    if (!repos()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return repos();
  }
  std::size_t fois(std::string_view morceau) const {
    const std::string j = journal_appli();
    std::size_t n = 0;
    for (auto p = j.find(morceau); p != std::string::npos; p = j.find(morceau, p + 1)) ++n;
    return n;
  }
  // Requests that carry a file's content (a check of its digest carries none).
  std::size_t envois() const {
    static const std::regex contenu("/api/depot/[^/]+(/morceau)?");
    std::size_t n = 0;
    for (const auto& v : d->journal())
      n += (v.methode == "POST" && std::regex_match(v.chemin, contenu)) ||
           (v.methode == "PUT" && v.service == Service::Stockage);
    return n;
  }
  Etat etat() { return etat_de(*app, ORG).value(); }

  // Every regular file below the followed folder, its content.
  std::map<fs::path, std::string> disque() const {
    std::map<fs::path, std::string> r;
    for (const auto& e : fs::recursive_directory_iterator(suivi)) {
      if (e.is_regular_file()) r.emplace(e.path(), lire(e.path()));
    }
    return r;
  }
  std::map<std::string, json> lignes_des_fichiers() const {
    std::map<std::string, json> r;
    for (const auto& f : d->base().lire("files")) r.emplace(f.value("id", ""), f);
    return r;
  }

  // Each file on disk has its own live site file, named in the registry and
  // the done ledger alike, whose stored object has its digest; the site holds
  // no other live file. `absents`: on disk, not (or no longer) on the site.
  void miroir_exact(const std::set<fs::path>& absents = {}) {
    registre::appliquer(*app);
    const auto reg = registre::lire(*app);
    std::map<std::string, std::string> faits;
    for (auto& [chemin, id] : faits_par_fichier(*app)) faits[chemin] = id;
    const auto lignes = lignes_des_fichiers();
    std::set<std::string> vus;
    for (const auto& [chemin, contenu] : disque()) {
      if (absents.contains(chemin)) continue;
      const auto fiche = reg->fichiers.find(registre::cle_du_chemin(chemin));
      const auto fait = faits.find(chemin.string());
      std::string id;
      if (fiche != reg->fichiers.end()) {
        id = fiche->second.fichier;
        EXPECT_EQ(fiche->second.taille, contenu.size()) << chemin;
        if (fait != faits.end()) {
          EXPECT_EQ(fait->second, id) << chemin;
        }
      } else {
        ADD_FAILURE() << "pas au registre : " << chemin;
        continue;
      }
      const auto ligne = lignes.find(id);
      if (ligne == lignes.end()) {
        ADD_FAILURE() << "pas sur le site : " << chemin;
        continue;
      }
      EXPECT_TRUE(ligne->second.value("deleted_at", json()).is_null()) << chemin;
      const auto objet = d->objet(ligne->second.value("storage_path", ""));
      ASSERT_TRUE(objet) << chemin;
      EXPECT_EQ(objet->sha256, depot::empreinte_octets(contenu)) << chemin;
      EXPECT_TRUE(vus.insert(id).second) << "deux fichiers pour " << id;
    }
    std::size_t vivants = 0;
    for (const auto& [id, l] : lignes) vivants += l.value("deleted_at", json()).is_null();
    EXPECT_EQ(vivants, vus.size());
  }

  // The folder active on disk and the session handed on: what a child run
  // starts from. A child's clock runs whenever one of its tasks sleeps, so a
  // slow machine can take it weeks on: the session outlives that.
  void preparer_les_enfants() {
    Etat e;
    e.org = ORG;
    e.racine = suivi.string();
    e.actif = true;
    ecrire_etat(*app, e);
    transmettre_aux_enfants(std::int64_t{10} * 365 * 24 * 3600);
  }
  // The application run in a child process until `condition` holds, then
  // killed. Once it holds, the answers of `retenue` faults wait until the
  // child is gone: a loaded machine cannot let the run go on meanwhile.
  bool tuer_quand(std::function<bool()> condition) {
    {
      std::lock_guard l(verrou_condition);
      condition_courante = condition;
    }
    const pid_t enfant = essai::relancer_essai("HistoireMiroirEnfant.DISABLED_MiroirJusquAEtreTue");
    EXPECT_GE(enfant, 0);
    const bool vu = essai::attendre(condition, 60s, 1ms);
    ::kill(enfant, SIGKILL);
    ::waitpid(enfant, nullptr, 0);
    std::lock_guard l(verrou_condition);
    condition_courante = nullptr;
    return vu;
  }
  // Whether the registry file links every project this computer made on the
  // site. Its writer gathers changes for two seconds of the clock: a kill
  // that comes first loses a new project's link, and the upload pass then
  // refuses that folder for good ("existe déjà sur VRIX"). The kills wait.
  bool projets_relies_sur_disque() {
    const auto reg = registre::analyser(fichiers::lire_tout(donnees() / registre::NOM_FICHIER).value_or(""));
    std::set<std::string> relies;
    if (reg) {
      for (const auto& [dossier, id] : reg->projets) relies.insert(id);
    }
    for (const auto& p : d->base().lire("projects")) {
      const std::string id = p.value("id", "");
      if (id != SITE_1 && id != SITE_2 && !relies.contains(id)) return false;
    }
    return true;
  }
  // Slow enough that the test sees each pass under way, and held while the
  // kill's condition holds.
  Panne retenue(Service service, std::string methode, std::string chemin = {}) {
    Panne p;
    p.service = service;
    p.methode = std::move(methode);
    p.chemin = std::move(chemin);
    p.delai = 20ms;
    p.fois = -1;
    p.pendant = [this] {
      for (;;) {
        {
          std::lock_guard l(verrou_condition);
          if (!condition_courante || !condition_courante()) return;
        }
        std::this_thread::sleep_for(1ms);
      }
    };
    return p;
  }
  // Regular files below `dossier`, read while a pass writes there.
  static std::size_t fichiers_sous(const fs::path& dossier) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec))
      n += it->is_regular_file();
    return n;
  }

  // The followed folder inside the library, where the storage pass looks.
  void dans_la_bibliotheque() {
    suivi = maison / "VRIX" / "Musique";
    fs::create_directories(suivi);
    ecrire(donnees() / "activites.json", json{{ORG, suivi.string()}}.dump());
  }

  const std::vector<main::Rangee>::const_iterator rangee(int numero) const {
    const auto& t = main::taches_lancement();
    return std::find_if(t.begin(), t.end(), [&](const main::Rangee& r) { return r.numero == numero; });
  }

  fs::path suivi;
  // Bytes added to every file's content.
  std::size_t remplissage = 0;
  std::mutex verrou_condition;
  std::function<bool()> condition_courante;
};

TEST_F(HistoireMiroir, DuPremierMiroirAuRattrapage) {
  // 1. The first sync.
  projets_de_depart();
  // The first upload the site sees is refused for good: the engine does not try it again.
  Panne refus;
  refus.methode = "POST";
  refus.service = Service::Site;
  refus.chemin = "/api/depot/.*";
  refus.statuts = {403};
  refus.corps_donne = R"({"error":"non"})";
  d->ajouter_panne(refus);
  // Refused again when the catch-up that ends the run tries it: the first
  // download comes between the two passes and the catch-up.
  Panne entre_deux;
  entre_deux.service = Service::Stockage;
  entre_deux.methode = "GET";
  entre_deux.pendant = [this, refus] { d->ajouter_panne(refus); };
  d->ajouter_panne(entre_deux);

  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return fois(REJEU) == 1 && boucle_prevue.load() && !rattrapage_en_cours.load(); });
  EXPECT_EQ(fois("en échec (Ce projet ne t'est pas ouvert."), 1u);
  EXPECT_EQ(fois("rattrapage : 1 fichier(s) à monter dans 1 projet(s)"), 1u);
  EXPECT_EQ(fois("essai 1 raté"), 0u);
  Etat e = etat();
  EXPECT_TRUE(e.actif);
  EXPECT_EQ(e.echecs, 1u);
  EXPECT_EQ(e.fichiers_total, 40u);
  EXPECT_EQ(e.fichiers_faits, 39u);
  const auto apres_un = disque();
  ASSERT_EQ(apres_un.size(), 55u);
  for (int i = 0; i < 15; ++i) {
    const fs::path ou = suivi / "Albums" / "Dune" / (i % 2 ? "Mix" : "Audio") / fmt::format("s{:02}.wav", i);
    EXPECT_TRUE(apres_un.contains(ou)) << ou;
  }
  // The refused file alone is missing on the site.
  std::set<fs::path> refuses;
  {
    registre::appliquer(*app);
    const auto reg = registre::lire(*app);
    for (const auto& [chemin, contenu] : apres_un)
      if (!reg->fichiers.contains(registre::cle_du_chemin(chemin))) refuses.insert(chemin);
  }
  ASSERT_EQ(refuses.size(), 1u);
  const fs::path refuse = *refuses.begin();
  EXPECT_EQ(d->base().lire("files").size(), 54u);
  miroir_exact(refuses);

  // 2. The replay waits an hour: nothing goes before.
  const std::size_t envois_avant = envois();
  horloge->avancer(3000s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(envois(), envois_avant);
  EXPECT_TRUE(boucle_prevue.load());
  // Meanwhile a second project on the site, and a local edit.
  projet_du_site(SITE_2, "Écume", "Singles", 4);
  const fs::path edite = suivi / "En cours" / "Aube" / "p03.wav";
  const std::string id_edite = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(edite)).fichier;
  modifier(edite, "Aube piste 3, reprise plus longue que la première", DATE + 7200);
  horloge->avancer(600s);
  mener_jusqua([&] { return au_repos(); });
  EXPECT_EQ(fois(REJEU), 1u);
  e = etat();
  EXPECT_FALSE(e.actif);
  EXPECT_EQ(e.echecs, 0u);
  const auto lignes = lignes_des_fichiers();
  ASSERT_TRUE(lignes.contains(id_edite));
  EXPECT_EQ(lignes.at(id_edite)["current_version"], 2);
  for (int i = 0; i < 4; ++i) {
    const fs::path ou = suivi / "Singles" / "Écume" / (i % 2 ? "Mix" : "Audio") / fmt::format("s{:02}.wav", i);
    EXPECT_TRUE(fs::exists(ou)) << ou;
  }
  miroir_exact();
  EXPECT_TRUE(registre::lire(*app)->fichiers.contains(registre::cle_du_chemin(refuse)));

  // A new activation sends and writes nothing. (The upload pass knows done
  // files from its own ledger: the four files the replay brought down get
  // their digest checked by the site once, and nothing goes up.)
  const auto avant_activation = disque();
  std::map<fs::path, fs::file_time_type> dates;
  for (const auto& [chemin, contenu] : avant_activation) dates[chemin] = fs::last_write_time(chemin);
  const auto lignes_avant = d->base().lire("files").size();
  const auto versions_avant = d->base().lire("file_versions").size();
  const std::size_t envois_apres_rejeu = envois();
  activer(*app, ORG, suivi.string());
  EXPECT_TRUE(boucle_prevue.load());
  mener_jusqua([&] { return au_repos(); });
  EXPECT_FALSE(etat().actif);
  EXPECT_EQ(envois(), envois_apres_rejeu);
  EXPECT_EQ(d->base().lire("files").size(), lignes_avant);
  EXPECT_EQ(d->base().lire("file_versions").size(), versions_avant);
  EXPECT_EQ(disque(), avant_activation);
  for (const auto& [chemin, date] : dates) EXPECT_EQ(fs::last_write_time(chemin), date) << chemin;

  // A further edit goes up with the six-hourly task's next catch-up.
  const fs::path encore = suivi / "En cours" / "Brume" / "p05.wav";
  const std::string id_encore = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(encore)).fichier;
  modifier(encore, "Brume piste 5, refaite à la main", DATE + 9000);
  const auto r17 = rangee(17);
  ASSERT_NE(r17, main::taches_lancement().end());
  EXPECT_EQ(r17->nom, "miroir::tache_rattrapage");
  ASSERT_TRUE(main::lancer_rangee(*app, *r17, main::lanceur_fond(*app)));
  mener_jusqua([&] { return fois("place : ") == 1; });
  EXPECT_EQ(fois("rattrapage : 1 fichier(s) proposés à la montée"), 1u);
  EXPECT_EQ(lignes_des_fichiers().at(id_encore)["current_version"], 2);
  miroir_exact();
  EXPECT_EQ(d->base().lire("files").size(), lignes_avant);

  // 3. Deleted on the site, one file that came down and one that went up:
  // the passes neither delete, bring back nor send them again.
  const std::set<fs::path> supprimes = {suivi / "Albums" / "Dune" / "Audio" / "s02.wav",
                                        suivi / "Maquettes" / "Cendre" / "p04.wav"};
  std::set<std::string> ids_supprimes;
  for (const auto& chemin : supprimes)
    ids_supprimes.insert(registre::lire(*app)->fichiers.at(registre::cle_du_chemin(chemin)).fichier);
  essai::changer_lignes(*d, "files", [&](json& f) {
    if (ids_supprimes.contains(f.value("id", ""))) f["deleted_at"] = "2026-12-01T00:00:00Z";
  });
  const auto avant_suppression = disque();
  const std::size_t envois_avant_suppression = envois();
  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return au_repos(); }, 1);
  // The task's next cycle, six hours on.
  horloge->avancer(21600s);
  mener_jusqua([&] { return fois("place : ") == 2; });
  EXPECT_EQ(disque(), avant_suppression);
  EXPECT_EQ(envois(), envois_avant_suppression);
  EXPECT_EQ(d->base().lire("files").size(), lignes_avant);
  for (const auto& [id, l] : lignes_des_fichiers())
    EXPECT_EQ(l.value("deleted_at", json()).is_null(), !ids_supprimes.contains(id)) << id;
  EXPECT_FALSE(etat().actif);
  EXPECT_EQ(fois("proposés à la montée"), 1u);
  miroir_exact(supprimes);
}

// 4. Uploads and downloads cut at 10, 50 and 90 %, the REST reads answered
// 503 for a while: the loop pauses with its reasons, tries again 300 s later
// and ends where a quiet run ends; whenever a download is cut, every file
// that came down under its own name is whole.
TEST_F(HistoireMiroir, PannesEnRoute) {
  remplissage = 2000;
  projets_de_depart();
  std::set<std::string> du_site;
  for (const auto& f : d->base().lire("files")) du_site.insert(d->objet(f.value("storage_path", ""))->sha256);
  std::mutex verrou;
  std::vector<fs::path> entames;
  std::atomic<int> coupes_descente{0};
  const auto rien_d_entame = [&] {
    ++coupes_descente;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(suivi / "Albums", ec), fin; !ec && it != fin; it.increment(ec)) {
      const std::string nom = it->path().filename().string();
      if (!it->is_regular_file() || nom.ends_with(".vrixpart") || nom.ends_with(".vrixnouveau")) continue;
      if (!du_site.contains(depot::empreinte_octets(lire(it->path())))) {
        std::lock_guard l(verrou);
        entames.push_back(it->path());
      }
    }
  };
  for (const std::size_t coupe : {200u, 1000u, 1800u}) {
    Panne montee;
    montee.methode = "POST";
    montee.service = Service::Site;
    montee.chemin = "/api/depot/[^/]+";
    montee.couper_requete_apres = coupe;
    d->ajouter_panne(montee);
    Panne descente;
    descente.methode = "GET";
    descente.service = Service::Stockage;
    descente.couper_reponse_apres = coupe;
    descente.pendant = rien_d_entame;
    d->ajouter_panne(descente);
  }
  // The upload pass's first site read, twice.
  Panne lectures;
  lectures.methode = "GET";
  lectures.service = Service::Rest;
  lectures.chemin = "/rest/v1/projects";
  lectures.statuts = {503, 503};
  d->ajouter_panne(lectures);

  const auto debut = secondes();
  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return au_repos() && !etat().actif; });
  const std::string pause = fmt::format("miroir {} : pause (projects (503 Service Unavailable)", ORG);
  EXPECT_EQ(fois(pause), 2u);
  EXPECT_GE(secondes() - debut, 3 + 2 * 300);
  // Three cuts, each retried (a file cut twice runs a second attempt).
  EXPECT_EQ(fois("raté (La connexion s'est interrompue"), 3u);
  EXPECT_EQ(coupes_descente.load(), 3);
  EXPECT_TRUE(entames.empty()) << entames.front();
  const Etat e = etat();
  EXPECT_EQ(e.echecs, 0u);
  EXPECT_EQ(e.fichiers_faits, 40u);
  const auto tout = disque();
  EXPECT_EQ(tout.size(), 55u);
  for (const auto& [chemin, contenu] : tout) {
    const std::string nom = chemin.filename().string();
    EXPECT_FALSE(nom.ends_with(".vrixpart") || nom.ends_with(".vrixnouveau")) << chemin;
  }
  miroir_exact();
  EXPECT_EQ(d->base().lire("files").size(), 55u);
}

// 5. The application killed during the upload pass, then during the
// download pass, and started again on the same data folder and home: the
// same end state, the edit made between two runs kept and sent once.
TEST_F(HistoireMiroir, TueeEnRoutePuisRelancee) {
  projets_de_depart();
  preparer_les_enfants();
  d->ajouter_panne(retenue(Service::Site, "", "/api/depot/.*"));
  ASSERT_TRUE(tuer_quand([&] { return d->base().lire("files").size() >= 25 && projets_relies_sur_disque(); }));
  EXPECT_LT(d->base().lire("files").size(), 55u);

  // Between the two runs, an edit of a file already sent.
  d->vider_pannes();
  const fs::path edite = suivi / "En cours" / "Aube" / "Aube.als";
  const std::string edition = "set Aube, retouché entre deux lancements";
  modifier(edite, edition, DATE + 600);
  d->ajouter_panne(retenue(Service::Stockage, "GET"));
  const fs::path dune = suivi / "Albums" / "Dune";
  ASSERT_TRUE(tuer_quand([&] { return fichiers_sous(dune) >= 4 && projets_relies_sur_disque(); }));
  EXPECT_LT(fichiers_sous(dune), 15u);
  d->vider_pannes();

  // Started again: this process's application, from what is on disk.
  essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return au_repos() && !etat().actif; });
  EXPECT_EQ(lire(edite), edition);
  const auto tout = disque();
  EXPECT_EQ(tout.size(), 55u);
  for (const auto& [chemin, contenu] : tout) {
    const std::string nom = chemin.filename().string();
    EXPECT_FALSE(nom.ends_with(".vrixpart") || nom.ends_with(".vrixnouveau")) << chemin;
  }
  miroir_exact();
  EXPECT_EQ(d->base().lire("files").size(), 55u);
  std::size_t versions_edite = 0;
  const std::string id = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(edite)).fichier;
  for (const auto& v : d->base().lire("file_versions")) versions_edite += v.value("file_id", "") == id;
  EXPECT_EQ(versions_edite, 2u);
}

// 6. Under the library: the application killed during the upload pass, then
// during a download pass that leaves a partial file no ETag guards, then
// started again once the site has moved on, a file edited while the download
// pass runs; last, a recording lands in a project while the storage pass
// examines it. Every file ends equal to its site object; the edit is kept,
// the site's version beside it, and the recording stays and goes up.
TEST_F(HistoireMiroir, ArretsRestesEtExamen) {
  dans_la_bibliotheque();
  projets_de_depart();
  preparer_les_enfants();
  d->ajouter_panne(retenue(Service::Site, "", "/api/depot/.*"));
  ASSERT_TRUE(tuer_quand([&] { return d->base().lire("files").size() >= 25 && projets_relies_sur_disque(); }));
  d->vider_pannes();
  // What went up since the registry's last batch is only in the done ledger.
  essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
  std::vector<std::pair<fs::path, std::string>> sans_fiche;
  {
    const auto reg = registre::lire(*app);
    for (const auto& [chemin, id] : faits_par_fichier(*app)) {
      const fs::path c(chemin);
      const bool en_cours = c.parent_path().parent_path() == suivi / "En cours";
      if (!reg->fichiers.contains(chemin) && c.extension() == ".wav" && en_cours) sans_fiche.emplace_back(c, id);
    }
  }
  ASSERT_GE(sans_fiche.size(), 2u);

  // The store answers one of Dune's files without an ETag and cuts it every
  // time: the pass refuses it and goes on; the kill comes on the next file.
  const fs::path dune = suivi / "Albums" / "Dune";
  const fs::path x = dune / "Mix" / "s11.wav";
  const fs::path partiel_x = activite::chemin_partiel(fs::path(x.string() + std::string(descente::SUFFIXE_NOUVEAU)));
  Panne muette;
  muette.service = Service::Stockage;
  muette.methode = "GET";
  muette.chemin = ".*/s11\\.wav";
  muette.sans_etag = true;
  muette.couper_reponse_apres = 40;
  muette.fois = 1 + activite::REPRISES_MAX;
  d->ajouter_panne(muette);
  d->ajouter_panne(retenue(Service::Stockage, "GET"));
  const auto coupes = [&] {
    std::size_t n = 0;
    for (const auto& v : d->journal()) n += v.coupee && v.chemin.ends_with("/s11.wav");
    return n;
  };
  const auto taille = [](const fs::path& p) {
    std::error_code ec;
    const auto t = fs::file_size(p, ec);
    return ec ? 0 : t;
  };
  ASSERT_TRUE(tuer_quand(
      [&] { return coupes() == 1 + activite::REPRISES_MAX && taille(partiel_x) > 0 && projets_relies_sur_disque(); }));
  d->vider_pannes();
  EXPECT_FALSE(fs::exists(x));
  ASSERT_GT(taille(partiel_x), 0u);
  EXPECT_FALSE(plateforme::lire_attribut(partiel_x, activite::ATTRIBUT_ETAG));
  EXPECT_FALSE(fs::exists(activite::chemin_garde(partiel_x)));

  // Meanwhile the site moves on: the file left partial, of the same length,
  // and the two files sent before the first kill.
  const std::string id_x = fmt::format("{}-f11", SITE_1);
  std::string x_v2 = fmt::format("Dune du site 11 {}", std::string(remplissage + 330, 's'));
  std::ranges::replace(x_v2, 's', 'S');
  ASSERT_TRUE(d->publier_version(id_x, x_v2));
  const fs::path a = sans_fiche[0].first;
  const fs::path b = sans_fiche[1].first;
  const std::map<fs::path, std::string> du_site = {{a, "a, reprise sur le site"}, {b, "b, reprise sur le site"}};
  ASSERT_TRUE(d->publier_version(sans_fiche[0].second, du_site.at(a)));
  ASSERT_TRUE(d->publier_version(sans_fiche[1].second, du_site.at(b)));
  // While the first of the two comes down, the other is edited here.
  std::mutex verrou_edition;
  std::optional<fs::path> edite;
  const std::string edition = "reprise faite ici pendant la descente";
  for (std::size_t i = 0; i < 2; ++i) {
    std::string objet;
    for (const auto& f : d->base().lire("files"))
      if (f.value("id", "") == sans_fiche[i].second) objet = f.value("storage_path", "");
    Panne pendant;
    pendant.service = Service::Stockage;
    pendant.methode = "GET";
    // The store's key holds a folder of its own per version.
    pendant.chemin = ".*/" + fs::path(objet).parent_path().filename().string() + "/.*";
    pendant.pendant = [&, autre = sans_fiche[1 - i].first] {
      std::lock_guard l(verrou_edition);
      if (edite) return;
      modifier(autre, edition, DATE + 3600);
      edite = autre;
    };
    d->ajouter_panne(pendant);
  }

  // Started again in this process.
  essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return au_repos() && !etat().actif; });
  ASSERT_TRUE(edite);
  // The partial file's bytes were of the earlier version: none is kept.
  EXPECT_EQ(depot::empreinte_octets(lire(x)), depot::empreinte_octets(x_v2));
  const fs::path remplace = *edite == a ? b : a;
  EXPECT_EQ(lire(*edite), edition);
  EXPECT_EQ(lire(remplace), du_site.at(remplace));
  std::vector<fs::path> copies;
  const std::string debut_copie = edite->stem().string() + " (VRIX ";
  for (const auto& e : fs::directory_iterator(edite->parent_path()))
    if (e.path().filename().string().starts_with(debut_copie)) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copie = copies.front();
  EXPECT_EQ(lire(copie), du_site.at(*edite));
  EXPECT_EQ(fois("modifié pendant la descente, version du site posée à côté"), 1u);
  auto tout = disque();
  EXPECT_EQ(tout.size(), 56u);
  for (const auto& [chemin, contenu] : tout) {
    const std::string nom = chemin.filename().string();
    EXPECT_FALSE(nom.ends_with(".vrixpart") || nom.ends_with(".vrixnouveau") || nom.ends_with(".etag")) << chemin;
  }
  // The run's catch-up sent the edit, the newest version after the site's.
  const std::string id_edite = registre::lire(*app)->fichiers.at(registre::cle_du_chemin(*edite)).fichier;
  EXPECT_EQ(lignes_des_fichiers().at(id_edite)["current_version"], 3);
  EXPECT_EQ(d->base().lire("files").size(), 55u);

  // The copy is a file of this computer like any other: the next activation
  // sends it, as a file of its own.
  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return au_repos() && !etat().actif; });
  EXPECT_EQ(disque(), tout);
  miroir_exact();
  EXPECT_NE(registre::lire(*app)->fichiers.at(registre::cle_du_chemin(copie)).fichier, id_edite);
  EXPECT_EQ(lignes_des_fichiers().at(id_edite)["current_version"], 3);
  EXPECT_EQ(d->base().lire("files").size(), 56u);

  // Cendre, a project of the library whose every file the site holds: the
  // storage pass's examination reads the site while a recording lands in the
  // folder. The project stays where it is, the recording in it, and goes up.
  const fs::path cendre = suivi / "Maquettes" / "Cendre";
  const std::string projet = registre::lire(*app)->projets.at(registre::cle_du_chemin(cendre));
  ecrire(donnees() / "bibliotheque-liens.json", json{{projet, cendre.string()}}.dump(2));
  ecrire(donnees() / "stockage.json", R"({"actif":true,"delai_jours":1,"limite_go":0,"derniers":0})");
  ecrire(donnees() / "stockage-premier-passage.json", "[]");
  // No music program has it open.
  stockage::installer_chemin_ouvert(*app, [](const fs::path&) { return false; });
  const fs::path enregistrement = cendre / "Enregistrement du jour.wav";
  const std::string prise = "prise du jour, pas encore sur le site";
  Panne lecture;
  lecture.service = Service::Rest;
  lecture.methode = "GET";
  lecture.chemin = "/rest/v1/files";
  lecture.pendant = [&] { ecrire(enregistrement, prise); };
  d->ajouter_panne(lecture);
  const auto avant = lignes_des_fichiers().size();

  const auto r24 = rangee(24);
  ASSERT_NE(r24, main::taches_lancement().end());
  EXPECT_EQ(r24->nom, "main::tache_stockage");
  ASSERT_TRUE(main::lancer_rangee(*app, *r24, main::lanceur_fond(*app)));
  const std::string decision = fmt::format("stockage : « {} » ", cendre.string());
  // Ten minutes after it is scheduled.
  mener_jusqua([&] { return fois(decision) == 1; }, 0, 60s);
  EXPECT_EQ(fois(decision + "reste sur ce poste (modifié pendant l'examen)"), 1u) << journal_appli();
  EXPECT_EQ(lire(enregistrement), prise);
  EXPECT_EQ(fichiers_sous(cendre), 11u);
  EXPECT_EQ(fichiers_sous(donnees() / "liberes"), 0u);
  EXPECT_TRUE(registre::lire(*app)->projets.contains(registre::cle_du_chemin(cendre)));
  EXPECT_NE(lire(donnees() / "bibliotheque-liens.json").find(projet), std::string::npos);
  EXPECT_TRUE(stockage::projets_liberes(*app).empty());

  activer(*app, ORG, suivi.string());
  mener_jusqua([&] { return au_repos() && !etat().actif; }, 1);
  EXPECT_EQ(lire(enregistrement), prise);
  EXPECT_EQ(lignes_des_fichiers().size(), avant + 1);
  EXPECT_EQ(disque().size(), 57u);
  miroir_exact();
}

}  // namespace
}  // namespace vrix::miroir
