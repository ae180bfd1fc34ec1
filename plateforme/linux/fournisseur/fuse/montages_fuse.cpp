/*
 * Shows a provider's replica as a folder, through libfuse. Kernel requests arrive in the callbacks
 * of `operations`, which find their `Montage` in the FUSE context; it resolves paths with `Arbre`
 * and reads or changes items through the `Replique`. Writes go to a staged copy that `flush` hands
 * over at close, with `release` as the last chance and the cleanup. `MontagesFuse` keeps one
 * `Montage` per identifier, each with its own loop thread, and must call `arreter` before dropping
 * one that has started. Where both locks are needed, the file's own is taken before the mount's
 * `verrou_`.
 */
#include "plateforme/linux/fournisseur/fuse/montages_fuse.hpp"

// Must come before `fuse.h`, which reads it to choose the API it declares; the `fuse_loop_cfg_*`
// functions used below need at least this level.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <future>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "plateforme/fils.hpp"
#include "plateforme/linux/fournisseur/arbre.hpp"

namespace vrix::plateforme::fournisseur {

namespace fs = std::filesystem;

namespace {

// A file open through the mount. A file written is staged in the host's
// temporary folder and handed to the provider when it is closed.
struct Ouvert {
  // Open on the replica's own file for a plain read, on the staged copy for a write.
  int fd = -1;
  // True while the staged copy holds something the provider has not accepted yet.
  bool ecrit = false;
  std::optional<fs::path> copie;  // the staged file
  // The item rewritten; none for a file created through this handle.
  std::optional<ProprietesElement> element;
  std::string parent;
  std::string nom;
  // The key under which `create` enters the file in `en_ecriture_`; `flush` and `release` look it
  // up again.
  std::string chemin;
  std::mutex verrou;  // a flush and a write of another thread
};

// One mounted folder. The loop may run the file operations on several threads at once, so the map
// is used under `verrou_` and the counter is atomic. These operations return 0 or a byte count on
// success and a negated errno on failure, as libfuse expects.
class Montage {
 public:
  Montage(std::shared_ptr<Replique> replique, fs::path lieu, Journal journal)
      : arbre_(std::move(replique)), lieu_(std::move(lieu)), journal_(std::move(journal)) {}

  Resultat<void> demarrer();
  void arreter();

  // Valid only inside a FUSE callback, where the context belongs to the request being served. The
  // pointer is the `this` given to `fuse_new` and returned again by `init`.
  static Montage& courant() { return *static_cast<Montage*>(fuse_get_context()->private_data); }

  int getattr(const char* chemin, struct stat* st, fuse_file_info* fi);
  int readdir(const char* chemin, void* tampon, fuse_fill_dir_t remplir, bool plus);
  int readlink(const char* chemin, char* tampon, std::size_t taille);
  int open(const char* chemin, fuse_file_info* fi);
  int create(const char* chemin, fuse_file_info* fi);
  int read(char* tampon, std::size_t taille, off_t position, fuse_file_info* fi);
  int write(const char* tampon, std::size_t taille, off_t position, fuse_file_info* fi);
  int truncate(const char* chemin, off_t taille, fuse_file_info* fi);
  int flush(fuse_file_info* fi);
  int release(fuse_file_info* fi);
  int mkdir(const char* chemin);
  int supprimer(const char* chemin, bool dossier);
  int rename(const char* depuis, const char* vers, unsigned drapeaux);
  int accepter(const char* chemin);

 private:
  void remplir_stat(const ProprietesElement& e, struct stat* st) const;
  // Gives the path of a new staged file, or a positive errno that callers negate.
  std::expected<fs::path, int> nouvelle_copie();
  int rendre(Ouvert& o);
  // The file being written at this path, through its handle or another one.
  std::shared_ptr<Ouvert> en_ecriture(const char* chemin, fuse_file_info* fi);

