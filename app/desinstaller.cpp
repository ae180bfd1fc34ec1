/*
 * Asks for consent, then turns off the launch at login, clears the Finder location and the shared
 * session, moves the application's traces to the Trash and quits. One coroutine holds the whole
 * sequence and takes the home and the executable from a Cadre, while small functions work out
 * which paths are concerned. The order counts: the places are listed while their folders still
 * exist, and the data folder is marked as withdrawn before the first move. Refusing the dialog
 * leaves everything as it was.
 */
#include "app/desinstaller.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "app/icone.hpp"
#include "base/texte.hpp"
#include "dossiers/rangement.hpp"
#include "plateforme/dossiers.hpp"
#include "plateforme/processus.hpp"
#include "service/commun.hpp"
#include "service/fichiers.hpp"
#include "service/session_partagee.hpp"

namespace vrix::desinstaller {

namespace {

using plateforme::Lieu;

// Its own metadata, a final symbolic link not followed: a dangling link is a place too.
bool existe(const fs::path& chemin) {
  struct stat s {};
  return ::lstat(chemin.c_str(), &s) == 0;
}

// The two progress lines go to standard error only, never to the journal.
void ecrire_erreur(const std::string& ligne) {
  std::string texte = ligne + "\n";
  const char* p = texte.data();
  std::size_t reste = texte.size();
  while (reste > 0) {
    // A write may take only part of the text, so the loop resumes after the bytes accepted. On an
    // error or a zero the rest is dropped: a closed standard error must not stop the uninstall.
    const ssize_t n = ::write(STDERR_FILENO, p, reste);
    if (n <= 0) return;
    p += n;
    reste -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Cadre cadre_du_systeme() { return {.maison = commun::dossier_personnel(), .executable = plateforme::chemin_executable()}; }

bool confirmer(Appli& app) {
  auto reponse = app.bureau().demander({.titre = std::string(TITRE),
                                        .texte = std::string(TEXTE),
                                        .genre = plateforme::GenreMessage::Avertissement,
                                        .accepter = std::string(BOUTON_DESINSTALLER),
                                        .annuler = std::string(BOUTON_ANNULER)});
  // A dialog that could not be shown and one that was refused both give false.
  return reponse && *reponse;
}

std::string retirer_emplacement(const std::optional<fs::path>& racine_paquet, const std::optional<fs::path>& conteneur) {
  std::string texte = "pas d'emplacement";
  std::error_code ec;
  if (racine_paquet) {
    const auto outil = *racine_paquet / "Contents" / "MacOS" / "vrix-fichiers-domaine";
    if (fs::exists(outil, ec)) {
      // Only what it prints counts, not how it ended.
      auto sortie = plateforme::executer(outil, {"--retirer"}, plateforme::Flux::Sortie);
      // The tool's text is trimmed: "  2 domaines retirés " with its newline gives "2 domaines
      // retirés". A tool that prints nothing gives an empty text, not "pas d'emplacement".
      texte = sortie ? std::string(texte::rogner(texte::remplacer_invalides(sortie->texte)))
                     : fmt::format("outil pas lancé ({})", sortie.error());
    }
  }
  if (conteneur) {
    // A missing file is no error here. Whatever this leaves in ec, the iterator below sets it
    // anew, so a failed deletion does not keep the loop from running.
    fs::remove(*conteneur / fichiers::NOM_SESSION, ec);
    // Its temporary files too, whoever wrote them: they hold the token.
    for (fs::directory_iterator it(*conteneur, ec), fin; !ec && it != fin; it.increment(ec)) {
      if (it->path().filename().string().starts_with(fichiers::NOM_SESSION_ECRITURE)) {
        // A separate error code: with ec, one file that cannot be deleted would end the loop and
        // leave the others.
        std::error_code e;
        fs::remove(it->path(), e);
      }
    }
  }
  return texte;
}

std::vector<fs::path> cookies_webkit(const std::vector<fs::path>& listing) {
  std::vector<fs::path> restes;
  for (const auto& entree : listing) {
    const std::string nom = entree.filename().string();
    for (auto id : IDENTIFIANTS) {
      // The final dash keeps out the cookie file itself, which lieux() lists on its own, and the
      // dot before "cookies" keeps out longer identifiers such as "app.vrix.radivox".
      if (nom.starts_with(fmt::format("{}.cookies-", id))) {
        restes.push_back(entree);
        break;
      }
    }
  }
  return restes;
}

std::optional<fs::path> paquet_englobant(const fs::path& executable) {
  // Climbs from the executable itself, so the innermost bundle wins:
  // /x/A.app/b/C.app/Contents/MacOS/vrix-desktop gives /x/A.app/b/C.app. The extension is compared
  // with its case.
  for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return p;
    // The root is its own parent, so without this stop an absolute path outside a bundle would
    // loop forever. A relative path ends on the empty one.
    if (p.parent_path() == p) break;
  }
  return std::nullopt;
}

std::vector<fs::path> lieux(const fs::path& maison, const std::optional<fs::path>& executable) {
  const std::optional<fs::path> m = maison;
  std::vector<fs::path> liste;
  const auto ajouter = [&liste](std::optional<fs::path> p) {
    // A place the platform does not have is left out, so the list may be shorter than six per
    // identifier.
    if (p) liste.push_back(std::move(*p));
  };
  for (auto id : IDENTIFIANTS) {
    for (auto quoi : {Lieu::DonneesAppli, Lieu::Caches, Lieu::DonneesWeb, Lieu::CacheReseauWeb, Lieu::CookiesWeb}) {
      ajouter(plateforme::lieu(quoi, id, m));
    }
    if (auto autostart = plateforme::lieu(Lieu::DemarrageSession, id, m)) {
      liste.push_back(*autostart / fmt::format("{}.desktop", id));
    }
  }
  ajouter(plateforme::lieu(Lieu::DonneesAppli, "VRIX", m));
  // The folder of one cookie file is listed once and searched for all the identifiers. If it
  // cannot be read, the loop does not run and the list simply has no leftovers.
  if (auto cookies = plateforme::lieu(Lieu::CookiesWeb, IDENTIFIANT, m)) {
    std::vector<fs::path> listing;
    std::error_code ec;
    for (fs::directory_iterator it(cookies->parent_path(), ec), fin; !ec && it != fin; it.increment(ec)) {
      listing.push_back(it->path());
    }
    for (auto& p : cookies_webkit(listing)) liste.push_back(std::move(p));
  }
  if (executable) ajouter(paquet_englobant(*executable));
  return liste;
}

asio::awaitable<void> desinstaller(Appli& app, Cadre cadre) {
  bool confirme = false;
  try {
    confirme = co_await app.bloquant([&app] { return confirmer(app); });
  } catch (...) {
    // A dialog that failed is no consent.
  }
  if (!confirme) co_return;

  (void)app.lancement_session().desactiver();

  const auto racine = cadre.executable ? plateforme::racine_paquet_de(*cadre.executable) : std::nullopt;
  const auto conteneur = plateforme::lieu(Lieu::ConteneurGroupe, fichiers::GROUPE, cadre.maison);
  std::optional<std::string> finder;
  try {
    // The references point into the coroutine's frame, which lives until this wait is over. If the
    // step throws, finder stays empty, no line is written and the uninstall goes on.
    finder = co_await app.bloquant([&racine, &conteneur] { return retirer_emplacement(racine, conteneur); });
  } catch (...) {
  }
  if (finder) ecrire_erreur(fmt::format("désinstallation : emplacement du Finder : {}", *finder));

  // Without a home no place can be worked out: nothing is moved and the application keeps running,
  // although the steps above are done.
  if (!cadre.maison) co_return;
  const auto liste = lieux(*cadre.maison, cadre.executable);
  // From here nothing writes under the data folder again, so the quit's
  // flush and the journal cannot bring it back once it is in the Trash.
  fichiers::donnees_retirees.store(true);
  if (app.a_un_bureau()) app.bureau().oublier_etat_fenetres();
  std::size_t deplaces = 0;
  for (const auto& lieu : liste) {
    // Absent places are skipped and not counted. With everything present, 18 places for the three
    // identifiers, the "VRIX" folder, two cookie leftovers and the bundle make 22.
    if (existe(lieu) && rangement::mettre_a_la_corbeille(lieu)) ++deplaces;
  }
  ecrire_erreur(fmt::format("désinstallation : {} élément(s) à la Corbeille", deplaces));
  main::quitter(app);
}

void lancer(Appli& app) { app.lancer("desinstaller", desinstaller(app, cadre_du_systeme())); }

}  // namespace vrix::desinstaller
