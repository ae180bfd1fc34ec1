/*
 * Answers the bridge requests that show a project's folder, open a file or a whole project, send
 * an address to the browser, list the installed music software, load a live set, pass on a live
 * command and create projects. The handlers turn results into HTTP statuses, while the longer work
 * sits in coroutines that return a value or an error text. Disk searches and launches mostly go
 * through app.bloquant, and site reads are awaited. Opening a project picks a candidate session,
 * refines it by star or title, checks the software, takes the lock and then launches. The set that
 * is read replaces the lines in the shared SetEnCours state.
 */
#include "logiciels/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "dossiers/bibliotheque.hpp"
#include "dossiers/dossier.hpp"
#include "logiciels/creer_projet.hpp"
#include "logiciels/logiciels.hpp"
#include "logiciels/mon_logiciel.hpp"
#include "logiciels/preparer_ouverture.hpp"
#include "logiciels/suivi_projet.hpp"
#include "logiciels/verrou.hpp"
#include "miroir/reglages_lecture.hpp"
#include "noyau/appli.hpp"
#include "pont/corps.hpp"
#include "pont/navigation.hpp"
#include "pont/ouverture.hpp"
#include "pont/pont.hpp"
#include "service/ableton.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/sessions.hpp"

namespace vrix::pont {

// None means the folder was shown; otherwise the pair holds the HTTP status and the message. 409
// comes from making the folders, 500 from the opener. `projet` is taken by value so the coroutine
// frame owns it for as long as it is suspended.
asio::awaitable<std::optional<std::pair<int, std::string>>> montrer_dossier(Appli& app, std::string projet) {
  // The variable shares its name with the namespace. This compiles because the lookup of a name
  // before :: ignores variables.
  auto dossier = co_await dossier::creer_dossiers(app, projet);
  if (!dossier) co_return std::pair{409, std::move(dossier.error())};
  // References only: g++ 12 may free a copied capture twice across the await.
  const fs::path& chemin = *dossier;
  // `chemin` refers to the path held in this frame, which stays alive while the coroutine waits
  // for the task.
  auto ouvert = co_await app.bloquant([&app, &chemin] { return app.ouvreur().ouvrir_chemin(chemin); });
  if (!ouvert) co_return std::pair{500, ouvrir::echec_finder(app, ouvert.error())};
  co_return std::nullopt;
}

// Programs are refused before the opener is called. When opening fails, the detailed error goes to
// the journal and the caller gets a fixed text. The call is synchronous, so a coroutine should run
// it inside app.bloquant, as ouvrir_un_fichier does.
Resultat<void> ouvrir_fichier(Appli& app, const fs::path& chemin) {
  if (est_programme(chemin)) return Erreur(std::string(TEXTE_PROGRAMME));
  if (auto ouvert = app.ouvreur().ouvrir_chemin(chemin); !ouvert) {
    journal::ecrire(app, fmt::format("ouvrir : {}", ouvert.error()));
    return Erreur(std::string(TEXTE_MAC_SANS_FICHIER));
  }
  return {};
}

// One site file may have several local copies in the registry. The first in path order wins if it
// lies in `dossier`, belongs to a known software and still exists. If copies a and b both match
// but a was deleted from disk, b is returned.
std::optional<fs::path> copie_en_etoile(const std::map<std::string, registre::Fiche>& fichiers,
                                        std::string_view fichier, const fs::path& dossier) {
  // The map is in path order already.
  for (const auto& [texte, fiche] : fichiers) {
    if (fiche.fichier != fichier) continue;
    const fs::path chemin(texte);
    if (!commun::est_dans(chemin, dossier) || !logiciels::logiciel_du_fichier(chemin)) continue;
    std::error_code ec;
    // The error_code overload makes an unreadable path count as absent instead of throwing, so the
    // search goes on to the next copy.
    if (fs::exists(chemin, ec)) return chemin;
  }
  return std::nullopt;
}

// True as soon as one file name or one folder name belongs to a known software. An empty tree
// gives false.
bool arbre_a_une_session(const std::vector<descente::FichierSite>& arbre) {
  return std::ranges::any_of(arbre, [](const descente::FichierSite& f) {
    if (logiciels::logiciel_du_fichier(fs::path(f.nom))) return true;
    // Folder names are tested too, so a session that is itself a folder counts even when none of
    // its inner files is recognised.
    return std::ranges::any_of(f.dossiers,
                               [](const std::string& d) { return logiciels::logiciel_du_fichier(fs::path(d)); });
  });
}

// Tolerant reading of the site's rows: anything but an array gives an empty list, and a row
// without a text `id` and a text `morceauId` is dropped. The rows kept stay in their order. A
// missing title or version does not drop a row.
std::vector<ableton::LigneDuSet> lignes_du_set(const nlohmann::json& lignes) {
  std::vector<ableton::LigneDuSet> sortie;
  if (!lignes.is_array()) return sortie;
  for (const auto& l : lignes) {
    if (!l.is_object()) continue;
    const auto id = l.find("id");
    const auto morceau = l.find("morceauId");
    if (id == l.end() || !id->is_string() || morceau == l.end() || !morceau->is_string()) continue;
    ableton::LigneDuSet ligne;
    ligne.id = id->get<std::string>();
    ligne.morceau_id = morceau->get<std::string>();
    if (const auto t = l.find("titre"); t != l.end() && t->is_string()) ligne.titre = t->get<std::string>();
    // At this stage `empreinte_live` holds the file id of the version, not a fingerprint. lire_set
    // later swaps it for the real fingerprint or clears it, so these rows must not be used as
    // final before that.
    if (const auto v = l.find("version"); v != l.end() && v->is_object()) {
      if (const auto vid = v->find("id"); vid != v->end() && vid->is_string())
        ligne.empreinte_live = vid->get<std::string>();
    }
    sortie.push_back(std::move(ligne));
  }
  return sortie;
}

}  // namespace vrix::pont

