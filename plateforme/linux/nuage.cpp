// No cloud provider keeps placeholders on Linux: every file holds its content,
// and there is nothing to download or evict.
#include "plateforme/nuage.hpp"

namespace vrix::plateforme {

namespace {

class NuageLinux final : public Nuage {
 public:
  bool present() const override { return false; }
  bool sans_donnees(const std::filesystem::path&) override { return false; }
  bool telecharger(const std::filesystem::path&) override { return false; }
  bool expulser(const std::filesystem::path&) override { return false; }
};

}  // namespace

std::unique_ptr<Nuage> nuage_systeme() { return std::make_unique<NuageLinux>(); }

}  // namespace vrix::plateforme
