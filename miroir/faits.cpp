/*
 * Reads, appends to and compacts ledgers kept as JSON lines in the data folder, and puts local
 * files in their sending order. The facts ledger sits in one process-wide cache: a read compares
 * the file's signature with the cached one, compacts a file over the limit first, and hands out a
 * shared list from which an index by path is built. An append writes to the file, then brings a
 * list already loaded for that path up to date. The brought-back paths have their own cache and
 * lock. Neither mutex is recursive, so a function that takes a lock must not be called with that
 * lock held.
 */
#include "miroir/faits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fichiers.hpp"
#include "base/texte.hpp"
#include "miroir/etat.hpp"
#include "noyau/appli.hpp"
#include "service/commun.hpp"
#include "service/journal.hpp"
#include "service/registre.hpp"

namespace vrix::miroir {

namespace {

using nlohmann::json;

// The two places take the kept count, then the unreadable count. The text goes through
// `fmt::runtime`, so a mismatch with the arguments shows at run time and not at build time.
constexpr std::string_view LIGNE_COMPACTION = "miroir : registre des faits compacté, {} lignes gardées, {} illisibles écartées";

// What tells that the ledger changed: its modification time and its size.
struct Signature {
  // False, with the other fields at zero, when `stat` fails. Two such signatures are equal, so the
  // empty list of a missing file stays cached until the file appears.
  bool present = false;
  std::int64_t secondes = 0;
  std::int64_t nanosecondes = 0;
  std::uint64_t taille = 0;
  bool operator==(const Signature&) const = default;
};

// Size is compared as well as time because two writes can fall within one step of the file
// system's clock; an append then still shows by the longer file.
Signature signature_de(const fs::path& chemin) {
  struct stat s{};
  if (::stat(chemin.c_str(), &s) != 0) return {};
  return {true, s.st_mtim.tv_sec, s.st_mtim.tv_nsec, static_cast<std::uint64_t>(s.st_size)};
}

// The process-wide copy of the done ledger. The path is kept with it so that
// a data folder other than the one read never serves this list.
struct CacheFaits {
  std::mutex verrou;
  bool charge = false;
  fs::path chemin;
  Signature signature;
  // Not null once `charge` is true. It is changed in place only while the cache is its sole owner;
  // otherwise a copy takes its place, so a reader's list never moves under it.
  std::shared_ptr<std::vector<Fait>> liste;
  std::shared_ptr<const IndexDesFaits> index;  // of `liste`; none until asked after a change
  // The ledger as the last compaction left it: unchanged, it would give the same file.
  fs::path chemin_compacte;
  // Means something only together with `chemin_compacte`: the same signature under another path
  // does not skip a run.
  std::optional<Signature> apres_compaction;
};

CacheFaits& cache() {
  static CacheFaits c;
  return c;
}

// Unlike the facts cache, this one keeps no signature: once loaded for a path, the set is trusted
// over the file, and later changes by another writer are not seen while it holds entries.
struct Rapatries {
  std::mutex verrou;
  bool charge = false;
  fs::path chemin;
  std::set<std::string> chemins;
};

Rapatries& rapatries() {
  static Rapatries r;
  return r;
}

// `write` may take fewer bytes than asked, so the rest is sent again until none is left. An
// interrupted call is retried, and a return of 0 counts as a failure, which keeps the loop from
// spinning. On false, part of the bytes may already be in the file.
bool tout_ecrire(int fd, std::string_view octets) {
  while (!octets.empty()) {
    const ssize_t n = ::write(fd, octets.data(), octets.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    octets.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opened for appending (created 0666), a cut last line ended first; -1 on failure.
int ouvrir_registre(const fs::path& chemin) {
  // Read access is needed for the `pread` of the last byte below. With O_APPEND each write lands
  // at the end of the file, whatever the descriptor's position.
  const int fd = ::open(chemin.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat s{};
  if (::fstat(fd, &s) == 0 && s.st_size > 0) {
    // Starts as a line feed so that a failed `pread` adds nothing to the file.
    char dernier = '\n';
    if (::pread(fd, &dernier, 1, s.st_size - 1) == 1 && dernier != '\n' && !tout_ecrire(fd, "\n")) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Reads a file line by line, with each line's offset; the last line may lack its line feed.
class LecteurLignes {
 public:
  explicit LecteurLignes(int fd) : fd_(fd) {}

  struct Ligne {
    std::uint64_t decalage;
    // Points into the reader's buffer: valid until the next call of `suivante`, which may erase or
    // grow that buffer.
    std::string_view texte;
  };

  // Gives the next line from the buffer, or drops the bytes already handed out, reads one more
  // block and looks again. A file ending in a line feed gives no extra empty line. None means the
  // end or a read error; `erreur` tells which.
  std::optional<Ligne> suivante() {
    for (;;) {
      // A long line is scanned once, not again after every read.
      const auto fin = tampon_.find('\n', std::max(debut_, vu_));
      if (fin != std::string::npos) {
        // `origine_` is the file offset of the buffer's first byte. With 65536 bytes already
        // dropped and `debut_` at 10, the line starts at offset 65546.
        Ligne l{origine_ + debut_, std::string_view(tampon_).substr(debut_, fin - debut_)};
        debut_ = fin + 1;
        return l;
      }
      if (fini_) {
        if (debut_ >= tampon_.size()) return std::nullopt;
        Ligne l{origine_ + debut_, std::string_view(tampon_).substr(debut_)};
        debut_ = tampon_.size();
        return l;
      }
      // Dropping the consumed bytes keeps memory near one block plus the longest line, and
      // `origine_` moves by the same amount so that offsets stay true.
      tampon_.erase(0, debut_);
      origine_ += debut_;
      debut_ = 0;
      const std::size_t avant = tampon_.size();
      vu_ = avant;
      tampon_.resize(avant + BLOC);
      ssize_t n;
      do {
        n = ::read(fd_, tampon_.data() + avant, BLOC);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        erreur_ = true;
        // Takes away the zero bytes that the resize added, so they can never pass for file
        // content.
        tampon_.resize(avant);
        return std::nullopt;
      }
      tampon_.resize(avant + static_cast<std::size_t>(n));
      // The loop goes round once more after the end, which lets a last line without a line feed
      // come out.
      if (n == 0) fini_ = true;
    }
  }

  bool erreur() const { return erreur_; }

 private:
  static constexpr std::size_t BLOC = 1 << 16;
  int fd_;
  std::string tampon_;
  std::size_t debut_ = 0;
  std::size_t vu_ = 0;  // bytes before it hold no line feed
  std::uint64_t origine_ = 0;
  bool fini_ = false;
  bool erreur_ = false;
};

// Owns the descriptor and closes it on every way out, which the many early returns of a compaction
// rely on. A negative value is accepted and not closed, so callers test `fd` after construction.
// Copying is barred because two owners would close the same number twice.
struct Descripteur {
  int fd;
  explicit Descripteur(int f) : fd(f) {}
  ~Descripteur() {
    if (fd >= 0) ::close(fd);
  }
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
};

// What one compaction did; none when it failed and left the ledger as it was.
struct Compaction {
  std::uint64_t gardees = 0;
  std::uint64_t illisibles = 0;
};

// What no reader takes: not UTF-8 (a write torn by a full disk), or not a record.
bool illisible(std::string_view ligne) { return !texte::utf8_valide(ligne) || !lire_ligne_de_fait(ligne); }

// Duplicate lines are found by a hash of their bytes and their length, then
// confirmed against the first copy's bytes read back from the file, so that
// a collision never drops a line and no line is held in memory. Lines no
// reader takes are dropped: kept, one of them would stop every later run.
std::optional<Compaction> compacter(const fs::path& chemin) {
  Descripteur source(::open(chemin.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.fd < 0) return std::nullopt;
  struct Copie {
    // Offset of the first copy, from which its bytes are read back for comparison.
    std::uint64_t decalage;
    // Line number of the latest copy so far, counted from 0; the one line of the group that is
    // kept.
    std::uint64_t derniere;
  };
  struct CleLigne {
    std::size_t empreinte;
    std::size_t longueur;
    bool operator==(const CleLigne&) const = default;
  };
  struct HacherCle {
    std::size_t operator()(const CleLigne& c) const { return c.empreinte ^ (c.longueur * 0x9E3779B97F4A7C15ull); }
  };
  std::unordered_map<CleLigne, std::vector<Copie>, HacherCle> vues;
  std::uint64_t lignes = 0;
  Compaction compte;
  std::string relue;
  {
    LecteurLignes lecteur(source.fd);
    while (auto l = lecteur.suivante()) {
      if (illisible(l->texte)) {
        ++compte.illisibles;
        // Dropped lines are numbered too, because the second pass counts them as well; `garder`
        // would otherwise point at the wrong lines.
        ++lignes;
        continue;
      }
      // One key can hold several entries, one for each distinct text that shares the hash and the
      // length.
      auto& copies = vues[{std::hash<std::string_view>{}(l->texte), l->texte.size()}];
      bool trouvee = false;
      for (auto& c : copies) {
        relue.resize(l->texte.size());
        // `pread` leaves the descriptor's position alone, so the reader's own sequence of reads
        // goes on undisturbed.
        if (::pread(source.fd, relue.data(), relue.size(), static_cast<off_t>(c.decalage)) !=
            static_cast<ssize_t>(relue.size())) {
          return std::nullopt;
        }
        if (relue == l->texte) {
          // The line moves to its later place: the last line of a path counts, so the order of
          // last copies is what must survive.
          c.derniere = lignes;
          trouvee = true;
          break;
        }
      }
      if (!trouvee) copies.push_back({l->decalage, lignes});
      ++lignes;
    }
    if (lecteur.erreur()) return std::nullopt;
  }
  // One bit per line is all that the second pass needs; unreadable lines keep false.
  std::vector<bool> garder(lignes, false);
  for (const auto& [cle, copies] : vues) {
    for (const auto& c : copies) garder[c.derniere] = true;
    compte.gardees += copies.size();
  }
  // Frees the table before the second pass, which no longer uses it.
  vues.clear();

  fs::path compact = chemin;
  // Turns `miroir-faits.jsonl` into `miroir-faits.compact.jsonl` in the same folder, so the rename
  // stays within one file system and replaces the ledger in one step.
  compact.replace_extension("compact.jsonl");
  // O_TRUNC empties what an interrupted run may have left under this name.
  Descripteur sortie(::open(compact.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (sortie.fd < 0) return std::nullopt;
  // The first pass left the position at the end. A fresh reader is needed too, since the first one
  // remembers that it finished.
  if (::lseek(source.fd, 0, SEEK_SET) != 0) return std::nullopt;
  LecteurLignes lecteur(source.fd);
  std::string tampon;
  std::uint64_t numero = 0;
  while (auto l = lecteur.suivante()) {
    if (numero < lignes && garder[numero]) {
      tampon.append(l->texte);
      // Every kept line gets a line feed, including a last line that had none.
      tampon += '\n';
      // Written out in pieces of about 1 MiB, which bounds memory without one system call per
      // line.
      if (tampon.size() >= (1u << 20)) {
        if (!tout_ecrire(sortie.fd, tampon)) return std::nullopt;
        tampon.clear();
      }
    }
    ++numero;
  }
  if (lecteur.erreur() || !tout_ecrire(sortie.fd, tampon)) return std::nullopt;
  // On disk before it replaces the ledger: a crash must never leave an empty one.
  if (::fsync(sortie.fd) != 0) return std::nullopt;
  std::error_code ec;
  fs::rename(compact, chemin, ec);
  if (ec) return std::nullopt;
  (void)fichiers::synchroniser_dossier(chemin);
  return compte;
}

void compacter_et_noter(Appli& app, const fs::path& chemin) {
  if (auto fait = compacter(chemin))
    journal::ecrire(app, fmt::format(fmt::runtime(LIGNE_COMPACTION), fait->gardees, fait->illisibles));
}

// Under the cache lock. A ledger left over the limit by the last compaction
// and unchanged since would compact into the same file: that run is skipped.
void compacter_sous_verrou(Appli& app, CacheFaits& c, const fs::path& chemin) {
  const Signature avant = signature_de(chemin);
  if (c.apres_compaction && c.chemin_compacte == chemin && *c.apres_compaction == avant) return;
  compacter_et_noter(app, chemin);
  c.chemin_compacte = chemin;
  // Taken again after the run, since the rename puts a new file with its own time and size in
  // place.
  c.apres_compaction = signature_de(chemin);
}

std::vector<Fait> lire_fichier_faits(const fs::path& chemin) {
  std::vector<Fait> faits;
  Descripteur fd(::open(chemin.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return faits;
  LecteurLignes lecteur(fd.fd);
  while (auto l = lecteur.suivante()) {
    // Lines that do not parse are skipped without stopping the read, so one torn write costs one
    // record.
    if (auto f = lire_ligne_de_fait(l->texte)) faits.push_back(std::move(*f));
  }
  return faits;
}

// The caller holds `r.verrou`. Without a data folder the path is empty and so is the set, and that
// state is cached like any other until the folder's path changes.
void charger_rapatries(Appli& app, Rapatries& r) {
  const fs::path chemin = chemin_donnees(app, NOM_RAPATRIES).value_or(fs::path());
  if (r.charge && r.chemin == chemin) return;
  r.chemins = lire_rapatries(app);
  r.chemin = chemin;
  r.charge = true;
}

}  // namespace

// Takes no lock of this file. False can also follow a partial write; the next append then ends the
// cut line before adding its own.
bool ajouter_au_registre(const fs::path& chemin, std::string_view lignes) {
  const int fd = ouvrir_registre(chemin);
  if (fd < 0) return false;
  const bool ok = tout_ecrire(fd, lignes);
  ::close(fd);
  return ok;
}

std::string ligne_de_fait(const Fait& f) {
  nlohmann::ordered_json o;
  // `dump` throws on text that is not valid UTF-8, and file names may hold any bytes, so both
  // strings are passed through `remplacer_invalides` first.
  o["chemin"] = texte::remplacer_invalides(f.chemin);
  o["taille"] = f.taille;
  o["modifie"] = f.modifie;
  o["fichier"] = texte::remplacer_invalides(f.fichier);
  return o.dump();
}

std::optional<Fait> lire_ligne_de_fait(std::string_view ligne) {
  // The false argument turns parse errors into a discarded value instead of an exception.
  const json o = json::parse(ligne, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  auto chemin = o.find("chemin");
  auto taille = o.find("taille");
  auto modifie = o.find("modifie");
  // Only non-negative integers pass: -1 is parsed as a signed number and 1.5 as a float, and both
  // reject the line.
  if (chemin == o.end() || !chemin->is_string() || taille == o.end() || !taille->is_number_unsigned() ||
      modifie == o.end() || !modifie->is_number_unsigned()) {
    return std::nullopt;
  }
  Fait f{chemin->get<std::string>(), taille->get<std::uint64_t>(), modifie->get<std::uint64_t>(), {}};
  // `fichier` may be absent and is then empty, but a value of another type rejects the whole line.
  if (auto fichier = o.find("fichier"); fichier != o.end()) {
    if (!fichier->is_string()) return std::nullopt;
    f.fichier = fichier->get<std::string>();
  }
  return f;
}

void noter_fait(Appli& app, const fs::path& chemin, std::uint64_t taille, std::uint64_t modifie,
                std::string_view fichier) {
  ajouter_faits(app, {Fait{registre::cle_du_chemin(chemin), taille, modifie, std::string(fichier)}});
}

// Writes one line per fact and stops at the first failed write; the facts before it stay written.
// The lock is held from opening to the new signature, so threads of this process cannot mix their
// lines or read a half-updated list.
void ajouter_faits(Appli& app, const std::vector<Fait>& faits) {
  auto& c = cache();
  std::lock_guard verrou(c.verrou);
  auto chemin = chemin_donnees(app, NOM_FAITS);
  if (!chemin) return;
  Descripteur fd(ouvrir_registre(*chemin));
  if (fd.fd < 0) return;
  // A cache that was never loaded, or was loaded for another path, is left alone: the next read
  // fills it from the file.
  const bool suivi = c.charge && c.chemin == *chemin;
  for (const auto& f : faits) {
    if (!tout_ecrire(fd.fd, ligne_de_fait(f) + "\n")) break;
    if (!suivi) continue;
    // Readers keep the list they were given: a shared list is copied first.
    if (c.liste.use_count() > 1) c.liste = std::make_shared<std::vector<Fait>>(*c.liste);
    c.liste->push_back(f);
  }
  if (suivi) {
    // The signature takes in this append, so the next read does not load the whole file again for
    // it. The index no longer fits the list and is dropped.
    c.signature = signature_de(*chemin);
    c.index.reset();
  }
}

// A size equal to LIMITE_FAITS is read as it is; one byte more brings a compaction first. With no
// data folder the list is empty, never null.
Faits lire_faits(Appli& app) {
  auto& c = cache();
  std::lock_guard verrou(c.verrou);
  auto chemin = chemin_donnees(app, NOM_FAITS);
  Signature signature;
  if (chemin) {
    // Taken before the file is read: should another process append during the read, the stored
    // signature is the older one and the next call reads again.
    signature = signature_de(*chemin);
    if (signature.present && signature.taille > LIMITE_FAITS) {
      compacter_sous_verrou(app, c, *chemin);
      signature = signature_de(*chemin);
    }
  }
  const fs::path lu = chemin.value_or(fs::path());
  if (!c.charge || c.chemin != lu || c.signature != signature) {
    c.liste = std::make_shared<std::vector<Fait>>(chemin ? lire_fichier_faits(*chemin) : std::vector<Fait>{});
    c.index.reset();
    c.chemin = lu;
    c.signature = signature;
    c.charge = true;
  }
  return c.liste;
}

void compacter_faits(Appli& app) {
  auto& c = cache();
  std::lock_guard verrou(c.verrou);
  if (auto chemin = chemin_donnees(app, NOM_FAITS)) compacter_et_noter(app, *chemin);
}

// Copies the whole table for the caller; `index_partage` avoids that cost.
IndexDesFaits index_des_faits(Appli& app) { return *index_partage(app); }

// The index is built outside the lock so that a large ledger does not block appends. `lire_faits`
// takes the lock itself, hence the separate scopes. Comparing pointers is enough: while `faits` is
// held here, an append goes to a new copy of the list, so the same pointer means the same content.
std::shared_ptr<const IndexDesFaits> index_partage(Appli& app) {
  const auto faits = lire_faits(app);
  auto& c = cache();
  {
    std::lock_guard verrou(c.verrou);
    if (c.index && c.liste == faits) return c.index;
  }
  auto index = std::make_shared<IndexDesFaits>();
  index->reserve(faits->size());
  // Later lines overwrite earlier ones, which makes the last line of a path count.
  for (const auto& f : *faits) index->insert_or_assign(f.chemin, std::pair{f.taille, f.modifie});
  std::lock_guard verrou(c.verrou);
  // Kept only while it still describes the list the cache holds.
  if (c.liste == faits) c.index = index;
  return index;
}

// Keeps the ledger's order and its repeated paths, unlike the index, which holds one entry per
// path.
std::vector<std::pair<std::string, std::string>> faits_par_fichier(Appli& app) {
  const auto faits = lire_faits(app);
  std::vector<std::pair<std::string, std::string>> sortie;
  sortie.reserve(faits->size());
  for (const auto& f : *faits) sortie.emplace_back(f.chemin, f.fichier);
  return sortie;
}

// Old lines stay in the ledger; only new ones are added. Moving `/r/x` to `/r/y` turns
// `/r/x/s.als` into `/r/y/s.als`, while `/r/xx/t.wav` is left out because components are compared,
// not characters.
void deplacer_faits(Appli& app, const fs::path& ancien, const fs::path& nouveau) {
  const auto faits = lire_faits(app);
  const auto prefixe = commun::composantes(ancien);
  // An empty prefix would match every path in the ledger.
  if (prefixe.empty()) return;
  std::map<std::string, Fait> copies;
  for (const auto& f : *faits) {
    const auto c = commun::composantes(fs::path(f.chemin));
    if (c.size() < prefixe.size() || !std::equal(prefixe.begin(), prefixe.end(), c.begin())) continue;
    fs::path chemin = nouveau;
    for (std::size_t i = prefixe.size(); i < c.size(); ++i) chemin /= c[i];
    std::string_view cle = f.chemin;
    while (cle.size() > 1 && cle.ends_with('/')) cle.remove_suffix(1);
    // Keyed by the old path without trailing slashes, so several lines of one path give a single
    // new line with the last values. The map also makes the written order that of the old paths.
    copies.insert_or_assign(std::string(cle), Fait{registre::cle_du_chemin(chemin), f.taille, f.modifie, f.fichier});
  }
  if (copies.empty()) return;
  std::vector<Fait> a_ecrire;
  a_ecrire.reserve(copies.size());
  for (auto& [cle, f] : copies) a_ecrire.push_back(std::move(f));
  ajouter_faits(app, a_ecrire);
}

// Reads the file afresh without touching the cache or its lock, which lets `charger_rapatries`
// call it with the lock held.
std::set<std::string> lire_rapatries(Appli& app) {
  std::set<std::string> chemins;
  auto chemin = chemin_donnees(app, NOM_RAPATRIES);
  if (!chemin) return chemins;
  Descripteur fd(::open(chemin->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return chemins;
  LecteurLignes lecteur(fd.fd);
  while (auto l = lecteur.suivante()) {
    const json o = json::parse(l->texte, nullptr, false);
    if (o.is_discarded() || !o.is_object()) continue;
    if (auto c = o.find("chemin"); c != o.end() && c->is_string()) chemins.insert(c->get<std::string>());
  }
  return chemins;
}

// `f` runs with the lock held: it must not call back into the functions that take it, nor keep the
// reference past its return.
void avec_rapatries(Appli& app, const std::function<void(const std::set<std::string>&)>& f) {
  auto& r = rapatries();
  std::lock_guard verrou(r.verrou);
  if (r.chemins.empty()) r.charge = false;
  charger_rapatries(app, r);
  f(r.chemins);
}

bool est_rapatrie(Appli& app, const fs::path& chemin) {
  auto& r = rapatries();
  std::lock_guard verrou(r.verrou);
  charger_rapatries(app, r);
  return r.chemins.contains(registre::cle_du_chemin(chemin));
}

void noter_rapatrie(Appli& app, const fs::path& chemin) {
  const std::string texte = registre::cle_du_chemin(chemin);
  fs::path fichier;
  {
    auto& r = rapatries();
    std::lock_guard verrou(r.verrou);
    charger_rapatries(app, r);
    // A path already in the set returns here, so it is not written twice.
    if (!r.chemins.insert(texte).second) return;
    // The path is copied under the lock and the append is done after its release, so readers do
    // not wait on the disk.
    fichier = r.chemin;
  }
  if (fichier.empty()) return;
  nlohmann::ordered_json o;
  o["chemin"] = texte;
  ajouter_au_registre(fichier, o.dump() + "\n");
}

// Builds one 64-bit key per file, sorts the keys, then moves the files. The lock covers the whole
// sort because the order is read from the shared set.
std::vector<FichierLocal> trier_pour_montee(Appli& app, std::vector<FichierLocal> fichiers) {
  auto& r = rapatries();
  std::lock_guard verrou(r.verrou);
  charger_rapatries(app, r);
  const std::size_t n = fichiers.size();
  std::vector<OrdreDeMontee> ordres;
  ordres.reserve(n);
  for (const auto& f : fichiers) ordres.push_back(ordre_de_montee(r.chemins, f));
  // The files of a project folder come together and share their texts: the
  // texts are compared once per folder, each file then sorts on numbers.
  auto meme_dossier = [](const OrdreDeMontee& a, const OrdreDeMontee& b) {
    return std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b) && std::get<3>(a) == std::get<3>(b);
  };
  auto dossier_avant = [](const OrdreDeMontee& a, const OrdreDeMontee& b) {
    return std::tie(std::get<1>(a), std::get<2>(a), std::get<3>(a)) <
           std::tie(std::get<1>(b), std::get<2>(b), std::get<3>(b));
  };
  std::vector<std::size_t> debuts;  // the first file of each run of one folder
  for (std::size_t i = 0; i < n; ++i)
    if (i == 0 || !meme_dossier(ordres[i], ordres[i - 1])) debuts.push_back(i);
  std::vector<std::size_t> par_ordre(debuts.size());
  std::iota(par_ordre.begin(), par_ordre.end(), std::size_t{0});
  std::ranges::stable_sort(par_ordre,
                           [&](std::size_t a, std::size_t b) { return dossier_avant(ordres[debuts[a]], ordres[debuts[b]]); });
  // Folders that compare equal get the same rank even from separate runs. For runs X, Y, X the
  // order is 0, 2, 1 and the ranks are X 0, Y 2, X 0; the gap is harmless since only the order
  // counts.
  std::vector<std::uint64_t> rang(debuts.size());
  for (std::size_t k = 0; k < par_ordre.size(); ++k) {
    const bool egal = k > 0 && !dossier_avant(ordres[debuts[par_ordre[k - 1]]], ordres[debuts[par_ordre[k]]]);
    rang[par_ordre[k]] = egal ? rang[par_ordre[k - 1]] : k;
  }
  // (key, index): the index keeps files of equal keys in their order.
  std::vector<std::pair<std::uint64_t, std::size_t>> cles(n);
  for (std::size_t i = 0, j = 0; i < n; ++i) {
    if (j + 1 < debuts.size() && debuts[j + 1] == i) ++j;
    const OrdreDeMontee& o = ordres[i];
    // The first element goes to the top bit, the folder rank to the middle, the last element to
    // the lowest bit. This holds while both outer elements are 0 or 1. With 0, rank 2 and 1 the
    // key is 5; with a last element of 0 it is 4 and sorts before it.
    cles[i] = {(std::uint64_t{std::get<0>(o)} << 63) | (rang[j] << 1) | std::uint64_t{std::get<4>(o)}, i};
  }
  std::ranges::sort(cles);
  // Place k takes the file at `source[k]`; the cycles are followed in place,
  // so that a file already in its place never moves.
  std::vector<std::size_t> source(n);
  for (std::size_t k = 0; k < n; ++k) source[k] = cles[k].second;
  for (std::size_t debut = 0; debut < n; ++debut) {
    if (source[debut] == debut) continue;
    // One file is set aside to open a hole, and each move fills the hole and opens the next. With
    // `source` 2, 0, 1: place 0 takes file 2, place 2 takes file 1, and place 1 gets the file
    // held. Marking `source[k] = k` keeps later turns from walking the cycle again.
    FichierLocal tenu = std::move(fichiers[debut]);
    std::size_t k = debut;
    while (source[k] != debut) {
      const std::size_t s = source[k];
      fichiers[k] = std::move(fichiers[s]);
      source[k] = k;
      k = s;
    }
    fichiers[k] = std::move(tenu);
    source[k] = k;
  }
  return fichiers;
}

std::optional<fs::path> chemin_place_liberee(Appli& app) {
  auto dossier = app.dossier_donnees();
  if (!dossier) return std::nullopt;
  return *dossier / NOM_PLACE_LIBEREE;
}

// None for a missing file, broken JSON or a value that is not a non-negative integer; a recorded 0
// is returned as 0, so callers can tell it from no record.
std::optional<std::uint64_t> place_liberee(Appli& app) {
  auto chemin = chemin_place_liberee(app);
  if (!chemin) return std::nullopt;
  auto octets = fichiers::lire_tout(*chemin);
  if (!octets) return std::nullopt;
  const json o = json::parse(*octets, nullptr, false);
  if (o.is_discarded() || !o.is_object()) return std::nullopt;
  auto it = o.find("octets");
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace vrix::miroir
