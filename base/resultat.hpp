#pragma once

#include <expected>
#include <string>

namespace vrix {

// An operation that can fail carries the French message meant for the user.
template <class T>
using Resultat = std::expected<T, std::string>;

using Erreur = std::unexpected<std::string>;

}  // namespace vrix
