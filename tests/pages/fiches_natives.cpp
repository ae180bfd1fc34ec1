// Writes, on standard output, the records that the panel reads, as the
// application's own serializers write them, so that the page tests' stand-in
// answers cannot drift from the native records. One JSON object, each key a
// fixture.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "activites/arbre.hpp"
#include "activites/descente_projet.hpp"
#include "activites/montee_projet.hpp"
#include "app/commandes.hpp"
#include "app/commandes_versions.hpp"
#include "app/demarrer.hpp"
#include "envois/file.hpp"
#include "import/importation.hpp"
#include "import/versions.hpp"
#include "logiciels/rendus.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "plateforme/pages_locales.hpp"
#include "pont/alertes.hpp"
#include "service/activites.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "service/session.hpp"

namespace {

using vrix::envois::EtatTache;
using vrix::envois::Tache;

Tache tache(const char* id, const char* nom, std::uint64_t taille, EtatTache etat, std::uint64_t envoye) {
  Tache t;
  t.id = id;
  t.chemin = std::string("/home/essai/Studio/") + nom;
  t.nom = nom;
  t.taille = taille;
  t.projet = "7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10";
  t.projet_titre = "Album d'été";
  t.etat = etat;
  t.envoye = envoye;
  t.depuis = 1766000000;
  return t;
}

namespace fs = std::filesystem;

vrix::activite::Membre membre(const char* org, const char* nom, const char* genre, std::optional<std::string> dossier) {
  return {org, nom, genre, std::string(vrix::activite::genre_lisible(genre)), "membre", std::move(dossier)};
}

vrix::activite::LigneFichier ligne(const char* nom, std::optional<std::string> sous_dossier,
                                   std::optional<std::string> chemin, vrix::activite::EtatFichier etat) {
  vrix::activite::LigneFichier l;
  l.nom = nom;
  l.sous_dossier = std::move(sous_dossier);
  l.chemin = std::move(chemin);
  l.fichier = "a1f0c3d2-4444-4e5f-8a9b-000000000001";
  l.taille = 1'000'000;
  l.etat = etat;
  l.etat_lisible = std::string(vrix::activite::texte_lisible(etat));
  return l;
}

// An activity's tree: a project on disk and on the site, a folder the site
// does not know, a site project with no folder here.
vrix::activite::ArbreActivite arbre(const vrix::activite::Membre& activite) {
  using vrix::activite::EtatFichier;
  const std::string racine = *activite.dossier;
  vrix::activite::ArbreActivite a;
  a.activite = activite;
  vrix::activite::ProjetArbre album;
  album.id = "7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10";
  album.slug = "album-d-ete";
  album.titre = "Album d'été";
  album.artiste = "Léa";
  album.chemin = racine + "/Album d'été";
  album.present = true;
  album.pistes_site = 3;
  album.fichiers = {ligne("basse.wav", std::nullopt, *album.chemin + "/basse.wav", EtatFichier::suivi),
                    ligne("voix.wav", "Prises", *album.chemin + "/Prises/voix.wav", EtatFichier::a_envoyer),
                    ligne("kick.wav", std::nullopt, *album.chemin + "/kick.wav", EtatFichier::modifie),
                    ligne("nappe.wav", std::nullopt, std::nullopt, EtatFichier::a_recevoir)};
  album.comptes = {{"suivi", 1}, {"a_envoyer", 1}, {"modifie", 1}, {"a_recevoir", 1}};
  vrix::activite::ProjetArbre maquettes;
  maquettes.titre = "Maquettes";
  maquettes.chemin = racine + "/Maquettes";
  maquettes.present = true;
  maquettes.fichiers = {ligne("idee.wav", std::nullopt, *maquettes.chemin + "/idee.wav", EtatFichier::a_envoyer)};
  maquettes.fichiers.back().fichier.reset();
  vrix::activite::ProjetArbre live;
  live.id = "9d1b2c3e-5555-4f60-8b7c-000000000002";
  live.slug = "live-a-l-olympia";
  live.titre = "Live à l'Olympia";
  live.pistes_site = 12;
  a.projets = {album, maquettes, live};
  return a;
}

void ecrire(const fs::path& chemin, const std::string& contenu) {
  fs::create_directories(chemin.parent_path());
  std::ofstream(chemin, std::ios::binary | std::ios::trunc) << contenu;
}

// A mirror state file as the mirror pass writes it.
std::string etat_miroir(bool actif, const char* arrete, std::uint64_t faits, std::uint64_t total) {
  nlohmann::ordered_json e{{"org", "0e0e0000-0000-4000-8000-00000000000a"}, {"racine", "/m/a"}, {"actif", actif}};
  e["arrete"] = arrete ? nlohmann::ordered_json(arrete) : nlohmann::ordered_json(nullptr);
  e["fichiers_total"] = total;
  e["octets_total"] = total * 1'000'000;
  e["fichiers_faits"] = faits;
  e["octets_faits"] = faits * 1'000'000;
  return e.dump();
}

// A render job as the render agent keeps it.
vrix::rendu::Mission mission(const std::string& id, const fs::path& als, const std::string& titre,
                             vrix::rendu::EtatMission etat) {
  vrix::rendu::Mission m;
  m.id = id;
  m.als = als.string();
  m.titre = titre;
  m.projet = "7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10";
  m.etat = etat;
  m.origine = "auto";
  m.cree = 1766000000;
  return m;
}

// A file whose modification time is `secondes` since 1970.
void poser(const fs::path& chemin, std::int64_t secondes) {
  ecrire(chemin, "x");
  fs::last_write_time(chemin, fs::file_time_type::clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(secondes))));
}

