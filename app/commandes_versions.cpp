// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/commandes_versions.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/adresses.hpp"
#include "base/texte.hpp"
#include "import/versions.hpp"
#include "miroir/descente.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/journal.hpp"
#include "service/session.hpp"
#include "service/telechargement.hpp"
#include "service/verrou.hpp"

namespace vrix::main {

namespace fs = std::filesystem;

namespace {

// The library root when it is a folder: the picker opens there.
std::optional<fs::path> depart_du_choix() {
  // Each miss gives no starting folder instead of an error, so the picker still opens.
  // `is_directory` takes an error code and so doesn't throw on an unreadable path; a plain file
  // named VRIX is a miss too.
  const auto maison = commun::dossier_personnel();
  if (!maison) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*maison / "VRIX", ec)) return std::nullopt;
  return *maison / "VRIX";
}

// One file picked; none when the picker closed without one or gave no local path.
std::optional<fs::path> choisir_un_fichier(Appli& app) {
  auto choix = app.bureau().choisir({.titre = std::string(TITRE_VERSIONS), .depart = depart_du_choix()});
  // Three cases end alike: the picker failed, was closed without a choice, or returned an empty
  // list.
  if (!choix || !*choix || (*choix)->empty()) return std::nullopt;
  const auto& c = (**choix).front();
  // A local path wins; only without one is the address turned into a path, which gives none when
  // it isn't a local one.
  if (!c.chemin.empty()) return c.chemin;
  return adresses::chemin_local(c.adresse);
}

// An unknown offset counts as zero, so dates are then shown in UTC.
std::chrono::seconds decalage(Appli& app) { return verrou::decalage_local(app).value_or(std::chrono::seconds(0)); }

}  // namespace

Valeur versions_en_json(const fs::path& chemin, const versions::Versions& lues, std::chrono::seconds decalage) {
  Valeur liste = Valeur::array();
  for (const auto& v : lues.liste) {
    const auto dates = versions::dates(v.created_at, decalage);
    Valeur ligne = Valeur::object();
    ligne["no"] = v.version_no;
    // A date that can't be read is shown as the site sent it, with invalid bytes replaced, so the
    // row isn't lost.
    ligne["quand"] = dates ? dates->first : texte::remplacer_invalides(v.created_at);
    ligne["taille"] = v.size_bytes;
    ligne["courante"] = v.version_no == lues.courante;
    liste.push_back(std::move(ligne));
  }
  Valeur r = Valeur::object();
  // A file name may hold bytes that aren't valid UTF-8, which JSON text can't carry. The replaced
  // form may then differ from the real path.
  r["chemin"] = texte::remplacer_invalides(chemin.string());
  r["nom"] = texte::remplacer_invalides(commun::nom_final(chemin).value_or(""));
  r["versions"] = std::move(liste);
  return r;
}

asio::awaitable<Resultat<Valeur>> versions_choisir(Contexte& c) {
  Appli& app = c.app;
  // The picker waits for a person, so it runs through `bloquant` and the coroutine is suspended
  // meanwhile.
  const std::optional<fs::path> choisi = co_await app.bloquant([&app] { return choisir_un_fichier(app); });
  if (!choisi) co_return Valeur(nullptr);
  const std::string chemin = choisi->string();
  // A file that isn't registered ends here, before any request to the site.
  const auto fiche = co_await versions::fiche(app, chemin);
  if (!fiche) co_return Erreur(std::string(PAS_DE_VERSIONS));
  auto lues = co_await versions::lire(app, fiche->fichier);
  if (!lues) co_return Erreur(std::move(lues.error()));

  co_return versions_en_json(*choisi, *lues, decalage(app));
}

// Works from the cheapest check to the costliest: registration, the version's presence, a free
// name, the session, and only then the download. Each failure returns at once, so nothing is
// written on disk before a read address has been obtained.
asio::awaitable<Resultat<Valeur>> version_restaurer(Contexte& c) {
  Appli& app = c.app;
  const std::string chemin = c.arguments.texte("chemin");
  const std::uint32_t no = c.arguments.entier("no");
  const auto fiche = co_await versions::fiche(app, chemin);
  if (!fiche) co_return Erreur(std::string(PAS_ENCORE_SUR_VRIX));
  // The list is read again instead of trusting the panel's, since a version may have gone from the
  // site since it was shown.
  auto lues = co_await versions::lire(app, fiche->fichier);
  if (!lues) co_return Erreur(std::move(lues.error()));
  const auto version = std::ranges::find(lues->liste, no, &versions::VersionSite::version_no);
  if (version == lues->liste.end()) co_return Erreur(std::string(VERSION_DISPARUE));

  const auto dates = versions::dates(version->created_at, decalage(app));
  // The copy's name is drawn from the picked file's: version 1 of `prise.wav` becomes `prise (VRIX
  // version 1 du …).wav` beside it, while `Beat.als` gives `Backup/Beat [version 1 du …].als`.
  const fs::path cible =
      descente::nom_de_copie(fs::path(chemin), fmt::format("version {} du {}", no, dates ? dates->second : ""));
  const fs::path& cible_ref = cible;
  // An early check that spares a useless download; the name is tested again when the file is put
  // in place. `symlink_status` doesn't follow links, so a broken link also counts as taken.
  const bool deja = co_await app.bloquant([&cible_ref] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(cible_ref, ec));
  });
  if (deja) co_return Erreur(std::string(DEJA_A_COTE));

  // The session must outlast `MARGE_VERSION`, so that it doesn't run out while the version is
  // being fetched.
  const auto session = co_await main::session_valable(app, MARGE_VERSION);
  if (!session) co_return Erreur(std::string(CONNECTE_TOI_VERSION));
  auto adresse = co_await activite::adresse_de_lecture(app, session->jeton, fiche->fichier, no);
  if (!adresse) co_return Erreur(std::move(adresse.error()));
  // The `Backup` folder of a Live set may not exist yet. A folder already there isn't an error.
  const std::error_code cree = co_await app.bloquant([&cible_ref] {
    std::error_code ec;
    fs::create_directories(cible_ref.parent_path(), ec);
    return ec;
  });
  if (cree) co_return Erreur(fmt::format("Écriture impossible : {}", cree.message()));

  // Named only when nothing holds the name by then: a copy made meanwhile stays whole.
  auto recu = co_await activite::recevoir_avec_reprise(app, std::move(*adresse), cible);
  if (!recu) co_return Erreur(std::move(recu.error()));
  const activite::Recu& r = *recu;
  const auto pose = co_await app.bloquant([&app, &r, &cible_ref]() -> Resultat<void> {
    auto p = activite::mettre_a(app, r, cible_ref, activite::Nommage::sans_remplacer);
    if (p) return {};
    // The name was taken during the download. The answer is the same as for the early check, and
    // the partial file is removed since it won't be put in place.
    if (p.error() == std::errc::file_exists) {
      std::error_code ec;
      fs::remove(activite::chemin_partiel(cible_ref), ec);
      return Erreur(std::string(DEJA_A_COTE));
    }
    return Erreur(fichiers::message_disque(app, p.error()));
  });
  if (!pose) co_return Erreur(pose.error());

  // Written only after the copy is in place, so the line stands for a finished restore.
  journal::ecrire(app, fmt::format("versions : version {} de « {} » posée en « {} »", no,
                                   texte::remplacer_invalides(chemin), texte::remplacer_invalides(cible.string())));
  co_return Valeur(texte::remplacer_invalides(cible.string()));
}

}  // namespace vrix::main
