// The download pass against the double: the site's projects come down into a
// real followed folder, newer versions replace untouched copies, and the
// user's edits are never written over.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>

#include "miroir/descente.hpp"
#include "miroir/faits.hpp"
#include "plateforme/essai/nuage_essai.hpp"
#include "service/commun.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "service/suivi_mac.hpp"
#include "tests/double/jeton.hpp"
#include "tests/octets.hpp"
#include "tests/registre_essai.hpp"
#include "tests/session_double.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::descente {
namespace {

using namespace std::chrono_literals;
using essai::double_service::Panne;
using essai::double_service::Service;
using essai::double_service::sha256_hexa;
using nlohmann::json;

const std::string ORG = "0b0b0000-0000-4000-8000-00000000000a";
constexpr std::uint64_t BEAUCOUP = 1'000'000'000'000'000;

class Descente : public essai::SessionDouble {
 protected:
  void completer(Appli::Options& o) override {
    auto n = std::make_unique<plateforme::essai::NuageEssai>();
    nuage = n.get();
    n->fixer_place_libre(BEAUCOUP);
    o.nuage = std::move(n);
  }
  void SetUp() override {
    SessionDouble::SetUp();
    registre::repartir_de_zero();
    suivi = maison / "VRIX";
    fs::create_directories(suivi);
  }
  // The registry's writer is the process's: it ends before this application does.
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    essai::pendant_que_l_horloge_avance(*horloge, [] { registre::repartir_de_zero(); });
    SessionDouble::TearDown();
  }

  void projet(const std::string& id, const std::string& titre, const std::string& dossier) {
    essai::projet_du_site(*d, ORG, id, titre, dossier);
  }
  void dossier_du_projet(const std::string& projet, const std::string& id, std::optional<std::string> parent,
                         const std::string& nom) {
    essai::dossier_du_projet(*d, projet, id, std::move(parent), nom);
  }
  void changer_lignes(const std::string& table, const std::function<void(json&)>& f) {
    essai::changer_lignes(*d, table, f);
  }
  std::string fichier(const std::string& projet, const std::string& id, const std::string& nom, std::string octets,
                      std::optional<std::string> dossier = std::nullopt,
                      std::optional<std::string> nom_disque = std::nullopt,
                      std::optional<std::string> nom_du_site = std::nullopt) {
    return essai::fichier_du_site(*d, projet, id, nom, std::move(octets), std::move(dossier), std::move(nom_disque),
                                  std::move(nom_du_site));
  }
  std::string objet_de(const std::string& id) const {
    for (const auto& f : d->base().lire("files")) {
      if (f.value("id", "") == id) return d->contenu_objet(f.value("storage_path", ""));
    }
    return {};
  }

  // Runs a pass to its end, moving the manual clock while something waits on it.
  Resultat<BilanPasse> passer(std::optional<std::vector<std::string>> projets = std::nullopt) {
    auto f = asio::co_spawn(app->executeur(), passe(*app, ORG, suivi, std::move(projets)), asio::use_future);
    const auto limite = std::chrono::steady_clock::now() + 120s;
    while (f.wait_for(5ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) throw std::runtime_error("passe sans fin");
      if (horloge->en_attente() > 0) horloge->avancer(1s);
    }
    return f.get();
  }

