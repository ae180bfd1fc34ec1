// g++ 12 with the sanitizers takes the release of Asio's coroutine frames
// for a mismatched delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "logiciels/creer_projet.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "dossiers/arbre_activites.hpp"
#include "dossiers/bibliotheque.hpp"
#include "dossiers/integration.hpp"
#include "logiciels/logiciels.hpp"
#include "logiciels/mon_logiciel.hpp"
#include "logiciels/ouverture_fichiers.hpp"
#include "logiciels/ouvrir.hpp"
#include "logiciels/preparer_ouverture.hpp"
#include "logiciels/suivi_projet.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "service/ableton.hpp"
#include "service/bibliotheque.hpp"
#include "service/commun.hpp"
#include "service/dossier.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/ouvertures.hpp"
#include "service/registre.hpp"
#include "service/sessions.hpp"

namespace vrix::ouvrir {

namespace {

using json = nlohmann::json;

// Sentences for the user or, for NOUVEAU, the journal. Those with {} are filled in order by
// fmt::format: SANS_MODELE takes the program, the computer, then the program again. The others are
// used as they stand, so a {} added to one of them would be shown literally.
constexpr std::string_view INCONNU = "Logiciel inconnu : « {} ».";
constexpr std::string_view SANS_CHOIX = "VRIX ne sait pas quel logiciel de musique tu utilises : choisis « Mes logiciels » dans ton compte.";
constexpr std::string_view ABSENT = "{} n'est pas installé sur {} : installe-le, ou choisis un autre logiciel dans « Mes logiciels ».";
constexpr std::string_view TITRE = "Le titre du projet est vide ou trop long.";
constexpr std::string_view INCONNU_SITE = "Ce projet n'est pas dans ta liste.";
constexpr std::string_view DEJA_RELIE = "Ce projet a déjà son dossier sur {} : ouvre-le.";
constexpr std::string_view SANS_MODELE = "Aucun modèle de {} trouvé sur {} : enregistre un projet comme modèle dans {}.";
constexpr std::string_view NOUVEAU = "nouveau projet : « {} » créé depuis « {} »";
constexpr std::string_view LIBELLE = "La création";
constexpr std::string_view CE_MAC = "ce Mac";

RefusCreation refus(std::string_view code, std::uint16_t statut, std::string message) {
  return RefusCreation{std::string(code), statut, std::move(message)};
}

// Serves the failures that are not a refusal of the request itself: site access, disk and launch.
// Callers pass the sentence of the layer that failed.
std::unexpected<RefusCreation> echec(std::string message) {
  return std::unexpected(refus("echec", 500, std::move(message)));
}

// Step 3: the title's local name, none when it gives no usable name.
std::optional<std::string> nom_du_titre(std::string_view titre) {
  const std::string_view rogne = texte::rogner(titre);
  if (rogne.empty() || rogne == "." || rogne == "..") return std::nullopt;
  // The tests are repeated after the conversion because its result, not the title, goes into the
  // file name. The length is counted in Unicode scalar values, not bytes: 120 pass and 121 are
  // refused.
  std::string nom = descente::nom_local(rogne);
  if (nom.empty() || nom == "." || nom == ".." || texte::vers_utf32(nom).size() > TITRE_MAX) return std::nullopt;
  return nom;
}

// Step 1: the program named, else the site's choice, else the preferred installed one.
asio::awaitable<std::expected<const logiciels::Logiciel*, RefusCreation>> choisir_logiciel(Appli& app,
                                                                                          const std::string& texte) {
  // Blank text counts as no program named. A name that is given but unknown is refused at once,
  // with no fallback to the user's own choice.
  if (!texte::rogner(texte).empty()) {
    const auto* l = logiciels::trouver(texte::rogner(texte));
    if (l == nullptr) co_return std::unexpected(refus("logiciel_inconnu", 400, fmt::format(INCONNU, texte)));
    co_return l;
  }
  const auto* l = co_await mon_logiciel::lire_mes_logiciels(app);
  if (l == nullptr) {
    l = co_await app.bloquant(
        [&app] { return logiciels::prefere(logiciels::comptes_par_logiciel(app), logiciels::installes()); });
  }
  if (l == nullptr) co_return std::unexpected(refus("logiciel_inconnu", 412, std::string(SANS_CHOIX)));
  co_return l;
}

// Step 6: the registry ties the project to a folder still on disk.
bool deja_relie(const registre::Registre& reg, std::string_view projet) {
  // One project may be tied to several folders, so the search goes on past links whose folder is
  // gone. When none is left on disk the project may be created again.
  for (const auto& [dossier, id] : reg.projets) {
    std::error_code ec;
    if (id == projet && fs::is_directory(fs::path(dossier), ec)) return true;
  }
  return false;
}

// Step 9: the exact name asked, else the newest.
std::optional<fs::path> choisir_modele(const std::vector<fs::path>& modeles, std::string_view voulu) {
  const std::string_view nom = texte::rogner(voulu);
  for (const auto& m : modeles) {
    // With no name asked the first entry is returned, so "newest" rests on the list coming newest
    // first. A name must match with its extension, "Base.als" and not "Base", and one that is not
    // found gives none instead of another template.
    if (nom.empty() || m.filename().string() == nom) return m;
  }
  return std::nullopt;
}

}  // namespace

fs::path fichier_de_session(const fs::path& place, std::string_view nom, const fs::path& modele,
                            const logiciels::Logiciel& logiciel) {
  std::string extension = commun::extension_brute(modele).value_or("");
  if (extension.empty() && !logiciel.extensions.empty()) extension = std::string(logiciel.extensions.front());
  // The extension is appended, not replaced: "Mix 1.2" with "Base.als" gives "Mix 1.2.als", where
  // replace_extension would drop the ".2".
  return place / (std::string(nom) + "." + extension);
}

std::expected<void, std::error_code> copier_modele(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // symlink_status does not follow links, so a template that is itself a link goes to copy_file.
  // Without an overwrite option, copy_file fails with file_exists when the destination is already
  // there.
  if (!fs::is_directory(fs::symlink_status(source, ec))) {
    fs::copy_file(source, destination, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  // An explicit stack: a deep template never runs the thread's stack out.
  std::vector<std::pair<fs::path, fs::path>> pile{{source, destination}};
  while (!pile.empty()) {
    auto [de, vers] = std::move(pile.back());
    pile.pop_back();
    // Made before the listing, so a folder that is empty or cannot be listed still exists in the
    // copy.
    fs::create_directories(vers, ec);
    if (ec) return std::unexpected(ec);
    fs::directory_iterator it(de, ec);
    if (ec) continue;
    // A listing that fails part way ends this folder only; the folders still on the stack are
    // copied.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path cible = vers / it->path().filename();
      std::error_code etat;
      if (it->is_directory(etat)) {
        // A link to a folder is not followed: it could lead back up the template.
        if (!it->is_symlink(etat)) pile.emplace_back(it->path(), cible);
        continue;
      }
      std::error_code copie;
      // copy_file follows a link to a file, so the copy holds the bytes and not the link. A
      // failure returns at once and what was already copied stays in place.
      fs::copy_file(it->path(), cible, copie);
      if (copie) return std::unexpected(copie);
    }
  }
  return {};
}

std::expected<void, std::error_code> creer_medias(std::span<const std::string_view> noms, const fs::path& place) {
  for (const auto nom : noms) {
    std::error_code ec;
    // A folder that already exists is not an error. Names must be relative, since joining an
    // absolute path would discard `place`.
    fs::create_directories(place / fs::path(nom), ec);
    if (ec) return std::unexpected(ec);
  }
  return {};
}

// The texts are taken by value because the coroutine outlives the call expression: its frame must
// own them across each suspension. The refusals with their own code come first; once the copy
// starts, a failure is reported as "echec" and nothing already made is removed.
asio::awaitable<std::expected<json, RefusCreation>> creer_projet(Appli& app, std::string projet, std::string titre,
                                                                 std::string logiciel, std::string modele) {
  auto choisi = co_await choisir_logiciel(app, logiciel);
  if (!choisi) co_return std::unexpected(std::move(choisi.error()));
  const logiciels::Logiciel& prog = **choisi;

  // Disk work goes through app.bloquant. The lambdas may capture locals by reference because the
  // co_await keeps this frame suspended until they are done.
  const auto application = co_await app.bloquant(
      [&prog] { return logiciels::application(prog.applications, logiciels::dossiers_applications()); });
  if (!application) co_return std::unexpected(refus("logiciel_absent", 424, fmt::format(ABSENT, prog.nom, CE_MAC)));

  const auto nom = nom_du_titre(titre);
  if (!nom) co_return std::unexpected(refus("titre_invalide", 400, std::string(TITRE)));

  auto acces = co_await dossier::acces(app, std::string(LIBELLE));
  if (!acces) co_return echec(std::move(acces.error()));
  rest::Parametres parametres;
  parametres.emplace_back("select", "id,org_id");
  parametres.emplace_back("id", "eq." + projet);
  // Leaves deleted projects out, so one of them gets the same 404 as an unknown id.
  parametres.emplace_back("deleted_at", "is.null");
  auto lignes = co_await dossier::get_avec_reprise(app, *acces, "projects", std::move(parametres));
  if (!lignes) co_return echec(std::move(lignes.error()));
  if (lignes->empty()) co_return std::unexpected(refus("projet_inconnu", 404, std::string(INCONNU_SITE)));
  const std::string org = dossier::champ_texte(lignes->front(), "org_id").value_or("");

  // Read once and used for both the link check and verifier_place, so the two judge the same
  // links.
  const auto reg = co_await registre::lire_attendu(app);
  const bool relie = co_await app.bloquant([&] { return deja_relie(*reg, projet); });
  if (relie) co_return std::unexpected(refus("deja_relie", 409, fmt::format(DEJA_RELIE, CE_MAC)));

  auto trouvee = co_await bibliotheque::place_dans_activite(app, org, projet);
  if (!trouvee) co_return std::unexpected(refus("sans_place", 412, std::move(trouvee.error())));
  const fs::path place = std::move(*trouvee);
  const std::optional<fs::path> racine = bibliotheque::racine();

  // Last look at the destination before anything is copied there; a returned sentence means the
  // place cannot be used.
  auto prise = co_await app.bloquant(
      [&] { return verifier_place(place, projet, reg->projets, commun::dossier_vide(place)); });
  if (prise) co_return std::unexpected(refus("place_prise", 409, std::move(*prise)));

  const auto choix = co_await app.bloquant([&] {
    const auto modeles = commun::modeles_du_logiciel(prog, commun::dossier_personnel().value_or(fs::path()));
    return choisir_modele(modeles, modele);
  });
  if (!choix) {
    co_return std::unexpected(refus("modele_absent", 424, fmt::format(SANS_MODELE, prog.nom, CE_MAC, prog.nom)));
  }
  const fs::path gabarit = *choix;

  // Sent only once the refusals are behind, so a refused request emits no progress from here. The
  // project id ties this event to the "ouverture" one further down.
  emettre_ouverture(app, projet, "creation", 0, 1, 0, 0, std::nullopt);

  const fs::path session = fichier_de_session(place, *nom, gabarit, prog);
  const auto fait = co_await app.bloquant([&]() -> std::expected<void, std::error_code> {
    std::error_code ec;
    // Must come before the copy, because copy_file does not create the parents of its destination.
    fs::create_directories(place, ec);
    if (ec) return std::unexpected(ec);
    if (auto copie = copier_modele(gabarit, session); !copie) return copie;
    if (prog.id == "ableton") {
      if (auto infos = ableton::poser_infos_projet(place); !infos) return std::unexpected(infos.error());
    }
    return creer_medias(prog.medias, place);
  });
  if (!fait) co_return echec(fichiers::message_disque(app, fait.error()));

  const bool avec_finder = co_await app.bloquant([&] {
    // Linked only after the files are complete: a failed copy leaves no link, so deja_relie does
    // not take the project for one already created.
    registre::relier(app, place, projet);
    bibliotheque::relier(app, projet, place);
    return fichiers::extension_finder_sous(fichiers::racine_paquet(app));
  });
  // The Finder shows the new folder before its files go up.
  if (avec_finder) co_await bibliotheque::ecrire_arbre(app);
  journal::ecrire(app, fmt::format(NOUVEAU, session.string(), gabarit.string()));

  // Lists the session alone when it is a file, or what the walk finds inside it when it is a
  // package. The media folders just made are not part of this list.
  auto nouveaux = co_await app.bloquant([&session] {
    std::vector<fs::path> fichiers;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(session, ec))) {
      fichiers.push_back(session);
      return fichiers;
    }
    parcourir_sans_liens(session,
                         [&fichiers](const fs::path& chemin, const struct stat&) { fichiers.push_back(chemin); });
    return fichiers;
  });
  // A failed upload is reported by the upload itself; the session still opens.
  (void)co_await faire_monter(app, projet, place, std::move(nouveaux));

  emettre_ouverture(app, projet, "ouverture", 1, 1, 0, 0, std::nullopt);
  // A launch that fails returns 500, yet the folder, its links and any uploaded files remain.
  // Following starts only after a successful launch.
  if (auto lance = co_await ouvrir_avec(app, *application, session); !lance) co_return echec(std::move(lance.error()));
  lancer_suivi(app, projet, place);

  const std::vector<fs::path> un{place};
  json succes = json::object();
  succes["projet"] = projet;
  // chemins_relatifs works on a list, hence the vector of one. Without a library root the full
  // path is given instead.
  succes["dossier"] = racine ? dossier::chemins_relatifs(un, *racine).front() : place.string();
  succes["session"] = session.filename().string();
  succes["logiciel"] = std::string(prog.nom);
  succes["ouvert"] = true;
  co_return succes;
}

}  // namespace vrix::ouvrir
