// The run command's path: the local service with a data folder and its
// demonstration account, the real window, sign-in through the site's form, a
// dropped file sent to a demonstration project; then both stop, start again,
// and the service still lists the file. And the mirror both ways: a folder
// chosen for the activity on the settings page, the projects come down into
// it, a file written there goes up. The uploads panel follows a deposit from
// waiting to delivered, and says "Pas de réseau" while the service is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/demarrer.hpp"
#include "base/fichiers.hpp"
#include "plateforme/linux/sonde_gtk.hpp"
#include "service/activites.hpp"
#include "service/session.hpp"
#include "tests/gui/artefacts.hpp"
#include "tests/double/jeton.hpp"
#include "tests/gui/site_double.hpp"

namespace vrix::essai {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ServiceLocalGtk : public AvecSiteDouble {
 protected:
  void SetUp() override {
    AvecSiteDouble::SetUp();
    demarrer_service();
  }

  // The service as the run command starts it: a data folder, the demonstration account.
  void demarrer_service() {
    if (service) service->arreter();
    service.reset();
    double_service::Options o;
    o.dossier_certificats = racine / "service-local" / "certificats";
    o.dossier_donnees = racine / "service-local";
    service.emplace(o);
    auto r = service->demarrer();
    ASSERT_TRUE(r) << r.error();
    compte = service->semer_demo();
    site = service->site();
    for (const auto& [nom, valeur] : service->variables_essai()) definir(nom, valeur);
    // Downloads pause below 15 GB free: the machine's own disk must not decide.
    definir("VRIX_TEST_PLACE_LIBRE", std::to_string(std::uint64_t{1} << 40));
  }

  std::optional<json> fichier_nomme(const std::string& nom) {
    for (const auto& f : service->base().lire("files"))
      if (f.value("name", "") == nom) return f;
    return std::nullopt;
  }

  // Through the site's form, as a person signs in; the page then lists the projects.
  void se_connecter(Appli& app, plateforme::Fenetre& p) {
    p.evaluer("location.href = '/login';");
    ASSERT_TRUE(attendre([&] { return p.adresse() == site + "/login"; }, 20s)) << p.adresse();
    p.evaluer("document.querySelector('[name=email]').value = " + json(compte.email).dump() +
              "; document.querySelector('[name=mot_de_passe]').value = " + json(compte.mot_de_passe).dump() +
              "; document.querySelector('form').submit();");
    ASSERT_TRUE(attendre([&] { return p.adresse() == site + "/app/projects"; }, 20s)) << p.adresse();
    // The application's own reading of the session.
    session::EtatSession e;
    EXPECT_TRUE(attendre([&] { return (e = session::etat(app)).connecte; }, 20s));
    EXPECT_TRUE(e.jeton_valide);
    EXPECT_EQ(e.courriel, compte.email);
  }

  std::vector<std::string> titres_affiches(plateforme::Fenetre& p) {
    Resultat<std::string> titres = std::string();
    attendre(
        [&] {
          titres = p.evaluer_attendre("return [...document.querySelectorAll('#projets strong')].map(e => e.textContent);");
          return titres && *titres != "[]";
        },
        20s);
    if (!titres) return {};
    return json::parse(*titres, nullptr, false).get<std::vector<std::string>>();
  }

  // Dropped on the window, then sent to the first project from the page;
  // `avant_envoi` runs once the page offers the projects.
  void deposer(Appli& app, plateforme::Fenetre& p, const fs::path& chemin, const std::function<void()>& avant_envoi = {}) {
    main::ouvrir_urls(app, {chemin});
    ASSERT_TRUE(attendre(
        [&] {
          auto b = p.evaluer_attendre("return document.querySelectorAll('#depot-choix button').length;");
          return b && *b != "0";
        },
        30s));
    if (avant_envoi) avant_envoi();
    p.evaluer("document.querySelector('#depot-choix button').click();");
  }

  // Signed in, with the uploads panel open: `corps` gets the main window and the panel.
  void avec_panneau(const std::function<void(Appli&, plateforme::Fenetre&, plateforme::Fenetre&)>& corps) {
    piloter([&](Appli& app, plateforme::Fenetre& p) {
      se_connecter(app, p);
      const auto panneau = ouvrir_panneau(app);
      ASSERT_NE(panneau, nullptr);
      corps(app, p, *panneau);
    });
  }

