/*
 * Checks the updater at each of its stages: ordering versions, finding the bundle folder, reading
 * keys, signatures and manifests, swapping the bundle, then searching and downloading through a
 * running application. The first fixture works on real files in a sandbox, with key pairs and a
 * package made anew for each test. The second starts an application against a local double of the
 * site, which serves a manifest and a package signed with a key that the application's settings
 * carry. There a search must come before a download, since the update it finds is what the
 * download takes.
 */
#include "app/majeur.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "noyau/appli.hpp"
#include "plateforme/essai/bureau_essai.hpp"
#include "plateforme/essai/horloge_manuelle.hpp"
#include "service/minisign.hpp"
#include "tests/double/double_en_marche.hpp"
#include "tests/minisign_essai.hpp"

namespace vrix::maj {
namespace {

using configuration::VersionSemantique;

TEST(Majeur, PrecedenceSemVer) {
  // Each version is below the next, as the SemVer text orders them.
  const std::vector<std::string> ordre = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                          "1.6.12", "1.6.13", "1.10.0", "2.0.0"};
  // Neighbours are compared both ways, so a result with the wrong sign fails as well. Two pairs
  // need numbers compared as numbers: beta.2 before beta.11 and 1.6.13 before 1.10.0, which as
  // text would sort the other way round.
  for (std::size_t i = 0; i + 1 < ordre.size(); ++i) {
    auto a = *VersionSemantique::lire(ordre[i]);
    auto b = *VersionSemantique::lire(ordre[i + 1]);
    EXPECT_LT(comparer(a, b), 0) << ordre[i] << " < " << ordre[i + 1];
    EXPECT_GT(comparer(b, a), 0) << ordre[i + 1] << " > " << ordre[i];
  }
  // Must be exactly zero: neither build may count as newer than the other.
  EXPECT_EQ(comparer(*VersionSemantique::lire("1.6.12+a"), *VersionSemantique::lire("1.6.12+b")), 0);
}

// The folder's name is free: "/o/Vrix" is accepted without ".app". The last path has the right
// shape, but its third ancestor is the root folder, so no bundle is returned.
TEST(Majeur, PaquetDUnProgramme) {
  EXPECT_EQ(paquet_de("/o/Vrix.app/Contents/MacOS/vrix-desktop"), fs::path("/o/Vrix.app"));
  EXPECT_EQ(paquet_de("/o/Vrix/Contents/MacOS/vrix-desktop"), fs::path("/o/Vrix"));
  EXPECT_EQ(paquet_de("/o/build/normal/vrix-desktop"), std::nullopt);
  EXPECT_EQ(paquet_de("/Contents/MacOS/vrix-desktop"), std::nullopt);
}

// Two key pairs and one package of version 1.7.0. `cle` is the expected signer, `autre` a second
// key whose signatures `cle` must not accept.
class Signatures : public essai::BacASable {
 protected:
  void SetUp() override {
    BacASable::SetUp();
    cle = essai::creer_cle(racine / "cle");
    autre = essai::creer_cle(racine / "autre");
    paquet = racine / "paquet.tar.gz";
    essai::creer_paquet(paquet, "1.7.0");
  }
  essai::CleMinisign cle, autre;
  fs::path paquet;
};

TEST_F(Signatures, LectureEtVerification) {
  auto c = minisign::lire_cle(cle.base64());
  ASSERT_TRUE(c) << c.error();
  // The key file itself, and its key line alone, read the same.
  const std::string fichier = essai::lire_fichier(cle.publique);
  EXPECT_EQ(minisign::lire_cle(fichier)->publique, c->publique);
  // Starting one past the first line break drops the comment line and leaves the key line alone.
  EXPECT_EQ(minisign::lire_cle(fichier.substr(fichier.find('\n') + 1))->identifiant, c->identifiant);

  const std::string contenu = essai::lire_fichier(paquet);
  // Minisign has two forms: the older one signs the file's bytes, the newer one signs their hash.
  // Both must verify, and the flag read from the signature must tell them apart.
  for (bool ancienne : {false, true}) {
    auto s = minisign::lire_signature(essai::signer(cle, paquet, ancienne));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->prehachee, !ancienne);
    EXPECT_EQ(s->commentaire_sur, "paquet de VRIX");
    EXPECT_TRUE(minisign::verifier(*c, *s, contenu)) << ancienne;
    std::string altere = contenu;
    // One flipped bit in the middle keeps the length, so only the content can make the check fail.
    altere[altere.size() / 2] ^= 1;
    EXPECT_EQ(minisign::verifier(*c, *s, altere).error(), "signature invalide");
    // The package's own signature still holds here. The trusted comment is covered by a second
    // signature, hence an error of its own.
    auto commentaire = *s;
    commentaire.commentaire_sur += "!";
    EXPECT_EQ(minisign::verifier(*c, commentaire, contenu).error(), "commentaire de confiance altéré");
  }
  auto d = minisign::lire_cle(autre.base64());
  auto s = minisign::lire_signature(essai::signer(autre, paquet));
  // The package is intact and the signature is good under its own key. What fails is the match
  // between key and signature, and the error says that rather than "signature invalide".
  EXPECT_EQ(minisign::verifier(*c, *s, contenu).error(), "signature faite avec une autre clé");