  registre::Fiche fiche(const fs::path& chemin) {
    const auto r = registre::lire(*app);
    const auto it = r->fichiers.find(registre::cle_du_chemin(chemin));
    return it == r->fichiers.end() ? registre::Fiche{} : it->second;
  }
  // Every path below `dossier`, links not followed.
  static std::set<fs::path> arbre(const fs::path& dossier) {
    std::set<fs::path> r;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dossier, ec), fin; !ec && it != fin; it.increment(ec)) r.insert(it->path());
    return r;
  }
  // Copies of `chemin` beside it, whatever their date.
  static std::vector<fs::path> copies(const fs::path& dossier, const std::string& debut) {
    std::vector<fs::path> r;
    for (const auto& e : fs::directory_iterator(dossier)) {
      if (e.path().filename().string().starts_with(debut)) r.push_back(e.path());
    }
    return r;
  }
  void modifier_local(const fs::path& chemin, std::string_view contenu) {
    ecrire(chemin, contenu);
    // A later second than the registry's record, whatever the file system's grain.
    fs::last_write_time(chemin, fs::last_write_time(chemin) + 2s);
  }
  fs::path beat() const { return suivi / "Albums" / "Beat"; }
  // A file sent from here whose record is only in the done ledger, untouched since.
  fs::path envoye_sans_fiche(const std::string& nom, const std::string& contenu, const std::string& id) {
    const fs::path chemin = beat() / nom;
    ecrire(chemin, contenu);
    const auto date = std::filesystem::file_time_type::clock::to_sys(fs::last_write_time(chemin));
    const auto s = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    miroir::noter_fait(*app, chemin, contenu.size(), static_cast<std::uint64_t>(s), id);
    return chemin;
  }
  void remplacer_objet(const std::string& id, const std::string& octets) {
    for (const auto& f : d->base().lire("files")) {
      if (f.value("id", "") == id) d->deposer_objet(f.value("storage_path", ""), octets);
    }
  }

  plateforme::essai::NuageEssai* nuage = nullptr;
  fs::path suivi;
};

const std::string P = "7a000000-0000-4000-8000-000000000001";

// Three site folders, twelve files: all come down at their place, each equal
// to the stored object, registered as from the site; a second pass writes nothing.
TEST_F(Descente, PremierePasseEtSecondeSansEcriture) {
  projet(P, "Beat", "Albums");
  dossier_du_projet(P, "ff-1", std::nullopt, "Audio");
  dossier_du_projet(P, "ff-2", "ff-1", "Stems");
  dossier_du_projet(P, "ff-3", std::nullopt, "Mix");
  std::map<std::string, fs::path> attendus;
  for (int i = 0; i < 8; ++i) {
    const auto id = fichier(P, fmt::format("f{:02}", i), fmt::format("piste{}.wav", i), std::string(100 + i, 'a' + i),
                            i % 2 ? std::optional<std::string>("ff-3") : std::nullopt);
    attendus[id] = i % 2 ? beat() / "Mix" / fmt::format("piste{}.wav", i) : beat() / fmt::format("piste{}.wav", i);
  }
  attendus[fichier(P, "f08", "basse.wav", "basse", "ff-2")] = beat() / "Audio" / "Stems" / "basse.wav";
  attendus[fichier(P, "f09", "kick.wav", "kick", "ff-1", "kick_final.wav")] = beat() / "Audio" / "kick_final.wav";
  attendus[fichier(P, "f10", "Beat.als", "set")] = beat() / "Beat.als";
  attendus[fichier(P, "f11", "notes.txt", "notes", "ff-1")] = beat() / "Audio" / "notes.txt";

  // The watch is paused for an hour while files come down.
  std::optional<plateforme::Horloge::instant_t> pendant;
  plateforme::Horloge::instant_t alors{};
  Panne regard;
  regard.service = Service::Stockage;
  regard.pendant = [&] {
    pendant = suivi_mac::pause(*app);
    alors = horloge->instant();
  };
  d->ajouter_panne(regard);

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (BilanPasse{1, 12, r->octets}));
  ASSERT_TRUE(pendant);
  EXPECT_GT(*pendant, alors + 3590s);
  EXPECT_LE(*pendant, alors + 3600s);
  // Resumed 10 s after the pass's end; the clock may have moved a second or
  // two for the registry's writer before the pass returned.
  const auto reprise = suivi_mac::pause(*app);
  ASSERT_TRUE(reprise);
  EXPECT_LE(*reprise, horloge->instant() + 10s);
  EXPECT_GT(*reprise, horloge->instant() + 5s);
  for (const auto& [id, chemin] : attendus) {
    EXPECT_EQ(sha256_hexa(lire(chemin)), sha256_hexa(objet_de(id))) << chemin;
    const auto f = fiche(chemin);
    EXPECT_EQ(f.fichier, id);
    EXPECT_EQ(f.projet, P);
    EXPECT_EQ(f.origine, "site");
    EXPECT_EQ(f.version, 1u);
    EXPECT_EQ(f.empreinte.size(), 64u);
  }
  EXPECT_EQ(registre::lire(*app)->projets.at(registre::cle_du_chemin(beat())), P);
  EXPECT_NE(journal_appli().find("descente : 1 dossier(s) à créer, 12 fichier(s) à écrire, 0 à mettre à jour, "
                                 "0 conflit(s) posé(s) à côté"),
            std::string::npos);

  const auto avant = arbre(suivi);
  auto seconde = passer();
  ASSERT_TRUE(seconde) << seconde.error();
  EXPECT_EQ(*seconde, (BilanPasse{}));
  EXPECT_EQ(arbre(suivi), avant);
}

