#pragma once

// The library follows the site, activity by activity: the site's file
// renames are replayed on the linked folders, linked folders that left
// their place go back to it (unless too many at once), and each project's
// Live set takes the project's title, on the site and here.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.hpp"

namespace vrix {
class Appli;
}

namespace vrix::bibliotheque {

namespace fs = std::filesystem;

// Above this many linked folders out of place in one activity, nothing moves.
inline constexpr std::size_t ECARTS_MAX = 30;
inline constexpr std::size_t PAGES_MAX = 20;

// A project folder this follow-up moved: the follow thread of an opened
// project takes its entry out and watches the new folder.
struct SuiviDeplace {
  std::string projet;
  std::string dossier;
  bool operator==(const SuiviDeplace&) const = default;
};

class SuivisDeplaces {
 public:
  void ajouter(SuiviDeplace entree);
  // The first entry of the project, taken out of the list.
  std::optional<SuiviDeplace> prendre(std::string_view projet);
  std::vector<SuiviDeplace> entrees() const;

 private:
  mutable std::mutex verrou_;
  std::vector<SuiviDeplace> entrees_;
};

inline SuivisDeplaces SUIVIS_DEPLACES;

// `suivi-site-{org}.noms.json`, beside the site follow-up's own cursor.
std::optional<fs::path> chemin_curseur_noms(Appli& app, std::string_view org);

// One run over the user's activities; every outcome goes to the journal. A
// run that starts while another runs waits for it.
asio::awaitable<void> suivre_le_site(Appli& app);

}  // namespace vrix::bibliotheque
