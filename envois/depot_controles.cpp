/*
 * Decides whether a file may be uploaded and whether the upload worked. `attendre_fin_ecriture`
 * looks at the file's age, asks lsof in the doubtful range and starts again after a pause. Turns
 * come from two process-wide tables, one for paths and one for keys, where each entry holds a
 * one-permit semaphore and a memo; a `Tour` keeps both the entry and the permit. The remaining
 * functions compare dates, sizes and digests, or recognise messages by their exact wording, so a
 * changed message must be changed here too.
 */
#include "envois/depot_controles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "noyau/appli.hpp"
#include "plateforme/processus.hpp"

namespace vrix::depot {

namespace {

using namespace std::chrono_literals;

constexpr auto AGE_EN_ECRITURE = 5s;    // younger: still being written, lsof not asked
constexpr auto AGE_LSOF = 120s;         // up to this age, lsof tells
constexpr auto PAS_ATTENTE = 500ms;
constexpr auto ATTENTE_MAX = 1800s;

// lsof's output, or none when it could not be started.
std::optional<std::string> lancer_lsof(const std::vector<fs::path>& places, const fs::path& chemin) {
  for (const auto& place : places) {
    if (::access(place.c_str(), X_OK) != 0) continue;
    // An argument vector, never a shell: the path is only ever a path.
    auto sortie = plateforme::executer(place, {"-Fa", "--", chemin.string()});
    // A program that is found but fails to start ends the search; the places after it are not
    // tried.
    if (!sortie) return std::nullopt;
    return std::move(sortie->texte);
  }
  return std::nullopt;
}

// A time ahead of the clock counts as just written.
std::chrono::nanoseconds age_de(Appli& app, const Date& date) {
  const auto modifie =
      std::chrono::sys_seconds(std::chrono::seconds(date.secondes)) + std::chrono::nanoseconds(date.nanosecondes);
  const auto maintenant = app.horloge().maintenant();
  // Counted as exactly 5 s, such a file goes straight to the lsof question. A negative age would
  // keep it waiting until the clock caught up.
  return modifie > maintenant ? std::chrono::nanoseconds(AGE_EN_ECRITURE)
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(maintenant - modifie);
}

}  // namespace

// Under 5 s the file waits, from 5 s to 120 s included lsof decides, beyond that it goes. The
// parameters are taken by value because the coroutine outlives the call that starts it.
asio::awaitable<bool> attendre_fin_ecriture(Appli& app, fs::path chemin, std::vector<fs::path> places_lsof) {
  auto& horloge = app.horloge();
  const auto debut = horloge.instant();
  for (;;) {
    // Read again on each pass, so a new write restarts the count and a file deleted meanwhile
    // gives false.
    const auto date = date_modification(chemin);
    if (!date) co_return false;
    const auto age = age_de(app, *date);
    if (age > AGE_LSOF) co_return true;
    if (age >= AGE_EN_ECRITURE) {
      // By reference: this frame waits for it (g++ 12 mishandles copies captured here).
      auto sortie = co_await app.bloquant([&places_lsof, &chemin] { return lancer_lsof(places_lsof, chemin); });
      // No lsof to ask: the upload goes.
      if (!sortie || !ouvert_en_ecriture(*sortie)) co_return true;
    }
    // Tested after the look, so the file is examined at least once, and at exactly 1,800 s it
    // still gets another pass.
    if (horloge.instant() - debut > ATTENTE_MAX) co_return false;
    co_await horloge.attendre(PAS_ATTENTE);
  }
}

// The last line counts even without a line break: in "p1\nau" the second pass takes "au" as the
// whole rest.
bool ouvert_en_ecriture(std::string_view sortie) {
  while (!sortie.empty()) {
    const auto fin = sortie.find('\n');
    const std::string_view ligne = sortie.substr(0, fin);
    if (ligne == "aw" || ligne == "au") return true;
    if (fin == std::string_view::npos) break;
    sortie.remove_prefix(fin + 1);
  }
  return false;
}

// ---- lock tables ----------------------------------------------------------

struct Tour::Entree {
  Semaphore mutex{1};
  DernierEnvoi memo;
};

Tour::Tour(std::shared_ptr<Entree> entree, Semaphore::Permis permis)
    : entree_(std::move(entree)), permis_(std::move(permis)) {}
Tour::Tour(Tour&&) noexcept = default;
Tour& Tour::operator=(Tour&&) noexcept = default;
Tour::~Tour() = default;

// Not for a `Tour` that was moved from: its entry pointer is null.
DernierEnvoi& Tour::dernier_envoi() { return entree_->memo; }

namespace {

// Entries are never removed: the per-path memo lives as long as the process.
struct Table {
  std::mutex verrou;
  std::map<std::string, std::shared_ptr<Tour::Entree>> entrees;

