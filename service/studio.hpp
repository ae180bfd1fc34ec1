#pragma once

// The partner studio's settings file, placed by hand on the studio's
// computer: present and valid, it turns the studio workflow on. Read here
// for every subsystem (the mirror keeps away from its folder).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrix {
class Appli;
}

namespace vrix::studio {

inline constexpr std::string_view NOM_CONFIG = "studio-artists.json";

// Fields in the order the file writes them.
struct Config {
  std::string racine;
  bool actif = false;
  std::vector<std::string> seulement;
  std::uint64_t octets_montes = 0;
  std::uint64_t fichiers_montes = 0;
  std::uint64_t projets_crees = 0;
  std::uint64_t erreurs = 0;
  std::uint64_t lots = 0;
  std::optional<std::uint64_t> depuis;
  bool sans_attendre = false;
  bool operator==(const Config&) const = default;
};

// In the data folder, which is not created; none when it cannot be resolved.
std::optional<std::filesystem::path> chemin_config(Appli& app);

// Read again at each call; none for a missing, unreadable or invalid file.
std::optional<Config> lire_config(Appli& app);
// The reading rules alone, on the file's bytes.
std::optional<Config> analyser_config(std::string_view octets);

// The written form: the ten keys in order, two-space indent, no final line feed.
std::string texte_config(const Config& config);
// Replaces the file whole through a temporary file; a failure leaves the old
// file and is neither logged nor returned. Only a record that was read and
// then changed comes here: an unreadable file is never written over. Blocks.
void ecrire_config(Appli& app, const Config& config);

}  // namespace vrix::studio
