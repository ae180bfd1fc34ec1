// /proc: "comm" holds the name the kernel keeps (cut at 15 bytes, as `ps -c`
// shows it), "fd" one link per open file.
#include "plateforme/liste_processus.hpp"

#include <algorithm>
#include <system_error>

#include "base/fichiers.hpp"

namespace vrix::plateforme {

namespace {

namespace fs = std::filesystem;

bool que_des_chiffres(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class ListeProcessusLinux final : public ListeProcessus {
 public:
  std::optional<std::vector<ProcessusNomme>> processus() override {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    std::vector<ProcessusNomme> liste;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string pid = it->path().filename().string();
      if (!que_des_chiffres(pid)) continue;
      // A process that ended meanwhile has no name left to read.
      auto nom = fichiers::lire_tout(it->path() / "comm");
      if (!nom) continue;
      if (nom->ends_with('\n')) nom->pop_back();
      liste.push_back({pid, std::move(*nom)});
    }
    return liste;
  }

  std::optional<std::vector<fs::path>> fichiers_ouverts(std::string_view pid) override {
    if (!que_des_chiffres(pid)) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(fs::path("/proc") / std::string(pid) / "fd", ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> chemins;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e;
      fs::path cible = fs::read_symlink(it->path(), e);
      // Sockets, pipes and anonymous inodes are not files of a folder.
      if (e || !cible.is_absolute()) continue;
      chemins.push_back(std::move(cible));
    }
    return chemins;
  }
};

}  // namespace

std::unique_ptr<ListeProcessus> liste_processus_systeme() { return std::make_unique<ListeProcessusLinux>(); }

}  // namespace vrix::plateforme
