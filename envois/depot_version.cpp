// g++ 12 takes the release of Asio's coroutine frames for a mismatched
// delete, reported at the end of the coroutines here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "envois/depot_version.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/texte.hpp"
#include "envois/depot.hpp"
#include "envois/depot_controles.hpp"
#include "envois/depot_transfert.hpp"
#include "envois/file.hpp"
#include "noyau/appli.hpp"
#include "service/client_http.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"
#include "service/session.hpp"

namespace vrix::depot {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view ICLOUD_MUET = "iCloud n'a pas rendu le fichier en une heure";
constexpr std::string_view EN_ECRITURE = "encore en écriture après 30 min";
constexpr std::string_view LECTURE_IMPOSSIBLE = "Lecture impossible : {}";
constexpr std::string_view CHANGE_EN_ROUTE = "le fichier a changé pendant l'envoi : il repartira entier";
constexpr std::string_view NON_CONFIRME = "le site n'a pas confirmé l'envoi.";
constexpr std::string_view LIGNE_RENOUVELEE_MIROIR = "miroir : « {} » session expirée en route, renouvelée, l'envoi repart";
constexpr std::string_view LIGNE_RENOUVELEE = "« {} » session expirée en route, renouvelée, l'envoi repart";
constexpr std::string_view LIGNE_ESSAI = "miroir : « {} » essai {} raté ({}), on réessaie";

constexpr std::uint64_t SONDAGES_ICLOUD = 14'400;  // a little over an hour of polls
constexpr std::uint64_t RELANCE_ICLOUD = 480;      // ask again every 2 minutes
constexpr auto PAS_ICLOUD = 250ms;
// Counts every attempt of envoyer_sous_verrou except those answered by a 503 delay, which have
// their own limit, OCCUPE_MAX.
constexpr unsigned ESSAIS = 3;
constexpr unsigned OCCUPE_MAX = 30;
constexpr unsigned RENOUVELLEMENTS_MAX = 2;
constexpr std::uint64_t DELAI_OCCUPE_DEFAUT = 10;

// Returns a copy, so a job keeps the same set of hooks across its suspensions even if
// installer_voisins replaces them meanwhile. A hook may be empty: callers test it before the call.
Voisins voisins(Appli& app) { return app.etat_ou_nouveau<Voisins>().copie(); }

// Counted from the start of a job to its end, whatever ends it.
class Transfert {
 public:
  Transfert() { TRANSFERTS_EN_COURS.fetch_add(1); }
  ~Transfert() { TRANSFERTS_EN_COURS.fetch_sub(1); }
  // A copy would lower the counter once more than it was raised.
  Transfert(const Transfert&) = delete;
  Transfert& operator=(const Transfert&) = delete;
};

// An empty site id is no id: sent, it would be refused as not found and the
// file would go up again as a duplicate.
std::optional<std::string> id_utile(const std::optional<std::string>& id) {
  if (id && !id->empty()) return id;
  return std::nullopt;
}

// Size and modification time in whole seconds (0 before 1970), or the system's error text.
std::expected<Releve, std::string> relever(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  // A negative time, cast to unsigned, would become a huge one, hence the floor at 0.
  return Releve{static_cast<std::uint64_t>(s.st_size),
                s.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(s.st_mtim.tv_sec)};
}

Contexte contexte(Appli& app, const std::string& projet, std::string jeton) {
  return {app.reglages().site, &main::client_http(app), std::move(jeton), projet, &app};
}

// Sends one version of a file while holding the turn of its path: waits for the writing to end,
// measures and digests the file, tries the upload until it passes or a limit is reached, then
// measures again to learn whether what went up is still what lies on disk. The site's id is
// recorded even when the file changed meanwhile, so that the next upload can name the same site
// file.
asio::awaitable<Resultat<std::string>> envoyer_sous_verrou(Appli& app, const Version& v, const Voisins& vois,
                                                            bool rapatrie) {
  // Held in this frame to the end: the remembered last upload, read below and rewritten after the
  // transfer, belongs to this turn.
  auto tour = co_await attendre_son_tour(v.chemin);
  const fs::path& chemin = v.chemin;
  std::vector<fs::path> places = PLACES_LSOF;
  if (!co_await attendre_fin_ecriture(app, chemin, places)) co_return Erreur(std::string(EN_ECRITURE));

  // The id left by the previous upload of this path comes before the one in v, and an empty id
  // counts as missing in both.
  const auto file_id = id_utile(tour.dernier_envoi().fileId) ? tour.dernier_envoi().fileId : id_utile(v.fileId);

  // Measured before the digest, so a change during the digest or the transfer shows up against the
  // second measure.
  const auto avant = relever(chemin);
  if (!avant) co_return Erreur(fmt::format(fmt::runtime(LECTURE_IMPOSSIBLE), avant.error()));
  const std::int64_t marge = main::marge_envoi(avant->taille);
  auto session = co_await main::session_valable(app, marge);
  if (!session) co_return Erreur(std::string(SESSION_EXPIREE));

  // By reference: this frame waits for them (g++ 12 mishandles copies captured here).
  auto empreinte = co_await app.bloquant([&app, &chemin] { return empreinte_fichier(app, chemin); });
  if (!empreinte) co_return Erreur(std::move(empreinte.error()));
  // A path with fewer folders than `profondeur` says has no project folder:
  // never the root, which would be searched whole.
  std::optional<fs::path> projet_local = chemin;
  // Climbs profondeur + 1 levels: for /a/P/d/f.wav and a depth of 1, first /a/P/d, then /a/P. Once
  // the path has no relative part left, the result becomes nullopt and the loop stops.
  for (std::uint64_t i = 0; i <= v.profondeur && projet_local; ++i)
    projet_local = projet_local->has_relative_path() ? std::optional(projet_local->parent_path()) : std::nullopt;
  // The search through the project folder runs on the blocking pool. Without a project folder the
  // answer is false.
  const bool plusieurs = co_await app.bloquant([&chemin, &projet_local] {
    std::error_code ec;
    return projet_local && fs::is_directory(*projet_local, ec) && ailleurs_aussi(chemin, *projet_local);
  });

  const Fichier f{.chemin = chemin,
                  .nom = v.nom,
                  .octets = avant->taille,
                  .sha256 = std::move(*empreinte),
                  .nature = v.nature,
                  .fileId = file_id,
                  .dossierId = v.dossierId,
                  .modifieLe = avant->modifie,
                  .plusieursPlaces = plusieurs};
  // Stays in scope until the function returns, so it covers every attempt and the waits between
  // them.
  const auto garde = envois::ouvrir_envoi_direct(app, v.projet, commun::titre_propre(v.dossier_projet), chemin,
                                                 avant->taille);

  unsigned essais = 0;
  unsigned occupe = 0;
  Resultat<json> issue = Erreur(std::string());
  for (;;) {
    ++essais;
    const Contexte c = contexte(app, v.projet, session->jeton);
    issue = co_await tenter_envoi(app, c, f);
    if (issue) break;
    const std::string& message = issue.error();
    if (const auto delai = delai_503(message)) {
      // A busy site does not use up an attempt: the increment at the top is undone. The first 30
      // such answers are waited out, the 31st ends the job with its message.
      --essais;
      if (++occupe > OCCUPE_MAX) co_return Erreur(message);
      const auto attente = std::chrono::seconds(*delai == 0 ? DELAI_OCCUPE_DEFAUT : *delai);
      co_await app.horloge().attendre(attente);
      continue;
    }
    // Tested before the session and project cases, so a third counted failure ends the job
    // whatever its reason.
    if (essais >= ESSAIS) co_return Erreur(message);
    if (commun::est_session_expiree(message)) {
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_RENOUVELEE_MIROIR), v.nom));
      // The new token is used at the top of the loop, where the context is built again. The
      // attempt that expired stays counted among the three.
      session = co_await main::session_valable(app, marge);
      if (!session) co_return Erreur(std::string(SESSION_EXPIREE));
      continue;
    }
    if (est_refus_projet(message)) co_return Erreur(message);
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_ESSAI), v.nom, essais, message));
    // 5 seconds after the first counted failure, 10 after the second; the third returns above.
    const auto attente = std::chrono::seconds(5 * essais);
    co_await app.horloge().attendre(attente);
  }

  const json& reponse = *issue;
  std::string id;
  // The id stays empty when the answer is not an object or its fileId is absent or not a string.
  if (reponse.is_object())
    if (auto it = reponse.find("fileId"); it != reponse.end() && it->is_string()) id = it->get<std::string>();
  const auto apres = relever(chemin);
  // If the file can no longer be measured, reponse_conforme receives no second measure instead of
  // a made-up one.
  const std::optional<Releve> releve_apres = apres ? std::optional<Releve>(*apres) : std::nullopt;
  const bool conforme = reponse_conforme(reponse, f, releve_apres, *avant);

  auto& memo = tour.dernier_envoi();
  // The id is kept whether or not the answer conforms; size and time fall to 0 when it does not,
  // so the measured state is not remembered as sent.
  memo.fileId = id_utile(id);
  memo.taille = conforme ? avant->taille : 0;
  memo.modifie = conforme ? avant->modifie : 0;
  const std::uint64_t taille_empreinte = conforme ? avant->taille : 0;
  std::optional<std::string> contenu;
  if (vois.empreinte)
    contenu = co_await app.bloquant([&vois, &app, &chemin, &taille_empreinte] {
      return vois.empreinte(app, chemin, taille_empreinte);
    });
  // Written before the conformity test below: even a job that ends in CHANGE_EN_ROUTE leaves the
  // site's id and version in the register.
  registre::noter_fiche(app, chemin,
                        registre::Fiche{.fichier = id,
                                        .projet = v.projet,
                                        .version = version_de(reponse),
                                        .empreinte = contenu.value_or(""),
                                        .taille = memo.taille,
                                        .modifie = memo.modifie,
                                        .origine = "poste"});
  if (!conforme) co_return Erreur(std::string(CHANGE_EN_ROUTE));
  // The local copy is given back to iCloud only if it was fetched from there, the site gave an id,
  // and its answer matches the digest and size sent.
  if (rapatrie && !id.empty() && commun::contenu_identique(reponse, f.sha256, f.octets) && vois.agir_icloud)
    vois.agir_icloud(app, "expulser", chemin);
  co_return id;
}

}  // namespace

