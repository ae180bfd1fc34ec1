/*
 * Writes the application's dated log lines with secrets masked, queues those that read as alerts,
 * and leaves a last record when the process dies. In ecrire a message is stamped and masked, then
 * goes to standard error, to the queue if est_alerte accepts it, and to the journal file, which is
 * rotated once too large. A shared mutex guards rotation, and VerrouFile guards each rewrite of
 * the queue. Fatal signals take a separate path without these locks, relying on the descriptor,
 * queue path and UTC offset that installer_panique prepared. An uncaught exception goes through
 * panique and ecrire instead.
 */
#include "service/journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/fichiers.hpp"

namespace vrix::journal {

namespace {

// Writes the last two decimal digits of `v`, with a leading zero: 7 gives "07". `v` must not be
// negative, or the characters would fall below '0'.
void deux_chiffres(char* d, long v) {
  d[0] = static_cast<char>('0' + (v / 10) % 10);
  d[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

// Fills exactly the 14 characters of "DD/MM HH:MM:SS", with no terminating zero. It uses integer
// arithmetic alone, without the C library's time zone code, so that the signal handler can call
// it. The caller adds the UTC offset beforehand.
void horodatage_brut(std::int64_t secondes_locales, char (&sortie)[14]) {
  const long secondes = static_cast<long>(secondes_locales);
  long jours = secondes / 86400;
  long reste = secondes % 86400;
  // Division truncates toward zero, so a moment before 1970 needs its day moved back: -1 second
  // becomes day -1 with 86399 seconds left, which is 31/12 23:59:59.
  if (reste < 0) {
    reste += 86400;
    --jours;
  }
  // Civil date from a day count since 1970-01-01.
  const long z = jours + 719468;
  // An era is 400 years, or 146097 days, and the shift above makes day 0 the 1st of March of year
  // 0. Taking 146096 away from a negative count rounds the division down instead of toward zero.
  // For 01/01/1970, z is 719468, the era is 4 and the day within it 135080.
  const long ere = (z >= 0 ? z : z - 146096) / 146097;
  const long jde = z - ere * 146097;
  // Year within the era, 0 to 399: the corrections take out the leap days so that dividing by 365
  // is exact. Day 135080 gives (135080 - 92 + 3 - 0) / 365 = 369.
  const long ade = (jde - jde / 1460 + jde / 36524 - jde / 146096) / 365;
  // Day within a year that starts in March, which puts the leap day last and keeps it from
  // shifting the other months. Here it is 135080 - (134685 + 92 - 3) = 306.
  const long jda = jde - (365 * ade + ade / 4 - ade / 100);
  // Months are numbered from March as 0, and (153 * mp + 2) / 5 is the number of days before month
  // mp. Day 306 gives mp = 10, then day 306 - 306 + 1 = 1 and month 10 - 9 = 1, so 01/01.
  const long mp = (5 * jda + 2) / 153;
  const long jour = jda - (153 * mp + 2) / 5 + 1;
  const long mois = mp < 10 ? mp + 3 : mp - 9;
  deux_chiffres(sortie, jour);
  sortie[2] = '/';
  deux_chiffres(sortie + 3, mois);
  sortie[5] = ' ';
  deux_chiffres(sortie + 6, reste / 3600);
  sortie[8] = ':';
  deux_chiffres(sortie + 9, (reste / 60) % 60);
  sortie[11] = ':';
  deux_chiffres(sortie + 12, reste % 60);
}

namespace {

constexpr std::string_view MARQUE_SIGNEE = "X-Amz-";
constexpr std::string_view DEBUT_JWT = "eyJ";
constexpr std::string_view DEBUT_BASE64 = "base64-";
// The count includes the prefix for "eyJ" but starts after it for "base64-": "eyJabcdefghi" has 12
// characters and is masked, while "base64-abcdefghijk" has 11 and is kept.
constexpr std::size_t LONGUEUR_MIN_JETON = 12;
constexpr std::string_view SIGNATURE_RETIREE = "[signature retirée]";
constexpr std::string_view JETON_RETIRE = "[jeton retiré]";
constexpr std::string_view SUFFIXE_REESSAI = "on réessaie";

// Matched byte for byte, with no case folding, which is why some words appear in several forms.
constexpr std::array<std::string_view, 15> MOTS_ALERTE = {
    "panique", "erreur du panneau", "échec", "Échec", "refusé", "REFUSÉE", "Refusé", "arrêt (",
    "impossible", "n'a pas pu", "raté", "rien trouvé", "introuvable", "illisible", "sauté (",
};

constexpr std::array<bool, 256> table_delimiteurs() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\r\"'<>\\{}[]|()")) t[c] = true;
  return t;
}
constexpr auto DELIMITEURS = table_delimiteurs();

constexpr std::array<bool, 256> table_jeton() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<unsigned>(c)] = true;
  t['-'] = t['.'] = t['_'] = true;
  return t;
}
constexpr auto CARACTERES_JETON = table_jeton();

