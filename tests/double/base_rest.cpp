#include "tests/double/base_rest.hpp"

namespace vrix::essai::double_service {

struct BaseRest::Etat {};

BaseRest::BaseRest() : etat_(std::make_unique<Etat>()) {}
BaseRest::~BaseRest() = default;

}  // namespace vrix::essai::double_service