// Files come down several at once, and each is named and recorded whole.
TEST_F(Descente, PlusieursFichiersDescendentEnsemble) {
  projet(P, "Beat", "Albums");
  std::map<std::string, fs::path> attendus;
  for (int i = 0; i < 24; ++i) {
    const auto nom = fmt::format("piste{:02}.wav", i);
    attendus[fichier(P, fmt::format("f{:02}", i), nom, essai::octets_pseudo_aleatoires(70'000 + 1000 * i, 50 + i))] =
        beat() / nom;
  }
  // A slow store: one file at a time would take every delay in turn.
  Panne lente;
  lente.service = Service::Stockage;
  lente.methode = "GET";
  lente.delai = 100ms;
  lente.fois = -1;
  d->ajouter_panne(lente);

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 24u);
  std::vector<essai::double_service::RequeteVue> lectures;
  for (auto& v : d->journal())
    if (v.service == Service::Stockage && v.methode == "GET") lectures.push_back(std::move(v));
  ASSERT_EQ(lectures.size(), 24u);
  EXPECT_GT(essai::double_service::simultanees_max(lectures), 1u);
  for (const auto& [id, chemin] : attendus) {
    EXPECT_EQ(sha256_hexa(lire(chemin)), sha256_hexa(objet_de(id))) << chemin;
    const auto f = fiche(chemin);
    EXPECT_EQ(f.fichier, id);
    EXPECT_EQ(f.taille, fs::file_size(chemin));
    EXPECT_EQ(f.empreinte.size(), 64u);
  }
  EXPECT_EQ(arbre(beat()).size(), attendus.size());
}

// Version 2 replaces an untouched copy in place; a copy edited here keeps its
// edit and gets the site's version beside it, a Live set in Backup.
TEST_F(Descente, MisesAJourEtConflits) {
  projet(P, "Beat", "Albums");
  const auto kick = fichier(P, "f1", "kick.wav", "kick v1");
  const auto snare = fichier(P, "f2", "snare.wav", "snare v1");
  const auto set = fichier(P, "f3", "Beat.als", "set v1");
  ASSERT_TRUE(passer());
  modifier_local(beat() / "kick.wav", "kick édité ici");
  modifier_local(beat() / "Beat.als", "set édité ici");
  d->publier_version(kick, "kick v2");
  d->publier_version(snare, "snare v2 plus long");
  d->publier_version(set, "set v2");
  const std::string date = horodatage(*app);

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 3u);
  EXPECT_EQ(lire(beat() / "snare.wav"), "snare v2 plus long");
  EXPECT_EQ(fiche(beat() / "snare.wav").version, 2u);
  EXPECT_EQ(lire(beat() / "kick.wav"), "kick édité ici");
  const fs::path copie_kick = beat() / fmt::format("kick (VRIX {}).wav", date);
  EXPECT_EQ(lire(copie_kick), "kick v2");
  EXPECT_EQ(fiche(copie_kick).version, 1u);
  EXPECT_EQ(lire(beat() / "Beat.als"), "set édité ici");
  EXPECT_EQ(lire(beat() / "Backup" / fmt::format("Beat [{}].als", date)), "set v2");
  EXPECT_FALSE(fs::exists(beat() / "snare.wav.vrixnouveau"));
}

// An edit while the double holds the file's download, and one made to the
// next file after the plan was drawn: both keep the edit and get a side copy.
TEST_F(Descente, ModifieAvantOuPendantSonTour) {
  projet(P, "Beat", "Albums");
  const auto a = fichier(P, "f1", "a.wav", "a v1");
  const auto b = fichier(P, "f2", "b.wav", "b v1");
  ASSERT_TRUE(passer());
  d->publier_version(a, "a v2");
  d->publier_version(b, "b v2");
  Panne retenue;
  retenue.service = Service::Stockage;
  retenue.chemin = ".*/a\\.wav";
  retenue.pendant = [&] {
    modifier_local(beat() / "a.wav", "a édité pendant");
    modifier_local(beat() / "b.wav", "b édité avant son tour");
  };
  d->ajouter_panne(retenue);
  const std::string date = horodatage(*app);

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(beat() / "a.wav"), "a édité pendant");
  EXPECT_EQ(lire(beat() / "b.wav"), "b édité avant son tour");
  EXPECT_EQ(lire(beat() / fmt::format("a (VRIX {}).wav", date)), "a v2");
  EXPECT_EQ(lire(beat() / fmt::format("b (VRIX {}).wav", date)), "b v2");
  EXPECT_EQ(fiche(beat() / fmt::format("b (VRIX {}).wav", date)).version, 1u);
  EXPECT_NE(journal_appli().find(fmt::format("descente : « {} » modifié pendant la descente, version du site posée à côté",
                                             (beat() / "a.wav").string())),
            std::string::npos);
}