  std::shared_ptr<Tour::Entree> entree(const std::string& cle) {
    std::lock_guard l(verrou);
    // A first request inserts a null pointer here, filled before the lock is released, so two
    // callers cannot create two entries for one key.
    auto& e = entrees[cle];
    if (!e) e = std::make_shared<Tour::Entree>();
    return e;
  }
  bool connue(const std::string& cle) {
    std::lock_guard l(verrou);
    // Must not use `[]`, which would create the entry and make the path known.
    return entrees.contains(cle);
  }
};

// Never destroyed: a holder may outlive static destruction.
Table& table_chemins() {
  static auto* t = new Table;
  return *t;
}
Table& table_cles() {
  static auto* t = new Table;
  return *t;
}

asio::awaitable<Tour> attendre(Table& table, std::string cle) {
  // The table's lock only for the lookup; the wait is on the entry's own mutex.
  auto entree = table.entree(cle);
  // The wait suspends the coroutine without holding the table's lock, so other keys are served
  // meanwhile.
  auto permis = co_await entree->mutex.prendre(1);
  co_return Tour(std::move(entree), std::move(permis));
}

}  // namespace

// The key is the path's text as given, not normalised: "/a/b.wav" and "/a/./b.wav" would be two
// locks.
asio::awaitable<Tour> attendre_son_tour(fs::path chemin) {
  co_return co_await attendre(table_chemins(), chemin.string());
}

asio::awaitable<Tour> attendre_son_tour_cle(std::string cle) {
  co_return co_await attendre(table_cles(), std::move(cle));
}

// A turn that was asked for but not yet obtained already makes this false.
bool sans_tour_pris(const fs::path& chemin) { return !table_chemins().connue(chemin.string()); }

// ---- dates, other places, answers -------------------------------------------

std::optional<Date> date_modification(const fs::path& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0) return std::nullopt;
  return Date{static_cast<std::int64_t>(s.st_mtim.tv_sec), static_cast<std::uint32_t>(s.st_mtim.tv_nsec)};
}

bool ecrit_depuis_longtemps(Appli& app, const Date& date) { return age_de(app, date) > AGE_LSOF; }

std::optional<std::uint64_t> modifie_le(const fs::path& chemin) {
  auto d = date_modification(chemin);
  if (!d || d->secondes < 0) return std::nullopt;
  return static_cast<std::uint64_t>(d->secondes);
}

namespace {

// Searches depth first. A folder that cannot be opened counts as holding no match, and an entry
// whose type cannot be read is skipped.
bool trouver_ailleurs(const fs::path& dossier, const fs::path& chemin, const fs::path& nom, std::uintmax_t taille) {
  std::error_code ec;
  fs::directory_iterator it(dossier, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path& p = it->path();
    // The status of the link itself, so a link to a folder is not entered and cannot cause a loop.
    const auto type = it->symlink_status(ec).type();
    if (ec) {
      ec.clear();
      continue;
    }
    if (type == fs::file_type::directory) {
      if (trouver_ailleurs(p, chemin, nom, taille)) return true;
    } else if (type == fs::file_type::regular && p.filename() == nom && p != chemin) {
      // Only the sizes are compared, not the contents. `p != chemin` above compares spelling, so
      // `chemin` must be written from the same root as `dossier` or the file would match itself.
      const auto t = fs::file_size(p, ec);
      if (!ec && t == taille) return true;
      ec.clear();
    }
  }
  return false;
}

}  // namespace

bool ailleurs_aussi(const fs::path& chemin, const fs::path& dossier) {
  std::error_code ec;
  const auto taille = fs::file_size(chemin, ec);
  if (ec || !chemin.has_filename()) return false;
  return trouver_ailleurs(dossier, chemin, chemin.filename(), taille);
}

bool reponse_conforme(const nlohmann::json& reponse, const Fichier& f, const std::optional<Releve>& apres,
                      const Releve& avant) {
  if (!reponse.is_object()) return false;
  auto sha = reponse.find("sha256");
  if (sha == reponse.end() || !sha->is_string() || sha->get<std::string>() != f.sha256) return false;
  // Only a usable size is compared; another type lets the answer pass.
  if (auto octets = reponse.find("octets"); octets != reponse.end()) {
    const auto n = entier_positif(*octets);
    if (n && *n != f.octets) return false;
  }
  // Equal size and time before and after show no change during the upload; a file that can no
  // longer be read does not pass.
  return apres && *apres == avant;
}

// ---- messages ---------------------------------------------------------------

namespace {

constexpr std::string_view PREFIXE_503 = "Refusé par le site (503). Le stockage est occupé, nouvel essai dans ";
// Bytes, not characters: 68 characters, two of them "é", which takes two bytes in UTF-8.
static_assert(PREFIXE_503.size() == 70);

}  // namespace

bool est_introuvable(std::string_view m) {
  return m.find("(404)") != std::string_view::npos && m.find("Fichier introuvable") != std::string_view::npos;
}

std::optional<std::uint64_t> delai_503(std::string_view m) {
  if (!m.starts_with(PREFIXE_503)) return std::nullopt;
  m.remove_prefix(PREFIXE_503.size());
  // Reads up to the next space: "120 s." gives 120. A second space after the prefix leaves an
  // empty text, hence no delay.
  return entier_decimal(m.substr(0, m.find(' ')));
}

bool est_refus_5xx(std::string_view m) {
  // The open "(5" takes in each 5xx status, so a 503 with a delay matches here as well.
  return m.starts_with("Refusé par le site (5") || m.starts_with("La connexion s'est interrompue");
}

bool est_refus_projet(std::string_view m) {
  // A 409 alone is not enough, since the site also uses it for other conflicts.
  return m.starts_with("Ce projet ne t'est pas ouvert") ||
         (m.starts_with("Refusé par le site (409)") && m.find("projet à part") != std::string_view::npos);
}

}  // namespace vrix::depot