namespace vrix::logiciels {

namespace {

using Reponse = plateforme::ReponseSchema;
using pont::Demande;
using nlohmann::json;

constexpr std::string_view LIBELLE_OUVERTURE = "L'ouverture";
constexpr std::string_view LIBELLE_ETOILE = "L'étoile";
constexpr std::string_view LIBELLE_SET = "Le set";
constexpr std::string_view TEXTE_FICHIER_PARTI = "Ce fichier n'existe plus sur VRIX.";
constexpr std::string_view TEXTE_PAS_RETROUVE = "Le fichier n'a pas été retrouvé sur ce Mac après la descente.";
constexpr std::string_view TEXTE_IMPOSEE_SANS_LOGICIEL = "Session imposée sans logiciel connu.";
constexpr std::string_view TEXTE_SANS_SESSION_SITE =
    "Ce projet n'a pas de session d'un logiciel de musique : rien n'est téléchargé, ses fichiers s'écoutent sur la "
    "page.";
constexpr std::string_view TEXTE_SANS_SESSION = "Ce projet n'a pas de session d'un logiciel de musique.";
// The texts with braces are formatted through fmt::runtime, so the compiler does not check them. A
// placeholder without a matching argument throws at run time; change the text and its call
// together.
constexpr std::string_view TEXTE_SESSIONS = "Ce projet a {} sessions : mets l'étoile sur celle à ouvrir, dans la carte Session.";
constexpr std::string_view TEXTE_AUTRE_LOGICIEL = "Ce projet est un projet {0} : il s'ouvre dans {0}.";
constexpr std::string_view TEXTE_LOGICIEL_ABSENT =
    "Ce projet est un projet {0}, et {0} n'est pas installé sur cet ordinateur. VRIX ne le convertit pas dans un autre "
    "logiciel. Tu peux récupérer ses pistes et ses exports depuis la page du projet.";
constexpr std::string_view TEXTE_VERROU = "{}. Il pourra être ouvert ici dès qu'il sera fermé.";
constexpr std::string_view TEXTE_COMMANDE_ILLISIBLE = "Corps illisible : { action, morceau?, position_s? } attendu.";
constexpr std::string_view TEXTE_NAVIGATEUR_EN_ECHEC = "Le navigateur n'a pas pu s'ouvrir : {}";
constexpr std::string_view ETAPE_OUVERTURE = "ouverture";
constexpr std::string_view LOGICIEL_ABLETON = "Ableton Live";
// The preparation may find the folder moved under it this many times more.
constexpr int REPRISES_MAX = 2;

// Query pairs from a flat list of names and values. Each list is built in a
// statement of its own: g++ 12 cannot keep a list's array across an await.
rest::Parametres parametres(std::initializer_list<std::string> textes) {
  rest::Parametres p;
  // The second test keeps the loop from reading past the end: with five texts, two pairs are made
  // and the fifth text is dropped.
  for (auto it = textes.begin(); it != textes.end() && it + 1 != textes.end(); it += 2) p.emplace_back(*it, *(it + 1));
  return p;
}

// Falls back to the whole path when there is no final name, so the result can always be shown or
// compared.
std::string nom_de(const fs::path& chemin) { return commun::nom_final(chemin).value_or(chemin.string()); }

// ---- finder/<projet>

asio::awaitable<Reponse> finder(Appli& app, const Demande& d) {
  // montrer_dossier has already chosen the status, so a failure is passed on as it is. Success is
  // 204, which carries no body.
  if (auto echec = co_await pont::montrer_dossier(app, d.identifiant))
    co_return pont::reponse_erreur(app, echec->first, echec->second);
  co_return pont::reponse_json(app, 204, std::nullopt);
}

// ---- ouvrir/<fichier>

// The first registry file of the site file `fichier` inside `dossier`.
std::optional<fs::path> fichier_dans(const std::map<std::string, registre::Fiche>& fichiers,
                                     const std::string& fichier, const fs::path& dossier) {
  // Takes the first match in path order, without checking the disk or the kind of file as
  // copie_en_etoile does.
  for (const auto& [texte, fiche] : fichiers)
    if (fiche.fichier == fichier && commun::est_dans(fs::path(texte), dossier)) return fs::path(texte);
  return std::nullopt;
}

// Checks the file's row on the site, prepares the local folder, links it to the project, finds the
// copy through the registry, opens it and starts the follow-up. Each failure ends the chain, so
// later steps can rely on the earlier ones.
asio::awaitable<Resultat<json>> ouvrir_un_fichier(Appli& app, const std::string& fichier) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE_OUVERTURE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  rest::Parametres filtre = parametres({"select", "id,name,project_id", "id", "eq." + fichier, "deleted_at", "is.null"});
  auto lignes = co_await dossier::get_avec_reprise(
      app, *acces, "files", std::move(filtre));
  if (!lignes) co_return Erreur(std::move(lignes.error()));
  // An answer without rows becomes a null value, so a file that is gone and a row without name or
  // project share the same refusal below.
  const json ligne = lignes->empty() ? json() : lignes->front();
  const auto nom = dossier::champ_texte(ligne, "name");
  const auto projet = dossier::champ_texte(ligne, "project_id");
  if (!nom || !projet) co_return Erreur(std::string(TEXTE_FICHIER_PARTI));
  // Judged on the site's name, before any preparation starts. ouvrir_fichier repeats the test on
  // the local path just before opening.
  if (pont::est_programme(fs::path(*nom))) co_return Erreur(std::string(pont::TEXTE_PROGRAMME));

