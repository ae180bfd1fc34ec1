#include <pthread.h>

#include <string>

#include "plateforme/fils.hpp"

namespace vrix::plateforme {

void nommer_fil(std::string_view nom) {
  std::string court(nom.substr(0, 15));
  pthread_setname_np(pthread_self(), court.c_str());
}

}  // namespace vrix::plateforme