// The cast matters where char is signed: a byte of an accented letter would otherwise be a
// negative index.
bool delimiteur(char c) { return DELIMITEURS[static_cast<unsigned char>(c)]; }
bool car_jeton(char c) { return CARACTERES_JETON[static_cast<unsigned char>(c)]; }

// The length of the UTF-8 character at the start of `t` when it is a valid
// one, else 1: an invalid byte never carries the bytes after it along.
std::size_t longueur_caractere(std::string_view t) {
  const auto c = static_cast<unsigned char>(t.front());
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  // A lead byte announces 2 to 4 bytes, but the text may stop short or continue wrongly, so the
  // length counts only once the whole sequence has been checked.
  if (n == 1 || n > t.size() || !texte::utf8_valide(t.substr(0, n))) return 1;
  return n;
}

std::string retirer_signatures(std::string_view t) {
  std::size_t occ = t.find(MARQUE_SIGNEE);
  if (occ == std::string_view::npos) return std::string(t);
  std::string sortie;
  sortie.reserve(t.size());
  std::size_t copie = 0;
  while (occ != std::string_view::npos) {
    std::size_t debut = copie;
    // Walks back to the start of the word holding the mark, but never before `copie`, so text
    // already written or removed is not taken up again.
    for (std::size_t i = occ; i > copie; --i) {
      if (delimiteur(t[i - 1])) {
        debut = i;
        break;
      }
    }
    const std::size_t question = t.substr(debut, occ - debut).find('?');
    const bool sur_question = question != std::string_view::npos;
    // With no '?' in the word before the mark, only the part from the mark onward is removed.
    const std::size_t coupe = sur_question ? debut + question : occ;
    std::size_t fin = occ + MARQUE_SIGNEE.size();
    while (fin < t.size() && !delimiteur(t[fin])) ++fin;
    sortie.append(t.substr(copie, coupe - copie));
    if (sur_question) sortie += '?';
    sortie.append(SIGNATURE_RETIREE);
    copie = fin;
    // Searching from `fin` skips the other marks of the same word, so one URL yields one
    // replacement.
    occ = t.find(MARQUE_SIGNEE, fin);
  }
  sortie.append(t.substr(copie));
  return sortie;
}

// Masks runs of token characters that begin with either prefix, going left to right. `pos` is the
// first byte not yet copied, and each pass moves it forward, so the loop ends.
std::string retirer_jetons(std::string_view t) {
  std::string sortie;
  sortie.reserve(t.size());
  std::size_t pos = 0;
  std::size_t jwt = t.find(DEBUT_JWT);
  std::size_t b64 = t.find(DEBUT_BASE64);
  for (;;) {
    // A position found earlier is kept until `pos` passes it, which avoids searching the rest of
    // the text again for both prefixes on each pass.
    if (jwt != std::string_view::npos && jwt < pos) jwt = t.find(DEBUT_JWT, pos);
    if (b64 != std::string_view::npos && b64 < pos) b64 = t.find(DEBUT_BASE64, pos);
    // npos is the largest value, so the minimum is the nearer match, or npos only when neither
    // prefix is left.
    const std::size_t occ = std::min(jwt, b64);
    if (occ == std::string_view::npos) break;
    sortie.append(t.substr(pos, occ - pos));
    const bool base64 = occ == b64;
    const std::size_t corps = base64 ? occ + DEBUT_BASE64.size() : occ;
    std::size_t fin = corps;
    while (fin < t.size() && car_jeton(t[fin])) ++fin;
    if (fin - corps >= LONGUEUR_MIN_JETON) {
      sortie.append(JETON_RETIRE);
      pos = fin;
    } else if (!base64) {
      // Too short to be masked: only the 'e' is copied, and the search resumes at the next byte in
      // case a longer token starts inside.
      sortie += t[occ];
      pos = occ + 1;
    } else {
      // The short "base64-" is kept along with the character after it, taken whole so that a UTF-8
      // sequence is not split between two copies.
      std::size_t suite = corps;
      if (suite < t.size()) {
        suite += longueur_caractere(t.substr(suite));
      }
      sortie.append(t.substr(occ, suite - occ));
      pos = suite;
    }
  }
  sortie.append(t.substr(pos));
  return sortie;
}