  // Held in a named variable so that the mark lives until the coroutine returns, covering
  // preparation, linking and launch. Dropping the variable would end it at once.
  const auto marque = pont::marquer_ouverture(*projet);
  // A single file is prepared under its own id with `false`; depuis_le_site passes the project's
  // id twice with `true`.
  auto prepare = co_await ouvrir::preparer_ouverture(app, fichier, *projet, false);
  if (!prepare) co_return Erreur(std::move(prepare.error()));
  const fs::path& dossier = *prepare;
  co_await app.bloquant([&app, &projet, &dossier] { bibliotheque::relier(app, *projet, dossier); });

  // Read after the preparation, because an earlier snapshot could lack the entry of a file that
  // has just been brought down.
  const auto reg = co_await registre::lire_attendu(app);
  const std::optional<fs::path> chemin = fichier_dans(reg->fichiers, fichier, dossier);
  if (!chemin) co_return Erreur(std::string(TEXTE_PAS_RETROUVE));
  ouvrir::emettre_ouverture(app, *projet, ETAPE_OUVERTURE, 1, 1, 0, 0, std::nullopt);
  auto ouvert = co_await app.bloquant([&app, &chemin] { return pont::ouvrir_fichier(app, *chemin); });
  if (!ouvert) co_return Erreur(std::move(ouvert.error()));
  // Started after the launch has succeeded, so a file that did not open leaves no follow-up
  // behind.
  ouvrir::lancer_suivi(app, *projet, dossier);
  journal::ecrire(app, fmt::format("ouvrir : « {} » ouvert", chemin->string()));
  // `ouvert` is the name the file has on the site, which need not be the name of the local copy.
  co_return json{{"ouvert", *nom}, {"projet", *projet}};
}

// Whatever the cause, a failure is answered 409 with its text.
asio::awaitable<Reponse> ouvrir(Appli& app, const Demande& d) {
  auto r = co_await ouvrir_un_fichier(app, d.identifiant);
  if (!r) co_return pont::reponse_erreur(app, 409, r.error());
  co_return pont::reponse_json(app, 200, *r);
}

// ---- ouvrir-projet/<projet>

// The session to open and where it lies: `dossier` is none for a forced session.
struct Choix {
  fs::path session;
  // Not owned. ouvrir_le_projet dereferences it without a test, so whoever returns a Choix must
  // have set it.
  const Logiciel* logiciel = nullptr;
  // Without a folder, the choice by star or title and the follow-up after the launch are both
  // skipped.
  std::optional<fs::path> dossier;
};

// The body is optional: text that is not JSON is treated like a request that names no software,
// since parsing runs with exceptions turned off.
std::optional<std::string> logiciel_demande(std::string_view corps) {
  const auto j = json::parse(corps, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return dossier::champ_texte(j, "logiciel");
}

// Whether a folder the registry links to the project holds a session.
bool session_dans_un_dossier_lie(Appli& app, const std::string& projet) {
  const auto reg = registre::lire(app);
  // `projets` goes from folder path to project id, so several folders may belong to one project.
  // They are tried until one holds a session.
  return std::ranges::any_of(reg->projets, [&](const auto& lien) {
    return lien.second == projet && commun::session_la_plus_recente(fs::path(lien.first)).has_value();
  });
}

// Made local from the site when nothing here has a session.
asio::awaitable<Resultat<Choix>> depuis_le_site(Appli& app, const std::string& projet) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE_OUVERTURE));
  if (!acces) co_return Erreur(std::move(acces.error()));
  auto arbre = co_await descente::lire_projet_du_site(app, *acces, projet, std::nullopt);
  if (!arbre) co_return Erreur(std::move(arbre.error()));
  // Looked up before refusing, so a project whose session exists here but not on the site can
  // still be opened.
  const bool ici = co_await app.bloquant([&app, &projet] { return session_dans_un_dossier_lie(app, projet); });
  // Refusing here comes before preparer_ouverture, so a project without any session brings nothing
  // down.
  if (!pont::arbre_a_une_session(*arbre) && !ici) co_return Erreur(std::string(TEXTE_SANS_SESSION_SITE));

  fs::path dossier;
  // With REPRISES_MAX at 2, `tour` takes the values 0, 1 and 2, hence three preparations at most.
  // After the third the loop ends even if the folder is missing, and the session search below
  // settles the outcome.
  for (int tour = 0;; ++tour) {
    auto prepare = co_await ouvrir::preparer_ouverture(app, projet, projet, true);
    if (!prepare) co_return Erreur(std::move(prepare.error()));
    dossier = std::move(*prepare);
    const bool present = co_await app.bloquant([&dossier] {
      std::error_code ec;
      // An error while reading the path also counts as not present and leads to another round.
      return fs::is_directory(dossier, ec);
    });
    if (present || tour == REPRISES_MAX) break;
    journal::ecrire(app,
                    fmt::format("ouvrir : « {} » a changé de place pendant l'ouverture, repris", dossier.string()));
  }
  auto session = co_await app.bloquant([&dossier] { return commun::session_la_plus_recente(dossier); });
  if (!session) co_return Erreur(std::string(TEXTE_SANS_SESSION));
  // The folder is linked once a session has been found in it, so a failed search leaves the link
  // untouched.
  co_await app.bloquant([&app, &projet, &dossier] { bibliotheque::relier(app, projet, dossier); });
  co_return Choix{session->chemin, session->logiciel, dossier};
}