// One side copy per site version: passes a minute apart over one unsent edit
// leave one copy, a third version adds one, a site file without fingerprint
// none once its copy is there.
TEST_F(Descente, UneCopieParVersionDuSite) {
  projet(P, "Beat", "Albums");
  const auto kick = fichier(P, "f1", "kick.wav", "kick v1");
  ASSERT_TRUE(passer());
  modifier_local(beat() / "kick.wav", "kick édité, pas encore monté");
  d->publier_version(kick, "kick v2");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(passer());
    horloge->avancer(60s);
  }
  EXPECT_EQ(copies(beat(), "kick (VRIX ").size(), 1u);
  d->publier_version(kick, "kick v3");
  ASSERT_TRUE(passer());
  horloge->avancer(60s);
  EXPECT_EQ(copies(beat(), "kick (VRIX ").size(), 2u);
  changer_lignes("file_versions", [&](json& v) {
    if (v.value("file_id", "") == kick) v.erase("contenu_sha256");
  });
  ASSERT_TRUE(passer());
  EXPECT_EQ(copies(beat(), "kick (VRIX ").size(), 2u);
  EXPECT_EQ(lire(beat() / "kick.wav"), "kick édité, pas encore monté");
}

// A cut at half the body is resumed; three refusals in a row end the pass
// with the third; two, a success and two more are listed at the end.
TEST_F(Descente, DescentesRefusees) {
  projet(P, "Beat", "Albums");
  const std::string gros(4000, 'g');
  fichier(P, "f0", "gros.wav", gros);
  Panne coupe;
  coupe.service = Service::Stockage;
  coupe.couper_reponse_apres = gros.size() / 2;
  d->ajouter_panne(coupe);
  ASSERT_TRUE(passer());
  EXPECT_EQ(lire(beat() / "gros.wav"), gros);

  for (int i = 1; i <= 5; ++i) fichier(P, fmt::format("f{}", i), fmt::format("r{}.wav", i), "r");
  Panne refus;
  refus.methode = "POST";
  refus.service = Service::Site;
  refus.chemin = "/api/lire-fichier";
  refus.statuts = {500, 500};
  d->ajouter_panne(refus);
  Panne html;
  html.methode = "POST";
  html.service = Service::Site;
  html.chemin = "/api/lire-fichier";
  html.statuts = {200};
  html.corps = Panne::Corps::Html;
  html.titre_html = "Erreur";
  // r1 and r2 refused, r3 through, r4 as HTML, r5 refused.
  Panne passe_r3 = html;
  passe_r3.corps = Panne::Corps::Normal;
  passe_r3.statuts = {};
  passe_r3.chemin = "/api/lire-fichier";
  d->ajouter_panne(passe_r3);
  d->ajouter_panne(html);
  Panne dernier = refus;
  dernier.statuts = {500};
  d->ajouter_panne(dernier);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 1u);
  EXPECT_TRUE(fs::exists(beat() / "r3.wav"));
  EXPECT_NE(journal_appli().find("descente : 4 fichier(s) refusé(s), réessayés au prochain passage : « "),
            std::string::npos);

  d->vider_pannes();
  fs::remove(beat() / "r3.wav");
  refus.statuts = {500, 502, 503};
  d->ajouter_panne(refus);
  auto fin = passer();
  ASSERT_FALSE(fin);
  EXPECT_NE(fin.error().find("503"), std::string::npos) << fin.error();
  // A pass that ends on a refusal does not list the others.
  const std::string j = journal_appli();
  EXPECT_EQ(j.find("réessayés au prochain passage", j.find("réessayés au prochain passage") + 1), std::string::npos);
}

