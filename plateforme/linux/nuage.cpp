// No cloud provider keeps placeholders on Linux: every file holds its content,
// and there is nothing to download or evict.
#include "plateforme/nuage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <limits>

namespace vrix::plateforme {

namespace {

class NuageLinux final : public Nuage {
 public:
  bool present() const override { return false; }
  bool sans_donnees(const std::filesystem::path&) override { return false; }
  bool telecharger(const std::filesystem::path&) override { return false; }
  bool expulser(const std::filesystem::path&) override { return false; }
  std::uint64_t place_libre(const std::filesystem::path& dossier) override {
#ifdef VRIX_TEST_SETTINGS
    // A test of the whole program sets the figure: the machine's disk must
    // not decide which banners it sees.
    if (const char* v = std::getenv("VRIX_TEST_PLACE_LIBRE")) return std::strtoull(v, nullptr, 10);
#endif
    return place_du_volume(dossier);
  }
  std::optional<std::uint64_t> creation(const std::filesystem::path& chemin) override {
    return creation_du_fichier(chemin);
  }
};

}  // namespace

std::uint64_t place_du_volume(const std::filesystem::path& dossier) {
  struct statvfs v {};
  if (::statvfs(dossier.c_str(), &v) != 0) return 0;
  const std::uint64_t blocs = v.f_bavail;
  const std::uint64_t taille = v.f_frsize;
  if (taille != 0 && blocs > std::numeric_limits<std::uint64_t>::max() / taille) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocs * taille;
}

std::optional<std::uint64_t> creation_du_fichier(const std::filesystem::path& chemin) {
  struct statx x {};
  if (::statx(AT_FDCWD, chemin.c_str(), 0, STATX_BTIME, &x) != 0) return std::nullopt;
  if ((x.stx_mask & STATX_BTIME) == 0 || x.stx_btime.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(x.stx_btime.tv_sec);
}

std::unique_ptr<Nuage> nuage_systeme() { return std::make_unique<NuageLinux>(); }

}  // namespace vrix::plateforme