std::uint32_t version_de(const json& reponse) {
  if (reponse.is_object()) {
    if (auto it = reponse.find("version"); it != reponse.end()) {
      const auto v = entier_positif(*it);
      // A value above 4,294,967,295 would be truncated by the cast, so it falls through to 1, like
      // a missing or unusable version.
      if (v && *v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*v);
    }
  }
  return 1;
}

void installer_voisins(Appli& app, Voisins v) {
  // Replaces the whole set, so hooks left empty in v are removed. Jobs already running keep the
  // copy they took.
  app.etat_ou_nouveau<Voisins>().avec([&v](Voisins& place) { place = std::move(v); });
}

asio::awaitable<Resultat<json>> tenter_envoi(Appli& app, const Contexte& c, const Fichier& f) {
  const Reprises ordinaires;
  // Awaited here rather than returned directly: the inner coroutine holds a reference to
  // ordinaires, which must live in this frame until it ends.
  co_return co_await tenter_envoi(app, c, f, ordinaires);
}

// One attempt: yields if a hook asks for it, keeps the machine awake, waits its turn, then sends.
// Retries for a busy site or an expired session belong to the callers.
asio::awaitable<Resultat<json>> tenter_envoi(Appli& app, const Contexte& c, const Fichier& f,
                                             const Reprises& reprises) {
  const auto vois = voisins(app);
  if (vois.ceder_a_l_ouverture) co_await vois.ceder_a_l_ouverture(app);
  const auto eveil = commun::garder_eveille(app);
  // Without a key of its own, the digest serves as the key, so two uploads of the same content
  // wait for the same turn.
  auto tour = co_await attendre_son_tour_cle(reprises.cle.value_or(f.sha256));
  auto issue = co_await envoyer_morceaux(c, f, reprises.observateur);
  // Falls back once, and only if an id was sent: without one, a not-found answer cannot be about
  // the file's id and is returned as it is.
  if (!issue && f.fileId && est_introuvable(issue.error())) {
    // The site file is gone: the content goes up as a new file.
    Fichier neuf = f;
    neuf.fileId.reset();
    issue = co_await envoyer_morceaux(c, neuf, reprises.observateur);
  }
  co_return issue;
}