// Resumes after partial writes and interruptions, and gives up silently on any other error, since
// there is nowhere left to report it.
void ecrire_tout(int fd, std::string_view octets) {
  while (!octets.empty()) {
    ssize_t n = ::write(fd, octets.data(), octets.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    octets.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writers share it; the size test and rename of a rotation take it alone, so a
// line never lands in a generation that is being pushed out.
std::shared_mutex& verrou_rotation() {
  static std::shared_mutex v;
  return v;
}

bool trop_gros(const std::filesystem::path& chemin) {
  struct stat st {};
  // A missing file, or one that stat cannot read, counts as small, so the caller simply goes on to
  // append.
  return ::stat(chemin.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > TAILLE_ROTATION;
}

void ajouter(const std::filesystem::path& chemin, std::string_view ligne) {
  int fd = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write of the whole line, so concurrent lines never interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, ligne.data(), ligne.size());
  ::close(fd);
}

// --- Fatal signals: everything the handler needs is prepared beforehand. ---

std::atomic<Appli*> appli_panique{nullptr};
// -1 until installer_panique has opened the journal; the handler then skips that copy.
std::atomic<int> fd_signal{-1};
// Seconds to add to UTC, refreshed by horodatage, because the handler cannot call localtime_r
// itself.
std::atomic<long> decalage_utc{0};
// The queue file's path, for the handler.
std::atomic<const char*> chemin_file_signal{nullptr};

struct SignalFatal {
  int numero;
  const char* texte;
};
constexpr std::array<SignalFatal, 5> SIGNAUX_FATALS = {{
    {SIGSEGV, "\npanique : signal SIGSEGV (accès mémoire invalide)\n"},
    {SIGBUS, "\npanique : signal SIGBUS (erreur de bus)\n"},
    {SIGILL, "\npanique : signal SIGILL (instruction illégale)\n"},
    {SIGFPE, "\npanique : signal SIGFPE (erreur arithmétique)\n"},
    {SIGABRT, "\npanique : signal SIGABRT (arrêt anormal)\n"},
}};

// Appends the queue line of a fatal signal: JSON with only "\n", "\"" and
// "\\" to escape, built in place. The file is opened here, not beforehand:
// each queued line replaces it whole.
void mettre_en_file_signal(const char* horodatage, const char* texte) {
  const char* chemin = chemin_file_signal.load(std::memory_order_relaxed);
  if (chemin == nullptr) return;
  char tampon[512];
  std::size_t n = 0;
  // Characters beyond the buffer are dropped, so an overlong text would cut the line short rather
  // than overrun the stack.
  auto ajouter_car = [&](char c) {
    if (n < sizeof tampon) tampon[n++] = c;
  };
  for (const char* c = "{\"ligne\":\""; *c != '\0'; ++c) ajouter_car(*c);
  for (const char* c = horodatage; *c != '\0'; ++c) ajouter_car(*c);
  ajouter_car(' ');
  std::size_t longueur = std::strlen(texte);
  while (longueur > 0 && texte[longueur - 1] == '\n') --longueur;  // trailing white space goes
  for (std::size_t i = 0; i < longueur; ++i) {
    const char c = texte[i];
    // The texts begin with a line break, which must be escaped for the entry to stay on one line
    // of the queue: the result looks like {"ligne":"01/01 00:00:00 \npanique : signal SIGBUS
    // (erreur de bus)"}.
    if (c == '\n') {
      ajouter_car('\\');
      ajouter_car('n');
    } else {
      if (c == '"' || c == '\\') ajouter_car('\\');
      ajouter_car(c);
    }
  }
  for (const char* c = "\"}\n"; *c != '\0'; ++c) ajouter_car(*c);
  int fd = ::open(chemin, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ecrire_tout(fd, {tampon, n});
  ::close(fd);
}

// Only arithmetic, open(2) and write(2): safe inside a signal handler.
extern "C" void sur_signal_fatal(int numero) {
  // Used as it stands if the number is not in the table.
  const char* texte = "\npanique : signal fatal\n";
  for (const auto& s : SIGNAUX_FATALS) {
    if (s.numero == numero) texte = s.texte;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  char brut[14];
  horodatage_brut(static_cast<std::int64_t>(ts.tv_sec) + decalage_utc.load(std::memory_order_relaxed), brut);
  char horodatage[sizeof brut + 1];
  // horodatage_brut leaves no terminating zero, and the loops here and in mettre_en_file_signal
  // need one.
  for (std::size_t i = 0; i < sizeof brut; ++i) horodatage[i] = brut[i];
  horodatage[sizeof brut] = '\0';
  char tampon[256];
  std::size_t n = 0;
  for (const char* c = horodatage; *c != '\0'; ++c) tampon[n++] = *c;
  tampon[n++] = ' ';
  for (const char* c = texte; *c != '\0' && n < sizeof tampon; ++c) tampon[n++] = *c;
  ecrire_tout(STDERR_FILENO, {tampon, n});
  int fd = fd_signal.load(std::memory_order_relaxed);
  if (fd >= 0) ecrire_tout(fd, {tampon, n});
  mettre_en_file_signal(horodatage, texte);
  // The handler was reset on entry: the signal ends the process once we return.
  raise(numero);
}

// Keeps the descriptor number of the signal handler pointing at journal.txt.
void reouvrir_fd_signal(const std::filesystem::path& chemin) {
  // The handler may already have loaded this number, so the number stays and dup3 changes the file
  // behind it in one step. Without this, a signal after a rotation would write to the renamed
  // journal. If the new file cannot be opened, the old descriptor stays in use.
  int ancien = fd_signal.load();
  if (ancien < 0) return;
  int nouveau = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (nouveau < 0) return;
  ::dup3(nouveau, ancien, O_CLOEXEC);
  ::close(nouveau);
}

void sur_terminate() {
  std::string description = "fin anormale";
  if (auto e = std::current_exception()) {
    // An exception_ptr does not give access to its exception, so it is thrown again here to reach
    // what().
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      description += std::string(" : ") + x.what();
    } catch (...) {
      description += " : exception inconnue";
    }
  }
  // The pointer is null until installer_panique has run, and then nothing is logged.
  if (Appli* app = appli_panique.load()) panique(*app, description);
  // Already logged: abort without a second line.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

std::string horodatage() { return horodatage(std::chrono::system_clock::now()); }

std::string horodatage(std::chrono::system_clock::time_point moment) {
  const time_t t = std::chrono::system_clock::to_time_t(moment);
  tm local{};
  if (::localtime_r(&t, &local) != nullptr) {
    // Done on each successful call, so a long-running process follows clock changes such as summer
    // time. The UTC fallback below leaves the last known offset alone.
    decalage_utc.store(local.tm_gmtoff, std::memory_order_relaxed);
  } else {
    ::gmtime_r(&t, &local);
  }
  char tampon[32];
  std::snprintf(tampon, sizeof tampon, "%02d/%02d %02d:%02d:%02d", local.tm_mday, local.tm_mon + 1,
                local.tm_hour, local.tm_min, local.tm_sec);
  return tampon;
}

// Signatures go first: the "[jeton retiré]" mark contains delimiters, so putting it inside a
// signed URL would end the signature cut early and leave the parameters after it in the log.
std::string masquer_secrets(std::string_view texte) {
  return retirer_jetons(retirer_signatures(texte));
}

// A line that announces a retry is no alert, whatever other words it holds: "échec, on réessaie"
// gives false. Trailing white space is trimmed first, because ecrire passes the line with its
// final line break.
bool est_alerte(std::string_view ligne) {
  ligne = texte::rogner_fin(ligne);
  if (ligne.ends_with(SUFFIXE_REESSAI)) return false;
  return std::any_of(MOTS_ALERTE.begin(), MOTS_ALERTE.end(),
                     [&](std::string_view mot) { return ligne.find(mot) != std::string_view::npos; });
}

namespace {

std::mutex& verrou_fils_file() {
  static std::mutex v;
  return v;
}

}  // namespace

// Takes the mutex between this process's threads, then an flock that other processes also respect.
// The flock sits on a neighbouring ".verrou" file because ecrire_file replaces the queue itself: a
// lock on the replaced file would not stop whoever opens the new one.
VerrouFile::VerrouFile(const std::filesystem::path& file) : fils_(verrou_fils_file()) {
  std::filesystem::path chemin = file;
  chemin += ".verrou";
  descripteur_ = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descripteur_ < 0) return;
  while (::flock(descripteur_, LOCK_EX) != 0) {
    // flock blocks until the lock is free, and a signal may cut that wait short, which is no
    // failure.
    if (errno == EINTR) continue;
    ::close(descripteur_);
    // -1 tells the destructor that there is no descriptor left to close.
    descripteur_ = -1;
    return;
  }
}

VerrouFile::~VerrouFile() {
  // Closing the only descriptor of this open file lets the lock go.
  if (descripteur_ >= 0) ::close(descripteur_);
}

std::optional<std::filesystem::path> chemin_file(Appli& app) { return fichiers::chemin(app, NOM_FILE); }

// Returns the raw JSON lines, undecoded; lire_ligne decodes them one by one. A missing file gives
// an empty list, and so does one holding invalid UTF-8 anywhere.
std::vector<std::string> lire_file(const std::filesystem::path& chemin) {
  std::vector<std::string> lignes;
  const std::string contenu = fichiers::lire_tout(chemin).value_or("");
  if (!texte::utf8_valide(contenu)) return lignes;
  std::istringstream flux(contenu);
  for (std::string ligne; std::getline(flux, ligne);) {
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    lignes.push_back(std::move(ligne));
  }
  return lignes;
}

void ecrire_file(const std::filesystem::path& chemin, const std::vector<std::string>& lignes) {
  std::string sortie;
  for (const auto& l : lignes) {
    sortie += l;
    sortie += '\n';
  }
  (void)fichiers::ecrire_atomique(chemin, sortie);
}

void mettre_en_file(Appli& app, std::string_view texte) {
  auto chemin = chemin_file(app);
  if (!chemin) return;
  // Held from the read to the rewrite: two writers reading the same queue would otherwise each
  // write back a version without the other's line.
  VerrouFile verrou(*chemin);
  std::vector<std::string> lignes = lire_file(*chemin);
  nlohmann::json objet = {{"ligne", std::string(texte)}};
  // Paths may hold bytes that are not UTF-8: replace them rather than lose the line.
  lignes.push_back(objet.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The oldest lines go first, so a queue nobody empties stays bounded and keeps the latest
  // alerts.
  if (lignes.size() > LIGNES_EN_FILE) {
    lignes.erase(lignes.begin(), lignes.end() - static_cast<std::ptrdiff_t>(LIGNES_EN_FILE));
  }
  ecrire_file(*chemin, lignes);
}

// Gives nullopt instead of throwing for a damaged entry, such as one cut off during a crash, so
// the caller can pass over it. Other fields in the object are ignored.
std::optional<std::string> lire_ligne(std::string_view ligne) {
  auto valeur = nlohmann::json::parse(ligne, nullptr, false);
  if (valeur.is_discarded() || !valeur.is_object()) return std::nullopt;
  auto it = valeur.find("ligne");
  if (it == valeur.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void ecrire(Appli& app, std::string_view message) {
  std::string ligne = horodatage(app.horloge().maintenant());
  ligne += ' ';
  // Masked before the first output, so standard error, the queue and the journal all receive the
  // same cleaned text.
  ligne += masquer_secrets(message);
  ligne += '\n';
  ecrire_tout(STDERR_FILENO, ligne);
  if (est_alerte(ligne)) mettre_en_file(app, texte::rogner_fin(ligne));

  // After the uninstall, standard error only: the data folder stays gone.
  if (fichiers::donnees_retirees.load()) return;
  auto dossier = app.dossier_donnees();
  if (!dossier) return;
  std::error_code ec;
  std::filesystem::create_directories(*dossier, ec);
  const auto chemin = *dossier / NOM_JOURNAL;
  {
    std::shared_lock partage(verrou_rotation());
    // The usual case: the file is small enough, and writers append side by side under the shared
    // lock.
    if (!trop_gros(chemin)) {
      ajouter(chemin, ligne);
      return;
    }
  }
  {
    std::unique_lock seul(verrou_rotation());
    // Tested again because the lock was released in between: another thread may have rotated
    // already, and a second rename would replace the generation just set aside with a nearly empty
    // journal.
    if (trop_gros(chemin)) {
      std::filesystem::rename(chemin, *dossier / NOM_JOURNAL_PRECEDENT, ec);
      // Still under the exclusive lock, so no other writer of this process appends before the
      // handler's descriptor has moved to the new file.
      if (!ec) reouvrir_fd_signal(chemin);
    }
  }
  // If the rename failed, the line still goes to the oversized file, and the next call tries the
  // rotation again.
  std::shared_lock partage(verrou_rotation());
  ajouter(chemin, ligne);
}

void panique(Appli& app, std::string_view description) {
  // The line break puts the description on its own line under the timestamp, the same shape as the
  // handler's texts. The word "panique" is also what makes est_alerte queue it.
  ecrire(app, "\npanique : " + std::string(description));
}

namespace {
void tenue(Appli& app, std::string_view ligne) { ecrire(app, ligne); }
// Every application's task and thread panics reach its journal, and so do
// the holds of its runtimes' workers.
[[maybe_unused]] const bool PANIQUES_AU_JOURNAL = (Appli::rapporter_paniques_par(&panique), true);
// The comma expression does the registration while this file's variables are initialised; the
// constant exists only to give it a place to run.
[[maybe_unused]] const bool TENUES_AU_JOURNAL = (Appli::rapporter_tenues_par(&tenue), true);
}  // namespace

// Prepares what the fatal paths need, then installs them, with the signal handlers last so that
// none can run before its data is ready. The application must outlive the installation, since its
// address is kept for sur_terminate.
void installer_panique(Appli& app) {
  Appli::rapporter_paniques_par(&panique);
  appli_panique.store(&app);
  (void)horodatage();  // caches the local offset for the signal handler
  if (auto dossier = app.dossier_donnees()) {
    std::error_code ec;
    std::filesystem::create_directories(*dossier, ec);
    const auto chemin = *dossier / NOM_JOURNAL;
    int fd = ::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // The new descriptor is published before the old one is closed, so a repeated call leaks
      // nothing.
      int ancien = fd_signal.exchange(fd);
      if (ancien >= 0) ::close(ancien);
    }
    // Every path ever given stays alive: the handler may still be reading an older one.
    static std::mutex verrou;
    // A deque does not move its elements when it grows at the end, so the c_str() pointers handed
    // out earlier stay valid; a vector would move the strings.
    static std::deque<std::string> chemins;
    std::lock_guard l(verrou);
    chemin_file_signal.store(chemins.emplace_back((*dossier / NOM_FILE).string()).c_str());
  }
  std::set_terminate(sur_terminate);

  // The calling thread's own signal stack, unless it has one already (a
  // sanitizer's, which it frees itself when the thread ends).
  stack_t actuelle{};
  // After a stack overflow the handler has no room on the normal stack, and SA_ONSTACK below has
  // an effect only on a thread that has an alternate one.
  if (::sigaltstack(nullptr, &actuelle) == 0 && (actuelle.ss_flags & SS_DISABLE) != 0) {
    static std::vector<char> pile_secours(64 * 1024);
    stack_t pile{};
    pile.ss_sp = pile_secours.data();
    pile.ss_size = pile_secours.size();
    ::sigaltstack(&pile, nullptr);
  }
  struct sigaction action {};
  action.sa_handler = sur_signal_fatal;
  // SA_RESETHAND restores the default action on entry, so the handler's own raise ends the process
  // instead of calling it again.
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const auto& s : SIGNAUX_FATALS) ::sigaction(s.numero, &action, nullptr);
}

// The returned function keeps only the application's address and must not be called after the
// application is gone.
std::function<void(std::string_view)> rappel_ecrire(Appli& app) {
  return [app = &app](std::string_view message) { ecrire(*app, message); };
}

}  // namespace vrix::journal