// Files go to disk while the next ones come down: one that cannot be put in
// place (its body twice unlike the site's) is refused like a failed download,
// and the ones after it land.
TEST_F(Descente, UnFichierQuiNePeutSePoserNArretePasLesSuivants) {
  projet(P, "Beat", "Albums");
  std::vector<std::pair<std::string, std::string>> fichiers;
  for (int i = 0; i < 9; ++i) {
    const std::string nom = fmt::format("r{}.wav", i);
    fichiers.emplace_back(fichier(P, fmt::format("f{}", i), nom, std::string(50 + i, 'r')), nom);
  }
  remplacer_objet(fichiers[4].first, "r4 abîmé");
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 8u);
  for (const auto& [id, nom] : fichiers) {
    if (nom == "r4.wav") continue;
    EXPECT_EQ(lire(beat() / nom), objet_de(id)) << nom;
    EXPECT_EQ(fiche(beat() / nom).fichier, id);
    EXPECT_FALSE(fs::exists(beat() / (nom + ".vrixnouveau"))) << nom;
  }
  EXPECT_FALSE(fs::exists(beat() / "r4.wav"));
  const std::string j = journal_appli();
  EXPECT_NE(j.find("descente : 1 fichier(s) refusé(s), réessayés au prochain passage : « " +
                   registre::cle_du_chemin(beat() / "r4.wav")),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("8 fichier(s) écrits"), std::string::npos);
}

// Free space below the file's size plus 15 GB stops the pass before the file.
TEST_F(Descente, PlancherDeQuinzeGo) {
  projet(P, "Beat", "Albums");
  const auto maj = fichier(P, "f1", "maj.wav", "petit");
  ASSERT_TRUE(passer());
  d->publier_version(maj, std::string(20, 'v'));
  fichier(P, "f2", "cinq.wav", "cinq!");
  fichier(P, "f3", "vingt.wav", std::string(20, 'n'));
  nuage->fixer_place_libre(15'000'000'010);
  auto r = passer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "moins de 15 Go libres : descente arrêtée, elle reprendra");
  EXPECT_EQ(lire(beat() / "maj.wav"), "petit");

  changer_lignes("files", [&](json& f) {
    if (f.value("id", "") == maj) f["deleted_at"] = "2026-01-01T00:00:00Z";
  });
  auto nouveaux = passer();
  ASSERT_FALSE(nouveaux);
  EXPECT_EQ(nouveaux.error(), "moins de 15 Go libres : descente arrêtée (1 fichier(s) écrits), elle reprendra");
  EXPECT_EQ(lire(beat() / "cinq.wav"), "cinq!");
  EXPECT_FALSE(fs::exists(beat() / "vingt.wav"));
}