// Tries three sources in order: the session imposed for the project, the most recent session of
// the linked folder, then the site. Inside the task, an error stops everything, while an empty
// optional means that nothing usable is here and hands over to depuis_le_site.
asio::awaitable<Resultat<Choix>> candidat(Appli& app, const std::string& projet) {
  auto trouve = co_await app.bloquant([&app, &projet]() -> Resultat<std::optional<Choix>> {
    if (const auto fichier = fichiers::chemin(app, pont::NOM_SESSIONS_IMPOSEES)) {
      const auto texte = fichiers::lire_tout(*fichier);
      // An unreadable file or one without an entry for this project falls through to the linked
      // folder. An entry that does exist is binding: if its software is unknown, the opening is
      // refused rather than replaced by another session.
      if (const auto imposee = texte ? pont::session_imposee(*texte, projet) : std::nullopt) {
        const Logiciel* l = logiciel_du_fichier(*imposee);
        if (!l) return Erreur(std::string(TEXTE_IMPOSEE_SANS_LOGICIEL));
        return Choix{*imposee, l, std::nullopt};
      }
    }
    const auto lie = bibliotheque::dossier_lie(app, projet);
    if (!lie) return std::nullopt;
    const fs::path dossier(*lie);
    auto session = commun::session_la_plus_recente(dossier);
    if (!session) return std::nullopt;
    ableton::poser_infos_bibliotheque(app, dossier);
    return Choix{session->chemin, session->logiciel, dossier};
  });
  if (!trouve) co_return Erreur(std::move(trouve.error()));
  if (*trouve) co_return std::move(**trouve);
  co_return co_await depuis_le_site(app, projet);
}

// The site file starred for the project; a failed read is no star.
asio::awaitable<std::optional<std::string>> etoile(Appli& app, const std::string& projet) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE_ETOILE));
  if (!acces) co_return std::nullopt;
  // The same table also holds the stars of live sets, which lire_set reads with `sorte` equal to
  // `live`. Both filters are needed to get the project's own star.
  rest::Parametres filtre = parametres({"select", "file_id", "cle", "eq." + projet, "sorte", "eq.projet"});
  auto lignes = co_await dossier::get_avec_reprise(
      app, *acces, "sessions_en_etoile", std::move(filtre));
  if (!lignes || lignes->empty()) co_return std::nullopt;
  co_return dossier::champ_texte(lignes->front(), "file_id");
}

// The project's title on the site; empty when it cannot be read.
asio::awaitable<std::string> titre_du_projet(Appli& app, const std::string& projet) {
  auto acces = co_await dossier::acces(app, std::string(LIBELLE_OUVERTURE));
  if (!acces) co_return std::string();
  rest::Parametres filtre = parametres({"select", "title", "id", "eq." + projet});
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "projects", std::move(filtre));
  if (!lignes || lignes->empty()) co_return std::string();
  co_return dossier::champ_texte(lignes->front(), "title").value_or("");
}

