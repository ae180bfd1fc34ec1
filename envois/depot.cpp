/*
 * Sorts files by kind and computes their SHA-256. `nature` looks at each part of the path first
 * and falls back on the extension. `empreinte_fichier` refuses an iCloud placeholder, then reads
 * the file through `FichierLu` block by block into a `Condensat`. A `Condensat` takes its pieces
 * in order and is finished by a single call to `hexa`, while `FichierLu` owns its descriptor and
 * keeps the read position between calls.
 */
#include "envois/depot.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/texte.hpp"
#include "noyau/appli.hpp"
#include "service/noms_fichiers.hpp"
#include "service/programmes.hpp"

namespace vrix::depot {

namespace {

// The comparison is exact, case included, so a caller must bring `x` to lower case first, as
// `nom_de_session` does.
template <std::size_t N>
bool parmi(std::string_view x, const std::array<std::string_view, N>& liste) {
  return std::find(liste.begin(), liste.end(), x) != liste.end();
}

constexpr std::array<std::string_view, 4> DOSSIERS_SESSION = {"recorded", "processed", "imported", "consolidated"};
constexpr std::array<std::string_view, 10> PISTES = {"wav", "aif", "aiff", "flac", "mp3",
                                                     "m4a", "aac", "ogg", "opus", "wv"};
constexpr std::array<std::string_view, 16> VISUELS = {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tif",
                                                      "tiff", "psd", "svg", "ai", "mp4", "mov", "m4v", "webm"};

constexpr std::string_view DANS_ICLOUD = "Ce fichier est dans iCloud, pas sur ce Mac. Télécharge-le d'abord (clic droit, « Télécharger maintenant »).";
constexpr std::string_view LECTURE_IMPOSSIBLE = "Lecture impossible : {}";

// The digest reads this much at a time, in constant memory.
constexpr std::size_t LECTURE = 1024 * 1024;

std::string texte_errno(int erreur) { return std::error_code(erreur, std::system_category()).message(); }

}  // namespace

bool nom_de_session(std::string_view nom) {
  return parmi(texte::minuscules(nom), DOSSIERS_SESSION) || logiciels::est_dossier_annexe(nom);
}

// A folder outweighs the extension: "/x/recorded/voix.wav" is "session", though "wav" alone would
// give "piste".
std::string_view nature(const std::filesystem::path& chemin) {
  for (const auto& composant : chemin) {
    if (nom_de_session(composant.native())) return "session";
  }
  return nature_par_extension(chemin);
}

// The session tests come before both lists, so they win for an extension that would fit either. A
// name without extension gives the empty string, which neither list holds.
std::string_view nature_par_extension(const std::filesystem::path& chemin) {
  const std::string extension = importation::extension(chemin).value_or("");
  if (logiciels::est_extension_de_session(extension) || logiciels::est_fichier_annexe(chemin) ||
      extension == "mid" || extension == "midi") {
    return "session";
  }
  if (parmi(extension, PISTES)) return "piste";
  if (parmi(extension, VISUELS)) return "visuel";
  return "autre";
}

// Defined here because the header only declares the OpenSSL type; its users need no OpenSSL
// include.
void Condensat::Liberer::operator()(evp_md_ctx_st* contexte) const { EVP_MD_CTX_free(contexte); }

// If the second step throws, `contexte_` is already built and frees the context.
Condensat::Condensat() : contexte_(EVP_MD_CTX_new()) {
  if (!contexte_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(contexte_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 indisponible");
}

// Pieces add up: "ab" then "c" gives the digest of "abc". An empty piece changes nothing, which is
// how an empty file gets its digest.
void Condensat::ajouter(std::span<const unsigned char> octets) {
  if (EVP_DigestUpdate(contexte_.get(), octets.data(), octets.size()) != 1) {
    throw std::runtime_error("SHA-256 : échec du calcul");
  }
}

void Condensat::ajouter(std::string_view octets) {
  ajouter(std::span(reinterpret_cast<const unsigned char*>(octets.data()), octets.size()));
}

// Each byte gives two digits, the high half first: 0xaf becomes "af". SHA-256 fills 32 bytes of
// the buffer, hence 64 characters. OpenSSL accepts no further data after the final step, so the
// object is spent.
std::string Condensat::hexa() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> condensat{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(contexte_.get(), condensat.data(), &n) != 1) throw std::runtime_error("SHA-256 : échec du calcul");
  constexpr std::string_view chiffres = "0123456789abcdef";
  std::string texte;
  texte.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    texte += chiffres[condensat[i] >> 4];
    texte += chiffres[condensat[i] & 0x0f];
  }
  return texte;
}

std::string empreinte_octets(std::string_view octets) {
  Condensat c;
  c.ajouter(octets);
  return c.hexa();
}

std::expected<FichierLu, std::string> FichierLu::ouvrir(const std::filesystem::path& chemin) {
  int fd = -1;
  do {
    fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(texte_errno(errno));
  return FichierLu(fd);
}

// The source is left with -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
FichierLu::FichierLu(FichierLu&& autre) noexcept : descripteur_(std::exchange(autre.descripteur_, -1)) {}

FichierLu::~FichierLu() {
  if (descripteur_ >= 0) ::close(descripteur_);
}

// One read may return less than asked before the end of the file, so the loop goes on until the
// buffer is full or read gives 0. After an error the count of bytes already read is not reported.
std::expected<std::size_t, std::string> FichierLu::lire(std::span<unsigned char> tampon) {
  std::size_t lu = 0;
  while (lu < tampon.size()) {
    const ssize_t n = ::read(descripteur_, tampon.data() + lu, tampon.size() - lu);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(texte_errno(errno));
    if (n == 0) break;
    lu += static_cast<std::size_t>(n);
  }
  return lu;
}

// In a file of 100 bytes, a `recul` of 30 leads to position 70. A `recul` beyond the file's size
// would land before its start, which lseek refuses, so the result is false.
bool FichierLu::aller_avant_la_fin(std::uint64_t recul) {
  if (recul > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return ::lseek(descripteur_, -static_cast<off_t>(recul), SEEK_END) >= 0;
}

std::expected<void, std::string> FichierLu::aller_a(std::uint64_t position) {
  // Checked before the cast, which would otherwise turn a large position into a negative one.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(texte_errno(EOVERFLOW));
  if (::lseek(descripteur_, static_cast<off_t>(position), SEEK_SET) < 0) return std::unexpected(texte_errno(errno));
  return {};
}

bool dans_icloud(Appli& app, const std::filesystem::path& chemin) { return app.nuage().sans_donnees(chemin); }

Resultat<std::string> empreinte_fichier(Appli& app, const std::filesystem::path& chemin) {
  if (dans_icloud(app, chemin)) return Erreur(std::string(DANS_ICLOUD));
  auto fichier = FichierLu::ouvrir(chemin);
  if (!fichier) return Erreur(fmt::format(LECTURE_IMPOSSIBLE, fichier.error()));
  // The buffer is left uninitialised, so only the first `*lu` bytes may be used.
  auto tampon = std::make_unique_for_overwrite<unsigned char[]>(LECTURE);
  Condensat c;
  for (;;) {
    auto lu = fichier->lire(std::span(tampon.get(), LECTURE));
    if (!lu) return Erreur(fmt::format(LECTURE_IMPOSSIBLE, lu.error()));
    c.ajouter(std::span<const unsigned char>(tampon.get(), *lu));
    // A short block means the end. A file of exactly 1 MiB takes a second read, which returns 0
    // and adds nothing.
    if (*lu < LECTURE) break;
  }
  return c.hexa();
}

}  // namespace vrix::depot
