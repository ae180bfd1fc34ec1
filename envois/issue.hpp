#pragma once

// The outcome of one attempt on one queued upload, and the two ways its
// messages are built.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace vrix {
class Appli;
}

namespace vrix::envois {

// Uploaded and registered.
struct Depose {
  bool operator==(const Depose&) const = default;
};
// A failure that may be retried.
struct AReprendre {
  std::string message{};
  bool operator==(const AReprendre&) const = default;
};
// A refusal that is not retried.
struct Abandonne {
  std::string message{};
  bool operator==(const Abandonne&) const = default;
};
// The storage is busy: wait this long and try again without counting a try.
struct Attend {
  std::uint64_t secondes = 0;
  bool operator==(const Attend&) const = default;
};

using Issue = std::variant<Depose, AReprendre, Abandonne, Attend>;

// A step of an attempt: its result, or the issue that ends the attempt.
template <class T>
using Etape = std::expected<T, Issue>;

// Logs "envoi : Réponse illisible : <error>" and gives "Réponse illisible.".
std::string reponse_illisible(Appli& app, std::string_view erreur);
// Logs "envoi : <label> : <error>" and gives the label followed by a full stop.
std::string message_erreur(Appli& app, std::string_view libelle, std::string_view erreur);

}  // namespace vrix::envois