  // The uploads panel opened from the tray, once it knows who is signed in.
  std::shared_ptr<plateforme::Fenetre> ouvrir_panneau(Appli& app) {
    auto panneau = ouvrir_le_panneau(app);
    if (panneau == nullptr) return nullptr;
    attendre(
        [&] {
          auto qui = panneau->evaluer_attendre("return document.getElementById('qui').textContent;");
          return qui && *qui == json(compte.email).dump();
        },
        30s);
    return panneau;
  }

  // The task's end, before the application stops under it.
  bool depose_au_journal(const std::string& nom) {
    return attendre(
        [&] {
          return fichiers::lire_tout(donnees() / "journal.txt").value_or("").find("« " + nom + " » déposé dans le projet") !=
                 std::string::npos;
        },
        30s);
  }

  // The settings page of the local site, once it lists the activities; their texts.
  std::string aller_aux_reglages(plateforme::Fenetre& p) {
    // Once the page has drawn its link.
    EXPECT_TRUE(attendre(
        [&] {
          auto l = p.evaluer_attendre("const l = document.getElementById('lien-reglages'); if (l) l.click(); return !!l;");
          return l && *l == "true";
        },
        20s));
    EXPECT_TRUE(attendre([&] { return p.adresse() == site + "/app/reglages"; }, 20s)) << p.adresse();
    Resultat<std::string> activites = std::string();
    EXPECT_TRUE(attendre(
        [&] {
          activites = p.evaluer_attendre("return [...document.querySelectorAll('#activites li')].map(e => e.textContent);");
          return activites && *activites != "[]";
        },
        30s))
        << p.evaluer_attendre("return document.body.innerText;").value_or("?");
    return activites.value_or("");
  }

  // The activity's folder chosen in the real picker, and shown back by the page.
  void choisir_dossier(Appli& app, plateforme::Fenetre& p, const fs::path& dossier) {
    p.evaluer("document.querySelector('#activites li button').click();");
    std::optional<plateforme::DialogueVu> vu;
    ASSERT_TRUE(attendre([&] { return (vu = plateforme::sonde::dialogue(app.bureau())).has_value(); }, 20s));
    EXPECT_EQ(vu->titre, activite::INVITE_DOSSIER);
    auto repondu = plateforme::sonde::repondre_choix(app.bureau(), std::vector<fs::path>{dossier});
    ASSERT_TRUE(repondu) << repondu.error();
    EXPECT_TRUE(attendre(
        [&] {
          auto d = p.evaluer_attendre("return document.querySelector('#activites .dossier').textContent;");
          return d && json::parse(*d, nullptr, false) == dossier.string();
        },
        20s))
        << p.evaluer_attendre("return document.body.innerText;").value_or("?");
  }

  // The tidying's question about the new project folders: declined, they stay where they came down.
  static void decliner_rangement(Appli& app, std::chrono::seconds attente) {
    if (attendre([&] { return plateforme::sonde::dialogue(app.bureau()).has_value(); }, attente))
      plateforme::sonde::repondre_message(app.bureau(), false);
  }