// Among the folder's sessions: the starred one, else the one named after the title.
asio::awaitable<Resultat<void>> choisir_la_session(Appli& app, const std::string& projet, Choix& choix) {
  // The caller must have checked that `choix.dossier` is set. `choix` arrives holding the most
  // recent session and is left alone unless a better one is found.
  const fs::path& dossier = *choix.dossier;
  if (auto etoilee = co_await etoile(app, projet)) {
    const auto reg = co_await registre::lire_attendu(app);
    auto copie = co_await app.bloquant(
        [&reg, &etoilee, &dossier] { return pont::copie_en_etoile(reg->fichiers, *etoilee, dossier); });
    if (copie) {
      choix.session = *copie;
      // Cannot be null here, since copie_en_etoile skips the paths that belong to no known
      // software.
      choix.logiciel = logiciel_du_fichier(*copie);
    } else {
      journal::ecrire(app, fmt::format("ouvrir : la session en étoile {} n'est pas dans « {} », la plus récente est prise",
                                       *etoilee, dossier.string()));
    }
    // A star ends the choice even when its copy is not in the folder: the most recent session is
    // kept and titles are not compared.
    co_return Resultat<void>{};
  }
  auto sessions = co_await app.bloquant([&dossier] { return commun::sessions_du_dossier(dossier); });
  // With a single session there is nothing to choose, and the title is not read from the site.
  if (sessions.size() < 2) co_return Resultat<void>{};
  const std::string titre = co_await titre_du_projet(app, projet);
  std::vector<std::string> noms;
  for (const auto& s : sessions) noms.push_back(nom_de(s.chemin));
  // No match among several sessions is an error rather than a guess: with three sessions the user
  // is told there are 3 and asked to star one.
  const auto nom = choisir_modele(titre, noms);
  if (!nom) co_return Erreur(fmt::format(fmt::runtime(TEXTE_SESSIONS), sessions.size()));
  // `noms` and `sessions` run in parallel, so the position of the name gives the session: for
  // names A, B, C and a match on B, index 1. This relies on choisir_modele returning one of the
  // names it was given. If two sessions share a name, the first is taken.
  const auto& s = sessions[static_cast<std::size_t>(std::ranges::find(noms, *nom) - noms.begin())];
  choix.session = s.chemin;
  choix.logiciel = s.logiciel;
  co_return Resultat<void>{};
}

// Runs the checks that can refuse before it takes the lock, so a project that cannot open here for
// want of a session or software is not taken from someone else.
asio::awaitable<Resultat<json>> ouvrir_le_projet(Appli& app, const std::string& projet,
                                                 const std::optional<std::string>& demande) {
  // Noted before anything can fail, so an opening that is refused later is noted as well.
  co_await app.bloquant([&app, &projet] { ouvrir::noter_ouverture(app, projet); });
  co_await reglages::rafraichir(app);

  auto choix = co_await candidat(app, projet);
  if (!choix) co_return Erreur(std::move(choix.error()));
  if (choix->dossier) {
    if (auto choisi = co_await choisir_la_session(app, projet, *choix); !choisi)
      co_return Erreur(std::move(choisi.error()));
  }
  const Logiciel& logiciel = *choix->logiciel;
  const std::string nom_logiciel(logiciel.nom);
  // A blank request or a name that trouver does not know is ignored. A known software that differs
  // from the session's is refused, because the session decides what opens it.
  if (demande && !texte::rogner(*demande).empty()) {
    // Compares addresses, not ids, so both pointers must come from the same list of software.
    if (const Logiciel* voulu = trouver(*demande); voulu && voulu != &logiciel)
      co_return Erreur(fmt::format(fmt::runtime(TEXTE_AUTRE_LOGICIEL), nom_logiciel));
  }
  const auto application =
      co_await app.bloquant([&logiciel] { return logiciels::application(logiciel.applications, dossiers_applications()); });
  // No other installed software is tried in its place.
  if (!application) co_return Erreur(fmt::format(fmt::runtime(TEXTE_LOGICIEL_ABSENT), nom_logiciel));

  const auto prise = co_await verrou::prendre(app, projet, nom_logiciel);
  // Occupe is the one outcome that refuses; any other alternative held by the variant lets the
  // opening continue.
  if (const auto* occupe = std::get_if<verrou::Occupe>(&prise)) {
    co_return Erreur(fmt::format(fmt::runtime(TEXTE_VERROU),
                                 verrou::texte_du_detenteur(app, occupe->par, occupe->logiciel, occupe->depuis)));
  }
  ouvrir::emettre_ouverture(app, projet, ETAPE_OUVERTURE, 1, 1, 0, 0, std::nullopt);
  if (auto lance = co_await ouvrir::ouvrir_avec(app, *application, choix->session); !lance)
    co_return Erreur(std::move(lance.error()));
  // A forced session has no folder, hence nothing to follow.
  if (choix->dossier) ouvrir::lancer_suivi(app, projet, *choix->dossier);
  journal::ecrire(app, fmt::format("ouvrir : session « {} » ouverte dans {}", choix->session.string(), nom_logiciel));
  const auto nom = commun::nom_final(choix->session);
  co_return json{{"ouvert", nom ? json(*nom) : json(nullptr)}, {"logiciel", nom_logiciel}, {"projet", projet}};
}