// The answers of the panel's commands, each taken from the command itself on
// the desktop double, in a home folder of its own.
class Commandes {
 public:
  Commandes() {
    std::string modele = (fs::temp_directory_path() / "vrix-fiches-XXXXXX").string();
    if (::mkdtemp(modele.data()) == nullptr) std::abort();
    racine_ = modele;
    const fs::path maison = racine_ / "maison";
    fs::create_directories(maison);
    ::setenv("HOME", maison.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (maison / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (maison / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (maison / ".config").c_str(), 1);
    donnees_ = maison / ".local/share/app.vrix.radivo";
    auto h = std::make_unique<vrix::plateforme::essai::HorlogeManuelle>();
    horloge_ = h.get();
    vrix::Appli::Options o;
    o.horloge = std::move(h);
    o.reglages = vrix::Reglages::de_construction();
    o.bureau = std::make_unique<vrix::plateforme::essai::BureauEssai>();
    app_ = std::make_unique<vrix::Appli>(std::move(o));
  }
  ~Commandes() {
    horloge_->abandonner();
    app_.reset();
    std::error_code ec;
    fs::remove_all(racine_, ec);
  }
  Commandes(const Commandes&) = delete;
  Commandes& operator=(const Commandes&) = delete;

  const fs::path& donnees() const { return donnees_; }
  const fs::path& racine() const { return racine_; }
  vrix::Appli& app() { return *app_; }

  // The payloads of the events emitted so far under that name.
  std::vector<nlohmann::ordered_json> emis(const std::string& nom) {
    std::vector<nlohmann::ordered_json> charges;
    for (const auto& [n, charge] : static_cast<vrix::plateforme::essai::BureauEssai&>(app_->bureau()).evenements_emis()) {
      if (n == nom) charges.push_back(nlohmann::ordered_json::parse(charge));
    }
    return charges;
  }

  nlohmann::ordered_json appeler(const std::string& nom, const std::string& args = "{}",
                                 const std::string& fenetre = "envois") {
    auto promesse = std::make_shared<std::promise<vrix::Resultat<std::string>>>();
    auto reponse = promesse->get_future();
    vrix::main::repartir_commande(*app_, {fenetre, std::string(vrix::plateforme::ORIGINE_LOCALE), nom, args},
                                  [promesse](vrix::Resultat<std::string> r) { promesse->set_value(std::move(r)); });
    const auto r = reponse.get();
    if (!r) {
      std::fprintf(stderr, "%s : %s\n", nom.c_str(), r.error().c_str());
      std::exit(1);
    }
    return nlohmann::ordered_json::parse(*r);
  }

 private:
  fs::path racine_;
  fs::path donnees_;
  vrix::plateforme::essai::HorlogeManuelle* horloge_ = nullptr;
  std::unique_ptr<vrix::Appli> app_;
};

// ---- Import plan, file versions, watched folders, kept notifications.

const char* const PROJET_ALBUM = "7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10";

vrix::importation::FichierDuLot fichier_du_lot(const std::string& nom, std::uint64_t taille,
                                               vrix::importation::Sort sort) {
  vrix::importation::FichierDuLot f;
  f.chemin = "/home/essai/Import/" + nom;
  f.nom = nom;
  f.taille = taille;
  f.modifie = 1766000000;
  f.sort = sort;
  return f;
}

vrix::importation::Lot lot_du_plan(char n, const std::string& titre,
                                   std::vector<vrix::importation::FichierDuLot> fichiers) {
  vrix::importation::Lot l;
  l.id = std::string("1a2b3c4d-0000-4000-8000-00000000000") + n;
  l.dossier = "/home/essai/Import/" + titre;
  l.titre = titre;
  l.fichiers = std::move(fichiers);
  return l;
}

// A plan with one batch of each kind: matched and kept, to create, unmatched,
// and one whose files are all already sent or repeated.
nlohmann::ordered_json plan_de_chaque_lot() {
  using vrix::importation::Sort;
  vrix::importation::Plan plan;
  plan.racine = "/home/essai/Import";
  auto trouve = lot_du_plan('1', "Album d'été", {fichier_du_lot("basse.wav", 3'000'000, Sort::neuf),
                                                 fichier_du_lot("voix.wav", 1'000'000, Sort::neuf),
                                                 fichier_du_lot("kick.wav", 500, Sort::dejaenvoye)});
  trouve.artiste = "Léa";
  trouve.projet = PROJET_ALBUM;
  trouve.projet_titre = "Album d'été";
  trouve.retenu = true;
  auto a_creer = lot_du_plan('2', "Démos <2025>", {fichier_du_lot("idee.wav", 2'048, Sort::neuf)});
  a_creer.a_creer = true;
  a_creer.retenu = true;
  const auto sans = lot_du_plan('3', "Vrac", {fichier_du_lot("bruit.wav", 10'000, Sort::neuf),
                                             fichier_du_lot("Vrac.als", 4'000, Sort::session)});
  auto doubles = lot_du_plan('4', "Copies", {fichier_du_lot("basse copie.wav", 3'000'000, Sort::doublon),
                                             fichier_du_lot("kick.wav", 500, Sort::dejaenvoye)});
  doubles.projet = PROJET_ALBUM;
  doubles.projet_titre = "Album d'été";
  doubles.retenu = true;
  plan.lots = {trouve, a_creer, sans, doubles};
  plan.exclusions = {"vide.wav : fichier vide", "basse copie.wav : même contenu que basse.wav"};
  plan.total_fichiers = 4;
  plan.total_octets = 4'012'048;
  plan.deja_envoyes = 2;
  plan.doublons = 1;
  plan.sessions = 1;
  plan.sans_projet = 1;
  return vrix::importation::plan_json(plan);
}

// A file's versions as the site lists them, newest first, the newest current.
nlohmann::ordered_json versions_de(std::uint32_t combien) {
  vrix::versions::Versions lues;
  lues.courante = combien;
  for (std::uint32_t no = combien; no >= 1; --no) {
    lues.liste.push_back({no, "2025-12-" + std::to_string(10 + no) + "T09:0" + std::to_string(no) + ":00+00:00",
                          1'000'000ULL * no});
  }
  return vrix::main::versions_en_json("/home/essai/VRIX/Album d'été/basse <v2>.wav", lues, std::chrono::seconds(0));
}

// Twelve notifications, newest first; one without link or body, one whose
// link holds a double quote and an ampersand entity.
nlohmann::ordered_json nouvelles_gardees() {
  std::vector<vrix::alertes::Alerte> alertes;
  for (int i = 12; i >= 1; --i) {
    const std::string n = std::to_string(i);
    alertes.push_back({"a-" + n, "reservation", "Réservation n°" + n, "2025-12-31T10:" + std::to_string(10 + i) + ":00Z",
                       "Studio B, " + n + " h", "/app/bookings/" + n});
  }
  alertes[1].corps.reset();
  alertes[1].lien.reset();
  alertes[1].titre = "Mix <livré> & payé";
  alertes[2].lien = "/app/projects/a\"b?x=1&amp;y=2";
  return vrix::alertes::en_json(alertes);
}

// The import plan of a real folder and the watched folders, from the commands
// themselves.
void fiches_import_et_veilles(nlohmann::ordered_json& fiches) {
  fiches["plan"] = plan_de_chaque_lot();
  fiches["versions"] = versions_de(3);
  fiches["version_unique"] = versions_de(1);
  fiches["nouvelles"] = nouvelles_gardees();

  Commandes c;
  vrix::main::enregistrer_etats(c.app());
  const fs::path import = c.racine() / "Import";
  ecrire(import / "Chanson A" / "basse.wav", "RIFF basse");
  ecrire(import / "Chanson A" / "voix.wav", "RIFF voix");
  ecrire(import / "Chanson B" / "idee.wav", "RIFF idee");
  ecrire(import / "Chanson B" / "vide.wav", "");
  ecrire(import / "Chanson B" / "basse copie.wav", "RIFF basse");
  fiches["plan_lu"] = c.appeler("import_lire", nlohmann::json{{"racine", import.string()}}.dump());

  const auto veiller = [&c](const char* commande, const fs::path& dossier, const char* titre) {
    fs::create_directories(dossier);
    c.appeler(commande, nlohmann::json{{"dossier", dossier.string()}, {"projet", PROJET_ALBUM}, {"titre", titre}}.dump());
  };
  veiller("veiller", c.racine() / "Studio" / "Exports", "Album d'été");
  veiller("surveiller_import", import / "Chanson A", "Chanson <A>");
  fiches["veilles"] = c.appeler("veilles");
}

}  // namespace

int main() {
  using vrix::reseau::EtatReseau;
  using vrix::session::EtatSession;

  std::vector<Tache> file = {
      tache("0b6c1f8e-1111-4a2b-8c3d-000000000001", "basse.wav", 48'000'000, EtatTache::encours, 12'000'000),
      tache("0b6c1f8e-1111-4a2b-8c3d-000000000002", "voix <lead> & \"chœurs\".wav", 1'536, EtatTache::attente, 0),
  };
  file.push_back(tache("0b6c1f8e-1111-4a2b-8c3d-000000000003", "kick.wav", 2'048, EtatTache::echec, 0));
  file.back().message = "Le site a refusé l'envoi (413).";

  // One task per state, in the order of a task's life.
  std::vector<Tache> etats;
  for (auto [etat, n] : {std::pair{EtatTache::aiguillage, '1'}, {EtatTache::repere, '2'}, {EtatTache::attente, '3'},
                         {EtatTache::encours, '4'}, {EtatTache::fait, '5'}, {EtatTache::echec, '6'}}) {
    const std::string id = std::string("5d0e2c7a-2222-4c1d-9e0f-00000000000") + n;
    etats.push_back(tache(id.c_str(), "piste.wav", 4'000'000, etat, etat == EtatTache::encours ? 1'000'000 : 0));
  }
  etats.back().message = "Le fichier a changé pendant l'envoi.";

  nlohmann::ordered_json fiches;
  fiches["session_absente"] = vrix::session::en_json(EtatSession{});
  fiches["session"] = vrix::session::en_json(EtatSession{true, true, "lea@exemple.fr"});
  fiches["session_sans_courriel"] = vrix::session::en_json(EtatSession{true, true, std::nullopt});
  fiches["session_expiree"] = vrix::session::en_json(EtatSession{true, false, "lea@exemple.fr"});
  fiches["en_ligne"] = vrix::reseau::en_json(EtatReseau{});
  fiches["hors_ligne"] = vrix::reseau::en_json(EtatReseau{false, 0});
  fiches["file"] = vrix::envois::en_json(file);
  fiches["taches"] = vrix::envois::en_json(etats);
  using vrix::activite::en_json;
  const std::vector<vrix::activite::Membre> membres = {
      membre("0e0e0000-0000-4000-8000-00000000000a", "Léa Nord", "solo", std::nullopt),
      membre("0e0e0000-0000-4000-8000-00000000000b", "Les <Ondes> & \"Cie\"", "group", std::nullopt),
      membre("0e0e0000-0000-4000-8000-00000000000c", "Studio Sud", "studio", "/home/moi/Musique/Studio"),
  };
  auto activites = nlohmann::ordered_json::array();
  for (const auto& m : membres) activites.push_back(en_json(m));
  fiches["activites"] = std::move(activites);
  fiches["arbre"] = en_json(arbre(membres.back()));
  fiches["bilan_montee"] = en_json(vrix::activite::BilanMontee{1, 2, 3'000'000});
  fiches["bilan_descente"] = en_json(vrix::activite::BilanDescente{0, 1, 0, 0});
  {
    Commandes c;
    fiches["miroir_etat"] = c.appeler("miroir_etat");
    const fs::path miroir = c.donnees() / "miroir-0e0e0000-0000-4000-8000-00000000000a.json";
    ecrire(miroir, etat_miroir(true, nullptr, 50, 120));
    fiches["miroir_avance"] = c.appeler("miroir_etat");
    ecrire(miroir, etat_miroir(false, "Plus de place sur le disque", 50, 120));
    fiches["miroir_arrete"] = c.appeler("miroir_etat");
    fiches["place_etat"] = c.appeler("place_etat");
    fiches["canari_phrase"] = c.appeler("canari_phrase");
    fiches["stockage_etat"] = c.appeler("stockage_etat");
  }
  {
    // The render agent's state, queue and late sessions, from its own files.
    using vrix::rendu::EtatMission;
    Commandes c;
    const fs::path suivi = c.racine() / "Suivi";
    const fs::path album = suivi / "Album d'été";
    const fs::path concert = suivi / "Concert live";
    poser(album / "Album d'été.als", 1766000000);
    poser(concert / "Concert live.als", 1766100000);

    vrix::rendu::Etat etat;
    for (auto e : {EtatMission::en_attente, EtatMission::en_cours, EtatMission::fini, EtatMission::erreur,
                   EtatMission::arretee, EtatMission::a_regarder}) {
      const std::string texte(vrix::rendu::texte_etat(e));
      etat.missions.push_back(mission("m-" + texte, album / "Album d'été.als", "Album d'été", e));
    }
    etat.missions[3].message = "Live a quitté pendant le rendu.";
    etat.missions[3].estime_s = 185;
    auto live = mission("m-live", concert / "Concert live.als", "Concert live", EtatMission::en_attente);
    live.projet = "2d9b7c10-5e3f-4a61-8b72-0c4d5e6f7a81";
    etat.missions.push_back(live);
    ecrire(c.donnees() / "rendus.json", vrix::rendu::serialiser(etat));

    vrix::miroir::Etat e;
    e.org = "0e0e0000-0000-4000-8000-00000000000a";
    e.racine = suivi.string();
    ecrire(c.donnees() / ("miroir-" + e.org + ".json"), *vrix::miroir::serialiser_etat(e));
    vrix::registre::Registre r;
    r.projets = {{album.string(), "7c3e1a52-0d44-4b7e-9a51-2f1f6f0c9b10"},
                 {concert.string(), "2d9b7c10-5e3f-4a61-8b72-0c4d5e6f7a81"}};
    ecrire(c.donnees() / "dossier.json", vrix::registre::serialiser(r));

    const auto rendus = [&c](const std::string& nom, const std::string& args = "{}") {
      return c.appeler(nom, args, "rendus");
    };
    // One choice, so that the journal has a line.
    rendus("rendus_choisir", R"({"genre":"session","cle":"x/Brouillon","rendre":false})");
    fiches["rendus_etat"] = rendus("rendus_etat");
    fiches["rendus_en_retard"] = rendus("rendus_en_retard");
    fiches["rendus_file"] = rendus("rendus_file");
    rendus("rendus_feu_vert", R"({"oui":false})");
    fiches["rendus_evenement"] = c.emis("rendus").at(0);
  }
  fiches_import_et_veilles(fiches);
  std::puts(fiches.dump().c_str());
  return 0;
}
