// Creating a project's first session from a template, as the site's page
// asks for it: every refusal with its code and status, nothing written on
// disk before the creation starts; then the new folder made at its library
// place, linked, uploaded, opened in the program and followed.
#include "logiciels/creer_projet.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "logiciels/ouverture_fichiers.hpp"
#include "service/registre.hpp"
#include "service/reseau.hpp"
#include "tests/miroir_essai.hpp"
#include "tests/set_live_essai.hpp"
#include "tests/site_descente.hpp"
#include "tests/tenues.hpp"

namespace vrix::ouvrir {
namespace {

using json = nlohmann::json;

const std::string ORG = "0c860000-0000-4000-8000-00000000000a";
const std::string ETRANGERE = "0c860000-0000-4000-8000-00000000000b";
const std::string CHANSON = "0c860000-0000-4000-8000-000000000101";
const std::string SUPPRIME = "0c860000-0000-4000-8000-000000000102";
const std::string LIE = "0c860000-0000-4000-8000-000000000103";
const std::string AILLEURS = "0c860000-0000-4000-8000-000000000104";
const std::string PRIS = "0c860000-0000-4000-8000-000000000105";
const std::string OCCUPE = "0c860000-0000-4000-8000-000000000106";
const std::string AUTRE = "0c860000-0000-4000-8000-000000000107";
const std::string INCONNU = "0c860000-0000-4000-8000-000000000199";

class CreerProjet : public essai::MiroirEssai {
 protected:
  void SetUp() override {
    MiroirEssai::SetUp();
    // Only the sandbox's application folders: the machine's own entries stay out.
    definir("XDG_DATA_DIRS", (racine / "systeme").string());
    seule_activite(ORG, "Nord");
  }
  void TearDown() override {
    EXPECT_EQ(essai::tenues(journal_appli()), std::vector<std::string>{});
    MiroirEssai::TearDown();
  }

  fs::path entree_live() const { return maison / ".local/share/applications/live.desktop"; }
  // A desktop entry named as the program's application, running `commande`.
  void installer_live(const std::string& commande = "/bin/true") {
    ecrire(entree_live(), "[Desktop Entry]\nType=Application\nName=Ableton Live 12\nExec=" + commande + " %f\n");
  }
  fs::path modeles_live() const { return maison / "Music/Ableton/User Library/Templates"; }
  fs::path place(const std::string& titre) const { return maison / "VRIX" / "Nord" / "En cours" / titre; }