// No session, no network, a path already taken here, only foreign projects.
TEST_F(Descente, CeQuiArreteOuLaisseEnPlace) {
  projet(P, "Beat", "Albums");
  fichier(P, "f1", "pris.wav", "du site");
  fichier(P, "f2", "lien.wav", "du site");
  fichier(P, "f3", "libre.wav", "du site");

  reseau::perdu(*app);
  auto hors_ligne = passer();
  ASSERT_FALSE(hors_ligne);
  EXPECT_EQ(hors_ligne.error(), "Pas de réseau. La descente reprendra au retour.");
  reseau::revenu(*app);

  d->vider_journal();
  auto etrangers = passer(std::vector<std::string>{"autre-1", "autre-2"});
  ASSERT_TRUE(etrangers) << etrangers.error();
  for (const auto& v : d->journal()) EXPECT_NE(v.chemin, "/rest/v1/files") << v.cible;
  EXPECT_NE(journal_appli().find("descente de 2 projet(s) : 0 dossier(s) à créer, 0 fichier(s) à écrire"),
            std::string::npos);

  // Both taken names existed before the project had a folder here.
  registre::relier(*app, beat(), P);
  registre::appliquer(*app);
  ecrire(beat() / "pris.wav", "à moi");
  fs::create_symlink(maison / "nulle-part.wav", beat() / "lien.wav");
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 1u);
  EXPECT_EQ(lire(beat() / "pris.wav"), "à moi");
  EXPECT_FALSE(fs::exists(maison / "nulle-part.wav"));
  EXPECT_EQ(lire(beat() / "libre.wav"), "du site");

  deconnecter();
  auto sans = passer();
  ASSERT_FALSE(sans);
  // Without a session the site access already stops it.
  EXPECT_EQ(sans.error(), dossier::SANS_SESSION);
}

// Files this Mac sent whose registry records a stopped run lost: the done
// ledger alone names them. The same content as the site's gets its record
// back with the site's version and nothing comes down; a newer site version
// replaces an untouched copy; a copy edited since its upload is left alone.
TEST_F(Descente, FichesPerduesRepriseDuRegistreDesFaits) {
  projet(P, "Beat", "Albums");
  const auto meme = fichier(P, "f1", "meme.wav", "meme v1");
  d->publier_version(meme, "meme v2, montée d'ici");
  const auto depasse = fichier(P, "f2", "depasse.wav", "depasse d'ici");
  d->publier_version(depasse, "depasse v2, du site");
  const auto edite = fichier(P, "f3", "edite.wav", "edite d'ici");
  registre::relier(*app, beat(), P);
  registre::appliquer(*app);
  const fs::path a = envoye_sans_fiche("meme.wav", "meme v2, montée d'ici", meme);
  const fs::path b = envoye_sans_fiche("depasse.wav", "depasse d'ici", depasse);
  const fs::path c = envoye_sans_fiche("edite.wav", "edite d'ici", edite);
  modifier_local(c, "edite ici après l'envoi");

  d->vider_journal();
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 1u);
  const auto fa = fiche(a);
  EXPECT_EQ(fa.fichier, meme);
  EXPECT_EQ(fa.version, 2u);
  EXPECT_EQ(fa.origine, "poste");
  EXPECT_EQ(fa.projet, P);
  EXPECT_EQ(fa.empreinte.size(), 64u);
  EXPECT_EQ(lire(b), "depasse v2, du site");
  EXPECT_EQ(fiche(b).version, 2u);
  EXPECT_EQ(fiche(b).origine, "site");
  EXPECT_EQ(lire(c), "edite ici après l'envoi");
  EXPECT_TRUE(fiche(c).fichier.empty());
  for (const auto& v : d->journal()) EXPECT_EQ(v.cible.find("meme.wav"), std::string::npos) << v.cible;
  EXPECT_NE(journal_appli().find("descente : 1 fichier(s) montés d'ici repris au registre"), std::string::npos);

  // Known now: the next pass takes nothing back.
  auto seconde = passer();
  ASSERT_TRUE(seconde) << seconde.error();
  EXPECT_EQ(essai::compter(journal_appli(), "repris au registre"), 1u);
}

