/*
 * Sends one file's content to the site, as a single request or as numbered parts. Both public
 * overloads go through transferer, which opens the upload and follows the site's answer: content
 * already held returns at once, a single block goes to simple, a list of parts goes to parts.
 * Reads and digests run on the application's blocking pool, and a failing step hands its error up,
 * ending the attempt. etendue decides which bytes belong to a part number, and lire_morceau
 * fetches them.
 */
#include "envois/depot_transfert.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "envois/depot.hpp"
#include "envois/depot_controles.hpp"
#include "noyau/appli.hpp"

namespace vrix::depot {

namespace {

using json = nlohmann::json;

constexpr std::string_view BLOC_REFUSE = "Le site demande d'envoyer {} octets d'un bloc : refusé.";
constexpr std::string_view FICHIER_CHANGE = "Le fichier a changé pendant l'envoi : il repartira entier au prochain passage.";
constexpr std::string_view MANQUE_ENCORE = "Le site dit qu'il manque encore des morceaux. Réessaie : l'envoi reprendra où il s'est arrêté.";
constexpr std::string_view SANS_NUMERO = "Morceau sans numéro.";
constexpr std::string_view LECTURE_IMPOSSIBLE = "Lecture impossible : {}";
constexpr std::string_view LECTURE_COURTE = "Le fichier a changé pendant l'envoi : {}";
constexpr std::string_view FIN_PREMATUREE = "fin du fichier atteinte après {} octets sur {}";
constexpr int PASSES_MAX = 2;

// The pointer is null for the overload without an observer, and the std::function behind a
// non-null one may itself be empty: calling it would throw.
void notifier(const Avancement* observateur, const Notice& n) {
  if (observateur != nullptr && *observateur) (*observateur)(n);
}

asio::awaitable<Resultat<json>> simple(const Contexte& c, const Fichier& f) {
  // Both bounds are checked before any read: 0 bytes and 64 MiB + 1 are refused, exactly 64 MiB
  // passes.
  if (f.octets == 0 || f.octets > SIMPLE_MAX) co_return Erreur(fmt::format(fmt::runtime(BLOC_REFUSE), f.octets));
  // Up to 64 MiB read and digested: on the blocking pool, never on a worker.
  auto octets = co_await c.app->bloquant([&f]() -> Resultat<std::string> {
    auto lu = lire_morceau(f.chemin, 0, f.octets);
    // What goes is what was digested: a file changed since its description is not sent.
    if (lu && empreinte_octets(*lu) != f.sha256) return Erreur(std::string(FICHIER_CHANGE));
    return lu;
  });
  if (!octets) co_return Erreur(std::move(octets.error()));
  co_return co_await envoi_simple(c, f, std::move(*octets));
}

asio::awaitable<Resultat<json>> parts(const Contexte& c, const Fichier& f, const Morceaux& m,
                                      const Avancement* observateur) {
  std::vector<std::uint64_t> a_envoyer;
  for (std::uint64_t k = 1; k <= m.morceauxTotal; ++k)
    if (std::find(m.morceaux.begin(), m.morceaux.end(), k) == m.morceaux.end()) a_envoyer.push_back(k);
  // Starts from the parts already held, measured by etendue rather than taken from the site's
  // `recu`, which only goes into the Reprise notice.
  std::uint64_t faits = 0;
  // Part 0 has no place in the file: it holds nothing.
  for (const auto k : m.morceaux)
    if (k != 0) faits += etendue(k, m.tailleMorceau, f.octets).longueur;
  if (!m.morceaux.empty()) notifier(observateur, Reprise{m.recu, m.morceaux.size(), m.morceauxTotal});

  Appli& app = *c.app;
  // Taken once, before the first part is read, and compared again before each one: a different
  // time stops the upload before the next read.
  const auto date = co_await app.bloquant([&f] { return date_modification(f.chemin); });
  for (int passe = 0;; ++passe) {
    // Pass 0 sends what was lacking at opening, pass 1 what the first finir_envoi reported
    // missing. A second list of missing parts brings passe to 2 and ends here, with nothing more
    // sent.
    if (passe >= PASSES_MAX) co_return Erreur(std::string(MANQUE_ENCORE));
    for (const auto k : a_envoyer) {
      const Etendue e = etendue(k, m.tailleMorceau, f.octets);
      // The check and the read on the blocking pool: a part is up to 64 MiB.
      auto lu = co_await app.bloquant([&f, &date, &e]() -> Resultat<std::string> {
        if (date_modification(f.chemin) != date) return Erreur(std::string(FICHIER_CHANGE));
        // A part past the end goes empty: there is nothing of the file to read for it.
        if (e.longueur == 0) return std::string();
        return lire_morceau(f.chemin, e.position, e.longueur);
      });
      if (!lu) co_return Erreur(std::move(lu.error()));
      auto envoye = co_await envoyer_morceau(c, m.envoiId, k, std::move(*lu));
      if (!envoye) co_return Erreur(std::move(envoye.error()));
      faits += e.longueur;
      notifier(observateur, Morceau{k, faits, f.octets});
    }
    auto fin = co_await finir_envoi(c, m.envoiId);
    if (!fin) co_return Erreur(std::move(fin.error()));
    if (auto* complet = std::get_if<Complet>(&*fin)) co_return std::move(complet->reponse);
    // Replaces the list whole, so the next pass sends just what the site names, even a number past
    // the end of the file, which goes as an empty part.
    a_envoyer = std::move(std::get<Manquants>(*fin).numeros);
    // A part 0 cannot be sent again: the site's list is unusable.
    if (std::find(a_envoyer.begin(), a_envoyer.end(), 0u) != a_envoyer.end())
      co_return Erreur(std::string(SANS_NUMERO));
  }
}

asio::awaitable<Resultat<json>> transferer(const Contexte& c, const Fichier& f, const Avancement* observateur) {
  auto ouverture = co_await ouvrir_envoi(c, f);
  if (!ouverture) co_return Erreur(std::move(ouverture.error()));
  if (auto* deja = std::get_if<Deja>(&*ouverture)) co_return std::move(deja->reponse);
  if (std::holds_alternative<Simple>(*ouverture)) co_return co_await simple(c, f);
  co_return co_await parts(c, f, std::get<Morceaux>(*ouverture), observateur);
}

}  // namespace

Etendue etendue(std::uint64_t numero, std::uint64_t taille_morceau, std::uint64_t octets) {
  if (numero == 0) return {};
  std::uint64_t position = 0;
  // Part 3 of 20,000,000 bytes in parts of 8,388,608 starts at 16,777,216 and is cut to the
  // 3,222,784 bytes left. The >= keeps octets - position from reaching 0 or wrapping.
  if (__builtin_mul_overflow(numero - 1, taille_morceau, &position) || position >= octets) return {};
  return {position, std::min(taille_morceau, octets - position)};
}

asio::awaitable<Resultat<json>> envoyer_morceaux(const Contexte& c, const Fichier& f) {
  co_return co_await transferer(c, f, nullptr);
}

asio::awaitable<Resultat<json>> envoyer_morceaux(const Contexte& c, const Fichier& f, const Avancement& observateur) {
  // The observer's address is passed on, not a copy: the caller must keep it, c and f alive until
  // the awaitable has finished.
  co_return co_await transferer(c, f, &observateur);
}

Resultat<std::string> lire_morceau(const std::filesystem::path& chemin, std::uint64_t position,
                                   std::uint64_t longueur) {
  auto fichier = FichierLu::ouvrir(chemin);
  if (!fichier) return Erreur(fmt::format(fmt::runtime(LECTURE_IMPOSSIBLE), fichier.error()));
  if (auto place = fichier->aller_a(position); !place)
    return Erreur(fmt::format(fmt::runtime(LECTURE_IMPOSSIBLE), place.error()));
  std::string octets;
  // Declared outside the callback, which can only hand back a length: a read error is kept here
  // while the string is cut to 0.
  std::expected<std::size_t, std::string> lu = 0;
  // No zero-filling first: every byte is overwritten or cut away.
  octets.resize_and_overwrite(longueur, [&](char* p, std::size_t n) {
    lu = fichier->lire(std::span(reinterpret_cast<unsigned char*>(p), n));
    return lu ? *lu : 0;
  });
  if (!lu) return Erreur(fmt::format(fmt::runtime(LECTURE_COURTE), lu.error()));
  if (*lu < longueur)
    return Erreur(fmt::format(fmt::runtime(LECTURE_COURTE), fmt::format(fmt::runtime(FIN_PREMATUREE), *lu, longueur)));
  return octets;
}

}  // namespace vrix::depot
