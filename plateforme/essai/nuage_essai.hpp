#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plateforme/nuage.hpp"

namespace vrix::plateforme::essai {

// Cloud double: the test marks the paths that are placeholders and clears a
// mark when the "download" happened; requests are recorded and answered as
// the test chooses (false until then, as on Linux).
class NuageEssai final : public Nuage {
 public:
  bool present() const override { return true; }
  bool sans_donnees(const std::filesystem::path& chemin) override;
  bool telecharger(const std::filesystem::path& chemin) override;
  bool expulser(const std::filesystem::path& chemin) override;

  void marquer(const std::filesystem::path& chemin);
  void effacer(const std::filesystem::path& chemin);
  void repondre_telecharger(bool reponse);
  void repondre_expulser(bool reponse);
  // The requests in order: ("telecharger" or "expulser", path).
  std::vector<std::pair<std::string, std::filesystem::path>> demandes() const;

 private:
  mutable std::mutex verrou_;
  std::set<std::filesystem::path> marques_;
  std::vector<std::pair<std::string, std::filesystem::path>> demandes_;
  bool telecharger_ = false;
  bool expulser_ = false;
};

}  // namespace vrix::plateforme::essai
