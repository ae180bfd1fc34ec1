// Earlier versions of a file, as a user reaches them: signed in through the
// site, a take of a project sent twice by the application, its versions listed from a local page
// through the real file chooser, the first one put back beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/configuration/contexte.hpp"
#include "app/configuration/integre.hpp"
#include "app/configuration/magasin.hpp"
#include "base/fichiers.hpp"
#include "envois/depot_version.hpp"
#include "plateforme/linux/sonde_gtk.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view PAGE_LOCALE = "/essai-versions.html";

// The shipped pages (the opening page moves on to the site) and one local page more.
const configuration::MagasinPages& magasin_avec_page() {
  static const std::vector<configuration::integre::Fichier> fichiers = [] {
    std::vector<configuration::integre::Fichier> f(configuration::integre::magasin_pages().begin(),
                                                   configuration::integre::magasin_pages().end());
    f.push_back({PAGE_LOCALE, "<!doctype html><meta charset=utf-8><title>versions</title><p>versions</p>"});
    return f;
  }();
  static const configuration::MagasinPages magasin{std::span(fichiers)};
  return magasin;
}

class VersionsGtk : public AvecSiteDouble {};

TEST_F(VersionsGtk, LesVersionsDUnePriseListeesPuisLaPremiereRemiseACote) {
  const double_service::Utilisateur ana{"3f0c8e9a-0000-4000-8000-0000000000b1", "ana@exemple.test"};
  service->autoriser_code("code-versions", ana);
  // The REST interface and the store too, not the site alone.
  for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
  const std::string projet = "00000000-0000-4000-8000-0000000000b1";

  const fs::path dossier = maison / "VRIX" / "Premier morceau";
  const fs::path prise = dossier / "prise.wav";
  const std::string un(3000, 'a'), deux(4000, 'b');
  ecrire(prise, un);

  preparer_lancement = [](main::Lancement& l) {
    l.contexte = []() -> Resultat<configuration::ContexteDemarrage> { return main::contexte_genere(magasin_avec_page()); };
  };
  piloter([&](Appli& app, plateforme::Fenetre& p) {
    p.naviguer(site + "/auth/callback?code=code-versions");
    ASSERT_TRUE(attendre([&] { return session::lire(app).has_value(); }, 30s)) << p.adresse();

    // The take goes up, is reworked and goes up again, as the folder's upload sends it.
    (void)registre::lire(app);
    depot::Version v{.chemin = prise, .nom = "prise.wav", .nature = "piste", .projet = projet,
                     .dossier_projet = "Premier morceau"};
    const auto envoyer = [&] { return asio::co_spawn(app.executeur(), depot::envoyer_version(app, v), asio::use_future).get(); };
    const auto fichier = envoyer();
    ASSERT_TRUE(fichier) << fichier.error();
    ecrire(prise, deux);
    v.fileId = *fichier;
    const auto encore = envoyer();
    ASSERT_TRUE(encore) << encore.error();
    EXPECT_EQ(*encore, *fichier);
    // The records sent are in the registry once the pass that sent them ends.
    registre::appliquer(app);
    std::string premier_objet;
    for (const auto& ligne : service->base().lire("file_versions"))
      if (ligne.value("file_id", "") == *fichier && ligne.value("version_no", 0) == 1)
        premier_objet = service->contenu_objet(ligne.value("storage_path", ""));
    ASSERT_EQ(premier_objet, un);

    const std::string locale = "vrix-local://localhost" + std::string(PAGE_LOCALE);
    p.naviguer(locale);
    ASSERT_TRUE(attendre(
        [&] {
          auto e = p.evaluer_attendre("return [document.readyState, location.href, !!window.__VRIX_CADRE__];");
          return e && json::parse(*e, nullptr, false) == json({"complete", locale, true});
        },
        20s));

    // The chooser opens on the library, the user picks the take.
    p.evaluer("window.__versions = window.__VRIX_CADRE__.invoke('versions_choisir', {})"
              ".then(r => ({ok: r}), e => ({erreur: String(e)}));");
    std::optional<plateforme::DialogueVu> vu;
    ASSERT_TRUE(attendre([&] { return (vu = plateforme::sonde::dialogue(app.bureau())) && vu->depart; }, 20s));
    EXPECT_TRUE(vu->choix);
    EXPECT_EQ(vu->titre, "Les versions de quel fichier ?");
    EXPECT_EQ(vu->depart, maison / "VRIX");
    auto repondu = plateforme::sonde::repondre_choix(app.bureau(), std::vector<fs::path>{prise});
    ASSERT_TRUE(repondu) << repondu.error();
    auto liste = p.evaluer_attendre("return await window.__versions;");
    ASSERT_TRUE(liste) << liste.error();
    const json l = json::parse(*liste, nullptr, false);
    ASSERT_TRUE(l.contains("ok")) << *liste;
    EXPECT_EQ(l["ok"]["chemin"], prise.string());
    EXPECT_EQ(l["ok"]["nom"], "prise.wav");
    ASSERT_EQ(l["ok"]["versions"].size(), 2u) << *liste;
    EXPECT_EQ(l["ok"]["versions"][0]["no"], 2);
    EXPECT_EQ(l["ok"]["versions"][0]["courante"], true);
    EXPECT_EQ(l["ok"]["versions"][0]["taille"], 4000);
    EXPECT_EQ(l["ok"]["versions"][1]["no"], 1);
    EXPECT_EQ(l["ok"]["versions"][1]["courante"], false);
    EXPECT_EQ(l["ok"]["versions"][1]["taille"], 3000);

    auto pose = p.evaluer_attendre(
        "try { return {ok: await window.__VRIX_CADRE__.invoke('version_restaurer', {chemin: " +
        json(prise.string()).dump() + ", no: 1})}; } catch (e) { return {erreur: String(e)}; }");
    ASSERT_TRUE(pose) << pose.error();
    const json c = json::parse(*pose, nullptr, false);
    ASSERT_TRUE(c.contains("ok") && c["ok"].is_string()) << *pose;
    const fs::path copie = c["ok"].get<std::string>();
    EXPECT_EQ(copie.parent_path(), dossier);
    const std::string nom = copie.filename().string();
    EXPECT_TRUE(nom.starts_with("prise (VRIX version 1 du ") && nom.ends_with(").wav")) << nom;
    EXPECT_EQ(fichiers::lire_tout(copie).value_or(""), premier_objet);
    EXPECT_EQ(fichiers::lire_tout(prise).value_or(""), deux);

    // Asked again, nothing is written over.
    auto encore_une = p.evaluer_attendre(
        "try { return {ok: await window.__VRIX_CADRE__.invoke('version_restaurer', {chemin: " +
        json(prise.string()).dump() + ", no: 1})}; } catch (e) { return {erreur: String(e)}; }");
    ASSERT_TRUE(encore_une) << encore_une.error();
    EXPECT_EQ(json::parse(*encore_une, nullptr, false), json({{"erreur", "Cette version est déjà à côté : rien n'est écrasé."}}));
    EXPECT_EQ(fichiers::lire_tout(copie).value_or(""), premier_objet);
  });
}

}  // namespace
}  // namespace vrix::essai