  double_service::CompteDemo compte;
};

// A short WAV: the queue takes audio tracks only.
void ecrire_wav(const fs::path& chemin) {
  std::string wav = "RIFF";
  const char entete[] = {36, 8, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                         0x44, static_cast<char>(0xac), 0, 0, static_cast<char>(0x88), 0x58, 1, 0, 2, 0, 16, 0,
                         'd', 'a', 't', 'a', 0, 8, 0, 0};
  wav.append(entete, sizeof entete);
  wav.append(2048, '\0');
  std::ofstream(chemin, std::ios::binary) << wav;
}

void capturer(plateforme::Fenetre& p, const std::string& etape) {
  fs::create_directories(artefacts());
  auto c = p.capturer(artefacts() / ("service-local-" + etape + ".png"));
  EXPECT_TRUE(c) << etape << " : " << c.error();
}

TEST_F(ServiceLocalGtk, ConnexionParLeFormulaireDepotEnvoyeEtRetrouveApresRedemarrage) {
  const fs::path prise = racine / "prise.wav";
  ecrire_wav(prise);
  std::string projet;
  for (const auto& p : service->base().lire("projects"))
    if (p.value("title", "") == "Premier morceau") projet = p.value("id", "");
  ASSERT_FALSE(projet.empty());

  piloter([&](Appli& app, plateforme::Fenetre& p) {
    se_connecter(app, p);
    EXPECT_EQ(titres_affiches(p), std::vector<std::string>({"Premier morceau", "Deuxième idée"}))
        << p.evaluer_attendre("return document.documentElement.outerHTML;").value_or("?");

    deposer(app, p, prise);
    EXPECT_TRUE(attendre([&] { return fichier_nomme("prise.wav").has_value(); }, 60s));
    EXPECT_TRUE(depose_au_journal("prise.wav"));
  });
  ASSERT_TRUE(fichier_nomme("prise.wav"));

  demarrer_service();
  const auto garde = fichier_nomme("prise.wav");
  ASSERT_TRUE(garde);
  EXPECT_EQ(service->objet(garde->value("storage_path", ""))->octets, fs::file_size(prise));
  EXPECT_EQ(garde->value("project_id", ""), projet);
}

TEST_F(ServiceLocalGtk, LePanneauSuitLeDepotDeLAttenteAuDepose) {
  const fs::path prise = racine / "suivie.wav";
  ecrire_wav(prise);
  avec_panneau([&](Appli& app, plateforme::Fenetre& p, plateforme::Fenetre& panneau) {
    // Every badge the list shows, in order, however short it stays.
    ASSERT_TRUE(panneau.evaluer_attendre(
        "window.__vues = []; new MutationObserver(() => { for (const e of document.querySelectorAll('#liste .pastille')) {"
        " const v = e.className + '|' + e.textContent; if (window.__vues.at(-1) !== v) window.__vues.push(v); } })"
        ".observe(document.getElementById('liste'), {childList: true, subtree: true}); return null;"));

    deposer(app, p, prise);
    std::vector<std::string> vues;
    EXPECT_TRUE(attendre(
        [&] {
          auto v = panneau.evaluer_attendre("return window.__vues;");
          if (v) vues = json::parse(*v, nullptr, false).get<std::vector<std::string>>();
          return !vues.empty() && vues.back().starts_with("pastille fait");
        },
        60s))
        << json(vues).dump();
    auto indice = [&](auto&& vrai) { return std::ranges::find_if(vues, vrai) - vues.begin(); };
    const auto attente = indice([](const std::string& v) { return v == "pastille sous|En attente"; });
    const auto pourcent = indice([](const std::string& v) { return v.starts_with("pastille|") && v.ends_with("%"); });
    const auto depose = indice([](const std::string& v) { return v.starts_with("pastille fait juste|Déposé"); });
    EXPECT_LT(attente, pourcent) << json(vues).dump();
    EXPECT_LT(pourcent, depose) << json(vues).dump();
    EXPECT_LT(depose, static_cast<std::ptrdiff_t>(vues.size())) << json(vues).dump();
    EXPECT_TRUE(attendre([&] { return fichier_nomme("suivie.wav").has_value(); }, 30s));
    EXPECT_TRUE(depose_au_journal("suivie.wav"));
  });
}

TEST_F(ServiceLocalGtk, ServiceArreteUnEnvoiQuiAttendMontreLeBandeauJusquASonRetour) {
  const fs::path prise = racine / "coupee.wav";
  ecrire_wav(prise);
  avec_panneau([&](Appli& app, plateforme::Fenetre& p, plateforme::Fenetre& panneau) {
    auto bandeau = [&] {
      auto b = panneau.evaluer_attendre(
          "const b = document.getElementById('bandeau'); return b.hidden ? null : b.textContent;");
      return b ? json::parse(*b, nullptr, false) : json();
    };
    EXPECT_EQ(bandeau(), json(nullptr));
    deposer(app, p, prise, [&] { service->arreter(); });
    json vu;
    EXPECT_TRUE(attendre(
        [&] {
          vu = bandeau();
          return vu.is_string() && vu.get<std::string>().starts_with("Pas de réseau depuis ") &&
                 vu.get<std::string>().ends_with(". 1 piste attend, rien n'est perdu. Vrix repartira tout seul au retour.");
        },
        60s))
        << vu;

    // The service comes back where it was: the banner goes and the track leaves.
    auto revenu = service->demarrer();
    ASSERT_TRUE(revenu) << revenu.error();
    EXPECT_TRUE(attendre([&] { return bandeau() == json(nullptr); }, 120s)) << bandeau();
    EXPECT_TRUE(attendre([&] { return fichier_nomme("coupee.wav").has_value(); }, 60s));
    EXPECT_TRUE(depose_au_journal("coupee.wav"));
  });
}

TEST_F(ServiceLocalGtk, DossierChoisiPourLActiviteLesProjetsDescendentEtUnAjoutMonte) {
  const fs::path dossier = maison / "Musique" / "Démo";
  fs::create_directories(dossier);

  // Every live file of the service, by name, with the SHA-256 of its stored bytes.
  std::map<std::string, std::string> sur_le_site;
  for (const auto& f : service->base().lire("files")) {
    if (!f.value("deleted_at", json()).is_null()) continue;
    const auto o = service->objet(f.value("storage_path", ""));
    ASSERT_TRUE(o) << f;
    sur_le_site[f.value("name", "")] = o->sha256;
  }
  ASSERT_EQ(sur_le_site.size(), 6u);
  // What the chosen folder holds now: name → (path, SHA-256).
  auto sur_le_disque = [&] {
    std::map<std::string, std::pair<fs::path, std::string>> vus;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dossier, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const auto octets = fichiers::lire_tout(it->path());
      if (octets) vus[it->path().filename().string()] = {it->path(), double_service::sha256_hexa(*octets)};
    }
    return vus;
  };
  auto tout_descendu = [&] {
    const auto vus = sur_le_disque();
    for (const auto& [nom, sha] : sur_le_site) {
      const auto v = vus.find(nom);
      if (v == vus.end() || v->second.second != sha) return false;
    }
    return true;
  };

