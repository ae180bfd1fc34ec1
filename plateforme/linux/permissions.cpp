// No permission of the user's gates reading files or driving input here, and
// executables carry no signature: both are granted, with nothing to show.
#include "plateforme/permissions.hpp"

#include <charconv>
#include <sstream>
#include <string_view>

#include "base/fichiers.hpp"

namespace vrix::plateforme {

namespace {

class PermissionsLinux final : public Permissions {
 public:
  bool acces_disque() override { return true; }
  bool accessibilite() override { return true; }
  std::optional<std::string> exigence_signature() override { return std::nullopt; }
  std::optional<std::string> empreinte_code() override { return std::nullopt; }
};

// "VmRSS:\t  1234 kB" → 1234 × 1024.
std::optional<std::uint64_t> octets_de(std::string_view valeur) {
  while (!valeur.empty() && (valeur.front() == ' ' || valeur.front() == '\t')) valeur.remove_prefix(1);
  std::uint64_t ko = 0;
  // from_chars skips no blanks, which is why they are removed first, and it stops at the first
  // character that is not a digit, leaving " kB" unread. Text without a leading number gives
  // nullopt.
  const auto [fin, erreur] = std::from_chars(valeur.data(), valeur.data() + valeur.size(), ko);
  if (erreur != std::errc{} || fin == valeur.data()) return std::nullopt;
  return ko * 1024;
}

}  // namespace

std::unique_ptr<Permissions> permissions_systeme() { return std::make_unique<PermissionsLinux>(); }

// Adds swapped-out memory to resident memory, so the figure does not drop merely because pages
// were moved to swap. With VmRSS at 1234 kB and VmSwap at 100 kB the result is 1334 × 1024 =
// 1366016 bytes. A missing or unreadable swap line counts as zero, but without a resident figure
// there is no result.
std::optional<std::uint64_t> empreinte_memoire() {
  auto etat = fichiers::lire_tout("/proc/self/status");
  if (!etat) return std::nullopt;
  std::optional<std::uint64_t> residente;
  std::uint64_t echangee = 0;
  std::istringstream flux(*etat);
  for (std::string ligne; std::getline(flux, ligne);) {
    const std::string_view l(ligne);
    if (l.starts_with("VmRSS:")) {
      residente = octets_de(l.substr(6));
    } else if (l.starts_with("VmSwap:")) {
      echangee = octets_de(l.substr(7)).value_or(0);
    }
  }
  if (!residente) return std::nullopt;
  return *residente + echangee;
}

}  // namespace vrix::plateforme