asio::awaitable<Reponse> ouvrir_projet(Appli& app, const Demande& d) {
  const auto marque = pont::marquer_ouverture(d.identifiant);
  auto r = co_await ouvrir_le_projet(app, d.identifiant, logiciel_demande(d.corps));
  if (r) co_return pont::reponse_json(app, 200, *r);
  // The code is worked out from the error text, so rewording one of the messages above can change
  // the answer sent to the page. Without a code, the refusal is a plain 409.
  if (const auto code = pont::code_de_refus(r.error()))
    co_return pont::reponse_refus_code(app, code->statut, r.error(), code->code, code->logiciel, code->proposer);
  co_return pont::reponse_erreur(app, 409, r.error());
}

// ---- navigateur

asio::awaitable<Reponse> navigateur(Appli& app, const Demande& d) {
  auto adresse = pont::lire_navigateur(d.corps);
  if (!adresse) co_return pont::reponse_erreur(app, 400, adresse.error());
  // Copied into the frame so that the task below can refer to it while the coroutine waits.
  const std::string texte = adresse->texte();
  // Written before the launch, so the line appears even when the browser then fails to open. The
  // journal gets the short form of the address, not the full text.
  journal::ecrire(app, fmt::format("navigation : {} part dans le navigateur (le lecteur du site la joue déjà)",
                                   navigation::adresse_courte(texte)));
  auto ouvert = co_await app.bloquant([&app, &texte] { return app.ouvreur().ouvrir_adresse(texte); });
  if (!ouvert) co_return pont::reponse_erreur(app, 500, fmt::format(fmt::runtime(TEXTE_NAVIGATEUR_EN_ECHEC), ouvert.error()));
  co_return pont::reponse_json(app, 204, std::nullopt);
}

// ---- logiciels

asio::awaitable<Reponse> lister(Appli& app, const Demande&) {
  // Lists the installed software with the preferred one first. The user's choice wins if it is
  // installed; otherwise the preference is computed from the counts per software, which are
  // gathered in that case alone.
  const auto installes_ici = co_await app.bloquant([] { return installes(); });
  const Logiciel* choisi = co_await mon_logiciel::lire_mes_logiciels(app);
  const bool choisi_installe =
      choisi && std::ranges::any_of(installes_ici, [&](const Logiciel* l) { return l->id == choisi->id; });
  const Logiciel* prefere_ici = choisi_installe ? choisi : nullptr;
  if (!prefere_ici) {
    auto comptes = co_await app.bloquant([&app] { return comptes_par_logiciel(app); });
    // Only what is installed may be preferred.
    std::erase_if(comptes, [&](const auto& c) {
      return std::ranges::none_of(installes_ici, [&](const Logiciel* l) { return l->id == c.first; });
    });
    prefere_ici = prefere(comptes, installes_ici);
  }
  std::vector<const Logiciel*> ordre = installes_ici;
  // Being stable, it moves the preferred software to the front and keeps the others in order: A,
  // B, C with C preferred gives C, A, B. Without a preference nothing moves.
  std::ranges::stable_partition(ordre, [&](const Logiciel* l) { return prefere_ici && l->id == prefere_ici->id; });
  json liste = json::array();
  // The task fills `liste` by reference. That works because the coroutine stays suspended until
  // the task is done and touches the list afterwards.
  co_await app.bloquant([&ordre, &liste] {
    const auto maison = commun::dossier_personnel();
    for (const Logiciel* l : ordre) {
      json modeles = json::array();
      // Without a home folder the software is still listed, with an empty list of templates.
      if (maison) {
        for (const auto& m : commun::modeles_du_logiciel(*l, *maison))
          if (const auto nom = commun::nom_final(m)) modeles.push_back(*nom);
      }
      liste.push_back({{"id", l->id}, {"nom", l->nom}, {"modeles", std::move(modeles)}});
    }
  });
  co_return pont::reponse_json(app, 200,
                               json{{"installes", std::move(liste)},
                                    {"prefere", prefere_ici ? json(prefere_ici->id) : json(nullptr)}});
}

// ---- live/set/<projet>