  std::expected<json, RefusCreation> creer(const std::string& projet, const std::string& titre,
                                           const std::string& logiciel, const std::string& modele = "") {
    return mener(creer_projet(*app, projet, titre, logiciel, modele));
  }
  // The progress events of one step, payloads parsed.
  std::vector<json> evenements(const std::string& etape) const {
    std::vector<json> r;
    for (const auto& [nom, charge] : bureau->evenements_emis()) {
      if (nom != EVENEMENT_OUVERTURE) continue;
      auto j = json::parse(charge);
      if (j["etape"] == etape) r.push_back(std::move(j));
    }
    return r;
  }
  // Every path under the library root.
  std::set<std::string> bibliotheque() const {
    std::set<std::string> r;
    std::error_code ec;
    const fs::recursive_directory_iterator fin;
    for (auto it = fs::recursive_directory_iterator(maison / "VRIX", ec); !ec && it != fin; it.increment(ec))
      r.insert(it->path().string());
    return r;
  }
};

TEST_F(CreerProjet, RefusDansLOrdreSansRienEcrire) {
  installer_live();
  essai::projet_du_site(*d, ORG, CHANSON, "Chanson", "En cours");
  essai::projet_du_site(*d, ORG, SUPPRIME, "Supprimé", "En cours");
  essai::changer_lignes(*d, "projects", [](json& p) {
    if (p["id"] == SUPPRIME) p["deleted_at"] = "2026-01-01T00:00:00Z";
  });
  // In an activity that gives it no place here.
  essai::projet_du_site(*d, ETRANGERE, LIE, "Lié", "En cours");
  essai::projet_du_site(*d, ETRANGERE, AILLEURS, "Ailleurs", "En cours");
  essai::projet_du_site(*d, ORG, PRIS, "Pris", "En cours");
  registre::relier(*app, place("Pris"), AUTRE);
  essai::projet_du_site(*d, ORG, OCCUPE, "Occupé", "En cours");
  ecrire(place("Occupé") / "vieux.txt", "à moi");

  const std::string mes_logiciels = "mes_logiciels";
  std::string accents_120;
  for (int i = 0; i < 120; ++i) accents_120 += "é";
  const std::string accents_121 = accents_120 + "é";
  const std::string absent_live =
      "Aucun modèle de Ableton Live trouvé sur ce Mac : enregistre un projet comme modèle dans Ableton Live.";

  struct Cas {
    std::string nom;
    std::function<void()> avant;
    std::string projet;
    std::string titre;
    std::string logiciel;
    std::string modele;
    RefusCreation attendu;
  };
  const auto rien = [] {};
  const std::vector<Cas> cas = {
      {"programme inconnu", rien, CHANSON, "Chanson", "Cubis", "",
       {"logiciel_inconnu", 400, "Logiciel inconnu : « Cubis »."}},
      {"le choix du site, absent d'ici",
       [&] { d->reponse_procedure(mes_logiciels, 200, json::array({json::array({"reaper"})})); }, CHANSON, "Chanson",
       "  ", "",
       {"logiciel_absent", 424,
        "Reaper n'est pas installé sur ce Mac : installe-le, ou choisis un autre logiciel dans « Mes logiciels »."}},
      {"sans choix du site, le programme installé",
       [&] { d->reponse_procedure(mes_logiciels, 200, json::array()); }, CHANSON, "Chanson", "", "",
       {"modele_absent", 424, absent_live}},
      {"rien de choisi ni d'installé", [&] { fs::remove(entree_live()); }, CHANSON, "Chanson", "", "",
       {"logiciel_inconnu", 412,
        "VRIX ne sait pas quel logiciel de musique tu utilises : choisis « Mes logiciels » dans ton compte."}},
      {"programme non installé", [&] { installer_live(); }, CHANSON, "Chanson", "Pro Tools", "",
       {"logiciel_absent", 424,
        "Pro Tools n'est pas installé sur ce Mac : installe-le, ou choisis un autre logiciel dans « Mes logiciels »."}},
      {"titre de blancs", rien, CHANSON, " \t ", "ableton", "",
       {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre .", rien, CHANSON, ".", "ableton", "", {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre ..", rien, CHANSON, " .. ", "ableton", "",
       {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre de 121", rien, CHANSON, accents_121, "ableton", "",
       {"titre_invalide", 400, "Le titre du projet est vide ou trop long."}},
      {"titre de 120, projet inconnu", rien, INCONNU, accents_120, "Ableton Live", "",
       {"projet_inconnu", 404, "Ce projet n'est pas dans ta liste."}},
      {"réseau coupé", [&] { reseau::perdu(*app); }, CHANSON, "Chanson", "ableton", "",
       {"echec", 500, "Pas de réseau. La création au retour."}},
      {"projet supprimé sur le site", [&] { reseau::revenu(*app); }, SUPPRIME, "Supprimé", "ableton", "",
       {"projet_inconnu", 404, "Ce projet n'est pas dans ta liste."}},
      // Linked to a folder of its own (a Live set, which the preferred program now counts).
      {"déjà relié, avant toute place",
       [&] {
         ecrire(maison / "Musique" / "Lié" / "Lié.als", "set");
         registre::relier(*app, maison / "Musique" / "Lié", LIE);
       },
       LIE, "Lié", "ableton", "",
       {"deja_relie", 409, "Ce projet a déjà son dossier sur ce Mac : ouvre-le."}},
      {"sans place", rien, AILLEURS, "Ailleurs", "ableton", "",
       {"sans_place", 412, "Cette activité n'est pas dans ton compte."}},
      {"place d'un autre projet", rien, PRIS, "Pris", "ableton", "",
       {"place_prise", 409,
        fmt::format("« {} » est déjà le dossier d'un autre projet : rien n'est créé à côté.", place("Pris").string())}},
      {"place occupée", rien, OCCUPE, "Occupé", "ableton", "",
       {"place_prise", 409,
        fmt::format("« {} » existe déjà et n'est relié à aucun projet : rien n'est écrit dedans ni à côté.",
                    place("Occupé").string())}},
      {"aucun modèle", rien, CHANSON, "Chanson", "ableton", "", {"modele_absent", 424, absent_live}},
      {"un nom de modèle d'une autre casse", [&] { ecrire(modeles_live() / "Base.als", essai::gzip("<Ableton/>")); },
       CHANSON, "Chanson", "Ableton Live", " base.als ", {"modele_absent", 424, absent_live}},
      {"un nom de modèle inconnu", rien, CHANSON, "Chanson", "ableton", "Autre.als", {"modele_absent", 424, absent_live}},
  };

  for (const auto& c : cas) {
    c.avant();
    const auto avant_tout = bibliotheque();
    const auto registre_avant = registre::lire(*app)->projets;
    const auto r = creer(c.projet, c.titre, c.logiciel, c.modele);
    ASSERT_FALSE(r) << c.nom << " : " << r->dump();
    EXPECT_EQ(r.error(), c.attendu) << c.nom << " : " << r.error().code << " " << r.error().statut << " "
                                    << r.error().message;
    EXPECT_EQ(bibliotheque(), avant_tout) << c.nom;
    EXPECT_EQ(registre::lire(*app)->projets, registre_avant) << c.nom;
    EXPECT_TRUE(evenements("creation").empty()) << c.nom;
  }
}

}  // namespace
}  // namespace vrix::ouvrir
