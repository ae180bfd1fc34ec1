#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vrix::plateforme::essai {

// Double of the no-replace rename, for the life of the object: the real
// rename, except that a path the test chose (as origin or as target) fails
// with its error and nothing is renamed; a step of the test may run just
// before each rename, and the renames asked are recorded.
class RenommagesEssai {
 public:
  using Etape = std::function<void(const std::filesystem::path& de, const std::filesystem::path& vers)>;

  RenommagesEssai();
  ~RenommagesEssai();
  RenommagesEssai(const RenommagesEssai&) = delete;
  RenommagesEssai& operator=(const RenommagesEssai&) = delete;

  void echouer(const std::filesystem::path& chemin, std::errc erreur);
  void retablir(const std::filesystem::path& chemin);
  void avant(Etape etape);
  // (de, vers) of each rename asked, in order, failed ones included.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> demandes() const;

 private:
  struct Etat {
    std::mutex verrou;
    std::map<std::filesystem::path, std::errc> pannes;
    Etape etape;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> demandes;
  };
  // Shared with the installed interception, which a rename under way may still hold.
  std::shared_ptr<Etat> etat_ = std::make_shared<Etat>();
};

}  // namespace vrix::plateforme::essai