// Per version file id, the fingerprint of its highest version; the first row
// read wins a tie.
std::map<std::string, std::string> empreintes_des_versions(const rest::Lignes& lignes) {
  std::map<std::string, std::pair<std::uint64_t, std::string>> meilleures;
  for (const auto& l : lignes) {
    const auto fichier = dossier::champ_texte(l, "file_id");
    const auto empreinte = dossier::champ_texte(l, "empreinte");
    if (!fichier || !empreinte) continue;
    std::uint64_t numero = 0;
    // A missing, negative or non-numeric value leaves 0. The bound 1.8e19 stays below 2^64, so the
    // cast from double is always defined. For 7.5 the cast gives 7, which differs from 7.5, and
    // the number stays 0.
    if (const auto v = l.find("version_no"); v != l.end()) {
      if (v->is_number_unsigned()) numero = v->get<std::uint64_t>();
      // A whole number written as 7.0 is still 7; a fraction counts 0.
      else if (v->is_number_float() && v->get<double>() >= 0 && v->get<double>() < 1.8e19 &&
               v->get<double>() == static_cast<double>(static_cast<std::uint64_t>(v->get<double>())))
        numero = static_cast<std::uint64_t>(v->get<double>());
    }
    const auto it = meilleures.find(*fichier);
    // The first test lets a version numbered 0 in when it is the first of its file; a comparison
    // with a default of 0 would drop it.
    if (it == meilleures.end() || numero > it->second.first) meilleures[*fichier] = {numero, *empreinte};
  }
  std::map<std::string, std::string> sortie;
  for (auto& [f, m] : meilleures) sortie.emplace(f, std::move(m.second));
  return sortie;
}

// Per key, the text of `valeur` of the first row that has both.
std::map<std::string, std::string> par_cle(const rest::Lignes& lignes, std::string_view cle, std::string_view valeur) {
  std::map<std::string, std::string> sortie;
  for (const auto& l : lignes) {
    const auto k = dossier::champ_texte(l, cle);
    const auto v = dossier::champ_texte(l, valeur);
    // `emplace` leaves an existing key alone, which is what makes the first row win.
    if (k && v) sortie.emplace(*k, *v);
  }
  return sortie;
}

// Reads the set's rows, then completes them from three site tables: fingerprints, projects and
// stars. A failed read of versions or files fails the whole call, since the rows would be wrong
// without them; a failed read of stars just leaves them out.
asio::awaitable<Resultat<std::vector<ableton::LigneDuSet>>> lire_set(Appli& app, const std::string& set) {
  auto acces = co_await miroir::acces(app);
  if (!acces) co_return Erreur(std::move(acces.error()));
  json corps{{"p_set", set}};
  auto reponse = co_await miroir::rpc(app, *acces, "scene_le_set", std::move(corps));
  if (!reponse) co_return Erreur(std::move(reponse.error()));
  std::vector<ableton::LigneDuSet> lignes;
  if (reponse->is_object())
    if (const auto it = reponse->find("lignes"); it != reponse->end()) lignes = pont::lignes_du_set(*it);
  // An empty set, or an answer without `lignes`, is a success and needs no further reads.
  if (lignes.empty()) co_return lignes;

  const auto versions = pont::versions_du_set(lignes);
  std::map<std::string, std::string> empreintes;
  std::map<std::string, std::string> projets;
  // Access obtained for the versions is kept and used again for the stars.
  std::optional<dossier::AccesDossiers> lecture;
  if (!versions.empty()) {
    auto a = co_await dossier::acces(app, std::string(LIBELLE_SET));
    if (!a) co_return Erreur(std::move(a.error()));
    lecture = std::move(*a);
    rest::Parametres filtre_versions = parametres({"select", "file_id,version_no,empreinte", "file_id", rest::liste_in(versions)});
    auto v = co_await dossier::lire_pages(app, *lecture, "file_versions",
                                          std::move(filtre_versions));
    if (!v) co_return Erreur(std::move(v.error()));
    empreintes = empreintes_des_versions(*v);
    rest::Parametres filtre_fichiers = parametres({"select", "id,project_id", "id", rest::liste_in(versions)});
    auto f = co_await dossier::lire_pages(app, *lecture, "files",
                                          std::move(filtre_fichiers));
    if (!f) co_return Erreur(std::move(f.error()));
    projets = par_cle(*f, "id", "project_id");
  }
  std::map<std::string, std::string> etoilees;
  // When no row has a version, access has not been asked for yet. A refusal here costs the stars
  // and nothing else.
  if (!lecture) {
    if (auto a = co_await dossier::acces(app, std::string(LIBELLE_SET))) lecture = std::move(*a);
  }
  if (lecture) {
    std::vector<std::string> morceaux;
    for (const auto& l : lignes) morceaux.push_back(l.morceau_id);
    rest::Parametres filtre_etoiles = parametres({"select", "cle,file_id", "sorte", "eq.live", "cle", rest::liste_in(morceaux)});
    auto e = co_await dossier::get_avec_reprise(
        app, *lecture, "sessions_en_etoile",
        std::move(filtre_etoiles));
    if (e) etoilees = par_cle(*e, "cle", "file_id");
  }
  for (auto& l : lignes) {
    if (const auto it = etoilees.find(l.morceau_id); it != etoilees.end()) l.session_etoilee = it->second;
    if (!l.empreinte_live) continue;
    // The file id is copied out and the field cleared before the lookups, so an id can never pass
    // for a fingerprint. A row holding v1 ends with v1's fingerprint if one was read and is not
    // empty, and with none otherwise. Its project is filled in separately and may be known even
    // without a fingerprint.
    const std::string version = *l.empreinte_live;
    l.empreinte_live.reset();
    if (const auto it = projets.find(version); it != projets.end()) l.projet_live = it->second;
    if (const auto it = empreintes.find(version); it != empreintes.end() && !it->second.empty())
      l.empreinte_live = it->second;
  }
  co_return lignes;
}