// Records made again from the done ledger guard an edit like the registry's:
// b.wav edited while a.wav comes down keeps its edit, the site's beside it.
TEST_F(Descente, FichesRefaitesProtegentUneModificationPendantLaPasse) {
  projet(P, "Beat", "Albums");
  const auto a = fichier(P, "f1", "a.wav", "a d'ici");
  d->publier_version(a, "a v2, du site");
  const auto b = fichier(P, "f2", "b.wav", "b d'ici");
  d->publier_version(b, "b v2, du site");
  registre::relier(*app, beat(), P);
  registre::appliquer(*app);
  envoye_sans_fiche("a.wav", "a d'ici", a);
  envoye_sans_fiche("b.wav", "b d'ici", b);
  Panne retenue;
  retenue.service = Service::Stockage;
  retenue.chemin = ".*/a\\.wav";
  retenue.pendant = [&] { modifier_local(beat() / "b.wav", "b édité pendant la passe"); };
  d->ajouter_panne(retenue);
  const std::string date = horodatage(*app);

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(lire(beat() / "a.wav"), "a v2, du site");
  EXPECT_EQ(lire(beat() / "b.wav"), "b édité pendant la passe");
  const fs::path copie = beat() / fmt::format("b (VRIX {}).wav", date);
  EXPECT_EQ(lire(copie), "b v2, du site");
  EXPECT_EQ(fiche(copie).version, 1u);
}

// A partial file left by a kill, with no ETag kept to say what its bytes are,
// is started again; a body that is not the site's file (size, SHA-256) never
// takes a name: fetched once more, and refused when it is still not.
TEST_F(Descente, RestesEtCorpsQuiNeSontPasCeuxDuSite) {
  projet(P, "Beat", "Albums");
  const std::string kick_octets = essai::octets_pseudo_aleatoires(4096, 31);
  const auto kick = fichier(P, "f1", "kick.wav", kick_octets);
  const auto hat = fichier(P, "f2", "hat.wav", "hat du site");
  const auto snare = fichier(P, "f3", "snare.wav", "snare du site");
  registre::relier(*app, beat(), P);
  registre::appliquer(*app);
  ecrire(beat() / "kick.wav.vrixnouveau.vrixpart", std::string(1000, 'x'));
  Panne une_fois;
  une_fois.service = Service::Stockage;
  une_fois.chemin = ".*/hat\\.wav";
  une_fois.corps_donne = "hat d'ailleurs";
  une_fois.type_donne = "application/octet-stream";
  d->ajouter_panne(une_fois);
  remplacer_objet(snare, "snare abîmé");

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 2u);
  EXPECT_EQ(sha256_hexa(lire(beat() / "kick.wav")), sha256_hexa(kick_octets));
  EXPECT_EQ(fiche(beat() / "kick.wav").fichier, kick);
  EXPECT_EQ(lire(beat() / "hat.wav"), "hat du site");
  EXPECT_EQ(fiche(beat() / "hat.wav").fichier, hat);
  EXPECT_FALSE(fs::exists(beat() / "snare.wav"));
  EXPECT_TRUE(fiche(beat() / "snare.wav").fichier.empty());
  // Nothing of the refused file is left beside.
  for (const auto& chemin : arbre(beat())) {
    const std::string nom = chemin.filename().string();
    EXPECT_TRUE(nom == "kick.wav" || nom == "hat.wav") << chemin;
  }
  const std::string j = journal_appli();
  EXPECT_EQ(essai::compter(j, "différent du site"), 3u) << j;
  EXPECT_NE(j.find("descente : 1 fichier(s) refusé(s), réessayés au prochain passage : « " +
                   registre::cle_du_chemin(beat() / "snare.wav")),
            std::string::npos)
      << j;
}

