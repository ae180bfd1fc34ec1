/*
 * Digests a local file's size, first block and, for larger files, last block into one hexadecimal
 * string. There are two routes: `calculer` reads the file, while `EmpreintesEnFlux` gathers the
 * same bytes as a body arrives in pieces. Both end in `condenser`, which is what makes their
 * results equal. Results are shared through one process-wide cache keyed by path, size and
 * modification time, and the cloud placeholder test precedes any lookup in it. A stream is used in
 * order: start, add the bytes, then take the results or finish.
 */
#include "envois/empreinte.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>

#include "envois/depot.hpp"

namespace vrix::importation {

namespace {

// The fingerprint covers this much at the start and, past twice as much, at the end.
constexpr std::size_t BLOC = 256 * 1024;

// Following symbolic links, as the size the callers pass does.
std::optional<std::int64_t> date_modification(const fs::path& chemin) {
  std::error_code ec;
  const auto t = fs::last_write_time(chemin, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reads exactly `tampon`'s size; an early end of the file counts as a failure.
bool lire_exactement(depot::FichierLu& fichier, std::span<unsigned char> tampon) {
  auto lu = fichier.lire(tampon);
  return lu && *lu == tampon.size();
}

// `fin` holds the last BLOC bytes as a ring whose oldest byte is at `depuis`.
std::string condenser(std::uint64_t taille, std::span<const unsigned char> debut, std::span<const unsigned char> fin,
                      std::size_t depuis = 0) {
  depot::Condensat c;
  std::array<unsigned char, 8> octets_taille{};
  // Lowest byte first whatever the machine's own order: 262145 gives 01 00 04 00 and four zeros.
  for (std::size_t i = 0; i < octets_taille.size(); ++i) octets_taille[i] = static_cast<unsigned char>(taille >> (8 * i));
  c.ajouter(octets_taille);
  c.ajouter(debut);
  // Below this size `fin` may be an empty span, so it must not be cut. Above it, the two pieces
  // put the ring back in file order: with 3 * BLOC + 7 bytes seen, `depuis` is 7, so slots 7 to
  // the end come first, then slots 0 to 6.
  if (taille > 2 * BLOC) {
    c.ajouter(fin.subspan(depuis));
    c.ajouter(fin.first(depuis));
  }
  return c.hexa();
}

std::optional<std::string> calculer(const fs::path& chemin, std::uint64_t taille) {
  auto fichier = depot::FichierLu::ouvrir(chemin);
  if (!fichier) return std::nullopt;
  auto tampon = std::make_unique_for_overwrite<unsigned char[]>(2 * BLOC);
  const std::span<unsigned char> debut(tampon.get(), static_cast<std::size_t>(std::min<std::uint64_t>(taille, BLOC)));
  if (!lire_exactement(*fichier, debut)) return std::nullopt;
  const std::span<unsigned char> fin(tampon.get() + BLOC, BLOC);
  // The last block is counted from the real end of the file, not from `taille`: 550000 passed for
  // a 600000-byte file hashes bytes 337856 to 599999.
  if (taille > 2 * BLOC && (!fichier->aller_avant_la_fin(BLOC) || !lire_exactement(*fichier, fin))) return std::nullopt;
  return condenser(taille, debut, fin);
}

}  // namespace

std::optional<std::string> empreinte(Appli& app, const fs::path& chemin, std::uint64_t taille) {
  // Before the cache: a file evicted since it was fingerprinted has none.
  if (depot::dans_icloud(app, chemin)) return std::nullopt;
  // The date is read before the content, so a file modified during the read has its result filed
  // under the old date, and a lookup with the new date misses it.
  CleEmpreinte cle{chemin.string(), taille, date_modification(chemin)};
  if (auto connue = empreintes().chercher(cle)) return connue;
  auto resultat = calculer(chemin, taille);
  // A failure is not cached, so the next call tries the file again.
  if (resultat) empreintes().inserer(std::move(cle), *resultat);
  return resultat;
}

// The ring keeps its old bytes: `condenser` reads it only past 2 * BLOC bytes, and by then each
// slot has been written again.
void EmpreintesEnFlux::recommencer() {
  tout_ = depot::Condensat();
  sha256_.reset();
  empreinte_.reset();
  octets_ = 0;
  debut_.clear();
}

void EmpreintesEnFlux::ajouter(std::span<const unsigned char> octets) {
  tout_.ajouter(octets);
  // `debut_` holds the first min(octets_, BLOC) bytes, so this falls to 0 once BLOC bytes have
  // been seen.
  const std::uint64_t reste_au_debut = BLOC - std::min<std::uint64_t>(octets_, BLOC);
  const auto au_debut = static_cast<std::size_t>(std::min<std::uint64_t>(octets.size(), reste_au_debut));
  debut_.insert(debut_.end(), octets.begin(), octets.begin() + static_cast<std::ptrdiff_t>(au_debut));
  octets_ += au_debut;
  octets = octets.subspan(au_debut);
  if (octets.empty()) return;
  // Only the last BLOC bytes can count: the ring takes what it holds of them.
  if (anneau_.size() != BLOC) anneau_.resize(BLOC);
  if (octets.size() > BLOC) {
    // Skipped bytes still count, since a byte's slot is its offset modulo BLOC. A first piece of
    // 700000 bytes puts 262144 in `debut_`, skips 175712, then writes from slot 175712 and wraps
    // to slot 0.
    octets_ += octets.size() - BLOC;
    octets = octets.last(BLOC);
  }
  while (!octets.empty()) {
    const auto ici = static_cast<std::size_t>(octets_ % BLOC);
    const std::size_t n = std::min(octets.size(), BLOC - ici);
    std::copy_n(octets.begin(), n, anneau_.begin() + static_cast<std::ptrdiff_t>(ici));
    octets_ += n;
    octets = octets.subspan(n);
  }
}

const std::string& EmpreintesEnFlux::sha256() {
  if (!sha256_) sha256_ = tout_.hexa();
  return *sha256_;
}

std::string EmpreintesEnFlux::empreinte() const {
  if (empreinte_) return *empreinte_;
  return condenser(octets_, debut_, anneau_, static_cast<std::size_t>(octets_ % BLOC));
}

void EmpreintesEnFlux::finir() {
  // Taken before the buffers are emptied; from here on `empreinte()` answers from this copy.
  empreinte_ = empreinte();
  debut_ = {};
  anneau_ = {};
}

std::optional<std::string> empreinte_descendue(Appli& app, const fs::path& chemin, std::uint64_t taille,
                                              EmpreintesEnFlux* lue) {
  if (lue == nullptr || lue->octets() != taille || depot::dans_icloud(app, chemin)) {
    return empreinte(app, chemin, taille);
  }
  std::string resultat = lue->empreinte();
  empreintes().inserer(CleEmpreinte{chemin.string(), taille, date_modification(chemin)}, resultat);
  return resultat;
}

std::size_t CacheEmpreintes::Hachage::operator()(const CleEmpreinte& cle) const {
  std::size_t h = std::hash<std::string>{}(cle.chemin);
  const auto melanger = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  melanger(std::hash<std::uint64_t>{}(cle.taille));
  // A missing date mixes in a fixed value. A date that hashes alike only shares the bucket, as key
  // equality still tells them apart.
  melanger(cle.modifie ? std::hash<std::int64_t>{}(*cle.modifie) : 0x5bd1e995);
  return h;
}

std::optional<std::string> CacheEmpreintes::chercher(const CleEmpreinte& cle) const {
  std::lock_guard l(verrou_);
  auto it = valeurs_.find(cle);
  if (it == valeurs_.end()) return std::nullopt;
  return it->second;
}

void CacheEmpreintes::inserer(CleEmpreinte cle, std::string empreinte) {
  std::lock_guard l(verrou_);
  // Tested before inserting, so the map can reach PLAFOND + 1 entries; the insertion after that
  // leaves one.
  if (valeurs_.size() > PLAFOND) valeurs_.clear();
  valeurs_.insert_or_assign(std::move(cle), std::move(empreinte));
}

std::size_t CacheEmpreintes::taille() const {
  std::lock_guard l(verrou_);
  return valeurs_.size();
}

CacheEmpreintes& empreintes() {
  static CacheEmpreintes cache;
  return cache;
}

}  // namespace vrix::importation