  // In order: empty text, a comment with no line after it, base64 far too short for a key or a
  // signature, and text that is not base64. Both readers must answer with an error value.
  for (std::string illisible : {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n", "@@@"}) {
    EXPECT_FALSE(minisign::lire_cle(illisible)) << illisible;
    EXPECT_FALSE(minisign::lire_signature(illisible)) << illisible;
  }
}

TEST_F(Signatures, Manifeste) {
  const std::string sig = essai::signer(cle, paquet);
  nlohmann::json m = {{"version", "1.7.0"}, {"adresse", "https://h/p.tar.gz"}, {"signature", sig}};
  auto lu = lire_manifeste(m.dump());
  ASSERT_TRUE(lu) << lu.error();
  EXPECT_EQ(lu->version, "1.7.0");
  EXPECT_EQ(lu->signature, sig);
  for (auto [cle_changee, valeur] : {std::pair{"version", nlohmann::json("1.7")},
                                     std::pair{"adresse", nlohmann::json("http://h/p.tar.gz")},
                                     std::pair{"signature", nlohmann::json("x")},
                                     std::pair{"version", nlohmann::json(17)}}) {
    // Each case starts from the good manifest and spoils one field, so that field alone explains
    // the refusal: a version of two numbers, an address without https, a text that is no
    // signature, a version that is not a string.
    auto faux = m;
    faux[cle_changee] = valeur;
    EXPECT_FALSE(lire_manifeste(faux.dump())) << faux.dump();
  }
  EXPECT_FALSE(lire_manifeste(R"({"version":"1.7.0","version":"1.8.0"})"));
}

// The install swaps the bundle in one exchange, and in two renames where the
// file system refuses it; either way the old one goes and nothing else stays.
TEST_F(Signatures, LInstallationEchangeLesPaquetsEtRetireLAncien) {
  // `echanger` is a global shared by the whole process, so the real one is kept to be called from
  // the replacement and put back afterwards.
  const auto echanger_reel = echanger;
  struct Cas {
    const char* nom;
    std::optional<std::errc> refus;  // the exchange's answer, none: the system's
  };
  // With no refusal the replacement passes the call on to the real exchange. With invalid_argument
  // it reports a failure without touching the folders, which sends the install to its two renames.
  for (const Cas& c : {Cas{"échange", std::nullopt}, Cas{"deux renommages", std::errc::invalid_argument}}) {
    SCOPED_TRACE(c.nom);
    const fs::path applications = racine / "applications";
    // Clears what the previous case installed, so each case starts from a lone bundle at 1.6.12.
    fs::remove_all(applications);
    const fs::path bundle = applications / "Vrix.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    ecrire(bundle / "Contents" / "MacOS" / "vrix-desktop", "#!/bin/sh\n");
    ecrire(bundle / "Contents" / "VERSION", "1.6.12");
    int echanges = 0;
    echanger = [&](const fs::path& a, const fs::path& b) {
      ++echanges;
      // The installed bundle is the second argument; the first is the freshly unpacked one.
      EXPECT_EQ(b, bundle);
      if (c.refus) return std::make_error_code(*c.refus);
      return echanger_reel(a, b);
    };
    auto r = installer_paquet(essai::lire_fichier(paquet), bundle / "Contents" / "MacOS" / "vrix-desktop");
    // Put back before the assertion: a failed ASSERT leaves the test at once, and the global would
    // then hold a lambda whose captured references are dead.
    echanger = echanger_reel;
    ASSERT_TRUE(r) << r.error();
    // One attempt in both cases: a refused exchange is not tried again.
    EXPECT_EQ(echanges, 1);
    EXPECT_EQ(lire(bundle / "Contents" / "VERSION"), "1.7.0");
    // Lists the parent folder, where the package is unpacked: a leftover working folder or old
    // bundle would show up here as a second name.
    std::vector<std::string> restes;
    for (const auto& e : fs::directory_iterator(applications)) restes.push_back(e.path().filename().string());
    EXPECT_EQ(restes, std::vector<std::string>{"Vrix.app"});
  }
}

// An application with a manual clock and a test desktop, whose settings point at the double's
// site.
class MajeurDouble : public essai::double_service::DoubleEnMarche {
 protected:
  void SetUp() override {
    DoubleEnMarche::SetUp();
    cle = essai::creer_cle(racine / "cle");
    Appli::Options o;
    o.horloge = std::make_unique<plateforme::essai::HorlogeManuelle>();
    o.bureau = std::make_unique<plateforme::essai::BureauEssai>();
    o.reglages = d->reglages();
    // The updater takes its verification key from the settings, so this key makes the packages
    // signed by `publier` acceptable.
    o.reglages->cle_maj = cle.base64();
    o.fils = 2;
    o.fils_bloquants = 2;
    app = std::make_unique<Appli>(std::move(o));
  }
  void TearDown() override {
    // The application goes first, while the service it talks to is still up.
    app.reset();
    DoubleEnMarche::TearDown();
  }
  // Runs the coroutine on the application's executor and blocks the test's thread until its result
  // is there. An exception thrown inside comes out of get().
  template <class T>
  T attendre(asio::awaitable<T> a) {
    auto f = asio::co_spawn(app->executeur(), std::move(a), asio::use_future);
    return f.get();
  }
  // The manifest of `version` at the update path, its package at /paquets/<version>.tar.gz.
  // `paquet`: the version the package is and its signature names, when it is not the manifest's.
  std::string publier(const std::string& version, std::optional<std::string> paquet = std::nullopt) {
    // With publier("1.7.0", "1.6.5") the archive is built as 1.6.5 and signed "VRIX 1.6.5", yet
    // served as /paquets/1.7.0.tar.gz under a manifest that says 1.7.0.
    const std::string du_paquet = paquet.value_or(version);
    const fs::path archive = racine / (du_paquet + ".tar.gz");
    essai::creer_paquet(archive, du_paquet);
    const std::string adresse = d->site() + "/paquets/" + version + ".tar.gz";
    d->reponse_site("/paquets/" + version + ".tar.gz", 200, "application/gzip", essai::lire_fichier(archive));
    nlohmann::json m = {{"version", version},
                        {"adresse", adresse},
                        {"signature", essai::signer(cle, archive, false, "VRIX " + du_paquet)}};
    // The path is the same for every version, so a later call replaces the manifest that the next
    // search reads.
    d->reponse_site("/telechargements/maj.json", 200, "application/json", m.dump());
    return essai::lire_fichier(archive);
  }

