#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace vrix::plateforme {

// Files of a cloud provider (iCloud Drive, File Provider) that may be mere
// placeholders on this machine, their content left in the cloud.
class Nuage {
 public:
  virtual ~Nuage() = default;
  // A provider runs on this system; without one nothing is asked of it.
  virtual bool present() const = 0;
  // True when the file is a placeholder without local content; its status is
  // read without following a symbolic link, and one that cannot be read is
  // not a placeholder. Never opens the file, so never starts a download.
  virtual bool sans_donnees(const std::filesystem::path& chemin) = 0;
  // Asks the provider to bring the content down and returns at once: true
  // when the request was taken.
  virtual bool telecharger(const std::filesystem::path& chemin) = 0;
  // Asks the provider to drop the local content, leaving a placeholder: true
  // when the request was taken.
  virtual bool expulser(const std::filesystem::path& chemin) = 0;
  // Free bytes of the volume holding `dossier` that an unprivileged user may
  // fill; 0 when it cannot be measured.
  virtual std::uint64_t place_libre(const std::filesystem::path& dossier) = 0;
  // When the file was created, in whole seconds since 1970, symbolic links
  // followed; none when the file system keeps no such time or it cannot be read.
  virtual std::optional<std::uint64_t> creation(const std::filesystem::path& chemin) = 0;
};

// The birth time the file system keeps for the file, links followed.
std::optional<std::uint64_t> creation_du_fichier(const std::filesystem::path& chemin);

// `statvfs` of the folder: available blocks times the fragment size, 0 on failure.
std::uint64_t place_du_volume(const std::filesystem::path& dossier);

std::unique_ptr<Nuage> nuage_systeme();

}  // namespace vrix::plateforme
