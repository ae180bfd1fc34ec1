// The double's data folder: what a run stored is there at the next, and a
// damaged file never keeps the service from starting.
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/fichiers.hpp"
#include "base/url.hpp"
#include "tests/bac_a_sable.hpp"
#include "tests/double/client_essai.hpp"
#include "tests/double/double_service.hpp"

namespace vrix::essai::double_service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string degonfler(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string sortie(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(sortie.data());
  z.avail_out = static_cast<uInt>(sortie.size());
  const int r = inflate(&z, Z_FINISH);
  sortie.resize(r == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return sortie;
}

class DoubleDonnees : public BacASable {
 protected:
  std::unique_ptr<DoubleService> demarrer() {
    Options o;
    o.dossier_certificats = racine / "certificats";
    o.dossier_donnees = dossier();
    auto d = std::make_unique<DoubleService>(o);
    auto r = d->demarrer();
    EXPECT_TRUE(r) << r.error();
    return d;
  }
  fs::path dossier() const { return racine / "service-local"; }
  fs::path fichier() const { return dossier() / "donnees.json"; }
};

TEST_F(DoubleDonnees, CeQueLesRequetesOntEcritSeRetrouveAuDemarrageSuivant) {
  CompteDemo demo;
  std::string id_fichier, cle, secret;
  {
    auto d = demarrer();
    cle = d->cle_anon();
    secret = d->secret();
    demo = d->semer_demo();
    EXPECT_FALSE(demo.mot_de_passe.empty());
    Client c{*d, {}};
    // A file through the control route and a row through the REST face.
    auto f = c.post(d->site() + "/__double/fichiers",
                    json({{"projet", "p1"}, {"nom", "prise.wav"}, {"contenu_base64", "UklGRg=="}}).dump());
    ASSERT_EQ(f.statut, 200) << f.corps;
    id_fichier = json::parse(f.corps).at("fileId");
    auto n = c.post(d->site() + "/__double/tables/notifications", json::array({{{"id", "n1"}, {"title", "Bonjour"}}}).dump());
    ASSERT_EQ(n.statut, 200) << n.corps;
    ASSERT_TRUE(fs::exists(fichier()));
  }
  auto d = demarrer();
  // The same public key and signing secret: what a client cached, and the
  // sessions it holds, still work.
  EXPECT_EQ(d->cle_anon(), cle);
  EXPECT_EQ(d->secret(), secret);
  EXPECT_EQ(fs::status(dossier() / "cle").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The same account: seeding again changes nothing.
  const CompteDemo encore = d->semer_demo();
  EXPECT_EQ(encore.email, demo.email);
  EXPECT_EQ(encore.mot_de_passe, demo.mot_de_passe);
  EXPECT_EQ(d->base().lire("projects").size(), 2u);
  EXPECT_EQ(d->base().lire("notifications").size(), 1u);
  json prise;
  for (const auto& l : d->base().lire("files"))
    if (l["id"] == id_fichier) prise = l;
  ASSERT_TRUE(prise.is_object());
  EXPECT_EQ(d->contenu_objet(prise["storage_path"]), "RIFF");
  EXPECT_FALSE(fs::exists(fs::path(fichier()) += ".abime"));
}

TEST_F(DoubleDonnees, LeCompteDeDemonstrationAUnEnsembleLiveEtDesWavReels) {
  auto d = demarrer();
  d->semer_demo();
  const json fichiers = d->base().lire("files");
  int ensembles = 0, wav = 0;
  bool mix = false;
  for (const auto& f : fichiers) {
    const std::string nom = f["name"];
    const std::string octets = d->contenu_objet(f["storage_path"]);
    EXPECT_EQ(f["size_bytes"], octets.size()) << nom;
    if (nom.ends_with(".als")) {
      ++ensembles;
      const std::string xml = degonfler(octets);
      EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton ")) << nom;
      EXPECT_NE(xml.find("</Ableton>"), std::string::npos) << nom;
    } else if (nom.ends_with(".wav")) {
      ++wav;
      mix = mix || nom.find("(mix)") != std::string::npos;
      ASSERT_GT(octets.size(), 44u) << nom;
      EXPECT_EQ(octets.substr(0, 4), "RIFF");
      EXPECT_EQ(octets.substr(8, 8), "WAVEfmt ");
      auto le = [&](std::size_t i, int n) {
        std::uint32_t v = 0;
        for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(octets[i + k]);
        return v;
      };
      EXPECT_EQ(le(24, 4), 44100u) << nom;
      EXPECT_EQ(le(34, 2), 16u) << nom;
      EXPECT_EQ(le(40, 4), octets.size() - 44) << nom;
    }
  }
  EXPECT_EQ(ensembles, 2);
  EXPECT_EQ(wav, 4);
  EXPECT_TRUE(mix);
}

// Each damaged data file goes aside and the service starts empty, then keeps
// what comes next.
TEST_F(DoubleDonnees, UnFichierAbimeEstMisDeCoteEtLeServiceDemarreVide) {
  struct Cas {
    const char* nom;
    std::function<void(const fs::path&)> abimer;
  };
  const std::vector<Cas> cas = {
      {"JSON coupé",
       [](const fs::path& d) {
         std::string t = *fichiers::lire_tout(d / "donnees.json");
         std::ofstream(d / "donnees.json", std::ios::trunc) << t.substr(0, t.size() / 2);
       }},
      {"version inconnue",
       [](const fs::path& d) {
         json j = json::parse(*fichiers::lire_tout(d / "donnees.json"));
         j["version"] = 99;
         std::ofstream(d / "donnees.json", std::ios::trunc) << j.dump();
       }},
      {"objet stocké manquant",
       [](const fs::path& d) {
         for (const auto& e : fs::directory_iterator(d / "objets")) {
           fs::remove(e.path());
           break;
         }
       }},
      {"table qui n'est pas une liste",
       [](const fs::path& d) {
         json j = json::parse(*fichiers::lire_tout(d / "donnees.json"));
         j["tables"]["projects"] = "rien";
         std::ofstream(d / "donnees.json", std::ios::trunc) << j.dump();
       }},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(dossier());
    demarrer()->semer_demo();
    c.abimer(dossier());
    auto d = demarrer();
    EXPECT_TRUE(fs::exists(fs::path(fichier()) += ".abime"));
    EXPECT_TRUE(d->base().lire("projects").empty());
    EXPECT_TRUE(d->base().lire("files").empty());
    EXPECT_FALSE(fs::exists(fichier()));
    // Started empty: a new demonstration account, written anew.
    d->semer_demo();
    EXPECT_TRUE(fs::exists(fichier()));
    EXPECT_EQ(d->base().lire("projects").size(), 2u);
  }
}

// The local pages: the form signs the account in, the projects page lists
// what the tables hold for that user and nothing without a session.
TEST_F(DoubleDonnees, LeFormulaireConnecteEtLaPageListeLesProjetsDuCompte) {
  auto d = demarrer();
  const CompteDemo demo = d->semer_demo();
  Client c{*d, {}};
  const std::vector<std::string> formulaire = {"Content-Type: application/x-www-form-urlencoded"};
  struct Cas {
    std::string email, mot_de_passe, suite;
    bool cookie;
  };
  for (const Cas& k : std::vector<Cas>{{demo.email, demo.mot_de_passe, "/app/projects", true},
                                       {demo.email, demo.mot_de_passe + "x", "/login?error=identifiants", false},
                                       {"autre@vrix.test", demo.mot_de_passe, "/login?error=identifiants", false}}) {
    auto r = c.post(d->site() + "/login",
                    "email=" + url::encoder_pourcent(k.email) + "&mot_de_passe=" + url::encoder_pourcent(k.mot_de_passe),
                    formulaire);
    EXPECT_EQ(r.statut, 302) << k.email;
    EXPECT_EQ(r.entetes["location"], k.suite) << k.email;
    EXPECT_EQ(r.entetes.contains("set-cookie"), k.cookie) << k.email;
  }
  const auto page = c.get(d->site() + "/login");
  EXPECT_NE(page.corps.find("name=\"mot_de_passe\""), std::string::npos);
  EXPECT_NE(page.corps.find("/_next/static/chunks/app/login/page-"), std::string::npos);

  const std::string id = d->base().lire("profiles").at(0).at("id");
  const auto projets = c.get(d->site() + "/app/projects", {"Cookie: " + d->session({id, demo.email}).entete_cookie()});
  EXPECT_NE(projets.corps.find("\"title\":\"Premier morceau\""), std::string::npos) << projets.corps;
  EXPECT_NE(projets.corps.find("Premier morceau.als"), std::string::npos);
  EXPECT_NE(projets.corps.find("vrix-bureau://localhost/"), std::string::npos);
  const auto anonyme = c.get(d->site() + "/app/projects");
  EXPECT_NE(anonyme.corps.find("const projets = null;"), std::string::npos) << anonyme.corps;
  const auto autre = c.get(d->site() + "/app/projects", {"Cookie: " + d->session({"autre", "x@y.test"}).entete_cookie()});
  EXPECT_NE(autre.corps.find("const projets = [];"), std::string::npos);
}

TEST_F(DoubleDonnees, SansDossierRienNEstEcrit) {
  Options o;
  o.dossier_certificats = racine / "certificats";
  DoubleService d(o);
  ASSERT_TRUE(d.demarrer());
  d.semer_demo();
  d.publier_fichier("p1", "a.wav", "RIFF");
  d.arreter();
  EXPECT_FALSE(fs::exists(dossier()));
}

}  // namespace
}  // namespace vrix::essai::double_service