  essai::CleMinisign cle;
  std::unique_ptr<Appli> app;
};

TEST_F(MajeurDouble, ChercherEtTelecharger) {
  auto majeur = Majeur::construire(*app);
  ASSERT_TRUE(majeur) << majeur.error();
  const std::string octets = publier("1.7.0");
  auto trouve = attendre(majeur->chercher());
  ASSERT_TRUE(trouve) << trouve.error();
  ASSERT_TRUE(*trouve);
  EXPECT_EQ((*trouve)->version, "1.7.0");
  // The search tells the site which version is running, here 1.6.12.
  EXPECT_EQ(d->journal().back().cible, "/telechargements/maj.json?depuis=1.6.12");

  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progres;
  auto paquet = attendre(majeur->telecharger(**trouve, [&](std::uint64_t r, std::optional<std::uint64_t> t) {
    progres.emplace_back(r, t);
  }));
  ASSERT_TRUE(paquet) << paquet.error();
  EXPECT_EQ(*paquet, octets);
  ASSERT_FALSE(progres.empty());
  // The last report must be complete: received and total both equal the package's size.
  EXPECT_EQ(progres.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{octets.size(), octets.size()}));

  // Equal or older: nothing newer. A failed answer: its status.
  for (std::string v : {"1.6.12", "1.6.11", "1.6.12-rc.1"}) {
    publier(v);
    auto rien = attendre(majeur->chercher());
    // The outer result succeeds and the inner one is empty: "nothing newer" is not a failure.
    // 1.6.12-rc.1 counts as older because a pre-release ranks below its release.
    ASSERT_TRUE(rien) << v;
    EXPECT_FALSE(*rien) << v;
  }
  d->reponse_site("/telechargements/maj.json", 500, "text/plain", "panne");
  EXPECT_EQ(attendre(majeur->chercher()).error(), "HTTP 500");
}

TEST_F(MajeurDouble, UnPaquetAltereEstRefuse) {
  auto majeur = Majeur::construire(*app);
  publier("1.7.0");
  auto trouve = attendre(majeur->chercher());
  ASSERT_TRUE(trouve && *trouve);
  // Manifest and signature stay those of 1.7.0; only the bytes served at the package's address
  // change.
  d->reponse_site("/paquets/1.7.0.tar.gz", 200, "application/gzip", "autre chose");
  EXPECT_EQ(attendre(majeur->telecharger(**trouve)).error(), "signature invalide");
}

TEST_F(MajeurDouble, UnPaquetSigneDUneAutreVersionEstRefuse) {
  auto majeur = Majeur::construire(*app);
  // A release of 1.6.5, rightly signed, under a manifest that says 1.7.0.
  publier("1.7.0", "1.6.5");
  // The search succeeds, since 1.7.0 is newer than the running version; the mismatch comes to
  // light only at the download, once the signature has been verified.
  auto trouve = attendre(majeur->chercher());
  ASSERT_TRUE(trouve && *trouve);
  EXPECT_EQ(attendre(majeur->telecharger(**trouve)).error(),
            "le commentaire de confiance « VRIX 1.6.5 » ne nomme pas la version 1.7.0");
  // Its own version, signed the release's way, passes.
  publier("1.7.1");
  // A new search is needed: `trouve` still holds the refused 1.7.0. The same updater object keeps
  // working after a refusal.
  trouve = attendre(majeur->chercher());
  ASSERT_TRUE(trouve && *trouve);
  auto paquet = attendre(majeur->telecharger(**trouve));
  EXPECT_TRUE(paquet) << paquet.error();
}

}  // namespace
}  // namespace vrix::maj