  Arbre arbre_;
  fs::path lieu_;
  Journal journal_;
  // Null when nothing is mounted; `arreter` relies on it to do nothing on a second call.
  fuse* fuse_ = nullptr;
  std::thread boucle_;
  std::string nom_fils_;
  // Ready when the loop has ended. A `std::thread` has no timed join, so `arreter` waits on this
  // instead.
  std::future<void> fin_boucle_;
  std::mutex verrou_;
  // Files being written, by path: they are visible before the provider has them.
  std::map<std::string, std::shared_ptr<Ouvert>> en_ecriture_;
  // Tells apart the staged files of this mount, whichever thread asks for one.
  std::atomic<unsigned> compteur_{0};
};

// A handle holds its file shared: a path's lookup may still use it as it closes.
std::shared_ptr<Ouvert>& ouvert(fuse_file_info* fi) { return *reinterpret_cast<std::shared_ptr<Ouvert>*>(fi->fh); }

// The handle field is a plain 64-bit integer, so it carries the address of a shared pointer
// allocated on the heap. `release` takes that allocation back and frees it; an open that fails
// must not come this far.
void tenir(fuse_file_info* fi, std::shared_ptr<Ouvert> o) {
  fi->fh = reinterpret_cast<std::uint64_t>(new std::shared_ptr<Ouvert>(std::move(o)));
}

// Every item belongs to the user running the host, and its modification date serves for all three
// times.
void Montage::remplir_stat(const ProprietesElement& e, struct stat* st) const {
  std::memset(st, 0, sizeof(*st));
  const auto a = attributs_de(e);
  st->st_mode = a.mode;
  st->st_size = a.taille;
  st->st_nlink = a.liens;
  st->st_mtim = a.modifie;
  st->st_ctim = a.modifie;
  st->st_atim = a.modifie;
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_blksize = 4096;
  // Counted in 512-byte units, rounded up: 0 bytes give 0 blocks, 1 byte gives 1 and 513 bytes
  // give 2.
  st->st_blocks = (a.taille + 511) / 512;
}

// With a handle, the answer depends on that handle alone: its file if it has a staged copy,
// otherwise null. Without one, the path is looked up in the map. The lock covers only the lookup;
// the shared pointer returned keeps the file alive if another thread releases it meanwhile.
std::shared_ptr<Ouvert> Montage::en_ecriture(const char* chemin, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return ouvert(fi)->copie ? ouvert(fi) : nullptr;
  std::lock_guard l(verrou_);
  auto it = en_ecriture_.find(chemin);
  return it == en_ecriture_.end() ? nullptr : it->second;
}

// Without a staged file the attributes come from the tree. The order matters: a file just created
// is not in the tree until it has been handed over.
int Montage::getattr(const char* chemin, struct stat* st, fuse_file_info* fi) {
  if (auto o = en_ecriture(chemin, fi)) {
    // A file being written shows what is staged.
    if (::fstat(o->fd, st) != 0) return -errno;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    return 0;
  }
  auto e = arbre_.resoudre(chemin);
  if (!e) return -e.error();
  remplir_stat(*e, st);
  return 0;
}

int Montage::readdir(const char* chemin, void* tampon, fuse_fill_dir_t remplir, bool plus) {
  auto dossier = arbre_.resoudre(chemin);
  if (!dossier) return -dossier.error();
  if (!est_dossier(*dossier)) return -ENOTDIR;
  auto enfants = arbre_.lister(*dossier);
  if (!enfants) return -enfants.error();
  // The offset of 0 here and below tells libfuse to take the whole listing in a single call,
  // without resuming later.
  remplir(tampon, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  remplir(tampon, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& c : *enfants) {
    struct stat st;
    remplir_stat(c.element, &st);
    // With the attributes, a listing spares the kernel one lookup per entry.
    if (remplir(tampon, c.nom.c_str(), &st, 0, plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0)) != 0)
      break;
  }
  return 0;
}

int Montage::readlink(const char* chemin, char* tampon, std::size_t taille) {
  auto e = arbre_.resoudre(chemin);
  if (!e) return -e.error();
  if (!est_lien(*e)) return -EINVAL;
  if (taille == 0) return -EINVAL;
  const std::string& cible = *e->cible_lien;
  // Cut to fit, with room for the final zero: a buffer of 5 and the target "abcdef" give "abcd".
  // FUSE expects 0 on success here, not a length as the system call returns.
  const std::size_t n = std::min(cible.size(), taille - 1);
  std::memcpy(tampon, cible.data(), n);
  tampon[n] = '\0';
  return 0;
}

std::expected<fs::path, int> Montage::nouvelle_copie() {
  std::error_code ec;
  const fs::path dossier = arbre_.replique().temporaire();
  fs::create_directories(dossier, ec);
  if (ec) return std::unexpected(EIO);
  // The process number and the counter make the name, such as `ecriture-812-0` and then
  // `ecriture-812-1`. The file itself is created by the caller.
  return dossier / fmt::format("ecriture-{}-{}", ::getpid(), compteur_++);
}

// A read-only open uses the downloaded file directly. An open for writing works on a private copy,
// so that the replica's file stays untouched until the provider accepts the change.
int Montage::open(const char* chemin, fuse_file_info* fi) {
  auto e = arbre_.resoudre(chemin);
  if (!e) return -e.error();
  if (est_dossier(*e)) return -EISDIR;
  // Truncation changes the contents whatever the access mode, so it counts as writing and needs
  // the same permission.
  const bool ecrire = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0;
  if (ecrire && verifier_ecriture(*e) != 0) return -EACCES;
  // The open waits for the download, as opening a placeholder does.
  auto contenu = arbre_.replique().lire(e->identifiant);
  if (!contenu) return -errno_de(contenu.error());
  auto o = std::make_shared<Ouvert>();
  if (!ecrire) {
    o->fd = ::open(contenu->c_str(), O_RDONLY | O_CLOEXEC);
    if (o->fd < 0) return -errno;
    tenir(fi, std::move(o));
    return 0;
  }
  auto copie = nouvelle_copie();
  if (!copie) return -copie.error();
  std::error_code ec;
  // With `O_TRUNC` the old contents are not wanted: nothing is copied, `ec` stays clear and the
  // open below starts an empty file.
  if ((fi->flags & O_TRUNC) == 0) fs::copy_file(*contenu, *copie, fs::copy_options::overwrite_existing, ec);
  if (ec) return -EIO;
  // Open for reading too, even if the caller only writes, since `read` uses this same descriptor.
  o->fd = ::open(copie->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | ((fi->flags & O_TRUNC) ? O_TRUNC : 0), 0600);
  if (o->fd < 0) return -errno;
  o->copie = *copie;
  // A truncation is already a change: closing without a single write must still hand over the
  // empty contents.
  o->ecrit = (fi->flags & O_TRUNC) != 0;
  // Having an element makes `rendre` modify that item instead of creating another.
  o->element = *e;
  o->parent = e->parent;
  o->nom = e->nom;
  o->chemin = chemin;
  tenir(fi, std::move(o));
  return 0;
}

// Nothing reaches the provider yet: the new file exists only as a staged copy until its first
// successful `flush`. Its `element` stays empty, which marks it as still to be created.
int Montage::create(const char* chemin, fuse_file_info* fi) {
  const auto [haut, nom] = separer(chemin);
  auto parent = arbre_.resoudre(haut);
  if (!parent) return -parent.error();
  if (verifier_ajout(*parent) != 0) return -EACCES;
  if (arbre_.resoudre(chemin)) return -EEXIST;
  auto copie = nouvelle_copie();
  if (!copie) return -copie.error();
  auto o = std::make_shared<Ouvert>();
  o->fd = ::open(copie->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (o->fd < 0) return -errno;
  o->copie = *copie;
  o->ecrit = true;
  o->parent = parent->identifiant;
  o->nom = nom;
  o->chemin = chemin;
  std::lock_guard l(verrou_);
  // Makes the file visible by path at once, for the `getattr`, `truncate` or `chmod` that may come
  // before it is closed.
  en_ecriture_[o->chemin] = o;
  tenir(fi, std::move(o));
  return 0;
}

// The position comes with each request, so `pread` lets several threads share the descriptor
// without moving a common offset. A result of 0 means the end of the file.
int Montage::read(char* tampon, std::size_t taille, off_t position, fuse_file_info* fi) {
  const ssize_t n = ::pread(ouvert(fi)->fd, tampon, taille, position);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Montage::write(const char* tampon, std::size_t taille, off_t position, fuse_file_info* fi) {
  auto& o = ouvert(fi);
  // No staged copy means a read-only open: writing here would reach the replica's own file.
  if (!o->copie) return -EBADF;
  std::lock_guard l(o->verrou);
  const ssize_t n = ::pwrite(o->fd, tampon, taille, position);
  if (n < 0) return -errno;
  o->ecrit = true;
  return static_cast<int>(n);
}

// The staged file handed to the provider: a creation, or a change of
// contents. A file created here is changed from then on.
int Montage::rendre(Ouvert& o) {
  // A creation has no identifier to give yet, so it is left empty.
  ModeleElement modele{o.element ? o.element->identifiant : std::string(), o.parent, o.nom, std::nullopt};
  auto r = o.element ? arbre_.replique().modifier(std::move(modele), champ::CONTENU, *o.copie)
                     : arbre_.replique().creer(std::move(modele), *o.copie);
  if (!r) {
    if (journal_) journal_(fmt::format("emplacement : {} non rendu ({})", o.nom, r.error().code));
    return -errno_de(r.error());
  }
  // Keeps the item as the provider returned it: after a creation, the next handover finds an
  // element and becomes a modification.
  o.element = std::move(*r);
  o.ecrit = false;
  return 0;
}

// A file being written is only resized in its staged copy and handed over at close. Otherwise the
// whole cycle happens here, since no close will follow: copy the contents, resize, hand over,
// remove the copy.
int Montage::truncate(const char* chemin, off_t taille, fuse_file_info* fi) {
  if (auto o = en_ecriture(chemin, fi)) {
    std::lock_guard l(o->verrou);
    if (::ftruncate(o->fd, taille) != 0) return -errno;
    o->ecrit = true;
    return 0;
  }
  // Truncated by path (a shell's ">"): a new content at once.
  auto e = arbre_.resoudre(chemin);
  if (!e) return -e.error();
  if (est_dossier(*e)) return -EISDIR;
  if (verifier_ecriture(*e) != 0) return -EACCES;
  auto contenu = arbre_.replique().lire(e->identifiant);
  if (!contenu) return -errno_de(contenu.error());
  auto copie = nouvelle_copie();
  if (!copie) return -copie.error();
  std::error_code ec;
  fs::copy_file(*contenu, *copie, fs::copy_options::overwrite_existing, ec);
  // Works both ways: cutting a 10-byte file to 4 keeps its first 4 bytes, and extending it to 20
  // adds 10 zero bytes.
  if (!ec) fs::resize_file(*copie, static_cast<std::uintmax_t>(taille), ec);
  if (ec) return -EIO;
  Ouvert t;
  t.ecrit = true;
  t.copie = *copie;
  t.element = *e;
  t.parent = e->parent;
  t.nom = e->nom;
  t.chemin = chemin;
  // `t` never leaves this function, so its lock is not needed; its descriptor stays at -1, as the
  // handover goes by path.
  const int r = rendre(t);
  fs::remove(*copie, ec);
  return r;
}

// Each close hands the written file over, so that the caller's close
// reports a refusal and the item is there once close returns; the release
// comes later, without a caller.
int Montage::flush(fuse_file_info* fi) {
  auto& o = ouvert(fi);
  // Nothing to do for a read-only file, or for an existing item left unchanged. A created file
  // passes even when nothing was written, otherwise an empty new file would never reach the
  // provider.
  if (!o->copie || (!o->ecrit && o->element)) return 0;
  std::lock_guard l(o->verrou);
  const int r = rendre(*o);
  if (r == 0) {
    std::lock_guard g(verrou_);
    // From here the tree answers for this path. The comparison protects an entry that another
    // handle has since placed under the same path. After a refusal the entry stays, and the file
    // remains visible until its release.
    if (auto it = en_ecriture_.find(o->chemin); it != en_ecriture_.end() && it->second == o) en_ecriture_.erase(it);
  }
  return r;
}

// Called once per handle, after its last close. It is the counterpart of `tenir` and ends the
// handle's share in the file.
int Montage::release(fuse_file_info* fi) {
  // Takes back the allocation made by `tenir`, so that it is freed on leaving.
  std::unique_ptr<std::shared_ptr<Ouvert>> tenu(&ouvert(fi));
  const auto o = *tenu;
  std::lock_guard verrou(o->verrou);
  int r = 0;
  if (o->copie) {
    {
      std::lock_guard l(verrou_);
      if (auto it = en_ecriture_.find(o->chemin); it != en_ecriture_.end() && it->second == o)
        en_ecriture_.erase(it);
    }
    // Written after its last close (a mapping): handed over now.
    if (o->ecrit || !o->element) r = rendre(*o);
    std::error_code ec;
    // The copy is removed here and not in `flush`, because a handle may go on writing after one of
    // its closes.
    fs::remove(*o->copie, ec);
  }
  if (o->fd >= 0) ::close(o->fd);
  return r;
}

int Montage::mkdir(const char* chemin) {
  const auto [haut, nom] = separer(chemin);
  auto parent = arbre_.resoudre(haut);
  if (!parent) return -parent.error();
  if (verifier_ajout(*parent) != 0) return -EACCES;
  if (arbre_.resoudre(chemin)) return -EEXIST;
  // A folder has no contents to hand over: its type alone tells the provider what to create.
  auto r = arbre_.replique().creer({{}, parent->identifiant, nom, std::string(TYPE_DOSSIER)}, std::nullopt);
  return r ? 0 : -errno_de(r.error());
}

// Serves both `unlink` and `rmdir`; `dossier` tells which one was asked.
int Montage::supprimer(const char* chemin, bool dossier) {
  const auto [haut, nom] = separer(chemin);
  auto parent = arbre_.resoudre(haut);
  if (!parent) return -parent.error();
  auto e = arbre_.resoudre(chemin);
  if (!e) return -e.error();
  // The kind must match the call: `rmdir` on a file gives `ENOTDIR`, `unlink` on a folder gives
  // `EISDIR`.
  if (dossier != est_dossier(*e)) return dossier ? -ENOTDIR : -EISDIR;
  if (verifier_suppression(*e, *parent) != 0) return -EACCES;
  if (dossier) {
    auto enfants = arbre_.lister(*e);
    if (!enfants) return -enfants.error();
    // `rmdir` must refuse a folder that still has entries, so the check comes before the provider
    // is asked to delete.
    if (!enfants->empty()) return -ENOTEMPTY;
  }
  auto r = arbre_.replique().supprimer(e->identifiant);
  // Here a value is the error and an empty result the success, the reverse of the replica's other
  // calls.
  return r ? -errno_de(*r) : 0;
}

int Montage::rename(const char* depuis, const char* vers, unsigned drapeaux) {
  // The flags ask for an exchange of two items or for other special behaviour, none of which is
  // offered.
  if (drapeaux != 0) return -EINVAL;
  const auto [haut_depuis, nom_depuis] = separer(depuis);
  const auto [haut_vers, nom_vers] = separer(vers);
  auto e = arbre_.resoudre(depuis);
  if (!e) return -e.error();
  auto ancien = arbre_.resoudre(haut_depuis);
  if (!ancien) return -ancien.error();
  auto nouveau = arbre_.resoudre(haut_vers);
  if (!nouveau) return -nouveau.error();
  if (!est_dossier(*nouveau)) return -ENOTDIR;
  if (verifier_deplacement(*e, *ancien, *nouveau, nom_depuis != nom_vers) != 0) return -EACCES;
  // An item already at the target stays: the provider would keep both.
  if (arbre_.resoudre(vers)) return -EEXIST;
  // Only what differs is sent: `/a/x` to `/a/y` sets `NOM`, `/a/x` to `/b/x` sets `PARENT`, and
  // `/a/x` to `/b/y` sets both. Parents are compared by identifier, not by path.
  std::uint32_t champs = 0;
  if (nom_depuis != nom_vers) champs |= champ::NOM;
  if (ancien->identifiant != nouveau->identifiant) champs |= champ::PARENT;
  if (champs == 0) return 0;
  auto r = arbre_.replique().modifier({e->identifiant, nouveau->identifiant, nom_vers, e->type_contenu}, champs,
                                      std::nullopt);
  return r ? 0 : -errno_de(r.error());
}

// Answers for changes of mode, owner or dates: success if the path exists, so that tools that set
// them after a copy do not fail. The map is asked first, because a file just created is not in the
// tree yet.
int Montage::accepter(const char* chemin) {
  {
    std::lock_guard l(verrou_);
    if (en_ecriture_.contains(chemin)) return 0;
  }
  auto e = arbre_.resoudre(chemin);
  return e ? 0 : -e.error();
}

// The lambdas capture nothing, as libfuse wants plain C function pointers; each one finds its
// mount through `courant`.
fuse_operations operations() {
  fuse_operations ops{};
  ops.init = [](fuse_conn_info*, fuse_config* c) -> void* {
    // The replica keeps listings for minutes; the kernel keeps names and
    // attributes a few seconds, so a program walking a tree asks little.
    // What is changed through the mount the kernel learns at once.
    c->entry_timeout = 10;
    c->attr_timeout = 10;
    // A name not found is asked again each time, so an item that appears later in the replica is
    // not hidden by an earlier miss.
    c->negative_timeout = 0;
    c->kernel_cache = 0;
    // What `init` returns becomes the private data of later requests: returning anything else
    // would break `courant`.
    return fuse_get_context()->private_data;
  };
  ops.getattr = [](const char* p, struct stat* st, fuse_file_info* fi) { return Montage::courant().getattr(p, st, fi); };
  ops.readdir = [](const char* p, void* b, fuse_fill_dir_t f, off_t, fuse_file_info*, fuse_readdir_flags d) {
    return Montage::courant().readdir(p, b, f, (d & FUSE_READDIR_PLUS) != 0);
  };
  ops.readlink = [](const char* p, char* b, std::size_t n) { return Montage::courant().readlink(p, b, n); };
  ops.open = [](const char* p, fuse_file_info* fi) { return Montage::courant().open(p, fi); };
  ops.create = [](const char* p, mode_t, fuse_file_info* fi) { return Montage::courant().create(p, fi); };
  ops.read = [](const char*, char* b, std::size_t n, off_t o, fuse_file_info* fi) {
    return Montage::courant().read(b, n, o, fi);
  };
  ops.write = [](const char*, const char* b, std::size_t n, off_t o, fuse_file_info* fi) {
    return Montage::courant().write(b, n, o, fi);
  };
  ops.truncate = [](const char* p, off_t n, fuse_file_info* fi) { return Montage::courant().truncate(p, n, fi); };
  ops.flush = [](const char*, fuse_file_info* fi) { return Montage::courant().flush(fi); };
  ops.release = [](const char*, fuse_file_info* fi) { return Montage::courant().release(fi); };
  ops.mkdir = [](const char* p, mode_t) { return Montage::courant().mkdir(p); };
  ops.unlink = [](const char* p) { return Montage::courant().supprimer(p, false); };
  ops.rmdir = [](const char* p) { return Montage::courant().supprimer(p, true); };
  ops.rename = [](const char* a, const char* b, unsigned d) { return Montage::courant().rename(a, b, d); };
  // Other attribute changes are accepted and not kept.
  ops.chmod = [](const char* p, mode_t, fuse_file_info*) { return Montage::courant().accepter(p); };
  ops.chown = [](const char* p, uid_t, gid_t, fuse_file_info*) { return Montage::courant().accepter(p); };
  ops.utimens = [](const char* p, const timespec*, fuse_file_info*) { return Montage::courant().accepter(p); };
  return ops;
}

// Mounts on the caller's thread, so that a refusal is returned, and only then starts the thread
// that serves requests. If it fails, no thread exists and the object can be destroyed without
// `arreter`.
Resultat<void> Montage::demarrer() {
  static const fuse_operations ops = operations();
  char nom[] = "vrix-fichiers";
  char option[] = "-o";
  char valeurs[] = "fsname=vrix,subtype=vrix";
  char* arguments[] = {nom, option, valeurs, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, arguments);
  fuse_ = fuse_new(&args, &ops, sizeof(ops), this);
  // fuse_new may have copied the arguments to add its own.
  fuse_opt_free_args(&args);
  if (fuse_ == nullptr) return std::unexpected(std::string("fuse_new"));
  if (fuse_mount(fuse_, lieu_.c_str()) != 0) {
    // A handle that was never mounted is destroyed directly, with no unmount.
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    return std::unexpected(lieu_.string() + " : montage refusé");
  }
  // The loop's threads inherit its name: a stop finds them by it.
  static std::atomic<unsigned> numero{0};
  // Linux keeps 15 characters of a thread's name. The prefix takes 10 and the modulo leaves at
  // most 5 digits, so `vrix-mont-99999` just fits and `interrompre` can compare whole names.
  nom_fils_ = fmt::format("vrix-mont-{}", numero++ % 100000);
  auto fin = std::make_shared<std::promise<void>>();
  fin_boucle_ = fin->get_future();
  // The thread shares ownership of the promise, so it can still signal its end after being
  // detached.
  boucle_ = std::thread([this, fin] {
    // Must come before the loop, whose worker threads take the name of the thread that creates
    // them.
    nommer_fil(nom_fils_);
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_mt(fuse_, config);
    fuse_loop_cfg_destroy(config);
    fin->set_value();
  });
  return {};
}

namespace {

// Interrupts a blocking read, and nothing else.
const int SIGNAL_ARRET = SIGRTMIN + 3;

// Has to run before the first signal is sent: without a handler, the default action of a real-time
// signal ends the whole process. The handler is empty because interrupting the read is all that is
// wanted.
void installer_signal_arret() {
  static std::once_flag une;
  std::call_once(une, [] {
    struct sigaction a {};
    a.sa_handler = [](int) {};
    sigemptyset(&a.sa_mask);
    a.sa_flags = 0;  // no restart: the read returns EINTR
    ::sigaction(SIGNAL_ARRET, &a, nullptr);
  });
}

// Each thread of this process named `nom` gets the signal.
void interrompre(const std::string& nom) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm != nom) continue;
    const pid_t tid = static_cast<pid_t>(std::stol(t.path().filename().string()));
    ::syscall(SYS_tgkill, ::getpid(), tid, SIGNAL_ARRET);
  }
}

}  // namespace

// Ends the loop in three steps: ask it to leave, unmount, then wake the threads still blocked.
// Destroying the FUSE handle comes last, once the loop has finished with it.
void Montage::arreter() {
  if (fuse_ == nullptr) return;
  // Leaving the loop first: the unmount ends its threads' reads.
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  // A program still inside keeps the detached file system alive, and the
  // threads wait in their reads: interrupted, they see the loop is over.
  installer_signal_arret();
  // The signal is repeated because one that arrives just before a thread enters its read
  // interrupts nothing. At most 50 waits of 100 ms, so about 5 seconds.
  for (int essai = 0; essai < 50 && fin_boucle_.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++essai)
    interrompre(nom_fils_);
  if (fin_boucle_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Never hold the host up: the loop and its handle are left to the process's end.
    if (journal_) journal_("emplacement : " + lieu_.string() + " démonté, sa boucle continue");
    // Destroying a `std::thread` that is still joinable would end the process.
    boucle_.detach();
    fuse_ = nullptr;
    return;
  }
  if (boucle_.joinable()) boucle_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
}

// The mounts by identifier. `verrou_` protects the map; an entry is there only once its mount has
// started.
class MontagesFuse final : public Montages {
 public:
  MontagesFuse(Journal journal, fs::path appareil) : journal_(std::move(journal)), appareil_(std::move(appareil)) {}
  ~MontagesFuse() override {
    std::lock_guard l(verrou_);
    for (auto& [id, m] : montages_) m->arreter();
  }