asio::awaitable<Reponse> set_live(Appli& app, const Demande& d) {
  auto lignes = co_await lire_set(app, d.identifiant);
  // Returning here leaves the set already in shared memory as it was.
  if (!lignes) co_return pont::reponse_erreur(app, 502, lignes.error());
  // Both counts are taken before the rows are moved into the shared state, after which `lignes` no
  // longer holds them.
  const std::size_t n = lignes->size();
  const auto m = static_cast<std::size_t>(
      std::ranges::count_if(*lignes, [](const ableton::LigneDuSet& l) { return l.empreinte_live.has_value(); }));
  // Replaces the lines as a whole, so nothing of an earlier set remains among them.
  ableton::set_en_cours(app).avec([&](ableton::SetEnCours& s) { s.lignes = std::move(*lignes); });
  journal::ecrire(app, fmt::format("ableton : set {} lu, {} morceaux dont {} avec une version live", d.identifiant, n, m));
  co_return pont::reponse_json(app, 200, json{{"morceaux", n}});
}

// ---- live/commande

asio::awaitable<Reponse> commande_live(Appli& app, const Demande& d) {
  auto commande = ableton::lire_commande(d.corps);
  if (!commande) co_return pont::reponse_erreur(app, 409, TEXTE_COMMANDE_ILLISIBLE);
  if (auto envoyee = ableton::envoyer_commande(app, std::move(*commande)); !envoyee)
    co_return pont::reponse_erreur(app, 409, envoyee.error());
  // 202 says that the command was accepted, not that it has been carried out.
  co_return pont::reponse_json(app, 202, json{{"ok", true}});
}

// ---- creer-projet/<projet>, creer-projet-ableton/<projet>

asio::awaitable<Reponse> creer(Appli& app, std::string projet, std::string titre, std::string logiciel,
                               std::string modele) {
  auto cree = co_await ouvrir::creer_projet(app, std::move(projet), std::move(titre), std::move(logiciel),
                                           std::move(modele));
  if (cree) co_return pont::reponse_json(app, 200, *cree);
  const auto& refus = cree.error();
  // The refusal's own status goes through statut_de_creation before it is sent, with the message
  // and code unchanged.
  co_return pont::reponse_refus_code(app, pont::statut_de_creation(refus.statut), refus.message, refus.code);
}

asio::awaitable<Reponse> creer_projet(Appli& app, const Demande& d) {
  // No body is refused at this point, unlike in the Ableton route: whatever was read is passed on,
  // and creer gives the answer.
  auto corps = pont::lire_creation(d.corps);
  co_return co_await creer(app, d.identifiant, std::move(corps.titre), std::move(corps.logiciel),
                           std::move(corps.modele));
}

asio::awaitable<Reponse> creer_projet_ableton(Appli& app, const Demande& d) {
  auto corps = pont::lire_corps(d.corps, false);
  if (!corps) co_return pont::reponse_erreur(app, 400, corps.error());
  // The software is fixed and the template left empty; from the body, only the title is used.
  co_return co_await creer(app, d.identifiant, std::move(corps->titre), std::string(LOGICIEL_ABLETON), std::string());
}

}  // namespace

// The handlers live in an unnamed namespace, so a new one cannot be reached until it is bound to
// its route here.
void installer_routes(Appli& app) {
  pont::installer(app, pont::Route::CreerProjet, creer_projet);
  pont::installer(app, pont::Route::CreerProjetAbleton, creer_projet_ableton);
  pont::installer(app, pont::Route::Finder, finder);
  pont::installer(app, pont::Route::Ouvrir, ouvrir);
  pont::installer(app, pont::Route::OuvrirProjet, ouvrir_projet);
  pont::installer(app, pont::Route::Navigateur, navigateur);
  pont::installer(app, pont::Route::Logiciels, lister);
  pont::installer(app, pont::Route::LiveSet, set_live);
  pont::installer(app, pont::Route::LiveCommande, commande_live);
}

}  // namespace vrix::logiciels
