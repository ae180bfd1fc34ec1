#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vrix::essai {

// TZ for the length of a test, the C library told each time.
class FuseauHoraire {
 public:
  explicit FuseauHoraire(const char* tz) {
    if (const char* avant = std::getenv("TZ")) avant_ = avant;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FuseauHoraire() {
    if (avant_) {
      ::setenv("TZ", avant_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  FuseauHoraire(const FuseauHoraire&) = delete;
  FuseauHoraire& operator=(const FuseauHoraire&) = delete;

 private:
  std::optional<std::string> avant_;
};

}  // namespace vrix::essai