// The count of running transfers includes the wait for iCloud, since the counter object is created
// first. The path's turn is taken only after that wait, in envoyer_sous_verrou.
asio::awaitable<Resultat<std::string>> envoyer_version(Appli& app, const Version& v) {
  const Transfert transfert;
  const auto vois = voisins(app);
  bool rapatrie = false;
  if (v.attendre_icloud) {
    if (vois.noter_rapatrie) vois.noter_rapatrie(app, v.chemin);
    rapatrie = true;
    for (std::uint64_t sondage = 0; dans_icloud(app, v.chemin); ++sondage) {
      // True at poll 0, so the download is requested at once, then again at polls 480, 960 and so
      // on.
      if (sondage % RELANCE_ICLOUD == 0 && vois.agir_icloud) vois.agir_icloud(app, "telecharger", v.chemin);
      co_await app.horloge().attendre(PAS_ICLOUD);
      // Tested after the wait: the poll numbered 14,400 still waits its 250 ms before the job
      // gives up, unless the file arrives earlier.
      if (sondage >= SONDAGES_ICLOUD) co_return Erreur(std::string(ICLOUD_MUET));
    }
  } else if (vois.est_rapatrie) {
    // No wait this time, but a file fetched from iCloud by an earlier job may still be given back
    // after the upload.
    rapatrie = vois.est_rapatrie(app, v.chemin);
  }
  co_return co_await envoyer_sous_verrou(app, v, vois, rapatrie);
}