// A file of the user's that holds a side name stays as it is; the site's
// version comes down under another side name.
TEST_F(Descente, UnFichierAuNomDeCoteNEstJamaisRemplace) {
  projet(P, "Beat", "Albums");
  const auto kick = fichier(P, "f1", "kick.wav", "kick v1");
  ASSERT_TRUE(passer());
  d->publier_version(kick, "kick v2");
  fichier(P, "f2", "hat.wav", "hat du site");
  ecrire(beat() / "kick.wav.vrixnouveau", "à moi");
  ecrire(beat() / "hat.wav.vrixnouveau", "à moi aussi");

  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fichiers, 2u);
  EXPECT_EQ(lire(beat() / "kick.wav"), "kick v2");
  EXPECT_EQ(lire(beat() / "hat.wav"), "hat du site");
  EXPECT_EQ(lire(beat() / "kick.wav.vrixnouveau"), "à moi");
  EXPECT_EQ(lire(beat() / "hat.wav.vrixnouveau"), "à moi aussi");
  EXPECT_EQ(arbre(beat()).size(), 4u);
}

// Names that would climb out of the project folder create nothing outside
// it; bodies cut short of what they announce never land short.
TEST_F(Descente, ReponsesHostiles) {
  projet(P, "..", "..");
  fichier(P, "f1", "f1.bin", "point point", std::nullopt, std::nullopt, "..");
  fichier(P, "f2", "f2.bin", "remonte", std::nullopt, std::nullopt, "a/../../b");
  fichier(P, "f3", "f3.bin", "absolu", std::nullopt, std::nullopt, "/x");
  fichier(P, "f4", "court.wav", std::string(3000, 'c'));
  Panne courte;
  courte.service = Service::Stockage;
  courte.chemin = ".*/court\\.wav";
  courte.couper_reponse_apres = 1000;
  courte.fois = -1;
  d->ajouter_panne(courte);
  fichier(P, "f5", "jamais.wav", std::string(3000, 'j'));
  Panne vide = courte;
  vide.chemin = ".*/jamais\\.wav";
  vide.couper_reponse_apres = 0;
  d->ajouter_panne(vide);
  const auto avant = arbre(racine);
  auto r = passer();
  ASSERT_TRUE(r) << r.error();
  // "/x" would go under the folder that ".." already took as a file.
  EXPECT_EQ(r->fichiers, 3u);
  for (const auto& p : arbre(racine)) {
    if (avant.contains(p)) continue;
    const bool dedans = commun::commence_par(p, suivi) || commun::commence_par(p, donnees()) ||
                        commun::commence_par(donnees(), p);
    EXPECT_TRUE(dedans) << p;
  }
  const fs::path projet_hostile = suivi / "sans nom" / "sans nom";
  EXPECT_EQ(lire(projet_hostile / "sans nom"), "point point");
  EXPECT_EQ(lire(projet_hostile / "a" / "sans nom" / "sans nom" / "b"), "remonte");
  // Each try was cut: what landed was resumed to the whole object.
  EXPECT_EQ(lire(projet_hostile / "court.wav"), std::string(3000, 'c'));
  EXPECT_FALSE(fs::exists(projet_hostile / "court.wav.vrixnouveau"));
  EXPECT_FALSE(fs::exists(projet_hostile / "jamais.wav"));
  EXPECT_FALSE(fs::exists(projet_hostile / "jamais.wav.vrixnouveau"));
}

}  // namespace
}  // namespace vrix::descente
