#include "service/verrou.hpp"

#include <ctime>

#include "noyau/appli.hpp"

namespace vrix::verrou {

std::optional<std::chrono::seconds> decalage_local(Appli& app) {
  const std::time_t t = std::chrono::system_clock::to_time_t(app.horloge().maintenant());
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace vrix::verrou