  Resultat<void> monter(const std::string& identifiant, const fs::path& lieu,
                        std::shared_ptr<Replique> replique) override {
    // Mounting an identifier again replaces its previous mount, which must be stopped before its
    // place is used.
    demonter(identifiant);
    if (auto d = detacher(lieu); !d) return std::unexpected(d.error());
    std::error_code ec;
    fs::create_directories(lieu, ec);
    if (ec) return std::unexpected(lieu.string() + " : " + ec.message());
    fs::path appareil = appareil_;
#ifdef VRIX_TEST_SETTINGS
    // A test of the whole program takes the device away, as a machine without FUSE would.
    if (const char* v = std::getenv("VRIX_TEST_APPAREIL_FUSE")) appareil = v;
#endif
    // Opened only as a test: a missing or forbidden device is reported with the system's own
    // reason, which `fuse_mount` does not return. The descriptor is closed at once, as libfuse
    // opens its own.
    const int fd = ::open(appareil.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(appareil.string() + " : " + std::strerror(errno));
    ::close(fd);
    auto m = std::make_unique<Montage>(std::move(replique), lieu, journal_);
    // On failure `m` goes away here and the map keeps no trace of the attempt.
    if (auto r = m->demarrer(); !r) return r;
    std::lock_guard l(verrou_);
    montages_[identifiant] = std::move(m);
    return {};
  }

  // An unknown identifier is not an error, which lets `monter` call this every time. The mount
  // leaves the map under the lock but is stopped outside it, since a stop can last seconds and
  // would hold up the other identifiers.
  void demonter(const std::string& identifiant) override {
    std::unique_ptr<Montage> m;
    {
      std::lock_guard l(verrou_);
      auto it = montages_.find(identifiant);
      if (it == montages_.end()) return;
      m = std::move(it->second);
      montages_.erase(it);
    }
    m->arreter();
  }

 private:
  Journal journal_;
  fs::path appareil_;
  std::mutex verrou_;
  std::map<std::string, std::unique_ptr<Montage>> montages_;
};

}  // namespace

// Mounts nothing and does not touch the device: a machine without it gets its error from `monter`.
std::shared_ptr<Montages> montages_fuse(Journal journal, fs::path appareil) {
  return std::make_shared<MontagesFuse>(std::move(journal), std::move(appareil));
}

}  // namespace vrix::plateforme::fournisseur