  const std::string ajout = "nouvelle-prise.wav";
  const std::string octets_ajout = "RIFF" + std::string(4000, 'x');
  piloter([&](Appli& app, plateforme::Fenetre& p) {
    se_connecter(app, p);
    capturer(p, "1-projets");
    // The settings as the bridge answers them: the demonstration activity, no folder yet.
    const std::string activites = aller_aux_reglages(p);
    EXPECT_NE(activites.find("Studio de démonstration"), std::string::npos) << activites;
    EXPECT_NE(activites.find("aucun dossier"), std::string::npos) << activites;
    capturer(p, "2-reglages");

    // The real picker opens; the folder is selected in it and accepted.
    choisir_dossier(app, p, dossier);
    if (HasFatalFailure()) return;
    capturer(p, "3-dossier-choisi");

    // Both projects come down with the site's bytes.
    EXPECT_TRUE(attendre(tout_descendu, 90s)) << fichiers::lire_tout(donnees() / "journal.txt").value_or("");
    decliner_rangement(app, 10s);
    ASSERT_TRUE(tout_descendu());
    capturer(p, "4-descendus");

    // A take written into a project's folder; choosing the folder again sets
    // the mirror going at once, rather than at the next catch-up.
    const auto vus = sur_le_disque();
    ASSERT_TRUE(vus.contains("basse.wav"));
    std::ofstream(vus.at("basse.wav").first.parent_path() / ajout, std::ios::binary) << octets_ajout;
    choisir_dossier(app, p, dossier);
    if (HasFatalFailure()) return;

    std::optional<json> monte;
    EXPECT_TRUE(attendre([&] { return (monte = fichier_nomme(ajout)).has_value(); }, 90s))
        << fichiers::lire_tout(donnees() / "journal.txt").value_or("");
    if (!monte) return;
    const auto objet = service->objet(monte->value("storage_path", ""));
    ASSERT_TRUE(objet);
    EXPECT_EQ(objet->sha256, double_service::sha256_hexa(octets_ajout));
    std::string premier;
    for (const auto& pr : service->base().lire("projects"))
      if (pr.value("title", "") == "Premier morceau") premier = pr.value("id", "");
    EXPECT_EQ(monte->value("project_id", ""), premier);
    // The projects page lists it from the service's tables.
    p.evaluer("document.querySelector('a[href=\"/app/projects\"]').click();");
    ASSERT_TRUE(attendre([&] { return p.adresse() == site + "/app/projects"; }, 20s)) << p.adresse();
    const std::string ligne = fmt::format("{} ({} octets)", ajout, octets_ajout.size());
    EXPECT_TRUE(attendre(
        [&] {
          auto l = p.evaluer_attendre("return [...document.querySelectorAll('li.fichier')].map(e => e.textContent);");
          return l && l->find(ligne) != std::string::npos;
        },
        30s))
        << p.evaluer_attendre("return document.body.innerText;").value_or("?");
    capturer(p, "5-ajout-monte");
    // What came down is not sent back up as new files.
    EXPECT_EQ(service->base().lire("files").size(), sur_le_site.size() + 1);
    decliner_rangement(app, 2s);
  });
}

