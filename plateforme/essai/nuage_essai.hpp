#pragma once

#include <filesystem>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  static constexpr std::uint64_t PLACE_PAR_DEFAUT = std::uint64_t{1} << 40;
  bool present() const override { return true; }
  bool sans_donnees(const std::filesystem::path& chemin) override;
  bool telecharger(const std::filesystem::path& chemin) override;
  bool expulser(const std::filesystem::path& chemin) override;
  // The set figure: a roomy disk unless the test says otherwise, so that no
  // test depends on the machine's own disk; nullopt asks the volume.
  std::uint64_t place_libre(const std::filesystem::path& dossier) override;
  // What the test set for the path; none until then.
  std::optional<std::uint64_t> creation(const std::filesystem::path& chemin) override;
  void fixer_creation(const std::filesystem::path& chemin, std::optional<std::uint64_t> secondes);

  void marquer(const std::filesystem::path& chemin);
  void effacer(const std::filesystem::path& chemin);
  void repondre_telecharger(bool reponse);
  void repondre_expulser(bool reponse);
  void fixer_place_libre(std::optional<std::uint64_t> octets);
  // The folders free space was asked for, in order.
  std::vector<std::filesystem::path> places_demandees() const;
  // The requests in order: ("telecharger" or "expulser", path).
  std::vector<std::pair<std::string, std::filesystem::path>> demandes() const;

 private:
  mutable std::mutex verrou_;
  std::set<std::filesystem::path> marques_;
  std::vector<std::pair<std::string, std::filesystem::path>> demandes_;
  bool telecharger_ = false;
  bool expulser_ = false;
  std::optional<std::uint64_t> place_{PLACE_PAR_DEFAUT};
  std::vector<std::filesystem::path> places_{};
  std::map<std::filesystem::path, std::uint64_t> creations_{};
};

}  // namespace vrix::plateforme::essai