// Sends a file as new, with no site id, and without the waits for iCloud or for the end of writing
// that a version gets. The trimmed name is what the site receives, while the nature is worked out
// from the name as given.
asio::awaitable<Resultat<void>> envoyer_fichier(Appli& app, const std::string& projet, const fs::path& chemin,
                                                const std::string& nom_donne,
                                                const std::optional<std::string>& dossierId) {
  const std::string nom(texte::rogner(nom_donne));
  const auto releve = relever(chemin);
  if (!releve) co_return Erreur(releve.error());
  auto empreinte = co_await app.bloquant([&app, &chemin] { return empreinte_fichier(app, chemin); });
  if (!empreinte) co_return Erreur(std::move(empreinte.error()));
  const Fichier f{.chemin = chemin,
                  .nom = nom,
                  .octets = releve->taille,
                  .sha256 = std::move(*empreinte),
                  .nature = std::string(nature(fs::path(nom_donne))),
                  .fileId = std::nullopt,
                  .dossierId = dossierId,
                  .modifieLe = modifie_le(chemin),
                  .plusieursPlaces = false};
  auto issue = co_await envoyer_avec_reprises(app, projet, f, nom);
  if (!issue) co_return Erreur(std::move(issue.error()));
  const json& r = *issue;
  // Success needs the site to repeat the digest that was sent; an answer without it, or with
  // another one, is a failure even though the request passed.
  if (r.is_object())
    if (auto it = r.find("sha256"); it != r.end() && it->is_string() && it->get<std::string>() == f.sha256)
      co_return Resultat<void>{};
  co_return Erreur(std::string(NON_CONFIRME));
}

// Repeats tenter_envoi for two reasons only, a busy site and an expired session, each with its own
// limit. Any other failure is returned at once, unlike in envoyer_sous_verrou, which tries
// ordinary errors again.
asio::awaitable<Resultat<json>> envoyer_avec_reprises(Appli& app, const std::string& projet, const Fichier& f,
                                                      std::string_view nom, Reprises reprises) {
  const Transfert transfert;
  // The token must outlive the whole transfer of a large file.
  const std::int64_t marge = main::marge_envoi(f.octets);
  unsigned occupe = 0;
  unsigned renouvellements = 0;
  for (;;) {
    // Asked for on every turn of the loop, so a retry after a long wait or an expiry starts with a
    // session valid for the whole margin.
    auto session = co_await main::session_valable(app, marge);
    if (!session) co_return Erreur(std::string(SESSION_EXPIREE));
    const Contexte c = contexte(app, projet, session->jeton);
    auto issue = co_await tenter_envoi(app, c, f, reprises);
    if (issue) co_return issue;
    const std::string& message = issue.error();
    // After 30 waits the condition fails and the site's 503 message is returned through the last
    // line of the loop.
    if (const auto delai = delai_503(message); delai && occupe < OCCUPE_MAX) {
      ++occupe;
      const auto attente = std::chrono::seconds(*delai == 0 ? DELAI_OCCUPE_DEFAUT : *delai);
      co_await app.horloge().attendre(attente);
      continue;
    }
    // Two renewals at most, with no wait between them: a third expiry is returned to the caller,
    // so a session the site keeps rejecting cannot loop forever.
    if (commun::est_session_expiree(message) && renouvellements < RENOUVELLEMENTS_MAX) {
      ++renouvellements;
      journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_RENOUVELEE), nom));
      continue;
    }
    co_return issue;
  }
}

}  // namespace vrix::depot