TEST_F(ServiceLocalGtk, LePanneauSuitLeMiroirEtLaPlaceDesProjets) {
  // A library project untouched for forty days, under an id the site does not know.
  const fs::path ancien = maison / "VRIX" / "Vieille session";
  fs::create_directories(ancien);
  for (const char* nom : {"batterie.wav", "voix.wav", "Vieille session.als"}) {
    std::ofstream(ancien / nom, std::ios::binary) << std::string(250'000, 'v');
    fs::last_write_time(ancien / nom, fs::file_time_type::clock::now() - std::chrono::days(40));
  }
  ecrire(donnees() / "bibliotheque-liens.json", json{{"6b1d2c3e-0000-4000-8000-00000000a1b2", ancien.string()}}.dump());
  // A local project with more tracks than the mirror's progress step.
  const fs::path dossier = maison / "Musique" / "Démo";
  const fs::path maquette = dossier / "En cours" / "Maquette";
  ecrire(maquette / "Maquette.als", "<Ableton/>");
  for (int i = 0; i < 60; ++i) ecrire_wav(maquette / fmt::format("prise-{:02}.wav", i));

  avec_panneau([&](Appli& app, plateforme::Fenetre& p, plateforme::Fenetre& panneau) {
    auto texte = [&](const std::string& id) {
      return evaluer_json(panneau, "const e = document.getElementById('" + id + "'); return e.hidden ? null : e.textContent;");
    };
    // Every progress line the panel shows, however short it stays.
    ASSERT_TRUE(panneau.evaluer_attendre(
        "window.__avances = []; new MutationObserver(() => { for (const e of document.querySelectorAll('#avancement .haut'))"
        " if (!window.__avances.includes(e.textContent)) window.__avances.push(e.textContent); })"
        ".observe(document.getElementById('avancement'), {childList: true, subtree: true, characterData: true});"
        " return null;"));
    // The storage block reads the library's one project.
    json phrase;
    EXPECT_TRUE(attendre(
        [&] {
          phrase = texte("stockage-phrase");
          return phrase.is_string() && phrase.get<std::string>().starts_with("0,0 Go pour 1 projet, ");
        },
        30s))
        << phrase;
    // On by default, the last five projects kept.
    EXPECT_EQ(texte("stockage-suite"), json(std::string("Rien à libérer pour l'instant.")));

    aller_aux_reglages(p);
    choisir_dossier(app, p, dossier);
    if (HasFatalFailure()) return;
    json avances;
    EXPECT_TRUE(attendre(
        [&] {
          avances = evaluer_json(panneau, "return window.__avances;");
          return avances.is_array() && std::ranges::any_of(avances, [](const json& a) {
                   return a.is_string() && a.get<std::string>().starts_with("Envoi du dossier vers Vrix : 25 fichiers sur ");
                 });
        },
        120s))
        << avances << fichiers::lire_tout(donnees() / "journal.txt").value_or("");
    decliner_rangement(app, 2s);

    // No project kept by rank: the old one sleeps and can be handed back.
    panneau.evaluer(
        "const c = document.getElementById('stockage-derniers'); c.value = '0';"
        " c.dispatchEvent(new Event('change'));");
    EXPECT_TRUE(attendre([&] { return texte("message") == json("Réglage noté."); }, 20s)) << texte("message");
    json suite;
    EXPECT_TRUE(attendre(
        [&] {
          suite = texte("stockage-suite");
          return suite.is_string() && suite.get<std::string>().starts_with("1 projet dort : ") &&
                 texte("stockage-passer") == json("Libérer maintenant");
        },
        20s))
        << suite;
    panneau.evaluer("document.getElementById('stockage-passer').click();");
    json dit;
    EXPECT_TRUE(attendre(
        [&] {
          dit = texte("message");
          return dit == json("Rien n'est parti : ce qui dort n'est pas encore identique sur Vrix, ou est ouvert.");
        },
        60s))
        << dit;
    EXPECT_TRUE(fs::exists(ancien / "voix.wav"));
  });
}

}  // namespace
}  // namespace vrix::essai
