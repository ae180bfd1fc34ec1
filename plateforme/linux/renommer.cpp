/*
 * Renames without replacing the target, or swaps two paths, returning failures as error codes. The
 * rename first consults an installed hook, whose error ends it before the disk is touched, then
 * tries the kernel's no-replace flag and falls back to a check if that is refused. The swap does
 * not consult the hook.
 */
#include "plateforme/renommer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace vrix::plateforme {

namespace {

std::mutex verrou_interception;
std::shared_ptr<const AvantRenommage> interception;

std::error_code erreur_systeme() { return {errno, std::generic_category()}; }

}  // namespace

void intercepter_renommages(AvantRenommage avant) {
  std::lock_guard l(verrou_interception);
  interception = avant ? std::make_shared<const AvantRenommage>(std::move(avant)) : nullptr;
}

std::error_code renommer_sans_remplacer(const std::filesystem::path& de, const std::filesystem::path& vers) {
  std::shared_ptr<const AvantRenommage> avant;
  {
    // The hook is copied under the lock but called outside it, so it can install another without
    // deadlock, and the shared pointer keeps it alive if it is replaced meanwhile.
    std::lock_guard l(verrou_interception);
    avant = interception;
  }
  if (avant) {
    if (auto ec = (*avant)(de, vers)) return ec;
  }
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, vers.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return erreur_systeme();
  // The file system refuses the flag (some network and FUSE mounts): look
  // first, then rename. Something that lands in between is the system's race.
  struct stat s{};
  // lstat does not follow links, so a dead link at the target counts as taken.
  if (::lstat(vers.c_str(), &s) == 0) return std::make_error_code(std::errc::file_exists);
  if (errno != ENOENT) return erreur_systeme();
  if (::rename(de.c_str(), vers.c_str()) == 0) return {};
  return erreur_systeme();
}

std::error_code echanger(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Both paths must exist; the kernel swaps them in one atomic step.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return {errno, std::generic_category()};
}

}  // namespace vrix::plateforme
